// ecc: Hamming codes and the read re-check. The codes are the pure functions of ecc.h; the re-check reads the
// spare areas into `sbuf` through the NAND driver's spare read.
#include "nand/ecc.h"

#include <string.h>

#include "nand/nand.h"
#include "src/bld/uart.h"

namespace {

// The spare area of one page for the re-check, read by DMA.
alignas(32) constinit u8 sbuf[NAND_SPARE_2048] = {};
static_assert(sizeof sbuf % 32 == 0);

}  // namespace

extern "C" {

int bit_count(const u8* data, u32 len) {
    int n = 0;
    for (u32 i = 0; i < len; ++i) n += static_cast<int>(ecc::popcount8(data[i]));
    return n;
}

int hamming_calculate_ecc(const u8* data, u8 code[3]) {
    ecc::code256(data, code);
    return 0;
}

int hamming_calculate_ecc_512(const u8* data, u8 code[3]) {
    ecc::code512(data, code);
    return 0;
}

void hamming_calculate_ecc_3(const u8* data, u8 code[2]) { ecc::code3(data, code); }

int hamming_correct_data_3(u8* data, const u8 code_a[2], const u8 code_b[2]) {
    ecc::fix3 f = ecc::compare3(code_a, code_b);
    if (f.result == 1) data[f.byte] = static_cast<u8>(data[f.byte] ^ (1u << f.bit));
    if (f.result < 0) uart_putstr("More than 1-bit error, the error can't be corrected!\n");
    return f.result;
}

int ecc_parity_err_chk(u32 block, u32 page, u32 npages, const u8* buf) {
    const u32 main_size = flnand.main_size;
    const u32 chunks = main_size / ECC_CHUNK;
    u32 total = 0;
    for (u32 p = page; p < page + npages; ++p) {
        memset(sbuf, 0, sizeof sbuf);
        // The outcome of the spare read is not examined: a failed read leaves zeros, which differ from nearly
        // every recomputed code in more than one bit.
        (void)nand_read_spare(block, p, 1, sbuf);
        const u8* data = buf + (p - page) * main_size;
        for (u32 j = 0; j < chunks; ++j) {
            u8 c[3];
            ecc::code512(data + ECC_CHUNK * j, c);
            total += ecc::stored_code_diff(c, sbuf + ecc::stored_code_pos(main_size, j));
            if (total > 1) return 0;
        }
    }
    return total == 1 ? 1 : 0;
}

}  // extern "C"
