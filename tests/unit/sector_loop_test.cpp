// The sector-media programming loop over a card in memory: chunks, sector steps, progress, verification, the
// ranges that cannot hold the source, and a last chunk that goes out zero-padded without a byte read past the
// source.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "programming/firmfl_core.h"

namespace {

struct Access {
    char op;
    u32 sector;
    int len;
    bool operator==(const Access&) const = default;
};

// A card of byte-length sector transfers (length below 1 refused, as the sector layer does), with a log.
struct LoopCard {
    std::vector<u8> bytes = std::vector<u8>(4 << 20, 0xc7);
    std::vector<Access> log;
    int fail_read = -1;     // index of the read that fails, leaving the buffer untouched
    int corrupt_read = -1;  // index of the read whose last byte comes back flipped
    int reads = 0;
    std::string console;
    std::vector<u32> progress;
};
LoopCard* card = nullptr;

int write(u32 sector, const u8* buf, int len) {
    card->log.push_back({'w', sector, len});
    if (len < 1) return -1;
    std::memcpy(card->bytes.data() + sector * 512, buf, static_cast<size_t>(len));
    return 0;
}

int read(u32 sector, u8* buf, int len) {
    card->log.push_back({'r', sector, len});
    int n = card->reads++;
    if (len < 1 || n == card->fail_read) return -1;
    std::memcpy(buf, card->bytes.data() + sector * 512, static_cast<size_t>(len));
    if (n == card->corrupt_read) buf[len - 1] ^= 1;
    return 0;
}

int putstr(const char* s) {
    card->console += s;
    return 0;
}
void putdec(u32 v) { card->console += std::to_string(v); }
int progress(u32 p) {
    card->progress.push_back(p);
    return 0;
}

constexpr sector_loop_io IO{write, read, putstr, putdec};
constexpr u32 S = 100;
const std::string NO_SPACE = FLPROG_STR_NO_SPACE;

struct Loop {
    const char* what;
    friend void PrintTo(const Loop& c, std::ostream* os) { *os << c.what; }
    std::vector<u8> src;
    u32 len, start, count;
    void (*fault)(LoopCard&);
    int rc;
    std::vector<Access> log;
    std::string console;
    std::vector<u32> progress;
};

constexpr u8 PAST_SOURCE = 0xee;

// `n` bytes of source, then bytes that are no part of it and must never reach the card.
std::vector<u8> pattern(size_t n) {
    std::vector<u8> v(n + 8, PAST_SOURCE);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(i * 31 + 7 == PAST_SOURCE ? 0 : i * 31 + 7);
    return v;
}

std::string line(u32 sector, u32 len, const char* what) {
    return "writing sector " + std::to_string(sector) + " len " + std::to_string(len) + " ... failed in " + what +
           "\r\n";
}

class SectorLoop : public testing::TestWithParam<Loop> {};

TEST_P(SectorLoop, ChunksVerifiesAndReports) {
    const Loop& c = GetParam();
    LoopCard lc;
    card = &lc;
    if (c.fault) c.fault(lc);
    alignas(32) static u8 check[FLPROG_BUF_SIZE], tail[FLPROG_BUF_SIZE];
    std::memset(check, 0, sizeof check);
    std::memset(tail, 0xa5, sizeof tail);  // what an earlier user left there
    EXPECT_EQ(sector_loop(IO, check, tail, c.src.data(), c.len, c.start, c.count, progress), c.rc) << c.what;
    EXPECT_EQ(lc.log, c.log) << c.what;
    EXPECT_EQ(lc.console, c.console) << c.what;
    EXPECT_EQ(lc.progress, c.progress) << c.what;
    // Each chunk on the card is the source, and zeros where a last chunk is rounded up past it.
    for (const Access& a : lc.log) {
        if (a.op != 'w' || a.len < 1) continue;
        const size_t from = (a.sector - c.start) / 32 * FLPROG_BUF_SIZE;
        for (size_t i = 0; i < static_cast<size_t>(a.len); ++i)
            ASSERT_EQ(lc.bytes[a.sector * 512 + i], from + i < c.len ? c.src[from + i] : 0) << c.what << ", byte " << from + i;
    }
    card = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    All, SectorLoop,
    testing::Values(
        Loop{"4096 bytes: one chunk", pattern(4096), 4096, S, 512, nullptr, 0, {{'w', S, 4096}, {'r', S, 4096}},
             "", {100}},
        Loop{"16388 bytes: a full chunk, then 4 bytes raised to 8, 32 sectors on", pattern(16388), 16388, S, 512,
             nullptr, 0, {{'w', S, 16384}, {'r', S, 16384}, {'w', S + 32, 8}, {'r', S + 32, 8}}, "", {100, 100}},
        Loop{"4095 bytes: one chunk raised to 4096", pattern(4095), 4095, S, 512, nullptr, 0,
             {{'w', S, 4096}, {'r', S, 4096}}, "", {100}},
        Loop{"a last chunk that reads back different only in its padding fails", pattern(16391), 16391, S, 512,
             [](LoopCard& l) { l.corrupt_read = 1; }, -1,
             {{'w', S, 16384}, {'r', S, 16384}, {'w', S + 32, 8}, {'r', S + 32, 8}}, line(S + 32, 8, "verify"),
             {100, 100}},
        Loop{"three chunks, the last byte of the first differs: -1, the rest still written", pattern(40000), 40000, S, 512,
             [](LoopCard& l) { l.corrupt_read = 0; }, -1,
             {{'w', S, 16384}, {'r', S, 16384}, {'w', S + 32, 16384}, {'r', S + 32, 16384},
              {'w', S + 64, 7232}, {'r', S + 64, 7232}},
             line(S, 16384, "verify"), {40, 81, 100}},
        Loop{"a read-back that fails never verifies, even over repeated data", std::vector<u8>(40008, 0), 40000, S,
             512, [](LoopCard& l) { l.fail_read = 1; }, -1,
             {{'w', S, 16384}, {'r', S, 16384}, {'w', S + 32, 16384}, {'r', S + 32, 16384},
              {'w', S + 64, 7232}, {'r', S + 64, 7232}},
             line(S + 32, 16384, "read back") + line(S + 32, 16384, "verify"), {40, 81, 100}},
        Loop{"length 0 on a non-empty range: one empty chunk", pattern(0), 0, S, 512, nullptr, 0,
             {{'w', S, 0}, {'r', S, 0}}, line(S, 0, "program") + line(S, 0, "read back"), {100}},
        Loop{"empty range, length 0: nothing", pattern(0), 0, S, 0, nullptr, 0, {}, "", {}},
        Loop{"empty range with data: not enough space", pattern(100), 100, S, 0, nullptr, -1, {}, NO_SPACE, {}},
        Loop{"a range that wraps is empty", pattern(100), 100, 0xfffffff0, 0x20, nullptr, -1, {}, NO_SPACE, {}},
        Loop{"range ends before the source: nothing written", pattern(20000), 20000, S, 32, nullptr, -1, {},
             NO_SPACE, {}},
        Loop{"source fills the range exactly", pattern(16384), 16384, S, 32, nullptr, 0,
             {{'w', S, 16384}, {'r', S, 16384}}, "", {100}}));

// The table write stages its source in the buffer that also takes a padded last chunk.
TEST(SectorLoop, SourceInsideTheTailBuffer) {
    LoopCard lc;
    card = &lc;
    alignas(32) static u8 check[FLPROG_BUF_SIZE], tail[FLPROG_BUF_SIZE];
    std::memset(tail, 0xa5, sizeof tail);
    for (u32 i = 0; i < 301; ++i) tail[100 + i] = static_cast<u8>(i + 1);
    EXPECT_EQ(sector_loop(IO, check, tail, tail + 100, 301, S, 8, nullptr), 0);
    EXPECT_EQ(lc.log, (std::vector<Access>{{'w', S, 304}, {'r', S, 304}}));
    for (u32 i = 0; i < 304; ++i) ASSERT_EQ(lc.bytes[S * 512 + i], i < 301 ? static_cast<u8>(i + 1) : 0) << "byte " << i;
    card = nullptr;
}

}  // namespace
