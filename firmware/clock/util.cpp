// util: clock and reset utility layer.
//
// Interim: until the clock library is in, the clocks are the power-on ones (core 216 MHz, APB half of it, UART
// 24 MHz), the boot device is NAND, and nothing is written to the controller.
#include "clock/util.h"

#include "reg.h"

namespace {
constexpr u32 INTERIM_CORE_HZ = 216000000;
}

extern "C" {

u32 rct_boot_from() { return BOOT_DEV_NAND; }

int rct_set_uart_pll() { return 0; }

u32 get_uart_freq_hz() { return UART_CLK_HZ; }

u32 get_core_bus_freq_hz() { return INTERIM_CORE_HZ; }

u32 get_apb_bus_freq_hz() { return get_core_bus_freq_hz() >> 1; }

int rct_set_sd_pll(u32) { return 0; }

u32 flash_timing(int mode, u32 ns) {
    u32 khz = get_core_bus_freq_hz() / 1000;
    u32 p = khz ? 1000000000u / khz : 0;
    if (p == 0) return 1;
    u32 t = ns * 1000;
    u32 c;
    if (mode == 0) {
        c = (t + p - 1) / p;
    } else {
        u32 h = p / 2;
        if (t < h) return 1;
        c = (t - h) / p;
    }
    return c < 1 ? 1 : c;
}

void clock_source_select(u32 value) {
    constexpr Reg<u32> select{RCT_CLK_SOURCE_SELECT_REG};
    if (rd(select) != value) wr(select, value);
}

void enable_fio_dma() {
    clr_bits(Reg<u32>{FIO_DMA_CTRL_A_REG}, 0x300u);
    clr_bits(Reg<u32>{FIO_DMA_CTRL_B_REG}, 0xau);
}

int rct_reset_fio() { return 0; }

void fio_exit_random_mode() { clr_bits(Reg<u32>{FIO_MODE_REG}, FIO_MODE_RANDOM); }

}  // extern "C"
