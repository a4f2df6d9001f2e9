// nand_regs: the registers of the flash I/O controller, of DMA channel 0 and the system control bit that the
// NAND driver drives, and the words it writes into them. Only the flash drivers (nand.cpp, sdmmc.cpp) include it;
// the SD driver uses only FIO_MODE and FIO_DMA_CTRL_REG, for the SD host's mode bit and DMA path.
// "Cleared by writing 0" below is a plain store, not write-1-to-clear.
#pragma once

#include <stddef.h>

#include "clock/util.h"  // FIO_BASE, FIO_MODE_REG and FIO_MODE_RANDOM belong to the clock layer's start-up switches
#include "reg.h"

inline constexpr Reg<u32> FIO_MODE{FIO_MODE_REG};                 // mode word of each operation
inline constexpr Reg<u32> FIO_DMA_CTRL_REG{FIO_BASE + 0x080};     // operation word; bit 31 starts a transfer
inline constexpr Reg<u32> FIO_DMA_ADDR_REG{FIO_BASE + 0x084};     // flash byte address of a transfer
inline constexpr Reg<u32> FIO_DMA_STATUS_REG{FIO_BASE + 0x08c};   // cleared by writing 0
inline constexpr Reg<u32> NAND_CTRL_REG{FIO_BASE + 0x120};
inline constexpr Reg<u32> NAND_COMMAND_REG{FIO_BASE + 0x124};     // byte address OR command code
inline constexpr Reg<u32> NAND_TIM_REG[6] = {{FIO_BASE + 0x128}, {FIO_BASE + 0x12c}, {FIO_BASE + 0x130},
                                             {FIO_BASE + 0x134}, {FIO_BASE + 0x138}, {FIO_BASE + 0x13c}};
inline constexpr Reg<u32> NAND_STATUS_REG{FIO_BASE + 0x140};      // bit 0: the erase or program failed
inline constexpr Reg<u32> NAND_ID_REG{FIO_BASE + 0x144};          // maker 31-24, device 23-16, 3rd, 4th byte
inline constexpr Reg<u32> NAND_IRQ_STATUS_REG{FIO_BASE + 0x150};  // bit 0: command or transfer done

inline constexpr u32 FIO_MODE_NAND = 0x1;
inline constexpr u32 FIO_MODE_PAGE_PROG_ECC = 0x11;
inline constexpr u32 FIO_MODE_PAGE_READ_ECC = 0x15;
inline constexpr u32 FIO_MODE_SPARE_PROG = 0x10;
inline constexpr u32 FIO_MODE_SPARE_READ = 0x11;

inline constexpr u32 FIO_DMA_IDLE = 0x00800000;
inline constexpr u32 FIO_DMA_CTRL_SD = 0x30000000;         // the controller's DMA handed to the SD host
inline constexpr u32 FIO_DMA_PAGE_PROG = 0xc6800000;       // OR the byte count
inline constexpr u32 FIO_DMA_PAGE_READ = 0x86800000;
inline constexpr u32 FIO_DMA_SPARE_PROG = 0xc1800000;
inline constexpr u32 FIO_DMA_SPARE_READ = 0x81800000;
inline constexpr u32 FIO_DMA_BUSY = 0x80000000;

inline constexpr u32 FIO_DMA_STATUS_DONE = 0x01000000;     // page program finished
inline constexpr u32 FIO_DMA_STATUS_ERROR = 0x02000000;    // transfer error
inline constexpr u32 FIO_DMA_STATUS_ECC = 0x04000000;      // hardware ECC event
inline constexpr u32 FIO_DMA_STATUS_FAILED = FIO_DMA_STATUS_ERROR | FIO_DMA_STATUS_ECC;

inline constexpr u32 NAND_CTRL_CS_BITS = 0x0000000c;
inline constexpr u32 NAND_CTRL_CS_2 = 0x4, NAND_CTRL_CS_4 = 0x8;
inline constexpr u32 NAND_CTRL_BIT23 = 0x00800000;
inline constexpr u32 NAND_CTRL_ADDR_HI = 0xf0000000;       // byte-address bits 32-35
inline constexpr u32 NAND_CTRL_ECC_GEN = 0x04020000;
inline constexpr u32 NAND_CTRL_ECC_CHECK = 0x04080000;
inline constexpr u32 NAND_CTRL_READ = 0x00000400;
inline constexpr u32 NAND_CTRL_SPARE_ONLY = 0x0c000000;

inline constexpr u32 NAND_CMD_RESET = 2, NAND_CMD_ERASE = 9, NAND_CMD_READ_ID = 10, NAND_CMD_READ_STATUS = 12;

// The chip selects of banks 1-3 are in use when bit 2 is set.
inline constexpr u32 FIO_AUX_BASE = 0x6000b000;
inline constexpr Reg<u32> NAND_CS_ENABLE_REG{FIO_AUX_BASE + 0x4c};
inline constexpr u32 NAND_CS_ENABLE = 0x4;

// The flash side of every transfer.
inline constexpr u32 FIO_DATA_PORT = 0x60000000;

// System DMA controller, channel 0.
inline constexpr u32 DMA_BASE = 0x60012000;
inline constexpr Reg<u32> DMA_CH0_CTRL_REG{DMA_BASE + 0x300};    // bit 31 busy
inline constexpr Reg<u32> DMA_CH0_SRC_REG{DMA_BASE + 0x304};
inline constexpr Reg<u32> DMA_CH0_DST_REG{DMA_BASE + 0x308};
inline constexpr Reg<u32> DMA_CH0_STATUS_REG{DMA_BASE + 0x30c};
inline constexpr Reg<u32> DMA_CH0_DESC_REG{DMA_BASE + 0x380};
inline constexpr Reg<u32> DMA_IRQ_STATUS_REG{DMA_BASE + 0x3f0};  // bit 0: channel 0 finished

inline constexpr u32 DMA_CH0_MEM_TO_FLASH = 0x9e800000;  // OR the byte count
inline constexpr u32 DMA_CH0_FLASH_TO_MEM = 0xae800000;
inline constexpr u32 DMA_CH0_DESCRIPTOR = 0xc0000000;
inline constexpr u32 DMA_CH0_BUSY = 0x80000000;

// Descriptor of a descriptor-mode transfer, read by the DMA engine (little-endian words). The engine reads the
// first 48 bytes; the type rounds up to whole cache lines.
struct alignas(32) fio_dmadesc {
    u32 src;          // memory buffer (program) or FIO_DATA_PORT (read)
    u32 dst;          // FIO_DATA_PORT (program) or memory buffer (read)
    u32 next;         // 0: a single descriptor
    u32 report_addr;  // address of `report` below
    u32 count;        // bytes to move
    u32 attr;
    u32 unused_18[2];
    u32 report;       // written 0; the engine sets DESC_REPORT_DONE when finished
    u32 unused_24[3];
};
static_assert(offsetof(fio_dmadesc, src) == 0x00 && offsetof(fio_dmadesc, dst) == 0x04);
static_assert(offsetof(fio_dmadesc, next) == 0x08 && offsetof(fio_dmadesc, report_addr) == 0x0c);
static_assert(offsetof(fio_dmadesc, count) == 0x10 && offsetof(fio_dmadesc, attr) == 0x14);
static_assert(offsetof(fio_dmadesc, report) == 0x20 && offsetof(fio_dmadesc, unused_24) + 12 == 48);
static_assert(sizeof(fio_dmadesc) == 64 && alignof(fio_dmadesc) == 32);

inline constexpr u32 DESC_ATTR_MEM_TO_FLASH = 0x01710003;
inline constexpr u32 DESC_ATTR_FLASH_TO_MEM = 0x01b10003;
inline constexpr u32 DESC_REPORT_DONE = 0x00400000;
