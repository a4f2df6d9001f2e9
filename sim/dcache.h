// dcache: the ARM1136 data cache as far as DMA coherence goes. It keeps no data, only, per 32-byte line of
// DRAM, whether the line is in the cache, whether it is dirty, and whether a DMA wrote the memory behind it
// while it was cached. DRAM holds the one copy of the bytes, so a coherence fault cannot corrupt the run; it is
// reported the moment it would have mattered on the chip:
//   - a device reads memory by DMA while a line it reads is dirty (the device would read stale memory);
//   - a device writes memory by DMA while a line it writes is dirty (the later write-back would overwrite
//     what the device wrote);
//   - the core loads from a line that a DMA wrote after the line was cached (the core would read the stale
//     line).
// Each is a model error naming the address and the DMA.
//
// What is modelled:
//   - Cacheability comes from the translation tables the program set up, walked as the MMU walks them
//     (short-descriptor format, sections, coarse tables with small and large pages; C and B bits): C = 1 and
//     B = 1 is write-back, C = 1 and B = 0 write-through (never dirty), C = 0 not cached. The walk is remembered
//     per 1 MiB section until the program writes SCTLR or TTBR0 or invalidates a TLB.
//   - With SCTLR.M or SCTLR.C clear every data access is non-cacheable (the ARM1136 with its MMU off treats
//     data accesses as non-cacheable); the lines keep their state meanwhile.
//   - Allocation: read-allocate only. A load that misses fills the line (clean); a store that hits makes a
//     write-back line dirty; a store that misses goes to memory through the write buffer and allocates
//     nothing (the ARM1136 data cache does not allocate on a write miss, in any memory type).
//   - Maintenance by CP15 c7: clean, invalidate, and clean and invalidate, by line (MVA, translated) and of
//     the whole cache. An invalidate of a dirty line discards it without a report: the bytes in DRAM are the
//     program's own stores here, and the start-up and the whole-cache primitives invalidate freely.
//   - No capacity and no eviction: a line stays cached until the program invalidates it. On the chip a line
//     can also leave by eviction, which only ever hides a missing maintenance operation by luck; the model
//     reports every missing one.
//   - The host's own accesses (image load, a test writing or reading memory) change nothing: they see and
//     leave memory as coherent.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/clock.h"

namespace sim {

class DataCache {
public:
    static constexpr u32 LINE = 32;

    // Lines cover DRAM [base, base + size); `phys_word` reads a word of physical memory (the table walk).
    DataCache(u32 base, u32 size, std::function<u32(u32)> phys_word);
    ~DataCache();
    DataCache(const DataCache&) = delete;
    DataCache& operator=(const DataCache&) = delete;

    // Off: every access is treated as uncached and no state changes (for measuring the model's cost).
    void set_modelled(bool on);
    bool modelled() const { return modelled_; }

    // The core's control state, read back from CP15 (at the start of each run, and as the program writes it).
    void set_control(u32 sctlr);
    void set_ttbr0(u32 ttbr0);

    // The core executes MCR p15, 0, value, CRn, CRm, opc2.
    void cp15_write(u32 crn, u32 crm, u32 opc2, u32 value);

    // The core loads or stores `size` bytes at virtual address `va`. A load returns false when it runs into a
    // model error; error() then says which.
    bool load(u32 va, unsigned size);
    void store(u32 va, unsigned size);
    const std::string& error() const { return error_; }

    // A device reads or writes [pa, pa + len) of DRAM by DMA; throws ModelError naming `who`.
    void device_reads(u32 pa, size_t len, const char* who);
    void device_writes(u32 pa, size_t len, const char* who);

    // Test view of the line holding physical address `pa`.
    bool cached(u32 pa) const;
    bool dirty(u32 pa) const;

private:
    struct Line {
        u32 filled;  // epoch of the fill, 0 when not filled since the last line invalidation
        u32 dirtied;  // epoch of the last store that hit, 0 when cleaned by line since
        u8 stale;     // a DMA wrote the memory behind the line while it was cached
        u8 dma;       // which one: index into dma_names_
    };
    struct Attr {
        enum Kind : u8 { unknown, none, write_through, write_back, pages } kind;
        u32 pa_base;  // sections: physical address of the section
    };
    struct Mapping {
        bool cacheable = false, write_back = false;
        u32 pa = 0;
    };

    bool active() const { return modelled_ && caching_on_; }
    Mapping translate(u32 va);
    Mapping translate_slow(u32 va);
    Mapping walk_pages(u32 va, u32 coarse_desc) const;
    Line* line_of(u32 pa);
    const Line* line_of(u32 pa) const;
    bool is_cached(const Line& l) const { return l.filled != 0 && l.filled >= invalidated_; }
    bool is_dirty(const Line& l) const { return is_cached(l) && l.dirtied != 0 && l.dirtied >= cleaned_; }
    void line_op(u32 va, bool clean, bool invalidate);
    u8 dma_id(const char* who);
    void forget_walks() { attrs_.fill(Attr{Attr::unknown, 0}); }

    u32 base_, size_;
    std::function<u32(u32)> phys_word_;
    struct Free {
        void operator()(Line* p) const;
    };
    std::unique_ptr<Line, Free> lines_;
    bool modelled_ = true;
    bool caching_on_ = false;
    u32 ttbr0_ = 0;
    std::array<Attr, 4096> attrs_{};
    u32 epoch_ = 1;        // advanced by every whole-cache operation
    u32 invalidated_ = 1;  // epoch of the last whole-cache invalidation
    u32 cleaned_ = 1;      // epoch of the last whole-cache clean
    std::vector<std::string> dma_names_;
    std::string error_;
};

}  // namespace sim
