// sdmmc: the SD/MMC host driver. One SD card or MMC/eMMC device behind one of the chip's two SD host
// controllers (standard SD host register set, polled, single-operation DMA with a 512 KiB buffer boundary):
// host selection and the flash I/O controller's SD bits, commands, card identification, 512-byte sector reads
// and writes, and the card's erase.
//
// Every wait is bounded by timer 3, which the driver restarts at the start of each wait and reads as a
// millisecond clock at the APB rate. A wait that reaches its limit is a failure with the driver's own console
// line, never a hang and never a success.
//
// Transfers are cut into chunks of at most 1024 sectors, each chunk into DMA pieces that never cross a 512 KiB
// aligned address; a sector whose bytes straddle such an address goes alone through the 512-byte bounce buffer
// (the first half of `safe_buf`). The caller's buffer is owned by the DMA until the call returns.
//
// The pure parts (the transfer split, the CSD decoding, the erase range, the command outcome) are in
// sdmmc_core, which the host unit tests link unchanged.
#pragma once

#include <stddef.h>

#include "types.h"

// Host types: the value given to sdmmc_init, kept in card.host_type.
inline constexpr int SM_TYPE_HOST0 = 3;       // host 0, flash I/O mode bit 0 cleared
inline constexpr int SM_TYPE_HOST1 = 4;       // host 1, flash I/O mode bit 0 cleared
inline constexpr int SM_TYPE_HOST0_ALT = 11;  // host 0, flash I/O mode bit 0 set

inline constexpr u32 SD_HOST0_BASE = 0x60002000;
inline constexpr u32 SD_HOST1_BASE = 0x6000c000;

// Kinds (second argument of sdmmc_init); any other value detects the card.
inline constexpr int SDMMC_KIND_DETECT = 0;
inline constexpr int SDMMC_KIND_SD_BYTE = 1;      // SD, byte addresses, straight to the ACMD41 loop
inline constexpr int SDMMC_KIND_SD_HC = 2;        // host announces high capacity, block addresses, then detect
inline constexpr int SDMMC_KIND_MMC_BYTE = 3;     // MMC, byte addresses
inline constexpr int SDMMC_KIND_MMC_SECTOR = 4;   // MMC, sector addresses

inline constexpr u32 SD_CLK_INIT_HZ = 400000;        // identification clock
inline constexpr u32 SD_CLK_TARGET_HZ = 24000000;    // SD data clock of the first attempt
inline constexpr u32 MMC_CLK_FAST_HZ = 48000000;     // MMC data clock of the first attempt
inline constexpr u32 SD_CLK_RETRY_STEP_HZ = 2000000; // lowered after failed test reads
inline constexpr u32 SDMMC_INIT_ATTEMPTS = 4;

inline constexpr u32 SDMMC_SECTOR_SIZE = 512;
inline constexpr u32 SDMMC_CHUNK_SECTORS = 1024;     // sectors of one chunk of a transfer
inline constexpr u32 SDMA_BOUNDARY = 0x80000;        // the host's SDMA buffer boundary, 512 KiB
inline constexpr u32 SDMA_BOUNDARY_SHIFT = 19;
inline constexpr u32 SD_XFER_TIMEOUT_MS = 5000;      // data transfers, the erase commands, the EXT_CSD read
inline constexpr u32 SD_CMD_TIMEOUT_MS = 1000;       // most commands
inline constexpr u32 SD_WAIT_TIMEOUT_MS = 1000;      // inhibit, reset and clock-stable waits
inline constexpr u32 SD_SLOW_CMD_TIMEOUT_MS = 0x3000;  // MMC CMD0/CMD1, ACMD6, ACMD42, HS_TIMING
inline constexpr u32 SD_BUS_WIDTH_TIMEOUT_MS = 0x5000; // MMC BUS_WIDTH switch
inline constexpr u32 SD_CMD13_TRIES = 1000;          // status polls while the card is programming
inline constexpr u32 SD_ACMD41_TRIES = 3000;
inline constexpr u32 MMC_CMD1_TRIES = 1000;

inline constexpr u32 EXT_CSD_SEC_COUNT = 212;        // little-endian u32, sectors of a sector-mode device

// The card record, cleared at every sdmmc_init. `ext_csd` owns its cache lines; the record is placed so that it
// lies inside one 512 KiB window.
struct sdmmc_card {
    u32 hcs;            // 1 when the host announces high capacity (ACMD41 argument bit 30)
    u32 rca;            // relative card address (bits 31..16 of addressed commands)
    u32 ocr;            // operating-conditions argument of ACMD41 / CMD1
    u32 high_capacity;  // 1 when ACMD41 reported card capacity status
    u32 csd[4];         // the 128-bit CSD, csd[0] = bits 127..96
    u64 capacity;       // bytes
    u32 clock;          // data clock in Hz
    u8 attempt;         // identification attempt, 0..3
    u8 is_mmc;          // 1 once the card is handled as MMC
    s32 host_type;      // SM_TYPE_HOST0, SM_TYPE_HOST1 or SM_TYPE_HOST0_ALT
    u8 spec_vers;       // CSD bits 125..122 (MMC specification version)
    u8 read_bl_len;     // CSD bits 83..80
    u32 c_size;         // CSD device size
    u8 c_size_mult;     // CSD bits 49..47
    alignas(32) u8 ext_csd[512];  // EXT_CSD of an MMC card, read by DMA
};
static_assert(offsetof(sdmmc_card, csd) == 16 && offsetof(sdmmc_card, capacity) == 32);
static_assert(offsetof(sdmmc_card, clock) == 40 && offsetof(sdmmc_card, host_type) == 48);
static_assert(offsetof(sdmmc_card, c_size) == 56 && offsetof(sdmmc_card, ext_csd) == 64);
static_assert(sizeof(sdmmc_card) == 576 && alignof(sdmmc_card) == 32);

// Pure parts of the driver, shared with the host tests.
namespace sdmmc_core {

// One DMA piece of a transfer of `count` sectors at guest address `buf`: sectors first .. first + count - 1 of
// the transfer, at buf + 512 x first. A bounced piece is one sector that straddles a 512 KiB boundary and goes
// through the bounce buffer.
struct dma_piece {
    u32 first;
    u32 count;
    bool bounce;
};

// True when [addr, addr + len) lies in one 512 KiB window (len at least 1).
constexpr bool in_one_window(u32 addr, u32 len) {
    return addr >> SDMA_BOUNDARY_SHIFT == (addr + (len - 1)) >> SDMA_BOUNDARY_SHIFT;
}

// The piece that starts at sector `first` (< count) of a transfer of `count` sectors at `buf`: never more than
// the rest of its 1024-sector chunk, never across a window; a straddling sector alone, bounced.
dma_piece next_piece(u32 buf, u32 count, u32 first);

// The CSD (csd[0] = bits 127..96) from the response registers R0..R3 of an R2 response, which hold card bits
// 127..8 with R0 = bits 39..8.
void csd_from_response(const u32 resp[4], u32 csd[4]);

// Bits start .. start + width - 1 of the CSD (width 1..32, start + width at most 128).
u32 csd_field(const u32 csd[4], u32 start, u32 width);

struct csd_info {
    u8 spec_vers;
    u8 read_bl_len;
    u32 c_size;
    u8 c_size_mult;
    u64 capacity;  // bytes
};
// The fields and the capacity: (C_SIZE + 1) x 512 KiB for a high-capacity card, else
// (C_SIZE + 1) x 2^(C_SIZE_MULT + 2) x 2^READ_BL_LEN; 64-bit throughout.
csd_info csd_decode(const u32 csd[4], bool high_capacity);

// Addresses of an erase of `count` sectors from `start` on a card of `total` sectors: first and last sector
// (inclusive), as bytes when `sector_mode` is 0. False, with nothing written, for count 0 or a range that does not
// lie within the card.
bool erase_range(u32 start, u32 count, u32 total, u32 sector_mode, u32* first_addr, u32* last_addr);

// The end of sdmmc_command from the statuses: ns the normal status that ended the poll, es2 the error status
// read after it, timed_out when the poll ended by its limit.
struct cmd_outcome {
    int result;          // 0, -1 (time-out, no error flagged) or -2 (error flagged)
    bool timeout_line;   // "sdmmc_command( 0x... ) timeout"
    bool failed_line;    // "sdmmc_command( 0x... ) [ 0x es2 , 0x ns ] failed", after a command-line reset
    bool data_line;      // es2 holds a data-line error (data time-out, CRC, end bit): reset that line too
};
cmd_outcome command_outcome(u16 ns, u16 es2, bool timed_out);

// The end of the card's busy signal after an erase: transfer complete, an error, or the data line free again
// (which still shows it when the erase command's own status write-back cleared transfer complete).
bool busy_ended(u16 ns, u16 es, u32 present_state);

// Milliseconds between two reads of the down-counting timer at `apb_hz`; a clock below 1 kHz counts each tick as
// a millisecond, so that no limit can become endless.
constexpr u32 elapsed_ms(u32 start, u32 now, u32 apb_hz) {
    u32 per_ms = apb_hz / 1000;
    return (start - now) / (per_ms ? per_ms : 1);
}

}  // namespace sdmmc_core

extern "C" {
extern sdmmc_card card;
extern u32 sector_mode;    // 1: transfer and erase arguments are sector numbers; 0: byte addresses
extern u32 G_bld_mmc_rca;  // the next relative address handed to an MMC card, from 1
extern u32 sd_base;        // the active host's registers; SD_HOST0_BASE until sdmmc_init selects one
extern u8 safe_buf[1024];  // the bounce buffer (first 512 bytes) and the target of the test reads

// Sends one command and polls for its end: 0 completed, -1 timeout_ms passed with no error flagged, -2 the host
// flagged an error (command line reset). A command with busy (response type 3) is sent only on a free data line: it
// first waits, within timeout_ms, for the end of a busy that an earlier command left running (a line the host holds
// after that busy's data error is reset and the error cleared; one the card still holds at the limit leaves the
// command unsent, -1). It ends only with the card's busy signal, which has its own timeout_ms: a busy that does not
// end is -1, one the host flags -2 after a data-line reset, whether the flag shows with the response or after it.
// Prints its time-out and failure lines; the response stays in the Response registers; both status registers are
// cleared.
[[nodiscard]] int sdmmc_command(u32 cmd, u32 arg, u32 timeout_ms);

// Selects the host for `type` (SM_TYPE_*), identifies the card of `kind` (0: detect) and makes it ready for
// transfers, in up to four attempts. 0 ready; -1 for a refused type (nothing printed, nothing touched but
// timer 3); otherwise the negative code of the last failed attempt, after "sdmmc init fail".
[[nodiscard]] int sdmmc_init(int type, int kind);

// card.capacity / 512, truncated to 32 bits; 0 before a successful sdmmc_init.
u32 sdmmc_get_total_sectors();

// Bits start .. start + width - 1 of card.csd.
u32 sdmmc_csd_field(u32 start, u32 width);

// Reads or writes `count` sectors from sector `sector` (any count; 0 transfers nothing and returns 0). 0, or -1
// after the failed piece's console line; the pieces after a failed one are not transferred.
[[nodiscard]] int sdmmc_read_sector(u32 sector, u32 count, u8* buf);
[[nodiscard]] int sdmmc_write_sector(u32 sector, u32 count, const u8* buf);

// One chunk of at most 1024 sectors, split at the 512 KiB windows; 0 or -1. No flash I/O set-up.
[[nodiscard]] int sdmmc_read_sector_DMA(u32 sector, u32 count, u8* buf);
[[nodiscard]] int sdmmc_write_sector_DMA(u32 sector, u32 count, const u8* buf);

// One DMA transfer of 1..1024 sectors that must lie in one 512 KiB window (else the boundary warning, -1); 0 or
// -1 with the transfer's failure line and both line resets, then, for a multi-block transfer the card took, CMD12
// to bring the card back to its transfer state (it prints only when it fails).
[[nodiscard]] int _sdmmc_read_sector_DMA(u32 sector, u32 count, u8* buf);
[[nodiscard]] int _sdmmc_write_sector_DMA(u32 sector, u32 count, const u8* buf);

// Erases sectors start .. start + count - 1 with the card's erase commands and waits for the card's busy end.
// 0; -1 for count 0 or a range beyond the card ("sdmmc_erase_sector() wrong argument"), or for a busy end that
// shows an error or does not come ("sdmmc_erase_sector() failed (0x...)"); a failing command's -1 or -2. Leaves
// both status registers cleared, and both lines reset when the busy end did not come clean.
[[nodiscard]] int sdmmc_erase_sector(u32 start, u32 count);
}
