// Small poll bounds for the SPI master's waits, in place of the defaults the firmware links.
#include "types.h"

extern "C" {
extern const u32 SSI_IDLE_POLLS = 40;
extern const u32 SSI_RECV_IDLE_POLLS = 30;
}
