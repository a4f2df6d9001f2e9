// s34ml02g1: chip record of the Spansion S34ML02G1, 256 MiB, 2048 + 64 byte pages, 64 pages per block,
// 2048 blocks. Its own READ ID word (01 da 90 95) is given the built-in default chip values instead.
#include "nand/db.h"

extern "C" constinit const nand_db_entry s34ml02g1 = {
    .name = "Spansion S34ML02G1_256MB_PG2K",
    .reserved_1 = 1,
    .banks = 1,
    .control = 0x03e00150,
    .id = {0x01, 0xda, 0x90, 0x95},
    .main_size = 2048,
    .spare_size = 64,
    .reserved_10 = 2112,
    .pages_per_block = 64,
    .reserved_12_13 = {1024, 1024},
    .blocks_per_bank = 2048,
    .reserved_15_27 = {2, 2048, 2, 2, 1, 1, 2, 3, 4, 8, 256, 8, 1},
    .ecc_mode = 1,
    //            tCLS tALS tCS tDS tCLH tALH tCH tDH tWP tWH tWB tRR tRP tREH tRB tCEH tREA tCLR tWHR tIR tWW tRHZ tAR
    .timing_ns = {12,  12,  20, 12, 5,   5,   5,  5,  12, 10, 100, 20, 12, 10, 100, 70,  20,  10,  60,  0,  100, 100, 10},
};
