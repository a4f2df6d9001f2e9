// uart (clock library): the UART clock, divider 0 (DIV_UART), fed by the reference clock.
#pragma once

#include "types.h"

extern "C" {
int znt_set_uart_clock_frequency_func(u32 hz, u32, u32, u32);          // 0, or -1 with nothing written
u32 znt_get_uart_clock_frequency_func(u32, u32, u32, u32);             // Hz
int znt_get_uart_clock_configuration_func(u32* out, u32, u32, u32);    // out[0] input Hz, out[1] register; 0
}
