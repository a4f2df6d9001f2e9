// rct (clock library): the controller's base-address word, the chip reset and the microsecond delay.
//
// The delay counts ticks elapsed since its start on the 32-bit free-running counter (24 per microsecond), so a
// delay that starts close to the counter's wrap lasts as long as any other.
#include "clock/rct.h"

#include "clock/util.h"
#include "reg.h"
#include "wait.h"

namespace {
constexpr u32 SOFT_RESET_FIRST = 2;
constexpr u32 SOFT_RESET_SECOND = 3;
}  // namespace

extern "C" {

constinit u32 znt_hal_rct_base_address = RCT_BASE;

int znt_reset_chip_func(u32, u32, u32, u32) {
    const u32 base = znt_hal_rct_base_address;
    wr(reg_at<u32>(base, RCT_SOFT_RESET_REG), SOFT_RESET_FIRST);
    wr(reg_at<u32>(base, RCT_SOFT_RESET_REG), SOFT_RESET_SECOND);
    return 0;
}

int znt_hal_delay(u32 us) {
    const Reg<u32> counter = reg_at<u32>(znt_hal_rct_base_address, RCT_FREE_COUNTER_REG);
    const u32 start = rd(counter);
    const u32 ticks = COUNTER_TICKS_PER_US * us;
    (void)wait_until([&] { return rd(counter) - start >= ticks; });
    return 0;
}

}  // extern "C"
