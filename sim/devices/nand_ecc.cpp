#include "sim/devices/nand_ecc.h"

#include <stdexcept>

namespace sim {

namespace {

constexpr unsigned parity(u32 v) {
    v ^= v >> 4;
    v ^= v >> 2;
    v ^= v >> 1;
    return v & 1;
}

constexpr std::array<u8, 256> PARITY = [] {
    std::array<u8, 256> t{};
    for (u32 i = 0; i < 256; ++i) t[i] = static_cast<u8>(parity(i));
    return t;
}();

// Column parities of the XOR of all bytes: CP0 .. CP5 as bits 0 .. 5.
constexpr unsigned columns(u8 x) {
    constexpr u8 MASKS[6] = {0x55, 0xaa, 0x33, 0xcc, 0x0f, 0xf0};
    unsigned cp = 0;
    for (unsigned i = 0; i < 6; ++i) cp |= parity(x & MASKS[i]) << i;
    return cp;
}

}  // namespace

std::array<u8, ECC_CODE_BYTES> nand_ecc_code(const u8* chunk) {
    // LP(2k+1) is the parity of the odd-parity bytes whose index has bit k set: bit k of the XOR of their
    // indices. LP(2k) covers the other odd-parity bytes: the parity of them all, minus LP(2k+1).
    u32 odd_indices = 0;
    u32 odd_total = 0;
    u8 all = 0;
    for (u32 i = 0; i < ECC_CHUNK; ++i) {
        all ^= chunk[i];
        if (PARITY[chunk[i]]) {
            odd_indices ^= i;
            odd_total ^= 1;
        }
    }
    u32 lp = 0;  // LP0 .. LP17 as bits 0 .. 17
    for (u32 k = 0; k < 9; ++k) {
        u32 set = (odd_indices >> k) & 1;
        lp |= (odd_total ^ set) << (2 * k) | set << (2 * k + 1);
    }
    u32 cp = columns(all);
    std::array<u8, ECC_CODE_BYTES> code = {static_cast<u8>(lp), static_cast<u8>(lp >> 8),
                                           static_cast<u8>(cp << 2 | ((lp >> 16) & 3))};
    for (u8& b : code) b = static_cast<u8>(~b);
    return code;
}

u32 nand_ecc_spare_pos(u32 main_size, u32 chunk) {
    if (main_size == 512 && chunk == 0) return 6;
    if (main_size == 2048 && chunk < 4) return 16 * chunk + 8;
    throw std::invalid_argument("no ECC place for chunk " + std::to_string(chunk) + " of a " +
                                std::to_string(main_size) + "-byte page");
}

}  // namespace sim
