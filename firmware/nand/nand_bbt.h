// nand_bbt: bad block table, one 2-bit entry per block of the first chip select, kept in memory and stored as
// a main copy and a mirror, each in a block of its own near the top of that chip select.
//
// In memory (`bbt`, 2048 bytes, up to 8192 blocks): block b in bits 2(b mod 4) and 2(b mod 4)+1 of byte b/4;
// entries 0 good, 1 late-developed bad, 2 reserved (read as late), 3 factory bad. The table covers blocks
// 0 .. blocks_per_bank-1; a block beyond reads as good and is never looked up in memory.
//
// On flash, one copy per block (nothing else of the block is written):
//   page 0 main, bytes 0 .. ceil(blocks_per_bank/4)-1   the complement of `bbt` (11 good, 10 late, 00 factory)
//   page 0 main, the rest                               0xff
//   page 0 spare, bytes 1-4                             "Bbt0" (main) or "1tbB" (mirror)
//   page 0 spare, byte 13                               version, one higher with every update of the run
//   page 0 spare, ECC bytes                             the controller's code of the table page
//   page 0 spare, every other byte                      0xff (the marker reads good)
//   pages 1 ..                                          erased
// The pattern is written last, so a copy whose writing stopped is never found by a search.
//
// Reaches the flash only through the NAND driver's page, spare and erase operations; touches no register.
// After nand_scan_bbt every query is answered from memory.
#pragma once

#include <stddef.h>

#include "nand/nand.h"
#include "types.h"

inline constexpr u32 BBT_BUF_SIZE = 2048;
inline constexpr u32 BBT_MAX_BLOCKS = BBT_BUF_SIZE * 4;
inline constexpr u32 BBT_ENTRY_GOOD = 0, BBT_ENTRY_LATE = 1, BBT_ENTRY_RESERVED = 2, BBT_ENTRY_INITIAL = 3;
inline constexpr u32 BBT_VERSION_IN_SPARE = 0x100;

// Requests of nand_update_bbt(mark_block, clear_block, flags): BBT_REQ_CLEAR makes clear_block's entry good;
// without it, mark_block is marked late (BBT_REQ_LATE) or factory bad.
inline constexpr u32 BBT_REQ_CLEAR = 0x1;
inline constexpr u32 BBT_REQ_LATE = 0x2;

// Description of one on-flash copy.
struct bbt_descr {
    u32 flags;          // BBT_VERSION_IN_SPARE
    s32 block;          // block holding the copy; -1 none found or chosen yet
    u8 pattern_pos;     // spare byte of page 0 where the pattern starts
    u8 version_pos;     // spare byte of page 0 holding the version
    u8 version;
    u8 pattern_len;
    u8 search_blocks;   // blocks a search or a block choice walks down from the top
    const u8* pattern;
};
static_assert(offsetof(bbt_descr, block) == 4 && offsetof(bbt_descr, pattern_pos) == 8);
static_assert(offsetof(bbt_descr, version_pos) == 9 && offsetof(bbt_descr, version) == 10);
static_assert(offsetof(bbt_descr, pattern_len) == 11 && offsetof(bbt_descr, search_blocks) == 12);
static_assert(sizeof(void*) != 4 || (offsetof(bbt_descr, pattern) == 16 && sizeof(bbt_descr) == 20));

// Table packing, shared with the host tests.
namespace bbt_core {

constexpr u32 entry(const u8* t, u32 b) { return (t[b / 4] >> (2 * (b % 4))) & 3u; }
constexpr void or_entry(u8* t, u32 b, u32 e) { t[b / 4] = static_cast<u8>(t[b / 4] | e << (2 * (b % 4))); }
constexpr void clear_entry(u8* t, u32 b) { t[b / 4] = static_cast<u8>(t[b / 4] & ~(3u << (2 * (b % 4)))); }

constexpr bb_kind kind(u32 e) {
    return e == BBT_ENTRY_GOOD ? BB_KIND_GOOD : e == BBT_ENTRY_INITIAL ? BB_KIND_INITIAL : BB_KIND_LATE;
}

// Blocks the table covers, and the bytes one copy stores.
constexpr u32 covered(u32 blocks_per_bank) {
    return blocks_per_bank < BBT_MAX_BLOCKS ? blocks_per_bank : BBT_MAX_BLOCKS;
}
constexpr u32 table_bytes(u32 blocks_per_bank) { return (covered(blocks_per_bank) + 3) / 4; }

// The stored form is the complement, byte for byte, in both directions.
constexpr void complement(const u8* from, u8* to, u32 n) {
    for (u32 i = 0; i < n; ++i) to[i] = static_cast<u8>(~from[i]);
}

}  // namespace bbt_core

extern "C" {
extern u8 bbt[BBT_BUF_SIZE];
extern s32 BBT_EXIST;  // -1 not yet known, 0 no table in use (also while building one), 1 in use
extern bbt_descr bbt_main_descr;
extern bbt_descr bbt_mirror_descr;

// Rebuilds the table from the markers of every block and writes both copies; 0, or the code of the first copy
// write that failed. The table in memory is in use afterwards either way. A block whose spare areas cannot be
// read (READ_TRIES tries) is taken as factory bad for the run and marked bad on the flash, with the late
// markers, so that the next run does not take it as good.
int nand_scan_bbt();
int nand_has_bbt();
bb_kind nand_isbad_bbt(u32 block);
void nand_update_bbt(u32 mark_block, u32 clear_block, u32 flags);
int nand_erase_bbt();
int nand_show_bbt();
}
