// mmu: the translation tables and the MMU switch-on. Short-descriptor tables in the ARMv6 subpage-AP format
// (SCTLR.XP stays 0), everything in domain 0:
//   0x60000000-0x7fffffff  sections, identity, AP 3, uncached, unbuffered (peripheral registers)
//   0xc0000000-0xcfffffff  sections, identity, AP 3, write-back (DRAM)
//   0xfff00000-0xffffffff  coarse table __pagetable_hv:
//                            0xfffe0000 identity small page, uncached, AP 3
//                            0xffff0000 (high vectors) -> DRAM 0xc0000000, cached, AP 0 = read-only with S=0 R=1
//   everything else faults.
#include "src/bld/mmu.h"

#include "src/bld/cp15.h"

extern "C" u32 __pagetable_main[PT_MAIN_ENTRIES];
extern "C" u32 __pagetable_hv[PT_HV_ENTRIES];

extern "C" void mmu_init() {
    cp15::set_sctlr(cp15::sctlr() | cp15::SCTLR_V);

    for (u32 i = 0; i < PT_MAIN_ENTRIES; ++i) __pagetable_main[i] = pt_main_entry(i);
    for (u32 i = 0; i < PT_HV_ENTRIES; ++i) __pagetable_hv[i] = i == PT_HV_VECTORS ? PT_HV_VECTORS_DESC : 0;
    __pagetable_hv[PT_HV_UNCACHED] = PT_HV_UNCACHED_PAGE | PT_HV_UNCACHED_ATTR;

    cp15::set_sctlr(cp15::sctlr() & ~cp15::SCTLR_M);
    cp15::set_ttbr0(reinterpret_cast<u32>(__pagetable_main));
    cp15::invalidate_dcache();
    cp15::invalidate_dtlb();
    cp15::set_dacr(1);

    u32 ctl = (cp15::sctlr() & ~cp15::SCTLR_S) | cp15::SCTLR_R;
    cp15::set_sctlr(ctl);
    cp15::set_sctlr(ctl | cp15::SCTLR_M);
}
