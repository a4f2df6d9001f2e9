// pll. Read side: register snapshots, the choice of a PLL's input, the output-frequency formula and its
// variants, the clock source, the configuration, the lock status, the fractional change limit and the clock
// observation select. Write side: clock sources, programming to a frequency through the multiplier tables and
// the fractional register, the register sequence that loads new settings (reset and strobe pulses, then the
// lock wait), and the small setters around them. The formulas themselves are in clkcalc; this module reads and
// writes the registers in the order the controller expects.
//
// Loading new settings. The PLL takes the control, fraction, prescaler and postscaler words when the strobe
// (ctrl bit 0) is pulsed; a PLL that was off is powered up first with a reset pulse (ctrl bit 4), and then each
// pulse is followed by PLL_SETTLE_SPINS empty iterations. The lock wait is bounded by the PLL's lock countdown.
#include "clock/pll.h"

#include "arith.h"
#include "clock/clkcalc.h"
#include "clock/divider.h"
#include "clock/rct.h"
#include "clock/sysconfig.h"
#include "reg.h"
#include "wait.h"

namespace {

constexpr u32 LOW16 = 0xffff;
constexpr u32 NO_OBSERVATION = 0;

bool has_registers(u32 id) { return id < PLL_REG_ROWS; }
bool known(u32 id) { return id < PLL_COUNT; }

bool has(u32 id, pll_reg_column col) { return znt_pll_address_offset_table[id][col] != PLL_REG_ABSENT; }

Reg<u32> column_reg(u32 base, u32 id, pll_reg_column col) {
    return reg_at<u32>(base, static_cast<u32>(znt_pll_address_offset_table[id][col]));
}

// The word in column `col` of the id's row, or `absent` when the PLL has no such register.
u32 read_column(u32 base, u32 id, pll_reg_column col, u32 absent) {
    return has(id, col) ? rd(column_reg(base, id, col)) : absent;
}

// Writes the word in column `col` of the id's row when the PLL has that register.
void write_column(u32 base, u32 id, pll_reg_column col, u32 v) {
    if (has(id, col)) wr(column_reg(base, id, col), v);
}

// The registers of `id` in the order ctrl, ctrl2, ctrl3, frac, prescaler, postscaler; with `fold`, the
// effective postscaler replaces the low 16 bits of the postscaler word.
void snapshot(u32 base, u32 id, pll_registers& r, bool fold) {
    r.ctrl = read_column(base, id, PLL_REG_CTRL, 0);
    r.ctrl2 = read_column(base, id, PLL_REG_CTRL2, 0);
    r.ctrl3 = read_column(base, id, PLL_REG_CTRL3, 0);
    r.frac = read_column(base, id, PLL_REG_FRAC, 0);
    r.prescaler = read_column(base, id, PLL_REG_PRESCALER, 1);
    r.postscaler = read_column(base, id, PLL_REG_POSTSCALER, 1);
    if (!fold) return;
    u32 hdmi_div = id == PLL_HDMI ? rd(reg_at<u32>(base, RCT_HDMI_CLK_DIV_REG)) : 0;
    r.postscaler = pll_fold_postscaler(id, r.postscaler, hdmi_div);
}

// Clock source code from the live select registers (read select3, select2, select, then PLL 0's feed word).
int read_source(u32 base, u32 id) {
    if (!has(id, PLL_REG_SELECT)) return PLL_SRC_REF;
    u32 select3 = read_column(base, id, PLL_REG_SELECT3, 0);
    u32 select2 = read_column(base, id, PLL_REG_SELECT2, 0);
    u32 select = read_column(base, id, PLL_REG_SELECT, 0);
    bool from_pll1 = id == 0 && rd(reg_at<u32>(base, RCT_PLL0_FROM_PLL1_REG)) != 0;
    return pll_source_code(from_pll1, select, select2, select3);
}

// PLL 1's output as the input of another PLL: its own postscaler register, not the HDMI view's.
u32 pll1_output(u32 base) {
    pll_registers pll1;
    snapshot(base, PLL_VOUT, pll1, false);
    return znt_calculate_pll_frequency(PLL_VOUT, &pll1);
}

constexpr pll_state initial_state(u32 frac_mode) { return {REF_CLK_HZ, 0, frac_mode, {4, 64, 65535}, 0}; }

// Write side.

// Bits of ctrl3 and the low half of ctrl2 that the programming sequence sets and clears around the load.
constexpr u32 CTRL3_BIT3 = 1u << 3;
constexpr u32 CTRL3_BIT4 = 1u << 4;
constexpr u32 CTRL3_BIT20 = 1u << 20;
constexpr u32 CTRL2_LOADING = 0x10;
constexpr int FINAL_STROBES = 8;  // strobe pulses that end a programming
constexpr u32 PLL_FROM_PLL1 = 1;
// Dividers fed by the core PLL (directly or through the APB clock), set again after it changes; 7 is refused
// by the divider module (its register is the core PLL's control word) and stays in the list for that reason.
constexpr u32 CORE_PLL_DIVIDERS[] = {3, 4, 5, 7, 8, 10};
constexpr u32 HDMI_DIV_X10 = 10, HDMI_DIV_X20 = 20, HDMI_DIV_X40 = 40;

// A PLL the write side may program: a row of its own or a view of one, not the HDMI view of PLL 1.
bool programmable(u32 id) { return id < PLL_REG_ROWS && id != PLL_HDMI; }

// ctrl with `bit` cleared, set and cleared again, each written; the settle spins after the first two writes
// when `spins`.
void pulse(Reg<u32> ctrl_reg, u32& ctrl, u32 bit, bool spins) {
    ctrl &= ~bit;
    wr(ctrl_reg, ctrl);
    if (spins) pll_settle_spin();
    ctrl |= bit;
    wr(ctrl_reg, ctrl);
    if (spins) pll_settle_spin();
    ctrl &= ~bit;
    wr(ctrl_reg, ctrl);
}

struct multiplier_table {
    const pll_multiplier_entry* entries;
    u32 count;
};

multiplier_table table_for(u32 id) {
    if (id == PLL_VOUT) return {znt_vout_multiplier_table, znt_vout_multiplier_table_size};
    if (id == PLL_SENSOR) return {znt_sensor_multiplier_table, znt_sensor_multiplier_table_size};
    return {znt_pll_multiplier_table, znt_pll_multiplier_table_size};
}

u32 ctrl3_for(u32 id, u32 ctrl) {
    if (id == 0) return PLL_CTRL3_PLL0;
    if (id == PLL_VOUT) return PLL_CTRL3_VOUT;
    if (id == PLL_SENSOR) return PLL_CTRL3_SENSOR;
    return (ctrl & PLL_CTRL_FRAC_EN) ? PLL_CTRL3_FRAC : PLL_CTRL3_INT;
}

u32 frequency(u32 id, bool with_postscaler) {
    if (!has_registers(id)) return 0;
    pll_registers r;
    snapshot(znt_hal_rct_base_address, id, r, true);
    if (!with_postscaler) r.postscaler = (r.postscaler & ~LOW16) | 1;
    return znt_calculate_pll_frequency(id, &r);
}

}  // namespace

extern "C" {

// clang-format off
constinit const s32 znt_pll_address_offset_table[PLL_REG_ROWS][PLL_REG_COLUMNS] = {
    // ctrl  ctrl2  ctrl3  frac   pre    post   sel    sel2   sel3   tenth
    {0x0c0, 0x13c, 0x140, 0x0c4, 0x0c8, 0x0cc, 0x0d8, 0x0d4, 0x0d0, 0x18c},  // 0
    {0x014, 0x130, 0x134, 0x018, 0x01c, 0x0a0, 0x0ac, 0x0b0, 0x0b8, 0x188},  // 1 PLL_VOUT
    {0x024, 0x11c, 0x120, 0x028, 0x04c, 0x030, -1,    -1,    -1,    0x180},  // 2 PLL_SENSOR
    {0x0e4, 0x108, 0x10c, 0x0e8, -1,    0x1f4, -1,    -1,    -1,    0x178},  // 3
    {0x0dc, 0x110, 0x114, 0x0e0, -1,    -1,    -1,    -1,    -1,    0x17c},  // 4
    {0x0dc, 0x110, 0x114, 0x0e0, -1,    -1,    -1,    -1,    -1,    0x17c},  // 5
    {0x000, 0x100, 0x104, 0x004, -1,    0x118, -1,    -1,    -1,    0x174},  // 6 PLL_CORE
    {0x000, 0x100, 0x104, 0x004, -1,    0x118, -1,    -1,    -1,    0x174},  // 7 PLL_APB
    {0x000, 0x100, 0x104, 0x004, -1,    0x118, -1,    -1,    -1,    0x174},  // 8
    {0x054, 0x124, 0x12c, 0x058, 0x060, 0x05c, 0x0a4, 0x0a8, 0x0b4, 0x184},  // 9
    {0x000, 0x100, 0x104, 0x004, -1,    0x118, -1,    -1,    -1,    0x174},  // 10 PLL_AHB
    {0x014, 0x130, 0x134, 0x018, 0x01c, 0x0a0, 0x0ac, 0x0b0, 0x0b8, 0x188},  // 11 PLL_HDMI
};

constinit const u32 znt_pll_lock_mask_table[PLL_COUNT] = {
    0x1, 0x2, 0x8, 0x10, 0x20, 0x20, 0x40, 0x40, 0x40, 0x80, 0x40, 0x100, 0x400, 0x400, 0x4, 0x4, 0x200};

constinit const u32 znt_pll_observation_table[PLL_COUNT] = {
    0x14, 0x11, 0x12, 0x15, 0x16, 0, 0x10, 0x10, 0x10, 0x13, 0x10, 0x11, 0x1b, 0x1b, 0x19, 0x19, 0x1a};

// Every PLL starts from the reference clock with nothing programmed; ids 0, 1, 2 and 9 programme fractionally.
constinit pll_state znt_pll_state_table[PLL_COUNT] = {
    initial_state(1), initial_state(1), initial_state(1), initial_state(0), initial_state(0), initial_state(0),
    initial_state(0), initial_state(0), initial_state(0), initial_state(1), initial_state(0), initial_state(0),
    initial_state(0), initial_state(0), initial_state(0), initial_state(0), initial_state(0)};
// clang-format on

int znt_get_pll_registers(u32 id, pll_registers* regs) {
    if (!has_registers(id)) return -1;
    snapshot(znt_hal_rct_base_address, id, *regs, true);
    return 0;
}

u32 znt_get_reference_clock_frequency_for_pll(u32 id) {
    if (!has_registers(id)) return 0;
    const u32 base = znt_hal_rct_base_address;
    switch (read_source(base, id)) {
        case PLL_SRC_EXT0:
        case PLL_SRC_EXT1:
        case PLL_SRC_EXT2: return znt_pll_state_table[id].input_freq;
        case PLL_SRC_PLL1: return pll1_output(base);
        default: return znt_get_reference_clock_frequency_func(0, 0, 0, 0);
    }
}

u32 znt_calculate_pll_frequency(u32 id, const pll_registers* regs) {
    if (regs->ctrl & (PLL_CTRL_RESET | PLL_CTRL_OFF)) return 0;
    u32 fin = znt_get_reference_clock_frequency_for_pll(id);
    return pll_output_hz(fin, regs->ctrl, regs->frac, regs->prescaler, regs->postscaler);
}

u32 znt_get_pll_frequency(u32 id) { return frequency(id, true); }

u32 znt_get_pll_frequency_without_postscaler(u32 id) { return frequency(id, false); }

int znt_get_clock_source(u32 id) {
    if (!has_registers(id)) return PLL_SRC_REF;
    return read_source(znt_hal_rct_base_address, id);
}

int znt_get_pll_configuration(u32 id, pll_configuration* out) {
    if (!has_registers(id)) return -1;
    const u32 base = znt_hal_rct_base_address;
    pll_registers r;
    snapshot(base, id, r, true);
    out->frac_enable = (r.ctrl & PLL_CTRL_FRAC_EN) ? 1 : 0;
    out->int_field = (r.ctrl & PLL_CTRL_INT) >> PLL_CTRL_INT_SHIFT;
    out->mul_field = (r.ctrl & PLL_CTRL_MUL) >> PLL_CTRL_MUL_SHIFT;
    out->div_field = (r.ctrl & PLL_CTRL_DIV) >> PLL_CTRL_DIV_SHIFT;
    out->frac = r.frac;
    out->prescaler = r.prescaler & LOW16;
    out->postscaler = r.postscaler & LOW16;
    out->source = static_cast<u32>(read_source(base, id));
    out->lock_countdown = znt_pll_state_table[id].lock_countdown;
    return 0;
}

int znt_get_pll_lock_status(u32 id) {
    if (!known(id)) return -1;
    if (rd(reg_at<u32>(znt_hal_rct_base_address, RCT_PLL_LOCK_REG)) & znt_pll_lock_mask_table[id]) return 0;
    u32& countdown = znt_pll_state_table[id].lock_countdown;
    if (countdown == 1) return -1;
    --countdown;
    return -2;
}

u32 znt_calculate_pll_fractional_change_limit(u32 id, const pll_registers* regs) {
    if (!known(id)) return 0;
    return pll_fractional_change_limit_hz(znt_pll_state_table[id].input_freq, regs->ctrl, regs->prescaler,
                                          regs->postscaler);
}

int znt_enable_pll_clock_observation(u32 id) {
    u32 code = known(id) ? znt_pll_observation_table[id] : NO_OBSERVATION;
    wr(reg_at<u32>(znt_hal_rct_base_address, RCT_CLK_OBSERVE_REG), code);
    return 0;
}

int znt_disable_clock_observation_func(u32, u32, u32, u32) {
    wr(reg_at<u32>(znt_hal_rct_base_address, RCT_CLK_OBSERVE_REG), u32{NO_OBSERVATION});
    return 0;
}

}  // extern "C"

extern "C" {

// Out of line, the one loop of every settle spin; each iteration runs one no-op instruction, however the
// compiler lays the loop out.
[[gnu::noinline]] void pll_settle_spin() {
    for (u32 i = 0; i < PLL_SETTLE_SPINS; ++i) asm volatile("nop");
}

int znt_set_clock_source(u32 id, u32 src, u32 freq) {
    if (!programmable(id) || (!has(id, PLL_REG_SELECT) && id != PLL_SENSOR)) return -1;
    struct source_settings {
        u32 select, select3, select2, from_pll1;
    };
    static constexpr source_settings settings[] = {
        {0, 0, 0, 0}, {1, 0, 0, 0}, {1, 1, 0, 0}, {1, 2, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, PLL_FROM_PLL1}};
    if (src > PLL_SRC_PLL1) return -1;
    const source_settings& s = settings[src];
    const u32 base = znt_hal_rct_base_address;
    u32& input = znt_pll_state_table[id].input_freq;
    switch (src) {
        case PLL_SRC_REF: input = znt_get_reference_clock_frequency_func(0, 0, 0, 0); break;
        case PLL_SRC_ALT: break;
        case PLL_SRC_PLL1: input = pll1_output(base); break;
        default: input = freq; break;
    }
    u32 p = pll_prescaler_for(input);
    if (has(id, PLL_REG_PRESCALER) && rd(column_reg(base, id, PLL_REG_PRESCALER)) != p)
        wr(column_reg(base, id, PLL_REG_PRESCALER), p);
    write_column(base, id, PLL_REG_SELECT3, s.select3);
    write_column(base, id, PLL_REG_SELECT2, s.select2);
    write_column(base, id, PLL_REG_SELECT, s.select);
    if (id == 0) wr(reg_at<u32>(base, RCT_PLL0_FROM_PLL1_REG), s.from_pll1);
    return 0;
}

int znt_set_pll_frequency(u32 id, u32 freq) {
    if (!programmable(id)) return -1;
    const u32 base = znt_hal_rct_base_address;
    if (freq == 0) {
        set_bits(column_reg(base, id, PLL_REG_CTRL), PLL_CTRL_OFF);
        return 0;
    }
    if (id == PLL_VOUT && znt_get_clock_source(PLL_VOUT) == PLL_SRC_REF)
        (void)znt_set_clock_source(PLL_VOUT, PLL_SRC_REF, 0);

    pll_registers current;
    snapshot(base, id, current, true);
    u32 cur = znt_calculate_pll_frequency(id, &current);
    s32 off_by = static_cast<s32>(freq - cur);
    if (off_by >= -1 && off_by <= 1 && (current.ctrl & PLL_CTRL_SET)) {
        if (id == PLL_VOUT) znt_set_hdmi_clk_div();
        return 0;
    }

    // Comparison frequency; a prescaler of 0 has none, and nothing can be programmed from it.
    u32 q = udiv0(znt_get_reference_clock_frequency_for_pll(id), current.prescaler & LOW16);
    if (q == 0) return -1;
    double t = static_cast<double>(freq) / static_cast<double>(q);
    multiplier_table table = table_for(id);
    u32 n = znt_search_pll_multiplier_table(t, table.count, table.entries);
    if (n == 0 || n > table.count) return -1;
    u32 settings = table.entries[n - 1].settings;
    pll_multiplier_settings m = pll_decode_settings(settings);

    pll_registers next = current;
    next.ctrl &= ~(PLL_CTRL_DIV | PLL_CTRL_MUL | PLL_CTRL_INT | PLL_CTRL_FRAC_EN);
    next.ctrl |= m.div_field << PLL_CTRL_DIV_SHIFT | m.mul_field << PLL_CTRL_MUL_SHIFT |
                 m.int_field << PLL_CTRL_INT_SHIFT | PLL_CTRL_SET;
    if (znt_pll_state_table[id].frac_mode & 1) next.ctrl |= PLL_CTRL_FRAC_EN;
    next.ctrl2 = PLL_CTRL2_PROG;
    next.ctrl3 = ctrl3_for(id, next.ctrl);
    next.frac = pll_fraction_for(freq, q, settings);
    next.postscaler = (current.postscaler & ~LOW16) | m.postscaler;

    int rc = znt_set_pll_registers(id, &current, &next);
    if (rc != 0) return rc;
    if (id == PLL_CORE || id == PLL_APB || id == 8 || id == PLL_AHB) (void)znt_reset_all_clock_dividers();
    znt_pll_state_table[id].target_freq = freq;
    if (id == PLL_VOUT) znt_set_hdmi_clk_div();
    return 0;
}

int znt_set_pll_registers(u32 id, const pll_registers* current, pll_registers* next) {
    if (!has_registers(id)) return -1;
    const u32 base = znt_hal_rct_base_address;
    const bool was_off = (current->ctrl & PLL_CTRL_OFF) != 0;
    const Reg<u32> ctrl = column_reg(base, id, PLL_REG_CTRL);
    const Reg<u32> ctrl2 = column_reg(base, id, PLL_REG_CTRL2);
    const Reg<u32> ctrl3 = column_reg(base, id, PLL_REG_CTRL3);

    next->ctrl3 = (next->ctrl3 | CTRL3_BIT3 | CTRL3_BIT20) & ~CTRL3_BIT4;
    wr(ctrl3, next->ctrl3);
    next->ctrl2 = (next->ctrl2 & ~LOW16) | CTRL2_LOADING;
    wr(ctrl2, next->ctrl2);
    if (was_off) {  // power up, with a reset pulse
        next->ctrl &= ~PLL_CTRL_OFF;
        pulse(ctrl, next->ctrl, PLL_CTRL_RESET, true);
    }
    wr(column_reg(base, id, PLL_REG_FRAC), next->frac);
    write_column(base, id, PLL_REG_PRESCALER, next->prescaler);
    write_column(base, id, PLL_REG_POSTSCALER, next->postscaler);
    pulse(ctrl, next->ctrl, PLL_CTRL_STROBE, was_off);
    next->ctrl3 &= ~CTRL3_BIT20;
    wr(ctrl3, next->ctrl3);
    next->ctrl2 &= ~LOW16;
    wr(ctrl2, next->ctrl2);
    pulse(ctrl, next->ctrl, PLL_CTRL_RESET, false);
    next->ctrl3 &= ~(CTRL3_BIT3 | CTRL3_BIT4);
    wr(ctrl3, next->ctrl3);
    for (int i = 0; i < FINAL_STROBES; ++i) pulse(ctrl, next->ctrl, PLL_CTRL_STROBE, false);
    if (next->ctrl & PLL_CTRL_FRAC_EN) wr(ctrl2, PLL_CTRL2_FRAC);

    znt_pll_state_table[id].lock_countdown = PLL_LOCK_POLLS;
    int rc = 0;
    (void)wait_until([&] { return (rc = znt_get_pll_lock_status(id)) != -2; });
    return rc;
}

u32 znt_search_pll_multiplier_table(double t, u32 count, const pll_multiplier_entry* table) {
    return pll_search_multiplier(t, count, table);
}

int znt_reset_pll_clock_frequency(u32 id) {
    if (!programmable(id)) return -1;
    return znt_set_pll_frequency(id, znt_pll_state_table[id].target_freq);
}

u32 znt_init_pll_state_table(u32 id) {
    if (!has_registers(id)) return 0;
    pll_state& st = znt_pll_state_table[id];
    st.input_freq = znt_get_reference_clock_frequency_func(0, 0, 0, 0);
    pll_registers r;
    snapshot(znt_hal_rct_base_address, id, r, true);
    st.target_freq = znt_calculate_pll_frequency(id, &r);
    return st.target_freq;
}

int znt_reset_all_clock_dividers() {
    int rc = 0;
    for (u32 d : CORE_PLL_DIVIDERS) rc = znt_reset_clock_frequency(d);
    return rc;
}

void znt_set_post_scaler(u32 id, u32 value) {
    if (!has_registers(id) || !has(id, PLL_REG_POSTSCALER)) return;
    Reg<u32> r = column_reg(znt_hal_rct_base_address, id, PLL_REG_POSTSCALER);
    if (rd(r) != value) wr(r, value);
}

void znt_set_hdmi_clk_div() {
    const u32 base = znt_hal_rct_base_address;
    u32 d = (rd(column_reg(base, PLL_VOUT, PLL_REG_CTRL)) & PLL_CTRL_DIV) >> PLL_CTRL_DIV_SHIFT;
    u32 p = read_column(base, PLL_VOUT, PLL_REG_POSTSCALER, 1) & LOW16;
    u32 x = (d + 1) * p;
    Reg<u32> select = reg_at<u32>(base, RCT_HDMI_CLK_DIV_REG);
    if (x == HDMI_DIV_X10)
        wr(select, 0u);
    else if (x == HDMI_DIV_X20)
        wr(select, 2u);
    else if (x == HDMI_DIV_X40)
        wr(select, 3u);
}

}  // extern "C"
