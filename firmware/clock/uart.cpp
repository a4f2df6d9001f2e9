// uart (clock library): the UART clock, divider 0 (DIV_UART), fed by the reference clock.
#include "clock/uart.h"

#include "clock/divider.h"

extern "C" {

int znt_set_uart_clock_frequency_func(u32 hz, u32, u32, u32) { return znt_set_clock_frequency(DIV_UART, hz); }

u32 znt_get_uart_clock_frequency_func(u32, u32, u32, u32) { return znt_get_clock_frequency(DIV_UART); }

int znt_get_uart_clock_configuration_func(u32* out, u32, u32, u32) {
    return znt_get_divider_configuration(DIV_UART, out);
}

}  // extern "C"
