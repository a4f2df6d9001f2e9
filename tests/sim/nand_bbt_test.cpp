// Bad-block markers and the bad block table on the board: the marker kinds, marking a block bad, the table scan
// at start on fresh and bad-block chips, the main and mirror copies on flash byte for byte, table updates from
// marking and erasing, loading copies already on the flash, and every injected fault in a table write (its
// result and messages, and the flash otherwise as it was).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "nand/ecc.h"
#include "tests/support/nand_fixture.h"

using namespace sim;
using test::NandState;
using Kind = Fio::OpKind;

namespace {

constexpr u32 PAGE = 2048, SPARE = 64, PPB = 64, TOP = 2047;
constexpr u32 TABLE_BYTES = 512;  // 2048 blocks, 2 bits each

void set_marker(NandFlash& n, u32 block, u32 page, u8 value) {
    std::vector<u8> p = n.page(block, page);
    p[PAGE + 0] = value;
    n.set_page(block, page, p);
}

// The spare areas of pages 0-3 of a block, one after the other: where its markers lie.
std::vector<u8> spares(const NandFlash& n, u32 block) {
    std::vector<u8> all;
    for (u32 page = 0; page < 4; ++page) {
        const std::vector<u8> s = n.spare(block, page);
        all.insert(all.end(), s.begin(), s.end());
    }
    return all;
}

std::vector<u8> bbt_memory(const Board& b, size_t n = TABLE_BYTES) { return b.read_bytes(b.symbol("bbt"), n); }

u32 entry(const std::vector<u8>& t, u32 block) { return (t[block / 4] >> (2 * (block % 4))) & 3; }

int kind(Board& b, const char* query, u32 block) { return static_cast<int>(b.call(query, {block})); }

// One copy on flash, byte for byte: page 0 main = the complement of `table`, then 0xff; page 0 spare = the
// pattern at 1-4, the version at 13, the controller's ECC of the page, 0xff elsewhere; pages 1-63 erased.
void expect_copy(const Board& b, u32 block, const std::string& pattern, u8 version, const std::vector<u8>& table,
                 const std::string& what) {
    const NandFlash& n = const_cast<Board&>(b).nand();
    std::vector<u8> main(PAGE, 0xff);
    for (u32 i = 0; i < TABLE_BYTES; ++i) main[i] = static_cast<u8>(~table[i]);
    EXPECT_EQ(n.main(block, 0), main) << what << ": table page of block " << block;
    std::vector<u8> spare(SPARE, 0xff);
    for (u32 i = 0; i < 4; ++i) spare[1 + i] = static_cast<u8>(pattern[i]);
    spare[13] = version;
    for (u32 j = 0; j < 4; ++j) {
        u8 c[3];
        ecc::code512(main.data() + 512 * j, c);
        for (u32 k = 0; k < 3; ++k) spare[16 * j + 8 + k] = static_cast<u8>(~c[k]);
    }
    EXPECT_EQ(n.spare(block, 0), spare) << what << ": spare of page 0 of block " << block;
    for (u32 p = 1; p < PPB; ++p)
        ASSERT_EQ(n.page(block, p), std::vector<u8>(PAGE + SPARE, 0xff)) << what << ": page " << p << " of " << block;
}

void expect_copies(const Board& b, u32 main_block, u32 mirror_block, u8 version, const std::string& what) {
    EXPECT_EQ(test::descr_block(b, "bbt_main_descr"), static_cast<s32>(main_block)) << what;
    EXPECT_EQ(test::descr_block(b, "bbt_mirror_descr"), static_cast<s32>(mirror_block)) << what;
    EXPECT_EQ(test::descr_version(b, "bbt_main_descr"), version) << what;
    EXPECT_EQ(test::descr_version(b, "bbt_mirror_descr"), version) << what;
    const std::vector<u8> t = bbt_memory(b);
    expect_copy(b, main_block, "Bbt0", version, t, what + ", main");
    expect_copy(b, mirror_block, "1tbB", version, t, what + ", mirror");
}

size_t erases_of(const Board& b, u32 block) {
    size_t n = 0;
    for (const auto& op : test::ops(b, Kind::erase)) n += op.block == block;
    return n;
}

// ---- Markers ----

TEST(Markers, KindsFromTheFlashAndFromTheTable) {
    auto b = test::nand_board(NandState::no_table);
    NandFlash& n = b->nand();
    const struct {
        const char* what;
        std::array<u8, 4> markers;
        int kind;
    } cases[] = {{"clean", {0xff, 0xff, 0xff, 0xff}, 0},          {"page 0 factory", {0x00, 0xff, 0xff, 0xff}, 1},
                 {"page 1 factory, 0xf0", {0xff, 0xf0, 0xff, 0xff}, 1}, {"page 1 and page 3", {0xff, 0x00, 0xff, 0x00}, 1},
                 {"page 2 late", {0xff, 0xff, 0x00, 0xff}, 2},     {"page 3 only", {0xff, 0xff, 0xff, 0x00}, 2}};
    u32 block = 200;
    for (const auto& c : cases) {
        for (u32 p = 0; p < 4; ++p)
            if (c.markers[p] != 0xff) set_marker(n, block, p, c.markers[p]);
        const size_t log = b->fio().log().size();
        EXPECT_EQ(kind(*b, "_nand_is_bad_block", block), c.kind) << c.what;
        EXPECT_EQ(kind(*b, "nand_is_bad_block", block), c.kind) << c.what << ": no table in use";
        auto spare_reads = test::ops(*b, Kind::spare_read);
        EXPECT_EQ(b->fio().log().size() - log, 4u) << c.what << ": one four-page spare read per query";
        EXPECT_EQ(spare_reads.back().npages, 4u) << c.what;
        ++block;
    }
    // With the table in use a query reads nothing.
    b->write32(b->symbol("BBT_EXIST"), 1);
    const size_t log = b->fio().log().size();
    EXPECT_EQ(kind(*b, "nand_is_bad_block", 201), 0) << "the table says good, whatever the markers";
    EXPECT_EQ(b->fio().log().size(), log);
    // A spare read that fails counts as factory bad.
    b->nand().faults().list.push_back({NandFaultKind::dma, 210, 0});
    const size_t console = b->console().size();
    EXPECT_EQ(kind(*b, "_nand_is_bad_block", 210), 1);
    EXPECT_EQ(b->console().substr(console), "check bad block failed >> read spare data error.\r\n");
}

TEST(Markers, MarkingABlockBad) {
    auto b = test::nand_board(NandState::started);
    const test::FlashImage before = test::flash_image(b->nand());
    EXPECT_EQ(b->call("nand_mark_bad_block", {300}), 0u);
    std::vector<u8> marked(SPARE, 0xff);
    marked[0] = 0x00;
    EXPECT_EQ(b->nand().spare(300, 2), marked);
    EXPECT_EQ(b->nand().spare(300, 3), marked);
    EXPECT_EQ(b->nand().page(300, 0), std::vector<u8>(PAGE + SPARE, 0xff));
    EXPECT_EQ(b->nand().page(300, 1), std::vector<u8>(PAGE + SPARE, 0xff));
    EXPECT_EQ(kind(*b, "_nand_is_bad_block", 300), 2);
    EXPECT_EQ(kind(*b, "nand_isbad_bbt", 300), 2);
    expect_copies(*b, TOP, TOP - 1, 2, "after marking 300");
    EXPECT_EQ(test::changed_blocks(before, test::flash_image(b->nand())), (std::vector<u32>{300, TOP - 1, TOP}));
    EXPECT_EQ(b->console().find("failed"), std::string::npos) << b->console();
}

// A late marker that does not take (every bit of page 2's marker byte stays set): marking stops, the table is
// not updated.
TEST(Markers, AMarkerThatDoesNotTakeFailsTheVerify) {
    auto b = test::nand_board(NandState::started);
    for (u32 bit = 0; bit < 8; ++bit)
        b->nand().faults().list.push_back({NandFaultKind::stuck, 300, 2, 0, bit, 0, 0, NandArea::spare});
    const size_t console = b->console().size(), erases = test::ops(*b, Kind::erase).size();
    EXPECT_EQ(static_cast<int>(b->call("nand_mark_bad_block", {300})), -1);
    EXPECT_EQ(b->console().substr(console), "mark bad block failed >> verify failed at block 300\r\n");
    EXPECT_EQ(b->nand().spare(300, 2)[0], 0xff);
    EXPECT_EQ(kind(*b, "nand_isbad_bbt", 300), 0) << "table unchanged";
    EXPECT_EQ(test::ops(*b, Kind::erase).size(), erases) << "no table write";
}

TEST(Markers, MarkingStopsAtTheFirstFailingStep) {
    const struct {
        const char* what;
        u32 page;
        bool page2_marked;
    } cases[] = {{"page 2 fails", 2, false}, {"page 3 fails", 3, true}};
    for (const auto& c : cases) {
        auto b = test::nand_board(NandState::started);
        b->nand().faults().list.push_back({NandFaultKind::program, 300, c.page});
        const size_t console = b->console().size(), erases = test::ops(*b, Kind::erase).size();
        EXPECT_EQ(static_cast<int>(b->call("nand_mark_bad_block", {300})), -1) << c.what;
        EXPECT_EQ(b->console().substr(console), "mark bad block failed >> write spare data error.\r\n") << c.what;
        EXPECT_EQ(b->nand().spare(300, 2)[0], c.page2_marked ? 0x00 : 0xff) << c.what;
        EXPECT_EQ(b->nand().spare(300, 3)[0], 0xff) << c.what;
        EXPECT_EQ(kind(*b, "nand_isbad_bbt", 300), 0) << c.what << ": table unchanged";
        EXPECT_EQ(test::ops(*b, Kind::erase).size(), erases) << c.what << ": no table write";
        EXPECT_EQ(test::descr_version(*b, "bbt_main_descr"), 1) << c.what;
    }
}

// Markers that already read bad are not programmed again (a block whose erase keeps failing is marked on every
// pass), so a block can be marked any number of times; the table records it each time. A read of the markers that
// fails is made again.
TEST(Markers, MarkingProgramsOnlyTheMarkersThatReadGood) {
    const struct {
        const char* what;
        std::vector<u32> marked_before;  // pages whose late marker is already 0x00
        std::vector<NandFault> faults;
        u32 times;                       // calls of nand_mark_bad_block
        std::vector<u32> programmed;     // spare programs of block 300, by page
    } cases[] = {
        {"fresh block, marked five times", {}, {}, 5, {2, 3}},
        {"page 2 marked by an earlier marking", {2}, {}, 1, {3}},
        {"both marked by an earlier pass", {2, 3}, {}, 1, {}},
        {"markers unreadable once", {2}, {{NandFaultKind::dma, 300, 0, 0, 0, 1}}, 1, {3}},
    };
    for (const auto& c : cases) {
        auto b = test::nand_board(NandState::started);
        for (u32 p : c.marked_before) set_marker(b->nand(), 300, p, 0x00);
        for (const NandFault& f : c.faults) b->nand().faults().list.push_back(f);
        const size_t log = b->fio().log().size();
        for (u32 i = 0; i < c.times; ++i) EXPECT_EQ(b->call("nand_mark_bad_block", {300}), 0u) << c.what << ", call " << i;
        std::vector<u32> programmed;
        for (size_t i = log; i < b->fio().log().size(); ++i) {
            const Fio::Op& op = b->fio().log()[i];
            if (op.kind == Kind::spare_program && op.block == 300) programmed.push_back(op.page);
        }
        EXPECT_EQ(programmed, c.programmed) << c.what;
        EXPECT_EQ(b->nand().spare(300, 2)[0], 0x00) << c.what;
        EXPECT_EQ(b->nand().spare(300, 3)[0], 0x00) << c.what;
        EXPECT_EQ(kind(*b, "nand_isbad_bbt", 300), 2) << c.what;
        EXPECT_EQ(test::descr_version(*b, "bbt_main_descr"), 1 + c.times) << c.what << ": one update per marking";
    }
}

// A marking whose reads of the markers all fail, four in all, programs nothing, since the block may carry the
// factory's markers, and fails with its line, the table as it was. Markers that read on a later try decide: a
// factory-bad block is never programmed, whatever its late markers read.
TEST(Markers, AMarkingThatCannotReadTheMarkersProgramsNothing) {
    const struct {
        const char* what;
        bool factory;
        u32 times;  // failed spare reads of block 300; 0: every read fails
        int result;
        std::vector<u32> programmed;  // spare programs of block 300, by page
    } cases[] = {
        {"every read fails", false, 0, -1, {}},
        {"four reads fail", false, 4, -1, {}},
        {"three reads fail", false, 3, 0, {2, 3}},
        {"factory bad, every read fails", true, 0, -1, {}},
        {"factory bad, three reads fail", true, 3, 0, {}},
    };
    for (const auto& c : cases) {
        NandConfig nand;
        if (c.factory) nand.bad_blocks.push_back(300);
        auto b = test::nand_board(NandState::started, nand);
        b->nand().faults().list.push_back({NandFaultKind::dma, 300, std::nullopt, 0, 0, c.times});
        const int kind_before = kind(*b, "nand_isbad_bbt", 300);
        const size_t console = b->console().size(), log = b->fio().log().size();
        EXPECT_EQ(static_cast<int>(b->call("nand_mark_bad_block", {300})), c.result) << c.what;
        std::vector<u32> programmed;
        for (size_t i = log; i < b->fio().log().size(); ++i) {
            const Fio::Op& op = b->fio().log()[i];
            if (op.kind == Kind::spare_program && op.block == 300) programmed.push_back(op.page);
        }
        EXPECT_EQ(programmed, c.programmed) << c.what;
        if (c.result == 0) {
            EXPECT_EQ(kind(*b, "nand_isbad_bbt", 300), c.factory ? 1 : 2) << c.what;
            continue;
        }
        EXPECT_EQ(b->console().substr(console), "mark bad block failed >> read spare data error.\r\n") << c.what;
        EXPECT_EQ(kind(*b, "nand_isbad_bbt", 300), kind_before) << c.what << ": table unchanged";
        EXPECT_EQ(test::descr_version(*b, "bbt_main_descr"), 1) << c.what << ": no table write";
    }
}

// A marking that failed is not tried again before the block erases (each try programs a page that no erase
// has cleared); it fails again at once with its line. After a good erase the block is marked afresh.
TEST(Markers, AFailedMarkingIsNotTriedAgainBeforeAnErase) {
    auto b = test::nand_board(NandState::started);
    b->nand().faults().list.push_back({NandFaultKind::program, 300, 2});
    auto spare_programs = [&] {
        size_t n = 0;
        for (const auto& op : test::ops(*b, Kind::spare_program)) n += op.block == 300;
        return n;
    };
    for (u32 attempt = 0; attempt < 3; ++attempt) {
        const size_t console = b->console().size();
        EXPECT_EQ(static_cast<int>(b->call("nand_mark_bad_block", {300})), -1) << attempt;
        EXPECT_EQ(b->console().substr(console), "mark bad block failed >> write spare data error.\r\n") << attempt;
        EXPECT_EQ(spare_programs(), 1u) << attempt;
    }
    EXPECT_EQ(b->call("nand_erase_block", {300}), 0u);
    EXPECT_EQ(static_cast<int>(b->call("nand_mark_bad_block", {300})), -1);
    EXPECT_EQ(spare_programs(), 2u) << "marked afresh after the erase";
    EXPECT_EQ(kind(*b, "nand_isbad_bbt", 300), 0) << "a failed marking leaves the table as it was";
}

// ---- Scan at start ----

struct ScanCase {
    const char* what;
    std::vector<std::pair<u32, u32>> markers;  // (block, page) with marker 0x00; pages 0-1 factory, 2-3 late
    u32 main_block, mirror_block;
    std::string console;
    std::vector<std::pair<u32, u32>> entries;  // (block, entry) other than good
};
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.what; }

class TableScan : public testing::TestWithParam<ScanCase> {};

TEST_P(TableScan, RebuildsFromTheMarkersAndWritesBothCopies) {
    const ScanCase& c = GetParam();
    auto b = test::nand_board(NandState::identified);
    for (auto [blk, page] : c.markers) {
        if (page < 2)
            b->nand().set_factory_bad(blk, page == 0 ? 0x00 : 0xff, page == 1 ? 0x00 : 0xff);
        else
            set_marker(b->nand(), blk, page, 0x00);
    }
    const test::FlashImage before = test::flash_image(b->nand());
    const size_t console = b->console().size();
    EXPECT_EQ(b->call("nand_scan_bbt"), 0u) << c.what;
    EXPECT_EQ(b->console().substr(console), "Scanning device for bad blocks\r\n" + c.console) << c.what;
    EXPECT_EQ(b->read32(b->symbol("BBT_EXIST")), 1u) << c.what;
    std::vector<u8> expect(2048, 0);
    for (auto [blk, e] : c.entries) expect[blk / 4] |= static_cast<u8>(e << (2 * (blk % 4)));
    EXPECT_EQ(bbt_memory(*b, 2048), expect) << c.what;
    expect_copies(*b, c.main_block, c.mirror_block, 1, c.what);
    std::vector<u32> changed = {c.mirror_block, c.main_block};
    EXPECT_EQ(test::changed_blocks(before, test::flash_image(b->nand())), changed) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Chips, TableScan,
    testing::Values(
        ScanCase{"fresh chip", {}, TOP, TOP - 1, "", {}},
        ScanCase{"factory block 5 (page 1) and late block 6 (page 3)",
                 {{5, 1}, {6, 3}},
                 TOP,
                 TOP - 1,
                 "Initial bad block found at 5\r\nLate developed bad block found at 6\r\n",
                 {{5, 3}, {6, 1}}},
        ScanCase{"top block factory bad", {{TOP, 0}}, TOP - 1, TOP - 2, "Initial bad block found at 2047\r\n",
                 {{TOP, 3}}},
        ScanCase{"two top blocks factory bad",
                 {{TOP, 0}, {TOP - 1, 1}},
                 TOP - 2,
                 TOP - 3,
                 "Initial bad block found at 2046\r\nInitial bad block found at 2047\r\n",
                 {{TOP - 1, 3}, {TOP, 3}}},
        ScanCase{"top block with late markers only: taken for the main copy",
                 {{TOP, 2}},
                 TOP,
                 TOP - 1,
                 "Late developed bad block found at 2047\r\n",
                 {{TOP, 1}}}),
    [](const testing::TestParamInfo<ScanCase>& i) { return "case" + std::to_string(i.index); });

TEST(TableScan, TableByteOfAFactoryAndALateBlock) {
    auto b = test::nand_board(NandState::identified);
    b->nand().set_factory_bad(5);
    set_marker(b->nand(), 6, 2, 0x00);
    b->call("nand_scan_bbt");
    EXPECT_EQ(bbt_memory(*b)[1], 0x1c);
    EXPECT_EQ(b->nand().main(TOP, 0)[1], 0xe3);
    EXPECT_EQ(kind(*b, "nand_isbad_bbt", 5), 1);
    EXPECT_EQ(kind(*b, "nand_isbad_bbt", 6), 2);
}

// A spare read of the scan that fails is made again, four times in all: a transfer error that passes retires no
// block. After the fourth the read-error line is printed and the markers are read once more, with as many tries.
// Markers that then read make the block late developed for the run, unless they are the factory's; markers that
// never read make it factory bad. Either way nothing is programmed into the block and its markers stay as they
// were, so the next scan finds what the flash holds.
TEST(TableScan, AFailedSpareReadIsRetriedThenTheMarkersReadOnceMore) {
    const std::string UNREADABLE = "check bad block failed >> read spare data error.\r\n";
    const struct {
        const char* what;
        u32 block;
        bool factory;             // the block carries the factory's markers
        std::optional<u32> page;  // DMA errors on this page of the block, or on every page
        u32 times;                // firings; 0: every time
        u32 reads;                // spare reads of the block during the scan
        int kind;                 // its kind in the table: 0 good, 1 factory bad, 2 late developed
    } cases[] = {
        {"block 2, page 0, once", 2, false, 0, 1, 2, 0},
        {"block 2, page 0, three times", 2, false, 0, 3, 4, 0},
        {"block 2, page 0, four times", 2, false, 0, 4, 5, 2},
        {"block 2, page 0, seven times", 2, false, 0, 7, 8, 2},
        {"block 2, page 0, eight times", 2, false, 0, 8, 8, 1},
        {"block 2, every page, every time", 2, false, std::nullopt, 0, 8, 1},
        {"block 300, page 0, four times", 300, false, 0, 4, 5, 2},
        {"block 300, every page, every time", 300, false, std::nullopt, 0, 8, 1},
        {"factory-bad block 300, four times", 300, true, std::nullopt, 4, 5, 1},
        {"factory-bad block 300, every time", 300, true, std::nullopt, 0, 8, 1},
    };
    for (const auto& c : cases) {
        NandConfig nand;
        if (c.factory) nand.bad_blocks.push_back(c.block);
        auto b = test::nand_board(NandState::identified, nand);
        b->nand().faults().list.push_back({NandFaultKind::dma, c.block, c.page, 0, 0, c.times});
        const std::vector<u8> spares_before = spares(b->nand(), c.block);
        const size_t console = b->console().size(), log = b->fio().log().size();
        EXPECT_EQ(b->call("nand_scan_bbt"), 0u) << c.what;
        size_t reads = 0, programs = 0;
        for (size_t i = log; i < b->fio().log().size(); ++i) {
            const Fio::Op& op = b->fio().log()[i];
            if (op.block != c.block) continue;
            reads += op.kind == Kind::spare_read;
            programs += op.kind == Kind::spare_program || op.kind == Kind::program || op.kind == Kind::erase;
        }
        EXPECT_EQ(reads, c.reads) << c.what;
        EXPECT_EQ(programs, 0u) << c.what;
        EXPECT_EQ(kind(*b, "nand_isbad_bbt", c.block), c.kind) << c.what;
        std::string lines = c.reads > 4 ? UNREADABLE : "";  // the scan's own tries, then the second look
        if (c.kind == 1) lines += "Initial bad block found at " + std::to_string(c.block) + "\r\n";
        if (c.kind == 2) lines += "Late developed bad block found at " + std::to_string(c.block) + "\r\n";
        EXPECT_EQ(b->console().substr(console), "Scanning device for bad blocks\r\n" + lines) << c.what;
        EXPECT_EQ(spares(b->nand(), c.block), spares_before) << c.what;
        b->nand().faults().list.clear();
        EXPECT_EQ(kind(*b, "_nand_is_bad_block", c.block), c.factory ? 1 : 0) << c.what << ": what the next scan finds";
    }
}

// Without a block for a copy among the 128 top blocks: the message, -1, nothing written, the table in use.
TEST(TableScan, NoSpaceForACopy) {
    NandConfig nand;
    for (u32 blk = TOP - 127; blk <= TOP; ++blk) nand.bad_blocks.push_back(blk);
    auto b = test::nand_board(NandState::identified, nand);
    const size_t console = b->console().size();
    EXPECT_EQ(static_cast<int>(b->call("nand_scan_bbt")), -1);
    const std::string out = b->console().substr(console);
    EXPECT_NE(out.find("Initial bad block found at 1920\r\n"), std::string::npos);
    EXPECT_TRUE(out.ends_with("Initial bad block found at 2047\r\nNo space left to write bad block table\n")) << out;
    EXPECT_EQ(test::ops(*b, Kind::erase).size(), 0u);
    EXPECT_EQ(b->read32(b->symbol("BBT_EXIST")), 1u);
    EXPECT_EQ(kind(*b, "nand_is_bad_block", 1920), 1);
}

// ---- Updates ----

TEST(TableUpdates, EachRequestRewritesBothCopies) {
    NandConfig nand;
    nand.bad_blocks = {5};
    auto b = test::nand_board(NandState::started, nand);
    auto update = [&](u32 mark, u32 clear, u32 flags) { b->call("nand_update_bbt", {mark, clear, flags}); };

    update(0, 0, 0);  // marking request for block 0, without the late bit: factory bad
    EXPECT_EQ(entry(bbt_memory(*b), 0), 3u);
    expect_copies(*b, TOP, TOP - 1, 2, "block 0 marked");
    update(5, 0, BBT_REQ_LATE);
    EXPECT_EQ(entry(bbt_memory(*b), 5), 3u) << "a factory-bad entry stays factory bad";
    update(0, 0, BBT_REQ_CLEAR);
    EXPECT_EQ(entry(bbt_memory(*b), 0), 0u) << "clearing request for block 0";
    expect_copies(*b, TOP, TOP - 1, 4, "three updates");

    // Blocks the table does not cover read as good, and a request for one touches no memory for its entry (an
    // entry of block 0xffffffff would lie 1 GiB past the table, where nothing is mapped).
    const std::vector<u8> table = bbt_memory(*b, 2048);
    update(2048, 0, BBT_REQ_LATE);
    update(9000, 0, BBT_REQ_LATE);
    update(0xffffffff, 0, BBT_REQ_LATE);
    update(0, 0xffffffff, BBT_REQ_CLEAR);
    EXPECT_EQ(bbt_memory(*b, 2048), table);
    for (u32 blk : {2048u, 8191u, 8192u, 9000u, 0xffffffffu})
        EXPECT_EQ(kind(*b, "nand_isbad_bbt", blk), 0) << "block " << blk;
    expect_copies(*b, TOP, TOP - 1, 8, "out-of-range requests still count as updates");
}

// The version is one higher with every update of the run: 1 after the scan, 1 + k after k updates, so the 255th
// update takes it from 255 to 0.
TEST(TableUpdates, VersionWrapsAfter255Updates) {
    auto b = test::nand_board(NandState::started);
    for (u32 k = 1; k <= 254; ++k) b->call("nand_update_bbt", {100, 0, BBT_REQ_LATE});
    EXPECT_EQ(b->nand().spare(TOP, 0)[13], 255);
    EXPECT_EQ(b->nand().spare(TOP - 1, 0)[13], 255);
    b->call("nand_update_bbt", {100, 0, BBT_REQ_LATE});
    expect_copies(*b, TOP, TOP - 1, 0, "255 updates");
}

TEST(TableUpdates, EraseClearsALateEntryAndAGoodEraseWritesNoTable) {
    auto b = test::nand_board(NandState::started);
    ASSERT_EQ(b->call("nand_mark_bad_block", {300}), 0u);
    ASSERT_EQ(kind(*b, "nand_isbad_bbt", 300), 2);

    EXPECT_EQ(b->call("nand_erase_block", {300}), 0u);
    EXPECT_EQ(kind(*b, "nand_isbad_bbt", 300), 0);
    EXPECT_EQ(kind(*b, "_nand_is_bad_block", 300), 0) << "the markers went with the erase";
    expect_copies(*b, TOP, TOP - 1, 3, "erase of a late block");

    const size_t copies = erases_of(*b, TOP);
    EXPECT_EQ(b->call("nand_erase_block", {301}), 0u);
    EXPECT_EQ(erases_of(*b, TOP), copies) << "a good block's erase writes no table";

    // A late block whose erase fails: reset, -1, the entry and the copies as they were.
    ASSERT_EQ(b->call("nand_mark_bad_block", {302}), 0u);
    b->nand().faults().list.push_back({NandFaultKind::erase, 302, {}});
    const test::FlashImage before = test::flash_image(b->nand());
    EXPECT_EQ(static_cast<int>(b->call("nand_erase_block", {302})), -1);
    EXPECT_EQ(b->fio().log().back().kind, Kind::reset);
    EXPECT_EQ(kind(*b, "nand_isbad_bbt", 302), 2);
    EXPECT_EQ(test::changed_blocks(before, test::flash_image(b->nand())), std::vector<u32>{});
}

// A copy's block whose table entry is not good (late markers, taken by the scan) is rewritten by an update
// without a second update starting inside the first: both copies come out whole, each block erased once per
// write, and the entry keeps its value.
TEST(TableUpdates, ATableBlockWithALateEntryIsRewrittenWhole) {
    auto b = test::nand_board(NandState::identified);
    set_marker(b->nand(), TOP, 2, 0x00);
    ASSERT_EQ(b->call("nand_scan_bbt"), 0u);
    ASSERT_EQ(test::descr_block(*b, "bbt_main_descr"), static_cast<s32>(TOP));
    const size_t console = b->console().size();
    ASSERT_EQ(b->call("nand_mark_bad_block", {100}), 0u);
    EXPECT_EQ(b->console().substr(console), "");
    EXPECT_EQ(entry(bbt_memory(*b), TOP), 1u);
    EXPECT_EQ(entry(bbt_memory(*b), 100), 1u);
    expect_copies(*b, TOP, TOP - 1, 2, "update over a late table block");
    EXPECT_EQ(erases_of(*b, TOP), 2u);
    EXPECT_EQ(erases_of(*b, TOP - 1), 2u);
}

// ---- Faults in a table write ----

struct WriteFault {
    const char* what;
    bool during_scan;  // else during the update that marks block 100
    NandFault fault;
    int result;                   // of nand_scan_bbt; the update has none
    std::string messages;         // console after the scan's heading, or of the update
    std::vector<u32> changed;     // blocks whose contents change
    s32 main_block, mirror_block; // descriptors afterwards
};
void PrintTo(const WriteFault& c, std::ostream* os) { *os << c.what; }

class TableWriteFault : public testing::TestWithParam<WriteFault> {};

TEST_P(TableWriteFault, StopsWithItsMessageAndWritesNothingElse) {
    const WriteFault& c = GetParam();
    auto b = test::nand_board(c.during_scan ? NandState::identified : NandState::started);
    const test::FlashImage before = test::flash_image(b->nand());
    b->nand().faults().list.push_back(c.fault);
    const size_t console = b->console().size();
    if (c.during_scan) {
        EXPECT_EQ(static_cast<int>(b->call("nand_scan_bbt")), c.result) << c.what;
        EXPECT_EQ(b->console().substr(console), "Scanning device for bad blocks\r\n" + c.messages) << c.what;
    } else {
        b->call("nand_update_bbt", {100, 0, BBT_REQ_LATE});
        EXPECT_EQ(b->console().substr(console), c.messages) << c.what;
    }
    EXPECT_FALSE(b->nand().fired().empty()) << c.what;
    EXPECT_EQ(b->read32(b->symbol("BBT_EXIST")), 1u) << c.what << ": the table in memory stays in use";
    EXPECT_EQ(test::changed_blocks(before, test::flash_image(b->nand())), c.changed) << c.what;
    EXPECT_EQ(test::descr_block(*b, "bbt_main_descr"), c.main_block) << c.what;
    EXPECT_EQ(test::descr_block(*b, "bbt_mirror_descr"), c.mirror_block) << c.what;
}

const std::string WRITE_ERROR = "nand_bbt: Error while writing bad block table.\n";

INSTANTIATE_TEST_SUITE_P(
    Injected, TableWriteFault,
    testing::Values(
        WriteFault{"scan: main erase fails",
                   true,
                   {NandFaultKind::erase, TOP, {}},
                   -1,
                   "erase failed. <block 2047>\r\n" + WRITE_ERROR,
                   {},
                   -1,
                   -1},
        WriteFault{"scan: main program fails",
                   true,
                   {NandFaultKind::program, TOP, 0},
                   -1,
                   "program failed. <block 2047, page 0 >\r\n" + WRITE_ERROR,
                   {},
                   -1,
                   -1},
        WriteFault{"update: transfer error on the main copy's page 0",
                   false,
                   {NandFaultKind::dma, TOP, 0},
                   0,
                   "program failed. <block 2047, page 0 >\r\n" + WRITE_ERROR,
                   {TOP},
                   TOP,
                   TOP - 1},
        WriteFault{"scan: a data bit of the main read-back flips: rejected by the re-check",
                   true,
                   {NandFaultKind::flip, TOP, 0, 100, 2},
                   -1,
                   "read failed. <block 2047, page 0 >\r\n" + WRITE_ERROR,
                   {},
                   -1,
                   -1},
        WriteFault{"scan: one stored-code bit of the main read-back flips: taken",
                   true,
                   {NandFaultKind::ecc_flip, TOP, 0, 1, 9},
                   0,
                   "",
                   {TOP - 1, TOP},
                   TOP,
                   TOP - 1},
        WriteFault{"scan: mirror erase fails",
                   true,
                   {NandFaultKind::erase, TOP - 1, {}},
                   -1,
                   "erase failed. <block 2046>\r\n" + WRITE_ERROR,
                   {TOP},
                   TOP,
                   -1},
        WriteFault{"update: main erase fails, mirror not rewritten",
                   false,
                   {NandFaultKind::erase, TOP, {}},
                   0,
                   "erase failed. <block 2047>\r\n" + WRITE_ERROR,
                   {},
                   TOP,
                   TOP - 1},
        WriteFault{"update: mirror program fails",
                   false,
                   {NandFaultKind::program, TOP - 1, 0},
                   0,
                   "program failed. <block 2046, page 0 >\r\n" + WRITE_ERROR,
                   {TOP - 1, TOP},
                   TOP,
                   TOP - 1},
        WriteFault{"update: the main copy's spare program fails",
                   false,
                   {NandFaultKind::program, TOP, 0, 0, 0, 0, 0, NandArea::spare},
                   0,
                   "program spare failed. <block 2047, page 0 >\r\n" + WRITE_ERROR,
                   {TOP},
                   TOP,
                   TOP - 1},
        WriteFault{"update: the main copy's spare read fails",
                   false,
                   {NandFaultKind::dma, TOP, 0, 0, 0, 0, 0, NandArea::spare, true},
                   0,
                   "read spare failed. <block 2047, page 0 >\r\n" + WRITE_ERROR,
                   {TOP},
                   TOP,
                   TOP - 1},
        WriteFault{"update: a signature bit of the main copy stays set",
                   false,
                   {NandFaultKind::stuck, TOP, 0, 1, 0, 0, 0, NandArea::spare},
                   0,
                   "oob check failed. <block 2047, page 0 >\r\n" + WRITE_ERROR,
                   {TOP},
                   TOP,
                   TOP - 1}),
    [](const testing::TestParamInfo<WriteFault>& i) { return "case" + std::to_string(i.index); });

// Bits 0 and 1 of two table bytes whose offsets differ in one bit stay set: the page's ECC code cannot see the
// pattern, so only the compare with the table finds it.
TEST(TableWriteFault, BitsTheCodeCannotSeeFailTheCompare) {
    auto b = test::nand_board(NandState::identified);
    b->nand().set_factory_bad(40);  // table byte 10, bits 0-1
    b->nand().set_factory_bad(44);  // table byte 11, bits 0-1
    for (u32 byte : {10u, 11u})
        for (u32 bit : {0u, 1u})
            b->nand().faults().list.push_back({NandFaultKind::stuck, TOP, 0, byte, bit, 0, 0, NandArea::main});
    const size_t console = b->console().size();
    EXPECT_EQ(static_cast<int>(b->call("nand_scan_bbt")), -1);
    EXPECT_EQ(b->console().substr(console), "Scanning device for bad blocks\r\nInitial bad block found at 40\r\n"
                                            "Initial bad block found at 44\r\ncheck failed. <block 2047, page 0 >\r\n" +
                                                WRITE_ERROR);
    EXPECT_EQ(b->nand().fired().size(), 4u);
}

TEST(TableWriteFault, AFailedEraseMarksTheBlockLateInMemoryOnly) {
    auto b = test::nand_board(NandState::identified);
    b->nand().faults().list.push_back({NandFaultKind::erase, TOP, {}});
    b->call("nand_scan_bbt");
    EXPECT_EQ(entry(bbt_memory(*b), TOP), 1u);
    EXPECT_EQ(kind(*b, "_nand_is_bad_block", TOP), 0) << "the markers are unchanged";
}

// ---- Loading copies already on the flash (a query before any scan) ----

// A board whose flash carries both copies, written by a scan with factory-bad block 5, and whose table module
// is back at its load state.
std::unique_ptr<Board> board_with_copies() {
    NandConfig nand;
    nand.bad_blocks = {5};
    auto b = test::nand_board(NandState::identified, nand);
    b->call("nand_scan_bbt");
    b->write32(b->symbol("BBT_EXIST"), static_cast<u32>(-1));
    for (const char* d : {"bbt_main_descr", "bbt_mirror_descr"}) {
        b->write32(b->symbol(d) + offsetof(bbt_descr, block), static_cast<u32>(-1));
        b->write(b->symbol(d) + offsetof(bbt_descr, version), "\0", 1);
    }
    b->write(b->symbol("bbt"), std::vector<u8>(2048, 0).data(), 2048);
    return b;
}

void set_version(NandFlash& n, u32 block, u8 v) {
    std::vector<u8> p = n.page(block, 0);
    p[PAGE + 13] = v;
    n.set_page(block, 0, p);
}

TEST(TableLoad, NoCopyOnTheFlash) {
    auto b = test::nand_board(NandState::identified);
    EXPECT_EQ(b->call("nand_has_bbt"), 0u);
    EXPECT_EQ(b->read32(b->symbol("BBT_EXIST")), 0u);
    EXPECT_EQ(test::ops(*b, Kind::erase).size() + test::ops(*b, Kind::program).size(), 0u);
    const size_t log = b->fio().log().size();
    EXPECT_EQ(b->call("nand_has_bbt"), 0u);
    EXPECT_EQ(b->fio().log().size(), log) << "known to be absent: no second search";
}

TEST(TableLoad, EqualVersionsLoadTheMain) {
    auto b = board_with_copies();
    const test::FlashImage before = test::flash_image(b->nand());
    EXPECT_EQ(b->call("nand_has_bbt"), 1u);
    EXPECT_EQ(bbt_memory(*b)[1], 0x0c);
    EXPECT_EQ(test::changed_blocks(before, test::flash_image(b->nand())), std::vector<u32>{});
    EXPECT_EQ(kind(*b, "nand_is_bad_block", 5), 1);
}

TEST(TableLoad, TheMainWinsOverAHigherMirror) {
    auto b = board_with_copies();
    set_version(b->nand(), TOP, 3);
    set_version(b->nand(), TOP - 1, 5);
    EXPECT_EQ(b->call("nand_has_bbt"), 1u);
    expect_copies(*b, TOP, TOP - 1, 3, "main 3, mirror 5");
    EXPECT_EQ(bbt_memory(*b)[1], 0x0c);
}

TEST(TableLoad, AMissingMainIsWrittenFromTheMirror) {
    auto b = board_with_copies();
    b->nand().set_page(TOP, 0, std::vector<u8>(PAGE + SPARE, 0xff));
    set_version(b->nand(), TOP - 1, 7);
    EXPECT_EQ(b->call("nand_has_bbt"), 1u);
    expect_copies(*b, TOP, TOP - 1, 7, "main rebuilt");
}

// A copy that cannot be read is not replaced by an empty table: the load fails and the queries read markers.
TEST(TableLoad, AnUnreadableMainIsNotOverwrittenWithAnEmptyTable) {
    auto b = board_with_copies();
    set_version(b->nand(), TOP - 1, 2);  // versions differ: the mirror would be rewritten from the main
    b->nand().faults().list.push_back({NandFaultKind::flip, TOP, 0, 1, 0});
    const test::FlashImage before = test::flash_image(b->nand());
    const size_t console = b->console().size();
    EXPECT_EQ(b->call("nand_has_bbt"), 0u);
    EXPECT_EQ(b->console().substr(console), "read failed. <block 2047, page 0 >\r\n");
    EXPECT_EQ(b->read32(b->symbol("BBT_EXIST")), 0u);
    EXPECT_EQ(test::changed_blocks(before, test::flash_image(b->nand())), std::vector<u32>{});
    EXPECT_EQ(kind(*b, "nand_is_bad_block", 5), 1) << "from the markers";
}

TEST(TableTools, ShowAndErase) {
    auto b = board_with_copies();
    b->call("nand_scan_bbt");
    set_marker(b->nand(), 6, 3, 0x00);
    b->call("nand_update_bbt", {6, 0, BBT_REQ_LATE});
    size_t console = b->console().size();
    EXPECT_EQ(b->call("nand_show_bbt"), 0u);
    EXPECT_EQ(b->console().substr(console), "Bad block found at 5\r\nBad block found at 6\r\n");
    console = b->console().size();
    EXPECT_EQ(b->call("nand_erase_bbt"), 0u);
    EXPECT_EQ(b->console().substr(console), "Erase BBT done!\n\r");
    EXPECT_EQ(b->nand().page(TOP, 0), std::vector<u8>(PAGE + SPARE, 0xff));
    EXPECT_EQ(b->nand().page(TOP - 1, 0), std::vector<u8>(PAGE + SPARE, 0xff));
    EXPECT_EQ(b->call("nand_has_bbt"), 1u) << "the table in memory stays in use";
}

}  // namespace
