// crc32: the CRC-32 of IEEE 802.3 (reflected polynomial 0xedb88320, register preset to all ones, final
// complement), bytewise through crc32_tab. Image bodies and the meta block are checked with it.
#pragma once

#include "types.h"

struct crc32_table {
    u32 v[256];
    constexpr u32 operator[](u32 i) const { return v[i]; }
};

// Entry i: the CRC register after eight shift steps of i.
constexpr crc32_table make_crc32_table() {
    crc32_table t{};
    for (u32 i = 0; i < 256; ++i) {
        u32 c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320 ^ (c >> 1) : c >> 1;
        t.v[i] = c;
    }
    return t;
}
inline constexpr crc32_table crc32_tab = make_crc32_table();
static_assert(crc32_tab[1] == 0x77073096 && crc32_tab[255] == 0x2d02ef8d);

extern "C" {
// CRC-32 of `len` bytes at `buf`; 0 for len 0, without touching buf.
u32 crc32(const u8* buf, u32 len);
}
