// nor: the NOR flash stub.
#include "nand/nor.h"

extern "C" int nor_read_data(u8*, u32, u32) { return -1; }
