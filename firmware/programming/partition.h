// partition: partition ids and names, the compiled partition sizes, and the device that holds each partition.
//
// Ids 0..14 are the firmware partitions (images, compiled sizes, partition-table entries, the NAND partition
// map), 15..19 the media partitions placed by the media-partition layout, 20 the whole device.
#pragma once

#include "types.h"

inline constexpr u32 PART_BST = 0, PART_PTB = 1, PART_BLD = 2, PART_HAL = 3, PART_PBA = 4, PART_PRI = 5,
                     PART_SEC = 6, PART_BAK = 7, PART_RMD = 8, PART_ROM = 9, PART_DSP = 10, PART_LNX = 11,
                     PART_SWP = 12, PART_ADD = 13, PART_ADC = 14, PART_RAW = 15, PART_STG2 = 16, PART_STG = 17,
                     PART_PRF = 18, PART_CAL = 19, PART_ALL = 20;
inline constexpr u32 PART_FW_COUNT = 15;
inline constexpr u32 PART_COUNT = 20;

// Compiled sizes in bytes; 0: the partition does not exist in this configuration.
inline constexpr u32 PART_SIZE_BST = 0x800;
inline constexpr u32 PART_SIZE_PTB = 0x40000;
inline constexpr u32 PART_SIZE_BLD = 0x40000;
inline constexpr u32 PART_SIZE_HAL = 0x40000;
inline constexpr u32 PART_SIZE_PRI = 0x800000;
inline constexpr u32 PART_SIZE_ROM = 0xa00000;
inline constexpr u32 PART_SIZE_DSP = 0x400000;

inline constexpr u32 part_sizes[PART_FW_COUNT] = {
    PART_SIZE_BST, PART_SIZE_PTB, PART_SIZE_BLD, PART_SIZE_HAL, 0, PART_SIZE_PRI, 0, 0, 0, PART_SIZE_ROM,
    PART_SIZE_DSP, 0,             0,             0,             0};

// Device codes of g_part_dev.
inline constexpr u32 PART_DEV_NONE = 0;
inline constexpr u32 PART_DEV_NAND = 1;
inline constexpr u32 PART_DEV_RESERVED = 2;
inline constexpr u32 PART_DEV_SM = 3;
inline constexpr u32 PART_DEV_NAND_ALT = 4;
inline constexpr u32 PART_DEV_UNSUPPORTED = 5;

// Boot-device mask bits and groups the programming layer tests (BOOT_DEV_NAND, BOOT_DEV_SPI, BOOT_DEV_SM and
// BOOT_DEV_SM_MASK are the clock layer's, in clock/util.h).
inline constexpr u32 BOOT_DEV_NAND_B = 0x2;
inline constexpr u32 BOOT_DEV_NAND_ALT = 0x100;
inline constexpr u32 BOOT_DEV_UNSUPPORTED = 0x200;
inline constexpr u32 BOOT_DEV_SM_BOOTP = 0x10000;
inline constexpr u32 BOOT_DEV_BST_MASK = 0x10307;
inline constexpr u32 BOOT_DEV_FLASH_MASK = 0x307;
inline constexpr u32 BOOT_DEV_FLNAND_MASK = 0x101;

// The device code a boot mask names; PART_DEV_NONE when it names none (mask 0, or the serial PROM alone).
constexpr u32 part_dev_for_boot(u32 boot) {
    if (boot & 0x1) return PART_DEV_NAND;
    if (boot & 0x100f0) return PART_DEV_SM;
    if (boot & BOOT_DEV_NAND_ALT) return PART_DEV_NAND_ALT;
    if (boot & BOOT_DEV_UNSUPPORTED) return PART_DEV_UNSUPPORTED;
    if (boot & BOOT_DEV_NAND_B) return PART_DEV_NAND;
    return PART_DEV_NONE;
}
static_assert(part_dev_for_boot(0x101) == PART_DEV_NAND && part_dev_for_boot(0x140) == PART_DEV_SM);
static_assert(part_dev_for_boot(0x202) == PART_DEV_UNSUPPORTED && part_dev_for_boot(0x4) == PART_DEV_NONE);

extern "C" {
extern const char* const g_part_str[PART_COUNT + 1];
extern u32 g_part_dev[PART_COUNT];

void get_part_size(u32 sizes[PART_FW_COUNT]);
// Gives every partition still at PART_DEV_NONE the device the boot mask names. A mask that names no device
// leaves the entries at PART_DEV_NONE.
void set_part_dev();
// The device code of partition `id`; PART_DEV_NONE for an id above 19.
u32 get_part_dev(u32 id);
}
