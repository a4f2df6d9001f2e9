// nand: the NAND driver. Identification against the chip records, geometry, timing and the partition block
// map; page transfers through DMA channel 0 in register mode with the controller's hardware ECC; spare
// transfers through the same channel in descriptor mode; erase; bad-block markers and marking.
//
// Every operation ends with READ STATUS. No wait has a time-out: the controller always completes a command.
// DMA buffers get range cache maintenance (clean before the engine reads memory, clean and invalidate before it
// writes memory); spare transfers use the whole-cache operations, on every poll too, so the descriptor's report
// word and the spare bytes are read from memory. The write-enable line is high only around erase and program.
#include "nand/nand.h"

#include <string.h>

#include "clock/util.h"
#include "nand/ecc.h"
#include "nand/nand_bbt.h"
#include "nand/nand_regs.h"
#include "src/bld/armcache.h"
#include "src/bld/cache.h"
#include "src/bld/gpio.h"
#include "src/bld/uart.h"
#include "src/bld/vic.h"
#include "retry.h"
#include "wait.h"

extern "C" {
constinit flnand_dev flnand = {};
constinit s32 nand_db_id = NAND_DB_DEFAULT;
// The one descriptor of every spare transfer.
constinit fio_dmadesc G_fio_dmadesc = {};
}

namespace {

// Bounce page of nand_read_data.
alignas(32) constinit u8 buffer[NAND_PAGE_2048] = {};
// Spare areas of pages 0-3 for the marker check, and one spare image for marking.
alignas(32) constinit u8 marker_buf[NAND_MARKER_PAGES * NAND_SPARE_2048] = {};
static_assert(sizeof buffer % 32 == 0 && sizeof marker_buf % 32 == 0);

u32 bus_addr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

void wait_bit(Reg<u32> r, u32 bit) {
    (void)wait_until([r, bit] { return (rd(r) & bit) != 0; });
}

// A command word (byte address OR command code) and its completion.
void nand_command(u32 word) {
    wr(NAND_COMMAND_REG, word);
    wait_bit(NAND_IRQ_STATUS_REG, 1);
    wr(NAND_IRQ_STATUS_REG, 0);
}

// READ STATUS after an erase, program or transfer: -1 when the chip reports the operation failed.
int status_step(bool clear_first) {
    if (clear_first) wr(NAND_STATUS_REG, 0);
    nand_command(NAND_CMD_READ_STATUS);
    return (rd(NAND_STATUS_REG) & 1) ? -1 : 0;
}

u32 ecc_mode() { return nand_db_id == NAND_DB_DEFAULT ? 1 : G_nand_db[nand_db_id]->ecc_mode; }

const nand_db_entry& record_in_use() { return nand_db_id == NAND_DB_DEFAULT ? nand_db_builtin : *G_nand_db[nand_db_id]; }

bool params_ok(u32 page, u32 npages, const void* buf, const char* message) {
    u32 ppb = flnand.pages_per_block;
    if (page >= ppb || npages == 0 || npages > ppb || page + npages > ppb || buf == nullptr) {
        uart_putstr(message);
        return false;
    }
    return true;
}

int spare_transfer(bool prog, u32 block, u32 page, u32 npages, u8* buf) {
    u32 count = npages * flnand.spare_size;
    fio_dmadesc& d = G_fio_dmadesc;
    d.src = prog ? bus_addr(buf) : FIO_DATA_PORT;
    d.dst = prog ? FIO_DATA_PORT : bus_addr(buf);
    d.report_addr = bus_addr(&d.report);
    d.attr = prog ? DESC_ATTR_MEM_TO_FLASH : DESC_ATTR_FLASH_TO_MEM;
    d.report = 0;
    d.next = 0;
    d.count = count;
    if (prog) {
        _clean_d_cache();
        gpio_set(NAND_WE_GPIO);
    } else {
        _clean_flush_d_cache();
    }
    wr(FIO_MODE, prog ? FIO_MODE_SPARE_PROG : FIO_MODE_SPARE_READ);
    wr(NAND_CTRL_REG, flnand.control | NAND_CTRL_SPARE_ONLY);
    wr(DMA_CH0_DESC_REG, bus_addr(&d));
    wr(DMA_CH0_CTRL_REG, DMA_CH0_DESCRIPTOR);
    wr(FIO_DMA_ADDR_REG, addr_from_block_page(block, page));
    wr(FIO_DMA_CTRL_REG, count | (prog ? FIO_DMA_SPARE_PROG : FIO_DMA_SPARE_READ));
    const volatile u32* report = &d.report;
    (void)wait_until([report] {
        _clean_flush_d_cache();
        return (rd(NAND_IRQ_STATUS_REG) & 1) && rd(FIO_DMA_STATUS_REG) != 0 && (*report & DESC_REPORT_DONE) &&
               (rd(DMA_IRQ_STATUS_REG) & 1);
    });
    u32 st = rd(FIO_DMA_STATUS_REG);
    wr(NAND_IRQ_STATUS_REG, 0);
    wr(FIO_DMA_STATUS_REG, 0);
    wr(DMA_IRQ_STATUS_REG, 0);
    wr(DMA_CH0_STATUS_REG, 0);
    if (prog) gpio_clr(NAND_WE_GPIO);
    if (st & FIO_DMA_STATUS_FAILED) return -1;
    return status_step(true);
}

// The spare areas of pages 0-3, packed, into marker_buf, with up to `tries` reads (read_tries): 0 or -1.
int read_markers(u32 block, u32 tries) {
    return read_tries(tries, [block] { return nand_read_spare(block, 0, NAND_MARKER_PAGES, marker_buf); });
}

// Writes and verifies the late marker of one page (2 or 3): 0, or the failing step's code after its line.
int mark_page(u32 block, u32 page) {
    const u32 pos = flnand.main_size == NAND_PAGE_512 ? BB_MARKER_POS_512 : BB_MARKER_POS_2048;
    memset(marker_buf, 0xff, flnand.spare_size);
    marker_buf[pos] = BB_MARKER_BAD;
    if (int r = nand_prog_spare(block, page, 1, marker_buf); r != 0) {
        uart_putstr("mark bad block failed >> write spare data error.\r\n");
        return r;
    }
    if (int r = nand_read_spare(block, page, 1, marker_buf); r != 0) {
        uart_putstr("mark bad block failed >> read spare data error.\r\n");
        return r;
    }
    if (marker_buf[pos] == BB_MARKER_GOOD) {
        uart_putstr("mark bad block failed >> verify failed at block ");
        uart_putdec(block);
        uart_putstr("\r\n");
        return -1;
    }
    return 0;
}

// Blocks whose marking failed since they last erased, one bit each (blocks past the bitmap are not kept).
constexpr u32 MARKING_KEPT_BLOCKS = NAND_MAX_BANKS * BBT_MAX_BLOCKS;
constinit u8 marking_failed_bits[MARKING_KEPT_BLOCKS / 8] = {};

bool marking_failed(u32 block) {
    return block < MARKING_KEPT_BLOCKS && (marking_failed_bits[block / 8] >> (block % 8) & 1) != 0;
}

void set_marking_failed(u32 block, bool failed) {
    if (block >= MARKING_KEPT_BLOCKS) return;
    const u8 bit = static_cast<u8>(1u << (block % 8));
    marking_failed_bits[block / 8] = static_cast<u8>(failed ? marking_failed_bits[block / 8] | bit
                                                            : marking_failed_bits[block / 8] & ~bit);
}

void grow_partitions() {
    nand_core::part_grow(flnand.part_start_block, flnand.part_block_count, flnand.banks * flnand.blocks_per_bank,
                         nand_is_bad_block);
}

// Picoseconds as "n.nnn" nanoseconds.
void put_ns(u32 ps) {
    uart_putdec(ps / 1000);
    u32 f = ps % 1000;
    char frac[5] = {'.', static_cast<char>('0' + f / 100), static_cast<char>('0' + f / 10 % 10),
                    static_cast<char>('0' + f % 10), 0};
    uart_putstr(frac);
}

}  // namespace

extern "C" {

// ---- Identification, geometry, timing ----

u32 nand_probe_banks(u32 id, const nand_db_entry* rec) {
    if (rec == nullptr) return 0;
    const Reg<u32> afsel = reg_at<u32>(GPIO1_BASE, GPIO_AFSEL_REG), mask = reg_at<u32>(GPIO1_BASE, GPIO_MASK_REG),
                   data = reg_at<u32>(GPIO1_BASE, GPIO_DATA_REG);
    const u32 saved_afsel = rd(afsel), saved_mask = rd(mask), saved_data = rd(data);
    set_bits(NAND_CS_ENABLE_REG, NAND_CS_ENABLE);
    gpio_config_hw(NAND_CE1_GPIO);
    gpio_config_hw(NAND_CE2_GPIO);
    gpio_config_hw(NAND_CE3_GPIO);
    const u64 bank_bytes = static_cast<u64>(rec->pages_per_block) * rec->blocks_per_bank * rec->main_size;
    const u32 control = (rec->control & ~(NAND_CTRL_ADDR_HI | NAND_CTRL_CS_BITS)) | NAND_CTRL_BIT23 | NAND_CTRL_CS_4;
    u32 count = 0;
    for (u32 k = 0; k < NAND_MAX_BANKS; ++k) {
        const u64 addr = k * bank_bytes;
        wr(NAND_CTRL_REG, control | static_cast<u32>((addr >> 32) & 0xf) << 28);
        nand_command(static_cast<u32>(addr) | NAND_CMD_READ_ID);
        if (rd(NAND_ID_REG) != id) break;
        count = k + 1;
    }
    wr(afsel, saved_afsel);
    wr(mask, saved_mask);
    wr(data, saved_data);
    return count;
}

int nand_init() {
    vic_set_type(NAND_IRQ, IRQ_LEVEL_HIGH);
    clr_bits(FIO_DMA_CTRL_REG, FIO_DMA_CTRL_SD);
    set_bits(NAND_CTRL_REG, NAND_CTRL_BIT23);
    nand_command(NAND_CMD_RESET);
    u32 id = 0;
    for (u32 t = 0; t < NAND_READ_ID_TRIES && id == 0; ++t) {
        nand_command(NAND_CMD_READ_ID);
        id = rd(NAND_ID_REG);
    }

    const s32 idx = nand_db::choose(id, G_nand_db, nand_probe_banks);
    nand_db_entry rec = nand_db_builtin;
    if (idx != NAND_DB_DEFAULT) {
        rec = *G_nand_db[idx];
        rec.banks = nand_probe_banks(id, &rec);
    }
    nand_db_id = idx;

    nand_core::timing_words(rec.timing_ns, flash_timing, flnand.timing);
    flnand.control = rec.control;
    flnand.banks = rec.banks;
    flnand.blocks_per_bank = rec.blocks_per_bank;
    flnand.main_size = rec.main_size;
    flnand.spare_size = rec.spare_size;
    flnand.pages_per_block = rec.pages_per_block;
    flnand.block_size = rec.main_size * rec.pages_per_block;

    u32 sizes[PART_FW_COUNT];
    get_part_size(sizes);
    nand_core::part_map(flnand.block_size, sizes, g_part_dev, flnand.part_start_block, flnand.part_block_count);
    return flnand.banks == 0 ? -1 : 0;
}

int nand_reset() {
    const u32 mode = rd(FIO_MODE);
    if (mode & FIO_MODE_RANDOM) wr(FIO_MODE, (mode & ~FIO_MODE_RANDOM) | FIO_MODE_NAND);
    wr(FIO_DMA_STATUS_REG, 0);
    wr(FIO_DMA_CTRL_REG, FIO_DMA_IDLE);

    const u32 banks = flnand.banks;
    if (banks == 1) {
        clr_bits(NAND_CS_ENABLE_REG, NAND_CS_ENABLE);
        flnand.control &= ~NAND_CTRL_CS_BITS;
    } else if (banks >= 2 && banks <= NAND_MAX_BANKS) {
        set_bits(NAND_CS_ENABLE_REG, NAND_CS_ENABLE);
        flnand.control = (flnand.control & ~NAND_CTRL_CS_BITS) | (banks == 2 ? NAND_CTRL_CS_2 : NAND_CTRL_CS_4);
        gpio_config_hw(NAND_CE1_GPIO);
        if (banks >= 3) gpio_config_hw(NAND_CE2_GPIO);
        if (banks == 4) gpio_config_hw(NAND_CE3_GPIO);
    }

    gpio_config_sw_out(NAND_WE_GPIO);
    gpio_clr(NAND_WE_GPIO);
    wr(NAND_CTRL_REG, flnand.control);
    wr(NAND_IRQ_STATUS_REG, 0);
    for (u32 i = 0; i < 6; ++i) wr(NAND_TIM_REG[i], flnand.timing[i]);
    return 0;
}

int nand_set_timing() {
    u32 words[6];
    nand_core::timing_words(record_in_use().timing_ns, flash_timing, words);
    for (u32 i = 0; i < 6; ++i) {
        wr(NAND_TIM_REG[i], words[i]);
        flnand.timing[i] = words[i];
    }
    return 0;
}

// The core clock and the six words with every field in ns. The IDSP, DRAM and ARM clock lines that
// `with_clocks` asks for are not printed: those clocks come from the resident clock library, which this
// program does not reach.
void trace_nand_timings(const char* title, int with_clocks, u32 tim0, u32 tim1, u32 tim2, u32 tim3, u32 tim4,
                        u32 tim5) {
    (void)with_clocks;
    const u32 clk = 1000000000u / (get_core_bus_freq_hz() / 1000);
    uart_putstr("\r\n");
    uart_putstr("[NAND_DBG] ");
    uart_putstr(title);
    uart_putstr("\r\n");
    uart_putstr("CORE = ");
    uart_putdec(get_core_bus_freq_hz());
    uart_putstr(" Hz (clk=");
    uart_putdec(clk);
    uart_putstr("ps)\r\n");

    static constexpr const char* heading[6] = {"NAND_TIM0_REG = 0x", "NAND_TIM1_REG = 0x", "NAND_TIM2_REG = 0x",
                                               "NAND_TIM3_REG = 0x", "NAND_TIM4_REG = 0x", "NAND_TIM5_REG = 0x"};
    static constexpr const char* label[6][4] = {
        {" (tCLS=", "ns tALS=", "ns tCS=", "ns tDS="}, {" (tCLH=", "ns tALH=", "ns tCH=", "ns tDH="},
        {" (tWP=", "ns tWH=", "ns tWB=", "ns tRR="},   {" (tRP=", "ns tREH=", "ns tRB=", "ns tCEH="},
        {" (tREA=", "ns tCLR=", "ns tWHR=", "ns tIR="}, {" (tWW=", "ns tRHZ=", "ns tAR=", "ns tCHZ="}};
    const u32 words[6] = {tim0, tim1, tim2, tim3, tim4, tim5};
    for (u32 r = 0; r < 6; ++r) {
        uart_putstr(heading[r]);
        uart_puthex(words[r]);
        u32 ps[4];
        if (r < 5) {
            for (u32 f = 0; f < 4; ++f) ps[f] = ((words[r] >> (24 - 8 * f)) & 0xff) * clk;
        } else {
            for (u32 f = 0; f < 3; ++f) ps[f] = ((words[r] >> (16 - 8 * f)) & 0xff) * clk;
            ps[3] = ps[1] - (tim3 & 0xff) * clk;  // tCHZ = tRHZ - tCEH
        }
        for (u32 f = 0; f < 4; ++f) {
            uart_putstr(label[r][f]);
            put_ns(ps[f]);
        }
        uart_putstr("ns)\r\n");
    }
    uart_putstr("\r\n");
}

int nand_update_bb_info() {
    grow_partitions();
    return 0;
}

int nand_dev_init() {
    (void)nand_init();
    (void)nand_reset();
    (void)nand_scan_bbt();
    grow_partitions();
    return 0;
}

int nand_is_init() { return flnand.banks >= 1 && flnand.banks <= NAND_MAX_BANKS ? 1 : 0; }

// ---- Data operations ----

u32 addr_from_block_page(u32 block, u32 page) {
    return nand_core::page_addr(block, page, flnand.pages_per_block, flnand.main_size);
}

int nand_erase_block(u32 block) {
    if (nand_erase_block_raw(block) != 0) return -1;
    // A block the table counts as bad that erases cleanly is good again.
    if (nand_is_bad_block(block) != BB_KIND_GOOD && nand_has_bbt()) nand_update_bbt(0, block, BBT_REQ_CLEAR);
    return 0;
}

int nand_prog_pages(u32 block, u32 page, u32 npages, const u8* buf) {
    if (!params_ok(page, npages, buf, "ERR: parameter error in nand_prog_pages()")) return -1;
    const u32 len = npages * flnand.main_size;
    wr(FIO_DMA_CTRL_REG, FIO_DMA_IDLE);
    clean_d_cache(const_cast<u8*>(buf), len);
    gpio_set(NAND_WE_GPIO);
    if (ecc_mode()) {
        wr(FIO_MODE, FIO_MODE_PAGE_PROG_ECC);
        wr(NAND_CTRL_REG, flnand.control | NAND_CTRL_ECC_GEN);
    } else {
        wr(FIO_MODE, FIO_MODE_NAND);
        wr(NAND_CTRL_REG, flnand.control);
    }
    wr(DMA_CH0_STATUS_REG, 0);
    wr(DMA_CH0_SRC_REG, bus_addr(buf));
    wr(DMA_CH0_DST_REG, FIO_DATA_PORT);
    wr(DMA_CH0_CTRL_REG, len | DMA_CH0_MEM_TO_FLASH);
    wr(FIO_DMA_ADDR_REG, addr_from_block_page(block, page));
    wr(FIO_DMA_CTRL_REG, len | FIO_DMA_PAGE_PROG);
    (void)wait_until([] {
        return (rd(NAND_IRQ_STATUS_REG) & 1) && (rd(DMA_IRQ_STATUS_REG) & 1) &&
               !(rd(DMA_CH0_CTRL_REG) & DMA_CH0_BUSY) && (rd(FIO_DMA_STATUS_REG) & FIO_DMA_STATUS_DONE) &&
               !(rd(FIO_DMA_CTRL_REG) & FIO_DMA_BUSY);
    });
    const u32 st = rd(FIO_DMA_STATUS_REG);
    wr(NAND_IRQ_STATUS_REG, 0);
    wr(FIO_DMA_STATUS_REG, 0);
    wr(DMA_IRQ_STATUS_REG, 0);
    wr(DMA_CH0_STATUS_REG, 0);
    gpio_clr(NAND_WE_GPIO);
    if (st & FIO_DMA_STATUS_FAILED) return -1;
    return status_step(true);
}

int nand_read_pages(u32 block, u32 page, u32 npages, u8* buf, int ecc) {
    if (!params_ok(page, npages, buf, "ERR: parameter error in nand_read_pages()")) return -1;
    const u32 len = npages * flnand.main_size;
    wr(FIO_DMA_CTRL_REG, FIO_DMA_IDLE);
    clean_flush_d_cache(buf, len);
    if (ecc_mode() && ecc) {
        wr(FIO_MODE, FIO_MODE_PAGE_READ_ECC);
        wr(NAND_CTRL_REG, flnand.control | NAND_CTRL_ECC_CHECK | NAND_CTRL_READ);
    } else {
        wr(FIO_MODE, FIO_MODE_NAND);
        wr(NAND_CTRL_REG, flnand.control | NAND_CTRL_READ);
    }
    wr(DMA_CH0_STATUS_REG, 0);
    wr(DMA_CH0_SRC_REG, FIO_DATA_PORT);
    wr(DMA_CH0_DST_REG, bus_addr(buf));
    wr(DMA_CH0_CTRL_REG, len | DMA_CH0_FLASH_TO_MEM);
    wr(FIO_DMA_ADDR_REG, addr_from_block_page(block, page));
    wr(FIO_DMA_CTRL_REG, len | FIO_DMA_PAGE_READ);
    wait_bit(DMA_IRQ_STATUS_REG, 1);
    wr(DMA_IRQ_STATUS_REG, 0);
    wr(DMA_CH0_STATUS_REG, 0);
    const u32 st = rd(FIO_DMA_STATUS_REG);
    wr(FIO_DMA_STATUS_REG, 0);
    if (st & FIO_DMA_STATUS_ERROR) return -1;
    if (st & FIO_DMA_STATUS_ECC) {
        // The controller's ECC event: the data is taken only when one code bit differs in all.
        if (ecc_parity_err_chk(block, page, npages, buf) == 0) return -1;
    } else {
        wait_bit(NAND_IRQ_STATUS_REG, 1);
    }
    wr(NAND_IRQ_STATUS_REG, 0);
    return status_step(true);
}

int nand_prog_spare(u32 block, u32 page, u32 npages, const u8* buf) {
    if (!params_ok(page, npages, buf, "ERR: parameter error in nand_prog_spare()")) return -1;
    return spare_transfer(true, block, page, npages, const_cast<u8*>(buf));
}

int nand_read_spare(u32 block, u32 page, u32 npages, u8* buf) {
    if (!params_ok(page, npages, buf, "ERR: parameter error in nand_read_spare()")) return -1;
    return spare_transfer(false, block, page, npages, buf);
}

int nand_read(u32 block, u32 page, u32 npages, u8* buf) {
    const u32 ppb = flnand.pages_per_block;
    u32 first = ppb - page, whole = 0, rest = 0;
    if (first >= npages) {
        first = npages;
    } else {
        whole = (npages - first) / ppb;
        rest = (npages - first) % ppb;
    }
    const u32 device_blocks = flnand.banks * flnand.blocks_per_bank;
    int skipped = 0;
    auto read = [&](u32 from, u32 n) {
        while (block < device_blocks && nand_is_bad_block(block) != BB_KIND_GOOD) {
            ++block;
            ++skipped;
        }
        if (block >= device_blocks) return false;  // no block past the device is read
        if (nand_read_pages(block, from, n, buf, 1) != 0) return false;
        buf += n * flnand.main_size;
        ++block;
        return true;
    };
    if (first && !read(page, first)) return -1;
    for (u32 i = 0; i < whole; ++i)
        if (!read(0, ppb)) return -1;
    if (rest && !read(0, rest)) return -1;
    return skipped;
}

int nand_read_data(u8* buf, u32 offset, u32 len) {
    const u32 main_size = flnand.main_size, ppb = flnand.pages_per_block;
    u32 block = offset / flnand.block_size;
    const u32 in_block = offset - block * flnand.block_size;
    u32 page = in_block / main_size;
    const u32 head_off = in_block % main_size;
    u32 head = 0;
    if (head_off) head = main_size - head_off < len ? main_size - head_off : len;
    const u32 mid = (len - head) / main_size, tail = (len - head) % main_size;

    auto advance = [&](u32 pages, int skipped) {
        page += pages;
        block += page / ppb + static_cast<u32>(skipped);
        page %= ppb;
    };
    u32 done = 0;
    if (head) {
        int r = nand_read(block, page, 1, buffer);
        if (r < 0) return 0;
        memcpy(buf, buffer + head_off, head);
        advance(1, r);
        buf += head;
        done += head;
    }
    if (mid) {
        int r = nand_read(block, page, mid, buf);
        if (r < 0) return static_cast<int>(done);
        advance(mid, r);
        buf += mid * main_size;
        done += mid * main_size;
    }
    if (tail) {
        int r = nand_read(block, page, 1, buffer);
        if (r < 0) return static_cast<int>(done);
        memcpy(buf, buffer, tail);
        done += tail;
    }
    return static_cast<int>(done);
}

// ---- Spare layout and markers ----

int nand_fill_oob(const u8* src, u8* spare, u32 main_size, u32 spare_size) {
    return nand_core::fill_oob(src, spare, main_size, spare_size);
}

int memcmp_oob(const u8* a, const u8* b, u32 main_size) { return nand_core::compare_oob(a, b, main_size); }

bb_kind _nand_is_bad_block(u32 block) { return nand_marker_kind(block, 1); }

bb_kind nand_is_bad_block(u32 block) {
    if (nand_has_bbt()) return nand_isbad_bbt(block);
    return _nand_is_bad_block(block);
}

int nand_mark_bad_block(u32 block) {
    // A block whose marking failed is not marked again before it erases: every program of a page, failed or
    // not, counts against the page's partial-program limit, and a block that can be neither erased nor
    // programmed is marked on every pass over it. The marking fails again, as it would.
    if (marking_failed(block)) {
        uart_putstr("mark bad block failed >> write spare data error.\r\n");
        return -1;
    }
    // Nothing is programmed into a block whose markers cannot be read, with the scan's tries: it may carry the
    // factory's markers, and such a block is never programmed. The marking fails, so its caller does not go on
    // as if the block were marked. Nor is a marker that already reads bad programmed again (a block whose erase
    // keeps failing, marked on every pass), nor anything of a block that carries the factory's markers.
    if (read_markers(block, READ_TRIES) != 0) {
        uart_putstr("mark bad block failed >> read spare data error.\r\n");
        return -1;
    }
    const bool factory = nand_core::marker_kind(marker_buf, flnand.main_size) == BB_KIND_INITIAL;
    bool marked[NAND_MARKER_PAGES] = {};
    for (u32 page = 2; page < NAND_MARKER_PAGES; ++page)
        marked[page] = factory || nand_core::marker_bad(marker_buf, flnand.main_size, page);
    for (u32 page = 2; page < NAND_MARKER_PAGES; ++page) {
        if (marked[page]) continue;
        if (int r = mark_page(block, page); r != 0) {
            set_marking_failed(block, true);
            return r;
        }
    }
    if (nand_has_bbt()) nand_update_bbt(block, 0, BBT_REQ_LATE);
    return 0;
}

}  // extern "C"

int nand_read_marker_kind(u32 block, u32 tries, bb_kind* kind) {
    if (read_markers(block, tries) != 0) return -1;
    *kind = nand_core::marker_kind(marker_buf, flnand.main_size);
    return 0;
}

bb_kind nand_marker_kind(u32 block, u32 tries, bool* unreadable) {
    bb_kind kind = BB_KIND_INITIAL;
    const bool failed = nand_read_marker_kind(block, tries, &kind) != 0;
    if (unreadable) *unreadable = failed;
    if (failed) uart_putstr("check bad block failed >> read spare data error.\r\n");
    return kind;
}

int nand_erase_block_raw(u32 block) {
    gpio_set(NAND_WE_GPIO);
    wr(FIO_DMA_CTRL_REG, FIO_DMA_IDLE);
    wr(FIO_MODE, FIO_MODE_NAND);
    wr(NAND_CTRL_REG, flnand.control);
    wr(NAND_IRQ_STATUS_REG, 0);
    wr(NAND_COMMAND_REG, addr_from_block_page(block, 0) | NAND_CMD_ERASE);
    wait_bit(NAND_IRQ_STATUS_REG, 1);
    const u32 st = rd(FIO_DMA_STATUS_REG);
    wr(NAND_IRQ_STATUS_REG, 0);
    wr(FIO_DMA_STATUS_REG, 0);
    gpio_clr(NAND_WE_GPIO);
    if (st & FIO_DMA_STATUS_FAILED) return -1;
    if (status_step(false) != 0) {
        nand_command(NAND_CMD_RESET);
        return -1;
    }
    set_marking_failed(block, false);
    return 0;
}
