// sdmmc_core: the transfer split at the 512 KiB DMA windows, the CSD from the response registers, the erase
// range, the end of a command and the millisecond clock.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sdmmc/sdmmc.h"

namespace {

using namespace sdmmc_core;

// ---- transfer split ----------------------------------------------------------------------------------------------

constexpr u32 B = 0xc0180000;  // a 512 KiB aligned address

// Builds the piece list by feeding next_piece the running sector index and moving on by each
// returned piece's count. The next call starts at the first sector not yet covered. A count of 0
// skips the loop and gives an empty list.
std::vector<dma_piece> plan(u32 buf, u32 count) {
    std::vector<dma_piece> pieces;
    for (u32 i = 0; i < count;) {
        pieces.push_back(next_piece(buf, count, i));
        i += pieces.back().count;
    }
    return pieces;
}

// Renders each piece as its first sector, then "b" if bounced or "+", then its sector count,
// joined by spaces. For example, a bounced sector 0 followed by 3 sectors from 1 reads "0b1 1+3".
std::string text(const std::vector<dma_piece>& pieces) {
    std::string s;
    for (const dma_piece& p : pieces)
        s += (s.empty() ? "" : " ") + std::to_string(p.first) + (p.bounce ? "b" : "+") + std::to_string(p.count);
    return s;
}

struct SplitCase {
    const char* what;
    u32 buf;
    u32 count;
    const char* pieces;  // first sector, "b" bounced or "+", sector count
};

class Split : public testing::TestWithParam<SplitCase> {};

// Compares the whole rendered plan at once, so a wrong split point, a missing bounce or an extra
// piece all show as one string difference.
TEST_P(Split, PiecesOfATransfer) {
    const SplitCase& c = GetParam();
    EXPECT_EQ(text(plan(c.buf, c.count)), c.pieces) << c.what;
}

// Worked case B - 256 with 4 sectors: sector 0 covers B-256..B+255 and crosses B, so it goes alone
// through a bounce. Sector 1 starts at B+256 and three sectors fit before the next boundary,
// giving "0b1 1+3". With B + 256 and 2048 sectors, 1023 sectors end at B+524032. Sector 1023 then
// runs 256 bytes past the next boundary and is bounced. The cases expect chunks of 1024 sectors.
INSTANTIATE_TEST_SUITE_P(
    All, Split,
    testing::Values(
        SplitCase{"256 bytes below a boundary, 4 sectors: the first bounced", B - 256, 4, "0b1 1+3"},
        SplitCase{"1024 bytes below a boundary, 4 sectors: two runs", B - 1024, 4, "0+2 2+2"},
        SplitCase{"on a boundary, 4 sectors", B, 4, "0+4"},
        SplitCase{"on a boundary, a whole window", B, 1024, "0+1024"},
        SplitCase{"1024 sectors from half a window below a boundary", B - 0x40000, 1024, "0+512 512+512"},
        SplitCase{"one straddling sector", B - 100, 1, "0b1"},
        SplitCase{"one sector ending on a boundary", B - 512, 1, "0+1"},
        SplitCase{"2048 sectors on a boundary: two chunks", B, 2048, "0+1024 1024+1024"},
        SplitCase{"2048 sectors 256 bytes below: a bounce at each boundary", B - 256, 2048,
                  "0b1 1+1023 1024b1 1025+1023"},
        SplitCase{"2048 sectors 256 bytes above: the last of each chunk bounced", B + 256, 2048,
                  "0+1023 1023b1 1024+1023 2047b1"},
        SplitCase{"2048 sectors half a window below: chunks and windows split", B - 0x40000, 2048,
                  "0+512 512+512 1024+512 1536+512"},
        SplitCase{"3000 sectors: a short last chunk", B, 3000, "0+1024 1024+1024 2048+952"},
        SplitCase{"count 0", B - 256, 0, ""}));

// True when a 512-byte sector starting at addr does not fit inside one window.
bool straddles(u32 addr) { return !in_one_window(addr, SDMMC_SECTOR_SIZE); }

TEST(Split, RandomTransfersCoverEverySectorOnceWithoutCrossingAWindow) {
    // The fixed seed makes a failing buffer and count reproduce on every run.
    std::mt19937 rng(20261217);
    for (int run = 0; run < 20000; ++run) {
        // Buffers fall anywhere in 0xc0000000..0xcfffffff, so most are neither sector- nor
        // window-aligned.
        u32 buf = 0xc0000000 + (rng() & 0x0fffffff);
        if (run % 2) buf &= ~3u;  // word-aligned buffers as well as odd ones
        // Counts of 1..4000 reach past three 1024-sector chunks.
        u32 count = 1 + rng() % 4000;
        std::string where = "buf " + std::to_string(buf) + " count " + std::to_string(count);
        u32 next = 0;
        for (const dma_piece& p : plan(buf, count)) {
            // Pieces must follow each other with no gap or overlap.
            ASSERT_EQ(p.first, next) << where;
            ASSERT_GE(p.count, 1u) << where;
            // A piece's first and last sectors lie in the same chunk, so no piece crosses a chunk
            // edge.
            ASSERT_EQ(p.first / SDMMC_CHUNK_SECTORS, (p.first + p.count - 1) / SDMMC_CHUNK_SECTORS) << where;
            // The buffer address where this piece's first sector lands.
            u32 at = buf + p.first * SDMMC_SECTOR_SIZE;
            if (p.bounce) {
                // A bounce carries exactly one sector, and only a sector that really straddles a
                // window.
                ASSERT_EQ(p.count, 1u) << where;
                ASSERT_TRUE(straddles(at)) << where;
            } else {
                // A direct run must fit inside a single window.
                ASSERT_TRUE(in_one_window(at, p.count * SDMMC_SECTOR_SIZE)) << where;
                // A run stops only at the transfer's end, a chunk's end, or a sector that would leave the window.
                u32 end = p.first + p.count;
                if (end < count && end % SDMMC_CHUNK_SECTORS != 0) {
                    // Checks that the run is as long as it can be: one more sector would have left
                    // the window.
                    ASSERT_FALSE(in_one_window(at, (p.count + 1) * SDMMC_SECTOR_SIZE)) << where;
                }
                for (u32 i = 0; i < p.count; ++i)
                    ASSERT_FALSE(straddles(at + i * SDMMC_SECTOR_SIZE)) << where;
            }
            next += p.count;
        }
        // Together the pieces cover exactly count sectors.
        ASSERT_EQ(next, count) << where;
    }
}

// ---- CSD -------------------------------------------------------------------------------------------------------

// A CSD as the card sends it, built field by field, and the response registers that carry it.
struct Csd {
    // bit[i] holds card bit i, with bit 0 the least significant, as the CSD numbers its fields.
    bool bit[128] = {};
    // Stores the low width bits of v from bit start upward and returns itself so that fields can
    // be chained.
    Csd& set(u32 start, u32 width, u64 v) {
        for (u32 i = 0; i < width; ++i) bit[start + i] = (v >> i) & 1;
        return *this;
    }
    // Reads width bits from start back into a value, bit start becoming bit 0.
    u32 bits(u32 start, u32 width) const {
        u32 v = 0;
        for (u32 i = 0; i < width; ++i) v |= static_cast<u32>(bit[start + i]) << i;
        return v;
    }
    // R0 = card bits 39..8, R1 = 71..40, R2 = 103..72, R3 bits 23..0 = 127..104: the CRC byte is not kept.
    void response(u32 r[4]) const {
        // R0, R1 and R2 take 32 bits each, starting at card bits 8, 40 and 72.
        for (u32 k = 0; k < 3; ++k) r[k] = bits(8 + 32 * k, 32);
        // R3 takes only the 24 bits from 104 up to 127.
        r[3] = bits(104, 24);
    }
};

struct CsdCase {
    const char* what;
    Csd csd;
    bool high_capacity;
    u8 spec_vers, read_bl_len;
    u32 c_size;
    u8 c_size_mult;
    u64 capacity;
};

class CsdDecode : public testing::TestWithParam<CsdCase> {};

TEST_P(CsdDecode, FieldsAndCapacityFromTheResponse) {
    const CsdCase& c = GetParam();
    u32 r[4], csd[4];
    c.csd.response(r);
    // csd_from_response regroups the response registers into four words.
    csd_from_response(r, csd);
    for (u32 w = 0; w < 4; ++w)  // most significant word first; the CRC byte does not arrive
        EXPECT_EQ(csd[w], c.csd.bits(96 - 32 * w, 32) & (w == 3 ? ~0xffu : ~0u)) << c.what << ", word " << w;
    // The flag picks the high-capacity layout, which decodes C_SIZE as 22 bits with no multiplier.
    csd_info d = csd_decode(csd, c.high_capacity);
    EXPECT_EQ(d.spec_vers, c.spec_vers) << c.what;
    EXPECT_EQ(d.read_bl_len, c.read_bl_len) << c.what;
    EXPECT_EQ(d.c_size, c.c_size) << c.what;
    EXPECT_EQ(d.c_size_mult, c.c_size_mult) << c.what;
    EXPECT_EQ(d.capacity, c.capacity) << c.what;
}

// Expected capacities follow (C_SIZE+1) × 512 KiB for high capacity: 0x1fff+1 = 0x2000 gives 2^32.
// Otherwise they follow (C_SIZE+1) × 2^(C_SIZE_MULT+2) × 2^READ_BL_LEN: 4096 × 2^9 × 2^9 = 1 GiB,
// and for the last case 11 × 2^3 × 2^3 = 11<<6. The all-ones case checks that no neighbouring bit
// leaks into a field.
INSTANTIATE_TEST_SUITE_P(
    All, CsdDecode,
    testing::Values(
        CsdCase{"SDHC v2, 22-bit C_SIZE above 0xffff", Csd{}.set(126, 2, 1).set(80, 4, 9).set(48, 22, 0x01d9ff),
                true, 0, 9, 0x01d9ff, 0, u64{0x01da00} * 0x80000},
        CsdCase{"SDHC v2, 4 GiB: past 32 bits", Csd{}.set(126, 2, 1).set(80, 4, 9).set(48, 22, 0x1fff), true, 0,
                9, 0x1fff, 0, 1ull << 32},
        CsdCase{"SDSC v1, 1 GiB", Csd{}.set(80, 4, 9).set(62, 12, 4095).set(47, 3, 7), false, 0, 9, 4095, 7,
                1ull << 30},
        CsdCase{"SDSC v1, 2 GiB with 1024-byte blocks", Csd{}.set(80, 4, 10).set(62, 12, 4095).set(47, 3, 7),
                false, 0, 10, 4095, 7, 2ull << 30},
        CsdCase{"MMC of version 4", Csd{}.set(122, 4, 4).set(80, 4, 9).set(62, 12, 0xfff).set(47, 3, 7), false, 4,
                9, 0xfff, 7, 1ull << 30},
        CsdCase{"neighbouring bits all set", Csd{}.set(0, 64, ~0ull).set(64, 64, ~0ull).set(80, 4, 3)
                .set(62, 12, 10).set(47, 3, 1).set(122, 4, 2), false, 2, 3, 10, 1, 11ull << 6}));

// Over random bits, every field of width 1..32 that fits must match, including fields that span
// two words.
TEST(CsdField, EveryStartAndWidth) {
    Csd c;
    std::mt19937 rng(7);
    for (u32 i = 0; i < 128; ++i) c.bit[i] = rng() & 1;
    u32 csd[4];
    for (u32 w = 0; w < 4; ++w) csd[w] = c.bits(96 - 32 * w, 32);  // csd[0] = bits 127..96
    for (u32 start = 0; start < 128; ++start)
        for (u32 width = 1; width <= 32 && start + width <= 128; ++width)
            ASSERT_EQ(csd_field(csd, start, width), c.bits(start, width)) << start << "/" << width;
}

// ---- erase range -----------------------------------------------------------------------------------------------

struct EraseCase {
    const char* what;
    // sector_mode 1 gives addresses in sectors. With 0 the expected addresses are byte offsets,
    // sector × 512.
    u32 start, count, total, sector_mode;
    bool ok;
    u32 first, last;
};

class EraseRange : public testing::TestWithParam<EraseCase> {};

TEST_P(EraseRange, InclusiveAddressesWithinTheCard) {
    const EraseCase& c = GetParam();
    // A sentinel that a refused range must leave untouched in both outputs.
    u32 first = 0x5a5a5a5a, last = 0x5a5a5a5a;
    EXPECT_EQ(erase_range(c.start, c.count, c.total, c.sector_mode, &first, &last), c.ok) << c.what;
    EXPECT_EQ(first, c.ok ? c.first : 0x5a5a5a5a) << c.what;
    EXPECT_EQ(last, c.ok ? c.last : 0x5a5a5a5a) << c.what;
}

// last is the start of the final sector, not one past it. Bytes 2,3 gives 0x400..0x800. 0x7fffff ×
// 512 = 0xfffffe00 still fits in 32 bits, but a second sector would need 2^32 and is refused. 993
// + 8 = 1001 passes the end of a 1000-sector card.
INSTANTIATE_TEST_SUITE_P(
    All, EraseRange,
    testing::Values(EraseCase{"blocks", 16, 8, 1000, 1, true, 16, 23},
                    EraseCase{"one sector", 16, 1, 1000, 1, true, 16, 16},
                    EraseCase{"up to the last sector", 992, 8, 1000, 1, true, 992, 999},
                    EraseCase{"the whole card", 0, 1000, 1000, 1, true, 0, 999},
                    EraseCase{"one past the end", 993, 8, 1000, 1, false, 0, 0},
                    EraseCase{"count 0", 16, 0, 1000, 1, false, 0, 0},
                    EraseCase{"count above the card", 0, 1001, 1000, 1, false, 0, 0},
                    EraseCase{"start + count wraps", 0xffffff00, 0x200, 1000, 1, false, 0, 0},
                    EraseCase{"empty card", 0, 1, 0, 1, false, 0, 0},
                    EraseCase{"bytes", 2, 3, 1000, 0, true, 0x400, 0x800},
                    EraseCase{"bytes, last addressable sector", 0x7fffff, 1, 0x1000000, 0, true, 0xfffffe00,
                              0xfffffe00},
                    EraseCase{"bytes, beyond a 32-bit address", 0x7fffff, 2, 0x1000000, 0, false, 0, 0}));

// Per these cases, the busy wait ends on the 0x0002 bit of ns or the 0x8000 error bit. It also
// ends once ps bit 0x2 clears, whatever ps bit 0x1 holds. Command complete alone does not end it.
TEST(EraseBusy, EndsOnTransferCompleteAnErrorOrTheDataLineComingFree) {
    struct Case {
        const char* what;
        u16 ns, es;
        u32 ps;
        bool ended;
    } cases[] = {
        {"busy", 0x0000, 0, 0x2, false},
        {"busy, command complete still set", 0x0001, 0, 0x3, false},
        {"transfer complete", 0x0002, 0, 0x2, true},
        {"error", 0x8000, 0x0010, 0x2, true},
        {"transfer complete cleared already, data line free", 0x0000, 0, 0x0, true},
        {"command line busy with another command, data line free", 0x0000, 0, 0x1, true},
    };
    for (const Case& c : cases) EXPECT_EQ(busy_ended(c.ns, c.es, c.ps), c.ended) << c.what;
}

// ---- end of a command ------------------------------------------------------------------------------------------

struct CommandCase {
    // Expected result: 0 on completion, -1 when the limit passes with no error, -2 whenever ns bit
    // 0x8000 or any es2 bit is set. An error wins even over timed_out.
    const char* what;
    u16 ns, es2;
    bool timed_out;
    int result;
    // timeout_line follows timed_out. failed_line is set exactly when the result is -2.
    bool timeout_line, failed_line;
    bool data_line;  // the error holds the data line as well
};

class CommandEnd : public testing::TestWithParam<CommandCase> {};

TEST_P(CommandEnd, ResultAndLines) {
    const CommandCase& c = GetParam();
    cmd_outcome o = command_outcome(c.ns, c.es2, c.timed_out);
    EXPECT_EQ(o.result, c.result) << c.what;
    EXPECT_EQ(o.timeout_line, c.timeout_line) << c.what;
    EXPECT_EQ(o.failed_line, c.failed_line) << c.what;
    EXPECT_EQ(o.data_line, c.data_line) << c.what;
}

// Per these cases, es2 bits 0x0010 and 0x0020 put the data line in the error as well. Bits 0x0001,
// 0x0002, 0x0004 and 0x0008 stay on the command line.
INSTANTIATE_TEST_SUITE_P(
    All, CommandEnd,
    testing::Values(CommandCase{"completed", 0x0001, 0, false, 0, false, false, false},
                    CommandCase{"completed with the transfer bit as well", 0x0003, 0, false, 0, false, false, false},
                    CommandCase{"completed with an error status", 0x8001, 0x0001, false, -2, false, true, false},
                    CommandCase{"error interrupt bit alone", 0x8000, 0, false, -2, false, true, false},
                    CommandCase{"error status alone", 0x0000, 0x0010, false, -2, false, true, true},
                    CommandCase{"no answer in time", 0, 0, true, -1, true, false, false},
                    CommandCase{"error at the poll that reached the limit", 0, 0x0001, true, -2, true, true, false},
                    CommandCase{"error bit at the limit", 0x8000, 0, true, -2, true, true, false},
                    CommandCase{"completion seen only at the limit", 0x0001, 0, true, -1, true, false, false},
                    CommandCase{"a busy's data time-out with the response", 0x0001, 0x0010, false, -2, false, true,
                                true},
                    CommandCase{"a data CRC and a command CRC error", 0x8001, 0x0022, false, -2, false, true, true},
                    CommandCase{"index and end bit errors: the command line only", 0x8001, 0x000c, false, -2, false,
                                true, false}));

// ---- millisecond clock -----------------------------------------------------------------------------------------

TEST(ElapsedMs, TicksOfTheDownCounterAtTheApbClock) {
    // The counter counts down, so elapsed ticks are start - now in 32-bit arithmetic, divided by
    // apb / 1000 ticks per millisecond. Across the wrap, 5 - (0xffffffff - 107994) gives 108000,
    // one millisecond. Below 1000 Hz the divisor would be 0, so each tick counts as a millisecond:
    // 100 - 90 gives 10.
    struct Case {
        const char* what;
        u32 start, now, apb;
        u32 ms;
    } cases[] = {
        {"one millisecond at 108 MHz", 0xffffffff, 0xffffffff - 108000, 108000000, 1},
        {"truncated", 0xffffffff, 0xffffffff - 107999, 108000000, 0},
        {"5000 ms", 0xffffffff, 0xffffffff - 540000000, 108000000, 5000},
        {"across the counter's wrap", 5, 0xffffffff - 107994, 108000000, 1},
        {"below 1 kHz each tick counts as a millisecond", 100, 90, 999, 10},
        {"no clock at all", 100, 97, 0, 3},
    };
    for (const Case& c : cases) EXPECT_EQ(elapsed_ms(c.start, c.now, c.apb), c.ms) << c.what;
}

}  // namespace
