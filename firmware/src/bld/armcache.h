// armcache: whole-cache primitives and the cache-enable switches of the ARM1136. No drain unless the name says
// so; "flush" means invalidate (dirty data is discarded), "clean_flush" means clean, then invalidate.
#pragma once

extern "C" {
void _enable_icache();
void _disable_icache();
void _flush_i_cache();
void _enable_dcache();   // SCTLR C and W: data cache and write buffer on
void _disable_dcache();
void _flush_d_cache();         // invalidate the whole data cache, no write-back
void _clean_d_cache();         // clean the whole data cache, no drain
void _clean_flush_d_cache();   // clean and invalidate the whole data cache, no drain
void _clean_flush_all_cache(); // clean and invalidate the data cache, then invalidate the instruction cache
void _drain_write_buffer();
}
