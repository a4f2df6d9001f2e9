// le: little-endian fields in byte buffers. Stored formats (image header, partition table, meta block) are
// read and written byte by byte through these two helpers, so no field needs alignment.
#pragma once

#include "types.h"

constexpr u32 le32_get(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

constexpr void le32_put(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
    p[2] = static_cast<u8>(v >> 16);
    p[3] = static_cast<u8>(v >> 24);
}
