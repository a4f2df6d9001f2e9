// SysCtl: the chip's system control words that the flash and SD paths touch, each a page of its own:
//   0x6000a050  flash DMA control word B (bits 1 and 3 cleared to enable the flash DMA)
//   0x6000b04c  bit 2: chip selects of NAND banks 1-3 enabled
//   0x6000b054  flash DMA control word A (bits 8 and 9 cleared to enable the flash DMA)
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

}  // namespace sim
