// pll (read side): register snapshots, the choice of a PLL's input, the output-frequency formula and its
// variants, the clock source, the configuration, the lock status, the fractional change limit and the clock
// observation select. The formulas themselves are in clkcalc; this module reads the registers in the order the
// controller expects and feeds them in.
#include "clock/pll.h"

#include "clock/clkcalc.h"
#include "clock/rct.h"
#include "clock/sysconfig.h"
#include "reg.h"

namespace {

constexpr u32 LOW16 = 0xffff;
constexpr u32 NO_OBSERVATION = 0;

bool has_registers(u32 id) { return id < PLL_REG_ROWS; }
bool known(u32 id) { return id < PLL_COUNT; }

// The word in column `col` of the id's row, or `absent` when the PLL has no such register.
u32 read_column(u32 base, u32 id, pll_reg_column col, u32 absent) {
    s32 off = znt_pll_address_offset_table[id][col];
    return off == PLL_REG_ABSENT ? absent : rd(reg_at<u32>(base, static_cast<u32>(off)));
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
    if (znt_pll_address_offset_table[id][PLL_REG_SELECT] == PLL_REG_ABSENT) return PLL_SRC_REF;
    u32 select3 = read_column(base, id, PLL_REG_SELECT3, 0);
    u32 select2 = read_column(base, id, PLL_REG_SELECT2, 0);
    u32 select = read_column(base, id, PLL_REG_SELECT, 0);
    bool from_pll1 = id == 0 && rd(reg_at<u32>(base, RCT_PLL0_FROM_PLL1_REG)) != 0;
    return pll_source_code(from_pll1, select, select2, select3);
}

constexpr pll_state initial_state(u32 frac_mode) { return {REF_CLK_HZ, 0, frac_mode, {4, 64, 65535}, 0}; }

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
        case PLL_SRC_PLL1: {
            pll_registers pll1;
            snapshot(base, PLL_VOUT, pll1, false);
            return znt_calculate_pll_frequency(PLL_VOUT, &pll1);
        }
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
