// sm: the sector-media layer. Initialises an eMMC or SD card through the SD/MMC driver, places the firmware and
// media partitions on it in 512-byte sectors (G_smdev), and reads, writes and zero-fills by sector with byte
// lengths. The programming layer finds a partition's sectors with sm_get_part.
//
// Placement (sm_dev_init_flprog), from sector 0 upwards with one cursor: bst (when on the sector media), ptb
// (always), ids 2..14 (each when on the sector media, a partition of size 0 at the cursor with no sectors), raw
// (12288 sectors, when on the sector media); prf and cal take the top 512 and 1024 sectors of the card when both
// are on the sector media; stg2 gets nothing; stg (always) runs from the cursor rounded up to a multiple of 8192
// sectors (4 MiB) to the card's end, or to prf when prf and cal are placed. A placement that fails leaves every
// record {0, 0}, so nothing is ever written over prf/cal or past the card's end.
//
// Boot parameter block (sm_boot_param, 128 bytes, 32 little-endian words): word 0 SM_BOOT_PARAM_MAGIC, word 2 the
// image header size, words 28..30 first sector, sector count and load address of the partition, zero elsewhere.
//
// Until an initialisation succeeds the sector media is no usable device: every record reads {0, 0} and every
// sector transfer returns -1 without touching the driver.
#pragma once

#include <stddef.h>

#include "types.h"

// Host types: any negative value is no sector media; the driver's SM_TYPE_HOST0 (3), SM_TYPE_HOST1 (4) and
// SM_TYPE_HOST0_ALT (11) select a controller (sdmmc.h); any other value is refused.
inline constexpr int SM_TYPE_NONE = -1;

inline constexpr u32 SM_SECTOR_SIZE = 512;
inline constexpr u32 SM_PART_COUNT = 20;
inline constexpr u32 SM_FW_PART_COUNT = 15;   // ids 0..14 have compiled sizes
inline constexpr u32 SM_STG_ALIGN = 8192;     // sectors (4 MiB)
inline constexpr u32 SM_RAW_SECTORS = 0x3000;  // 6 MiB
inline constexpr u32 SM_PRF_SECTORS = 512;     // 256 KiB
inline constexpr u32 SM_CAL_SECTORS = 1024;    // 512 KiB
inline constexpr u32 SM_ZERO_BUF_SIZE = 0x20000;
inline constexpr u32 SM_ERASE_STEP = SM_ZERO_BUF_SIZE / SM_SECTOR_SIZE;  // sectors per zero-fill run
static_assert(SM_ERASE_STEP == 256);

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
static_assert(sizeof(sm_part) == 8 && offsetof(sm_part, sector_count) == 4);
static_assert(sizeof(smdev) == 8 * SM_PART_COUNT + 16 && offsetof(smdev, is_init) == 0xa0);
static_assert(offsetof(smdev, host_type) == 0xa4 && offsetof(smdev, sector_size) == 0xa8);
static_assert(offsetof(smdev, total_sectors) == 0xac);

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
static_assert(offsetof(sm_boot_param, sector_count) == 4 * 29);

inline constexpr u32 sm_sectors_of(u32 bytes) { return bytes / SM_SECTOR_SIZE + (bytes % SM_SECTOR_SIZE != 0); }

// The compiled placement of the partitions (see the top of this file) on a card of `total` sectors, from the byte
// sizes of ids 0..14 and the device code of every id (`sm_dev` marks the sector media). 0 with `part` filled, or
// -1 with every record {0, 0}: stg does not fit below the card's end (or below prf when prf and cal are placed).
constexpr int sm_place_partitions(const u32 sizes[SM_FW_PART_COUNT], const u32 dev[SM_PART_COUNT], u32 sm_dev,
                                  u32 total, sm_part part[SM_PART_COUNT]) {
    constexpr u32 BST = 0, PTB = 1, RAW = 15, STG = 17, PRF = 18, CAL = 19;
    for (u32 id = 0; id < SM_PART_COUNT; ++id) part[id] = {0, 0};
    u64 c = 0;  // 64 bits: the cursor cannot wrap before the fit test
    auto place = [&](u32 id, u64 n) {
        part[id] = {static_cast<u32>(c), static_cast<u32>(n)};
        c += n;
    };
    if (dev[BST] == sm_dev) place(BST, sm_sectors_of(sizes[BST]));
    place(PTB, sm_sectors_of(sizes[PTB]));
    for (u32 id = 2; id < SM_FW_PART_COUNT; ++id)
        if (dev[id] == sm_dev) place(id, sm_sectors_of(sizes[id]));
    u64 end = total;
    bool top = dev[PRF] == sm_dev && dev[CAL] == sm_dev;
    if (top) end = total >= SM_PRF_SECTORS + SM_CAL_SECTORS ? total - SM_PRF_SECTORS - SM_CAL_SECTORS : 0;
    if (dev[RAW] == sm_dev) place(RAW, SM_RAW_SECTORS);
    u64 stg = (c + SM_STG_ALIGN - 1) / SM_STG_ALIGN * SM_STG_ALIGN;
    if (stg >= end) {
        for (u32 id = 0; id < SM_PART_COUNT; ++id) part[id] = {0, 0};
        return -1;
    }
    part[STG] = {static_cast<u32>(stg), static_cast<u32>(end - stg)};
    if (top) {
        part[CAL] = {total - SM_CAL_SECTORS, SM_CAL_SECTORS};
        part[PRF] = {total - SM_CAL_SECTORS - SM_PRF_SECTORS, SM_PRF_SECTORS};
    }
    return 0;
}

extern "C" {
extern smdev G_smdev;
// The 128 KiB of DRAM that sm_erase_sector zeroes and writes from (__bld_hugebuf, 0xc0e00000, inside one 512 KiB
// DMA window).
extern u8* g_hugebuf_addr;

// Initialises the card on host `type` and places the partitions by the compiled sizes. A negative type returns
// it at once and touches nothing. Otherwise 0, or the failure's code after "Secotr-Media initial failure: <type>".
[[nodiscard]] int sm_dev_init_flprog(int type);
// The same initialisation, the partition places taken from the meta block behind the partition table.
[[nodiscard]] int sm_dev_init(int type);
u32 sm_is_init();
smdev* sm_get_dev();
// The place of partition `id` (0..19); NULL for any other id.
sm_part* sm_get_part(int id);
// `len` bytes from / to the sectors from `sector`: whole sectors in one driver transfer, a trailing partial sector
// through the layer's buffer (written with a zero tail). -1 for a length below 1 or an uninitialised device; a
// failing whole-sector transfer's code before the partial sector's.
[[nodiscard]] int sm_read_sector(u32 sector, u8* buf, int len);
[[nodiscard]] int sm_write_sector(u32 sector, const u8* buf, int len);
// Writes `count` zero sectors from `sector` in runs of SM_ERASE_STEP; stops at the first failing run.
[[nodiscard]] int sm_erase_sector(u32 sector, u32 count);
// The boot parameters of bld (2), pba (4) or pri (5) into `out` (zeroed first): 0; -1 for any other id, with
// only the magic and header size set.
[[nodiscard]] int create_parameter(int id, u32 out[SM_BOOT_PARAM_WORDS]);
int sdmmc_prog_bootp();
int sdmmc_prog_accp();
int sm_read_data();
}
