// crc32: the standard check value, the empty range, and agreement with a bitwise reference over a long buffer.
#include <gtest/gtest.h>

#include <vector>

#include "programming/crc32.h"

namespace {

u32 bitwise_crc32(const u8* p, size_t n) {
    u32 c = 0xffffffff;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xedb88320 : c >> 1;
    }
    return ~c;
}

TEST(Crc32, CheckValueAndEmptyRange) {
    const char* s = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const u8*>(s), 9), 0xcbf43926u);
    EXPECT_EQ(crc32(nullptr, 0), 0u) << "an empty range must not touch the buffer";
}

TEST(Crc32, MatchesBitwiseReferenceOverOneMebibyte) {
    std::vector<u8> buf(1 << 20);
    u32 x = 12345;
    for (auto& b : buf) b = static_cast<u8>((x = x * 1103515245 + 12345) >> 16);
    EXPECT_EQ(crc32(buf.data(), static_cast<u32>(buf.size())), bitwise_crc32(buf.data(), buf.size()));
    EXPECT_EQ(crc32(buf.data() + 1, 1000), bitwise_crc32(buf.data() + 1, 1000)) << "unaligned start";
}

}  // namespace
