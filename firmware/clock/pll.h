// pll: the PLLs of the reset and clock controller: a register map per PLL, a state row per PLL, the rules that
// turn a PLL's registers into its output frequency (read side), and the programming of clock sources,
// frequencies and postscalers (write side).
//
// PLL ids 0 to 16. Ids 0 to 11 have a row of register offsets; 6, 7, 8 and 10 are views of one PLL (the core
// PLL) that differ only in a fixed postscaler factor, 4 and 5 share one PLL, and 11 reads PLL 1's registers.
// Ids 12 to 16 exist in the state, lock-mask and observation tables only.
//
// Output frequency, in double precision and in exactly this order (host and target compute the same bits):
//   q = fin / prescaler (u32, truncated; a prescaler of 0 gives 0)
//   mult = (INT + 1) + frac x 2^-32 (frac signed, only with PLL_CTRL_FRAC_EN)
//   x = q x mult; x = x x (M + 1); x = x / ((D + 1) x P)
//   truncated into a u32, saturating (NaN and negative give 0, 2^32 or more gives 0xffffffff).
#pragma once

#include "types.h"

inline constexpr u32 PLL_VOUT = 1;
inline constexpr u32 PLL_SENSOR = 2;
inline constexpr u32 PLL_CORE = 6;
inline constexpr u32 PLL_APB = 7;
inline constexpr u32 PLL_AHB = 10;
inline constexpr u32 PLL_HDMI = 11;
inline constexpr u32 PLL_COUNT = 17;      // ids of the state, lock-mask and observation tables
inline constexpr u32 PLL_REG_ROWS = 12;   // ids with registers

// Control register.
inline constexpr u32 PLL_CTRL_STROBE = 1u << 0;
inline constexpr u32 PLL_CTRL_FRAC_EN = 1u << 3;
inline constexpr u32 PLL_CTRL_RESET = 1u << 4;
inline constexpr u32 PLL_CTRL_OFF = 1u << 5;
inline constexpr u32 PLL_CTRL_MUL_SHIFT = 12;  // M: output multiplier minus one, 4 bits
inline constexpr u32 PLL_CTRL_DIV_SHIFT = 16;  // D: output divider minus one, 4 bits
inline constexpr u32 PLL_CTRL_SET = 1u << 20;
inline constexpr u32 PLL_CTRL_INT_SHIFT = 24;  // INT: integer multiplier minus one, 7 bits
inline constexpr u32 PLL_CTRL_MUL = 0xfu << PLL_CTRL_MUL_SHIFT;
inline constexpr u32 PLL_CTRL_DIV = 0xfu << PLL_CTRL_DIV_SHIFT;
inline constexpr u32 PLL_CTRL_INT = 0x7fu << PLL_CTRL_INT_SHIFT;

// Clock source codes.
inline constexpr int PLL_SRC_REF = 0;
inline constexpr int PLL_SRC_EXT0 = 1;
inline constexpr int PLL_SRC_EXT1 = 2;
inline constexpr int PLL_SRC_EXT2 = 3;
inline constexpr int PLL_SRC_ALT = 4;
inline constexpr int PLL_SRC_PLL1 = 5;
inline constexpr int PLL_SRC_OTHER = 6;

// Programming constants.
inline constexpr u32 PLL_CTRL2_PROG = 0x3f770000;    // ctrl2 of every programmed register set
inline constexpr u32 PLL_CTRL2_FRAC = 0x3ff10000;    // ctrl2 written last when the new ctrl has FRAC_EN
inline constexpr u32 PLL_CTRL3_PLL0 = 0x68302;
inline constexpr u32 PLL_CTRL3_VOUT = 0x68304;
inline constexpr u32 PLL_CTRL3_SENSOR = 0x69302;
inline constexpr u32 PLL_CTRL3_FRAC = 0x69300;       // every other PLL, with FRAC_EN
inline constexpr u32 PLL_CTRL3_INT = 0x68300;        // every other PLL, without
inline constexpr u32 PLL_SETTLE_SPINS = 4095;        // empty loop iterations between steps of a PLL that was off
inline constexpr u32 PLL_LOCK_POLLS = 0xffff;        // lock countdown loaded before the lock wait
inline constexpr u32 PLL_PRESCALER_UNIT_HZ = 25000000;

// Controller words beside the PLL rows (offsets from the base).
inline constexpr u32 RCT_PLL0_FROM_PLL1_REG = 0x1d4;
inline constexpr u32 RCT_CLK_OBSERVE_REG = 0x1e0;
inline constexpr u32 RCT_PLL_LOCK_REG = 0x25c;
inline constexpr u32 RCT_HDMI_CLK_DIV_REG = 0x348;

// Columns of znt_pll_address_offset_table; -1 in a row: the PLL has no such register.
enum pll_reg_column : u32 {
    PLL_REG_CTRL, PLL_REG_CTRL2, PLL_REG_CTRL3, PLL_REG_FRAC, PLL_REG_PRESCALER, PLL_REG_POSTSCALER,
    PLL_REG_SELECT, PLL_REG_SELECT2, PLL_REG_SELECT3, PLL_REG_TENTH, PLL_REG_COLUMNS
};
inline constexpr s32 PLL_REG_ABSENT = -1;

// Register snapshot. Built by this library: `prescaler` is 1 when the PLL has none, and the low 16 bits of
// `postscaler` hold the effective postscaler (its upper 16 bits stay as read and take part in nothing).
struct pll_registers {
    u32 ctrl, ctrl2, ctrl3, frac, prescaler, postscaler;
};
static_assert(sizeof(pll_registers) == 24 && offsetof(pll_registers, frac) == 12 &&
              offsetof(pll_registers, postscaler) == 20);

struct pll_configuration {
    u32 frac_enable;     // PLL_CTRL_FRAC_EN, 0 or 1
    u32 int_field;       // INT
    u32 mul_field;       // M
    u32 div_field;       // D
    u32 frac;            // the fractional register as read
    u32 prescaler;       // low 16 bits, 1 when absent
    u32 postscaler;      // effective postscaler
    u32 source;          // clock source code
    u32 lock_countdown;  // from the PLL's state row
};
static_assert(sizeof(pll_configuration) == 36 && offsetof(pll_configuration, source) == 28 &&
              offsetof(pll_configuration, lock_countdown) == 32);

struct pll_state {
    u32 input_freq;      // Hz, recorded when the clock source was set
    u32 target_freq;     // Hz, last programmed
    u32 frac_mode;       // bit 0: programme with PLL_CTRL_FRAC_EN
    u32 reserved[3];     // read by nothing
    u32 lock_countdown;  // lock-register polls left before a lock wait gives up
};
static_assert(sizeof(pll_state) == 28 && offsetof(pll_state, lock_countdown) == 24);

// One setting of a multiplier table: `ratio` is the output over the comparison frequency (input / prescaler)
// that the settings give without fraction. Not a stored format: natural alignment (16 bytes on the target).
struct pll_multiplier_entry {
    double ratio;
    u32 settings;  // bits 0-6 INT, 7-10 M, 11-14 D, 15-30 postscaler P; bit 31 ignored
};

// The fields of a multiplier table entry's settings.
struct pll_multiplier_settings {
    u32 int_field, mul_field, div_field, postscaler;
};
constexpr pll_multiplier_settings pll_decode_settings(u32 s) {
    return {s & 0x7f, (s >> 7) & 0xf, (s >> 11) & 0xf, (s >> 15) & 0xffff};
}

extern "C" {
extern const s32 znt_pll_address_offset_table[PLL_REG_ROWS][PLL_REG_COLUMNS];
extern const u32 znt_pll_lock_mask_table[PLL_COUNT];     // bits of RCT_PLL_LOCK_REG, set = locked
extern const u32 znt_pll_observation_table[PLL_COUNT];   // codes for RCT_CLK_OBSERVE_REG
extern pll_state znt_pll_state_table[PLL_COUNT];

// Register operations take ids 0 to 11; another id reads 0 Hz, source 0, and fills nothing (-1).
int znt_get_pll_registers(u32 id, pll_registers* regs);
u32 znt_get_reference_clock_frequency_for_pll(u32 id);
u32 znt_calculate_pll_frequency(u32 id, const pll_registers* regs);
u32 znt_get_pll_frequency(u32 id);
u32 znt_get_pll_frequency_without_postscaler(u32 id);
int znt_get_clock_source(u32 id);
int znt_get_pll_configuration(u32 id, pll_configuration* out);
// Ids 0 to 16: 0 locked, -2 not locked yet (one count of the countdown spent), -1 gave up; -1 for another id.
int znt_get_pll_lock_status(u32 id);
// Ids 0 to 16 (another id gives 0): the output change that half a unit of the integer multiplier makes, from
// the recorded input frequency.
u32 znt_calculate_pll_fractional_change_limit(u32 id, const pll_registers* regs);
int znt_enable_pll_clock_observation(u32 id);  // writes the id's observation code (0 above 16); 0
int znt_disable_clock_observation_func(u32, u32, u32, u32);

// Multiplier tables, sorted by ascending ratio: PLL 1 (vout), PLL 2 (sensor) and every other PLL. This build
// has none (every count 0); a build with tables links its own definitions (clock/pll_multiplier.cpp).
extern const pll_multiplier_entry znt_vout_multiplier_table[];
extern const u32 znt_vout_multiplier_table_size;
extern const pll_multiplier_entry znt_sensor_multiplier_table[];
extern const u32 znt_sensor_multiplier_table_size;
extern const pll_multiplier_entry znt_pll_multiplier_table[];
extern const u32 znt_pll_multiplier_table_size;

// Write side. Register operations take ids 0 to 11; another id is refused (-1, nothing written). Clock source and
// frequency also refuse id 11, the HDMI view of PLL 1 (PLL 1 is programmed as id 1).
// Clock source `src` (0 to 5) with input `freq` (sources 1 to 3): records the PLL's input frequency, then writes
// the prescaler (when it changes), select3, select2, select and, for PLL 0, the PLL 1 feed word. Ids without a
// select register are refused, except PLL 2, whose prescaler and recorded input still change.
int znt_set_clock_source(u32 id, u32 src, u32 freq);
// Programs PLL `id` to `freq` Hz from its multiplier table and the fraction; 0 switches the PLL off. A PLL
// within 1 Hz with PLL_CTRL_SET is left alone. -1: no table entry, a prescaler of 0, or the lock wait ran out
// (all registers written then, the dividers not re-applied).
int znt_set_pll_frequency(u32 id, u32 freq);
// PLL_SETTLE_SPINS iterations of an empty loop: the settle time between the reset and strobe steps of a PLL
// that was off, counted in loop iterations, not timed.
void pll_settle_spin();
// Loads the register set `next` (the working copy, changed on the way) into PLL `id` with the reset, strobe
// and lock sequence; `current` tells whether the PLL was off. 0 locked, -1 the lock wait ran out.
int znt_set_pll_registers(u32 id, const pll_registers* current, pll_registers* next);
// 1-based number of the entry whose ratio is nearest `t` (a tie takes the lower entry, a target below the
// first takes entry 1), 0 for an empty table. Reads entries 1 to `count` only.
u32 znt_search_pll_multiplier_table(double t, u32 count, const pll_multiplier_entry* table);
int znt_reset_pll_clock_frequency(u32 id);   // programs the PLL to its target frequency again (0: off)
u32 znt_init_pll_state_table(u32 id);        // input = reference, target = present output; returns it
int znt_reset_all_clock_dividers();          // dividers 3, 4, 5, 7, 8, 10 set again; the result for 10
void znt_set_post_scaler(u32 id, u32 value); // the postscaler register, when it has another value
void znt_set_hdmi_clk_div();                 // HDMI divider select from PLL 1's divider and postscaler
}
