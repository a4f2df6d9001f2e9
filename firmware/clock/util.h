// util: the clock and reset utility layer, the one door through which the programming run and the drivers
// reach the chip's reset and clock controller.
#pragma once

#include "types.h"

inline constexpr u32 UART_CLK_HZ = 24000000;

extern "C" {
int rct_set_uart_pll();       // UART divider to UART_CLK_HZ; 0, or -1 when refused
u32 get_uart_freq_hz();       // UART clock in Hz, read back from the controller
u32 get_apb_bus_freq_hz();    // APB bus clock in Hz: the core clock halved
}
