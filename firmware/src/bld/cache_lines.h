// cache_lines: which 32-byte lines a range operation treats. Pure arithmetic, shared by the cache module and
// the host unit tests.
//   rounded:    from addr rounded down to 32 up to addr + len rounded up to 32, at least one line (so len 0
//               still treats the line that holds addr)
//   whole-line: len / 32 lines from addr; callers pass multiples of 32 and nothing is rounded, since an
//               invalidate of a partly owned line would discard a neighbour's dirty data
#pragma once

#include "types.h"

inline constexpr u32 CACHE_LINE = 32;
inline constexpr u32 CACHE_WHOLE_THRESHOLD = 0x10000;  // from 64 KiB on, the DMA entry points use the whole cache

constexpr u32 rounded_line_start(u32 addr) { return addr & ~(CACHE_LINE - 1); }

constexpr u32 rounded_line_count(u32 addr, u32 len) {
    u32 start = rounded_line_start(addr);
    u32 end = addr + len;
    if (end & (CACHE_LINE - 1)) end = (end & ~(CACHE_LINE - 1)) + CACHE_LINE;
    u32 lines = (end - start) / CACHE_LINE;
    return lines == 0 ? 1 : lines;
}

template <class Op>
inline void for_each_rounded_line(u32 addr, u32 len, Op op) {
    u32 line = rounded_line_start(addr);
    for (u32 n = rounded_line_count(addr, len); n != 0; --n, line += CACHE_LINE) op(line);
}

template <class Op>
inline void for_each_whole_line(u32 addr, u32 len, Op op) {
    for (u32 n = len / CACHE_LINE; n != 0; --n, addr += CACHE_LINE) op(addr);
}

static_assert(rounded_line_count(0x1004, 4) == 1);
static_assert(rounded_line_count(0x101f, 2) == 2);
static_assert(rounded_line_count(0x1000, 0) == 1);
static_assert(rounded_line_count(0x1000, 0xffff) == 2048 && rounded_line_count(0x1001, 0xffff) == 2048 &&
              rounded_line_count(0x1002, 0xffff) == 2049);
