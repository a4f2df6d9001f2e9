// sdmmc: the SD/MMC host driver (see sdmmc.h).
#include "sdmmc/sdmmc.h"

extern "C" {

alignas(1024) constinit sdmmc_card card = {};
constinit u32 sector_mode = 0;
constinit u32 G_bld_mmc_rca = 1;
constinit u32 sd_base = SD_HOST0_BASE;
alignas(1024) constinit u8 safe_buf[1024] = {};

int sdmmc_command(u32, u32, u32) { return -1; }
int sdmmc_init(int, int) { return -1; }
u32 sdmmc_get_total_sectors() { return static_cast<u32>(card.capacity >> 9); }
u32 sdmmc_csd_field(u32, u32) { return 0; }
int sdmmc_read_sector(u32, u32, u8*) { return -1; }
int sdmmc_write_sector(u32, u32, const u8*) { return -1; }
int sdmmc_read_sector_DMA(u32, u32, u8*) { return -1; }
int sdmmc_write_sector_DMA(u32, u32, const u8*) { return -1; }
int _sdmmc_read_sector_DMA(u32, u32, u8*) { return -1; }
int _sdmmc_write_sector_DMA(u32, u32, const u8*) { return -1; }
int sdmmc_erase_sector(u32, u32) { return -1; }

}  // extern "C"
