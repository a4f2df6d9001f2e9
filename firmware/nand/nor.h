// nor: NOR flash is not supported on this board; the one operation refuses every request.
#pragma once

#include "types.h"

extern "C" {
// Always -1; reads and writes nothing.
int nor_read_data(u8* buf, u32 offset, u32 len);
}
