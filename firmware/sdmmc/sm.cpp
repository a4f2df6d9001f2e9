// sm: the sector-media layer (see sm.h). Reaches the card only through sdmmc_init, sdmmc_get_total_sectors,
// sdmmc_read_sector and sdmmc_write_sector; the driver does the cache maintenance of every buffer it is given.
#include "sdmmc/sm.h"

#include <string.h>

#include "programming/firmfl.h"
#include "programming/partition.h"
#include "sdmmc/sdmmc.h"
#include "src/bld/uart.h"

static_assert(SM_PART_COUNT == PART_COUNT && SM_FW_PART_COUNT == PART_FW_COUNT);
static_assert(SM_SECTOR_SIZE == SDMMC_SECTOR_SIZE && PART_SIZE_CAL == SM_CAL_SECTORS * SM_SECTOR_SIZE);
static_assert(PART_SIZE_PRF == SM_PRF_SECTORS * SM_SECTOR_SIZE && PART_SIZE_RAW == SM_RAW_SECTORS * SM_SECTOR_SIZE);
static_assert(SM_ERASE_STEP <= SDMMC_CHUNK_SECTORS && SM_ZERO_BUF_SIZE <= SDMA_BOUNDARY);
static_assert(SM_BOOT_PARAM_HDR_SIZE == PARTIMG_HEADER_SIZE);

extern "C" {
extern u8 __bld_hugebuf[];

constinit smdev G_smdev = {};
constinit u8* g_hugebuf_addr = __bld_hugebuf;
}

namespace {

// The trailing partial sector of a read or write; a DMA buffer of its own lines, inside one 512 KiB window.
alignas(SM_SECTOR_SIZE) constinit u8 partial_sector[SM_SECTOR_SIZE] = {};

bool host_type_known(int type) {
    return type == SM_TYPE_HOST0 || type == SM_TYPE_HOST1 || type == SM_TYPE_HOST0_ALT;
}

// A failed initialisation: the device stays unusable (is_init 0; no partition has a place).
int init_failed(int type, int rc) {
    uart_putstr("Secotr-Media initial failure: ");
    uart_putdec(static_cast<u32>(type));
    uart_putstr("\r\n");
    return rc;
}

// The steps both initialisations share: a cleared description, the card identified on host `type`, its size;
// then the compiled partition sizes into `sizes`.
int open_card(int type, u32 sizes[PART_FW_COUNT]) {
    memset(&G_smdev, 0, sizeof G_smdev);
    G_smdev.sector_size = SM_SECTOR_SIZE;
    G_smdev.host_type = type;
    if (!host_type_known(type)) return -1;
    int rc = sdmmc_init(type, SDMMC_KIND_DETECT);
    G_smdev.total_sectors = sdmmc_get_total_sectors();
    if (rc < 0) return rc;
    if (G_smdev.total_sectors == 0) return -1;
    get_part_size(sizes);
    return 0;
}

}  // namespace

extern "C" {

int sm_dev_init_flprog(int type) {
    u32 sizes[PART_FW_COUNT];
    if (type < 0) return type;
    int rc = open_card(type, sizes);
    if (rc < 0) return init_failed(type, rc);
    if (sm_place_partitions(sizes, g_part_dev, PART_DEV_SM, G_smdev.total_sectors, G_smdev.part) < 0)
        return init_failed(type, -1);
    G_smdev.is_init = 1;
    return 0;
}

int sm_dev_init(int type) {
    u32 sizes[PART_FW_COUNT];
    if (type < 0) return type;
    int rc = open_card(type, sizes);
    if (rc < 0) return init_failed(type, rc);
    // The meta block lies behind the partition table, which follows the boot strap's sectors.
    G_smdev.part[PART_PTB] = {sm_sectors_of(sizes[PART_BST]), sm_sectors_of(sizes[PART_PTB])};
    alignas(4) u8 meta[META_SIZE];
    G_smdev.is_init = 1;  // the card is ready: the meta read goes through this layer
    rc = flprog_get_meta(meta);
    G_smdev.is_init = 0;
    if (rc < 0) {
        G_smdev.part[PART_PTB] = {0, 0};
        uart_putstr("Secotr-Media get_meta fail\r\n");
        return init_failed(type, rc);
    }
    for (u32 id = 0; id < PART_COUNT; ++id) {
        u32 start = 0, count = 0;
        bool wanted = id == PART_PTB || g_part_dev[id] == PART_DEV_SM;
        // A record that does not check out (magic, CRC, range inside the card) places nothing.
        if (!wanted || !meta_record(meta, id, G_smdev.total_sectors, &start, &count)) start = count = 0;
        G_smdev.part[id] = {start, count};
    }
    G_smdev.is_init = 1;
    return rc;
}

u32 sm_is_init() { return G_smdev.is_init; }

smdev* sm_get_dev() { return &G_smdev; }

sm_part* sm_get_part(int id) {
    return id >= 0 && static_cast<u32>(id) < SM_PART_COUNT ? &G_smdev.part[id] : nullptr;
}

int sm_read_sector(u32 sector, u8* buf, int len) {
    if (len < 1 || !G_smdev.is_init) return -1;
    u32 n = static_cast<u32>(len) / SM_SECTOR_SIZE, r = static_cast<u32>(len) % SM_SECTOR_SIZE;
    int whole = n ? sdmmc_read_sector(sector, n, buf) : 0;
    int partial = 0;
    if (r) {
        partial = sdmmc_read_sector(sector + n, 1, partial_sector);
        if (partial >= 0) memcpy(buf + n * SM_SECTOR_SIZE, partial_sector, r);
    }
    if (whole < 0) return whole;
    return r ? partial : whole;
}

int sm_write_sector(u32 sector, const u8* buf, int len) {
    if (len < 1 || !G_smdev.is_init) return -1;
    u32 n = static_cast<u32>(len) / SM_SECTOR_SIZE, r = static_cast<u32>(len) % SM_SECTOR_SIZE;
    int whole = n ? sdmmc_write_sector(sector, n, buf) : 0;
    int partial = 0;
    if (r) {
        memset(partial_sector, 0, SM_SECTOR_SIZE);
        memcpy(partial_sector, buf + n * SM_SECTOR_SIZE, r);
        partial = sdmmc_write_sector(sector + n, 1, partial_sector);
    }
    if (whole < 0) return whole;
    return r ? partial : whole;
}

int sm_erase_sector(u32 sector, u32 count) {
    if (!G_smdev.is_init) return -1;
    u8* zero = g_hugebuf_addr;
    memset(zero, 0, SM_ZERO_BUF_SIZE);
    int rc = 0;
    for (u32 run = 0; run < count / SM_ERASE_STEP; ++run, sector += SM_ERASE_STEP) {
        rc = sdmmc_write_sector(sector, SM_ERASE_STEP, zero);
        if (rc < 0) return rc;
    }
    if (count % SM_ERASE_STEP) return sdmmc_write_sector(sector, count % SM_ERASE_STEP, zero);
    return rc;
}

int create_parameter(int id, u32 out[SM_BOOT_PARAM_WORDS]) {
    memset(out, 0, sizeof(sm_boot_param));
    auto* p = reinterpret_cast<sm_boot_param*>(out);
    p->magic = SM_BOOT_PARAM_MAGIC;
    p->hdr_size = SM_BOOT_PARAM_HDR_SIZE;
    u32 load;
    if (id == static_cast<int>(PART_BLD))
        load = SM_BOOT_LOAD_BLD;
    else if (id == static_cast<int>(PART_PBA) || id == static_cast<int>(PART_PRI))
        load = SM_BOOT_LOAD_PRI;
    else
        return -1;
    p->start_sector = G_smdev.part[id].start_sector;
    p->sector_count = G_smdev.part[id].sector_count;
    p->load_addr = load;
    return 0;
}

int sdmmc_prog_bootp() { return 0; }

int sdmmc_prog_accp() { return 0; }

int sm_read_data() { return -1; }

}  // extern "C"
