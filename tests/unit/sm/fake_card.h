// What the sector-media layer sees below and beside it, on the host: the SD/MMC driver's initialisation and
// sector transfers over a card in memory with a log of every transfer, the console as a string, the compiled
// partition sizes and devices, the meta read and the zero buffer. The layer's own source is linked unchanged.
#pragma once

#include <string>
#include <vector>

#include "types.h"

namespace fake {

struct Transfer {
    char op;  // 'r' or 'w'
    u32 sector, count;
    bool operator==(const Transfer&) const = default;
};

struct Card {
    int init_rc = 0;
    u32 total = 0;                      // sectors sdmmc_get_total_sectors reports
    std::vector<u8> data;               // the card's bytes (grown on demand, never past `total`)
    std::vector<Transfer> log;
    int fail_transfer = -1;             // index in `log` of the transfer that fails (-1: none)
    int fail_rc = -1;
    u32 init_calls = 0;

    u8* sector(u32 s);
};

extern Card disk;
extern std::string console;
extern u32 part_size[15];
extern int meta_rc;
extern std::vector<u8> meta;  // what flprog_get_meta hands out

// A fresh card of `total` sectors, the compiled sizes, every partition on the sector media, an empty console, and
// the layer's description cleared.
void reset(u32 total);

}  // namespace fake
