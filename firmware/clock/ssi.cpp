// ssi (clock library): the SSI (SPI master) clock, divider 3 (DIV_SSI), fed by the APB clock.
#include "clock/ssi.h"

#include "clock/divider.h"

extern "C" {

int znt_set_ssi_clock_frequency_func(u32 hz, u32, u32, u32) { return znt_set_clock_frequency(DIV_SSI, hz); }

u32 znt_get_ssi_clock_frequency_func(u32, u32, u32, u32) { return znt_get_clock_frequency(DIV_SSI); }

int znt_get_ssi_clock_configuration_func(u32* out, u32, u32, u32) {
    return znt_get_divider_configuration(DIV_SSI, out);
}

}  // extern "C"
