// sdmmc_core: the pure parts of the SD/MMC host driver (see sdmmc.h).
#include "sdmmc/sdmmc.h"

#include "sdmmc/sdmmc_regs.h"

namespace sdmmc_core {

// Example: count 1500, first 1024 gives chunk_start 1024 and chunk_end 1500. The window end is
// computed in 64 bits because an address in the top window would make the +1 wrap in u32. A sector
// that passes the window test ends at or before window_end, so fit is at least 1. Example: addr
// 0x7fe00 gives fit 1.
dma_piece next_piece(u32 buf, u32 count, u32 first) {
    u32 chunk_start = first - first % SDMMC_CHUNK_SECTORS;
    u32 chunk_rest = count - chunk_start;
    u32 chunk_end = chunk_start + (chunk_rest < SDMMC_CHUNK_SECTORS ? chunk_rest : SDMMC_CHUNK_SECTORS);
    u32 addr = buf + first * SDMMC_SECTOR_SIZE;
    if (!in_one_window(addr, SDMMC_SECTOR_SIZE)) return {first, 1, true};
    u64 window_end = (static_cast<u64>(addr) | (SDMA_BOUNDARY - 1)) + 1;
    u64 fit = (window_end - addr) / SDMMC_SECTOR_SIZE;  // whole sectors up to the window's end, at least 1
    u32 n = chunk_end - first;
    return {first, fit < n ? static_cast<u32>(fit) : n, false};
}

// R0 holds card bits 39..8, so each word moves up 8 bits and takes the top byte of the next lower
// one; card bits 7..0 come out zero.
void csd_from_response(const u32 resp[4], u32 csd[4]) {
    csd[0] = resp[3] << 8 | resp[2] >> 24;
    csd[1] = resp[2] << 8 | resp[1] >> 24;
    csd[2] = resp[1] << 8 | resp[0] >> 24;
    csd[3] = resp[0] << 8;
}

u32 csd_field(const u32 csd[4], u32 start, u32 width) {
    u64 hi = static_cast<u64>(csd[0]) << 32 | csd[1];  // bits 127..64
    u64 lo = static_cast<u64>(csd[2]) << 32 | csd[3];  // bits 63..0
    u64 v;
    // start 0 is kept apart because hi << 64 would be undefined.
    if (start >= 64)
        v = hi >> (start - 64);
    else if (start == 0)
        v = lo;
    else
        v = lo >> start | hi << (64 - start);
    return static_cast<u32>(v & ((u64{1} << width) - 1));
}

csd_info csd_decode(const u32 csd[4], bool high_capacity) {
    csd_info d{};
    d.spec_vers = static_cast<u8>(csd_field(csd, 122, 4));
    d.read_bl_len = static_cast<u8>(csd_field(csd, 80, 4));
    if (high_capacity) {
        d.c_size = csd_field(csd, 48, 22);
        // Example: C_SIZE 1023 gives 1024 x 512 KiB, which is 512 MiB.
        d.capacity = (u64{d.c_size} + 1) * 0x80000;
    } else {
        d.c_size = csd_field(csd, 62, 12);
        d.c_size_mult = static_cast<u8>(csd_field(csd, 47, 3));
        // Example: C_SIZE 4095, C_SIZE_MULT 7 and READ_BL_LEN 9 give 4096 << 18, which is 1 GiB.
        d.capacity = (u64{d.c_size} + 1) << (d.c_size_mult + 2 + d.read_bl_len);
    }
    return d;
}

bool erase_range(u32 start, u32 count, u32 total, u32 sector_mode, u32* first_addr, u32* last_addr) {
    // count > total is tested first so that total - count cannot wrap.
    if (count == 0 || count > total || start > total - count) return false;
    u32 last = start + (count - 1);
    if (!sector_mode) {
        // Because start <= last, a last that passes also keeps start * 512 within u32.
        if (last > 0xffffffffu / SDMMC_SECTOR_SIZE) return false;  // beyond what a byte address can carry
        *first_addr = start * SDMMC_SECTOR_SIZE;
        *last_addr = last * SDMMC_SECTOR_SIZE;
    } else {
        *first_addr = start;
        *last_addr = last;
    }
    return true;
}

cmd_outcome command_outcome(u16 ns, u16 es2, bool timed_out) {
    // A flagged error wins over a time-out, so that case gives -2.
    bool error = es2 != 0 || (ns & SD_NIS_ERROR) != 0;
    return {error ? -2 : timed_out ? -1 : 0, timed_out, error, error && (es2 & SD_EIS_DATA_ERRORS) != 0};
}

bool busy_ended(u16 ns, u16 es, u32 present_state) {
    return (ns & SD_NIS_XFER_COMPLETE) != 0 || es != 0 || (present_state & SD_PS_DAT_INHIBIT) == 0;
}

}  // namespace sdmmc_core
