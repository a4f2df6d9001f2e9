// result: the host result block the programmer leaves at 0xc0d80000 (88 bytes, 22 little-endian words): magic,
// failed-image mask, one status word per partition id (bits 0-23 the image length, bits 24-31 the absolute
// value of its result code).
#pragma once

#include <array>
#include <string>

#include "sim/clock.h"

namespace sim {

inline constexpr u32 RESULT_BLOCK_ADDR = 0xc0d80000;
inline constexpr u32 RESULT_BLOCK_SIZE = 88;
inline constexpr u32 RESULT_MAGIC = 0xb0329ac3;
inline constexpr unsigned PART_COUNT = 20;

extern const std::array<const char*, PART_COUNT + 1> PART_NAMES;

struct HostResult {
    u32 magic = 0;
    u32 failed_image_mask = 0;
    std::array<u32, PART_COUNT> part_status{};

    bool valid() const { return magic == RESULT_MAGIC; }
    static u32 length(u32 status) { return status & 0x00ffffff; }
    static u32 code(u32 status) { return status >> 24; }
    // Every partition with a word holds code 0 (an empty block counts as success).
    bool all_succeeded() const;

    static HostResult decode(const u8* bytes);
    std::string describe() const;  // the lines ramwright-sim prints
};

}  // namespace sim
