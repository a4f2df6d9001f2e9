// timer: tick set-up on timers 1 and 2 and the tick counters.
#include "src/bld/timer.h"

#include "clock/util.h"
#include "reg.h"
#include "src/bld/vic.h"

extern "C" {
// Each counter goes up by one per interrupt of its timer. timer_init and timer_reset_count set
// them back to 0, and timer_get_count reads them.
constinit u32 timer1_count = 0;
constinit u32 timer2_count = 0;
constinit u32 timer3_count = 0;
}

namespace {

constexpr Reg<u32> timer_ctrl{TIMER_CTRL_REG};

// Timer n's register block for n from 1 to 3. For example, n = 2 gives TIMER_BASE + 0x10, which is
// 0x7000b010.
u32 timer_base(u32 n) { return TIMER_BASE + 0x10 * (n - 1); }

// The counter of timer `id`, or null for an id outside 1-3.
u32* counter(int id) {
    switch (id) {
        case 1: return &timer1_count;
        case 2: return &timer2_count;
        case 3: return &timer3_count;
        default: return nullptr;
    }
}

// The control-register nibble of timer 1 or 2. Any other id, timer 3 included, gives 0, so
// timer_enable and timer_disable do nothing for it.
u32 ctrl_field(int id) { return id == 1 ? 0xfu : id == 2 ? 0xf0u : 0u; }

// The count and the reload both take the period, so the first interval is as long as every later
// one.
void load_timer(u32 n, u32 period) {
    u32 base = timer_base(n);
    wr(reg_at<u32>(base, TIMER_COUNT_OFF), period);
    wr(reg_at<u32>(base, TIMER_RELOAD_OFF), period);
    wr(reg_at<u32>(base, TIMER_MATCH1_OFF), 0u);
    wr(reg_at<u32>(base, TIMER_MATCH2_OFF), 0u);
}

}  // namespace

extern "C" {

void timer_init() {
    u32 apb = get_apb_bus_freq_hz();
    timer1_count = timer2_count = timer3_count = 0;
    wr(timer_ctrl, 0u);
    vic_set_type(TIMER1_IRQ, IRQ_RISING_EDGE);
    vic_enable(TIMER1_IRQ);
    vic_set_type(TIMER2_IRQ, IRQ_RISING_EDGE);
    vic_enable(TIMER2_IRQ);
    wr(timer_ctrl, 0u);
    // Both timers are loaded while the control register is 0. Timer 1 ticks every apb/10 counts
    // (100 ms) and timer 2 every apb/1000 counts (1 ms).
    load_timer(1, apb / 10);
    load_timer(2, apb / 1000);
    // TIMER_START lands only in bits 0-3, so only timer 1 starts here. Timer 2 waits for
    // timer_enable(2).
    wr(timer_ctrl, TIMER_START);
}

void timer_enable(int id) {
    // TIMER_START * 0x11 is 0x55. Masking it with the field gives 0x5 for timer 1 and 0x50 for
    // timer 2.
    if (u32 f = ctrl_field(id)) set_bits(timer_ctrl, f & (TIMER_START * 0x11u));
}

void timer_disable(int id) {
    // Clears all four control bits of the timer, not just the start bits.
    if (u32 f = ctrl_field(id)) clr_bits(timer_ctrl, f);
}

void timer_reset_count(int id) {
    if (u32* c = counter(id)) *c = 0;
}

u32 timer_get_count(int id) {
    u32* c = counter(id);
    return c ? *static_cast<volatile u32*>(c) : 0;  // advanced by a handler, when one is attached
}

// The count goes up before the line's edge is acknowledged at the VIC.
void timer1_handler() {
    ++timer1_count;
    vic_ackint(TIMER1_IRQ);
}

void timer2_handler() {
    ++timer2_count;
    vic_ackint(TIMER2_IRQ);
}

void timer3_handler() {
    ++timer3_count;
    vic_ackint(TIMER3_IRQ);
}

}  // extern "C"
