/*
 * Checks DMA coherence against a data cache that holds no data, only a small state record per
 * 32-byte DRAM line. Core loads and stores translate the virtual address through the program's own
 * tables. The result is remembered per 1 MiB section in attrs_ and dropped on any SCTLR, TTBR0 or
 * TLB write. Line states are stamped with epochs, so a whole-cache clean or invalidate only moves
 * a counter instead of sweeping every line. DMA reads and writes throw on dirty lines, and a DMA
 * write marks cached lines stale, which the next core load of that line reports.
 */
#include "sim/dcache.h"

#include <cstdlib>
#include <new>

#include "sim/bus.h"

namespace sim {

namespace {

constexpr u32 SCTLR_M = 1u << 0, SCTLR_C = 1u << 2;
constexpr u32 DESC_TYPE = 0x3, DESC_C = 1u << 3, DESC_B = 1u << 2;
constexpr u32 L1_COARSE = 1, L1_SECTION = 2;
constexpr u32 L2_LARGE = 1;  // 64 KiB page; 2 and 3 are 4 KiB pages
// CP15 c7 operations on the data cache (CRm, opc2).
constexpr u32 C7_INVALIDATE = 6, C7_CLEAN = 10, C7_CLEAN_INVALIDATE = 14;
constexpr u32 OP_WHOLE = 0, OP_LINE = 1;

}  // namespace

void DataCache::Free::operator()(Line* p) const { std::free(p); }

// calloc leaves every line with filled 0, which reads as not cached.
DataCache::DataCache(u32 base, u32 size, std::function<u32(u32)> phys_word)
    : base_(base), size_(size), phys_word_(std::move(phys_word)) {
    // Zeroed pages come from the system on first touch: a board that caches little costs little.
    lines_.reset(static_cast<Line*>(std::calloc(size / LINE, sizeof(Line))));
    if (!lines_) throw std::bad_alloc();
    forget_walks();
}

DataCache::~DataCache() = default;

void DataCache::set_modelled(bool on) { modelled_ = on; }

// Caching needs both the MMU and the C bit set. The remembered walks are dropped because the
// tables may now mean something else.
void DataCache::set_control(u32 sctlr) {
    caching_on_ = (sctlr & SCTLR_M) && (sctlr & SCTLR_C);
    forget_walks();
}

void DataCache::set_ttbr0(u32 ttbr0) {
    ttbr0_ = ttbr0;
    forget_walks();
}

DataCache::Line* DataCache::line_of(u32 pa) {
    return pa >= base_ && pa - base_ < size_ ? lines_.get() + (pa - base_) / LINE : nullptr;
}

const DataCache::Line* DataCache::line_of(u32 pa) const {
    return pa >= base_ && pa - base_ < size_ ? lines_.get() + (pa - base_) / LINE : nullptr;
}

// The coarse table's base is the L1 descriptor's top 22 bits, indexed by va bits 19:12. A large
// page keeps va's low 16 bits and a small page its low 12. Nothing is remembered, so every access
// in a paged section reads the entry again.
DataCache::Mapping DataCache::walk_pages(u32 va, u32 coarse_desc) const {
    u32 d = phys_word_((coarse_desc & 0xfffffc00) | ((va >> 12) & 0xff) << 2);
    Mapping m;
    if ((d & DESC_TYPE) == 0) return m;  // fault: the access aborts
    m.cacheable = d & DESC_C;
    m.write_back = m.cacheable && (d & DESC_B);
    m.pa = (d & DESC_TYPE) == L2_LARGE ? (d & 0xffff0000) | (va & 0xffff) : (d & 0xfffff000) | (va & 0xfff);
    return m;
}

// Only write-back sections take the fast path; unknown, uncached, write-through and paged sections
// go to translate_slow.
DataCache::Mapping DataCache::translate(u32 va) {
    const Attr& a = attrs_[va >> 20];
    if (a.kind == Attr::write_back) return {true, true, a.pa_base | (va & 0xfffff)};  // the common case
    return translate_slow(va);
}

// The L1 entry is at TTBR0 bits 31:14 plus va bits 31:20 times 4. For a coarse table, pa_base
// keeps the whole descriptor and walk_pages masks it.
DataCache::Mapping DataCache::translate_slow(u32 va) {
    Attr& a = attrs_[va >> 20];
    if (a.kind == Attr::unknown) {
        u32 d = phys_word_((ttbr0_ & 0xffffc000) | (va >> 20) << 2);
        switch (d & DESC_TYPE) {
            case L1_SECTION:
                a.kind = !(d & DESC_C) ? Attr::none : (d & DESC_B) ? Attr::write_back : Attr::write_through;
                a.pa_base = d & 0xfff00000;
                break;
            case L1_COARSE: a.kind = Attr::pages, a.pa_base = d; break;
            default: a.kind = Attr::none, a.pa_base = 0;  // fault or fine table: nothing cacheable here
        }
    }
    switch (a.kind) {
        case Attr::write_back: return {true, true, a.pa_base | (va & 0xfffff)};
        case Attr::write_through: return {true, false, a.pa_base | (va & 0xfffff)};
        case Attr::pages: return walk_pages(va, a.pa_base);
        default: return {};
    }
}

// The loop visits every line the access touches: a 4-byte load at offset 0x1e of a line touches
// that line and the next one. A miss is stamped with the current epoch, so the next whole-cache
// invalidate, which raises invalidated_ past it, uncaches the line. A stale line stays stale after
// the error.
bool DataCache::load(u32 va, unsigned size) {
    if (!active()) return true;
    Mapping m = translate(va);
    if (!m.cacheable) return true;
    for (u32 pa = m.pa & ~(LINE - 1); pa < m.pa + size; pa += LINE) {
        Line* l = line_of(pa);
        if (!l) continue;
        if (!is_cached(*l)) {
            *l = Line{epoch_, 0, 0, 0};  // read-allocate: the line is filled from memory, clean
        } else if (l->stale) {
            error_ = "data cache: the core loads " + hex32(va) + " from the cached line at " + hex32(pa) +
                     ", which " + dma_names_[l->dma] +
                     " wrote by DMA behind the cache (the line was not invalidated before the transfer)";
            return false;
        }
    }
    return true;
}

// A store hit is stamped with the current epoch, so a later whole-cache clean, which raises
// cleaned_ past it, makes the line clean again.
void DataCache::store(u32 va, unsigned size) {
    if (!active()) return;
    Mapping m = translate(va);
    if (!m.write_back) return;  // write-through lines stay clean
    for (u32 pa = m.pa & ~(LINE - 1); pa < m.pa + size; pa += LINE)
        if (Line* l = line_of(pa); l && is_cached(*l)) l->dirtied = epoch_;  // a miss allocates nothing
}

// Acts only on the line holding the translated address. An invalidate resets the whole record, so
// it clears stale as well.
void DataCache::line_op(u32 va, bool clean, bool invalidate) {
    Mapping m = translate(va);
    Line* l = m.cacheable ? line_of(m.pa) : nullptr;
    if (!l) return;
    if (clean) l->dirtied = 0;
    if (invalidate) *l = Line{};
}

// SCTLR, TTBR0 and TLB writes are tracked even while the model is off, so the walks are right when
// it comes back on. A line filled at epoch 1 is no longer cached after a whole invalidate, because
// epoch_ and invalidated_ become 2.
void DataCache::cp15_write(u32 crn, u32 crm, u32 opc2, u32 value) {
    if (crn == 1 && crm == 0 && opc2 == 0) return set_control(value);
    if (crn == 2 && crm == 0 && opc2 == 0) return set_ttbr0(value);
    if (crn == 8) return forget_walks();  // any TLB invalidation
    if (crn != 7 || !modelled_) return;
    const bool clean = crm == C7_CLEAN || crm == C7_CLEAN_INVALIDATE;
    const bool invalidate = crm == C7_INVALIDATE || crm == C7_CLEAN_INVALIDATE;
    if (!clean && !invalidate) return;  // instruction cache, prefetch, drain
    if (opc2 == OP_LINE) return line_op(value, clean, invalidate);
    if (opc2 != OP_WHOLE) return;
    ++epoch_;
    if (clean) cleaned_ = epoch_;
    if (invalidate) invalidated_ = epoch_;
}

// Names are matched by string compare, so each distinct DMA name gets one index, held in a u8.
u8 DataCache::dma_id(const char* who) {
    for (size_t i = 0; i < dma_names_.size(); ++i)
        if (dma_names_[i] == who) return static_cast<u8>(i);
    dma_names_.emplace_back(who);
    return static_cast<u8>(dma_names_.size() - 1);
}

// A u64 address keeps the loop from wrapping at the top of the address space. pa 0x80000010 with
// len 0x20 checks the lines at 0x80000000 and 0x80000020.
void DataCache::device_reads(u32 pa, size_t len, const char* who) {
    if (!modelled_ || len == 0) return;
    for (u64 a = pa & ~(LINE - 1); a < u64{pa} + len; a += LINE) {
        const Line* l = line_of(static_cast<u32>(a));
        if (l && is_dirty(*l))
            throw ModelError(std::string(who) + ": DMA reads " + std::to_string(len) + " bytes at " + hex32(pa) +
                             " while the line at " + hex32(static_cast<u32>(a)) +
                             " is dirty in the data cache (not cleaned before the transfer)");
    }
}

// A clean cached line is only marked stale here; the fault is reported if the core loads it before
// invalidating it.
void DataCache::device_writes(u32 pa, size_t len, const char* who) {
    if (!modelled_ || len == 0) return;
    for (u64 a = pa & ~(LINE - 1); a < u64{pa} + len; a += LINE) {
        Line* l = line_of(static_cast<u32>(a));
        if (!l || !is_cached(*l)) continue;
        if (is_dirty(*l))
            throw ModelError(std::string(who) + ": DMA writes " + std::to_string(len) + " bytes at " + hex32(pa) +
                             " while the line at " + hex32(static_cast<u32>(a)) +
                             " is dirty in the data cache (its write-back would overwrite what the DMA wrote)");
        l->stale = 1;
        l->dma = dma_id(who);
    }
}

bool DataCache::cached(u32 pa) const {
    const Line* l = line_of(pa);
    return l && is_cached(*l);
}

bool DataCache::dirty(u32 pa) const {
    const Line* l = line_of(pa);
    return l && is_dirty(*l);
}

}  // namespace sim
