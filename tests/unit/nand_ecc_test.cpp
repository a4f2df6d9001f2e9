// Hamming codes of the NAND data: the known vectors, the 256- and 512-byte codes against a computation by the
// parity definitions, the 12-bit signature of every single-bit data error, the 3-byte code's correction over
// every bit position, and the re-check's comparison of stored and recomputed codes.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "nand/ecc.h"
#include "tests/unit/nand_hex.h"

namespace {

// Line parities LP0..LP(2 log2 n - 1) as a bit set and column parities CP0..CP5, straight from the definitions.
struct Parities {
    u32 lp = 0, cp = 0;
};
Parities by_definition(const u8* d, u32 n) {
    Parities p;
    u32 index_bits = 0;
    while ((1u << index_bits) < n) ++index_bits;
    for (u32 k = 0; k < index_bits; ++k)
        for (u32 i = 0; i < n; ++i) {
            u32 parity = static_cast<u32>(__builtin_parity(d[i]));
            p.lp ^= parity << (2 * k + ((i >> k) & 1));
        }
    const u8 groups[6] = {0x55, 0xaa, 0x33, 0xcc, 0x0f, 0xf0};
    for (u32 c = 0; c < 6; ++c)
        for (u32 i = 0; i < n; ++i) p.cp ^= static_cast<u32>(__builtin_parity(d[i] & groups[c])) << c;
    return p;
}

std::array<u8, 3> ref_code256(const u8* d) {
    Parities p = by_definition(d, 256);
    return {static_cast<u8>(~p.lp), static_cast<u8>(~(p.lp >> 8)), static_cast<u8>(~(p.cp << 2))};
}

std::array<u8, 3> ref_stored512(const u8* d) {
    Parities p = by_definition(d, 512);
    return {static_cast<u8>(~p.lp), static_cast<u8>(~(p.lp >> 8)), static_cast<u8>(~(p.cp << 2 | p.lp >> 16))};
}

std::vector<u8> block_of(u32 n, u8 fill, std::initializer_list<std::pair<u32, u8>> set = {}) {
    std::vector<u8> v(n, fill);
    for (auto [i, b] : set) v[i] = b;
    return v;
}

struct Vector {
    const char* what;
    std::vector<u8> data;
    std::array<u8, 3> code;
};

TEST(HammingVectors, Codes256And512) {
    std::vector<u8> counting(256);
    for (u32 i = 0; i < 256; ++i) counting[i] = static_cast<u8>(i);
    const Vector v256[] = {
        {"256 x ff", block_of(256, 0xff), {0xff, 0xff, 0xff}},
        {"256 x 00", block_of(256, 0x00), {0xff, 0xff, 0xff}},
        {"0..255", counting, {0xff, 0xff, 0xff}},
        {"byte 0 = 01", block_of(256, 0, {{0, 0x01}}), {0xaa, 0xaa, 0xab}},
        {"byte 255 = 80", block_of(256, 0, {{255, 0x80}}), {0x55, 0x55, 0x57}},
    };
    for (const auto& v : v256) {
        u8 c[3];
        ecc::code256(v.data.data(), c);
        EXPECT_EQ(hex_list(c, 3), hex_list(v.code.data(), 3)) << v.what;
    }
    const Vector v512[] = {
        {"512 x ff", block_of(512, 0xff), {0x00, 0x00, 0x00}},
        {"byte 0 = 01", block_of(512, 0, {{0, 0x01}}), {0x55, 0x55, 0x55}},
        {"byte 256 = 01", block_of(512, 0, {{256, 0x01}}), {0x55, 0x55, 0x56}},
        {"byte 511 = 80", block_of(512, 0, {{511, 0x80}}), {0xaa, 0xaa, 0xaa}},
    };
    for (const auto& v : v512) {
        u8 c[3];
        ecc::code512(v.data.data(), c);
        EXPECT_EQ(hex_list(c, 3), hex_list(v.code.data(), 3)) << v.what;
    }
}

TEST(HammingVectors, ThreeByteCodeAndBitCount) {
    const struct {
        const char* what;
        std::array<u8, 3> data;
        std::array<u8, 2> code;
    } cases[] = {{"abc", {'a', 'b', 'c'}, {0x0c, 0xff}}, {"000000", {0, 0, 0}, {0xff, 0xff}},
                 {"010000", {1, 0, 0}, {0xaa, 0xfe}}};
    for (const auto& c : cases) {
        u8 code[2];
        ecc::code3(c.data.data(), code);
        EXPECT_EQ(hex_list(code, 2), hex_list(c.code.data(), 2)) << c.what;
    }
    const u8 bits[] = {0x81, 0x7e, 0x01};
    u32 n = 0;
    for (u8 b : bits) n += ecc::popcount8(b);
    EXPECT_EQ(n, 9u);
}

// Random chunks: both codes agree with the definitions, and one flipped data bit anywhere in a 512-byte chunk
// changes exactly 12 of the 24 stored-code bits, so the re-check can never take it for a code-bit error.
TEST(HammingCodes, MatchTheDefinitionsAndFlagEverySingleBitDataError) {
    std::mt19937 rng(20240611);
    for (int round = 0; round < 4; ++round) {
        std::vector<u8> d(512);
        for (auto& b : d) b = static_cast<u8>(rng());
        u8 c256[3], c512[3];
        ecc::code256(d.data(), c256);
        EXPECT_EQ(hex_list(c256, 3), hex_list(ref_code256(d.data()).data(), 3)) << "round " << round;
        ecc::code512(d.data(), c512);
        const auto stored = ref_stored512(d.data());
        EXPECT_EQ(ecc::stored_code_diff(c512, stored.data()), 0u) << "round " << round;

        for (u32 bit = 0; bit < 512 * 8; ++bit) {
            d[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
            u8 c[3];
            ecc::code512(d.data(), c);
            ASSERT_EQ(ecc::stored_code_diff(c, stored.data()), 12u) << "round " << round << " data bit " << bit;
            d[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
        }
    }
}

TEST(HammingCorrect3, EverySingleDataBitIsRestored) {
    const std::array<u8, 3> good = {'a', 'b', 'c'};
    u8 stored[2];
    ecc::code3(good.data(), stored);
    for (u32 bit = 0; bit < 24; ++bit) {
        std::array<u8, 3> d = good;
        d[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
        u8 now[2];
        ecc::code3(d.data(), now);
        ecc::fix3 f = ecc::compare3(stored, now);
        ASSERT_EQ(f.result, 1) << "data bit " << bit;
        EXPECT_EQ(f.byte * 8 + f.bit, bit);
        EXPECT_EQ(ecc::compare3(now, stored).byte * 8 + ecc::compare3(now, stored).bit, bit) << "codes swapped";
    }
}

TEST(HammingCorrect3, CodeBitsEqualCodesAndDoubleErrors) {
    const std::array<u8, 3> good = {0x12, 0xa7, 0x3c};
    u8 stored[2];
    ecc::code3(good.data(), stored);
    for (u32 bit = 0; bit < 16; ++bit) {  // the six constant bits of byte 1 included
        u8 flipped[2] = {stored[0], stored[1]};
        flipped[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
        EXPECT_EQ(ecc::compare3(stored, flipped).result, 2) << "code bit " << bit;
    }
    EXPECT_EQ(ecc::compare3(stored, stored).result, 0);
    for (u32 a = 0; a < 24; ++a)
        for (u32 b = a + 1; b < 24; ++b) {
            std::array<u8, 3> d = good;
            d[a / 8] ^= static_cast<u8>(1u << (a % 8));
            d[b / 8] ^= static_cast<u8>(1u << (b % 8));
            u8 now[2];
            ecc::code3(d.data(), now);
            EXPECT_EQ(ecc::compare3(stored, now).result, -1) << "data bits " << a << ", " << b;
        }
}

// LP1 and LP3 both differing with five bits in all names byte 3 of a 3-byte block: refused, no position.
TEST(HammingCorrect3, ADifferencePointingPastTheBlockIsNotCorrectable) {
    const u8 a[2] = {0xff, 0xff};
    const u8 b[2] = {static_cast<u8>(~(0x08 | 0x02 | 0x80 | 0x20)), 0xfd};  // LP3, LP1, CP3, CP1, CP5
    ecc::fix3 f = ecc::compare3(a, b);
    EXPECT_EQ(f.result, -1);
}

// The re-check's sum over the chunks of a read: one differing stored-code bit in all is taken, none or more
// are not.
TEST(EccRecheck, StoredCodeDifferences) {
    std::vector<u8> d(512);
    for (u32 i = 0; i < 512; ++i) d[i] = static_cast<u8>(i * 7 + 3);
    u8 c[3];
    ecc::code512(d.data(), c);
    auto stored = ref_stored512(d.data());
    EXPECT_EQ(ecc::stored_code_diff(c, stored.data()), 0u);
    for (u32 bit = 0; bit < 24; ++bit) {
        auto s = stored;
        s[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
        EXPECT_EQ(ecc::stored_code_diff(c, s.data()), 1u) << "code bit " << bit;
    }
    EXPECT_EQ(ecc::stored_code_pos(512, 0), 6u);
    const u32 pos2048[] = {8, 24, 40, 56};
    for (u32 j = 0; j < 4; ++j) EXPECT_EQ(ecc::stored_code_pos(2048, j), pos2048[j]) << "chunk " << j;
}

}  // namespace
