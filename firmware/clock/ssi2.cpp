// ssi2 (clock library): the second SSI clock, divider 4 (DIV_SSI2), fed by the APB clock.
#include "clock/ssi2.h"

#include "clock/divider.h"

extern "C" {

int znt_set_ssi2_clock_frequency_func(u32 hz, u32, u32, u32) { return znt_set_clock_frequency(DIV_SSI2, hz); }

u32 znt_get_ssi2_clock_frequency_func(u32, u32, u32, u32) { return znt_get_clock_frequency(DIV_SSI2); }

int znt_get_ssi2_clock_configuration_func(u32* out, u32, u32, u32) {
    return znt_get_divider_configuration(DIV_SSI2, out);
}

}  // extern "C"
