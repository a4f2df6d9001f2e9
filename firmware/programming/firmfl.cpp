// firmfl: the firmware programming library (see firmfl.h). Reaches the NAND only through the driver's page,
// spare, erase and bad-block operations and the sector media only through the sector layer; prints its own lines.
#include "programming/firmfl.h"

#include <string.h>

#include "clock/util.h"
#include "nand/nand.h"
#include "nand/nand_bbt.h"
#include "programming/crc32.h"
#include "programming/partition.h"
#include "retry.h"
#include "sdmmc/sm.h"
#include "src/bld/uart.h"

extern "C" {
constinit fw_prog_log_t fw_prog_log = {};
alignas(32) constinit u8 check_buf[FLPROG_BUF_SIZE] = {};
alignas(32) constinit u8 page_data[FLPROG_BUF_SIZE] = {};
}

namespace {

constexpr u32 SPARE_MAX = 64;
constexpr char STR_TRY_TO_PROGRAM[] = "Try to program...\r\n";
// The last page of a source that ends inside it (and its spare group) goes through this buffer, filled with 0xff
// past the source, so no read reaches past the source and the page's tail is always the same.
alignas(32) constinit u8 tail_page[NAND_PAGE_2048 + SPARE_MAX] = {};

// Page sizes whose pages, spare areas and staging fit the buffers of this module.
bool page_geometry_ok() {
    return (flnand.main_size == NAND_PAGE_512 || flnand.main_size == NAND_PAGE_2048) &&
           flnand.spare_size <= flnand.main_size / 32 && flnand.pages_per_block != 0;
}

bool factory_bad(u32 block) { return nand_is_bad_block(block) == BB_KIND_INITIAL; }
bool any_bad(u32 block) { return nand_is_bad_block(block) != BB_KIND_GOOD; }

void put_block_page(const char* text, u32 block, u32 page) {
    uart_putstr(text);
    uart_putdec(block);
    uart_putstr(", page ");
    uart_putdec(page);
    uart_putstr(">\r\n");
}

void put_block_line(const char* text, u32 block) {
    uart_putstr(text);
    uart_putdec(block);
    uart_putstr(">\r\n");
}

// The page source at `pos`: the source itself when `need` bytes are left, else the tail buffer.
const u8* page_source(const u8* src, u32 len, u32 pos, u32 need) {
    if (len - pos >= need) return src + pos;
    memset(tail_page, 0xff, sizeof tail_page);
    memcpy(tail_page, src + pos, len - pos);
    return tail_page;
}

// One page of the general loop: program, read back, compare; with the spare option also the free spare bytes.
// Returns the failing step's text, or nullptr.
const char* program_page(u32 block, u32 page, const u8* data, bool with_spare) {
    u32 main = flnand.main_size;
    if (nand_prog_pages(block, page, 1, data) < 0) return "program failed. <block ";
    if (nand_read_pages(block, page, 1, check_buf, 1) < 0) return "read failed. <block ";
    if (memcmp(data, check_buf, main) != 0) return "check failed. <block ";
    if (!with_spare) return nullptr;
    if (nand_fill_oob(data + main, page_data, main, flnand.spare_size) < 0) return "fill oob failed. <block ";
    if (nand_prog_spare(block, page, 1, page_data) < 0) return "program spare failed. <block ";
    if (nand_read_spare(block, page, 1, check_buf) < 0) return "read spare failed. <block ";
    if (memcmp_oob(page_data, check_buf, main) != 0) return "oob check failed. <block ";
    return nullptr;
}

// A factory-bad block is passed over with its report.
bool passed_over(u32 block) {
    if (!factory_bad(block)) return false;
    output_bad_block(block, static_cast<int>(BB_KIND_INITIAL));
    return true;
}

// The source of a programming loop: each usable block takes pages from `consumed` on until the block or the
// source ends. A failed page step prints its line and leaves `consumed` where the block began.
struct block_writer {
    const u8* src;
    u32 len;
    u32 step;  // source bytes per page
    bool with_spare;
    u32 consumed = 0;
    bool complete = false;

    bool program(u32 block) {
        u32 pos = consumed;
        for (u32 p = 0; p < flnand.pages_per_block; ++p) {
            if (const char* failed = program_page(block, p, page_source(src, len, pos, step), with_spare)) {
                put_block_page(failed, block, p);
                return false;
            }
            pos += step;
            if (pos >= len) {
                complete = true;
                break;
            }
        }
        consumed = pos;
        return true;
    }
};

// No block after `block` up to `end` that the loop would use: it passes over factory-bad blocks only.
bool last_usable(u32 block, u32 end) {
    for (u32 b = block + 1; b < end; ++b)
        if (!factory_bad(b)) return false;
    return true;
}

// Takes one of the writes left to a block of the table write that it cannot leave behind (null: the loop leaves
// every failed block behind): true, with "Try to program...", when one is left; the block is erased and written
// again.
bool write_again(u32* writes_left) {
    if (!writes_left || *writes_left <= 1) return false;
    --*writes_left;
    uart_putstr(STR_TRY_TO_PROGRAM);
    return true;
}

enum class block_write { written, erased, failed, unerased };

// One pass over usable `block`: erased, then written with the source's next pages unless the source is complete.
block_write erase_and_write(block_writer& w, u32 block) {
    if (nand_erase_block(block) < 0) return block_write::unerased;
    if (w.complete) return block_write::erased;
    return w.program(block) ? block_write::written : block_write::failed;
}

// The general loop. A block that fails is retired (marked bad) and the source goes on into the next one. With
// `table_writes` (the table write's budget), a block it cannot leave behind is erased and written again instead,
// while more than one of those writes is left (one less each time): the last block the loop would use, since no
// block behind it could take the source, and a block whose marking fails, since a reader takes an unmarked block
// first.
int prog_block_loop(const u8* src, u32 len, u32 start_block, u32 block_count, flprog_progress progress,
                    u32* table_writes) {
    if (start_block >= start_block + block_count) {
        uart_putstr(FLPROG_STR_NO_SPACE);
        return FLPROG_ERR_PROGRAM;
    }
    if (!page_geometry_ok()) return FLPROG_ERR_PROGRAM;
    const bool with_spare = flnand.image_has_spare & 1;
    block_writer w{src, len, flnand.main_size + (with_spare ? flnand.spare_size : 0), with_spare};
    const u32 end = start_block + block_count;

    for (u32 b = start_block; b < end; ++b) {
        if (passed_over(b)) continue;
        for (;;) {
            const block_write r = erase_and_write(w, b);
            if (r == block_write::erased) break;
            if (r == block_write::written) {
                report_progress(progress, len, w.consumed);
                break;
            }
            if (r == block_write::unerased) put_block_line("erase failed. <block ", b);
            if (!w.complete && last_usable(b, end) && write_again(table_writes)) continue;
            if (r == block_write::unerased) uart_putstr("Try next block...\r\n");
            if (nand_mark_bad_block(b) < 0) {
                // Past the end of the source a block that can be neither erased nor marked holds none of it:
                // what was written and verified stands (a partition table written before it keeps its meta block).
                if (w.complete) break;
                if (write_again(table_writes)) continue;
                return FLPROG_ERR_PROGRAM;
            }
            if (r == block_write::failed) output_bad_block(b, static_cast<int>(nand_is_bad_block(b)));
            break;
        }
    }
    if (w.complete) return FLPROG_OK;
    uart_putstr(FLPROG_STR_NO_SPACE);
    return FLPROG_ERR_PROGRAM;
}

// A NAND boot whose geometry this module can stage.
bool nand_target(u32 boot) { return (boot & BOOT_DEV_NAND) && page_geometry_ok(); }

// First good block of partition 1 at or after `from` (any bad kind is passed over); false when none is left.
bool next_good_ptb_block(u32 from, u32* block) {
    u32 end = flnand.part_start_block[PART_PTB] + flnand.part_block_count[PART_PTB];
    for (u32 b = from; b < end; ++b)
        if (!any_bad(b)) {
            *block = b;
            return true;
        }
    return false;
}

// Pages first .. first+pages-1 of `block` into page_data, one page at a time, each read up to READ_TRIES
// times: true when all have read.
bool read_record_pages(u32 block, u32 first, u32 pages) {
    const u32 main = flnand.main_size;
    for (u32 p = 0; p < pages; ++p)
        if (read_tries(READ_TRIES, [=] { return nand_read_pages(block, first + p, 1, page_data + p * main, 1); }) != 0)
            return false;
    return true;
}

// `len` bytes of a record on the card from `sector` into page_data, the read made up to READ_TRIES times: the
// sector read's result. A failed multi-block read leaves the card stopped and ready for the next try.
int read_sm_record(u32 sector, u32 len) {
    return read_tries(READ_TRIES, [=] { return sm_read_sector(sector, page_data, static_cast<int>(len)); });
}

// Reads `len` bytes from byte `offset` of the first good block of partition 1 whose pages all read, through
// page_data, into `dst`. -1 when no block of the range gives them.
// With `holds`, which tells a record from blank bytes, two more rules apply. Once a page of a block has failed to
// read, the next block that reads counts only when it holds the record: every table write erases the good blocks
// behind the one it used, so the block after the table's is normally blank, and blank bytes must not pass for
// the record. And when no page has failed and the first good block is blank (or there is none), the blocks
// passed over as bad before it are read too, and the first of them that holds the record gives it: the table
// is written into the first usable block, so a blank block behind bad ones means that the last table written
// lies in a block taken as bad since (its spare areas could not be read at this run's start, or its erase
// failed), and an empty table in its place would lose every entry. Each table goes to the block above the one
// retired before it, so those blocks are read from the nearest below the first good block (from the last block
// of the range when none is good) downward: the first that holds the record holds the newest one.
int read_ptb_block(u32 offset, u32 len, u8* dst, bool (*holds)(const u8*) = nullptr) {
    const u32 main = flnand.main_size, first = offset / main, pages = (len + main - 1) / main;
    const u32 start = flnand.part_start_block[PART_PTB], end = start + flnand.part_block_count[PART_PTB];
    u32 good = start;
    bool found = false, page_failed = false;
    for (; next_good_ptb_block(good, &good); ++good) {
        if (read_record_pages(good, first, pages)) {
            found = true;
            break;
        }
        page_failed = true;
    }
    if (found && (!holds || holds(page_data))) {
        memcpy(dst, page_data, len);
        return 0;
    }
    if (page_failed || !holds) return -1;
    if (found) memcpy(dst, page_data, len);
    for (u32 bad = found ? good : end; bad-- > start;)
        if (any_bad(bad) && read_record_pages(bad, first, pages) && holds(page_data)) {
            memcpy(dst, page_data, len);
            return 0;
        }
    return found ? 0 : -1;
}

// After the meta block failed behind the table: true when the table's block is the last good one of partition 1
// and has a write left, which it takes (write_again); `block` is then that block, where the table and the meta
// block go again, since no block behind it could take them.
bool table_block_to_rewrite(u32* block, u32* writes_left) {
    const u32 start = flnand.part_start_block[PART_PTB], end = start + flnand.part_block_count[PART_PTB];
    return next_good_ptb_block(start, block) && last_usable(*block, end) && write_again(writes_left);
}

enum class behind_table { written, no_block, differs };

// Programs `len` bytes of page_data at byte `offset` of the first good block of partition 1 (no erase: the
// table write left those pages erased), reads them back into page_data and compares them with `image`.
behind_table write_behind_table(u32 offset, u32 len, const u8* image) {
    u32 b = 0;
    if (!next_good_ptb_block(flnand.part_start_block[PART_PTB], &b)) return behind_table::no_block;
    u32 main = flnand.main_size;
    (void)nand_prog_pages(b, offset / main, len / main, page_data);
    memset(page_data, 0, FLPROG_BUF_SIZE);
    (void)read_record_pages(b, offset / main, len / main);
    return memcmp(page_data, image, len) == 0 ? behind_table::written : behind_table::differs;
}

// ---- media-partition layout, inside the meta-block build ----

void mark_no_space(u32 id, int log_status, u32 size) {
    fw_prog_log.record[id].status = log_status;
    __ramwright_result.part_status[id] = (RESULT_NO_SPACE << PART_STATUS_CODE_SHIFT) | (size & PART_STATUS_LEN_MASK);
}

void put_need(u32 missing, u32 block_bytes, const char* name) {
    uart_putstr("Need ");
    uart_putdec(missing);
    uart_putstr(" more blocks (");
    uart_putdec(block_bytes * missing);
    uart_putstr(" bytes) for ");
    uart_putstr(name);
    uart_putstr(" partition.\r\n");
}

media_layout run_media_layout() {
    u32 total = flnand.banks * flnand.blocks_per_bank;
    u32 used = 0;
    for (u32 id = 0; id < PART_FW_COUNT; ++id) used += flnand.part_block_count[id];
    u32 block_bytes = flnand.pages_per_block * flnand.main_size;
    layout_blocks blocks{nullptr, [](void*, u32 b) { return any_bad(b); },
                         [](void*, u32 b) { return factory_bad(b); }};
    media_layout L = compute_media_layout(total, used, block_bytes, blocks);

    struct {
        layout_failure f;
        u32 id;
        int status;
        u32 size;
        const char* name;
    } const marks[] = {{layout_failure::cal, PART_CAL, FLPROG_ERR_CAL_SPACE, PART_SIZE_CAL, "CAL"},
                       {layout_failure::prf, PART_PRF, FLPROG_ERR_PRF_SPACE, PART_SIZE_PRF, "PRF"},
                       {layout_failure::raw, PART_RAW, FLPROG_ERR_RAW_SPACE, PART_SIZE_RAW, "RAW"}};
    if (L.failure == layout_failure::no_space) {
        uart_putstr("Exceed ");
        uart_putdec(L.missing);
        uart_putstr(" blocks. No space for media partition!\r\n");
        mark_no_space(PART_CAL, FLPROG_ERR_CAL_SPACE, PART_SIZE_CAL);
    }
    for (const auto& m : marks) {
        if (L.failure != m.f) continue;
        put_need(L.missing, block_bytes, m.name);
        mark_no_space(m.id, m.status, m.size);
        uart_putstr("Warning: Partition overlapped!!\r\n");
    }
    return L;
}

bool on_nand(u32 dev) { return dev == PART_DEV_NAND || dev == PART_DEV_NAND_ALT; }

// Blocks first .. first+count-1 share a block with a firmware partition (ids 0..14) as the map lays them out now.
bool overlaps_firmware(u32 first, u32 count) {
    for (u32 id = 0; id < PART_FW_COUNT; ++id) {
        u32 s = flnand.part_start_block[id], c = flnand.part_block_count[id];
        if (count != 0 && c != 0 && first < s + c && s < first + count) return true;
    }
    return false;
}

void put_named(const char* before, u32 id, const char* after) {
    uart_putstr(before);
    uart_putstr(g_part_str[id]);
    uart_putstr(after);
}

// Sector 1 of a sector-media boot: the boot parameters, padded with zeros to a whole sector.
alignas(32) constinit u8 boot_param_sector[SM_SECTOR_SIZE] = {};
static_assert(sizeof(sm_boot_param) <= sizeof boot_param_sector);

}  // namespace

extern "C" {

// ---- console reports -------------------------------------------------------------------------------------------

void output_report(const char* name, u32 status) {
    if ((status & PART_STATUS_LEN_MASK) == 0) return;
    uart_putstr(name);
    uart_putstr(":\t");
    uart_putstr(status >> PART_STATUS_CODE_SHIFT ? "*** FAILED! ***\r\n" : "success\r\n");
}

void output_failure(int rc) {
    if (rc == 0) {
        uart_putstr("\r\n");
        uart_putstr(FLPROG_ERR_STR[0]);
        uart_putstr("\r\n");
        return;
    }
    u32 index = static_cast<u32>(rc < 0 ? -rc : rc);
    uart_putstr("\r\nfailed: (");
    if (index < FLPROG_ERR_STR_COUNT) {
        uart_putstr(FLPROG_ERR_STR[index]);
    } else {
        uart_putstr("error code ");
        if (rc < 0) uart_putstr("-");
        uart_putdec(index);
    }
    uart_putstr(")!\r\n");
}

void output_bad_block(u32 block, int kind) {
    const char* what = (kind & 1) ? "initial bad block. <block "
                       : (kind & 2) ? "late developed bad block. <block "
                                    : "other bad block. <block ";
    put_block_line(what, block);
    uart_putstr("Try next block...\r\n");
}

int output_progress(u32 percent) {
    uart_putstr("progress: ");
    uart_putdec(percent);
    uart_putstr("%\r");
    return 0;
}

void output_header(const partimg_header* h) {
    u32 ver = hdr_get(h, HDR_VER_NUM), date = hdr_get(h, HDR_VER_DATE);
    uart_putstr("\tcrc32:\t\t0x");
    uart_puthex(hdr_get(h, HDR_CRC32));
    uart_putstr("\r\n\tver_num:\t");
    uart_putdec(ver >> 16);
    uart_putstr(".");
    uart_putdec(ver & 0xffff);
    uart_putstr("\r\n\tver_date:\t");
    uart_putdec(date >> 16);
    uart_putstr("/");
    uart_putdec((date >> 8) & 0xff);
    uart_putstr("/");
    uart_putdec(date & 0xff);
    uart_putstr("\r\n\timg_len:\t");
    uart_putdec(hdr_get(h, HDR_IMG_LEN));
    uart_putstr("\r\n\tmem_addr:\t0x");
    uart_puthex(hdr_get(h, HDR_MEM_ADDR));
    uart_putstr("\r\n\tflag:\t\t0x");
    uart_puthex(hdr_get(h, HDR_FLAG));
    uart_putstr("\r\n\tmagic:\t\t0x");
    uart_puthex(hdr_get(h, HDR_MAGIC));
    uart_putstr("\r\n");
}

// ---- validation ------------------------------------------------------------------------------------------------

int flprog_validate_image(const partimg_header* h, u32 length) {
    image_check r = check_image(h, length);
    switch (r.rc) {
        case FLPROG_ERR_MAGIC: uart_putstr("wrong magic!\r\n"); return r.rc;
        case FLPROG_ERR_VER_NUM: uart_putstr("invalid version!\r\n"); return r.rc;
        case FLPROG_ERR_VER_DATE: uart_putstr("invalid date!\r\n"); return r.rc;
        case FLPROG_ERR_LENGTH: uart_putstr("image length is bigger than the linked image!\r\n"); return r.rc;
        default: break;
    }
    uart_putstr("verifying image crc ... ");
    if (r.rc == FLPROG_OK) {
        uart_putstr("done\r\n");
        return FLPROG_OK;
    }
    uart_putstr("0x");
    uart_puthex(r.crc);
    uart_putstr(" != 0x");
    uart_puthex(hdr_get(h, HDR_CRC32));
    uart_putstr(" failed!\r\n");
    return r.rc;
}

// ---- NAND programming loops ------------------------------------------------------------------------------------

int nand_prog_block_loop(const u8* src, u32 len, u32 start_block, u32 block_count, flprog_progress progress) {
    return prog_block_loop(src, len, start_block, block_count, progress, nullptr);
}

int nand_prog_block_loop_ns(const u8* src, u32 len, u32 start_block, u32 block_count, flprog_progress progress) {
    if (start_block >= start_block + block_count) return FLPROG_ERR_PROGRAM;
    if (!page_geometry_ok()) return FLPROG_ERR_PROGRAM;
    block_writer w{src, len, flnand.main_size, false};

    for (u32 b = start_block; b < start_block + block_count; ++b) {
        if (passed_over(b)) continue;
        if (nand_erase_block(b) < 0) {
            put_block_line("erase failed. <block ", b);
            uart_putstr(STR_TRY_TO_PROGRAM);
        }
        if (w.complete) continue;
        if (!w.program(b)) return FLPROG_ERR_PROGRAM;
        report_progress(progress, len, w.consumed);
    }
    return w.complete ? FLPROG_OK : FLPROG_ERR_PROGRAM;
}

// ---- sector-media programming loop -----------------------------------------------------------------------------

static_assert(SM_LOOP_SECTORS_PER_CHUNK * SM_SECTOR_SIZE == FLPROG_BUF_SIZE);

int sm_prog_sector_loop(const u8* src, u32 len, u32 start_sector, u32 sector_count, flprog_progress progress) {
    static constexpr sector_loop_io io{sm_write_sector, sm_read_sector, uart_putstr, uart_putdec};
    return sector_loop(io, check_buf, page_data, src, len, start_sector, sector_count, progress);
}

// ---- image programming -----------------------------------------------------------------------------------------

int flprog_prog(int id, partimg_header* image, u32 length) {
    u32 boot = rct_boot_from();
    if (id < 0 || id > static_cast<int>(PART_ADC) || id == static_cast<int>(PART_PTB)) return FLPROG_ERR_MAGIC;
    prog_log_record& rec = fw_prog_log.record[id];
    rec.started = 1;
    u32 flag = length >= PARTIMG_HEADER_SIZE ? hdr_get(image, HDR_FLAG) : 0;  // no header word past the image
    flnand.image_has_spare = (flag & IMG_FLAG_HAS_SPARE) ? 1 : 0;

    uart_putstr("program ");
    uart_putstr(g_part_str[id]);
    enum { PROM, SDMMC, NAND } target;
    bool sm = (boot & BOOT_DEV_SM_MASK) || g_part_dev[id] == PART_DEV_SM;
    bool prom = id == static_cast<int>(PART_BST) && (boot & BOOT_DEV_SPI);
    if (prom) {
        uart_putstr(" to PROM ...\r\n");
        target = PROM;
    } else if (sm) {
        if (!sm_is_init()) return FLPROG_ERR_MAGIC;  // no card: the open line is ended by the verdict
        uart_putstr(" to SDMMC ...\r\n");
        target = SDMMC;
    } else if (boot & BOOT_DEV_NAND) {
        uart_putstr(" to NAND flash ...\r\n");
        target = NAND;
    } else {
        return FLPROG_ERR_MAGIC;
    }

    int rc = flprog_validate_image(image, length);
    if (rc < 0) return rc;

    u32 img_len = hdr_get(image, HDR_IMG_LEN);
    if (id == static_cast<int>(PART_BST)) {
        if (target == PROM) return FLPROG_ERR_MAGIC;
        if (img_len > PART_SIZE_BST) {
            uart_putstr("bst length is bigger than 2048\r\n");
            uart_putstr("It may be caused by nand and nor drivers compiled into bst at the same time\r\n");
            return FLPROG_ERR_LENGTH;
        }
    } else {
        u32 sizes[PART_FW_COUNT];
        get_part_size(sizes);
        if (img_len > sizes[id]) {
            uart_putstr(g_part_str[id]);
            uart_putstr(" length is bigger than partition\r\n");
            return FLPROG_ERR_LENGTH;
        }
    }

    const u8* body = reinterpret_cast<const u8*>(image) + PARTIMG_HEADER_SIZE;
    if (target == SDMMC) {
        const sm_part* part = sm_get_part(id);
        if (id == static_cast<int>(PART_BST)) (void)sdmmc_prog_bootp();
        rc = sm_prog_sector_loop(body, img_len, part->start_sector, part->sector_count, output_progress);
        if (id == static_cast<int>(PART_BST)) (void)sdmmc_prog_accp();
    } else {
        u32 start = flnand.part_start_block[id], count = flnand.part_block_count[id];
        rc = id == static_cast<int>(PART_BST) ? nand_prog_block_loop_ns(body, img_len, start, count, output_progress)
                                              : nand_prog_block_loop(body, img_len, start, count, output_progress);
    }

    alignas(4) u8 table[PTB_SIZE];
    if (rc != 0) {
        int g = flprog_get_part_table(table);
        if (g < 0) return g;
        rec.status = g;
        rec.fail_count += 1;
        int s = flprog_set_part_table(table);
        if (s < 0) return s;
        return rc;
    }

    u8 entry[PTB_ENTRY_SIZE];
    ptb_entry_from_header(entry, image);
    int g = flprog_get_part_table(table);
    if (g < 0) uart_putstr("Can't get ptb, erase it\r\n");
    ptb_sanitize_result san = ptb_sanitize(table);
    if (san != ptb_sanitize_result::clean) {
        uart_putstr("PTB on flash is outdated, sanitizing ...\r\n");
        if (san == ptb_sanitize_result::kept_dev_info) uart_putstr("keep net device info ...\r\n");
    }
    memcpy(table + id * PTB_ENTRY_SIZE, entry, PTB_ENTRY_SIZE);
    flprog_get_dev_param(table);
    rec.fail_count = 0;
    rec.status = g;
    int s = flprog_set_part_table(table);
    if (s != 0) return s;

    if (flag & IMG_FLAG_ERASE_ANDROID) {
        int e13 = flprog_erase_partition(PART_ADD);
        int e14 = flprog_erase_partition(PART_ADC);
        if (e13 != 0 || e14 != 0) {
            uart_putstr("Erase Android partitions failed\r\n");
            return e13 != 0 ? e13 : e14;
        }
    }
    return FLPROG_OK;
}

// ---- partition table -------------------------------------------------------------------------------------------

int flprog_get_part_table(u8 buf[PTB_SIZE]) {
    u32 boot = rct_boot_from();
    int r = -1;
    if (boot & BOOT_DEV_SM_MASK) {
        r = read_sm_record(sm_get_part(PART_PTB)->start_sector, PTB_SIZE);
        if (r >= 0) memcpy(buf, page_data, PTB_SIZE);
    } else if (nand_target(boot)) {
        r = read_ptb_block(0, PTB_SIZE, buf, ptb_holds_table);
    }
    if (r >= 0) return r;
    uart_putstr("Get ptb failed\r\n");
    memset(buf, 0xff, PTB_SIZE);
    return FLPROG_ERR_GET_PTB;
}

int flprog_set_part_table(u8 table[PTB_SIZE]) {
    u32 boot = rct_boot_from();
    ptb_repair(table);
    // A block of partition 1 that the table cannot leave behind (the last one left to it, or one whose marking
    // fails) takes READ_TRIES writes of the table and meta block in all before the write gives up: leaving it
    // would leave no table where a reader looks.
    u32 start = flnand.part_start_block[PART_PTB], count = flnand.part_block_count[PART_PTB];
    u32 table_writes = READ_TRIES;
    for (;;) {
        memset(page_data, 0, FLPROG_BUF_SIZE);
        memcpy(page_data, table, PTB_SIZE);
        u32 saved = flnand.image_has_spare;
        flnand.image_has_spare = 0;
        int r = -1;
        if (boot & BOOT_DEV_SM_MASK) {
            const sm_part* part = sm_get_part(PART_PTB);
            r = sm_prog_sector_loop(page_data, PTB_SIZE, part->start_sector, part->sector_count, nullptr);
        } else if (nand_target(boot)) {
            r = prog_block_loop(page_data, PTB_SIZE, start, count, nullptr, &table_writes);
        }
        flnand.image_has_spare = saved;
        if (r < 0) {
            uart_putstr("Set ptb failed\r\n");
            return FLPROG_ERR_SET_PTB;
        }
        int m = flprog_set_meta();
        if (m != FLPROG_ERR_SET_META || (boot & BOOT_DEV_SM_MASK) || !table_block_to_rewrite(&start, &table_writes))
            return m;
        count = 1;  // that block alone: the table and the meta block again
    }
}

// ---- meta block ------------------------------------------------------------------------------------------------

int flprog_set_meta() {
    u32 boot = rct_boot_from();
    bool any_nand = false;
    for (u32 id = 0; id < PART_COUNT; ++id) any_nand |= on_nand(g_part_dev[id]);
    media_layout L{};
    if (any_nand) L = run_media_layout();

    u32 start[PART_COUNT], count[PART_COUNT];
    for (u32 id = 0; id < PART_COUNT; ++id) {
        u32 dev = g_part_dev[id];
        start[id] = count[id] = 0;
        if (on_nand(dev)) {
            if (id >= MP_FIRST_ID) {
                flnand.part_start_block[id] = L.part[id - MP_FIRST_ID].start;
                flnand.part_block_count[id] = L.part[id - MP_FIRST_ID].count;
            }
            start[id] = flnand.part_start_block[id];
            count[id] = flnand.part_block_count[id];
        } else if (dev == PART_DEV_SM) {
            start[id] = sm_get_part(static_cast<int>(id))->start_sector;
            count[id] = sm_get_part(static_cast<int>(id))->sector_count;
        }
    }
    alignas(4) u8 image[META_SIZE];
    meta_build(image, g_part_str, start, count, g_part_dev);
    memset(page_data, 0, FLPROG_BUF_SIZE);
    memcpy(page_data, image, META_SIZE);

    if (boot & BOOT_DEV_SM_MASK) return FLPROG_OK;
    if (nand_target(boot)) {
        behind_table w = write_behind_table(META_OFFSET, META_SIZE, image);
        if (w != behind_table::differs) return FLPROG_OK;
    }
    uart_putstr("set meta failed\r\n");
    return FLPROG_ERR_SET_META;
}

int flprog_get_meta(u8 buf[META_SIZE]) {
    u32 boot = rct_boot_from();
    int r = -1;
    if (boot & BOOT_DEV_SM_MASK) {
        if (G_smdev.sector_size != 0) {
            r = read_sm_record(sm_get_part(PART_PTB)->start_sector + META_OFFSET / G_smdev.sector_size, META_SIZE);
            if (r >= 0) memcpy(buf, page_data, META_SIZE);
        }
    } else if (nand_target(boot)) {
        r = read_ptb_block(META_OFFSET, META_SIZE, buf);
    }
    if (r >= 0) return r;
    uart_putstr("Get meta failed\r\n");
    memset(buf, 0xff, META_SIZE);
    return FLPROG_ERR_GET_META;
}

int flprog_update_part_info_from_meta() {
    if ((rct_boot_from() & BOOT_DEV_FLNAND_MASK) == 0) return FLPROG_OK;
    alignas(4) u8 meta[META_SIZE];
    memset(meta, 0, sizeof meta);
    int r = flprog_get_meta(meta);
    if (r < 0) return r;
    u32 total = flnand.banks * flnand.blocks_per_bank;
    for (u32 id = 0; id < PART_COUNT; ++id) {
        u32 start = 0, count = 0;
        if (on_nand(g_part_dev[id]) && meta_record(meta, id, total, &start, &count)) {
            flnand.part_start_block[id] = start;
            flnand.part_block_count[id] = count;
        }
    }
    return FLPROG_OK;
}

// ---- programming log -------------------------------------------------------------------------------------------

int flprog_set_fw_prog_log() {
    u32 boot = rct_boot_from();
    prog_log_set_names(&fw_prog_log, g_part_str);
    memset(page_data, 0, FLPROG_BUF_SIZE);
    memcpy(page_data, &fw_prog_log, FW_PROG_LOG_SIZE);
    if (!(boot & BOOT_DEV_SM_MASK) && nand_target(boot) &&
        write_behind_table(FW_PROG_LOG_OFFSET, FW_PROG_LOG_SIZE, reinterpret_cast<const u8*>(&fw_prog_log)) ==
            behind_table::written)
        return FLPROG_OK;
    uart_putstr("Set log failed.\r\n");
    return FLPROG_ERR_SET_LOG;
}

int flprog_get_fw_prog_log(u8 buf[FW_PROG_LOG_SIZE]) {
    u32 boot = rct_boot_from();
    if (!(boot & BOOT_DEV_SM_MASK) && nand_target(boot) && read_ptb_block(FW_PROG_LOG_OFFSET, FW_PROG_LOG_SIZE, buf) == 0)
        return FLPROG_OK;
    uart_putstr("Get log failed.\r\n");
    memset(buf, 0, FW_PROG_LOG_SIZE);
    return FLPROG_ERR_GET_LOG;
}

// ---- partition erase -------------------------------------------------------------------------------------------

int flprog_erase_partition(int id) {
    if (id < 0 || id > static_cast<int>(PART_ALL)) return FLPROG_ERR_MAGIC;
    u32 boot = rct_boot_from();
    uart_putstr("erase ");
    uart_putstr(g_part_str[id]);
    uart_putstr(" ... \r\n");

    enum { NAND, SM } dev;
    u32 code = id < static_cast<int>(PART_COUNT) ? get_part_dev(static_cast<u32>(id)) : PART_DEV_NONE;
    if (on_nand(code)) {
        dev = NAND;
    } else if (code == PART_DEV_SM) {
        dev = SM;
    } else if (code != PART_DEV_NONE) {
        return FLPROG_ERR_MAGIC;
    } else if (boot & BOOT_DEV_SM_MASK) {
        dev = SM;
    } else if (boot & BOOT_DEV_NAND) {
        dev = NAND;
    } else {
        return FLPROG_ERR_MAGIC;
    }

    int status = 0;
    if (dev == NAND) {
        alignas(4) u8 meta[META_SIZE];
        int r = flprog_get_meta(meta);
        if (r < 0) return r;
        u32 total = flnand.banks * flnand.blocks_per_bank;
        u32 first = 0, n = 0;
        if (id == static_cast<int>(PART_ALL)) {
            n = total;
        } else if (id >= static_cast<int>(MP_FIRST_ID)) {
            // The stored record is untrusted: it must be sealed and lie inside the device, and a media partition
            // that did not fit is recorded over the firmware, which its erase must never reach.
            if (!meta_record(meta, static_cast<u32>(id), total, &first, &n)) {
                put_named("stored range of ", static_cast<u32>(id), " is not usable\r\n");
                return FLPROG_ERR_GET_META;
            }
            if (overlaps_firmware(first, n)) {
                put_named("stored range of ", static_cast<u32>(id), " overlaps the firmware partitions\r\n");
                return FLPROG_ERR_MAGIC;
            }
        } else {
            first = flnand.part_start_block[id];
            n = flnand.part_block_count[id];
        }
        for (u32 b = first; b < first + n; ++b) {
            if (passed_over(b)) continue;
            if (nand_erase_block(b) < 0) {
                put_block_line(" failed! <block ", b);
                if (nand_mark_bad_block(b) < 0) return FLPROG_ERR_PROGRAM;
            }
            status = 0;
        }
    } else {
        struct area {
            u32 start, count;
        } areas[2] = {};
        if (id == static_cast<int>(PART_ALL)) {
            uart_putstr("stage 2: ");
            uart_putstr("sector-media...\r\n");
            uart_putstr("erase all partitions in sector-media except STG partition\r\n");
            for (int p = 0; p <= static_cast<int>(PART_STG2); ++p) areas[0].count += sm_get_part(p)->sector_count;
            const sm_part* prf = sm_get_part(PART_PRF);
            const sm_part* cal = sm_get_part(PART_CAL);
            areas[1] = prf->sector_count ? area{prf->start_sector, prf->sector_count + cal->sector_count}
                                         : area{cal->start_sector, cal->sector_count};
        } else {
            if (id == static_cast<int>(PART_BST)) uart_putstr("stage 2: ");
            uart_putstr("sector-media...\r\n");
            areas[0] = {sm_get_part(id)->start_sector, sm_get_part(id)->sector_count};
        }
        u32 sum = areas[0].count + areas[1].count, done = 0;
        for (const area& a : areas) {
            for (u32 off = 0; off < a.count;) {
                u32 n = a.count - off < SM_ERASE_STEP ? a.count - off : SM_ERASE_STEP;
                // The first run that fails is the result: later runs that succeed do not make the partition erased.
                int rc = sm_erase_sector(a.start + off, n);
                if (rc < 0) {
                    uart_putstr("failed!\r\n");
                    if (status == 0) status = rc;
                }
                off += n;
                done += n;
                output_progress(erase_percent(done, sum));
            }
        }
        uart_putstr("\r\n");
    }

    if (status == 0 && id != static_cast<int>(PART_ALL) && id != static_cast<int>(PART_PTB)) {
        alignas(4) u8 table[PTB_SIZE];
        if (flprog_get_part_table(table) < 0) uart_putstr("Can't get ptb, erase it\r\n");
        memset(table + id * PTB_ENTRY_SIZE, 0xff, PTB_ENTRY_SIZE);
        int s = flprog_set_part_table(table);
        if (s < 0) {
            uart_putstr("unable to update PTB!\r\n");
            return s;
        }
        status = s;
    }
    if (status >= 0) {
        if (flnand.part_block_count[PART_BST] != 0) uart_putstr("done\r\n");
        if (sm_get_part(PART_BST)->sector_count != 0) uart_putstr("done\r\n");
    }
    return status;
}

void output_media_failure() {
    for (u32 id = PART_RAW; id <= PART_CAL; ++id) {
        if (fw_prog_log.record[id].status >= 0) continue;
        put_named("\r\n", id, ":\tfailed!!\n");
        return;
    }
}

// ---- whole-firmware programming --------------------------------------------------------------------------------

int prog_firmware(const u8* file, u32 file_len) {
    u32 boot = rct_boot_from();
    memset(boot_param_sector, 0, sizeof boot_param_sector);
    u32 status[PART_FW_COUNT] = {};
    u32 sizes[PART_FW_COUNT];
    get_part_size(sizes);
    uart_putstr(STR_CONSOLE_RESET);

    // Every image is checked before anything is written: one outside the file refuses the whole file.
    fw_file_image img[PART_FW_COUNT] = {};
    int refused = 0;
    for (u32 id = 0; id < PART_FW_COUNT; ++id) {
        if (id == PART_PTB) continue;
        img[id] = fw_file_image_of(file, file_len, id);
        put_named("", id, STR_CODE_FOUND);
        if (img[id].inside) continue;
        put_named("", id, " code is not correct!\r\n");
        ++refused;
    }
    if (refused) return -refused;

    (void)nand_scan_bbt();
    auto header = [&](u32 id) { return reinterpret_cast<partimg_header*>(const_cast<u8*>(file) + img[id].begin); };

    const s32 bst_len = static_cast<s32>(img[PART_BST].length);
    if (bst_len > 0) {
        int rc = FLPROG_ERR_MAGIC;
        if (boot & BOOT_DEV_FLASH_MASK) {
            output_header(header(PART_BST));
            rc = flprog_prog(PART_BST, header(PART_BST), img[PART_BST].length);
        } else if (boot & BOOT_DEV_SM_MASK) {
            rc = create_parameter(PART_BLD, reinterpret_cast<u32*>(boot_param_sector));
            if (rc >= 0) {
                uart_putstr("program sm boot parameters\r\n");
                rc = sm_write_sector(1, boot_param_sector, SM_SECTOR_SIZE);
                uart_putstr(rc != 0 ? "failed\r\n" : "done\r\n");
            }
        }
        status[PART_BST] = part_status_word(img[PART_BST].length, rc);
        output_failure(rc);
    }

    for (u32 id = PART_BLD; id < PART_FW_COUNT; ++id) {
        const s32 len = static_cast<s32>(img[id].length);
        if (len <= 0) continue;
        int rc = FLPROG_ERR_LENGTH;  // the compared length includes the header
        if (len <= static_cast<s32>(sizes[id])) {
            output_header(header(id));
            rc = flprog_prog(static_cast<int>(id), header(id), img[id].length);
        }
        status[id] = part_status_word(img[id].length, rc);
        output_failure(rc);
    }

    uart_putstr(STR_REPORT_HEADING);
    for (u32 id = 0; id < PART_FW_COUNT; ++id) output_report(g_part_str[id], status[id]);
    output_media_failure();
    uart_putstr(STR_TERMINATED);
    return 0;
}

}  // extern "C"
