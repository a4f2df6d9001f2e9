// nand_ecc: the flash controller's hardware ECC, as the controller computes it: a 3-byte line-and-column
// Hamming code per 512 data bytes, generated on a page program and checked on a page read. Written from the
// code's definition (parities of bytes and bit columns), independently of the programmer's software ECC, so a
// fault in one is not copied into the other.
//
// Stored code of one 512-byte chunk (the complement of the plain parities; bit 7 first):
//   byte 0  ~LP7 .. ~LP0
//   byte 1  ~LP15 .. ~LP8
//   byte 2  ~CP5 .. ~CP0, ~LP17, ~LP16
// LP(2k) / LP(2k+1): XOR of the parities of the bytes whose index has bit k clear / set (k = 0..8).
// CP0 bits 0,2,4,6; CP1 bits 1,3,5,7; CP2 bits 0,1,4,5; CP3 bits 2,3,6,7; CP4 bits 0-3; CP5 bits 4-7, each over
// all 512 bytes. All-0xff and all-0x00 chunks both store ff ff ff.
//
// Place in the spare area: a 512-byte page keeps its one code at spare bytes 6-8; a 2048-byte page keeps the
// code of chunk j (data bytes 512j .. 512j+511) at spare bytes 16j+8 .. 16j+10.
#pragma once

#include <array>

#include "sim/clock.h"

namespace sim {

inline constexpr u32 ECC_CHUNK = 512;
inline constexpr u32 ECC_CODE_BYTES = 3;

// The stored code of `chunk` (512 bytes).
std::array<u8, ECC_CODE_BYTES> nand_ecc_code(const u8* chunk);

// First spare byte of the code of `chunk` on a page of `main_size` bytes (512 or 2048).
u32 nand_ecc_spare_pos(u32 main_size, u32 chunk);

}  // namespace sim
