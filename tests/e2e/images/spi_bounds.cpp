// Small poll bounds for the SPI master's waits, in place of the defaults the firmware links. A frame on the
// line comes in after two or three empty polls of the emulated controller, well inside either bound.
#include "types.h"

extern "C" {
extern const u32 SSI_IDLE_POLLS = 40;
extern const u32 SSI_RECV_IDLE_POLLS = 10;
}
