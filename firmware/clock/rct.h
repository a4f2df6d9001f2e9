// rct: the clock library's view of the reset and clock controller: the base-address word every library routine
// forms its register addresses from, the controller words of the resets and the free-running counter, the chip
// reset and the microsecond delay.
#pragma once

#include "types.h"

// Offsets from the controller's base (the utility layer's absolute addresses are in clock/util.h).
inline constexpr u32 RCT_SYS_CONFIG_REG = 0x034;    // system configuration (strapping) word, read only
inline constexpr u32 RCT_SOFT_RESET_REG = 0x068;    // chip reset: written 2, then 3
inline constexpr u32 RCT_FIO_RESET_REG = 0x074;     // flash-controller resets, bit per controller
inline constexpr u32 RCT_FREE_COUNTER_REG = 0x254;  // free-running up-counter on the reference clock

inline constexpr u32 COUNTER_TICKS_PER_US = 24;

extern "C" {
// Base of the reset and clock controller, RCT_BASE; never changed.
extern u32 znt_hal_rct_base_address;

int znt_reset_chip_func(u32, u32, u32, u32);  // 2 then 3 into RCT_SOFT_RESET_REG, no wait; returns 0
int znt_hal_delay(u32 us);                    // busy-waits `us` microseconds on the free-running counter; 0
}
