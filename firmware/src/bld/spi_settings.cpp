// spi_settings: the SPI master's poll bounds, link-time settings. They live apart from the code that reads
// them, so the compiler cannot fold them there, and are weak, so that a test build's own definitions replace
// them.
#include "src/bld/spi.h"

extern "C" {
__attribute__((weak)) extern const u32 SSI_IDLE_POLLS = 0x10000000;
__attribute__((weak)) extern const u32 SSI_RECV_IDLE_POLLS = 0xffffffff;
}
