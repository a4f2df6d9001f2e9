// firmfl: the firmware programming library: result codes, the host result block and the report routines.
//
// Host result block (88 bytes at __ramwright_result = 0xc0d80000, 22 little-endian words), read by the host
// after the run:
//   0x00  magic              RESULT_MAGIC, written by main before the first image
//   0x04  failed_image_mask  bit i: programming partition i returned FLPROG_ERR_PROGRAM
//   0x08  part_status[20]    bits 0-23 the image length (for a media partition its size), bits 24-31 the
//                            absolute value of the result code
#pragma once

#include <stddef.h>

#include "types.h"

inline constexpr u32 PART_MAX = 20;  // partition ids 0..19
inline constexpr u32 RESULT_MAGIC = 0xb0329ac3;
inline constexpr u32 RESULT_BLOCK_SIZE = 88;
inline constexpr u32 PART_STATUS_LEN_MASK = 0x00ffffff;
inline constexpr u32 PART_STATUS_CODE_SHIFT = 24;

struct host_result_block {
    u32 magic;
    u32 failed_image_mask;
    u32 part_status[PART_MAX];
};
static_assert(sizeof(host_result_block) == RESULT_BLOCK_SIZE);
static_assert(offsetof(host_result_block, magic) == 0x00);
static_assert(offsetof(host_result_block, failed_image_mask) == 0x04);
static_assert(offsetof(host_result_block, part_status) == 0x08);

extern "C" {
extern host_result_block __ramwright_result;
extern u8 __ramwright_command[];
}
