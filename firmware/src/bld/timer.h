// timer: the block of three hardware timers, counting at the APB bus clock, and a tick layer on timers 1
// (100 ms) and 2 (1 ms) whose counters the console's input routines read for their time-outs. No dispatcher
// attaches the tick handlers to the IRQ vector, so in this program the counters stay at 0. The SD driver drives
// timer 3 itself with the registers named here.
#pragma once

#include "types.h"

inline constexpr u32 TIMER_BASE = 0x7000b000;
// Timer n (1-3): count, reload, match 1, match 2 at TIMER_BASE + 0x10 x (n - 1).
inline constexpr u32 TIMER_COUNT_OFF = 0x0;
inline constexpr u32 TIMER_RELOAD_OFF = 0x4;
inline constexpr u32 TIMER_MATCH1_OFF = 0x8;
inline constexpr u32 TIMER_MATCH2_OFF = 0xc;
inline constexpr u32 TIMER3_COUNT_REG = TIMER_BASE + 0x20;
inline constexpr u32 TIMER3_RELOAD_REG = TIMER_BASE + 0x24;
inline constexpr u32 TIMER3_MATCH1_REG = TIMER_BASE + 0x28;
inline constexpr u32 TIMER3_MATCH2_REG = TIMER_BASE + 0x2c;
// Four control bits per timer: timer 1 bits 0-3, timer 2 bits 4-7, timer 3 bits 8-11.
inline constexpr u32 TIMER_CTRL_REG = TIMER_BASE + 0x30;
inline constexpr u32 TIMER_START = 5;

inline constexpr u32 TIMER1_IRQ = 12;
inline constexpr u32 TIMER2_IRQ = 13;
inline constexpr u32 TIMER3_IRQ = 14;

extern "C" {
extern u32 timer1_count;
extern u32 timer2_count;
extern u32 timer3_count;

void timer_init();
void timer_enable(int id);   // 1 or 2
void timer_disable(int id);  // 1 or 2
void timer_reset_count(int id);  // 1 to 3
u32 timer_get_count(int id);     // 1 to 3; 0 for another id
void timer1_handler();
void timer2_handler();
void timer3_handler();
}
