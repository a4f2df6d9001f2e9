// clkcalc: clock arithmetic without register access. Every division that can meet a zero goes through udiv0
// and every double result through double_to_u32, so the results for a zero divisor and for an out-of-range
// double are the same on the target and on a host.
#include "clock/clkcalc.h"

#include "arith.h"
#include "clock/divider.h"
#include "clock/pll.h"
#include "clock/util.h"

namespace {

// Strapping bits.
constexpr u32 STRAP_BOOT_SEL = 0x10400;  // bits 10 and 16
constexpr u32 STRAP_BOOT_SEL_10 = 0x400;
constexpr u32 STRAP_BOOT_SEL_16 = 0x10000;
constexpr u32 STRAP_BIT0 = 1u << 0;
constexpr u32 STRAP_BIT18 = 1u << 18;
constexpr u32 STRAP_BIT19 = 1u << 19;
constexpr u32 STRAP_BIT23 = 1u << 23;
constexpr u32 STRAP_BIT29 = 1u << 29;
constexpr u32 STRAP_BIT30 = 1u << 30;
constexpr u32 STRAP_HIF = 0x1a0000;  // bits 17, 19 and 20

constexpr u32 LOW16 = 0xffff;

constexpr u32 field(u32 ctrl, u32 mask, u32 shift) { return (ctrl & mask) >> shift; }

}  // namespace

// The order of tests decides overlaps: bit 10 alone wins first (bit 0 then picks 2 or 1), bit 18
// comes before bit 16 alone and an empty field, and only with both select bits set are bits 19,
// 23, 29 and 30 tried in turn. Example: 0x10401 has both select bits and none of the later ones,
// so it gives -1.
int boot_type_of(u32 sc) {
    u32 m = sc & STRAP_BOOT_SEL;
    if (m == STRAP_BOOT_SEL_10) return (sc & STRAP_BIT0) ? 2 : 1;
    if (sc & STRAP_BIT18) return 4;
    if (m == STRAP_BOOT_SEL_16) return 3;
    if (m == 0) return 0;
    if (sc & STRAP_BIT19) return 5;
    if (sc & STRAP_BIT23) return 6;
    if (sc & STRAP_BIT29) return 7;
    if (sc & STRAP_BIT30) return 8;
    return -1;
}

// Only these four exact combinations of bits 17, 19 and 20 count; any other, including none of
// them, gives 0.
int hif_type_of(u32 sc) {
    switch (sc & STRAP_HIF) {
        case 0x20000: return 2;
        case 0x120000: return 1;
        case 0xa0000: return 4;
        case 0x1a0000: return 3;
        default: return 0;
    }
}

u32 boot_dev_mask_of(int boot_type) {
    switch (boot_type) {
        case 0:
        case 1: return BOOT_DEV_NAND;
        case 3: return BOOT_DEV_SPI;
        case 4: return BOOT_DEV_SM;
        default: return 0;
    }
}

// Example at 100 MHz: one cycle is 10000 ps, so 25 ns gives (25000 + 9999) / 10000 = 3 in mode 0
// and (25000 - 5000) / 10000 = 2 in any other mode.
u32 flash_timing_cycles(u32 core_hz, int mode, u32 ns) {
    u32 khz = core_hz / 1000;
    u32 p = udiv0(1000000000u, khz);  // one cycle in picoseconds
    u32 t = ns * 1000;                // the timing in picoseconds
    u32 c;
    if (mode == 0) {
        c = udiv0(t + p - 1, p);
    } else {
        u32 h = p / 2;
        if (t < h) return 1;
        c = udiv0(t - h, p);
    }
    return c < 1 ? 1 : c;
}

// Divider 4 counts only its low 24 bits and divider 6's output is halved: 48 MHz with a register
// of 4 gives 12 MHz, or 6 MHz for divider 6.
u32 divider_output_hz(u32 id, u32 in_hz, u32 reg) {
    u32 r = id == DIV_SSI2 ? reg & DIV_SSI2_MASK : reg;
    u32 f = udiv0(in_hz, r);
    return id == 6 ? f / 2 : f;
}

// The divisor is truncated, so the output is the request or the nearest above it: 7 MHz from 48
// MHz gives 6, that is 8 MHz. Divider 6 divides by twice the request to make up for its halving.
u32 divider_divisor(u32 id, u32 in_hz, u32 hz) {
    if (hz > in_hz || hz == 0) return 0;
    if (id == 11 && hz > DIV_11_MAX_HZ) return 0;
    u32 q = id == 6 ? 2 * hz : hz;
    u32 d = udiv0(in_hz, q);
    return d > DIV_MAX ? 0 : d;
}

// The high 16 bits pass through unchanged. With a postscaler of 3, the core and AHB PLLs read 6
// and APB reads 12; a product wider than 16 bits keeps its low 16 only.
u32 pll_fold_postscaler(u32 id, u32 postscaler, u32 hdmi_div) {
    u32 p = postscaler & LOW16;
    switch (id) {
        case 4: p = 2; break;
        case PLL_CORE:
        case PLL_AHB: p = (p * 2) & LOW16; break;
        case PLL_APB: p = (p * 4) & LOW16; break;
        case PLL_HDMI: {
            static constexpr u32 hdmi_postscaler[4] = {1, 1, 2, 4};
            p = hdmi_postscaler[hdmi_div & 3];
            break;
        }
        default: break;
    }
    return (postscaler & ~LOW16) | p;
}

// The prescaled input is truncated to whole hertz before the multiply. Example: 24 MHz, prescaler
// 1, INT 49, MUL 0, DIV 0 and postscaler 2 give 24 MHz x 50 / 2 = 600 MHz; the signed fraction can
// raise or lower the multiplier.
u32 pll_output_hz(u32 fin, u32 ctrl, u32 frac, u32 prescaler, u32 postscaler) {
    if (ctrl & (PLL_CTRL_RESET | PLL_CTRL_OFF)) return 0;
    u32 q = udiv0(fin, prescaler & LOW16);
    s32 f = (ctrl & PLL_CTRL_FRAC_EN) ? static_cast<s32>(frac) : 0;
    u32 n = field(ctrl, PLL_CTRL_INT, PLL_CTRL_INT_SHIFT);
    u32 m = field(ctrl, PLL_CTRL_MUL, PLL_CTRL_MUL_SHIFT);
    u32 d = field(ctrl, PLL_CTRL_DIV, PLL_CTRL_DIV_SHIFT);
    u32 p = postscaler & LOW16;
    double mult = static_cast<double>(n + 1) + static_cast<double>(f) * 0x1p-32;
    double x = static_cast<double>(q) * mult;
    x = x * static_cast<double>(m + 1);
    x = x / static_cast<double>((d + 1) * p);
    return double_to_u32(x);
}

u32 pll_fractional_change_limit_hz(u32 input_freq, u32 ctrl, u32 prescaler, u32 postscaler) {
    u32 m = field(ctrl, PLL_CTRL_MUL, PLL_CTRL_MUL_SHIFT);
    u32 d = field(ctrl, PLL_CTRL_DIV, PLL_CTRL_DIV_SHIFT);
    u32 den = 2 * (d + 1) * (prescaler & LOW16) * (postscaler & LOW16);  // wraps as a u32
    double c = static_cast<double>(m + 1) / static_cast<double>(static_cast<s32>(den));
    return double_to_u32(static_cast<double>(input_freq) * c);
}

int pll_source_code(bool pll0_from_pll1, u32 select, u32 select2, u32 select3) {
    if (pll0_from_pll1) return PLL_SRC_PLL1;
    if (select2) return PLL_SRC_ALT;
    if (!select) return PLL_SRC_REF;
    switch (select3) {
        case 0: return PLL_SRC_EXT0;
        case 1: return PLL_SRC_EXT1;
        case 2: return PLL_SRC_EXT2;
        default: return PLL_SRC_OTHER;
    }
}

// Example: 37.5 MHz gives 2 and 24 MHz gives 1, while 10 MHz rounds to 0 and is raised to 1.
u32 pll_prescaler_for(u32 input_hz) {
    u32 p = (input_hz + PLL_PRESCALER_UNIT_HZ / 2) / PLL_PRESCALER_UNIT_HZ;  // the addition wraps as a u32
    return p ? p : 1;
}

// lo and hi start as sentinels outside entries 1 to count, so ratio() is read only strictly
// between them. ratio(lo) stays below t once lo moves, and the loop stops when lo and hi are
// adjacent. For ratios 10, 20, 30, t = 24 ends at lo 2 and returns 2; t = 26 finds entry 3 closer.
u32 pll_search_multiplier(double t, u32 count, const pll_multiplier_entry* table) {
    auto ratio = [table](u32 entry) { return table[entry - 1].ratio; };
    auto distance = [t](double r) { return t > r ? t - r : r - t; };
    u32 lo = 0, hi = count + 1, half = hi / 2;
    while (half) {
        u32 mid = lo + half;  // lo < mid < hi <= count + 1
        double r = ratio(mid);
        if (r == t) return mid;
        if (r < t)
            lo = mid;
        else
            hi = mid;  // above, or not comparable (a NaN): the halving still ends
        half = (hi - lo) / 2;
    }
    if (lo == 0) return count ? 1 : 0;
    if (lo < count && distance(ratio(lo)) > distance(ratio(lo + 1))) return lo + 1;
    return lo;
}

// Example: q = 24 MHz with INT 24, MUL 0, DIV 0 and postscaler 1 gives an integer output of 600
// MHz. A request of 612 MHz is 12 MHz over, which is 0.5 of a multiplier unit, so the register
// becomes 2^31.
u32 pll_fraction_for(u32 freq, u32 q, u32 settings) {
    pll_multiplier_settings s = pll_decode_settings(settings);
    // 64-bit products: q (INT + 1) (M + 1) passes 2^32 for ordinary settings (24 MHz x 100 x 2).
    u64 f_int = udiv0_64(u64{q} * (s.int_field + 1) * (s.mul_field + 1), u64{s.postscaler} * (s.div_field + 1));
    if (f_int == freq) return 0;
    double d = static_cast<double>(static_cast<s64>(freq) - static_cast<s64>(f_int));
    d = d * static_cast<double>(s.div_field + 1);
    d = d * static_cast<double>(s.postscaler);
    d = d / static_cast<double>(u64{s.mul_field + 1} * q);
    d = d * 0x1p32;
    // A request below the integer output gives a negative s64 that becomes its two's complement
    // here; pll_output_hz reads it back as a signed fraction.
    return static_cast<u32>(double_to_s64(d));
}
