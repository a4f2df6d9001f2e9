// cache: range maintenance on top of the CP15 line operations (32-byte lines), and instruction-cache locking.
#include "src/bld/cache.h"

#include "src/bld/armcache.h"
#include "src/bld/cache_lines.h"
#include "src/bld/cp15.h"

namespace {

constexpr u32 LOCK_MAX_LINES = 128;  // one way holds 4 KiB
constexpr u32 LOCK_WAYS = 0xf;
constexpr int LOCK_NO_FREE_WAY = 8;

u32 addr_of(void* p) { return reinterpret_cast<u32>(p); }

}  // namespace

extern "C" {

void clean_d_cache(void* addr, u32 len) {
    // From 64 KiB on, the whole data cache is cleaned instead of walking lines (len 0x10000 takes
    // that path); either path ends with the drain, so the writes have left the write buffer before
    // a device reads memory.
    if (len >= CACHE_WHOLE_THRESHOLD)
        _clean_d_cache();
    else
        for_each_rounded_line(addr_of(addr), len, cp15::clean_dcache_line);
    cp15::drain_write_buffer();
}

void clean_flush_d_cache(void* addr, u32 len) {
    if (len >= CACHE_WHOLE_THRESHOLD)
        _clean_flush_d_cache();
    else
        for_each_rounded_line(addr_of(addr), len, cp15::clean_invalidate_dcache_line);
    cp15::drain_write_buffer();
}

// Invalidates only len / 32 lines from the unrounded addr, with no threshold and no drain: len 40
// invalidates one line and the last 8 bytes keep whatever the cache holds.
void flush_d_cache(void* addr, u32 len) { for_each_whole_line(addr_of(addr), len, cp15::invalidate_dcache_line); }

void clean_d_cache_region(void* addr, u32 len) {
    for_each_rounded_line(addr_of(addr), len, cp15::clean_dcache_line);
}

void clean_flush_d_cache_region(void* addr, u32 len) {
    for_each_rounded_line(addr_of(addr), len, cp15::clean_invalidate_dcache_line);
}

void clean_flush_all_cache_region(void* addr, u32 len) {
    for_each_rounded_line(addr_of(addr), len, [](u32 line) {
        cp15::clean_invalidate_dcache_line(line);
        cp15::invalidate_icache_line(line);
    });
}

void flush_d_cache_region(void* addr, u32 len) {
    for_each_whole_line(addr_of(addr), len, cp15::invalidate_dcache_line);
}

void flush_i_cache_region(void* addr, u32 len) {
    for_each_whole_line(addr_of(addr), len, cp15::invalidate_icache_line);
}

void flush_all_cache_region(void* addr, u32 len) {
    for_each_whole_line(addr_of(addr), len, [](u32 line) {
        cp15::invalidate_icache_line(line);
        cp15::invalidate_dcache_line(line);
    });
}

void drain_write_buffer() { cp15::drain_write_buffer(); }

int lock_i_cache_region(void* addr, u32 len) {
    u32 start = rounded_line_start(addr_of(addr));
    u32 end = addr_of(addr) + len;
    // Unlike rounded_line_count, len 0 counts no line; addr 0x1004 len 4 gives 0x1000..0x1008, 8 /
    // 32 = 0 plus 1 for the partial end = 1 line.
    u32 lines = (end - start) / CACHE_LINE + ((end & (CACHE_LINE - 1)) ? 1 : 0);
    if (lines > LOCK_MAX_LINES) return -1;

    u32 locked = cp15::icache_lockdown() & LOCK_WAYS;
    u32 way_bit = 0;
    // Only ways 0-2 (bits 1, 2, 4) are offered; way 3 is never chosen even when free.
    for (u32 bit = 1; bit <= 4; bit <<= 1)
        if (!(locked & bit)) {
            way_bit = bit;
            break;
        }
    if (way_bit == 0) return LOCK_NO_FREE_WAY;
    // An empty range still reports the free way but loads and locks nothing.
    if (lines == 0) return static_cast<int>(way_bit);

    // New lines may go only into the chosen way while it is filled.
    u32 fill = ~way_bit;
    cp15::set_icache_lockdown(fill);
    for (u32 line = start; lines != 0; --lines, line += CACHE_LINE) cp15::prefetch_icache_line(line);
    // The ways locked before stay locked and the chosen way joins them, so its prefetched lines
    // stay; every other way takes new lines again.
    cp15::set_icache_lockdown((fill & ~LOCK_WAYS) | locked | way_bit);
    return static_cast<int>(way_bit);
}

// The value replaces the whole lockdown word: any way not named in `ways` is unlocked, so passing
// the bit one lock returned unlocks all other ways.
void unlock_i_cache_ways(u32 ways) { cp15::set_icache_lockdown(ways & LOCK_WAYS); }

}  // extern "C"
