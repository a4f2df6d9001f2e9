// sd (clock library): the SD/MMC host clock, divider 8 (DIV_SD), fed by the core PLL before its postscaler.
#include "clock/sd.h"

#include "clock/divider.h"

extern "C" {

int znt_set_sd_clock_frequency_func(u32 hz, u32, u32, u32) { return znt_set_clock_frequency(DIV_SD, hz); }

u32 znt_get_sd_clock_frequency_func(u32, u32, u32, u32) { return znt_get_clock_frequency(DIV_SD); }

int znt_get_sd_clock_configuration_func(u32* out, u32, u32, u32) {
    return znt_get_divider_configuration(DIV_SD, out);
}

}  // extern "C"
