// sm: the sector-media layer (see sm.h).
#include "sdmmc/sm.h"

#include <string.h>

#include "programming/partition.h"
#include "src/bld/uart.h"

extern "C" {

constinit smdev G_smdev = {};

int sm_dev_init_flprog(int type) {
    if (type < 0) return type;
    memset(&G_smdev, 0, sizeof G_smdev);
    G_smdev.sector_size = SM_SECTOR_SIZE;
    G_smdev.host_type = type;
    uart_putstr("Secotr-Media initial failure: ");
    uart_putdec(static_cast<u32>(type));
    uart_putstr("\r\n");
    return -1;
}

u32 sm_is_init() { return G_smdev.is_init; }

smdev* sm_get_dev() { return &G_smdev; }

sm_part* sm_get_part(int id) {
    return id >= 0 && static_cast<u32>(id) < SM_PART_COUNT ? &G_smdev.part[id] : nullptr;
}

// Without an initialised device there is nothing to transfer to or from.
int sm_read_sector(u32, u8*, int) { return -1; }

int sm_write_sector(u32, const u8*, int) { return -1; }

int sm_erase_sector(u32, u32 count) { return count == 0 ? 0 : -1; }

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

}  // extern "C"
