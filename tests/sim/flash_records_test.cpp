// The programming library's flash records called one by one on the board, with the NAND driver and model: the
// programming log written behind the meta block and read back, and stored meta blocks taken as untrusted data by
// the code that reads their ranges.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "firmware/include/le.h"
#include "tests/support/firmware.h"
#include "tests/support/nand_driver.h"
#include "tests/support/programmer.h"

using namespace sim;
using namespace test;

namespace {

constexpr u32 FLNAND_START = 52, FLNAND_COUNT = 132;  // part_start_block[], part_block_count[] in flnand
constexpr u32 LOG_RECORDS = 0x104;

// A board after main's device set-up, with a partition table and meta block written into partition 1.
std::unique_ptr<Board> board_with_table() {
    auto b = booted_board();
    nand_prerequisites(*b);
    b->call("set_part_dev");
    b->call("nand_dev_init");
    u32 table = b->alloc(4096, 0xff);
    EXPECT_EQ(b->call("flprog_set_part_table", {table}), 0u);
    return b;
}

u32 flnand_word(Board& b, u32 off, u32 id) { return b.read32(b.symbol("flnand") + off + 4 * id); }

TEST(ProgrammingLog, WrittenBehindTheMetaBlockAndReadBack) {
    auto b = board_with_table();
    const u32 log = b->symbol("fw_prog_log");
    b->write32(log + LOG_RECORDS + 20 * 2, 1);                              // bld started
    b->write32(log + LOG_RECORDS + 20 * 15 + 4, static_cast<u32>(-23));     // raw did not fit
    EXPECT_EQ(b->call("flprog_set_fw_prog_log"), 0u);

    std::vector<u8> want = b->read_bytes(log, 2048);
    for (u32 id = 0; id < 20; ++id)
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(&want[LOG_RECORDS + 20 * id + 12])), PART_NAME[id]);
    EXPECT_EQ(b->nand().main(1, 3), want) << "page 3 of the first good ptb block";
    u32 buf = b->alloc(2048, 0x33);
    EXPECT_EQ(b->call("flprog_get_fw_prog_log", {buf}), 0u);
    EXPECT_EQ(b->read_bytes(buf, 2048), want);

    // A second write without a table write in between lands on programmed cells and cannot verify.
    b->write32(log + LOG_RECORDS + 20 * 2 + 8, 5);
    EXPECT_EQ(b->call("flprog_set_fw_prog_log"), static_cast<u32>(-21));
    EXPECT_NE(b->console().find("Set log failed.\r\n"), std::string::npos);
}

TEST(ProgrammingLog, NoGoodPtbBlock) {
    auto b = booted_board();
    nand_prerequisites(*b);
    b->call("set_part_dev");
    b->call("nand_dev_init");
    // Partition 1 emptied: no block to hold or give the log.
    b->write32(b->symbol("flnand") + FLNAND_COUNT + 4 * 1, 0);
    EXPECT_EQ(b->call("flprog_set_fw_prog_log"), static_cast<u32>(-21));
    u32 buf = b->alloc(2048, 0x33);
    EXPECT_EQ(b->call("flprog_get_fw_prog_log", {buf}), static_cast<u32>(-22));
    EXPECT_EQ(b->read_bytes(buf, 2048), std::vector<u8>(2048, 0));
    EXPECT_NE(b->console().find("Set log failed.\r\nGet log failed.\r\n"), std::string::npos);
}

// Ranges loaded from a stored meta block are used only when the block is sealed and the range lies inside the
// device; anything else leaves the ranges in use as they are.
TEST(StoredMeta, RangesAreCheckedBeforeUse) {
    struct Case {
        const char* what;
        std::vector<u8> meta;
        Range raw, cal;  // flnand ranges of ids 15 and 19 afterwards
    };
    const Range raw0{183, 72}, cal0{2037, 9};
    std::vector<u8> garbage(2048);
    for (u32 i = 0; i < 2048; ++i) garbage[i] = static_cast<u8>(i * 37 + 11);
    const Case cases[] = {
        {"erased", std::vector<u8>(2048, 0xff), raw0, cal0},
        {"random bytes", garbage, raw0, cal0},
        {"sealed, cal wraps past the end", sealed_meta({{15, {300, 10}}, {19, {0xfffffff0, 0x20}}}), {300, 10}, cal0},
        {"sealed, cal past the device", sealed_meta({{15, {300, 10}}, {19, {2040, 9}}}), {300, 10}, cal0},
        {"sealed, both inside", sealed_meta({{15, {300, 10}}, {19, {2000, 9}}}), {300, 10}, {2000, 9}},
    };
    for (const Case& c : cases) {
        auto b = board_with_table();
        ASSERT_EQ(flnand_word(*b, FLNAND_START, 19), cal0.start) << c.what;
        store_page(b->nand(), 1, 2, c.meta);
        EXPECT_EQ(b->call("flprog_update_part_info_from_meta"), 0u) << c.what;
        EXPECT_EQ(flnand_word(*b, FLNAND_START, 15), c.raw.start) << c.what;
        EXPECT_EQ(flnand_word(*b, FLNAND_COUNT, 15), c.raw.count) << c.what;
        EXPECT_EQ(flnand_word(*b, FLNAND_START, 19), c.cal.start) << c.what;
        EXPECT_EQ(flnand_word(*b, FLNAND_COUNT, 19), c.cal.count) << c.what;
    }
}

// Erasing a media partition takes its range from the stored meta block: a record that does not check out is a
// failure of the meta block, and nothing outside the device (or at all) is erased.
TEST(StoredMeta, EraseOfAMediaPartitionWithABadRecordErasesNothing) {
    auto b = board_with_table();
    store_page(b->nand(), 1, 2, sealed_meta({{19, {0xfffffff0, 0x20}}}));
    std::vector<u32> before(2048);
    for (u32 blk = 0; blk < 2048; ++blk) before[blk] = b->nand().erase_count(blk);
    EXPECT_EQ(b->call("flprog_erase_partition", {19}), static_cast<u32>(-20));
    for (u32 blk = 0; blk < 2048; ++blk) ASSERT_EQ(b->nand().erase_count(blk), before[blk]) << "block " << blk;
    EXPECT_NE(b->console().find("erase cal ... \r\nstored range of cal is not usable\r\n"), std::string::npos);

    // With a sealed record the partition's blocks are erased.
    store_page(b->nand(), 1, 2, sealed_meta({{19, {2000, 3}}}));
    EXPECT_EQ(b->call("flprog_erase_partition", {19}), 0u);
    for (u32 blk = 2000; blk < 2003; ++blk) EXPECT_EQ(b->nand().erase_count(blk), before[blk] + 1) << blk;
}

// With no good block of partition 1 that holds a table, the table is read from the blocks retired since it was
// written. Each table goes to the block above the one retired before it, so the newest lies in the retired block
// nearest below the first good block (the partition's last block when none is good). Partition 1 here is blocks 1
// to 6, as on a chip with smaller blocks.
TEST(RetiredTableBlocks, TheNewestTableIsRead) {
    struct Case {
        const char* what;
        std::set<u32> retired;
        std::map<u32, u32> tables;  // block: tag of the table it holds
        u32 tag;                    // of the table read; 0: none ("Get ptb failed")
    };
    const Case cases[] = {
        {"blocks 1-4 retired, tables in 1, 3 and 4, block 5 blank", {1, 2, 3, 4}, {{1, 11}, {3, 33}, {4, 44}}, 44},
        {"blocks 1-4 retired, tables in 1 and 2, blocks 3-5 blank", {1, 2, 3, 4}, {{1, 11}, {2, 22}}, 22},
        {"every block retired, tables in 2 and 5", {1, 2, 3, 4, 5, 6}, {{2, 22}, {5, 55}}, 55},
        {"every block retired, table in 6", {1, 2, 3, 4, 5, 6}, {{1, 11}, {6, 66}}, 66},
        {"blocks 1-3 retired, the first good block 4 holds a table", {1, 2, 3}, {{1, 11}, {3, 33}, {4, 44}}, 44},
        {"every block retired, none holds a table", {1, 2, 3, 4, 5, 6}, {}, 0},
    };
    for (const Case& c : cases) {
        auto b = booted_board();
        nand_prerequisites(*b);
        b->call("set_part_dev");
        b->call("nand_dev_init");
        b->write32(b->symbol("flnand") + FLNAND_COUNT + 4 * 1, 6);
        const u32 bbt = b->symbol("bbt");
        for (u32 blk : c.retired) {
            const u32 entry = blk % 2 ? 3 : 1;  // factory and late kinds alike
            std::vector<u8> byte = b->read_bytes(bbt + blk / 4, 1);
            byte[0] = static_cast<u8>(byte[0] | entry << (2 * (blk % 4)));
            b->write(bbt + blk / 4, byte.data(), 1);
        }
        for (const auto& [blk, tag] : c.tables) {
            std::vector<u8> table(4096, 0);
            le32_put(&table[28 * 2], tag);
            le32_put(&table[28 * 2 + 24], PTB_MAGIC);
            for (u32 p = 0; p < 2; ++p) {
                const auto page = table.begin() + p * PAGE;
                store_page(b->nand(), blk, p, std::vector<u8>(page, page + PAGE));
            }
        }
        const u32 buf = b->alloc(4096, 0x33);
        const u32 r = b->call("flprog_get_part_table", {buf});
        const std::vector<u8> got = b->read_bytes(buf, 4096);
        if (c.tag == 0) {
            EXPECT_EQ(r, static_cast<u32>(-7)) << c.what;
            EXPECT_NE(b->console().find("Get ptb failed\r\n"), std::string::npos) << c.what;
            continue;
        }
        EXPECT_EQ(r, 0u) << c.what;
        EXPECT_EQ(le32(&got[28 * 2]), c.tag) << c.what;
    }
}

}  // namespace
