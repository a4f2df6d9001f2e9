// flprog_erase_partition on the board after main's device set-up, with a partition table on the flash: the
// blocks it erases and passes over, bad blocks met on the way, the table entry it removes, and the stored media
// ranges it must not trust.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "firmware/include/le.h"
#include "tests/support/nand_fixture.h"
#include "tests/support/programmer.h"

using namespace sim;
using namespace test;

namespace {

// The table main's set-up finds on the flash: entry i of ids 0..14 holds words 0x100 x i + 1 .. + 6 and its
// magic, the device information its magic.
std::vector<u8> stored_table() {
    // Entry id spans bytes 28 × id to 28 × id + 27. For example, entry 2 holds 0x201 to 0x206 at
    // bytes 56 to 79 and the magic at byte 80.
    std::vector<u8> t(4096, 0);
    for (u32 id = 0; id < 15; ++id) {
        for (u32 w = 0; w < 6; ++w) le32_put(&t[28 * id + 4 * w], 0x100 * id + w + 1);
        le32_put(&t[28 * id + 24], PTB_MAGIC);
    }
    t[0x3a1] = 1;
    le32_put(&t[0x88a], PTB_MAGIC);
    return t;
}

// The table after the erase removed entry `id`: the writer gives an entry 0..14 back its magic over zeros, and
// leaves a higher one as the erase wrote it.
std::vector<u8> without_entry(std::vector<u8> t, u32 id) {
    // Entry 2 comes back as 24 zero bytes followed by the magic. An id of 15 or above, such as 20,
    // gets 28 bytes of 0xff at 28 × id.
    std::fill(t.begin() + 28 * id, t.begin() + 28 * id + 28, id < 15 ? 0 : 0xff);
    if (id < 15) le32_put(&t[28 * id + 24], PTB_MAGIC);
    return t;
}

// Builds the board after main's set-up with the given factory-bad blocks, writes the stored table
// into board memory and hands it to flprog_set_part_table. EXPECT rather than ASSERT is used, so
// the board is returned even when the call fails.
std::unique_ptr<Board> erase_board(const std::vector<u32>& factory_bad) {
    NandConfig nand;
    nand.bad_blocks = factory_bad;
    auto b = nand_board(NandState::started, nand);
    std::vector<u8> t = stored_table();
    u32 buf = b->alloc(4096);
    b->write(buf, t.data(), t.size());
    EXPECT_EQ(b->call("flprog_set_part_table", {buf}), 0u);
    return b;
}

// Parses fault text such as "erase:3" or "program:3" into the board's fault list.
void add_fault(Board& b, const char* text) { parse_nand_fault(text, NAND_S34ML02G1, 1, b.nand().faults()); }

// Describes how block 1's table stands after the call. erased means blocks 1 and 2 both read as
// erased.
enum class Table { entry_removed, unchanged, erased };

struct EraseCase {
    const char* what;
    std::vector<u32> factory_bad;
    std::function<void(Board&)> before;  // faults, marks, a stored meta block
    u32 id;
    int rc;
    // Each block in erased must be erased exactly once by the call, and each block in untouched
    // not at all.
    std::vector<u32> erased;      // erased once more
    std::vector<u32> untouched;   // not erased
    std::vector<std::string> says;  // console lines after "erase <name> ... \r\n", in order
    bool done;
    Table table;
    std::function<void(Board&)> after = nullptr;  // further checks
};

void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.what; }

class PartitionErase : public testing::TestWithParam<EraseCase> {};

TEST_P(PartitionErase, BlocksLinesAndTable) {
    const EraseCase& c = GetParam();
    auto b = erase_board(c.factory_bad);
    if (c.before) c.before(*b);
    // Counts are taken after the case's setup, so erases done there do not count against the call.
    std::vector<u32> count(BLOCKS);
    for (u32 blk = 0; blk < BLOCKS; ++blk) count[blk] = b->nand().erase_count(blk);
    const size_t from = b->console().size();

    // The cast to s32 lets negative codes such as -6 and -20 compare.
    EXPECT_EQ(static_cast<s32>(b->call("flprog_erase_partition", {c.id})), c.rc);

    const std::string out = b->console().substr(from);
    const std::string opening = "erase " + std::string(PART_NAME[c.id]) + " ... \r\n";
    EXPECT_EQ(out.substr(0, opening.size()), opening);
    size_t at = opening.size();
    // Each line must appear after the end of the previous match. A missing line leaves the search
    // position where it was.
    for (const std::string& line : c.says) {
        size_t found = out.find(line, at);
        EXPECT_NE(found, std::string::npos) << "\"" << line << "\" in order in:\n" << out;
        if (found != std::string::npos) at = found + line.size();
    }
    // done must appear exactly when the case expects it.
    EXPECT_EQ(out.find("done\r\n") != std::string::npos, c.done) << out;
    for (u32 blk : c.erased) EXPECT_EQ(b->nand().erase_count(blk), count[blk] + 1) << "block " << blk;
    for (u32 blk : c.untouched) EXPECT_EQ(b->nand().erase_count(blk), count[blk]) << "block " << blk;

    switch (c.table) {
        case Table::entry_removed: EXPECT_EQ(ptb_of(b->nand(), 1), without_entry(stored_table(), c.id)); break;
        case Table::unchanged: EXPECT_EQ(ptb_of(b->nand(), 1), stored_table()); break;
        case Table::erased: EXPECT_TRUE(b->nand().erased(1) && b->nand().erased(2)); break;
    }
    if (c.after) c.after(*b);
}

// Every block of the device but the factory-bad ones.
std::vector<u32> all_but(std::set<u32> bad) {
    // Lists blocks 0 to BLOCKS − 1 minus the bad set; the whole-device case expects each of them
    // to be erased once.
    std::vector<u32> v;
    for (u32 blk = 0; blk < BLOCKS; ++blk)
        if (!bad.count(blk)) v.push_back(blk);
    return v;
}

const char* const INITIAL_4 = "initial bad block. <block 4>\r\nTry next block...\r\n";

// The expectations fix this layout: ptb (1) on blocks 1 and 2, bld (2) on blocks 3 and 4, and id
// 20 the whole device. prf's record {2030, 7} covers blocks 2030 to 2036, so 2029 and 2037 stay
// untouched. cal at {2040, 9} reaches block 2048, and cal at {175, 20} covers blocks 175 to 194.
// Both cal cases are refused with the table unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartitionErase,
    testing::Values(
        EraseCase{"bld whose last block is factory bad", {4}, nullptr, 2, 0, {3}, {4}, {INITIAL_4}, true,
                  Table::entry_removed},
        EraseCase{"bld whose first block went bad late: erased, and good again in the table",
                  {},
                  [](Board& b) {
                      // Marking block 3 makes the table report 2. The erase then sets it back to 0
                      // and restores the page 2 spare marker to 0xff.
                      ASSERT_EQ(b.call("nand_mark_bad_block", {3}), 0u);
                      ASSERT_EQ(b.call("nand_isbad_bbt", {3}), 2u);
                  },
                  2, 0, {3, 4}, {}, {}, true, Table::entry_removed,
                  [](Board& b) {
                      EXPECT_EQ(b.call("nand_isbad_bbt", {3}), 0u);
                      EXPECT_EQ(b.nand().spare(3, 2)[0], 0xff) << "the marker went with the erase";
                  }},
        EraseCase{"an erase fails and the block is marked late",
                  {},
                  [](Board& b) { add_fault(b, "erase:3"); },
                  2, 0, {4}, {}, {" failed! <block 3>\r\n"}, true, Table::entry_removed,
                  [](Board& b) {
                      // A failed erase of block 3 leaves the block marked: 2 in the table and 0x00
                      // in spare byte 0 of page 2.
                      EXPECT_EQ(b.call("nand_isbad_bbt", {3}), 2u);
                      EXPECT_EQ(b.nand().spare(3, 2)[0], 0x00);
                  }},
        EraseCase{"an erase fails and so does the marking: -6 at once",
                  {},
                  [](Board& b) {
                      // With the marking's program failing as well, the call returns -6 before
                      // reaching block 4 and before the table is written.
                      add_fault(b, "erase:3");
                      add_fault(b, "program:3");
                  },
                  2, -6, {}, {4}, {" failed! <block 3>\r\n", "mark bad block failed"}, false, Table::unchanged},
        EraseCase{"ptb itself: its blocks, no table update", {}, nullptr, 1, 0, {1, 2}, {0, 3}, {}, true,
                  Table::erased},
        EraseCase{"the whole device but its factory-bad blocks, no table update", {4, 1000}, nullptr, 20, 0,
                  all_but({4, 1000}), {4, 1000}, {INITIAL_4, "initial bad block. <block 1000>\r\n"}, true,
                  Table::erased},
        EraseCase{"prf from a sealed record inside the media area",
                  {},
                  [](Board& b) { store_page(b.nand(), 1, 2, sealed_meta({{18, {2030, 7}}})); },
                  18, 0, {2030, 2031, 2036}, {2029, 2037}, {}, true, Table::entry_removed},
        EraseCase{"cal with an erased meta block",
                  {},
                  [](Board& b) { store_page(b.nand(), 1, 2, std::vector<u8>(PAGE, 0xff)); },
                  19, -20, {}, {2037, 2045}, {"stored range of cal is not usable\r\n"}, false, Table::unchanged},
        EraseCase{"cal recorded past the end of the device",
                  {},
                  [](Board& b) { store_page(b.nand(), 1, 2, sealed_meta({{19, {2040, 9}}})); },
                  19, -20, {}, {2040, 2047}, {"stored range of cal is not usable\r\n"}, false, Table::unchanged},
        EraseCase{"cal recorded over the firmware (it did not fit)",
                  {},
                  [](Board& b) { store_page(b.nand(), 1, 2, sealed_meta({{19, {175, 20}}})); },
                  19, -1, {}, {175, 182, 183, 194}, {"stored range of cal overlaps the firmware partitions\r\n"},
                  false, Table::unchanged},
        EraseCase{"raw recorded over block 0 only",
                  {},
                  [](Board& b) { store_page(b.nand(), 1, 2, sealed_meta({{15, {0, 1}}})); },
                  15, -1, {}, {0}, {"stored range of raw overlaps the firmware partitions\r\n"}, false,
                  Table::unchanged}),
    [](const testing::TestParamInfo<EraseCase>& i) { return "case" + std::to_string(i.index); });

}  // namespace
