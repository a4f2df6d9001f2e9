// apb (clock library): the APB bus clock, PLL 7 (PLL_APB): the core PLL with four times its postscaler.
#include "clock/apb.h"

extern "C" {

int znt_set_apb_clock_source_func(u32 src, u32 freq, u32, u32) { return znt_set_clock_source(PLL_APB, src, freq); }

int znt_get_apb_clock_source_func(u32, u32, u32, u32) { return znt_get_clock_source(PLL_APB); }

int znt_get_apb_pll_configuration_func(pll_configuration* out, u32, u32, u32) {
    return znt_get_pll_configuration(PLL_APB, out);
}

int znt_set_apb_clock_frequency_func(u32 hz, u32, u32, u32) { return znt_set_pll_frequency(PLL_APB, hz); }

u32 znt_get_apb_clock_frequency_func(u32, u32, u32, u32) { return znt_get_pll_frequency(PLL_APB); }

int znt_get_apb_pll_lock_status_func(u32, u32, u32, u32) { return znt_get_pll_lock_status(PLL_APB); }

int znt_enable_apb_clock_observation_func(u32, u32, u32, u32) { return znt_enable_pll_clock_observation(PLL_APB); }

}  // extern "C"
