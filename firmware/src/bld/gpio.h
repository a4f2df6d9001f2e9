// gpio: 128 pins in four banks of 32. A pin is at its hardware function (a controller drives it) or under
// software control as an input or output. gpio_init loads the board defaults at start; the per-pin operations
// are one read-modify-write per register. A pin above 127 is refused: nothing is read or written, and
// gpio_get gives 0.
#pragma once

#include "types.h"

inline constexpr u32 GPIO_PIN_COUNT = 128;

inline constexpr u32 GPIO0_BASE = 0x70009000;
inline constexpr u32 GPIO1_BASE = 0x7000a000;
inline constexpr u32 GPIO2_BASE = 0x7000e000;
inline constexpr u32 GPIO3_BASE = 0x7001e000;
inline constexpr u32 GPIO_CTRL_BASE = 0x7000d000;

// Bank registers, offsets from the bank base; one bit per pin.
inline constexpr u32 GPIO_DATA_REG = 0x00;    // pin level
inline constexpr u32 GPIO_DIR_REG = 0x04;     // 1 = output
inline constexpr u32 GPIO_AFSEL_REG = 0x18;   // 1 = hardware function
inline constexpr u32 GPIO_MASK_REG = 0x28;    // set for software-controlled pins
inline constexpr u32 GPIO_ENABLE_REG = 0x2c;  // all ones after gpio_init

extern "C" {
void gpio_init();
void gpio_config_hw(u32 pin);
void gpio_config_sw_in(u32 pin);
void gpio_config_sw_out(u32 pin);  // the output keeps the level its data bit has
void gpio_set(u32 pin);
void gpio_clr(u32 pin);
int gpio_get(u32 pin);  // 1 when the pin's data bit is set, else 0
}
