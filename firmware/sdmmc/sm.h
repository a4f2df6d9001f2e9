// sm: the sector-media layer: the place of each partition on an eMMC or SD device in 512-byte sectors
// (G_smdev), and byte-length sector read, write and zero-fill erase.
//
// This build links no SD/MMC host driver: the programmer passes SM_TYPE_NONE at start-up, so the sector media
// stays uninitialised, every partition reads as {0, 0}, and every sector transfer fails with -1 without touching
// a controller. An initialisation with a host type of 0 or more fails like an unknown host type.
#pragma once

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
int sdmmc_prog_bootp();
int sdmmc_prog_accp();
}
