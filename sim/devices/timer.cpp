/*
 * Models three down-counting timers paced by APB clock ticks, whose counts are computed when read
 * rather than stepped. Starting a timer or writing its count records the current APB tick and the
 * start value in run_. count derives the present value from the ticks since then and the reload
 * period, and stopping a timer stores that value back into its COUNT register. apb_clock_changed
 * hands apb_ the current time and the new APB rate.
 */
#include "sim/devices/timer.h"

namespace sim {

// clang-format off
const std::vector<RegDef<Timers>> Timers::map = {
    // offset name           widths reset read                  write
    {0x00, "TIMER1_COUNT",   W32,   0,    &Timers::read_count,  &Timers::write_count},
    {0x04, "TIMER1_RELOAD",  W32,   0,    nullptr,              nullptr},
    {0x08, "TIMER1_MATCH1",  W32,   0,    nullptr,              nullptr},
    {0x0c, "TIMER1_MATCH2",  W32,   0,    nullptr,              nullptr},
    {0x10, "TIMER2_COUNT",   W32,   0,    &Timers::read_count,  &Timers::write_count},
    {0x14, "TIMER2_RELOAD",  W32,   0,    nullptr,              nullptr},
    {0x18, "TIMER2_MATCH1",  W32,   0,    nullptr,              nullptr},
    {0x1c, "TIMER2_MATCH2",  W32,   0,    nullptr,              nullptr},
    {0x20, "TIMER3_COUNT",   W32,   0,    &Timers::read_count,  &Timers::write_count},
    {0x24, "TIMER3_RELOAD",  W32,   0,    nullptr,              nullptr},
    {0x28, "TIMER3_MATCH1",  W32,   0,    nullptr,              nullptr},
    {0x2c, "TIMER3_MATCH2",  W32,   0,    nullptr,              nullptr},
    {CTRL, "TIMER_CTRL",     W32,   0,    nullptr,              &Timers::write_ctrl},
};
// clang-format on

Timers::Timers(VirtualClock& clock, std::function<u64()> apb_hz)
    : RegDevice(map), clock_(clock), apb_hz_(std::move(apb_hz)), apb_(apb_hz_()) {}

u64 Timers::apb_ticks() const { return apb_.ticks(clock_.now()); }

void Timers::apb_clock_changed() { apb_.set_hz(clock_.now(), apb_hz_()); }

u32 Timers::count(int n) {
    // Timer n's registers start at 0x10 * (n - 1): COUNT first, then RELOAD at +4.
    u32 off = 0x10 * (n - 1);
    if (!running(n)) return reg(off);
    const Run& r = run_[n - 1];
    u64 ticks = apb_ticks() - r.start_tick;
    // Counts down one per tick from the start value: a start of 3 reads 3, 2, 1, 0 over ticks 0-3.
    if (ticks <= r.start_value) return r.start_value - static_cast<u32>(ticks);
    u64 period = u64{reg(off + 4)} + 1;
    // Past zero it wraps to RELOAD with period RELOAD + 1. With start 3 and RELOAD 4, tick 4 reads
    // 4, tick 8 reads 0 and tick 9 reads 4 again.
    u64 into = (ticks - r.start_value - 1) % period;
    return reg(off + 4) - static_cast<u32>(into);
}

// Offset 0x20 gives timer 3.
u32 Timers::read_count(const RegDef<Timers>& d) { return count(static_cast<int>(d.offset / 0x10) + 1); }

void Timers::write_count(const RegDef<Timers>& d, u32 v) {
    stored(d) = v;
    // Counting restarts from v at this tick, running or not; a later start in write_ctrl replaces
    // this record with the stored count.
    run_[d.offset / 0x10] = {apb_ticks(), v};
}

void Timers::write_ctrl(const RegDef<Timers>& d, u32 v) {
    for (int n = 1; n <= 3; ++n) {
        bool was = running(n);
        // Timer n's enable is CTRL bit 4 * (n - 1): bits 0, 4 and 8.
        bool now = (v >> (4 * (n - 1))) & 1;
        u32 off = 0x10 * (n - 1);
        if (!was && now) run_[n - 1] = {apb_ticks(), reg(off)};
        if (was && !now) set_reg(off, count(n));  // a stopped timer holds its count
    }
    // CTRL is stored only after every timer has been compared.
    stored(d) = v;
}

}  // namespace sim
