// vic: the two vectored interrupt controllers, lines 0-31 on VIC0 and 32-63 on VIC1, bit line % 32. The
// program enables no line during its run; the NAND driver only sets the trigger type of line 33. Operations on
// a line above 63 write nothing.
#pragma once

#include "types.h"

inline constexpr u32 VIC0_BASE = 0x60003000;
inline constexpr u32 VIC1_BASE = 0x60010000;

inline constexpr u32 VIC_SELECT_REG = 0x0c;
inline constexpr u32 VIC_ENABLE_REG = 0x10;
inline constexpr u32 VIC_ENABLE_CLR_REG = 0x14;   // 1 disables the line
inline constexpr u32 VIC_SENSE_REG = 0x24;        // 1 = level, 0 = edge
inline constexpr u32 VIC_BOTH_EDGES_REG = 0x28;   // 1 = both edges
inline constexpr u32 VIC_EVENT_REG = 0x2c;        // 1 = rising edge or high level
inline constexpr u32 VIC_EDGE_CLR_REG = 0x38;     // 1 clears the latched edge

inline constexpr u32 VIC_LINE_COUNT = 64;

// Trigger types of vic_set_type.
inline constexpr u32 IRQ_RISING_EDGE = 0;
inline constexpr u32 IRQ_FALLING_EDGE = 1;
inline constexpr u32 IRQ_BOTH_EDGES = 2;
inline constexpr u32 IRQ_LEVEL_LOW = 3;
inline constexpr u32 IRQ_LEVEL_HIGH = 4;

extern "C" {
void enable_interrupts();   // CPSR I cleared; F untouched
void disable_interrupts();  // CPSR I and F set
void vic_init();
void vic_set_type(u32 line, u32 type);
void vic_enable(u32 line);
void vic_disable(u32 line);
void vic_ackint(u32 line);
}
