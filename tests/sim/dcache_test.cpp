// The board's data cache model: lines filled by the core's loads, dirtied by its stores, cleaned and
// invalidated by the program's CP15 operations, cacheability from the program's translation tables; DMA against
// dirty or cached lines as model errors; and the NAND transfers of the firmware, which must keep their buffers
// coherent when the core has cached and dirtied them, and the SD sector transfers the same way.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "sdmmc/sdmmc.h"
#include "tests/support/nand_fixture.h"

using namespace sim;

namespace {

constexpr u32 BUF = SCRATCH_BASE + 0x20000;  // a line boundary
constexpr u32 LINE = DataCache::LINE;

// Small routines the core runs on the board, r0 = address, r1 = lines.
struct Code {
    u32 touch;  // load every line
    u32 dirty;  // load and store back every line
    u32 store;  // store to every line without loading it
};

Code put_routines(Board& b) {
    constexpr u32 LDR = 0xe5902000, STR = 0xe5802000, NOP = 0xe1a00000, NEXT = 0xe2800020, COUNT = 0xe2511001,
                  LOOP = 0x1afffffa, RET = 0xe12fff1e;
    return {b.put_code({LDR, NOP, NEXT, COUNT, LOOP, RET}), b.put_code({LDR, STR, NEXT, COUNT, LOOP, RET}),
            b.put_code({NOP, STR, NEXT, COUNT, LOOP, RET})};
}

void run(Board& b, u32 code, u32 addr, u32 lines = 1) {
    RunResult r = b.call_at(code, {addr, lines});
    ASSERT_TRUE(r.ok()) << r.detail;
}

struct LineState {
    bool cached, dirty;
    bool operator==(const LineState&) const = default;
};
std::ostream& operator<<(std::ostream& o, const LineState& s) {
    return o << (s.cached ? "cached" : "not cached") << (s.dirty ? ", dirty" : "");
}
LineState state(Board& b, u32 a) { return {b.dcache().cached(a), b.dcache().dirty(a)}; }

TEST(DataCache, FollowsLoadsStoresAndTheProgramsMaintenance) {
    auto b = test::booted_board();
    Code c = put_routines(*b);
    const LineState none{false, false}, clean{true, false}, dirty{true, true};

    run(*b, c.store, BUF);
    EXPECT_EQ(state(*b, BUF), none) << "a write miss allocates nothing";
    run(*b, c.touch, BUF);
    EXPECT_EQ(state(*b, BUF), clean) << "a read miss fills the line";
    run(*b, c.store, BUF);
    EXPECT_EQ(state(*b, BUF), dirty) << "a write hit dirties it";

    struct Step {
        const char* fn;
        bool range;
        LineState after;
    } steps[] = {
        {"clean_d_cache", true, clean},
        {"clean_flush_d_cache", true, none},
        {"flush_d_cache", true, none},
        {"clean_d_cache_region", true, clean},
        {"clean_flush_d_cache_region", true, none},
        {"_clean_d_cache", false, clean},
        {"_clean_flush_d_cache", false, none},
        {"_flush_d_cache", false, none},
    };
    for (const Step& s : steps) {
        run(*b, c.dirty, BUF, 2);
        ASSERT_EQ(state(*b, BUF + LINE), dirty);
        RunResult r = s.range ? b->call_result(s.fn, {BUF, 2 * LINE}) : b->call_result(s.fn, {});
        ASSERT_TRUE(r.ok()) << s.fn << ": " << r.detail;
        EXPECT_EQ(state(*b, BUF), s.after) << s.fn;
        EXPECT_EQ(state(*b, BUF + LINE), s.after) << s.fn;
        EXPECT_EQ(state(*b, BUF + 2 * LINE), none) << s.fn << ": a line outside the range";
    }

    // With the data cache off, accesses are not cached.
    b->call("_disable_dcache");
    run(*b, c.dirty, BUF + 4 * LINE);
    EXPECT_EQ(state(*b, BUF + 4 * LINE), none) << "cache off";
    b->call("_enable_dcache");
    run(*b, c.dirty, BUF + 4 * LINE);
    EXPECT_EQ(state(*b, BUF + 4 * LINE), dirty) << "cache on again";
}

TEST(DataCache, DmaAgainstCachedLinesIsAModelError) {
    auto b = test::booted_board();
    Code c = put_routines(*b);
    DataCache& dc = b->dcache();

    // A device reads a dirty line, or writes one: the error names the DMA and the line.
    run(*b, c.dirty, BUF, 2);
    try {
        dc.device_reads(BUF + 8, 64, "test dma");
        ADD_FAILURE() << "a DMA read of a dirty line passed";
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find("test dma"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(hex32(BUF)), std::string::npos) << e.what();
    }
    EXPECT_THROW(dc.device_writes(BUF + LINE, 4, "test dma"), ModelError);

    // Cleaned, the device may read it; cleaned and invalidated, it may write it and the core load it after.
    b->call("clean_d_cache", {BUF, 2 * LINE});
    EXPECT_NO_THROW(dc.device_reads(BUF, 2 * LINE, "test dma"));
    b->call("clean_flush_d_cache", {BUF, 2 * LINE});
    EXPECT_NO_THROW(dc.device_writes(BUF, 2 * LINE, "test dma"));
    run(*b, c.touch, BUF, 2);

    // A device writes under a clean cached line: the core's next load of that line is the error.
    dc.device_writes(BUF + 4, 4, "test dma");
    RunResult r = b->call_at(c.touch, {BUF, 1});
    EXPECT_EQ(r.end, RunEnd::model_error);
    EXPECT_NE(r.detail.find("test dma"), std::string::npos) << r.detail;
    EXPECT_NE(r.detail.find(hex32(BUF)), std::string::npos) << r.detail;
}

TEST(DataCache, LegitimatePatternsPass) {
    auto b = test::booted_board();
    Code c = put_routines(*b);
    DataCache& dc = b->dcache();
    // Memory the core never loaded, or only stored to: the device reads and writes it freely.
    run(*b, c.store, BUF, 4);
    EXPECT_NO_THROW(dc.device_reads(BUF, 4 * LINE, "test dma"));
    EXPECT_NO_THROW(dc.device_writes(BUF, 4 * LINE, "test dma"));
    run(*b, c.touch, BUF, 4);
    // The whole cache cleaned and invalidated before the transfer, and again on every poll.
    run(*b, c.dirty, BUF, 4);
    b->call("_clean_flush_d_cache");
    dc.device_writes(BUF, 4 * LINE, "test dma");
    b->call("_clean_flush_d_cache");
    run(*b, c.touch, BUF, 4);
    // The host's own writes (a test, the image load) leave the cache as it was.
    std::vector<u8> bytes(LINE, 0x5a);
    b->write(BUF, bytes.data(), bytes.size());
    run(*b, c.touch, BUF, 1);
}

// Cacheability comes from the translation tables: sections and small pages, write-back, write-through and
// uncached, and nothing with the MMU off.
TEST(DataCache, CacheabilityFromTheTranslationTables) {
    constexpr u32 TTB = 0xc0004000, COARSE = 0xc0008000, DRAM = 0xc0000000;
    std::map<u32, u32> mem;
    mem[TTB + (0xc01 << 2)] = 0xc0100c0e;  // write-back section
    mem[TTB + (0xc02 << 2)] = 0xc0200c0a;  // write-through section
    mem[TTB + (0xc03 << 2)] = 0xc0300c02;  // uncached section
    mem[TTB + (0xfff << 2)] = COARSE | 1;
    mem[COARSE + (0xf0 << 2)] = 0xc000000e;  // 0xffff0000: small page onto DRAM 0xc0000000, write-back
    mem[COARSE + (0xe0 << 2)] = 0xc0001ff2;  // 0xfffe0000: small page onto DRAM 0xc0001000, uncached
    DataCache dc(DRAM, 0x10000000, [&](u32 a) { return mem.count(a) ? mem[a] : 0u; });
    dc.set_ttbr0(TTB);
    dc.set_control(0x5327d);

    struct Case {
        const char* what;
        u32 va, pa;
        LineState after_load_store;
    } cases[] = {
        {"write-back section", 0xc0100040, 0xc0100040, {true, true}},
        {"write-through section", 0xc0200040, 0xc0200040, {true, false}},
        {"uncached section", 0xc0300040, 0xc0300040, {false, false}},
        {"fault", 0xc0400040, 0xc0400040, {false, false}},
        {"write-back small page, translated", 0xffff0040, 0xc0000040, {true, true}},
        {"uncached small page", 0xfffe0040, 0xc0001040, {false, false}},
    };
    for (const Case& k : cases) {
        EXPECT_TRUE(dc.load(k.va, 4)) << k.what;
        dc.store(k.va, 4);
        EXPECT_EQ((LineState{dc.cached(k.pa), dc.dirty(k.pa)}), k.after_load_store) << k.what;
    }
    dc.set_control(0x5327c);  // MMU off
    EXPECT_TRUE(dc.load(0xc0100080, 4));
    EXPECT_FALSE(dc.cached(0xc0100080)) << "MMU off";
}

// The SD sector transfers the same way, through the SD host's DMA.
TEST(DataCache, SdTransfersKeepDirtyBuffersCoherent) {
    auto b = test::booted_board();
    test::nand_prerequisites(*b);  // main's set-up: the flash DMA path the SD host shares
    b->call("clock_source_select", {0});
    b->call("rct_set_sd_pll", {48000000});
    ASSERT_EQ(b->call("sdmmc_init", {SM_TYPE_HOST0, 0}), 0u);
    Code c = put_routines(*b);
    constexpr u32 LEN = 1024;
    const u32 out = b->alloc(LEN), in = b->alloc(LEN);
    std::vector<u8> data(LEN);
    for (u32 i = 0; i < LEN; ++i) data[i] = static_cast<u8>(i * 5 + 1);
    b->write(out, data.data(), LEN);
    for (u32 buf : {out, in}) run(*b, c.dirty, buf, LEN / LINE);

    RunResult r = b->call_result("sdmmc_write_sector", {8, 2, out});
    ASSERT_TRUE(r.ok()) << r.detail;
    EXPECT_EQ(r.r0, 0u);
    r = b->call_result("sdmmc_read_sector", {8, 2, in});
    ASSERT_TRUE(r.ok()) << r.detail;
    EXPECT_EQ(r.r0, 0u);
    run(*b, c.touch, in, LEN / LINE);
    EXPECT_EQ(b->read_bytes(in, LEN), data);
}

// The NAND transfers on buffers the core has cached and dirtied: each keeps its buffer coherent, so the board
// raises no model error, the flash receives what the core wrote and the core reads what the flash holds.
TEST(DataCache, NandTransfersKeepDirtyBuffersCoherent) {
    auto b = test::nand_board(test::NandState::good_table);
    Code c = put_routines(*b);
    constexpr u32 PAGE = 2048, SPARE = 64, BLOCK = 20;
    const u32 out = b->alloc(PAGE), in = b->alloc(PAGE), sout = b->alloc(SPARE), sin = b->alloc(SPARE);
    std::vector<u8> data(PAGE), spare(SPARE, 0xff);
    for (u32 i = 0; i < PAGE; ++i) data[i] = static_cast<u8>(i * 7 + 3);
    for (u32 i = 0; i < 8; ++i) spare[40 + i] = static_cast<u8>(0x30 + i);
    b->write(out, data.data(), PAGE);
    b->write(sout, spare.data(), SPARE);
    for (u32 buf : {out, in}) run(*b, c.dirty, buf, PAGE / LINE);
    for (u32 buf : {sout, sin}) run(*b, c.dirty, buf, SPARE / LINE);

    auto call = [&](const char* fn, std::initializer_list<u32> args) {
        RunResult r = b->call_result(fn, args);
        EXPECT_TRUE(r.ok()) << fn << ": " << r.detail;
        EXPECT_EQ(r.r0, 0u) << fn;
    };
    call("nand_prog_pages", {BLOCK, 0, 1, out});
    call("nand_prog_spare", {BLOCK, 1, 1, sout});
    call("nand_read_pages", {BLOCK, 0, 1, in, 1});
    run(*b, c.touch, in, PAGE / LINE);
    EXPECT_EQ(b->read_bytes(in, PAGE), data);
    call("nand_read_spare", {BLOCK, 1, 1, sin});
    run(*b, c.touch, sin, SPARE / LINE);
    EXPECT_EQ(b->read_bytes(sin, SPARE), spare);
}

}  // namespace
