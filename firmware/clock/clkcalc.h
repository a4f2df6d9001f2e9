// clkcalc: the arithmetic of the clock library and the utility layer, with no register access: strapping
// decoding, NAND timing conversion, divider programming and read-out, and the PLL formulas. The register
// routines read the controller and call these; host unit tests link this module unchanged.
#pragma once

#include "types.h"

struct pll_multiplier_entry;

// Boot type (-1 or 0 to 8) and host-interface type (0 to 4) of the strapping word `sc`.
int boot_type_of(u32 sc);
int hif_type_of(u32 sc);
// The boot-device mask of a boot type: 0x1 for 0 and 1, 0x4 for 3, 0x40 for 4, else 0.
u32 boot_dev_mask_of(int boot_type);

// `ns` nanoseconds as cycles of a `core_hz` clock, at least 1. Mode 0 rounds up; any other mode rounds to the
// nearest and takes one off (a timing shorter than half a cycle gives 1).
u32 flash_timing_cycles(u32 core_hz, int mode, u32 ns);

// Output of divider `id` fed with `in_hz` whose register reads `reg`.
u32 divider_output_hz(u32 id, u32 in_hz, u32 reg);
// The divisor that divider `id` needs for `hz` from `in_hz`, or 0 when it must refuse.
u32 divider_divisor(u32 id, u32 in_hz, u32 hz);

// The postscaler word of PLL `id` with the effective postscaler folded into its low 16 bits; `hdmi_div` is
// RCT_HDMI_CLK_DIV_REG (used by id 11 only).
u32 pll_fold_postscaler(u32 id, u32 postscaler, u32 hdmi_div);
// Output of a PLL fed with `fin` with these register words (prescaler and postscaler: low 16 bits count).
u32 pll_output_hz(u32 fin, u32 ctrl, u32 frac, u32 prescaler, u32 postscaler);
// The output change that half a unit of the integer multiplier makes, from `input_freq`.
u32 pll_fractional_change_limit_hz(u32 input_freq, u32 ctrl, u32 prescaler, u32 postscaler);
// Clock source code from the select words (absent ones read as 0) and, for PLL 0, the PLL 1 feed word.
int pll_source_code(bool pll0_from_pll1, u32 select, u32 select2, u32 select3);
// Prescaler for a PLL input of `input_hz`: the input in units of 25 MHz rounded half up, at least 1.
u32 pll_prescaler_for(u32 input_hz);
// 1-based entry of `table` nearest the ratio `t`: a tie takes the lower entry, a target below the first entry
// takes entry 1, one above every entry the last; 0 for an empty table. Reads entries 1 to `count` only, and
// ends for every `t` and every table (an unordered comparison counts as "above").
u32 pll_search_multiplier(double t, u32 count, const pll_multiplier_entry* table);
// The fractional register for `freq` from comparison frequency `q` (> 0) and an entry's `settings`: the
// difference to the entry's integer output q (INT + 1) (M + 1) / (P (D + 1)) in units of 2^-32 of the
// multiplier, in double precision in the order difference x (D + 1) x P / ((M + 1) q) x 2^32.
u32 pll_fraction_for(u32 freq, u32 q, u32 settings);
