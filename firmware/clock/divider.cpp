// divider: the integer clock dividers. The input of each is worked out afresh on every call; a set writes the
// whole register word and remembers the frequency asked for (the output is that frequency or the nearest
// above it that a whole divisor gives).
//
// Divider 7's register is the core PLL's control word (offset 0x00): a set or reset of divider 7 would write a
// divisor into it and stop the core clock, so both are refused; its read-out and configuration stay.
#include "clock/divider.h"

#include "clock/apb.h"
#include "clock/clkcalc.h"
#include "clock/pll.h"
#include "clock/rct.h"
#include "clock/sysconfig.h"
#include "reg.h"

namespace {

constexpr u32 DIV_ALIASES_CORE_PLL = 7;
constexpr u32 DIV_INPUT_SELECT_MASK = 0x3;

bool known(u32 id) { return id < DIVIDER_COUNT; }

Reg<u32> divider_reg(u32 base, u32 id) { return reg_at<u32>(base, znt_divider_address_offset_table[id]); }

}  // namespace

extern "C" {

constinit const u32 znt_divider_address_offset_table[DIVIDER_COUNT] = {
    0x038, 0x040, 0x044, 0x03c, 0x0ec, 0x084, 0x09c, 0x000, 0x00c, 0x334, 0x1cc, 0x1c8, 0x230};

constinit u32 znt_clock_frequency_table[DIVIDER_COUNT] = {};

u32 znt_get_reference_clock_frequency_for_divider(u32 id) {
    switch (id) {
        case DIV_SSI:
        case DIV_SSI2: return znt_get_apb_clock_frequency_func(0, 0, 0, 0);
        case 5: {
            u32 s = rd(reg_at<u32>(znt_hal_rct_base_address, DIV_INPUT_SELECT_REG)) & DIV_INPUT_SELECT_MASK;
            if (s == 0) return znt_get_apb_clock_frequency_func(0, 0, 0, 0);
            if (s == 3) return znt_get_reference_clock_frequency_func(0, 0, 0, 0);
            return 0;
        }
        case DIV_SD:
        case 9:
        case 10: return znt_get_pll_frequency_without_postscaler(PLL_CORE);
        case 12: return znt_get_pll_frequency_without_postscaler(PLL_SENSOR);
        default: return known(id) ? znt_get_reference_clock_frequency_func(0, 0, 0, 0) : 0;
    }
}

u32 znt_get_clock_frequency(u32 id) {
    if (!known(id)) return 0;
    u32 r = rd(divider_reg(znt_hal_rct_base_address, id));
    return divider_output_hz(id, znt_get_reference_clock_frequency_for_divider(id), r);
}

int znt_set_clock_frequency(u32 id, u32 hz) {
    if (!known(id) || id == DIV_ALIASES_CORE_PLL) return -1;
    const u32 base = znt_hal_rct_base_address;
    u32 d = divider_divisor(id, znt_get_reference_clock_frequency_for_divider(id), hz);
    if (d == 0) return -1;
    wr(divider_reg(base, id), d);
    znt_clock_frequency_table[id] = hz;
    return 0;
}

int znt_reset_clock_frequency(u32 id) {
    if (!known(id)) return -1;
    return znt_set_clock_frequency(id, znt_clock_frequency_table[id]);
}

u32 znt_init_clock_frequency_table(u32 id) {
    if (!known(id)) return 0;
    u32 f = znt_get_clock_frequency(id);
    znt_clock_frequency_table[id] = f;
    return f;
}

int znt_get_divider_configuration(u32 id, u32* out) {
    if (!known(id)) return -1;
    const u32 base = znt_hal_rct_base_address;
    out[0] = znt_get_reference_clock_frequency_for_divider(id);
    u32 r = rd(divider_reg(base, id));
    out[1] = id == 6 ? 2 * r : r;
    return 0;
}

}  // extern "C"
