// SysCtl: the chip's system control words that the flash and SD paths touch, each a page of its own:
//   0x6000a050  flash DMA control word B (bits 1 and 3 cleared to enable the flash DMA)
//   0x6000b04c  bit 2: chip selects of NAND banks 1-3 enabled
//   0x6000b054  flash DMA control word A (bits 8 and 9 cleared to enable the flash DMA)
//   0x60013700  a word of the PLL start-up sequence (rct_pll_init writes 0x40); plain storage, power-on 0
#pragma once

#include "sim/bus.h"

namespace sim {

class SysCtlA : public RegDevice<SysCtlA> {
public:
    static constexpr u32 BASE = 0x6000a000;
    static constexpr u32 FLASH_DMA_B = 0x050;
    SysCtlA();
    const char* name() const override { return "sysctl_a"; }
    u32 base() const override { return BASE; }
    u32 size() const override { return 0x1000; }

private:
    static const std::vector<RegDef<SysCtlA>> map;
};

class SysCtlB : public RegDevice<SysCtlB> {
public:
    static constexpr u32 BASE = 0x6000b000;
    static constexpr u32 NAND_CS_ENABLE = 0x04c;
    static constexpr u32 FLASH_DMA_A = 0x054;
    SysCtlB();
    const char* name() const override { return "sysctl_b"; }
    u32 base() const override { return BASE; }
    u32 size() const override { return 0x1000; }

private:
    static const std::vector<RegDef<SysCtlB>> map;
};

class SysCtlC : public RegDevice<SysCtlC> {
public:
    static constexpr u32 BASE = 0x60013000;
    static constexpr u32 PLL_STARTUP = 0x700;
    SysCtlC();
    const char* name() const override { return "sysctl_c"; }
    u32 base() const override { return BASE; }
    u32 size() const override { return 0x1000; }

private:
    static const std::vector<RegDef<SysCtlC>> map;
};

}  // namespace sim
