// ecc: the line-and-column Hamming codes of the NAND data, and the re-check of a page read on which the
// controller raised its ECC event.
//
// Parities over a block of N bytes (i = byte index): LP(2k) is the XOR of the parities of the bytes whose index
// has bit k clear, LP(2k+1) of those with bit k set; CP0 bits 0,2,4,6, CP1 bits 1,3,5,7, CP2 bits 0,1,4,5,
// CP3 bits 2,3,6,7, CP4 bits 0-3, CP5 bits 4-7, each over all bytes. Codes (bit 7 first, ~ = complement):
//   256 bytes   ~LP7..~LP0 | ~LP15..~LP8 | ~CP5..~CP0, 1, 1
//   512 bytes    LP7..LP0  |  LP15..LP8  |  CP5..CP0, LP17, LP16        (not inverted)
//   stored       the complement of the 512-byte code: what the controller writes into the spare area for every
//                512 data bytes (spare bytes 6-8 of a 512-byte page, 16j+8..16j+10 for chunk j of a 2048-byte
//                page), so erased (all 0xff) and all-zero chunks both store ff ff ff
//   3 bytes     ~CP3 ~CP2 ~CP1 ~CP0 ~LP3 ~LP2 ~LP1 ~LP0 | 1 1 1 1 1 1 ~CP5 ~CP4
// The codes are pure; the re-check reads the spare areas through nand_read_spare and never corrects data.
#pragma once

#include "types.h"

inline constexpr u32 ECC_CHUNK = 512;

namespace ecc {

constexpr u32 parity8(u32 b) {
    b ^= b >> 4;
    b ^= b >> 2;
    b ^= b >> 1;
    return b & 1;
}

constexpr u32 popcount8(u32 b) {
    u32 n = 0;
    for (; b; b &= b - 1) ++n;
    return n;
}

// Column parities CP5..CP0 of the XOR of all bytes, as a 6-bit value (CP0 in bit 0).
constexpr u32 column_parities(u32 x) {
    return parity8(x & 0x55) | parity8(x & 0xaa) << 1 | parity8(x & 0x33) << 2 | parity8(x & 0xcc) << 3 |
           parity8(x & 0x0f) << 4 | parity8(x & 0xf0) << 5;
}

constexpr void code256(const u8* d, u8 code[3]) {
    // One pass: XOR of all bytes (columns) and XOR of the indices of the odd-parity bytes (the odd line
    // parities LP1, LP3, ..); an even line parity is its odd partner XOR the parity of the whole block.
    u32 all = 0, odd_lines = 0;
    for (u32 i = 0; i < 256; ++i) {
        all ^= d[i];
        if (parity8(d[i])) odd_lines ^= i;
    }
    u32 even_lines = odd_lines ^ (parity8(all) ? 0xff : 0);
    u32 lp = 0;  // LP15..LP0
    for (u32 k = 0; k < 8; ++k) lp |= ((even_lines >> k) & 1) << (2 * k) | ((odd_lines >> k) & 1) << (2 * k + 1);
    code[0] = static_cast<u8>(~lp);
    code[1] = static_cast<u8>(~(lp >> 8));
    code[2] = static_cast<u8>(~(column_parities(all) << 2));
}

constexpr void code512(const u8* d, u8 code[3]) {
    u8 a[3] = {}, b[3] = {};
    code256(d, a);
    code256(d + 256, b);
    code[0] = static_cast<u8>(a[0] ^ b[0]);
    code[1] = static_cast<u8>(a[1] ^ b[1]);
    code[2] = static_cast<u8>(((a[2] ^ b[2]) & 0xfc) | (((b[1] >> 7) ^ (b[1] >> 6)) & 1) << 1 |
                              (((a[1] >> 7) ^ (a[1] >> 6)) & 1));
}

constexpr void code3(const u8* d, u8 code[2]) {
    u32 p0 = parity8(d[0]), p1 = parity8(d[1]), p2 = parity8(d[2]);
    u32 lp = (p0 ^ p2) | p1 << 1 | (p0 ^ p1) << 2 | p2 << 3;
    u32 cp = column_parities(static_cast<u32>(d[0] ^ d[1] ^ d[2]));
    code[0] = static_cast<u8>(~((cp & 0xf) << 4 | lp));
    code[1] = static_cast<u8>(~(cp >> 4));
}

// Outcome of comparing two 3-byte codes, and the data bit a single-bit data error points at.
struct fix3 {
    int result;  // 1 data error at (byte, bit), 2 a code bit, 0 equal, -1 not correctable
    u32 byte, bit;
};

constexpr fix3 compare3(const u8 a[2], const u8 b[2]) {
    u32 d0 = static_cast<u32>(a[0] ^ b[0]), d1 = static_cast<u32>(a[1] ^ b[1]);
    u32 n = popcount8(d0) + popcount8(d1);
    if (n == 0) return {0, 0, 0};
    if (n == 1) return {2, 0, 0};
    if (n != 5) return {-1, 0, 0};
    u32 byte = ((d0 >> 3) & 1) * 2 + ((d0 >> 1) & 1);
    u32 bit = ((d1 >> 1) & 1) * 4 + ((d0 >> 7) & 1) * 2 + ((d0 >> 5) & 1);
    // LP1 and LP3 both differing names byte 3, which the block does not have: no single-bit error does that.
    if (byte > 2) return {-1, 0, 0};
    return {1, byte, bit};
}

// Differing bits between the stored code `s` of a chunk and the complement of its recomputed code `c`.
constexpr u32 stored_code_diff(const u8 c[3], const u8* s) {
    u32 n = 0;
    for (u32 k = 0; k < 3; ++k) n += popcount8(static_cast<u8>(~c[k]) ^ s[k]);
    return n;
}

// Spare offset of the stored code of chunk j.
constexpr u32 stored_code_pos(u32 main_size, u32 j) { return main_size == 512 ? 6 : 16 * j + 8; }

}  // namespace ecc

extern "C" {
int bit_count(const u8* data, u32 len);
int hamming_calculate_ecc(const u8* data, u8 code[3]);
int hamming_calculate_ecc_512(const u8* data, u8 code[3]);
void hamming_calculate_ecc_3(const u8* data, u8 code[2]);
// 1 corrected in place, 2 the difference is in a code byte, 0 equal codes, -1 not correctable (message printed,
// data unchanged).
int hamming_correct_data_3(u8* data, const u8 code_a[2], const u8 code_b[2]);
// Re-check of pages page..page+npages-1 of `block` just read into buf after the controller's ECC event: reads
// each page's spare area again and accepts (non-zero) only when the stored codes and the codes recomputed over
// buf differ in exactly one bit in all; 0 rejects. Prints nothing of its own.
int ecc_parity_err_chk(u32 block, u32 page, u32 npages, const u8* buf);
}
