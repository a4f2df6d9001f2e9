// sysconfig: the reference clock (a constant, never read from the hardware) and the strapping word, decoded
// afresh on every call.
#include "clock/sysconfig.h"

#include "clock/clkcalc.h"
#include "clock/rct.h"
#include "reg.h"

namespace {
u32 strapping() { return rd(reg_at<u32>(znt_hal_rct_base_address, RCT_SYS_CONFIG_REG)); }
}  // namespace

extern "C" {

u32 znt_get_reference_clock_frequency_func(u32, u32, u32, u32) { return REF_CLK_HZ; }

u32 znt_get_system_configuration_func(u32, u32, u32, u32) { return strapping(); }

int znt_get_boot_type_func(u32, u32, u32, u32) { return boot_type_of(strapping()); }

int znt_get_hif_type_func(u32, u32, u32, u32) { return hif_type_of(strapping()); }

}  // extern "C"
