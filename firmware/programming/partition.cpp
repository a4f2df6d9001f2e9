// partition: names, compiled sizes and devices of the partitions.
#include "programming/partition.h"

#include "clock/util.h"

// Keeps the partition names and each partition's device code; set_part_dev gives every entry still
// at PART_DEV_NONE the boot device, and get_part_dev reads them.
static_assert(BOOT_DEV_SM_MASK == 0x100f0);

extern "C" {

// One name more than PART_COUNT: the last, "all", is PART_ALL.
constinit const char* const g_part_str[PART_COUNT + 1] = {
    "bst", "ptb", "bld", "hal", "pba", "pri", "sec",  "bak", "rmd", "rom", "dsp",
    "lnx", "swp", "add", "adc", "raw", "stg2", "stg", "prf", "cal", "all"};

constinit u32 g_part_dev[PART_COUNT] = {};

void get_part_size(u32 sizes[PART_FW_COUNT]) {
    for (u32 i = 0; i < PART_FW_COUNT; ++i) sizes[i] = part_sizes[i];
}

void set_part_dev() {
    u32 dev = part_dev_for_boot(rct_boot_from());
    for (u32& d : g_part_dev)
        if (d == PART_DEV_NONE) d = dev;
}

// Id 20 (PART_ALL) and above give PART_DEV_NONE.
u32 get_part_dev(u32 id) { return id < PART_COUNT ? g_part_dev[id] : PART_DEV_NONE; }

}  // extern "C"
