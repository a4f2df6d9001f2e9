// Clock arithmetic on the host: strapping decoding, NAND timing conversion, dividers and the PLL formulas, each
// from a table of worked numbers. The module is the target's, compiled here with -ffp-contract=off so the
// double operations round exactly as on the target.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "arith.h"
#include "clock/clkcalc.h"
#include "clock/pll.h"

namespace {

// udiv0 gives 0 for a zero divisor, whatever the dividend. double_to_u32 truncates toward zero
// inside the range and clamps outside it. NaN and every negative value give 0, and values at or
// above 4294967295 (up to +infinity) give 0xffffffff, so 123456789.75 reads 123456789.
TEST(Arith, ZeroDivisorAndOutOfRangeDoublesHaveOneResult) {
    EXPECT_EQ(udiv0(5, 0), 0u);
    EXPECT_EQ(udiv0(0, 0), 0u);
    EXPECT_EQ(udiv0(0xffffffffu, 7), 0xffffffffu / 7);
    struct {
        double x;
        u32 want;
    } cases[] = {{std::numeric_limits<double>::quiet_NaN(), 0}, {-1.0, 0}, {-0.5, 0}, {0.0, 0}, {0.99, 0},
                 {4294967295.9, 0xffffffffu}, {4294967296.0, 0xffffffffu}, {1e300, 0xffffffffu},
                 {std::numeric_limits<double>::infinity(), 0xffffffffu}, {-std::numeric_limits<double>::infinity(), 0},
                 {123456789.75, 123456789}};
    for (auto& c : cases) EXPECT_EQ(double_to_u32(c.x), c.want) << "x = " << c.x;
}

// Each row holds a strapping word, the boot type it decodes to and the device mask of that type.
// Several rows pin down precedence. 0x40400 reads 1 but 0x50400 reads 4. 0x10400 reads -1 unless
// 0x80000 (5), 0x800000 (6) or a top bit is added. 0x80000 beats 0x800000, and 0x20000000 beats
// 0x40000000.
TEST(BootType, FirstMatchingRuleOfTheStrappingWordDecides) {
    struct {
        u32 sc;
        int type;
        u32 mask;
    } cases[] = {
        {0x0, 0, 0x1},         {0x400, 1, 0x1},       {0x401, 2, 0},         {0x40400, 1, 0x1},
        {0x40000, 4, 0x40},    {0x50000, 4, 0x40},    {0x50400, 4, 0x40},    {0x10000, 3, 0x4},
        {0x10400, -1, 0},      {0x90400, 5, 0},       {0x890400, 5, 0},      {0x810400, 6, 0},
        {0x20010400, 7, 0},    {0x40010400, 8, 0},    {0x60010400, 7, 0},    {0x10401, -1, 0},
    };
    // The mask comes from the decoded type, not the strapping word, so a wrong type fails both
    // checks.
    for (auto& c : cases) {
        EXPECT_EQ(boot_type_of(c.sc), c.type) << "strapping " << std::hex << c.sc;
        EXPECT_EQ(boot_dev_mask_of(boot_type_of(c.sc)), c.mask) << "strapping " << std::hex << c.sc;
    }
}

// Bit 17 is needed for a nonzero type, since 0x100000 and 0x80000 alone read 0. With bit 17 set,
// bit 20 gives 1, bit 19 gives 4, both give 3 and neither gives 2. 0xfffbffff shows that other set
// bits change nothing.
TEST(HifType, FromBits17_19And20) {
    struct {
        u32 sc;
        int type;
    } cases[] = {{0x1a0000, 3}, {0x120000, 1}, {0xa0000, 4}, {0x20000, 2}, {0x100000, 0}, {0x0, 0},
                 {0xfffbffff, 3}, {0x80000, 0}};
    for (auto& c : cases) EXPECT_EQ(hif_type_of(c.sc), c.type) << "strapping " << std::hex << c.sc;
}

// At 200 MHz a cycle is 5 ns. Mode 0 rounds up, so 12 ns is 2.4 cycles and gives 3. Mode 1 rounds
// to nearest and subtracts one, so 70 ns gives 14 - 1 = 13. No result goes below 1: 0 ns, a half
// cycle in mode 1 and clocks under 1 kHz all give 1.
TEST(FlashTiming, NanosecondsToCoreCycles) {
    struct {
        const char* what;
        u32 core_hz;
        int mode;
        u32 ns, cycles;
    } cases[] = {
        {"200 MHz, 12 ns, rounded up", 200000000, 0, 12, 3},
        {"200 MHz, 12 ns, nearest minus one", 200000000, 1, 12, 1},
        {"200 MHz, 70 ns, rounded up", 200000000, 0, 70, 14},
        {"200 MHz, 70 ns, nearest minus one", 200000000, 1, 70, 13},
        {"200 MHz, 0 ns", 200000000, 0, 0, 1},
        {"200 MHz, 0 ns, mode 1", 200000000, 1, 0, 1},
        {"200 MHz, exact multiple", 200000000, 0, 25, 5},
        {"200 MHz, below half a cycle", 200000000, 1, 2, 1},
        {"200 MHz, exactly half a cycle", 200000000, 1, 3, 1},
        {"216 MHz, 70 ns, rounded up", 216000000, 0, 70, 16},
        {"216 MHz, 70 ns, nearest minus one", 216000000, 1, 70, 14},
        {"216 MHz, 12 ns, rounded up", 216000000, 0, 12, 3},
        {"216 MHz, 100 ns, rounded up", 216000000, 0, 100, 22},
        {"below 1 kHz, mode 0", 999, 0, 100, 1},
        {"below 1 kHz, mode 1", 999, 1, 100, 1},
        {"saturated clock reading", 0xffffffff, 0, 100, 432},
    };
    for (auto& c : cases) EXPECT_EQ(flash_timing_cycles(c.core_hz, c.mode, c.ns), c.cycles) << c.what;
}

// The divisor is input over rate, truncated, so the output never falls below the request. 432 MHz
// / 22 MHz = 19.6 gives 19, about 22.74 MHz. A zero rate, a rate above the input, no input, or a
// quotient past 0xffff (24 MHz / 366 Hz) all give 0. Divider 6 stores half the ratio: 24 is stored
// as 12.
TEST(Divider, DivisorForAFrequencyOrRefusal) {
    struct {
        const char* what;
        u32 id, in_hz, hz, divisor;  // divisor 0: refused
    } cases[] = {
        {"SD 48 MHz from 432 MHz", 8, 432000000, 48000000, 9},
        {"SD 400 kHz", 8, 432000000, 400000, 1080},
        {"SD 22 MHz rounds up", 8, 432000000, 22000000, 19},
        {"SD 46 MHz gives 48 MHz", 8, 432000000, 46000000, 9},
        {"UART 24 MHz", 0, 24000000, 24000000, 1},
        {"above the input", 0, 24000000, 24000001, 0},
        {"zero", 0, 24000000, 0, 0},
        {"divisor above 0xffff", 0, 24000000, 366, 0},
        {"lowest accepted", 0, 24000000, 367, 65395},
        {"divider 11 above 3000 Hz", 11, 24000000, 3001, 0},
        {"divider 11 at 3000 Hz", 11, 24000000, 3000, 8000},
        {"divider 6 divides by twice", 6, 24000000, 1000000, 12},
        {"divider 6 above half its input", 6, 24000000, 12000001, 0},
        {"no input", 5, 0, 1000, 0},
        {"SSI 13.5 MHz from APB", 3, 108000000, 13500000, 8},
    };
    for (auto& c : cases) EXPECT_EQ(divider_divisor(c.id, c.in_hz, c.hz), c.divisor) << c.what;
}

// Output is input / register, truncated (432 MHz / 19 = 22736842). Divider 6 doubles the register
// first. Divider 4 uses the low 24 bits, so 0x10 gives 108 MHz / 16. Divider 3 divides by the
// whole word 0x01000000, giving 6 Hz. A zero register or input reads 0 Hz.
TEST(Divider, OutputFromTheRegister) {
    struct {
        const char* what;
        u32 id, in_hz, reg, hz;
    } cases[] = {
        {"SD divisor 9", 8, 432000000, 9, 48000000},
        {"SD divisor 19", 8, 432000000, 19, 22736842},
        {"divider 6 halves", 6, 24000000, 12, 1000000},
        {"divider 4 ignores the top byte", 4, 108000000, 0xab000010, 6750000},
        {"other dividers keep the top byte", 3, 108000000, 0x01000000, 6},
        {"register 0 reads 0 Hz", 0, 24000000, 0, 0},
        {"input 0 reads 0 Hz", 3, 0, 5, 0},
    };
    for (auto& c : cases) EXPECT_EQ(divider_output_hz(c.id, c.in_hz, c.reg), c.hz) << c.what;
}

// The fields are or-ed in unmasked, so each value must fit its field.
constexpr u32 ctrl_of(u32 n, u32 m, u32 d, bool frac_en) {
    return n << PLL_CTRL_INT_SHIFT | m << PLL_CTRL_MUL_SHIFT | d << PLL_CTRL_DIV_SHIFT |
           (frac_en ? PLL_CTRL_FRAC_EN : 0u);
}

// The rows bear out ref / prescaler × (INT + 1 + fraction) × (M + 1) / (D + 1) / postscaler,
// truncated, with a 24 MHz reference. The fraction is a signed count of 2^-32, so 0x80000000 is
// -0.5 and 27 - 0.5 gives 636 MHz. 24 MHz / 7 truncates to 3428571 before the 27.125 multiply,
// hence 92999988. Overflow and a zero postscaler saturate; a zero prescaler, reset or off give 0.
TEST(Pll, OutputFrequencyOfEachView) {
    const u32 int49 = ctrl_of(49, 0, 0, false);
    const u32 int26f = ctrl_of(26, 0, 0, true);
    struct {
        const char* what;
        u32 id;
        u32 ctrl, frac, prescaler, postscaler, hdmi_div;  // postscaler as the register reads
        u32 hz;
    } cases[] = {
        {"core, INT 49", PLL_CORE, int49, 0, 1, 1, 0, 600000000},
        {"APB view", PLL_APB, int49, 0, 1, 1, 0, 300000000},
        {"AHB view", PLL_AHB, int49, 0, 1, 1, 0, 600000000},
        {"view 8, no fixed factor", 8, int49, 0, 1, 1, 0, 1200000000},
        {"PLL 4 divides by 2", 4, int49, 0, 1, 1, 0, 600000000},
        {"PLL 5 divides by 1", 5, int49, 0, 1, 1, 0, 1200000000},
        {"power-on core", PLL_CORE, 0x11100000, 0, 1, 1, 0, 216000000},
        {"fraction +0.25", 0, ctrl_of(21, 0, 3, true), 1u << 30, 1, 2, 0, 66750000},
        {"prescaler truncates first", 0, int26f, 1u << 29, 7, 1, 0, 92999988},
        {"fraction -0.5", 0, int26f, 0x80000000, 1, 1, 0, 636000000},
        {"fraction ignored without FRAC_EN", 0, ctrl_of(26, 0, 0, false), 0x80000000, 1, 1, 0, 648000000},
        {"operation order", 0, ctrl_of(0, 12, 0, true), 0x40000000, 1, 3, 0, 130000000},
        {"postscaler wraps to 0", PLL_CORE, int49, 0, 1, 0x8000, 0, 0xffffffff},
        {"2^32 Hz or more saturates", 0, ctrl_of(127, 15, 0, false), 0, 1, 1, 0, 0xffffffff},
        {"prescaler 0", 0, int49, 0, 0, 1, 0, 0},
        {"prescaler 0 and postscaler 0", 0, int49, 0, 0, 0, 0, 0},
        {"prescaler: low 16 bits", 0, int49, 0, 0x10001, 1, 0, 1200000000},
        {"held in reset", PLL_CORE, int49 | PLL_CTRL_RESET, 0, 1, 1, 0, 0},
        {"off", PLL_CORE, int49 | PLL_CTRL_OFF, 0, 1, 1, 0, 0},
        {"HDMI select 0", PLL_HDMI, int49, 0, 1, 7, 0, 1200000000},
        {"HDMI select 1", PLL_HDMI, int49, 0, 1, 7, 1, 1200000000},
        {"HDMI select 2", PLL_HDMI, int49, 0, 1, 7, 2, 600000000},
        {"HDMI select 3", PLL_HDMI, int49, 0, 1, 7, 7, 300000000},
    };
    for (auto& c : cases) {
        // For HDMI the select word sets the divisor: 0 and 1 divide by 1, 2 by 2, 7 by 4.
        u32 post = pll_fold_postscaler(c.id, c.postscaler, c.hdmi_div);
        EXPECT_EQ(pll_output_hz(24000000, c.ctrl, c.frac, c.prescaler, post), c.hz) << c.what;
    }
}

// Only the low half is scaled. Core doubles 3 to 6, and APB multiplies 0x4001 by 4 and drops the
// carry of 0x10004. HDMI puts the select's divisor (3 → 4) in the low half, and view 9 passes
// through unchanged.
TEST(Pll, EffectivePostscalerKeepsTheUpperHalfOfTheWord) {
    EXPECT_EQ(pll_fold_postscaler(PLL_CORE, 0xabcd0003, 0), 0xabcd0006u);
    EXPECT_EQ(pll_fold_postscaler(PLL_APB, 0xabcd4001, 0), 0xabcd0004u);
    EXPECT_EQ(pll_fold_postscaler(PLL_HDMI, 0x12340009, 3), 0x12340004u);
    EXPECT_EQ(pll_fold_postscaler(9, 0x12340009, 3), 0x12340009u);
}

// The limit is half of input × (M + 1) / ((D + 1) × prescaler × postscaler), with the ratio
// computed first. For core INT 49 with postscaler 2, that is 24 MHz × 0.5 / 2 = 6 MHz. For 9 / 5 /
// 25, the rounding of the ratio leaves the product just under 864000, and it truncates to 863999.
TEST(Pll, FractionalChangeLimitComputesTheRatioFirst) {
    struct {
        const char* what;
        u32 input_freq, ctrl, prescaler, postscaler, hz;
    } cases[] = {
        {"core at INT 49", 24000000, ctrl_of(49, 0, 0, false), 1, 2, 6000000},
        {"ratio first", 24000000, ctrl_of(0, 8, 4, false), 5, 5, 863999},
        {"prescaler 0: infinite ratio", 24000000, ctrl_of(0, 0, 0, false), 0, 1, 0xffffffff},
        {"denominator as a signed word", 24000000, ctrl_of(0, 0, 0, false), 0x8000, 0x8000, 0},
    };
    for (auto& c : cases)
        EXPECT_EQ(pll_fractional_change_limit_hz(c.input_freq, c.ctrl, c.prescaler, c.postscaler), c.hz) << c.what;
}

// Feeding from PLL 1 overrides every select. Otherwise select 0 means the reference and a nonzero
// select2 means ALT. Failing both, select3 picks OTHER for 3, or external input 0, 1 or 2.
TEST(Pll, ClockSourceFromTheSelectWords) {
    struct {
        const char* what;
        bool from_pll1;
        u32 select, select2, select3;
        int source;
    } cases[] = {
        {"select2 wins over an external input", false, 1, 1, 1, PLL_SRC_ALT},
        {"select3 3", false, 1, 0, 3, PLL_SRC_OTHER},
        {"external 0", false, 1, 0, 0, PLL_SRC_EXT0},
        {"external 1", false, 1, 0, 1, PLL_SRC_EXT1},
        {"external 2", false, 1, 0, 2, PLL_SRC_EXT2},
        {"select 0", false, 0, 0, 2, PLL_SRC_REF},
        {"PLL 0 fed by PLL 1 whatever its selects hold", true, 1, 1, 3, PLL_SRC_PLL1},
    };
    for (auto& c : cases)
        EXPECT_EQ(pll_source_code(c.from_pll1, c.select, c.select2, c.select3), c.source) << c.what;
}

// 37.5 MHz plus 12.5 MHz is exactly 2 × 25 MHz; one hertz less gives 1. A quotient of 0 is raised
// to 1.
TEST(PllProgramming, PrescalerIsTheInputIn25MHzUnitsRoundedHalfUp) {
    struct {
        u32 input_hz, prescaler;
    } cases[] = {{27000000, 1}, {37500000, 2}, {37499999, 1}, {24000000, 1}, {62500000, 3}, {62499999, 2},
                 {12500000, 1}, {12499999, 1}, {0, 1},
                 {0xffffffff, 1}};  // the rounding addition wraps: 12,499,999 / 25 MHz gives 0, taken as 1
    for (auto& c : cases) EXPECT_EQ(pll_prescaler_for(c.input_hz), c.prescaler) << c.input_hz << " Hz";
}

// INT starts at bit 0, M at bit 7, D at bit 11 and P at bit 15, all unmasked.
constexpr u32 settings_of(u32 n, u32 m, u32 d, u32 p) { return n | m << 7 | d << 11 | p << 15; }

// Entries are numbered from 1, and 0 answers an empty table. Only `count` entries are searched. At
// 25, entries 20 and 30 are equally near, so entry 2 is returned.
TEST(PllProgramming, SearchTakesTheNearestEntryAndTheLowerOnATie) {
    const pll_multiplier_entry table[] = {{10, 0}, {20, 0}, {30, 0}, {31, 0}};  // the fourth lies past the count
    struct {
        const char* what;
        double t;
        u32 count, entry;
    } cases[] = {
        {"exact match", 20, 3, 2},           {"exact first", 10, 3, 1},
        {"exact last", 30, 3, 3},            {"tie takes the lower", 25, 3, 2},
        {"nearer the upper", 26, 3, 3},      {"nearer the lower", 24.9, 3, 2},
        {"above every entry", 35, 3, 3},     {"far above, never past the count", 1e9, 3, 3},
        {"below the first", 5, 3, 1},        {"below the first, one entry", 5, 1, 1},
        {"above the only entry", 50, 1, 1},  {"empty table", 20, 0, 0},
        {"two entries, tie", 15, 2, 1},      {"negative target", -1, 3, 1},
    };
    for (auto& c : cases) EXPECT_EQ(pll_search_multiplier(c.t, c.count, table), c.entry) << c.what;
    EXPECT_EQ(pll_search_multiplier(std::numeric_limits<double>::quiet_NaN(), 3, table), 1u)
        << "a target that compares with nothing still ends the search";
}

// Against the nearest entry found by looking at every one, for tables of every length up to 9 (the halving
// takes other paths for each length) and targets on, between and around the entries.
TEST(PllProgramming, SearchAgreesWithALinearScan) {
    // The ratios 1 + 0.75 i² (1, 1.75, 4, 7.75, 13, ...) give uneven gaps. Every midpoint is a
    // multiple of 0.125, so the targets hit ties exactly.
    std::vector<pll_multiplier_entry> table;
    for (u32 i = 0; i < 9; ++i) table.push_back({1.0 + i * i * 0.75, 0});
    for (u32 count = 1; count <= table.size(); ++count)
        for (double t = 0; t < table[count - 1].ratio + 3; t += 0.125) {
            // The strict < keeps the earlier entry on a tie, the rule the search must match.
            u32 best = 1;
            for (u32 k = 2; k <= count; ++k)
                if (std::fabs(t - table[k - 1].ratio) < std::fabs(t - table[best - 1].ratio)) best = k;
            EXPECT_EQ(pll_search_multiplier(t, count, table.data()), best) << "count " << count << ", t " << t;
        }
}

// The fraction is (freq - integer output) / step × 2^32, truncated toward zero and stored as a
// signed word. The step is the output change per unit of INT. For INT 8, P 2: 108 MHz, step 12
// MHz, and 2 MHz over is 1/6, giving 0x2aaaaaaa. 1000 Hz under 1.2 GHz gives -357913, stored as
// 0xfffa89e7.
TEST(PllProgramming, FractionOfTheDifferenceToTheEntrysIntegerOutput) {
    struct {
        const char* what;
        u32 freq, q, settings, frac;
    } cases[] = {
        {"exact: no fraction", 48000000, 24000000, settings_of(3, 0, 0, 2), 0},
        {"+1/6 of the multiplier", 110000000, 24000000, settings_of(8, 0, 0, 2), 0x2aaaaaaa},
        {"1 Hz above", 48000001, 24000000, settings_of(3, 0, 0, 2), 357},
        // q (INT + 1) (M + 1) = 4.8e9 does not fit 32 bits; the integer output is 1.2 GHz.
        {"wide product, above", 1200001000, 24000000, settings_of(99, 1, 0, 4), 357913},
        {"wide product, below", 1199999000, 24000000, settings_of(99, 1, 0, 4), 0xfffa89e7},
        // Computing (M + 1) q / ((D + 1) P) first, or the difference over (M + 1) q first, rounds otherwise.
        {"order of the double operations", 834375, 8000000, settings_of(2, 11, 11, 30), 0x21000000},
        {"order, below", 3186500, 4800000, settings_of(99, 1, 14, 20), 0x94000000},
    };
    for (auto& c : cases) EXPECT_EQ(pll_fraction_for(c.freq, c.q, c.settings), c.frac) << c.what;
}

}  // namespace
