// nand: the NAND flash behind the flash I/O controller: identification, geometry and timing (`flnand`), the
// partition block map, the page, spare and erase operations, the spare layout and the bad-block markers.
//
// Spare area of a 2048-byte page (64 bytes), groups g = 0..3 of 16 bytes:
//   16g        g = 0: bad-block marker; g = 1..3: reserved, left 0xff
//   16g+1..7   free (7 bytes)         16g+8..10  hardware ECC of data bytes 512g..512g+511
//   16g+11..12 reserved, left 0xff    16g+13..15 free (3 bytes)
// Spare area of a 512-byte page (16 bytes): 0-4 free, 5 marker, 6-8 hardware ECC, 9-10 reserved, 11-15 free.
// Markers: one byte per page; 0xff good, anything else bad. Pages 0 and 1 carry the factory markers, pages 2 and
// 3 the markers nand_mark_bad_block writes (0x00).
//
// The data operations act within one block: (block, page within the block, page count, buffer). They return 0
// or -1 and print nothing but their parameter-error messages; the caller names the failed operation. Byte
// address of a page = (block x pages_per_block + page) x main_size, for 512- and 2048-byte pages.
#pragma once

#include <stddef.h>

#include "nand/db.h"
#include "programming/partition.h"
#include "types.h"

inline constexpr u32 NAND_PAGE_512 = 512, NAND_SPARE_512 = 16;
inline constexpr u32 NAND_PAGE_2048 = 2048, NAND_SPARE_2048 = 64;
inline constexpr u32 BB_MARKER_POS_512 = 5, BB_MARKER_POS_2048 = 0;
inline constexpr u32 ECC_POS_512 = 6, ECC_POS_2048 = 8;
inline constexpr u8 BB_MARKER_GOOD = 0xff, BB_MARKER_BAD = 0x00;
inline constexpr u32 NAND_MARKER_PAGES = 4;  // pages 0-1 factory, 2-3 late

inline constexpr u32 NAND_READ_ID_TRIES = 5;
inline constexpr u32 NAND_MAX_BANKS = 4;
inline constexpr u32 NAND_WE_GPIO = 39;
inline constexpr u32 NAND_CE1_GPIO = 47, NAND_CE2_GPIO = 52, NAND_CE3_GPIO = 53;
inline constexpr u32 NAND_IRQ = 33;

// Kind of a block, the answer of every bad-block query; never an error code.
enum class bb_kind : int { good = 0, initial = 1, late = 2 };
inline constexpr bb_kind BB_KIND_GOOD = bb_kind::good;
inline constexpr bb_kind BB_KIND_INITIAL = bb_kind::initial;
inline constexpr bb_kind BB_KIND_LATE = bb_kind::late;

// One free area of the spare: `len` bytes from spare byte `pos`; a list ends with len 0.
struct oob_free_area {
    u32 pos, len;
};
inline constexpr oob_free_area oobfree_512[] = {{0, 5}, {11, 5}, {0, 0}};
inline constexpr oob_free_area oobfree_2048[] = {{1, 7},  {13, 3}, {17, 7}, {29, 3}, {33, 7},
                                                 {45, 3}, {49, 7}, {61, 3}, {0, 0}};

constexpr u32 free_bytes(const oob_free_area* l) {
    u32 n = 0;
    for (; l->len; ++l) n += l->len;
    return n;
}
static_assert(free_bytes(oobfree_512) == 10 && free_bytes(oobfree_2048) == 40);

// The NAND device description. Not stored anywhere; the programming layer reads it and writes the ranges of the
// media partitions (ids 15-19) and image_has_spare.
struct flnand_dev {
    u32 control;            // base of NAND_CTRL_REG, chip-select wiring included
    u32 timing[6];          // NAND_TIM0_REG .. NAND_TIM5_REG
    u32 banks;              // chip selects answering the chip's ID, 1..4; 0 when the probe found none
    u32 blocks_per_bank;
    u32 main_size;
    u32 spare_size;
    u32 pages_per_block;
    u32 block_size;         // main_size x pages_per_block
    u32 part_start_block[PART_COUNT];
    u32 part_block_count[PART_COUNT];
    u32 image_has_spare;    // bit 0: the image being programmed carries spare bytes after every page
};
static_assert(offsetof(flnand_dev, timing) == 4 && offsetof(flnand_dev, banks) == 28);
static_assert(offsetof(flnand_dev, block_size) == 48 && offsetof(flnand_dev, part_start_block) == 52);
static_assert(offsetof(flnand_dev, part_block_count) == 132 && offsetof(flnand_dev, image_has_spare) == 212);
static_assert(sizeof(flnand_dev) == 216);

// Pure parts of the driver, shared with the host tests.
namespace nand_core {

// Byte address of (block, page); 0xffffffff for a page size other than 512 and 2048.
constexpr u32 page_addr(u32 block, u32 page, u32 pages_per_block, u32 main_size) {
    u32 n = block * pages_per_block + page;
    if (main_size == NAND_PAGE_512) return n << 9;
    if (main_size == NAND_PAGE_2048) return n << 11;
    return 0xffffffff;
}
static_assert(page_addr(1, 3, 64, 2048) == 0x21800);

// The six timing words from the 23 timings in ns. `cycles(mode, ns)` converts (mode 1, the half-cycle rule, for
// tCEH; mode 0, rounding up, for the rest); each field keeps the low 8 bits of its count, the first timing of a
// word in bits 31-24 (TIM5 starts at bits 23-16).
inline constexpr int FLASH_TIMING_CEIL = 0, FLASH_TIMING_HALF = 1;
template <class Cycles>
constexpr void timing_words(const u32 ns[NAND_TIMING_COUNT], Cycles cycles, u32 words[6]) {
    for (u32 w = 0; w < 6; ++w) words[w] = 0;
    for (u32 i = 0; i < NAND_TIMING_COUNT; ++i) {
        u32 c = cycles(i == T_CEH ? FLASH_TIMING_HALF : FLASH_TIMING_CEIL, ns[i]) & 0xff;
        u32 shift = i < 20 ? 24 - 8 * (i % 4) : 16 - 8 * (i - 20);
        words[i < 20 ? i / 4 : 5] |= c << shift;
    }
}

// Partition block map of ids 0..14: the NAND partitions back to back from block 0 in id order, each
// ceil(size / block_size) blocks; a partition of size 0 has start 0 and count 0; ids on another device are
// left as they are.
constexpr void part_map(u32 block_size, const u32 sizes[PART_FW_COUNT], const u32 dev[PART_COUNT],
                        u32 start[PART_COUNT], u32 count[PART_COUNT]) {
    u32 cursor = 0;
    for (u32 id = 0; id < PART_FW_COUNT; ++id) {
        if (dev[id] != PART_DEV_NAND) continue;
        u32 n = (sizes[id] + block_size - 1) / block_size;
        count[id] = n;
        start[id] = n ? cursor : 0;
        cursor += n;
    }
}

// Growth of ids 3..14 over factory-bad blocks: each range moves up by the factory-bad blocks found in the
// ranges before it and grows until it holds its count of blocks that are not factory-bad. `kind(b)` is the
// block's bad-block kind; late-developed blocks count as usable. No range reaches past the device's `blocks`
// blocks: growth stops at its end, so a range may then hold fewer usable blocks than it needs (its programming
// runs out of space), and one moved wholly past the end is left empty at the end.
template <class Kind>
constexpr void part_grow(u32 start[PART_COUNT], u32 count[PART_COUNT], u32 blocks, Kind kind) {
    u32 shift = 0;
    for (u32 id = PART_HAL; id < PART_FW_COUNT; ++id) {
        if (count[id] == 0) continue;
        const u32 first = start[id] + shift < blocks ? start[id] + shift : blocks;
        u32 end = blocks - first > count[id] ? first + count[id] : blocks;
        for (u32 b = first; b < end; ++b)
            if (kind(b) == BB_KIND_INITIAL) {
                ++shift;
                if (end < blocks) ++end;
            }
        start[id] = first;
        count[id] = end - first;
    }
}

// Whether the marker of `page` (0-3) is bad in the spare areas of pages 0-3 read in one transfer (packed): the
// markers lie at bytes 5, 21, 37, 53 for 512-byte pages and at 0, 64, 128, 192 for every other page size.
constexpr bool marker_bad(const u8* spares, u32 main_size, u32 page) {
    const bool small = main_size == NAND_PAGE_512;
    const u32 pos = small ? BB_MARKER_POS_512 : BB_MARKER_POS_2048, stride = small ? NAND_SPARE_512 : NAND_SPARE_2048;
    return spares[page * stride + pos] != BB_MARKER_GOOD;
}

// Kind of a block from the spare areas of its pages 0-3 read in one transfer.
constexpr bb_kind marker_kind(const u8* spares, u32 main_size) {
    auto bad = [&](u32 page) { return marker_bad(spares, main_size, page); };
    if (bad(0) || bad(1)) return BB_KIND_INITIAL;
    if (bad(2) || bad(3)) return BB_KIND_LATE;
    return BB_KIND_GOOD;
}

constexpr const oob_free_area* free_list(u32 main_size) {
    return main_size == NAND_PAGE_512 ? oobfree_512 : main_size == NAND_PAGE_2048 ? oobfree_2048 : nullptr;
}

// Spare image of one page: 0xff, with the free areas filled in list order from consecutive bytes of src.
constexpr int fill_oob(const u8* src, u8* spare, u32 main_size, u32 spare_size) {
    const oob_free_area* area = free_list(main_size);
    if (area == nullptr) return -1;
    for (u32 i = 0; i < spare_size; ++i) spare[i] = 0xff;
    for (; area->len; ++area)
        for (u32 i = 0; i < area->len; ++i) spare[area->pos + i] = *src++;
    return 0;
}

// Free areas in which two spare images differ; marker, ECC and reserved bytes are not compared.
constexpr int compare_oob(const u8* a, const u8* b, u32 main_size) {
    const oob_free_area* area = free_list(main_size);
    if (area == nullptr) return -1;
    int differ = 0;
    for (; area->len; ++area)
        for (u32 i = 0; i < area->len; ++i)
            if (a[area->pos + i] != b[area->pos + i]) {
                ++differ;
                break;
            }
    return differ;
}

}  // namespace nand_core

extern "C" {
extern flnand_dev flnand;
extern s32 nand_db_id;  // index in G_nand_db of the record in use, or NAND_DB_DEFAULT

// Identification, geometry, timing.
int nand_dev_init();  // always 0
int nand_init();      // 0, or -1 when no chip select answered the chosen record's ID
u32 nand_probe_banks(u32 id, const nand_db_entry* rec);
int nand_update_bb_info();  // always 0
int nand_is_init();
int nand_reset();       // always 0
int nand_set_timing();  // always 0
void trace_nand_timings(const char* title, int with_clocks, u32 tim0, u32 tim1, u32 tim2, u32 tim3, u32 tim4,
                        u32 tim5);

// Data operations: 0 or -1.
u32 addr_from_block_page(u32 block, u32 page);
[[nodiscard]] int nand_erase_block(u32 block);
[[nodiscard]] int nand_prog_pages(u32 block, u32 page, u32 npages, const u8* buf);
[[nodiscard]] int nand_read_pages(u32 block, u32 page, u32 npages, u8* buf, int ecc);
[[nodiscard]] int nand_prog_spare(u32 block, u32 page, u32 npages, const u8* buf);
[[nodiscard]] int nand_read_spare(u32 block, u32 page, u32 npages, u8* buf);
// npages pages from (block, page) on, across block ends, passing over bad blocks: the bad blocks passed, or -1.
int nand_read(u32 block, u32 page, u32 npages, u8* buf);
// len bytes from byte `offset` (block offset / block_size), bad blocks passed over: the bytes read.
int nand_read_data(u8* buf, u32 offset, u32 len);

// Spare layout and markers.
int nand_fill_oob(const u8* src, u8* spare, u32 main_size, u32 spare_size);
int memcmp_oob(const u8* a, const u8* b, u32 main_size);
[[nodiscard]] bb_kind _nand_is_bad_block(u32 block);  // from the markers, always read from the flash
[[nodiscard]] bb_kind nand_is_bad_block(u32 block);   // from the table when one is in use, else the markers
int nand_mark_bad_block(u32 block);
}

// Erase without the table's bookkeeping: the bad block table writes its own copies through this, so that
// erasing a copy's block never starts a second table update inside the first.
[[nodiscard]] int nand_erase_block_raw(u32 block);

// Kind of `block` from its markers, read from the flash, with up to `tries` spare reads (read_tries); when
// none succeeds the block counts as factory bad, after the read-error line, and `unreadable` (when given) is set.
[[nodiscard]] bb_kind nand_marker_kind(u32 block, u32 tries, bool* unreadable = nullptr);
// The same without a line: the kind into `kind` and 0, or -1 (and `kind` untouched) when no read succeeded.
[[nodiscard]] int nand_read_marker_kind(u32 block, u32 tries, bb_kind* kind);
