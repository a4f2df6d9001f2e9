// znthalmini: the clock library's front end, all of the library that the utility layer calls. Each operation
// calls one entry point with four words (0 for the ones it does not take) and returns its result unchanged.
#pragma once

#include "types.h"

extern "C" {
int znt_mini_set_sd_clock_frequency(u32 hz);
u32 znt_mini_get_sd_clock_frequency();
int znt_mini_set_uart_clock_frequency(u32 hz);
u32 znt_mini_get_uart_clock_frequency();
int znt_mini_set_ssi_clock_frequency(u32 hz);
u32 znt_mini_get_ssi_clock_frequency();
int znt_mini_set_ssi2_clock_frequency(u32 hz);
u32 znt_mini_get_ssi2_clock_frequency();
u32 znt_mini_get_core_clock_frequency();
u32 znt_mini_get_ahb_clock_frequency();
u32 znt_mini_get_apb_clock_frequency();
int znt_mini_reset_all(u32 delay_us);
int znt_mini_get_boot_type();
u32 znt_mini_get_system_configuration();
}
