/*
 * Models a clock and reset controller as a register device. A table gives each offset its reset
 * value and optional read or write hook, and Rct keeps per-PLL state alongside the registers. A
 * write to a PLL control word runs write_pll_ctrl, which latches the PLL's registers into its
 * loaded settings on a rising strobe and restarts its lock timer. Frequencies come from the loaded
 * settings, except for the reset and off bits, which are read live. PLL_LOCK and FREE_COUNTER
 * reads are computed from virtual time and advance it. Every write is logged with its time, and
 * reads are counted per offset.
 */
#include "sim/devices/rct.h"

#include <stdexcept>

namespace sim {

namespace {

// The OR of every row's lock bits with LOCK_UNMODELLED,
// 0x1|0x2|0x100|0x8|0x10|0x20|0x40|0x80|0x4|0x200|0x400 = 0x7ff, is what read_lock returns once
// every modelled PLL is locked.
constexpr u32 LOCK_ALL = 0x7ff;
// Lock bits of PLLs that have no registers in this controller model: always locked.
constexpr u32 LOCK_UNMODELLED = 0x4 | 0x200 | 0x400;
// Prescalers and postscalers use only their low 16 bits.
constexpr u32 LOW16 = 0xffff;
// Marks a register a PLL does not have. settings_of substitutes 1 for a missing prescaler or
// postscaler, and pll_input_hz treats a missing select as the reference clock.
constexpr u32 N = Rct::NONE;

// clang-format off
const Rct::PllRegs PLL_REGS[] = {
    // name     ctrl   ctrl2  ctrl3  frac   pre    post   sel    sel2   sel3   lock bits
    {"pll0",    0x0c0, 0x13c, 0x140, 0x0c4, 0x0c8, 0x0cc, 0x0d8, 0x0d4, 0x0d0, 0x1},
    {"vout",    0x014, 0x130, 0x134, 0x018, 0x01c, 0x0a0, 0x0ac, 0x0b0, 0x0b8, 0x2 | 0x100},  // and its HDMI view
    {"sensor",  0x024, 0x11c, 0x120, 0x028, 0x04c, 0x030, N,     N,     N,     0x8},
    {"pll3",    0x0e4, 0x108, 0x10c, 0x0e8, N,     0x1f4, N,     N,     N,     0x10},
    {"pll4",    0x0dc, 0x110, 0x114, 0x0e0, N,     N,     N,     N,     N,     0x20},
    {"core",    0x000, 0x100, 0x104, 0x004, N,     0x118, N,     N,     N,     0x40},
    {"pll9",    0x054, 0x124, 0x12c, 0x058, 0x060, 0x05c, 0x0a4, 0x0a8, 0x0b4, 0x80},
};
// clang-format on
constexpr u32 SOFT_RESET_ARM = 2, SOFT_RESET_FIRE = 3;

}  // namespace

// clang-format off
const std::vector<RegDef<Rct>> Rct::map = {
    // offset            name                 widths reset                   read                write
    {CORE_PLL_CTRL,       "CORE_PLL_CTRL",       W32, POWER_ON_CORE_PLL_CTRL, nullptr,            &Rct::write_pll_ctrl},
    {CORE_PLL_FRAC,       "CORE_PLL_FRAC",       W32, 0,                      nullptr,            nullptr},
    {DIV_SD,              "DIV_SD",              W32, POWER_ON_DIV_SD,        nullptr,            nullptr},
    {0x014,               "VOUT_PLL_CTRL",       W32, 0,                      nullptr,            &Rct::write_pll_ctrl},
    {0x018,               "VOUT_PLL_FRAC",       W32, 0,                      nullptr,            nullptr},
    {0x01c,               "VOUT_PLL_PRESCALER",  W32, 0,                      nullptr,            nullptr},
    {0x024,               "SENSOR_PLL_CTRL",     W32, 0,                      nullptr,            &Rct::write_pll_ctrl},
    {0x028,               "SENSOR_PLL_FRAC",     W32, 0,                      nullptr,            nullptr},
    {0x030,               "SENSOR_PLL_POSTSCALER", W32, 0,                    nullptr,            nullptr},
    {SYS_CONFIG,          "SYS_CONFIG",          W32, 0,                      nullptr,            nullptr, true},
    {DIV_UART,            "DIV_UART",            W32, POWER_ON_DIV_UART,      nullptr,            nullptr},
    {0x03c,               "DIV_SSI",             W32, 0,                      nullptr,            nullptr},
    {0x040,               "DIV_1",               W32, 0,                      nullptr,            nullptr},
    {0x044,               "DIV_2",               W32, 0,                      nullptr,            nullptr},
    {0x04c,               "SENSOR_PLL_PRESCALER", W32, 0,                     nullptr,            nullptr},
    {0x054,               "PLL9_CTRL",           W32, 0,                      nullptr,            &Rct::write_pll_ctrl},
    {0x058,               "PLL9_FRAC",           W32, 0,                      nullptr,            nullptr},
    {0x05c,               "PLL9_POSTSCALER",     W32, 0,                      nullptr,            nullptr},
    {0x060,               "PLL9_PRESCALER",      W32, 0,                      nullptr,            nullptr},
    {SOFT_RESET,          "SOFT_RESET",          W32, 0,                      nullptr,            &Rct::write_soft_reset},
    {FIO_RESET,           "FIO_RESET",           W32, 0,                      nullptr,            nullptr},
    {0x078,               "WORD_078",            W32, 0,                      nullptr,            nullptr},
    {0x084,               "DIV_5",               W32, 0,                      nullptr,            nullptr},
    {0x09c,               "DIV_6",               W32, 0,                      nullptr,            nullptr},
    {0x0a0,               "VOUT_PLL_POSTSCALER", W32, 0,                      nullptr,            nullptr},
    {0x0a4,               "PLL9_SELECT",         W32, 0,                      nullptr,            nullptr},
    {0x0a8,               "PLL9_SELECT2",        W32, 0,                      nullptr,            nullptr},
    {0x0ac,               "VOUT_PLL_SELECT",     W32, 0,                      nullptr,            nullptr},
    {0x0b0,               "VOUT_PLL_SELECT2",    W32, 0,                      nullptr,            nullptr},
    {0x0b4,               "PLL9_SELECT3",        W32, 0,                      nullptr,            nullptr},
    {0x0b8,               "VOUT_PLL_SELECT3",    W32, 0,                      nullptr,            nullptr},
    {0x0c0,               "PLL0_CTRL",           W32, 0,                      nullptr,            &Rct::write_pll_ctrl},
    {0x0c4,               "PLL0_FRAC",           W32, 0,                      nullptr,            nullptr},
    {0x0c8,               "PLL0_PRESCALER",      W32, 0,                      nullptr,            nullptr},
    {0x0cc,               "PLL0_POSTSCALER",     W32, 0,                      nullptr,            nullptr},
    {0x0d0,               "PLL0_SELECT3",        W32, 0,                      nullptr,            nullptr},
    {0x0d4,               "PLL0_SELECT2",        W32, 0,                      nullptr,            nullptr},
    {0x0d8,               "PLL0_SELECT",         W32, 0,                      nullptr,            nullptr},
    {0x0dc,               "PLL4_CTRL",           W32, 0,                      nullptr,            &Rct::write_pll_ctrl},
    {0x0e0,               "PLL4_FRAC",           W32, 0,                      nullptr,            nullptr},
    {0x0e4,               "PLL3_CTRL",           W32, 0,                      nullptr,            &Rct::write_pll_ctrl},
    {0x0e8,               "PLL3_FRAC",           W32, 0,                      nullptr,            nullptr},
    {0x0ec,               "DIV_SSI2",            W32, 0,                      nullptr,            nullptr},
    {0x0fc,               "WORD_0FC",            W32, 0,                      nullptr,            nullptr},
    {0x100,               "CORE_PLL_CTRL2",      W32, 0,                      nullptr,            nullptr},
    {0x104,               "CORE_PLL_CTRL3",      W32, 0,                      nullptr,            nullptr},
    {0x108,               "PLL3_CTRL2",          W32, 0,                      nullptr,            nullptr},
    {0x10c,               "PLL3_CTRL3",          W32, 0,                      nullptr,            nullptr},
    {0x110,               "PLL4_CTRL2",          W32, 0,                      nullptr,            nullptr},
    {0x114,               "PLL4_CTRL3",          W32, 0,                      nullptr,            nullptr},
    {CORE_PLL_POSTSCALER, "CORE_PLL_POSTSCALER", W32, 1,                      nullptr,            nullptr},
    {0x11c,               "SENSOR_PLL_CTRL2",    W32, 0,                      nullptr,            nullptr},
    {0x120,               "SENSOR_PLL_CTRL3",    W32, 0,                      nullptr,            nullptr},
    {0x124,               "PLL9_CTRL2",          W32, 0,                      nullptr,            nullptr},
    {0x12c,               "PLL9_CTRL3",          W32, 0,                      nullptr,            nullptr},
    {0x130,               "VOUT_PLL_CTRL2",      W32, 0,                      nullptr,            nullptr},
    {0x134,               "VOUT_PLL_CTRL3",      W32, 0,                      nullptr,            nullptr},
    {0x13c,               "PLL0_CTRL2",          W32, 0,                      nullptr,            nullptr},
    {0x140,               "PLL0_CTRL3",          W32, 0,                      nullptr,            nullptr},
    {0x1c4,               "DIV_5_SELECT",        W32, 0,                      nullptr,            nullptr},
    {0x1c8,               "DIV_11",              W32, 0,                      nullptr,            nullptr},
    {0x1cc,               "DIV_10",              W32, 0,                      nullptr,            nullptr},
    {0x1d4,               "PLL0_FROM_VOUT_PLL",  W32, 0,                      nullptr,            nullptr},
    {0x1e0,               "CLK_OBSERVE",         W32, 0,                      nullptr,            nullptr},
    {0x1f4,               "PLL3_POSTSCALER",     W32, 0,                      nullptr,            nullptr},
    {0x230,               "DIV_12",              W32, 0,                      nullptr,            nullptr},
    {FREE_COUNTER,        "FREE_COUNTER",        W32, 0,                      &Rct::read_counter, nullptr, true},
    {PLL_LOCK,            "PLL_LOCK",            W32, LOCK_ALL,               &Rct::read_lock,    nullptr, true},
    {0x260,               "WORD_260",            W32, 0,                      nullptr,            nullptr},
    {CLK_SOURCE_SELECT,   "CLK_SOURCE_SELECT",   W32, 0,                      nullptr,            nullptr},
    {0x334,               "DIV_9",               W32, 0,                      nullptr,            nullptr},
    {0x348,               "HDMI_CLK_DIV",        W32, 0,                      nullptr,            nullptr},
};
// clang-format on

Rct::Rct(VirtualClock& clock, u32 strapping) : RegDevice(map), clock_(clock) {
    // The strapping value replaces SYS_CONFIG's reset value of 0.
    set_reg(SYS_CONFIG, strapping);
    // Loading the reset values as if they had been strobed lets frequency queries work before
    // software touches any PLL.
    for (size_t i = 0; i < PLL_COUNT; ++i) pll_[i].loaded = settings_of(static_cast<Pll>(i));
}

Rct::PllSettings Rct::settings_of(Pll p) const {
    const PllRegs& r = regs(p);
    return {reg(r.ctrl), reg(r.frac), r.prescaler == NONE ? 1 : reg(r.prescaler),
            r.postscaler == NONE ? 1 : reg(r.postscaler)};
}

// Every read is counted, including reads answered by a hook such as read_lock. reads(off) reports
// the count.
u32 Rct::read(u32 off, unsigned size, const char*& reg) {
    u32 v = RegDevice::read(off, size, reg);
    ++reads_[off];
    return v;
}

void Rct::write(u32 off, unsigned size, u32 value, const char*& reg) {
    // The write is logged before it takes effect, so a SOFT_RESET write whose hook throws still
    // appears in the log.
    writes_.push_back({clock_.now(), off, value});
    RegDevice::write(off, size, value, reg);
}

u64 Rct::reads(u32 off) const {
    auto it = reads_.find(off);
    return it == reads_.end() ? 0 : it->second;
}

// Indexes PLL_REGS by the Pll value, so the enumerator order must match the table rows.
const Rct::PllRegs& Rct::regs(Pll p) { return PLL_REGS[static_cast<size_t>(p)]; }

Pll Rct::pll_of_ctrl(u32 off) {
    for (size_t i = 0; i < PLL_COUNT; ++i)
        if (PLL_REGS[i].ctrl == off) return static_cast<Pll>(i);
    // Reached only if a map entry hooked to write_pll_ctrl has an offset that no PLL_REGS row
    // names as its ctrl.
    throw std::logic_error("rct: no PLL has its control word at " + hex32(off));
}

u64 Rct::pll_input_hz(Pll p) const {
    const PllRegs& r = regs(p);
    // PLL0 takes the VOUT PLL's output when PLL0_FROM_VOUT is nonzero. Otherwise a PLL uses the
    // reference when it has no select register, when select2 is nonzero or when select is 0.
    // Short-circuiting keeps reg() from being read at NONE.
    if (p == Pll::pll0 && reg(PLL0_FROM_VOUT)) return pll_hz(Pll::vout);
    if (r.select == NONE || reg(r.select2) || !reg(r.select)) return REF_HZ;
    return 0;  // an external input: none wired on this board
}

u64 Rct::pll_hz(Pll p, bool with_postscaler) const {
    // These two bits come from the live register, so setting either stops the output at once
    // without a strobe.
    if (reg(regs(p).ctrl) & (PLL_CTRL_RESET | PLL_CTRL_OFF)) return 0;
    const PllSettings& s = loaded(p);
    u64 pre = s.prescaler & LOW16, post = with_postscaler ? s.postscaler & LOW16 : 1;
    // A zero prescaler or postscaler gives 0 Hz instead of a division by zero.
    if (!pre || !post) return 0;
    using u128 = unsigned __int128;
    // The output is input x (n+1 + frac/2^32) x (m+1) / ((d+1) x pre x post). For example, a 10
    // MHz input with n=31, m=0, d=0, pre 1 and post 2 gives 10 MHz x 32 / 2 = 160 MHz. The 128-bit
    // arithmetic keeps input x (mult << 32) from overflowing.
    u64 n = (s.ctrl >> 24) & 0x7f, m = (s.ctrl >> 12) & 0xf, d = (s.ctrl >> 16) & 0xf;
    __int128 mult = static_cast<__int128>(n + 1) << 32;  // the multiplier in units of 2^-32
    // frac is signed, so it can lower the multiplier: 0x80000000 adds -2^31, turning 32 into 31.5.
    if (s.ctrl & PLL_CTRL_FRAC_EN) mult += static_cast<std::int32_t>(s.frac);
    return static_cast<u64>(u128{pll_input_hz(p)} * static_cast<u128>(mult) * (m + 1) /
                            (((u128{d} + 1) * pre * post) << 32));
}

u64 Rct::core_hz() const {
    // Uses the loaded postscaler, so a new postscaler counts only after a strobe. Its reset value
    // of 1 makes core_hz half of core_pll_hz; for example, 800 MHz becomes 400 MHz.
    u64 post = loaded(Pll::core).postscaler & LOW16;
    return post ? core_pll_hz() / (2 * post) : 0;
}

u64 Rct::uart_hz() const {
    // DIV_UART is used live, with no strobe; a divider of 0 gives 0 Hz. sd_hz follows the same
    // rule with DIV_SD over core_pll_hz.
    u32 div = reg(DIV_UART);
    return div ? REF_HZ / div : 0;
}

u64 Rct::sd_hz() const {
    u32 div = reg(DIV_SD);
    return div ? core_pll_hz() / div : 0;
}

u32 Rct::counter() const {
    // Ticks of REF_HZ since time 0, truncated to 32 bits, plus an offset. Both the truncation and
    // the addition wrap modulo 2^32.
    return static_cast<u32>(VirtualClock::ticks_at(clock_.now(), REF_HZ)) + counter_offset_;
}

// Shifts the offset by the difference modulo 2^32 so the next read returns `value` and keeps
// counting from there. For example, with the counter at 100, setting 40 adds 40 - 100 (wrapping to
// 2^32 - 60), so the counter reads 40.
void Rct::set_counter(u32 value) { counter_offset_ += value - counter(); }

u32 Rct::read_counter(const RegDef<Rct>&) {
    // The value is taken before time advances, so two back-to-back reads differ and a polling loop
    // on the counter makes progress.
    u32 v = counter();
    clock_.advance_to(clock_.now() + COUNTER_READ_PS);
    return v;
}

void Rct::write_soft_reset(const RegDef<Rct>& d, u32 v) {
    u32 before = stored(d);
    // The register takes the new value before any throw. The reset fires only when 3 is written
    // while the stored value is exactly 2, so writing 3 after 1 does nothing.
    stored(d) = v;
    if (before == SOFT_RESET_ARM && v == SOFT_RESET_FIRE)
        throw ModelError("rct: chip reset (2 then 3 written to SOFT_RESET); the board cannot restart the chip");
}

std::optional<u64> Rct::lock_time(Pll p) const {
    const PllState& st = pll_[static_cast<size_t>(p)];
    // No lock time exists while the PLL never locks or is held in reset or off. A PLL untouched
    // since power on counts as locked from time 0; otherwise it locks lock_ps_ after its last
    // restart.
    if (st.never_locks || (reg(regs(p).ctrl) & (PLL_CTRL_RESET | PLL_CTRL_OFF))) return std::nullopt;
    return st.since_power_on ? 0 : st.lock_from_ps + lock_ps_;
}

bool Rct::locked(Pll p) const {
    std::optional<u64> t = lock_time(p);
    return t && clock_.now() >= *t;
}

// The lock bits now; a wait for a pending lock then jumps to the earliest one.
u32 Rct::read_lock(const RegDef<Rct>&) {
    u32 v = LOCK_UNMODELLED;
    const u64 now = clock_.now();
    u64 next = 0;
    // `next` stays 0 when nothing is pending, and a lock time of 0 can never be pending because
    // now is at least 0.
    for (size_t i = 0; i < PLL_COUNT; ++i) {
        std::optional<u64> t = lock_time(static_cast<Pll>(i));
        if (!t) continue;
        if (now >= *t)
            v |= PLL_REGS[i].lock_bits;
        else if (!next || *t < next)
            next = *t;
    }
    // The value was computed before the jump, so a poll loop sees the new bit on its next read
    // rather than spinning through real iterations.
    if (next) clock_.advance_to(next);
    return v;
}

// The strobe's rising edge loads the settings; releasing reset or powering up restarts the lock.
void Rct::write_pll_ctrl(const RegDef<Rct>& d, u32 v) {
    Pll p = pll_of_ctrl(d.offset);
    PllState& st = pll_[static_cast<size_t>(p)];
    const u64 now = clock_.now(), core_before = core_hz();
    u32 before = stored(d);
    stored(d) = v;
    auto fell = [&](u32 bit) { return (before & bit) && !(v & bit); };
    // Only a 0 to 1 edge of the strobe loads settings: rewriting the control word with the strobe
    // still set does not reload, and software must clear it and set it again.
    bool strobe = !(before & PLL_CTRL_STROBE) && (v & PLL_CTRL_STROBE);
    if (strobe) {
        st.loaded = settings_of(p);
        loads_.push_back({now, p, st.loaded});
    }
    // The lock restarts on a strobe or on a falling reset or off bit. A never-locking PLL's fault
    // is noted at each such restart.
    if (strobe || fell(PLL_CTRL_RESET) || fell(PLL_CTRL_OFF)) {
        st.lock_from_ps = now;
        st.since_power_on = false;
        if (st.never_locks && note_) note_(std::string("fault fired: ") + regs(p).name + " PLL never locks");
    }
    // The callback runs only when this write actually changed core_hz.
    if (u64 hz = core_hz(); hz != core_before && core_changed_) core_changed_(hz);
}

}  // namespace sim
