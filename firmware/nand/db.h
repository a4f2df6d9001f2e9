// db: the NAND chip records, the list of known chips and the built-in default chip values, and the choice of a
// record for a READ ID word.
//
// A record (`nand_db_entry`) is 52 words: word 0 the name pointer, then 51 u32 words in the order below. The
// driver reads only the named fields; the reserved words are carried as the chip sheet gives them and never
// interpreted. One file per record (s34ml02g1.cpp, k9f4g08u0a.cpp); the list `G_nand_db` (db.cpp) is
// NULL-terminated and searched in order.
#pragma once

#include <stddef.h>

#include "types.h"

// Order of the 23 NAND timings in `timing_ns`; the timing words of the controller take them in this order.
enum nand_timing_index : u32 {
    T_CLS, T_ALS, T_CS, T_DS, T_CLH, T_ALH, T_CH, T_DH, T_WP, T_WH, T_WB, T_RR,
    T_RP, T_REH, T_RB, T_CEH, T_REA, T_CLR, T_WHR, T_IR, T_WW, T_RHZ, T_AR,
    NAND_TIMING_COUNT
};

struct nand_db_entry {
    const char* name;           // word 0: the chip's name; never printed or compared
    u32 reserved_1;
    u32 banks;                  // chip selects of the part (compared with the probe for NAND_SPECIAL_BANK_IDS)
    u32 control;                // base value of NAND_CTRL_REG
    u32 id[4];                  // maker, device, third and fourth READ ID byte, one byte per word
    u32 main_size;              // 512 or 2048
    u32 spare_size;
    u32 reserved_10;
    u32 pages_per_block;
    u32 reserved_12_13[2];
    u32 blocks_per_bank;
    u32 reserved_15_27[13];
    u32 ecc_mode;               // non-zero: pages move with the controller's hardware ECC
    u32 timing_ns[NAND_TIMING_COUNT];
};

// Word offsets of the record: word n lies n - 1 words behind the name pointer's end.
inline constexpr size_t NAND_DB_WORD1 = offsetof(nand_db_entry, reserved_1);
static_assert(NAND_DB_WORD1 == sizeof(const char*));
static_assert(offsetof(nand_db_entry, banks) == NAND_DB_WORD1 + 4 * 1);
static_assert(offsetof(nand_db_entry, control) == NAND_DB_WORD1 + 4 * 2);
static_assert(offsetof(nand_db_entry, id) == NAND_DB_WORD1 + 4 * 3);
static_assert(offsetof(nand_db_entry, main_size) == NAND_DB_WORD1 + 4 * 7);
static_assert(offsetof(nand_db_entry, spare_size) == NAND_DB_WORD1 + 4 * 8);
static_assert(offsetof(nand_db_entry, pages_per_block) == NAND_DB_WORD1 + 4 * 10);
static_assert(offsetof(nand_db_entry, blocks_per_bank) == NAND_DB_WORD1 + 4 * 13);
static_assert(offsetof(nand_db_entry, ecc_mode) == NAND_DB_WORD1 + 4 * 27);
static_assert(offsetof(nand_db_entry, timing_ns) == NAND_DB_WORD1 + 4 * 28);
static_assert(sizeof(void*) != 4 || sizeof(nand_db_entry) == 52 * 4);

inline constexpr s32 NAND_DB_DEFAULT = -1;
inline constexpr u32 NAND_ID_DEFAULT_MAKER_DEVICE = 0x01da;
inline constexpr u32 NAND_ID_DEFAULT = 0x01da9095;
inline constexpr u32 NAND_SPECIAL_BANK_IDS[2] = {0xecd35195, 0xecdcc115};

// The built-in default chip values: the S34ML02G1 geometry and control word with tCLS, tALS and tDS of 10 ns.
// Only the fields the driver reads are set.
inline constexpr nand_db_entry nand_db_builtin = {
    .name = nullptr,
    .reserved_1 = 0,
    .banks = 1,
    .control = 0x03e00150,
    .id = {0, 0, 0, 0},
    .main_size = 2048,
    .spare_size = 64,
    .reserved_10 = 0,
    .pages_per_block = 64,
    .reserved_12_13 = {0, 0},
    .blocks_per_bank = 2048,
    .reserved_15_27 = {},
    .ecc_mode = 1,
    .timing_ns = {10, 10, 20, 10, 5, 5, 5, 5, 12, 10, 100, 20, 12, 10, 100, 70, 20, 10, 60, 0, 100, 100, 10},
};

extern "C" {
extern const nand_db_entry s34ml02g1;
extern const nand_db_entry k9f4g08u0a;
extern const nand_db_entry* const G_nand_db[];
}

// Chip record choice for READ ID word `id` over the NULL-terminated list `db`: the index of the record to take,
// or NAND_DB_DEFAULT for the built-in values. `probe(id, rec)` counts the chip selects answering `id` with the
// geometry of `rec`; it is asked only for the two IDs of NAND_SPECIAL_BANK_IDS.
namespace nand_db {

constexpr u32 id_byte(u32 id, u32 i) { return (id >> (24 - 8 * i)) & 0xff; }

constexpr bool matches(const nand_db_entry& r, u32 id, u32 nbytes) {
    for (u32 i = 0; i < nbytes; ++i)
        if (r.id[i] != id_byte(id, i)) return false;
    return true;
}

template <class Probe>
constexpr s32 choose(u32 id, const nand_db_entry* const* db, Probe probe) {
    if (id == NAND_ID_DEFAULT || (id >> 16) == NAND_ID_DEFAULT_MAKER_DEVICE) return NAND_DB_DEFAULT;
    if (db[0] == nullptr) return NAND_DB_DEFAULT;
    s32 found = NAND_DB_DEFAULT;
    for (s32 i = 0; db[i] != nullptr; ++i)
        if (matches(*db[i], id, 4)) {
            found = i;
            break;
        }
    if (found != NAND_DB_DEFAULT) {
        if (id != NAND_SPECIAL_BANK_IDS[0] && id != NAND_SPECIAL_BANK_IDS[1]) return found;
        u32 count = probe(id, db[found]);
        for (s32 i = 0; db[i] != nullptr; ++i)
            if (matches(*db[i], id, 4) && db[i]->banks == count) return i;
        for (s32 i = 0; db[i] != nullptr; ++i)
            if (matches(*db[i], id, 4) && db[i]->banks == 1) return i;
        return NAND_DB_DEFAULT;
    }
    for (s32 i = 0; db[i] != nullptr; ++i)
        if (matches(*db[i], id, 2)) return i;
    return NAND_DB_DEFAULT;
}

}  // namespace nand_db
