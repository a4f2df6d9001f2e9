// ahb (clock library): the AHB bus clock, PLL 10 (PLL_AHB): the core PLL with twice its postscaler.
#pragma once

#include "clock/pll.h"
#include "types.h"

extern "C" {
int znt_set_ahb_clock_source_func(u32 src, u32 freq, u32, u32);                     // 0 or -1
int znt_get_ahb_clock_source_func(u32, u32, u32, u32);                              // clock source code
int znt_get_ahb_pll_configuration_func(pll_configuration* out, u32, u32, u32);      // 0
int znt_set_ahb_clock_frequency_func(u32 hz, u32, u32, u32);                        // 0 or -1
u32 znt_get_ahb_clock_frequency_func(u32, u32, u32, u32);                           // Hz
int znt_get_ahb_pll_lock_status_func(u32, u32, u32, u32);                           // 0, -2 or -1
int znt_enable_ahb_clock_observation_func(u32, u32, u32, u32);                      // 0
}
