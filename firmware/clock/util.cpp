// util: clock and reset utility layer. Most operations forward to the clock library's front end; the
// start-up switches and the PLL start-up sequence write controller words themselves; the resident group calls
// the resident clock library through its function table.
#include "clock/util.h"

#include "clock/clkcalc.h"
#include "clock/pll.h"
#include "clock/znthalmini.h"
#include "reg.h"

namespace {

constexpr Reg<u32> clk_source_select{RCT_CLK_SOURCE_SELECT_REG};
constexpr Reg<u32> fio_mode{FIO_MODE_REG};
constexpr Reg<u32> fio_dma_ctrl_a{FIO_DMA_CTRL_A_REG};
constexpr Reg<u32> fio_dma_ctrl_b{FIO_DMA_CTRL_B_REG};
constexpr u32 FIO_DMA_CTRL_A_OFF = 0x300;  // bits 8 and 9
constexpr u32 FIO_DMA_CTRL_B_OFF = 0xa;    // bits 1 and 3

// Words of the PLL start-up sequence.
constexpr Reg<u32> pll1_ctrl{RCT_BASE + 0x014};
constexpr Reg<u32> pll9_ctrl{RCT_BASE + 0x054};
constexpr Reg<u32> rct_word_78{RCT_BASE + 0x078};
constexpr Reg<u32> rct_word_fc{RCT_BASE + 0x0fc};
constexpr Reg<u32> rct_word_260{RCT_BASE + 0x260};
constexpr Reg<u32> pll_startup_word{0x60013700};
constexpr u32 PLL1_CTRL_BIT31 = 1u << 31;

// Resident library entries.
constexpr u32 RES_SET_OPERATING_MODE = 0x218;
constexpr u32 RES_IS_ETH_ENABLED = 0x230;
constexpr u32 RES_GET_IDSP_FREQ = 0x258;
constexpr u32 RES_GET_DDR_FREQ = 0x298;
constexpr u32 RES_SO_SCRATCH = 0x2b8;
constexpr u32 RES_GET_SO_FREQ = 0x2c0;
constexpr u32 RES_GET_AUDIO_FREQ = 0x350;
constexpr u32 RES_USB_RESET = 0x368;
constexpr u32 RES_USB_CONTROL = 0x390;
constexpr u32 RES_SET_MOTOR_FREQ = 0x3e0;
constexpr u32 RES_GET_MOTOR_FREQ = 0x3e8;
constexpr u32 RES_SET_IR_PLL = 0x3f8;
constexpr u32 RES_GET_IR_FREQ = 0x400;
constexpr u32 RES_SET_PWM_FREQ = 0x440;
constexpr u32 RES_GET_ADC_FREQ = 0x460;
constexpr u32 RES_RESET_CHIP = 0x518;
constexpr u32 RES_GET_ARM_BUS_FREQ = 0x650;
constexpr u32 USB_ENABLE = 1;
constexpr u32 USB_SUSPEND = 2;
constexpr u32 IR_PLL_VALUE = 13000;
constexpr u32 ETH_ENABLED_BIT = 1u << 7;
constexpr u32 SO_SCRATCH_WORDS = 9;

using resident_entry = u32 (*)(u32, u32, u32, u32);

// Calls the resident library's entry at `offset` with four words and returns its result.
u32 resident_call(u32 offset, u32 a0 = 0, u32 a1 = 0, u32 a2 = 0, u32 a3 = 0) {
    u32 table = rd(Reg<u32>{RESIDENT_HAL_BASE});
    auto entry = reinterpret_cast<resident_entry>(static_cast<uintptr_t>(RESIDENT_HAL_BASE + table + offset));
    return entry(a0, a1, a2, a3);
}

int resident_int(u32 offset, u32 a0 = 0) { return static_cast<int>(resident_call(offset, a0)); }

bool in_window(u32 v) { return v >= MEM_ACCESS_FIRST && v <= MEM_ACCESS_LAST; }

}  // namespace

extern "C" {

// Boot device and system configuration.

u32 rct_boot_from() { return boot_dev_mask_of(znt_mini_get_boot_type()); }
int rct_get_boot_type() { return znt_mini_get_boot_type(); }
u32 rct_get_system_configuration() { return znt_mini_get_system_configuration(); }

// Start-up switches and resets.

void clock_source_select(u32 value) {
    if (rd(clk_source_select) != value) wr(clk_source_select, value);
}

void enable_fio_dma() {
    clr_bits(fio_dma_ctrl_a, FIO_DMA_CTRL_A_OFF);
    clr_bits(fio_dma_ctrl_b, FIO_DMA_CTRL_B_OFF);
}

void fio_exit_random_mode() { clr_bits(fio_mode, FIO_MODE_RANDOM); }

int rct_reset_fio() { return znt_mini_reset_all(FIO_RESET_DELAY_US); }
int rct_reset_all() { return rct_reset_fio(); }

void rct_pll_init() {
    clock_source_select(0);
    wr(pll_startup_word, 0x40u);
    if ((rd(pll1_ctrl) & PLL1_CTRL_BIT31) && rd(rct_word_78) == 1) {
        // Word 0x260 is set to 1 before word 0x78 is written and cleared after it, in that order.
        wr(rct_word_260, 1u);
        wr(rct_word_78, 1u);
        wr(rct_word_260, 0u);
    }
    set_bits(rct_word_fc, 0xf0000000u);
    clr_bits(pll9_ctrl, PLL_CTRL_STROBE);
    set_bits(pll9_ctrl, PLL_CTRL_SET | PLL_CTRL_STROBE);
}

// Clock frequencies.

u32 get_core_bus_freq_hz() { return znt_mini_get_core_clock_frequency(); }
u32 rct_get_core_clock_frequency() { return znt_mini_get_core_clock_frequency(); }
u32 get_ahb_bus_freq_hz() { return get_core_bus_freq_hz(); }
u32 get_apb_bus_freq_hz() { return get_core_bus_freq_hz() >> 1; }
u32 get_uart_freq_hz() { return znt_mini_get_uart_clock_frequency(); }
u32 rct_get_uart_clock_frequency() { return znt_mini_get_uart_clock_frequency(); }
u32 get_sd_freq_hz() { return znt_mini_get_sd_clock_frequency(); }
u32 rct_get_sd_clock_frequency() { return znt_mini_get_sd_clock_frequency(); }
u32 get_ssi_freq_hz() { return znt_mini_get_ssi_clock_frequency(); }
u32 rct_get_ssi_clock_frequency() { return znt_mini_get_ssi_clock_frequency(); }
u32 get_ssi2_freq_hz() { return znt_mini_get_ssi2_clock_frequency(); }
u32 rct_get_ssi2_clock_frequency() { return znt_mini_get_ssi2_clock_frequency(); }

// Clock setting.

int rct_set_sd_pll(u32 hz) { return znt_mini_set_sd_clock_frequency(hz); }
int rct_set_sd_clock_frequency(u32 hz) { return znt_mini_set_sd_clock_frequency(hz); }
int rct_set_uart_pll() { return znt_mini_set_uart_clock_frequency(UART_CLK_HZ); }
int rct_set_uart_clock_frequency(u32 hz) { return znt_mini_set_uart_clock_frequency(hz); }
int rct_set_ssi_pll() { return znt_mini_set_ssi_clock_frequency(SSI_CLK_HZ); }
int rct_set_ssi_clock_frequency(u32 hz) { return znt_mini_set_ssi_clock_frequency(hz); }
int rct_set_ssi2_pll() { return znt_mini_set_ssi2_clock_frequency(SSI_CLK_HZ); }
int rct_set_ssi2_clock_frequency(u32 hz) { return znt_mini_set_ssi2_clock_frequency(hz); }

// NAND timing and address window.

u32 flash_timing(int mode, u32 ns) { return flash_timing_cycles(znt_mini_get_core_clock_frequency(), mode, ns); }

int check_mem_access(u32 a, u32 b) { return in_window(a) && in_window(b) ? 0 : -1; }

// Fixed answers and empty operations.

u32 get_host_freq_hz() { return 0xffffffffu; }

void get_stepping_info(u32* a, u32* b, u32* c) {
    *a = 7;
    *b = 5;
    *c = 0;
}

int rct_is_cf_trueide() { return 0; }
void rct_set_adc_clk_src() {}
void rct_switch_core_freq() {}
void rct_set_sdxc_pll() {}
void rct_usb_change() {}
void rct_set_usb_ext_clk() {}
void rct_set_usb_int_clk() {}
void rct_set_usb_debounce() {}
void rct_x_usb_clksrc() {}

// Resident clock library.

int rct_set_operating_mode(u32 mode) { return resident_int(RES_SET_OPERATING_MODE, mode); }
int rct_is_eth_enabled() { return (resident_call(RES_IS_ETH_ENABLED) & ETH_ENABLED_BIT) ? 1 : 0; }
u32 get_idsp_freq_hz() { return resident_call(RES_GET_IDSP_FREQ); }
u32 get_ddr_freq_hz() { return resident_call(RES_GET_DDR_FREQ); }

u32 get_so_freq_hz() {
    u32 hz = resident_call(RES_GET_SO_FREQ);
    u32 scratch[SO_SCRATCH_WORDS];
    (void)resident_call(RES_SO_SCRATCH, static_cast<u32>(reinterpret_cast<uintptr_t>(scratch)));
    return hz;
}

u32 get_audio_freq_hz() { return resident_call(RES_GET_AUDIO_FREQ); }
int rct_usb_reset() { return resident_int(RES_USB_RESET); }
int rct_enable_usb() { return resident_int(RES_USB_CONTROL, USB_ENABLE); }
int rct_suspend_usb() { return resident_int(RES_USB_CONTROL, USB_SUSPEND); }
int rct_set_motor_freq_hz(u32 hz) { return resident_int(RES_SET_MOTOR_FREQ, hz); }
u32 get_motor_freq_hz() { return resident_call(RES_GET_MOTOR_FREQ); }
int rct_set_ir_pll() { return resident_int(RES_SET_IR_PLL, IR_PLL_VALUE); }
u32 get_ir_freq_hz() { return resident_call(RES_GET_IR_FREQ); }
int rct_set_pwm_freq_hz(u32 hz) { return resident_int(RES_SET_PWM_FREQ, hz); }
u32 get_adc_freq_hz() { return resident_call(RES_GET_ADC_FREQ); }
int rct_reset_chip() { return resident_int(RES_RESET_CHIP); }
u32 get_arm_bus_freq_hz() { return resident_call(RES_GET_ARM_BUS_FREQ); }

}  // extern "C"
