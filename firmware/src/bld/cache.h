// cache: data-cache maintenance over address ranges for DMA buffers, and instruction-cache locking.
//   before a device reads memory:   clean_d_cache(buf, len)
//   before a device writes memory:  clean_flush_d_cache(buf, len)
//   after a device wrote a whole-line buffer: flush_d_cache(buf, len) (invalidate only)
// The two DMA entry points switch to the whole-cache operation from 64 KiB on and drain the write buffer.
#pragma once

#include "types.h"

extern "C" {
void clean_d_cache(void* addr, u32 len);
void clean_flush_d_cache(void* addr, u32 len);
void flush_d_cache(void* addr, u32 len);
void clean_d_cache_region(void* addr, u32 len);
void clean_flush_d_cache_region(void* addr, u32 len);
void clean_flush_all_cache_region(void* addr, u32 len);
void flush_d_cache_region(void* addr, u32 len);
void flush_i_cache_region(void* addr, u32 len);
void flush_all_cache_region(void* addr, u32 len);
void drain_write_buffer();

// Loads the lines of [addr, addr + len) into the first free way of 0-2 and locks it. Returns the way's bit
// (1, 2 or 4), -1 when the range needs more than 128 lines, 8 when ways 0-2 are all locked already.
int lock_i_cache_region(void* addr, u32 len);
// Lockdown register = ways & 0xf: the ways whose bits are 0 take new lines again.
void unlock_i_cache_ways(u32 ways);
}
