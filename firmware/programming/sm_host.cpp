// The sector-media host that main initialises at start-up: SM_TYPE_NONE by default, a board with an SD card or
// eMMC gets a host type (3, 4 or 11). A build links its own strong definition in place of this one (the SM_HOST
// setting of the build, or a test variant's source); being weak, the value is never folded into main.
#include "sdmmc/sm.h"

extern "C" {
__attribute__((weak)) extern const int ramwright_sm_host = SM_TYPE_NONE;
}
