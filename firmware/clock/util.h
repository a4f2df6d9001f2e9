// util: the clock and reset utility layer, the one door through which the programming run and the drivers
// reach the chip's reset and clock controller. Frequencies are u32 in Hz; setting operations return 0, or -1
// when the clock library refuses the value (nothing is written then).
#pragma once

#include "types.h"

inline constexpr u32 UART_CLK_HZ = 24000000;
inline constexpr u32 SD_CLK_BOOT_HZ = 48000000;

// Boot-device mask bits (rct_boot_from).
inline constexpr u32 BOOT_DEV_NAND = 0x1;
inline constexpr u32 BOOT_DEV_SPI = 0x4;
inline constexpr u32 BOOT_DEV_SM = 0x40;
inline constexpr u32 BOOT_DEV_SM_MASK = 0x100f0;

inline constexpr u32 RCT_BASE = 0x70170000;
inline constexpr u32 RCT_CLK_SOURCE_SELECT_REG = RCT_BASE + 0x2dc;
inline constexpr u32 FIO_BASE = 0x60001000;
inline constexpr u32 FIO_MODE_REG = FIO_BASE + 0x000;
inline constexpr u32 FIO_MODE_RANDOM = 0x2;
inline constexpr u32 FIO_DMA_CTRL_A_REG = 0x6000b054;  // bits 8 and 9 cleared: flash DMA enabled
inline constexpr u32 FIO_DMA_CTRL_B_REG = 0x6000a050;  // bits 1 and 3 cleared: flash DMA enabled

extern "C" {
u32 rct_boot_from();              // the boot device as a mask: 0, BOOT_DEV_NAND, BOOT_DEV_SPI or BOOT_DEV_SM
int rct_set_uart_pll();           // UART divider to UART_CLK_HZ
u32 get_uart_freq_hz();           // UART clock, read back from the controller
u32 get_core_bus_freq_hz();       // core clock
u32 get_apb_bus_freq_hz();        // APB bus clock: the core clock halved
int rct_set_sd_pll(u32 hz);       // SD divider to `hz`
u32 flash_timing(int mode, u32 ns);  // a NAND timing in ns as core-clock cycles, at least 1
void clock_source_select(u32 value);   // written only when the select word holds another value
void enable_fio_dma();
int rct_reset_fio();                   // reset pulse on every flash controller
void fio_exit_random_mode();
}
