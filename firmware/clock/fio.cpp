// fio (clock library): flash-controller reset pulses. Each half of a pulse is one znt_hal_delay.
#include "clock/fio.h"

#include "clock/rct.h"
#include "reg.h"

extern "C" {

// There is one bit per controller, and index 4 resets all four controllers together.
constinit const u32 znt_reset_fio_mask_table[FIO_RESET_MASK_COUNT] = {0x1, 0x2, 0x4, 0x8, 0xf};

int znt_reset_fio_register(u32 index, u32 delay_us) {
    if (index >= FIO_RESET_MASK_COUNT) return -1;
    const Reg<u32> resets = reg_at<u32>(znt_hal_rct_base_address, RCT_FIO_RESET_REG);
    wr(resets, znt_reset_fio_mask_table[index]);
    (void)znt_hal_delay(delay_us);
    // Writing 0 releases every controller, not only the masked one, so a pulse also ends a reset
    // held on any other controller.
    wr(resets, 0u);
    (void)znt_hal_delay(delay_us);
    return 0;
}

// These wrappers fix the table index. Their trailing arguments are unused.
int znt_reset_all_func(u32 delay_us, u32, u32, u32) { return znt_reset_fio_register(4, delay_us); }
int znt_reset_fio_func(u32 delay_us, u32, u32, u32) { return znt_reset_fio_register(3, delay_us); }
int znt_reset_cf_func(u32 delay_us, u32, u32, u32) { return znt_reset_fio_register(2, delay_us); }
int znt_reset_xd_func(u32 delay_us, u32, u32, u32) { return znt_reset_fio_register(1, delay_us); }
int znt_reset_flash_func(u32 delay_us, u32, u32, u32) { return znt_reset_fio_register(0, delay_us); }

}  // extern "C"
