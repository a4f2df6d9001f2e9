// ahb (clock library): the AHB bus clock, PLL 10 (PLL_AHB): the core PLL with twice its postscaler.
#include "clock/ahb.h"

extern "C" {

int znt_set_ahb_clock_source_func(u32 src, u32 freq, u32, u32) { return znt_set_clock_source(PLL_AHB, src, freq); }

int znt_get_ahb_clock_source_func(u32, u32, u32, u32) { return znt_get_clock_source(PLL_AHB); }

int znt_get_ahb_pll_configuration_func(pll_configuration* out, u32, u32, u32) {
    return znt_get_pll_configuration(PLL_AHB, out);
}

int znt_set_ahb_clock_frequency_func(u32 hz, u32, u32, u32) { return znt_set_pll_frequency(PLL_AHB, hz); }

u32 znt_get_ahb_clock_frequency_func(u32, u32, u32, u32) { return znt_get_pll_frequency(PLL_AHB); }

int znt_get_ahb_pll_lock_status_func(u32, u32, u32, u32) { return znt_get_pll_lock_status(PLL_AHB); }

int znt_enable_ahb_clock_observation_func(u32, u32, u32, u32) { return znt_enable_pll_clock_observation(PLL_AHB); }

}  // extern "C"
