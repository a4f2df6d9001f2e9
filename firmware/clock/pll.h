// pll: the PLLs of the reset and clock controller, read side: a register map per PLL, a state row per PLL, and
// the rules that turn a PLL's registers into its output frequency.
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
}
