// Multiplier tables of a test build, in place of the empty ones of the product. Ratios are the output over the
// comparison frequency; settings: INT in bits 0-6, M 7-10, D 11-14, postscaler 15-30.
#include "clock/pll.h"

namespace {

constexpr u32 settings(u32 n, u32 m, u32 d, u32 p) { return n | m << 7 | d << 11 | p << 15; }

}  // namespace

extern "C" {

// Every PLL but 1 and 2: 240, 432, 600 MHz and 1.2 GHz from 24 MHz (the last one's q (INT + 1) (M + 1) passes
// 2^32).
extern const pll_multiplier_entry znt_pll_multiplier_table[] = {
    {10.0, settings(9, 0, 0, 1)},
    {18.0, settings(17, 0, 0, 1)},
    {25.0, settings(49, 0, 0, 2)},
    {50.0, settings(99, 1, 0, 4)},
};
extern const u32 znt_pll_multiplier_table_size = 4;

// PLL 1: (D + 1) x P of 40, 20, 10 and 15, for the HDMI divider select.
extern const pll_multiplier_entry znt_vout_multiplier_table[] = {
    {2.5, settings(99, 0, 3, 10)},
    {3.0, settings(59, 0, 1, 10)},
    {5.0, settings(49, 0, 0, 10)},
    {6.0, settings(89, 0, 2, 5)},
};
extern const u32 znt_vout_multiplier_table_size = 4;

// PLL 2: 48, 108 and 144 MHz from 24 MHz.
extern const pll_multiplier_entry znt_sensor_multiplier_table[] = {
    {2.0, settings(3, 0, 0, 2)},
    {4.5, settings(8, 0, 0, 2)},
    {6.0, settings(11, 0, 0, 2)},
};
extern const u32 znt_sensor_multiplier_table_size = 3;

}  // extern "C"
