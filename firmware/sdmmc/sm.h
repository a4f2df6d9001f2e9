// sm: the sector-media layer: the place of each partition on an eMMC or SD device in 512-byte sectors
// (G_smdev), and byte-length sector read, write and zero-fill erase.
//
// This build links no SD/MMC host driver: the programmer passes SM_TYPE_NONE at start-up, so the sector media
// stays uninitialised, every partition reads as {0, 0}, and every sector transfer fails with -1 without touching
// a controller. An initialisation with a host type of 0 or more fails like an unknown host type.
#pragma once

#include <stddef.h>

#include "types.h"

inline constexpr int SM_TYPE_NONE = -1;
inline constexpr u32 SM_SECTOR_SIZE = 512;
inline constexpr u32 SM_PART_COUNT = 20;

struct sm_part {
    u32 start_sector;
    u32 sector_count;
};

struct smdev {
    sm_part part[SM_PART_COUNT];
    u32 is_init;
    s32 host_type;
    u32 sector_size;
    u32 total_sectors;
};
static_assert(sizeof(sm_part) == 8 && sizeof(smdev) == 8 * SM_PART_COUNT + 16);

// Boot parameter block of a sector-media boot: where the boot code finds the image of one partition.
inline constexpr u32 SM_BOOT_PARAM_MAGIC = 0x90abc314;
inline constexpr u32 SM_BOOT_PARAM_WORDS = 32;
inline constexpr u32 SM_BOOT_PARAM_HDR_SIZE = 256;
inline constexpr u32 SM_BOOT_LOAD_BLD = 0xc0000000, SM_BOOT_LOAD_PRI = 0xc0100000;  // pba loads as pri
struct sm_boot_param {
    u32 magic;     // SM_BOOT_PARAM_MAGIC
    u32 zero0;
    u32 hdr_size;  // 256, the image header in front of the body
    u32 zero1[25];
    u32 start_sector;
    u32 sector_count;
    u32 load_addr;
    u32 zero2;
};
static_assert(sizeof(sm_boot_param) == 4 * SM_BOOT_PARAM_WORDS && offsetof(sm_boot_param, hdr_size) == 8);
static_assert(offsetof(sm_boot_param, start_sector) == 4 * 28 && offsetof(sm_boot_param, load_addr) == 4 * 30);

extern "C" {
extern smdev G_smdev;

// A negative host type returns it at once and leaves G_smdev untouched; any other fails (no host driver).
int sm_dev_init_flprog(int type);
u32 sm_is_init();
smdev* sm_get_dev();
// The place of partition `id` (0..19); NULL for any other id.
sm_part* sm_get_part(int id);
// 0, or negative: -1 for a length below 1 and, in this build, for every transfer.
int sm_read_sector(u32 sector, u8* buf, int len);
int sm_write_sector(u32 sector, const u8* buf, int len);
// 0 for a count of 0; negative when a sector would have to be written.
int sm_erase_sector(u32 sector, u32 count);
// The boot parameters of bld (2), pba (4) or pri (5) into `out` (zeroed first): 0; -1 for any other id, with
// only the magic and header size set.
int create_parameter(int id, u32 out[SM_BOOT_PARAM_WORDS]);
int sdmmc_prog_bootp();
int sdmmc_prog_accp();
}
