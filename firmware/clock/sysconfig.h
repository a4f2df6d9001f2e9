// sysconfig: the reference clock and the chip's strapping word, raw and decoded into the boot type and the
// host-interface type.
#pragma once

#include "types.h"

inline constexpr u32 REF_CLK_HZ = 24000000;

extern "C" {
u32 znt_get_reference_clock_frequency_func(u32, u32, u32, u32);  // always REF_CLK_HZ
u32 znt_get_system_configuration_func(u32, u32, u32, u32);       // RCT_SYS_CONFIG_REG as it reads
int znt_get_boot_type_func(u32, u32, u32, u32);                  // -1 or 0 to 8
int znt_get_hif_type_func(u32, u32, u32, u32);                   // 0 to 4
}
