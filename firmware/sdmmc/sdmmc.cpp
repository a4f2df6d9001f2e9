// sdmmc: the SD/MMC host driver (see sdmmc.h).
#include "sdmmc/sdmmc.h"

#include <string.h>

#include "clock/util.h"
#include "le.h"
#include "nand/nand_regs.h"  // FIO_MODE, FIO_DMA_CTRL_REG and FIO_DMA_CTRL_SD: the flash I/O DMA path to the host
#include "reg.h"
#include "sdmmc/sdmmc_regs.h"
#include "src/bld/cache.h"
#include "src/bld/timer.h"
#include "src/bld/uart.h"
#include "wait.h"

using namespace sdmmc_core;

extern "C" {
alignas(1024) constinit sdmmc_card card = {};  // 576 bytes: inside one 512 KiB window
constinit u32 sector_mode = 0;
constinit u32 G_bld_mmc_rca = 1;
constinit u32 sd_base = SD_HOST0_BASE;
alignas(1024) constinit u8 safe_buf[1024] = {};  // inside one 512 KiB window, owns its cache lines
}

namespace {

static_assert(alignof(decltype(card)) >= 32 && sizeof(card) <= 1024);

template <class T>
Reg<T> host(HostReg<T> r) {
    return reg_at<T>(sd_base, r.off);
}

u32 guest_addr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

void put_hex_line(const char* head, u32 v, const char* tail) {
    uart_putstr(head);
    uart_puthex(v);
    uart_putstr(tail);
}

// --- Millisecond clock on timer 3 -------------------------------------------------------------------------

constexpr Reg<u32> timer_ctrl{TIMER_CTRL_REG};
constexpr Reg<u32> timer3_count{TIMER3_COUNT_REG};
constexpr Reg<u32> timer3_reload{TIMER3_RELOAD_REG};
constexpr Reg<u32> timer3_match1{TIMER3_MATCH1_REG};
constexpr Reg<u32> timer3_match2{TIMER3_MATCH2_REG};
constexpr u32 TIMER3_CTRL_BITS = 0xf00;
constexpr u32 TIMER3_RUN = TIMER_START << 8;

// Restarts timer 3 from the top of its range and returns the count it starts from.
u32 ms_restart(bool clear_matches = false) {
    clr_bits(timer_ctrl, TIMER3_CTRL_BITS);
    wr(timer3_count, 0xffffffffu);
    wr(timer3_reload, 0xffffffffu);
    if (clear_matches) {
        wr(timer3_match1, 0u);
        wr(timer3_match2, 0u);
    }
    set_bits(timer_ctrl, TIMER3_RUN);
    return rd(timer3_count);
}

// Milliseconds since the count `start`, at the APB clock of this moment.
u32 ms_since(u32 start) { return elapsed_ms(start, rd(timer3_count), get_apb_bus_freq_hz()); }

// Limit of one wait: timer 3 restarts when the wait begins.
struct Timer3Wait {
    u32 start;
    u32 limit_ms;
    explicit Timer3Wait(u32 limit) : start(ms_restart()), limit_ms(limit) {}
    bool expired() const { return ms_since(start) >= limit_ms; }
};

// A pause of `ms` from the count `start`.
void pause_ms(u32 start, u32 ms) {
    (void)wait_until([start, ms] { return ms_since(start) >= ms; });
}

// --- Host ---------------------------------------------------------------------------------------------------

[[nodiscard]] bool wait_present_clear(u32 bits) {
    return wait_until([bits] { return (rd(host(SD_PRESENT_STATE)) & bits) == 0; },
                      Timer3Wait{SD_WAIT_TIMEOUT_MS});
}

bool reset_cmd_line() {
    wr(host(SD_SOFTWARE_RESET), SD_RESET_CMD);
    return wait_present_clear(SD_PS_CMD_INHIBIT);
}

bool reset_dat_line() {
    wr(host(SD_SOFTWARE_RESET), SD_RESET_DAT);
    return wait_present_clear(SD_PS_DAT_INHIBIT);
}

// After a failed transfer: both lines, whatever the first reset gave.
void reset_lines() {
    (void)reset_cmd_line();
    (void)reset_dat_line();
}

[[nodiscard]] bool wait_clock_stable() {
    return wait_until([] { return (rd(host(SD_CLOCK_CONTROL)) & SD_CC_STABLE) != 0; },
                      Timer3Wait{SD_WAIT_TIMEOUT_MS});
}

// Reset, power, identification clock and interrupt status enables; false when the host does not come out of
// its reset or its clock does not settle.
[[nodiscard]] bool host_setup() {
    wr(host(SD_SOFTWARE_RESET), SD_RESET_ALL);
    if (!wait_until([] { return rd(host(SD_SOFTWARE_RESET)) == 0; }, Timer3Wait{SD_WAIT_TIMEOUT_MS}))
        return false;
    wr(host(SD_POWER_CONTROL), SD_POWER_ON);
    wr(host(SD_TIMEOUT_CONTROL), SD_TIMEOUT_MAX);
    wr(host(SD_CLOCK_CONTROL), SD_CC_IDENT);
    if (!wait_clock_stable()) return false;
    wr(host(SD_NORINTSTSEN), SD_NIS_ENABLE);
    wr(host(SD_NORINTSIGEN), SD_NIS_ENABLE);
    wr(host(SD_ERRINTSTSEN), SD_EIS_ENABLE);
    wr(host(SD_ERRINTSIGEN), SD_EIS_ENABLE);
    return true;
}

// Card clock to `hz`, undivided.
[[nodiscard]] bool clock_switch(u32 hz) {
    wr(host(SD_CLOCK_CONTROL), static_cast<u16>(rd(host(SD_CLOCK_CONTROL)) & SD_CC_CLOCKS_OFF));
    (void)rct_set_sd_pll(hz);
    wr(host(SD_CLOCK_CONTROL), SD_CC_DATA);
    return wait_clock_stable();
}

// The flash I/O controller's mode bit for the host type, then its DMA path to the SD host. Never clears the
// DMA bits; the NAND driver takes them back.
void fio_select(s32 type) {
    if (type == SM_TYPE_HOST0 || type == SM_TYPE_HOST1)
        clr_bits(FIO_MODE, FIO_MODE_SD_ALT);
    else if (type == SM_TYPE_HOST0_ALT)
        set_bits(FIO_MODE, FIO_MODE_SD_ALT);
    set_bits(FIO_DMA_CTRL_REG, FIO_DMA_CTRL_SD);
}

// Writes back the normal and then the error status as read now; returns the error status.
u16 clear_status() {
    u16 es = rd(host(SD_ERRINTSTS));
    wr(host(SD_NORINTSTS), rd(host(SD_NORINTSTS)));
    wr(host(SD_ERRINTSTS), es);
    return es;
}

u32 response0() { return rd(host(SD_RESPONSE[0])); }

// The data line for a command with busy, within `limit_ms`: free once a busy still running from an earlier command
// (one that outlasted that command's limit) ends. A line the host holds after a data error (such a busy that also
// outlasted the host's data time-out) is reset, and that error cleared. False when the card still holds the line
// at the limit.
[[nodiscard]] bool take_data_line(u32 limit_ms) {
    bool held = true;
    auto free_or_failed = [&held] {
        held = (rd(host(SD_PRESENT_STATE)) & SD_PS_DAT_INHIBIT) != 0;
        return !held || rd(host(SD_ERRINTSTS)) != 0;
    };
    if (!wait_until(free_or_failed, Timer3Wait{limit_ms})) return false;
    if (!held) return true;
    (void)clear_status();
    return reset_dat_line();
}

// --- Data commands ------------------------------------------------------------------------------------------

struct data_cmd {
    u16 cmd;
    u16 mode;    // Transfer Mode
    u16 blocks;  // Block Count: 0 for one block
    u32 arg;
    u32 addr;    // SDMA System Address
};

struct xfer_end {
    bool finished;    // every wait ended before its limit
    u16 es;           // error status at the end
    bool data_phase;  // the card took the command: it may be sending or taking blocks still
    bool ok() const { return finished && es == 0; }
};

[[nodiscard]] bool wait_cmd_or_error() {
    return wait_until([] { return (rd(host(SD_NORINTSTS)) & SD_NIS_CMD_COMPLETE) || rd(host(SD_ERRINTSTS)); },
                      Timer3Wait{SD_XFER_TIMEOUT_MS});
}

[[nodiscard]] bool wait_xfer_or_error() {
    return wait_until([] { return (rd(host(SD_NORINTSTS)) & SD_NIS_XFER_COMPLETE) || rd(host(SD_ERRINTSTS)); },
                      Timer3Wait{SD_XFER_TIMEOUT_MS});
}

// The end of a sector read: clears what each poll shows, lets the DMA go on after a DMA interrupt, and pauses
// 2 ms between polls.
[[nodiscard]] bool wait_read_end() {
    return wait_until(
        [] {
            u16 ns = rd(host(SD_NORINTSTS));
            u16 es = rd(host(SD_ERRINTSTS));
            wr(host(SD_NORINTSTS), ns);
            if (ns & SD_NIS_DMA_INT) wr(host(SD_SDMA_ADDR), rd(host(SD_SDMA_ADDR)));
            pause_ms(rd(timer3_count), 2);  // from a sample: the transfer's limit runs on
            return es != 0 || (ns & SD_NIS_XFER_COMPLETE) != 0;
        },
        Timer3Wait{SD_XFER_TIMEOUT_MS});
}

// One data command with its SDMA transfer, to its end; both statuses cleared after.
xfer_end data_command(const data_cmd& c, bool sector_read, bool set_block_size) {
    bool finished = wait_present_clear(SD_PS_CMD_INHIBIT) && wait_present_clear(SD_PS_DAT_INHIBIT);
    bool data_phase = false;
    if (finished) {
        wr(host(SD_SDMA_ADDR), c.addr);
        wr(host(SD_ARGUMENT), c.arg);
        if (set_block_size) wr(host(SD_BLOCK_SIZE), SD_BLOCK_SIZE_512);
        wr(host(SD_BLOCK_COUNT), c.blocks);
        wr(host(SD_TRANSFER_MODE), c.mode);
        wr(host(SD_COMMAND), c.cmd);
        finished = wait_cmd_or_error();
        data_phase = finished && (rd(host(SD_ERRINTSTS)) & SD_EIS_CMD_ERRORS) == 0;
        if (finished && rd(host(SD_ERRINTSTS)) == 0) finished = sector_read ? wait_read_end() : wait_xfer_or_error();
    }
    u16 es = clear_status();
    return {finished, es, data_phase};
}

// One DMA transfer of 1..1024 sectors inside one 512 KiB window.
int dma_transfer(u32 sector, u32 n, u8* buf, bool read) {
    if (n == 0) return 0;
    u32 addr = guest_addr(buf);
    u32 len = n * SDMMC_SECTOR_SIZE;
    if (n > SDMMC_CHUNK_SECTORS || !in_one_window(addr, len)) {
        uart_putstr("WARNING: crosses 512KB DMA boundary!\r\n");
        return -1;
    }
    if (read)
        clean_flush_d_cache(buf, len);
    else
        clean_d_cache(buf, len);
    data_cmd c{};
    c.addr = addr;
    c.arg = sector_mode ? sector : sector << 9;
    if (n == 1) {
        c.mode = read ? SD_TM_READ_SINGLE : SD_TM_WRITE_SINGLE;
        c.cmd = read ? SD_CMD17_READ_SINGLE : SD_CMD24_WRITE_SINGLE;
    } else {
        c.blocks = static_cast<u16>(n);
        c.mode = read ? SD_TM_READ_MULTI : SD_TM_WRITE_MULTI;
        c.cmd = read ? SD_CMD18_READ_MULTI : SD_CMD25_WRITE_MULTI;
    }
    xfer_end e = data_command(c, read, false);
    if (e.ok()) return 0;
    put_hex_line(read ? "sdmmc_read_sector() failed (0x" : "sdmmc_write_sector() failed (0x", e.es, ")\r\n");
    reset_lines();
    // A multi-block transfer the host gave up leaves the card sending or receiving until it is stopped: without
    // CMD12 it would refuse every later transfer.
    if (n > 1 && e.data_phase) (void)sdmmc_command(SD_CMD12_STOP, 0, SD_XFER_TIMEOUT_MS);
    return -1;
}

// A transfer cut into chunks and DMA pieces; a straddling sector goes through the bounce buffer, and a read
// copies it out only when it arrived. The first failed piece ends the transfer.
int split_transfer(u32 sector, u32 count, u8* buf, bool read) {
    u32 addr = guest_addr(buf);
    int rc = 0;
    for (u32 i = 0; i < count;) {
        dma_piece p = next_piece(addr, count, i);
        u8* at = buf + p.first * SDMMC_SECTOR_SIZE;
        if (p.bounce) {
            if (!read) memcpy(safe_buf, at, SDMMC_SECTOR_SIZE);
            rc = dma_transfer(sector + p.first, 1, safe_buf, read);
            if (read && rc == 0) memcpy(at, safe_buf, SDMMC_SECTOR_SIZE);
        } else {
            rc = dma_transfer(sector + p.first, p.count, at, read);
        }
        if (rc < 0) return rc;
        i += p.count;
    }
    return rc;
}

// --- Card initialisation ------------------------------------------------------------------------------------

// Block addressing a kind asks for before the card answers.
u32 kind_sector_mode(int kind) {
    return kind == SDMMC_KIND_SD_HC || kind == SDMMC_KIND_MMC_SECTOR ? 1 : 0;
}

u32 rca_arg() { return card.rca << 16; }

// The answer of a ready ACMD41: high capacity and block addressing follow its capacity status.
void sd_take_ocr(u32 ocr) {
    card.high_capacity = sector_mode = (ocr & SD_OCR_HCS) ? 1 : 0;
}

// CMD55 + ACMD41 until the card is ready.
int sd_power_up() {
    for (u32 tries = 0; tries < SD_ACMD41_TRIES; ++tries) {
        (void)sdmmc_command(SD_CMD55_APP_CMD, rca_arg(), SD_CMD_TIMEOUT_MS);
        int rc = sdmmc_command(SD_ACMD41_SEND_OP_COND, card.ocr | card.hcs << 30, SD_CMD_TIMEOUT_MS);
        if (rc < 0) return rc;
        if (response0() & SD_OCR_READY) {
            sd_take_ocr(response0());
            return 0;
        }
    }
    return -1;
}

// CMD0 + CMD1 until the card is ready. `lowered_hz`: what failed test reads took off the data clock so far.
int mmc_power_up(int kind, u32 lowered_hz) {
    card.is_mmc = 1;
    sector_mode = kind_sector_mode(kind);  // a CMD8 answer on the way here came from no MMC
    if (card.attempt == 0) (void)rct_set_sd_pll(MMC_CLK_FAST_HZ);
    card.clock = MMC_CLK_FAST_HZ - lowered_hz;
    int rc = sdmmc_command(SD_CMD0_GO_IDLE, 0, SD_SLOW_CMD_TIMEOUT_MS);
    if (rc < 0) return rc;
    card.ocr = MMC_OCR_ARG;
    for (u32 tries = 0; tries < MMC_CMD1_TRIES; ++tries) {
        rc = sdmmc_command(SD_CMD1_SEND_OP_COND, MMC_OCR_ARG, SD_SLOW_CMD_TIMEOUT_MS);
        if (rc < 0) return rc;
        if (response0() & SD_OCR_READY) {
            if (response0() & SD_OCR_HCS) sector_mode = 1;
            return 0;
        }
    }
    return -1;
}

// Idle, then SD or MMC operating conditions as `kind` and the card's answers say.
int power_up(int kind, u32 lowered_hz) {
    int rc = sdmmc_command(SD_CMD0_GO_IDLE, 0, SD_CMD_TIMEOUT_MS);
    if (!reset_dat_line() && rc == 0) rc = -1;
    if (rc < 0) return rc;
    if (kind == SDMMC_KIND_MMC_BYTE || kind == SDMMC_KIND_MMC_SECTOR) return mmc_power_up(kind, lowered_hz);
    if (kind == SDMMC_KIND_SD_BYTE) return sd_power_up();
    if (kind == SDMMC_KIND_SD_HC) card.hcs = 1;
    if (sdmmc_command(SD_CMD8_SEND_IF_COND, SD_IF_COND_ARG, SD_CMD_TIMEOUT_MS) == 0) {
        card.hcs = 1;
        sector_mode = 1;
    } else if ((rc = sdmmc_command(SD_CMD0_GO_IDLE, 0, SD_CMD_TIMEOUT_MS)) < 0) {
        return rc;
    }
    if (sdmmc_command(SD_CMD55_APP_CMD, rca_arg(), SD_CMD_TIMEOUT_MS) < 0 ||
        sdmmc_command(SD_ACMD41_SEND_OP_COND, card.ocr | card.hcs << 30, SD_CMD_TIMEOUT_MS) < 0)
        return mmc_power_up(kind, lowered_hz);
    card.ocr = response0();
    if (card.ocr & SD_OCR_READY) {  // ready at the first answer: a further ACMD41 would go unanswered
        sd_take_ocr(card.ocr);
        return 0;
    }
    return sd_power_up();
}

// Four-bit bus for an SD card; high-speed timing and the widest bus that switches for an MMC card with an
// EXT_CSD (eight bits on the first attempt, four on later ones). No result here fails the attempt.
void set_bus(bool selected) {
    if (!card.is_mmc) {
        (void)sdmmc_command(SD_CMD55_APP_CMD, rca_arg(), SD_CMD_TIMEOUT_MS);
        (void)sdmmc_command(SD_ACMD42_SET_CLR_DETECT, 0, SD_SLOW_CMD_TIMEOUT_MS);
        (void)sdmmc_command(SD_CMD55_APP_CMD, rca_arg(), SD_CMD_TIMEOUT_MS);
        (void)sdmmc_command(SD_ACMD6_SET_BUS_WIDTH, SD_ACMD6_4BIT, SD_SLOW_CMD_TIMEOUT_MS);
        wr(host(SD_HOST_CONTROL), SD_HC_BUS_4BIT);
        return;
    }
    if (card.spec_vers < MMC_SPEC_VERS_EXT_CSD) return;
    if (card.clock >= SD_CLK_TARGET_HZ)
        (void)sdmmc_command(MMC_CMD6_SWITCH, MMC_SWITCH_HS_TIMING, SD_SLOW_CMD_TIMEOUT_MS);
    if (!selected) return;
    if (card.attempt == 0) {
        if (sdmmc_command(MMC_CMD6_SWITCH, MMC_SWITCH_BUS_8BIT, SD_BUS_WIDTH_TIMEOUT_MS) == 0)
            wr(host(SD_HOST_CONTROL), SD_HC_BUS_8BIT);
    } else {
        bool ok = sdmmc_command(MMC_CMD6_SWITCH, MMC_SWITCH_BUS_4BIT, SD_BUS_WIDTH_TIMEOUT_MS) == 0;
        wr(host(SD_HOST_CONTROL), ok ? SD_HC_BUS_4BIT : SD_HC_BUS_1BIT);
    }
}

// The EXT_CSD into card.ext_csd by one single-block DMA, and the capacity from its SEC_COUNT.
int mmc_send_ext_csd() {
    u8* buf = card.ext_csd;
    if (!in_one_window(guest_addr(buf), sizeof card.ext_csd)) {
        uart_putstr("WARNING: crosses 512KB DMA boundary!\r\n");
        return -1;
    }
    clean_flush_d_cache(buf, sizeof card.ext_csd);  // no dirty line of the cleared record may land on the data
    data_cmd c{};
    c.cmd = MMC_CMD8_SEND_EXT_CSD;
    c.mode = SD_TM_READ_SINGLE;
    c.addr = guest_addr(buf);
    xfer_end e = data_command(c, false, true);
    flush_d_cache(buf, sizeof card.ext_csd);
    if (!e.ok()) {
        put_hex_line("mmc_send_ext_csd() failed (0x", e.es, ")\r\n");
        return -1;
    }
    card.capacity = u64{le32_get(buf + EXT_CSD_SEC_COUNT)} * SDMMC_SECTOR_SIZE;
    return 0;
}

// One identification attempt, from idle to proven transfers; 0 or the attempt's negative code. Failed test reads
// add SD_CLK_RETRY_STEP_HZ to `lowered_hz`.
int identify(int kind, u32& lowered_hz) {
    card.hcs = 0;
    card.rca = 0;
    card.ocr = SD_OCR_ARG;
    card.high_capacity = 0;
    card.is_mmc = 0;
    card.clock = SD_CLK_TARGET_HZ - lowered_hz;
    sector_mode = kind_sector_mode(kind);
    int rc = power_up(kind, lowered_hz);
    if (rc < 0) return rc;

    if ((rc = sdmmc_command(SD_CMD2_ALL_SEND_CID, 0, SD_CMD_TIMEOUT_MS)) < 0) return rc;
    if (card.is_mmc) card.rca = G_bld_mmc_rca++;
    if ((rc = sdmmc_command(SD_CMD3_RELATIVE_ADDR, rca_arg(), SD_CMD_TIMEOUT_MS)) < 0) return rc;
    if (card.rca == 0) card.rca = response0() >> 16;
    if ((rc = sdmmc_command(SD_CMD9_SEND_CSD, rca_arg(), SD_CMD_TIMEOUT_MS)) < 0) return rc;

    u32 resp[4];
    for (u32 i = 0; i < 4; ++i) resp[i] = rd(host(SD_RESPONSE[i]));
    csd_from_response(resp, card.csd);
    csd_info d = csd_decode(card.csd, card.high_capacity != 0);
    card.spec_vers = d.spec_vers;
    card.read_bl_len = d.read_bl_len;
    card.c_size = d.c_size;
    card.c_size_mult = d.c_size_mult;
    card.capacity = d.capacity;

    wr(host(SD_HOST_CONTROL), SD_HC_BUS_1BIT);
    for (u32 tries = 0; tries < SD_CMD13_TRIES; ++tries)
        if (sdmmc_command(SD_CMD13_SEND_STATUS, rca_arg(), SD_CMD_TIMEOUT_MS) != 0 ||
            (response0() >> SD_R1_STATE_SHIFT & SD_R1_STATE_MASK) != SD_R1_STATE_PRG)
            break;
    bool selected = sdmmc_command(SD_CMD7_SELECT, rca_arg(), SD_CMD_TIMEOUT_MS) == 0;
    set_bus(selected);
    (void)sdmmc_command(SD_CMD16_SET_BLOCKLEN, SDMMC_SECTOR_SIZE, SD_CMD_TIMEOUT_MS);
    if (!clock_switch(card.clock)) return -1;
    wr(host(SD_BLOCK_SIZE), SD_BLOCK_SIZE_512);

    rc = sdmmc_read_sector(0, 1, safe_buf);
    if (rc == 0) rc = sdmmc_read_sector(0, 2, safe_buf);
    if (rc < 0) {
        lowered_hz += SD_CLK_RETRY_STEP_HZ;
        card.clock -= SD_CLK_RETRY_STEP_HZ;
        return rc;
    }
    if (card.is_mmc && card.spec_vers >= MMC_SPEC_VERS_EXT_CSD) return mmc_send_ext_csd();
    return 0;
}

}  // namespace

extern "C" {

int sdmmc_command(u32 cmd, u32 arg, u32 timeout_ms) {
    u16 ns = 0;
    bool timed_out = true;
    // A command with busy takes the data line as well: it goes out only once that line is free. (The host lets a
    // command of the abort type past a held line; this driver sends none: its CMD12 follows both line resets.)
    const bool busy = (cmd & SD_CMD_RESPONSE) == SD_CMD_RESPONSE_BUSY;
    if (wait_present_clear(SD_PS_CMD_INHIBIT) && (!busy || take_data_line(timeout_ms))) {
        wr(host(SD_ARGUMENT), arg);
        wr(host(SD_COMMAND), static_cast<u16>(cmd));
        u32 start = ms_restart();
        // The limit is looked at before the statuses of the same poll.
        (void)wait_until([&] {
            ns = rd(host(SD_NORINTSTS));
            u16 es = rd(host(SD_ERRINTSTS));
            timed_out = ms_since(start) >= timeout_ms;
            return timed_out || (ns & (SD_NIS_CMD_COMPLETE | SD_NIS_ERROR)) != 0 || es != 0;
        });
    }
    u16 es2 = rd(host(SD_ERRINTSTS));
    wr(host(SD_NORINTSTS), ns);
    wr(host(SD_ERRINTSTS), es2);
    cmd_outcome o = command_outcome(ns, es2, timed_out);
    bool busy_failed = false;
    if (o.result == 0 && busy) {
        // The card holds the data line until it is done and takes no other command before: wait for the end of
        // its busy signal too, within the command's limit. A busy the host flags ends with a data-line reset.
        bool ended = wait_until(
            [&] {
                ns = rd(host(SD_NORINTSTS));
                es2 = rd(host(SD_ERRINTSTS));
                return busy_ended(ns, es2, rd(host(SD_PRESENT_STATE)));
            },
            Timer3Wait{timeout_ms});
        es2 = clear_status();
        o = command_outcome(ns, es2, !ended);
        busy_failed = o.failed_line;
    }
    if (o.timeout_line) put_hex_line("sdmmc_command( 0x", cmd, " ) timeout\r\n");
    if (o.failed_line) {
        // A failure before the busy wait resets the command line; a data-line error flagged with it (data
        // time-out, CRC or end bit) resets the data line too, which the host would otherwise hold, refusing the
        // next command with busy.
        if (!busy_failed) (void)reset_cmd_line();
        if (busy_failed || o.data_line) (void)reset_dat_line();
        put_hex_line("sdmmc_command( 0x", cmd, " ) [ 0x");
        put_hex_line("", es2, " , 0x");
        put_hex_line("", ns, " ] failed\r\n");
    }
    return o.result;
}

int sdmmc_init(int type, int kind) {
    (void)ms_restart(true);
    if (type == SM_TYPE_HOST1)
        sd_base = SD_HOST1_BASE;
    else if (type == SM_TYPE_HOST0 || type == SM_TYPE_HOST0_ALT)
        sd_base = SD_HOST0_BASE;
    else
        return -1;
    (void)rct_set_sd_pll(SD_CLK_INIT_HZ);
    fio_select(type);
    pause_ms(ms_restart(), 3);  // the card's power-up

    bool host_ok = host_setup();
    memset(&card, 0, sizeof card);
    card.clock = SD_CLK_TARGET_HZ;
    card.host_type = type;
    u32 lowered_hz = 0;
    int rc = -1;
    while (host_ok) {
        rc = identify(kind, lowered_hz);
        if (rc == 0) return 0;
        if (card.attempt + 1u == SDMMC_INIT_ATTEMPTS) break;
        ++card.attempt;
        host_ok = host_setup();
        if (!host_ok) rc = -1;
    }
    uart_putstr("sdmmc init fail\r\n");
    return rc;
}

u32 sdmmc_get_total_sectors() { return static_cast<u32>(card.capacity >> 9); }

u32 sdmmc_csd_field(u32 start, u32 width) { return csd_field(card.csd, start, width); }

int sdmmc_read_sector(u32 sector, u32 count, u8* buf) {
    fio_select(card.host_type);
    return split_transfer(sector, count, buf, true);
}

int sdmmc_write_sector(u32 sector, u32 count, const u8* buf) {
    fio_select(card.host_type);
    return split_transfer(sector, count, const_cast<u8*>(buf), false);
}

int sdmmc_read_sector_DMA(u32 sector, u32 count, u8* buf) { return split_transfer(sector, count, buf, true); }

int sdmmc_write_sector_DMA(u32 sector, u32 count, const u8* buf) {
    return split_transfer(sector, count, const_cast<u8*>(buf), false);
}

int _sdmmc_read_sector_DMA(u32 sector, u32 count, u8* buf) { return dma_transfer(sector, count, buf, true); }

int _sdmmc_write_sector_DMA(u32 sector, u32 count, const u8* buf) {
    return dma_transfer(sector, count, const_cast<u8*>(buf), false);
}

int sdmmc_erase_sector(u32 start, u32 count) {
    u64 sectors = card.capacity >> 9;
    u32 total = sectors > 0xffffffffu ? 0xffffffffu : static_cast<u32>(sectors);
    u32 first, last;
    if (!erase_range(start, count, total, sector_mode, &first, &last)) {
        uart_putstr("sdmmc_erase_sector() wrong argument");
        return -1;
    }
    fio_select(card.host_type);
    int rc = sdmmc_command(card.is_mmc ? MMC_CMD35_ERASE_START : SD_CMD32_ERASE_START, first, SD_XFER_TIMEOUT_MS);
    if (rc < 0) return rc;
    rc = sdmmc_command(card.is_mmc ? MMC_CMD36_ERASE_END : SD_CMD33_ERASE_END, last, SD_XFER_TIMEOUT_MS);
    if (rc < 0) return rc;
    rc = sdmmc_command(SD_CMD38_ERASE, 0, SD_XFER_TIMEOUT_MS);
    bool ended = wait_until(
        [] { return busy_ended(rd(host(SD_NORINTSTS)), rd(host(SD_ERRINTSTS)), rd(host(SD_PRESENT_STATE))); },
        Timer3Wait{SD_XFER_TIMEOUT_MS});
    u16 es = clear_status();
    if (ended && es == 0) return rc;
    if (rc == 0) {
        put_hex_line("sdmmc_erase_sector() failed (0x", es, ")\r\n");
        rc = -1;
    }
    reset_lines();  // a card still busy, or a stalled host, must not hold up the next command
    return rc;
}

}  // extern "C"
