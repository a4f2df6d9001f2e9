// core (clock library): the core clock of the whole system, PLL 6 (PLL_CORE).
#include "clock/core.h"

extern "C" {

// Each function ignores its unused trailing arguments and passes PLL_CORE to the generic PLL
// routine, returning that routine's result unchanged.
int znt_set_core_clock_source_func(u32 src, u32 freq, u32, u32) { return znt_set_clock_source(PLL_CORE, src, freq); }

int znt_get_core_clock_source_func(u32, u32, u32, u32) { return znt_get_clock_source(PLL_CORE); }

int znt_get_core_pll_configuration_func(pll_configuration* out, u32, u32, u32) {
    return znt_get_pll_configuration(PLL_CORE, out);
}

// A successful set also sets dividers 3, 4, 5, 7, 8 and 10 again to their remembered frequencies,
// since znt_set_pll_frequency does so for PLL_CORE.
int znt_set_core_clock_frequency_func(u32 hz, u32, u32, u32) { return znt_set_pll_frequency(PLL_CORE, hz); }

u32 znt_get_core_clock_frequency_func(u32, u32, u32, u32) { return znt_get_pll_frequency(PLL_CORE); }

int znt_get_core_pll_lock_status_func(u32, u32, u32, u32) { return znt_get_pll_lock_status(PLL_CORE); }

int znt_enable_core_clock_observation_func(u32, u32, u32, u32) { return znt_enable_pll_clock_observation(PLL_CORE); }

}  // extern "C"
