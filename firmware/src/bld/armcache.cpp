// armcache: whole-cache primitives and cache switches, one CP15 access each.
#include "src/bld/armcache.h"

#include "src/bld/cp15.h"

extern "C" {

void _enable_icache() { cp15::set_sctlr(cp15::sctlr() | cp15::SCTLR_I); }
void _disable_icache() { cp15::set_sctlr(cp15::sctlr() & ~cp15::SCTLR_I); }
void _flush_i_cache() { cp15::invalidate_icache(); }
void _enable_dcache() { cp15::set_sctlr(cp15::sctlr() | cp15::SCTLR_C | cp15::SCTLR_W); }
void _disable_dcache() { cp15::set_sctlr(cp15::sctlr() & ~(cp15::SCTLR_C | cp15::SCTLR_W)); }
void _flush_d_cache() { cp15::invalidate_dcache(); }
void _clean_d_cache() { cp15::clean_dcache(); }
void _clean_flush_d_cache() { cp15::clean_invalidate_dcache(); }
// The data cache is cleaned before the instruction cache is invalidated, so instructions just
// written through the data cache are in memory when the instruction cache refills; no drain
// follows, so pending write-buffer entries are not waited for.
void _clean_flush_all_cache() {
    cp15::clean_invalidate_dcache();
    cp15::invalidate_icache();
}
void _drain_write_buffer() { cp15::drain_write_buffer(); }

}  // extern "C"
