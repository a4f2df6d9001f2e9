// util: the clock and reset utility layer, the one door through which the programming run and the drivers
// reach the chip's reset and clock controller. Frequencies are u32 in Hz; setting operations return 0, or -1
// when the clock library refuses the value (nothing is written then). The layer keeps no state: every getter
// reads the controller afresh. It uses the controller's fixed base RCT_BASE, not the library's base word.
#pragma once

#include "types.h"

inline constexpr u32 SD_CLK_BOOT_HZ = 48000000;  // SD clock main sets at start
inline constexpr u32 UART_CLK_HZ = 24000000;
inline constexpr u32 SSI_CLK_HZ = 13500000;      // clock of both SSI dividers
inline constexpr u32 FIO_RESET_DELAY_US = 3000;  // each half of the flash-controller reset pulse

// Boot-device mask bits (rct_boot_from).
inline constexpr u32 BOOT_DEV_NAND = 0x1;
inline constexpr u32 BOOT_DEV_SPI = 0x4;
inline constexpr u32 BOOT_DEV_SM = 0x40;
inline constexpr u32 BOOT_DEV_SM_MASK = 0x100f0;

// Absolute addresses of the words the layer touches itself.
inline constexpr u32 RCT_BASE = 0x70170000;
inline constexpr u32 RCT_CLK_SOURCE_SELECT_REG = RCT_BASE + 0x2dc;
inline constexpr u32 FIO_BASE = 0x60001000;
inline constexpr u32 FIO_MODE_REG = FIO_BASE + 0x000;
inline constexpr u32 FIO_MODE_RANDOM = 0x2;
inline constexpr u32 FIO_DMA_CTRL_A_REG = 0x6000b054;  // bits 8 and 9 cleared: flash DMA enabled
inline constexpr u32 FIO_DMA_CTRL_B_REG = 0x6000a050;  // bits 1 and 3 cleared: flash DMA enabled

// The resident clock library: an image outside the program. Its function table lies here; an entry's address
// is RESIDENT_HAL_BASE + the word at RESIDENT_HAL_BASE + the entry's offset. Not mapped on this board.
inline constexpr u32 RESIDENT_HAL_BASE = 0xfee00000;

// The address window check_mem_access accepts.
inline constexpr u32 MEM_ACCESS_FIRST = 0xc0000000;
inline constexpr u32 MEM_ACCESS_LAST = 0xcfffffff;

extern "C" {
// Boot device and system configuration.
u32 rct_boot_from();              // the boot device as a mask: 0, BOOT_DEV_NAND, BOOT_DEV_SPI or BOOT_DEV_SM
int rct_get_boot_type();          // -1 or 0 to 8
u32 rct_get_system_configuration();  // the raw strapping word

// Start-up switches and resets.
void clock_source_select(u32 value);  // written only when the select word holds another value
void enable_fio_dma();                // word A &= ~0x300, then word B &= ~0xa
void fio_exit_random_mode();          // FIO_MODE_REG &= ~FIO_MODE_RANDOM
int rct_reset_fio();                  // every flash-controller reset 3000 us asserted, 3000 us released; 0
int rct_reset_all();                  // the same as rct_reset_fio
void rct_pll_init();                  // PLL start-up sequence; not part of the programming run

// Clock frequencies.
u32 get_core_bus_freq_hz();       // core clock
u32 rct_get_core_clock_frequency();
u32 get_ahb_bus_freq_hz();        // core clock, unchanged
u32 get_apb_bus_freq_hz();        // APB bus clock: the core clock halved
u32 get_uart_freq_hz();           // UART clock, read back from the controller
u32 rct_get_uart_clock_frequency();
u32 get_sd_freq_hz();
u32 rct_get_sd_clock_frequency();
u32 get_ssi_freq_hz();
u32 rct_get_ssi_clock_frequency();
u32 get_ssi2_freq_hz();
u32 rct_get_ssi2_clock_frequency();

// Clock setting.
int rct_set_sd_pll(u32 hz);       // SD divider to `hz`
int rct_set_sd_clock_frequency(u32 hz);
int rct_set_uart_pll();           // UART divider to UART_CLK_HZ
int rct_set_uart_clock_frequency(u32 hz);
int rct_set_ssi_pll();            // SSI divider to SSI_CLK_HZ
int rct_set_ssi_clock_frequency(u32 hz);
int rct_set_ssi2_pll();           // SSI2 divider to SSI_CLK_HZ
int rct_set_ssi2_clock_frequency(u32 hz);

// NAND timing and address window.
u32 flash_timing(int mode, u32 ns);  // a NAND timing in ns as core-clock cycles, at least 1
int check_mem_access(u32 a, u32 b);  // 0 when both lie in MEM_ACCESS_FIRST..MEM_ACCESS_LAST, else -1

// Fixed answers and empty operations: features this board does not have.
u32 get_host_freq_hz();  // 0xffffffff
void get_stepping_info(u32* a, u32* b, u32* c);  // 7, 5, 0
int rct_is_cf_trueide();  // 0
void rct_set_adc_clk_src();
void rct_switch_core_freq();
void rct_set_sdxc_pll();
void rct_usb_change();
void rct_set_usb_ext_clk();
void rct_set_usb_int_clk();
void rct_set_usb_debounce();
void rct_x_usb_clksrc();

// Calls into the resident clock library; nothing in the programming run calls them.
int rct_set_operating_mode(u32 mode);
int rct_is_eth_enabled();  // 0 or 1
u32 get_idsp_freq_hz();
u32 get_ddr_freq_hz();
u32 get_so_freq_hz();
u32 get_audio_freq_hz();
int rct_usb_reset();
int rct_enable_usb();
int rct_suspend_usb();
int rct_set_motor_freq_hz(u32 hz);
u32 get_motor_freq_hz();
int rct_set_ir_pll();
u32 get_ir_freq_hz();
int rct_set_pwm_freq_hz(u32 hz);
u32 get_adc_freq_hz();
int rct_reset_chip();
u32 get_arm_bus_freq_hz();
}
