// Optional hooks of a test build: each writes its mark into the command area and counts its calls there.
#include "types.h"

extern "C" {

int hook_pre_ramwright(u8* command) {
    auto* w = reinterpret_cast<volatile u32*>(command);
    w[0] = 0x50524531;  // "PRE1"
    w[1] = w[1] + 1;
    return 7;
}

int hook_post_ramwright(u8* command) {
    auto* w = reinterpret_cast<volatile u32*>(command);
    w[2] = 0x504f5354;  // "POST"
    w[3] = w[3] + 1;
    return 7;
}

}  // extern "C"
