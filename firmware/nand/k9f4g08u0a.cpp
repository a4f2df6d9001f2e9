// k9f4g08u0a: chip record of the Samsung K9F4G08U0A, 512 MiB, 2048 + 64 byte pages, 64 pages per block,
// 4096 blocks. Defined but in no list as built.
#include "nand/db.h"

extern "C" constinit const nand_db_entry k9f4g08u0a = {
    .name = "SAMSUNG K9f4G08U0A_512MB_PG2K",
    .reserved_1 = 1,
    .banks = 1,
    .control = 0x03e00160,
    .id = {0xec, 0xdc, 0x10, 0x95},
    .main_size = 2048,
    .spare_size = 64,
    .reserved_10 = 2112,
    .pages_per_block = 64,
    .reserved_12_13 = {2048, 1024},
    .blocks_per_bank = 4096,
    .reserved_15_27 = {2, 4096, 4, 2, 1, 1, 2, 3, 4, 8, 512, 8, 1},
    .ecc_mode = 1,
    //            tCLS tALS tCS tDS tCLH tALH tCH tDH tWP tWH tWB tRR tRP tREH tRB tCEH tREA tCLR tWHR tIR tWW tRHZ tAR
    .timing_ns = {12,  12,  20, 12, 5,   5,   5,  5,  12, 10, 100, 20, 12, 10, 100, 70,  24,  10,  60,  0,  20,  100, 10},
};
