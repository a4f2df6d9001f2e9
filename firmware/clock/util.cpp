// util: clock and reset utility layer.
//
// Interim: until the clock library is in, the UART clock is taken as the 24 MHz it is set to, and the APB clock
// as half of the 216 MHz power-on core clock. Nothing is written to the controller yet.
#include "clock/util.h"

namespace {
constexpr u32 INTERIM_CORE_HZ = 216000000;
}

extern "C" {

int rct_set_uart_pll() { return 0; }

u32 get_uart_freq_hz() { return UART_CLK_HZ; }

u32 get_apb_bus_freq_hz() { return INTERIM_CORE_HZ >> 1; }

}  // extern "C"
