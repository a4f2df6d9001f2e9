// sdmmc_regs: the registers of the SD host controllers (standard SD host register set at a base that the driver
// chooses at run time) and the words the driver writes into them. The host packs 8-, 16- and 32-bit registers
// into words: each register is reached only at its own width, so that a write of one never writes its
// neighbour (a 32-bit write at 0x2c would also reset the host; a 32-bit write at 0x0c would issue a command).
// Only the driver (sdmmc.cpp, sdmmc_core.cpp) includes this header.
#pragma once

#include "reg.h"

// A register of the active host: its offset from sd_base, with its access width in the type.
template <class T>
struct HostReg {
    u32 off;
};

inline constexpr HostReg<u32> SD_SDMA_ADDR{0x00};
inline constexpr HostReg<u16> SD_BLOCK_SIZE{0x04};
inline constexpr HostReg<u16> SD_BLOCK_COUNT{0x06};
inline constexpr HostReg<u32> SD_ARGUMENT{0x08};
inline constexpr HostReg<u16> SD_TRANSFER_MODE{0x0c};
inline constexpr HostReg<u16> SD_COMMAND{0x0e};  // the write starts the command
inline constexpr HostReg<u32> SD_RESPONSE[4] = {{0x10}, {0x14}, {0x18}, {0x1c}};
inline constexpr HostReg<u32> SD_PRESENT_STATE{0x24};
inline constexpr HostReg<u8> SD_HOST_CONTROL{0x28};
inline constexpr HostReg<u8> SD_POWER_CONTROL{0x29};
inline constexpr HostReg<u16> SD_CLOCK_CONTROL{0x2c};
inline constexpr HostReg<u8> SD_TIMEOUT_CONTROL{0x2e};
inline constexpr HostReg<u8> SD_SOFTWARE_RESET{0x2f};  // self-clearing
inline constexpr HostReg<u16> SD_NORINTSTS{0x30};      // write 1 to clear
inline constexpr HostReg<u16> SD_ERRINTSTS{0x32};      // write 1 to clear; any bit set is an error
inline constexpr HostReg<u16> SD_NORINTSTSEN{0x34};
inline constexpr HostReg<u16> SD_ERRINTSTSEN{0x36};
inline constexpr HostReg<u16> SD_NORINTSIGEN{0x38};
inline constexpr HostReg<u16> SD_ERRINTSIGEN{0x3a};

// Flash I/O controller mode word (FIO_MODE_REG) bit 0: set for SM_TYPE_HOST0_ALT, cleared for the other hosts.
inline constexpr u32 FIO_MODE_SD_ALT = 1u << 0;

inline constexpr u32 SD_PS_CMD_INHIBIT = 1u << 0;
inline constexpr u32 SD_PS_DAT_INHIBIT = 1u << 1;

inline constexpr u16 SD_NIS_CMD_COMPLETE = 1u << 0;
inline constexpr u16 SD_NIS_XFER_COMPLETE = 1u << 1;
inline constexpr u16 SD_NIS_DMA_INT = 1u << 3;
inline constexpr u16 SD_NIS_ERROR = 1u << 15;  // read-only: some enabled error status bit is set
inline constexpr u16 SD_NIS_ENABLE = 0x1cf;
inline constexpr u16 SD_EIS_ENABLE = 0x1ff;
inline constexpr u16 SD_EIS_CMD_ERRORS = 0x000f;  // command time-out, CRC, end bit, index: the card took nothing
inline constexpr u16 SD_EIS_DATA_ERRORS = 0x0070;  // data time-out, CRC, end bit: the data line held until its reset

inline constexpr u8 SD_RESET_ALL = 1, SD_RESET_CMD = 2, SD_RESET_DAT = 4;
inline constexpr u8 SD_POWER_ON = 9;
inline constexpr u8 SD_TIMEOUT_MAX = 14;

// Host Control data bus width, as this chip decodes it.
inline constexpr u8 SD_HC_BUS_1BIT = 0, SD_HC_BUS_4BIT = 2, SD_HC_BUS_8BIT = 8;

inline constexpr u16 SD_CC_IDENT = 0x8005;   // internal and SD clock on, divided by 256
inline constexpr u16 SD_CC_DATA = 0x0005;    // internal and SD clock on, undivided
inline constexpr u16 SD_CC_STABLE = 1u << 1;
inline constexpr u16 SD_CC_CLOCKS_OFF = 0xfffa;  // AND mask: internal and SD clock off

inline constexpr u16 SD_BLOCK_SIZE_512 = 0x7200;  // 512-byte blocks, SDMA boundary 512 KiB

// Transfer Mode: DMA (bit 0), block count enable (1), automatic CMD12 (2), read (4), multi-block (5).
inline constexpr u16 SD_TM_WRITE_SINGLE = 0x0001, SD_TM_WRITE_MULTI = 0x0027;
inline constexpr u16 SD_TM_READ_SINGLE = 0x0011, SD_TM_READ_MULTI = 0x0037;

// Command words: index in bits 13..8; response type in bits 1..0 (0 none, 1 136 bits, 2 48 bits, 3 48 bits
// with busy), CRC check bit 3, index check bit 4, data present bit 5.
inline constexpr u16 SD_CMD_RESPONSE = 3, SD_CMD_RESPONSE_BUSY = 3;
inline constexpr u16 SD_CMD0_GO_IDLE = 0x0000;
inline constexpr u16 SD_CMD1_SEND_OP_COND = 0x0102;
inline constexpr u16 SD_CMD2_ALL_SEND_CID = 0x0209;
inline constexpr u16 SD_CMD3_RELATIVE_ADDR = 0x031a;
inline constexpr u16 SD_ACMD6_SET_BUS_WIDTH = 0x061a;
inline constexpr u16 MMC_CMD6_SWITCH = 0x061b;
inline constexpr u16 SD_CMD7_SELECT = 0x071b;
inline constexpr u16 SD_CMD8_SEND_IF_COND = 0x081a;
inline constexpr u16 MMC_CMD8_SEND_EXT_CSD = 0x083a;
inline constexpr u16 SD_CMD9_SEND_CSD = 0x0909;
inline constexpr u16 SD_CMD12_STOP = 0x0c1b;  // R1b: ends a multi-block transfer the host gave up
inline constexpr u16 SD_CMD13_SEND_STATUS = 0x0d1a;
inline constexpr u16 SD_CMD16_SET_BLOCKLEN = 0x101a;
inline constexpr u16 SD_CMD17_READ_SINGLE = 0x113a;
inline constexpr u16 SD_CMD18_READ_MULTI = 0x123a;
inline constexpr u16 SD_CMD24_WRITE_SINGLE = 0x183a;
inline constexpr u16 SD_CMD25_WRITE_MULTI = 0x193a;
inline constexpr u16 SD_CMD32_ERASE_START = 0x201a;
inline constexpr u16 SD_CMD33_ERASE_END = 0x211a;
inline constexpr u16 MMC_CMD35_ERASE_START = 0x231a;
inline constexpr u16 MMC_CMD36_ERASE_END = 0x241a;
inline constexpr u16 SD_CMD38_ERASE = 0x261b;
inline constexpr u16 SD_ACMD41_SEND_OP_COND = 0x2902;
inline constexpr u16 SD_ACMD42_SET_CLR_DETECT = 0x2a1b;
inline constexpr u16 SD_CMD55_APP_CMD = 0x371a;

inline constexpr u32 SD_IF_COND_ARG = 0x1aa;          // 2.7-3.6 V, check pattern 0xaa
inline constexpr u32 SD_OCR_ARG = 0x00ff0000;         // first ACMD41 argument (without high capacity)
inline constexpr u32 SD_OCR_HCS = 1u << 30;           // host supports high capacity / card capacity status
inline constexpr u32 SD_OCR_READY = 1u << 31;         // power-up done
inline constexpr u32 MMC_OCR_ARG = 0x40ff0000;        // sector access mode asked for
inline constexpr u32 SD_ACMD6_4BIT = 2;
inline constexpr u32 MMC_SWITCH_HS_TIMING = 0x03b90101;   // EXT_CSD[185] := 1
inline constexpr u32 MMC_SWITCH_BUS_8BIT = 0x03b70200;    // EXT_CSD[183] := 2
inline constexpr u32 MMC_SWITCH_BUS_4BIT = 0x03b70100;    // EXT_CSD[183] := 1
inline constexpr u32 SD_R1_STATE_SHIFT = 9, SD_R1_STATE_MASK = 0xf;
inline constexpr u32 SD_R1_STATE_PRG = 7;
inline constexpr u32 MMC_SPEC_VERS_EXT_CSD = 4;       // specification versions from 4 on have an EXT_CSD
