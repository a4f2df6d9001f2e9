// memory_map: where the board's DRAM lies and where in it the host places a programmer image and starts it, and
// how the board's messages write an address or a word. The image loader (sim/image.h) and the board
// (sim/board.h) both take it from here; it knows neither of them.
#pragma once

#include <cstdio>
#include <string>

#include "sim/clock.h"

namespace sim {

inline constexpr u32 DRAM_BASE = 0xc0000000;
inline constexpr u32 DRAM_SIZE = 0x10000000;
inline constexpr u32 IMAGE_BASE = 0xc0100000;
static_assert(IMAGE_BASE - DRAM_BASE < DRAM_SIZE && u64{DRAM_BASE} + DRAM_SIZE <= u64{1} << 32);

// `v` as 0x and eight hex digits.
inline std::string hex32(u32 v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

}  // namespace sim
