// cp15: the ARM1136 system control coprocessor, one inline function per register or operation this program
// uses. Only the board-support modules include it.
#pragma once

#include "types.h"

namespace cp15 {

inline constexpr u32 SCTLR_M = 1u << 0;   // MMU
inline constexpr u32 SCTLR_C = 1u << 2;   // data cache
inline constexpr u32 SCTLR_W = 1u << 3;   // write buffer
inline constexpr u32 SCTLR_S = 1u << 8;   // system protection
inline constexpr u32 SCTLR_R = 1u << 9;   // ROM protection
inline constexpr u32 SCTLR_I = 1u << 12;  // instruction cache
inline constexpr u32 SCTLR_V = 1u << 13;  // high exception vectors

inline u32 sctlr() {
    u32 v;
    asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(v));
    return v;
}
inline void set_sctlr(u32 v) { asm volatile("mcr p15, 0, %0, c1, c0, 0" ::"r"(v) : "memory"); }
inline void set_ttbr0(u32 v) { asm volatile("mcr p15, 0, %0, c2, c0, 0" ::"r"(v) : "memory"); }
inline void set_dacr(u32 v) { asm volatile("mcr p15, 0, %0, c3, c0, 0" ::"r"(v) : "memory"); }

// Whole-cache operations (operand 0).
inline void invalidate_icache() { asm volatile("mcr p15, 0, %0, c7, c5, 0" ::"r"(0) : "memory"); }
inline void invalidate_dcache() { asm volatile("mcr p15, 0, %0, c7, c6, 0" ::"r"(0) : "memory"); }
inline void clean_dcache() { asm volatile("mcr p15, 0, %0, c7, c10, 0" ::"r"(0) : "memory"); }
inline void clean_invalidate_dcache() { asm volatile("mcr p15, 0, %0, c7, c14, 0" ::"r"(0) : "memory"); }
inline void drain_write_buffer() { asm volatile("mcr p15, 0, %0, c7, c10, 4" ::"r"(0) : "memory"); }
inline void invalidate_dtlb() { asm volatile("mcr p15, 0, %0, c8, c6, 0" ::"r"(0) : "memory"); }

// Line operations (operand: an address in the line).
inline void invalidate_icache_line(u32 a) { asm volatile("mcr p15, 0, %0, c7, c5, 1" ::"r"(a) : "memory"); }
inline void invalidate_dcache_line(u32 a) { asm volatile("mcr p15, 0, %0, c7, c6, 1" ::"r"(a) : "memory"); }
inline void clean_dcache_line(u32 a) { asm volatile("mcr p15, 0, %0, c7, c10, 1" ::"r"(a) : "memory"); }
inline void clean_invalidate_dcache_line(u32 a) {
    asm volatile("mcr p15, 0, %0, c7, c14, 1" ::"r"(a) : "memory");
}
inline void prefetch_icache_line(u32 a) { asm volatile("mcr p15, 0, %0, c7, c13, 1" ::"r"(a) : "memory"); }

// Instruction-cache lockdown: bits 0-3 lock ways 0-3.
inline u32 icache_lockdown() {
    u32 v;
    asm volatile("mrc p15, 0, %0, c9, c0, 1" : "=r"(v));
    return v;
}
inline void set_icache_lockdown(u32 v) { asm volatile("mcr p15, 0, %0, c9, c0, 1" ::"r"(v) : "memory"); }

}  // namespace cp15
