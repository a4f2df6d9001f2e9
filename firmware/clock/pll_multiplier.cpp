// pll_multiplier: the multiplier tables of the PLL programming, empty in this build. Each table and its count
// are weak definitions in a file of their own, so no code is compiled against the empty tables; a build with
// settings for its PLLs links strong definitions of the same names (sorted by ascending ratio).
#include "clock/pll.h"

extern "C" {

[[gnu::weak]] extern const pll_multiplier_entry znt_vout_multiplier_table[0] = {};
[[gnu::weak]] extern const u32 znt_vout_multiplier_table_size = 0;
[[gnu::weak]] extern const pll_multiplier_entry znt_sensor_multiplier_table[0] = {};
[[gnu::weak]] extern const u32 znt_sensor_multiplier_table_size = 0;
[[gnu::weak]] extern const pll_multiplier_entry znt_pll_multiplier_table[0] = {};
[[gnu::weak]] extern const u32 znt_pll_multiplier_table_size = 0;

}  // extern "C"
