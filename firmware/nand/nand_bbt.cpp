// nand_bbt: the bad block table (format in nand_bbt.h).
//
// At start nand_scan_bbt rebuilds the table from the markers of every block of the first chip select (a spare
// read that fails is made again, READ_TRIES times in all; see second_look for a block whose markers still do not
// read) and writes both copies into the top-most blocks that are not factory bad; copies left by an earlier run
// are overwritten, never read, so the versions count the updates of one run. A copy's block is erased without the
// driver's table bookkeeping: its entry keeps what the scan found, and no second table update starts inside a
// table write.
#include "nand/nand_bbt.h"

#include <string.h>

#include "retry.h"
#include "src/bld/uart.h"

extern "C" {
constinit u8 bbt[BBT_BUF_SIZE] = {};
constinit s32 BBT_EXIST = -1;
constinit const u8 bbt_pattern[4] = {'B', 'b', 't', '0'};
constinit const u8 mirror_pattern[4] = {'1', 't', 'b', 'B'};
constinit bbt_descr bbt_main_descr = {BBT_VERSION_IN_SPARE, -1, 1, 13, 0, 4, 128, bbt_pattern};
constinit bbt_descr bbt_mirror_descr = {BBT_VERSION_IN_SPARE, -1, 1, 13, 0, 4, 128, mirror_pattern};
}

namespace {

// The page or spare image to write (also where a search or a load reads), and the read-back; both by DMA.
alignas(32) constinit u8 bbt_page_buf[NAND_PAGE_2048] = {};
alignas(32) constinit u8 bbt_check_buf[NAND_PAGE_2048] = {};
static_assert(sizeof bbt_page_buf % 32 == 0 && sizeof bbt_check_buf % 32 == 0);

u32 covered_blocks() { return bbt_core::covered(flnand.blocks_per_bank); }

void put_step_failed(const char* what, u32 block) {
    uart_putstr(what);
    uart_putdec(block);
    uart_putstr(", page 0 ");
    uart_putstr(">\r\n");
}

// 1 when a copy with d's pattern lies within search_blocks blocks down from the top-most block whose markers
// are all good (block and version then in d), else 0.
int search_bbt(bbt_descr& d) {
    u32 start = 0;
    for (u32 b = flnand.blocks_per_bank; b-- > 1;)
        if (_nand_is_bad_block(b) == BB_KIND_GOOD) {
            start = b;
            break;
        }
    d.block = -1;
    d.version = 0;
    for (u32 i = 0; i < d.search_blocks && i <= start; ++i) {
        const u32 block = start - i;
        if (nand_read_spare(block, 0, 1, bbt_page_buf) != 0) {
            put_step_failed("read spare failed. <block ", block);
            return 0;
        }
        if (memcmp(bbt_page_buf + d.pattern_pos, d.pattern, d.pattern_len) == 0) {
            d.block = static_cast<s32>(block);
            d.version = bbt_page_buf[d.version_pos];
            return 1;
        }
    }
    return 0;
}

int read_bbt(const bbt_descr& d) {
    const u32 block = static_cast<u32>(d.block);
    if (nand_read_pages(block, 0, 1, bbt_page_buf, 1) != 0) {
        put_step_failed("read failed. <block ", block);
        return -1;
    }
    bbt_core::complement(bbt_page_buf, bbt, bbt_core::table_bytes(flnand.blocks_per_bank));
    return 0;
}

// Block for a copy not yet placed: the top-most of the search_blocks top blocks that is not factory bad by its
// markers and does not hold the other copy; -1 when there is none.
s32 choose_block(const bbt_descr& d, const bbt_descr& other) {
    const u32 bpb = flnand.blocks_per_bank;
    for (u32 i = 1; i <= d.search_blocks && i <= bpb; ++i) {
        const u32 b = bpb - i;
        if (_nand_is_bad_block(b) == BB_KIND_INITIAL) continue;
        if (other.block >= 0 && b == static_cast<u32>(other.block)) continue;
        return static_cast<s32>(b);
    }
    return -1;
}

int write_bbt(bbt_descr& d, const bbt_descr& other) {
    s32 chosen = d.block >= 0 ? d.block : choose_block(d, other);
    if (chosen < 0) {
        uart_putstr("No space left to write bad block table\n");
        return -1;
    }
    const u32 block = static_cast<u32>(chosen);
    const u32 main_size = flnand.main_size;

    memset(bbt_page_buf, 0xff, main_size);
    bbt_core::complement(bbt, bbt_page_buf, bbt_core::table_bytes(flnand.blocks_per_bank));

    if (int r = nand_erase_block_raw(block); r != 0) {
        uart_putstr("erase failed. <block ");
        uart_putdec(block);
        uart_putstr(">\r\n");
        if (block < covered_blocks()) bbt_core::or_entry(bbt, block, BBT_ENTRY_LATE);
        uart_putstr("nand_bbt: Error while writing bad block table.\n");
        return r;
    }

    const char* failed = nullptr;
    int r = nand_prog_pages(block, 0, 1, bbt_page_buf);
    if (r != 0) {
        failed = "program failed. <block ";
    } else if ((r = nand_read_pages(block, 0, 1, bbt_check_buf, 1)) != 0) {
        failed = "read failed. <block ";
    } else if (memcmp(bbt_page_buf, bbt_check_buf, main_size) != 0) {
        failed = "check failed. <block ";
        r = -1;
    } else {
        memset(bbt_page_buf, 0xff, flnand.spare_size);
        memcpy(bbt_page_buf + d.pattern_pos, d.pattern, d.pattern_len);
        bbt_page_buf[d.version_pos] = d.version;
        if ((r = nand_prog_spare(block, 0, 1, bbt_page_buf)) != 0) {
            failed = "program spare failed. <block ";
        } else if ((r = nand_read_spare(block, 0, 1, bbt_check_buf)) != 0) {
            failed = "read spare failed. <block ";
        } else if (memcmp_oob(bbt_page_buf, bbt_check_buf, main_size) != 0) {
            failed = "oob check failed. <block ";
            r = -1;
        }
    }
    if (failed) {
        put_step_failed(failed, block);
        uart_putstr("nand_bbt: Error while writing bad block table.\n");
        return r;
    }
    d.block = chosen;
    return 0;
}

// Kind the scan takes for a block whose markers did not read with all its tries: they are read once more, with
// as many. When they read, the block is bad for this run but counts as late developed, unless they show the
// factory's: taken as factory bad, it would keep its old bytes, unmarked, in front of the data a programming loop
// wrote past it, and the partitions would grow over it for this run alone, moving every later one away from its
// data. As a late-developed block it is erased and used by a loop that programs its partition (which clears its
// entry), left as it is otherwise, and counted by no growth. When they still do not read the block stays factory
// bad for the run: it may carry the factory's markers, so nothing is ever programmed into it.
bb_kind second_look(u32 block) {
    bb_kind kind = BB_KIND_INITIAL;
    if (nand_read_marker_kind(block, READ_TRIES, &kind) != 0) return BB_KIND_INITIAL;
    return kind == BB_KIND_INITIAL ? BB_KIND_INITIAL : BB_KIND_LATE;
}

void scan_markers() {
    uart_putstr("Scanning device for bad blocks\r\n");
    memset(bbt, 0, sizeof bbt);
    const u32 n = covered_blocks();
    for (u32 b = 0; b < n; ++b) {
        bool unreadable = false;
        bb_kind k = nand_marker_kind(b, READ_TRIES, &unreadable);
        if (unreadable) k = second_look(b);
        if (k == BB_KIND_INITIAL) {
            uart_putstr("Initial bad block found at ");
            uart_putdec(b);
            uart_putstr("\r\n");
            bbt_core::or_entry(bbt, b, BBT_ENTRY_INITIAL);
        } else if (k == BB_KIND_LATE) {
            uart_putstr("Late developed bad block found at ");
            uart_putdec(b);
            uart_putstr("\r\n");
            bbt_core::or_entry(bbt, b, BBT_ENTRY_LATE);
        }
    }
}

// Writes `d` from the table, then `other` when that succeeded; 0 or the first negative code.
int write_pair(bbt_descr& d, bbt_descr& other) {
    if (int r = write_bbt(d, other); r < 0) return r;
    if (int r = write_bbt(other, d); r < 0) return r;
    return 0;
}

int bbt_load_or_build() {
    bbt_descr& main = bbt_main_descr;
    bbt_descr& mirror = bbt_mirror_descr;
    const bool have_main = main.block >= 0, have_mirror = mirror.block >= 0;
    if (!have_main && !have_mirror) {
        scan_markers();
        main.version = 1;
        mirror.version = 1;
        return write_pair(main, mirror);
    }
    // A copy that cannot be read is not written over the other: the caller falls back to the markers.
    if (!have_main) {
        main.version = mirror.version;
        if (int r = read_bbt(mirror); r < 0) return r;
        int r = write_bbt(main, mirror);
        return r < 0 ? r : 0;
    }
    if (int r = read_bbt(main); r < 0) return r;
    if (have_mirror && main.version == mirror.version) return 0;
    // Only the main, or two copies of different versions: the main wins, the mirror is written from it.
    mirror.version = main.version;
    int r = write_bbt(mirror, main);
    return r < 0 ? r : 0;
}

}  // namespace

extern "C" {

int nand_scan_bbt() {
    bbt_main_descr.block = -1;
    bbt_mirror_descr.block = -1;
    BBT_EXIST = 0;
    int r = bbt_load_or_build();
    BBT_EXIST = 1;
    return r;
}

int nand_has_bbt() {
    if (BBT_EXIST != -1) return BBT_EXIST;
    BBT_EXIST = 0;
    const int found_main = search_bbt(bbt_main_descr);
    const int found_mirror = search_bbt(bbt_mirror_descr);
    if (!found_main && !found_mirror) return 0;
    if (bbt_load_or_build() < 0) return 0;
    BBT_EXIST = 1;
    return 1;
}

bb_kind nand_isbad_bbt(u32 block) {
    if (block >= covered_blocks()) return BB_KIND_GOOD;
    return bbt_core::kind(bbt_core::entry(bbt, block));
}

void nand_update_bbt(u32 mark_block, u32 clear_block, u32 flags) {
    ++bbt_main_descr.version;
    ++bbt_mirror_descr.version;
    const u32 n = covered_blocks();
    if (flags & BBT_REQ_CLEAR) {
        if (clear_block < n) bbt_core::clear_entry(bbt, clear_block);
    } else if (mark_block < n) {
        bbt_core::or_entry(bbt, mark_block, (flags & BBT_REQ_LATE) ? BBT_ENTRY_LATE : BBT_ENTRY_INITIAL);
    }
    (void)write_pair(bbt_main_descr, bbt_mirror_descr);
}

int nand_erase_bbt() {
    search_bbt(bbt_main_descr);
    search_bbt(bbt_mirror_descr);
    // The copies' blocks are erased without the table bookkeeping, which would write a copy straight back.
    const bbt_descr* const copies[] = {&bbt_main_descr, &bbt_mirror_descr};
    for (const bbt_descr* d : copies)
        if (d->block >= 0)
            if (int r = nand_erase_block_raw(static_cast<u32>(d->block)); r != 0) return r;
    uart_putstr("Erase BBT done!\n\r");
    return 0;
}

int nand_show_bbt() {
    for (u32 b = 0; b < flnand.blocks_per_bank; ++b)
        if (nand_isbad_bbt(b) != BB_KIND_GOOD) {
            uart_putstr("Bad block found at ");
            uart_putdec(b);
            uart_putstr("\r\n");
        }
    return 0;
}

}  // extern "C"
