// The fakes of fake_card.h, defined under the names the layer calls.
#include "fake_card.h"

#include <cstring>
#include <stdexcept>

#include "programming/firmfl.h"
#include "programming/partition.h"
#include "sdmmc/sdmmc.h"
#include "sdmmc/sm.h"
#include "src/bld/uart.h"

namespace fake {

Card disk;
std::string console;
u32 part_size[15];
int meta_rc = 0;
std::vector<u8> meta;

u8* Card::sector(u32 s) {
    if (s >= total) throw std::out_of_range("sector " + std::to_string(s) + " past the card");
    size_t end = (static_cast<size_t>(s) + 1) * 512;
    if (data.size() < end) data.resize(end, 0xc7);
    return data.data() + static_cast<size_t>(s) * 512;
}

// The zero buffer the layer is given in place of DRAM at 0xc0e00000, poisoned before each test.
static std::vector<u8> hugebuf(SM_ZERO_BUF_SIZE);

// Logs a transfer; true when it is the one that fails.
static bool logged(char op, u32 sector, u32 count) {
    disk.log.push_back({op, sector, count});
    return static_cast<int>(disk.log.size()) - 1 == disk.fail_transfer;
}

void reset(u32 total) {
    disk = Card{};
    disk.total = total;
    console.clear();
    for (u32 i = 0; i < 15; ++i) part_size[i] = part_sizes[i];
    for (u32& d : g_part_dev) d = PART_DEV_SM;
    meta_rc = 0;
    meta.assign(META_SIZE, 0);
    std::memset(&G_smdev, 0, sizeof G_smdev);
    std::memset(hugebuf.data(), 0x5a, hugebuf.size());
    g_hugebuf_addr = hugebuf.data();
}

}  // namespace fake

using fake::disk;

extern "C" {

u8 __bld_hugebuf[1];
u32 g_part_dev[PART_COUNT];

int uart_putstr(const char* s) {
    fake::console += s;
    return static_cast<int>(std::strlen(s));
}
void uart_putdec(u32 v) { fake::console += std::to_string(v); }

void get_part_size(u32 sizes[PART_FW_COUNT]) {
    for (u32 i = 0; i < PART_FW_COUNT; ++i) sizes[i] = fake::part_size[i];
}

int flprog_get_meta(u8 buf[META_SIZE]) {
    std::memcpy(buf, fake::meta.data(), META_SIZE);
    return fake::meta_rc;
}

int sdmmc_init(int, int) {
    ++disk.init_calls;
    return disk.init_rc;
}

u32 sdmmc_get_total_sectors() { return disk.total; }

int sdmmc_read_sector(u32 sector, u32 count, u8* buf) {
    if (fake::logged('r', sector, count)) {
        std::memset(buf, 0xee, static_cast<size_t>(count) * 512);  // a DMA that stopped half way
        return disk.fail_rc;
    }
    for (u32 i = 0; i < count; ++i) std::memcpy(buf + i * 512, disk.sector(sector + i), 512);
    return 0;
}

int sdmmc_write_sector(u32 sector, u32 count, const u8* buf) {
    if (fake::logged('w', sector, count)) return disk.fail_rc;
    for (u32 i = 0; i < count; ++i) std::memcpy(disk.sector(sector + i), buf + i * 512, 512);
    return 0;
}

}  // extern "C"
