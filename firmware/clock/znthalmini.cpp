// znthalmini: the clock library's front end.
#include "clock/znthalmini.h"

#include "clock/ahb.h"
#include "clock/apb.h"
#include "clock/core.h"
#include "clock/fio.h"
#include "clock/sd.h"
#include "clock/ssi.h"
#include "clock/ssi2.h"
#include "clock/sysconfig.h"
#include "clock/uart.h"

extern "C" {

int znt_mini_set_sd_clock_frequency(u32 hz) { return znt_set_sd_clock_frequency_func(hz, 0, 0, 0); }
u32 znt_mini_get_sd_clock_frequency() { return znt_get_sd_clock_frequency_func(0, 0, 0, 0); }
int znt_mini_set_uart_clock_frequency(u32 hz) { return znt_set_uart_clock_frequency_func(hz, 0, 0, 0); }
u32 znt_mini_get_uart_clock_frequency() { return znt_get_uart_clock_frequency_func(0, 0, 0, 0); }
int znt_mini_set_ssi_clock_frequency(u32 hz) { return znt_set_ssi_clock_frequency_func(hz, 0, 0, 0); }
u32 znt_mini_get_ssi_clock_frequency() { return znt_get_ssi_clock_frequency_func(0, 0, 0, 0); }
int znt_mini_set_ssi2_clock_frequency(u32 hz) { return znt_set_ssi2_clock_frequency_func(hz, 0, 0, 0); }
u32 znt_mini_get_ssi2_clock_frequency() { return znt_get_ssi2_clock_frequency_func(0, 0, 0, 0); }
u32 znt_mini_get_core_clock_frequency() { return znt_get_core_clock_frequency_func(0, 0, 0, 0); }
u32 znt_mini_get_ahb_clock_frequency() { return znt_get_ahb_clock_frequency_func(0, 0, 0, 0); }
u32 znt_mini_get_apb_clock_frequency() { return znt_get_apb_clock_frequency_func(0, 0, 0, 0); }
int znt_mini_reset_all(u32 delay_us) { return znt_reset_all_func(delay_us, 0, 0, 0); }
int znt_mini_get_boot_type() { return znt_get_boot_type_func(0, 0, 0, 0); }
u32 znt_mini_get_system_configuration() { return znt_get_system_configuration_func(0, 0, 0, 0); }

}  // extern "C"
