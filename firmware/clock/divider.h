// divider: the chip's thirteen integer clock dividers. Each divides its input clock (the reference clock, the
// APB PLL output, a PLL before its postscaler, or a selectable input) by the whole number in its controller
// register. The module remembers the last frequency set on each divider so that it can be applied again after
// a PLL change.
#pragma once

#include "types.h"

inline constexpr u32 DIV_UART = 0;
inline constexpr u32 DIV_SSI = 3;
inline constexpr u32 DIV_SSI2 = 4;
inline constexpr u32 DIV_SD = 8;
inline constexpr u32 DIVIDER_COUNT = 13;

inline constexpr u32 DIV_SSI2_MASK = 0x00ffffff;  // divider 4: the divisor bits when read
inline constexpr u32 DIV_MAX = 0xffff;            // largest divisor a set writes
inline constexpr u32 DIV_11_MAX_HZ = 3000;        // divider 11 refuses faster clocks
inline constexpr u32 DIV_INPUT_SELECT_REG = 0x1c4;  // bits 0-1: input of divider 5

extern "C" {
extern const u32 znt_divider_address_offset_table[DIVIDER_COUNT];
// Output frequency last set on each divider, 0 = never set.
extern u32 znt_clock_frequency_table[DIVIDER_COUNT];

// Every operation takes ids 0 to 12; another id reads 0 Hz and is refused (-1, nothing written or stored).
u32 znt_get_reference_clock_frequency_for_divider(u32 id);  // the divider's input clock, Hz
u32 znt_get_clock_frequency(u32 id);                        // present output, Hz; a register of 0 reads 0
int znt_set_clock_frequency(u32 id, u32 hz);                // 0, or -1 with nothing written
int znt_reset_clock_frequency(u32 id);                      // set again to the remembered frequency
u32 znt_init_clock_frequency_table(u32 id);                 // remembers the present output and returns it
int znt_get_divider_configuration(u32 id, u32* out);        // out[0] input Hz, out[1] register (x2 for id 6)
}
