// vic: trigger types, enable, disable and acknowledge of the interrupt lines, and the CPSR mask bits.
#include "src/bld/vic.h"

#include "reg.h"

namespace {

// CPSR_I masks IRQ and CPSR_F masks FIQ.
constexpr u32 CPSR_I = 0x80;
constexpr u32 CPSR_F = 0x40;

// (sense, both edges, event) bits per trigger type.
struct trigger_bits {
    bool sense, both, event;
};
// Indexed by the trigger type value. The static_assert below ties the entry count to
// IRQ_LEVEL_HIGH.
constexpr trigger_bits vic_trigger[] = {
    {false, false, true},   // IRQ_RISING_EDGE
    {false, false, false},  // IRQ_FALLING_EDGE
    {false, true, false},   // IRQ_BOTH_EDGES
    {true, false, false},   // IRQ_LEVEL_LOW
    {true, false, true},    // IRQ_LEVEL_HIGH
};
static_assert(sizeof(vic_trigger) / sizeof(vic_trigger[0]) == IRQ_LEVEL_HIGH + 1);

constexpr u32 vic_bases[2] = {VIC0_BASE, VIC1_BASE};

struct line_loc {
    u32 base, bit;
};

bool locate(u32 line, line_loc& loc) {
    if (line < 32)
        loc = {VIC0_BASE, 1u << line};
    else if (line < VIC_LINE_COUNT)
        loc = {VIC1_BASE, 1u << (line - 32)};
    else
        return false;
    return true;
}

u32 with_bit(u32 value, u32 bit, bool on) { return on ? (value | bit) : (value & ~bit); }

// Reads the CPSR and writes back only its control byte with the bits ORed in. The "memory" clobber
// keeps the compiler from moving memory accesses across the write.
void cpsr_set(u32 bits) {
    u32 v;
    asm volatile("mrs %0, cpsr" : "=r"(v));
    asm volatile("msr cpsr_c, %0" ::"r"(v | bits) : "memory");
}

void cpsr_clear(u32 bits) {
    u32 v;
    asm volatile("mrs %0, cpsr" : "=r"(v));
    asm volatile("msr cpsr_c, %0" ::"r"(v & ~bits) : "memory");
}

}  // namespace

extern "C" {

void enable_interrupts() { cpsr_clear(CPSR_I); }

// Masks both IRQ and FIQ. enable_interrupts clears only I, so FIQ stays masked afterwards.
void disable_interrupts() { cpsr_set(CPSR_I | CPSR_F); }

// Interrupts stay masked while both controllers' trigger settings are zeroed, every line is
// disabled and pending edges are cleared. Only then is IRQ unmasked, while FIQ stays as
// disable_interrupts left it.
void vic_init() {
    disable_interrupts();
    for (u32 base : vic_bases) {
        wr(reg_at<u32>(base, VIC_SENSE_REG), 0u);
        wr(reg_at<u32>(base, VIC_BOTH_EDGES_REG), 0u);
        wr(reg_at<u32>(base, VIC_EVENT_REG), 0u);
    }
    for (u32 base : vic_bases) {
        wr(reg_at<u32>(base, VIC_SELECT_REG), 0u);
        wr(reg_at<u32>(base, VIC_ENABLE_REG), 0u);
        wr(reg_at<u32>(base, VIC_ENABLE_CLR_REG), 0xffffffffu);
        wr(reg_at<u32>(base, VIC_EDGE_CLR_REG), 0xffffffffu);
    }
    cpsr_clear(CPSR_I);
}

// Reads all three trigger registers and changes only this line's bit in each. A type above
// IRQ_LEVEL_HIGH writes the values back unchanged.
void vic_set_type(u32 line, u32 type) {
    line_loc l;
    if (!locate(line, l)) return;
    auto sense = reg_at<u32>(l.base, VIC_SENSE_REG);
    auto both = reg_at<u32>(l.base, VIC_BOTH_EDGES_REG);
    auto event = reg_at<u32>(l.base, VIC_EVENT_REG);
    u32 s = rd(sense), b = rd(both), e = rd(event);
    if (type <= IRQ_LEVEL_HIGH) {
        const trigger_bits& t = vic_trigger[type];
        s = with_bit(s, l.bit, t.sense);
        b = with_bit(b, l.bit, t.both);
        e = with_bit(e, l.bit, t.event);
    }
    wr(sense, s);
    wr(both, b);
    wr(event, e);
}

void vic_enable(u32 line) {
    line_loc l;
    // Enabling is a read-modify-write of the enable register. Disabling and acknowledging instead
    // write only the line's bit to their own clear registers.
    if (locate(line, l)) set_bits(reg_at<u32>(l.base, VIC_ENABLE_REG), l.bit);
}

void vic_disable(u32 line) {
    line_loc l;
    if (locate(line, l)) wr(reg_at<u32>(l.base, VIC_ENABLE_CLR_REG), l.bit);
}

void vic_ackint(u32 line) {
    line_loc l;
    if (locate(line, l)) wr(reg_at<u32>(l.base, VIC_EDGE_CLR_REG), l.bit);
}

}  // extern "C"
