// crc32: table-driven CRC-32 (see crc32.h).
#include "programming/crc32.h"

extern "C" u32 crc32(const u8* buf, u32 len) {
    if (len == 0) return 0;
    u32 c = 0xffffffff;
    for (u32 i = 0; i < len; ++i) c = crc32_tab[(c ^ buf[i]) & 0xff] ^ (c >> 8);
    return ~c;
}
