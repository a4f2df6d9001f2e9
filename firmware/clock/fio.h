// fio (clock library): reset pulses on the flash controllers through RCT_FIO_RESET_REG. A pulse writes the
// mask, waits, writes 0 (releasing every controller, whatever the mask), waits again.
#pragma once

#include "types.h"

inline constexpr u32 FIO_RESET_MASK_COUNT = 5;

extern "C" {
// By index: flash, xd, cf, fio, all four.
extern const u32 znt_reset_fio_mask_table[FIO_RESET_MASK_COUNT];

// Pulse with the mask at `index` (0 to 4), each half `delay_us` long; 0, or -1 for another index (nothing
// written).
int znt_reset_fio_register(u32 index, u32 delay_us);
int znt_reset_all_func(u32 delay_us, u32, u32, u32);    // mask 0xf
int znt_reset_fio_func(u32 delay_us, u32, u32, u32);    // mask 0x8
int znt_reset_cf_func(u32 delay_us, u32, u32, u32);     // mask 0x4
int znt_reset_xd_func(u32 delay_us, u32, u32, u32);     // mask 0x2
int znt_reset_flash_func(u32 delay_us, u32, u32, u32);  // mask 0x1
}
