#include "sim/devices/sysctl.h"

namespace sim {

// Power-on: the flash DMA is held off (the bits the programmer clears are set).
// clang-format off
const std::vector<RegDef<SysCtlA>> SysCtlA::map = {
    // offset      name           widths reset
    {FLASH_DMA_B,  "FLASH_DMA_B", W32,   0x0000000a, nullptr, nullptr},
};

const std::vector<RegDef<SysCtlB>> SysCtlB::map = {
    {NAND_CS_ENABLE, "NAND_CS_ENABLE", W32, 0,          nullptr, nullptr},
    {FLASH_DMA_A,    "FLASH_DMA_A",    W32, 0x00000300, nullptr, nullptr},
};

const std::vector<RegDef<SysCtlC>> SysCtlC::map = {
    {PLL_STARTUP,    "PLL_STARTUP",    W32, 0,          nullptr, nullptr},
};
// clang-format on

SysCtlA::SysCtlA() : RegDevice(map) {}
SysCtlB::SysCtlB() : RegDevice(map) {}
SysCtlC::SysCtlC() : RegDevice(map) {}

}  // namespace sim
