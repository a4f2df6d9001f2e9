// mmu: translation table contents as constexpr rules, so the descriptor values are checked at compile time and
// can be compared by the board tests against what mmu_init wrote.
#pragma once

#include "types.h"

inline constexpr u32 PT_MAIN_ENTRIES = 4096;   // one per MiB
inline constexpr u32 PT_HV_ENTRIES = 256;      // one per 4 KiB page of 0xfff00000..0xffffffff
inline constexpr u32 PT_SECTION_PERIPH = 0xc02;  // section, AP 3, C = B = 0
inline constexpr u32 PT_SECTION_DRAM = 0xc0e;    // section, AP 3, C = B = 1
inline constexpr u32 PT_HV_TABLE = 0xc0d7c000;   // __pagetable_hv
inline constexpr u32 PT_COARSE = 1;
inline constexpr u32 PT_HV_UNCACHED = 0xe0;      // page 0xfffe0000
inline constexpr u32 PT_HV_UNCACHED_PAGE = 0xfffe0000;
inline constexpr u32 PT_HV_UNCACHED_ATTR = 0xff2;  // small page, AP 3 in all four subpages, uncached
inline constexpr u32 PT_HV_VECTORS = 0xf0;          // page 0xffff0000
inline constexpr u32 PT_HV_VECTORS_DESC = 0xc000000e;  // -> 0xc0000000, cached, AP 0 (read-only)

// First-level descriptor of the MiB at index i.
constexpr u32 pt_main_entry(u32 i) {
    if (i >= 0x600 && i <= 0x7ff) return i << 20 | PT_SECTION_PERIPH;
    if (i >= 0xc00 && i <= 0xcff) return i << 20 | PT_SECTION_DRAM;
    if (i == 0xfff) return PT_HV_TABLE | PT_COARSE;
    return 0;
}

static_assert(pt_main_entry(0x600) == 0x60000c02);
static_assert(pt_main_entry(0xc01) == 0xc0100c0e);
static_assert(pt_main_entry(0xfff) == 0xc0d7c001);
static_assert(pt_main_entry(0x000) == 0 && pt_main_entry(0x5ff) == 0 && pt_main_entry(0xd00) == 0);
static_assert((PT_HV_UNCACHED_PAGE | PT_HV_UNCACHED_ATTR) == 0xfffe0ff2);
