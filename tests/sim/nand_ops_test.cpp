// The NAND data operations on the board: the controller and DMA words of every operation kind, the data and the
// hardware ECC on flash, parameter refusals, injected faults (each gives its result and leaves the flash as it
// was), the ECC event and the software re-check, and the multi-page reads that pass over bad blocks.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "nand/ecc.h"
#include "tests/support/nand_fixture.h"

using namespace sim;
using test::NandState;
using Kind = Fio::OpKind;

namespace {

// Page size and spare-area size in bytes, and pages per block. Byte addresses below come from
// them, so block 50 starts at 50 × 64 × 2048 = 6553600.
constexpr u32 PAGE = 2048, SPARE = 64, PPB = 64;

// Builds bytes from the index and a seed, so each block's data differs from its neighbours'. The
// (i >> 9) term adds one at each 512-byte boundary. A byte depends only on its index and the seed,
// so a shorter pattern is the prefix of a longer one with the same seed. Example: i = 0 with seed
// 1 gives (0 + 7 + 0) ^ 1 = 6.
std::vector<u8> pattern(size_t n, u32 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>((i * 131 + seed * 7 + (i >> 9)) ^ seed);
    return v;
}

// Holds a board from the fixture in the requested state and calls the firmware's NAND entry points
// by symbol with their argument lists. Results are cast to int so that a returned -1 compares as
// -1.
struct Rig {
    std::unique_ptr<Board> b;
    explicit Rig(NandState s = NandState::good_table, NandConfig nand = {}) : b(test::nand_board(s, std::move(nand))) {}

    int erase(u32 block) { return static_cast<int>(b->call("nand_erase_block", {block})); }
    // Copies host bytes into newly allocated board memory and returns that board address, which is
    // what the firmware calls take as a buffer.
    u32 put(const std::vector<u8>& data) {
        u32 a = b->alloc(data.size());
        b->write(a, data.data(), data.size());
        return a;
    }
    int prog(u32 block, u32 page, u32 n, u32 buf) {
        return static_cast<int>(b->call("nand_prog_pages", {block, page, n, buf}));
    }
    // An ecc of 0 asks for the read without the controller's check, as the no-ECC cases below pass
    // it.
    int read(u32 block, u32 page, u32 n, u32 buf, u32 ecc = 1) {
        return static_cast<int>(b->call("nand_read_pages", {block, page, n, buf, ecc}));
    }
    int prog_spare(u32 block, u32 page, u32 n, u32 buf) {
        return static_cast<int>(b->call("nand_prog_spare", {block, page, n, buf}));
    }
    int read_spare(u32 block, u32 page, u32 n, u32 buf) {
        return static_cast<int>(b->call("nand_read_spare", {block, page, n, buf}));
    }
    // Walks the controller's operation log from the newest entry, so it yields the latest
    // operation of that kind. It throws when there is none, which fails the test instead of
    // checking a stale entry.
    const Fio::Op& last(Kind k) const {
        for (auto it = b->fio().log().rbegin(); it != b->fio().log().rend(); ++it)
            if (it->kind == k) return *it;
        throw std::runtime_error("no such operation in the log");
    }
    // Returns the kinds of the log entries from index `from` to the end. Paired with log_size
    // taken just before a call, it gives that call's operations alone.
    std::vector<Kind> kinds_since(size_t from) const {
        std::vector<Kind> k;
        for (size_t i = from; i < b->fio().log().size(); ++i) k.push_back(b->fio().log()[i].kind);
        return k;
    }
    size_t log_size() const { return b->fio().log().size(); }
    // Fills pages [0, n) of `block` with their own pattern.
    void fill(u32 block, u32 n = PPB) {
        // The data is pattern(n × PAGE, block), the prefix of the block's full 64-page pattern, so
        // later slices of pattern(PPB × PAGE, block) match it. A failing ASSERT here ends only
        // fill, not the calling test.
        ASSERT_EQ(prog(block, 0, n, put(pattern(size_t{n} * PAGE, block))), 0) << "block " << block;
    }
};

// ---- Controller words ----

TEST(NandOps, ControllerAndDmaWordsOfEveryOperation) {
    Rig r;
    // out holds two pages of data for the program. in takes four spare areas (4 × 64 = 256 bytes)
    // for the spare read.
    const u32 out = r.put(pattern(2 * PAGE, 1)), in = r.b->alloc(4 * SPARE);
    // Expected words of one operation. ch0_ctrl is ignored for erase, and we says whether
    // write-enable was on when the operation started.
    struct Expect {
        const char* what;
        Kind kind;
        u32 mode, nand_ctrl, dma_ctrl, ch0_ctrl;
        bool we;
    };
    // Each operation must return 0 and match the expected words of its latest logged entry,
    // compared as hex for readable failures. It must also leave READ STATUS as the log's newest
    // entry and GPIO 39 low.
    auto check = [&](const Expect& e, int result) {
        EXPECT_EQ(result, 0) << e.what;
        const Fio::Op& op = r.last(e.kind);
        EXPECT_EQ(hex32(op.mode), hex32(e.mode)) << e.what << ": FIO_MODE";
        EXPECT_EQ(hex32(op.nand_ctrl), hex32(e.nand_ctrl)) << e.what << ": NAND_CTRL";
        EXPECT_EQ(hex32(op.dma_ctrl), hex32(e.dma_ctrl)) << e.what << ": FIO_DMA_CTRL";
        if (e.kind != Kind::erase) {
            EXPECT_EQ(hex32(op.ch0_ctrl), hex32(e.ch0_ctrl)) << e.what << ": DMA_CH0_CTRL";
        }
        EXPECT_EQ(op.write_enabled, e.we) << e.what << ": write-enable at the start";
        EXPECT_EQ(r.b->fio().log().back().kind, Kind::read_status) << e.what << ": ends with READ STATUS";
        EXPECT_FALSE(r.b->gpio().driven_high(39)) << e.what << ": write-enable low afterwards";
    };
    // Erases block 5; every later operation in this test also targets block 5.
    check({"erase", Kind::erase, 0x1, 0x03e00150, 0x00800000, 0, true}, r.erase(5));
    EXPECT_EQ(r.last(Kind::erase).block, 5u);
    // Programs two pages from page 3 out of the `out` buffer. The log must record the start page
    // and the buffer address.
    check({"program 2 pages", Kind::program, 0x11, 0x07e20150, 0xc6801000, 0x9e801000, true}, r.prog(5, 3, 2, out));
    EXPECT_EQ(r.last(Kind::program).page, 3u);
    EXPECT_EQ(r.last(Kind::program).memory, out);
    // Reads the same two pages back with ECC. Compared with the one-page read without ECC below,
    // the mode and NAND_CTRL words differ as well as the DMA words. Reads start with write-enable
    // off.
    check({"read 2 pages, ECC", Kind::read, 0x15, 0x07e80550, 0x86801000, 0xae801000, false},
          r.read(5, 3, 2, r.b->alloc(2 * PAGE)));
    check({"read 1 page, no ECC", Kind::read, 0x1, 0x03e00550, 0x86800800, 0xae800800, false},
          r.read(5, 3, 1, r.b->alloc(PAGE), 0));
    // Programs one 64-byte spare area of page 10 with every byte set to 0x5a.
    check({"spare program", Kind::spare_program, 0x10, 0x0fe00150, 0xc1800040, 0xc0000000, true},
          r.prog_spare(5, 10, 1, r.put(std::vector<u8>(SPARE, 0x5a))));
    // desc_count equals the spare bytes moved: 0x40 = 64 for one page here, and 0x100 = 4 × 64 for
    // the four-page read below.
    EXPECT_EQ(r.last(Kind::spare_program).desc_count, 0x40u);
    EXPECT_EQ(hex32(r.last(Kind::spare_program).desc_attr), hex32(0x01710003));
    check({"spare read of 4 pages", Kind::spare_read, 0x11, 0x0fe00150, 0x81800100, 0xc0000000, false},
          r.read_spare(5, 0, 4, in));
    EXPECT_EQ(r.last(Kind::spare_read).desc_count, 0x100u);
    EXPECT_EQ(hex32(r.last(Kind::spare_read).desc_attr), hex32(0x01b10003));

    // The descriptor as the engine left it: a single one, reporting into its own word.
    const u32 d = r.b->symbol("G_fio_dmadesc");
    // The descriptor must sit on a 32-byte boundary.
    EXPECT_EQ(d % 32, 0u);
    EXPECT_EQ(r.b->read32(d + 0x00), 0x60000000u);
    // The descriptor holds what the last operation, the four-page spare read into `in`, left
    // there: the buffer address at +4, and at +0x0c the address of the report word 0x20 past the
    // descriptor.
    EXPECT_EQ(r.b->read32(d + 0x04), in);
    EXPECT_EQ(r.b->read32(d + 0x08), 0u);
    EXPECT_EQ(r.b->read32(d + 0x0c), d + 0x20);
    // Only this bit of the report word is checked; the rest of the word is not compared.
    EXPECT_EQ(r.b->read32(d + 0x20) & 0x00400000, 0x00400000u);
    // Block 1, page 3 is page 1 × 64 + 3 = 67 of the device, and 67 × 2048 = 137216 = 0x21800.
    EXPECT_EQ(r.b->call("addr_from_block_page", {1, 3}), 0x21800u);
    // The NOR read entry point returns -1 on this board.
    EXPECT_EQ(static_cast<int>(r.b->call("nor_read_data", {in, 0, 16})), -1);
}

// ---- Data on flash ----

TEST(NandOps, ProgramReadAndEraseWithTheControllersEcc) {
    Rig r;
    const auto data = pattern(PPB * PAGE, 3);
    // Programs all 64 pages of block 7 in one call, then checks them page by page on the flash
    // model itself.
    ASSERT_EQ(r.prog(7, 0, PPB, r.put(data)), 0);
    for (u32 p = 0; p < PPB; ++p) {
        ASSERT_EQ(r.b->nand().main(7, p), std::vector<u8>(data.begin() + p * PAGE, data.begin() + (p + 1) * PAGE))
            << "page " << p;
        std::vector<u8> spare = r.b->nand().spare(7, p);
        // Each 2048-byte page is four 512-byte chunks. Chunk j's 3-byte code sits at spare bytes
        // 16j + 8 to 16j + 10, stored inverted, so chunk 2's code lands at bytes 40 to 42.
        for (u32 j = 0; j < 4; ++j) {
            u8 c[3];
            ecc::code512(data.data() + p * PAGE + 512 * j, c);
            for (u32 k = 0; k < 3; ++k)
                EXPECT_EQ(spare[16 * j + 8 + k], static_cast<u8>(~c[k])) << "page " << p << " chunk " << j;
        }
    }
    const u32 in = r.b->alloc(PPB * PAGE);
    ASSERT_EQ(r.read(7, 0, PPB, in), 0);
    EXPECT_EQ(r.b->read_bytes(in, PPB * PAGE), data);

    // Spare areas move packed and only clear bits.
    std::vector<u8> sp(2 * SPARE, 0xff);
    // The 0xff bytes leave spare bits as they are, so only the two set bytes change the flash.
    sp[1] = 0x12;
    sp[SPARE + 13] = 0x34;
    // Pages 4 and 5 of block 8 go in one call. The buffer holds the two spare areas back to back,
    // so sp[64 + 13] is page 5's byte 13.
    ASSERT_EQ(r.prog_spare(8, 4, 2, r.put(sp)), 0);
    const u32 back = r.b->alloc(2 * SPARE);
    ASSERT_EQ(r.read_spare(8, 4, 2, back), 0);
    EXPECT_EQ(r.b->read_bytes(back, 2 * SPARE), sp);
    EXPECT_EQ(r.b->nand().spare(8, 5)[13], 0x34);

    ASSERT_EQ(r.erase(7), 0);
    // The model may flag the block as erased or hold all 2112 bytes of the page at 0xff; either
    // result passes.
    EXPECT_TRUE(r.b->nand().erased(7) || r.b->nand().page(7, 0) == std::vector<u8>(PAGE + SPARE, 0xff));
    ASSERT_EQ(r.read(7, 0, 1, in), 0) << "an erased page reads clean with the ECC check";
}

// Every register of the flash controller and of DMA channel 0 that a driver writes.
std::vector<u32> registers(Board& b) {
    // Takes a snapshot of the flash controller and DMA channel 0 registers. Comparing snapshots
    // before and after a call shows whether that call wrote any of them.
    std::vector<u32> v;
    for (u32 off : {Fio::MODE, Fio::DMA_CTRL, Fio::DMA_ADDR, Fio::DMA_STATUS, Fio::NAND_CTRL, Fio::NAND_STATUS,
                    Fio::IRQ_STATUS})
        v.push_back(b.fio().reg(off));
    for (u32 off : {Dma::CH0_CTRL, Dma::CH0_SRC, Dma::CH0_DST, Dma::CH0_STATUS, Dma::CH0_DESC, Dma::IRQ_STATUS})
        v.push_back(b.dma().reg(off));
    return v;
}

TEST(NandOps, ParameterRefusalsTouchNothing) {
    Rig r;
    const u32 buf = r.b->alloc(PPB * PAGE);
    struct Case {
        u32 page, npages;
        bool null_buf;
    };
    // Each case breaks one limit: 63 + 2 runs past page 63; 0 pages; start page 64; 65 pages; 1 +
    // 64 = 65 runs past the end; a null buffer; and 0xffffffff + 2, whose 32-bit sum wraps to 1.
    const Case refused[] = {{63, 2, false}, {0, 0, false}, {64, 1, false}, {0, 65, false}, {1, 64, false},
                            {0, 1, true},   {0xffffffff, 2, false}};
    const char* names[] = {"nand_prog_pages", "nand_read_pages", "nand_prog_spare", "nand_read_spare"};
    for (const char* name : names) {
        for (const Case& c : refused) {
            std::string what = std::string(name) + "(page " + std::to_string(c.page) + ", " + std::to_string(c.npages) +
                               (c.null_buf ? ", NULL)" : ")");
            // Console length, log length and registers are taken before each call, so a refusal
            // may add only its message and nothing else.
            const size_t console = r.b->console().size(), log = r.log_size();
            const auto regs = registers(*r.b);
            u32 p = c.null_buf ? 0 : buf;
            // All four entry points get block 3 and the same fifth argument of 1, which is the
            // page read's ECC flag.
            int res = static_cast<int>(r.b->call(name, {3, c.page, c.npages, p, 1}));
            EXPECT_EQ(res, -1) << what;
            // The message must be the call's whole console output, with no line end.
            EXPECT_EQ(r.b->console().substr(console), "ERR: parameter error in " + std::string(name) + "()") << what;
            EXPECT_EQ(r.log_size(), log) << what;
            EXPECT_EQ(registers(*r.b), regs) << what << ": controller and DMA registers untouched";
        }
        // Page 63 with one page sits right at the limit and must pass. This shows the refusals
        // above come from the ranges and not from block 3 itself.
        EXPECT_EQ(static_cast<int>(r.b->call(name, {3, 63, 1, buf, 1})), 0) << name << ": last page accepted";
    }
}

// ---- Faults: the result, and the flash as it was ----

struct FaultCase {
    const char* what;
    NandFault fault;
    const char* op;  // erase, prog, read, prog_spare, read_spare
    std::vector<Kind> tail;  // the last operations in the log
};
// gtest prints the parameter through PrintTo, so failures show the case description.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }


class NandOpFault : public testing::TestWithParam<FaultCase> {};

// Blocks 20 and 21 hold data before the fault is added, so any change to either block shows in the
// image comparison. clear_fired empties the fired list, so the check below sees only this call's
// fault.
TEST_P(NandOpFault, FailsAndLeavesTheFlashAsItWas) {
    const FaultCase& c = GetParam();
    Rig r;
    r.fill(20, 8);
    r.fill(21, 8);
    const test::FlashImage before = test::flash_image(r.b->nand());
    r.b->nand().faults().list.push_back(c.fault);
    r.b->nand().clear_fired();
    const size_t from = r.log_size();
    const std::string op = c.op;
    // One page-sized buffer is the source for writes and the destination for reads; a 64-byte
    // spare operation fits in it too.
    const u32 buf = r.put(pattern(PAGE, 9));
    int res = op == "erase"        ? r.erase(21)
              : op == "prog"       ? r.prog(21, 5, 1, buf)
              : op == "read"       ? r.read(21, 5, 1, buf)
              : op == "prog_spare" ? r.prog_spare(21, 5, 1, buf)
                                   : r.read_spare(21, 5, 1, buf);
    EXPECT_EQ(res, -1) << c.what;
    EXPECT_FALSE(r.b->nand().fired().empty()) << c.what << ": the fault fired";
    std::vector<Kind> k = r.kinds_since(from);
    ASSERT_GE(k.size(), c.tail.size()) << c.what;
    // Only the last c.tail.size() kinds are compared, so anything the call logged before them is
    // not checked.
    EXPECT_EQ(std::vector<Kind>(k.end() - static_cast<long>(c.tail.size()), k.end()), c.tail) << c.what;
    // No block may differ from the image taken before the fault, whatever the operation kind.
    EXPECT_EQ(test::changed_blocks(before, test::flash_image(r.b->nand())), std::vector<u32>{}) << c.what;
    // GPIO 39 must be low even though the call failed.
    EXPECT_FALSE(r.b->gpio().driven_high(39)) << c.what << ": write-enable low";
}

// An erase failure ends with READ STATUS and then a reset. A program failure ends with READ
// STATUS. A transfer error ends with the operation itself and no READ STATUS. Test names come from
// the index, because the descriptions contain spaces that gtest names may not.
INSTANTIATE_TEST_SUITE_P(
    Injected, NandOpFault,
    testing::Values(
        FaultCase{"erase failure: reset after READ STATUS", {NandFaultKind::erase, 21, {}}, "erase",
                  {Kind::erase, Kind::read_status, Kind::reset}},
        FaultCase{"program failure", {NandFaultKind::program, 21, 5}, "prog", {Kind::program, Kind::read_status}},
        FaultCase{"transfer error on a program: no READ STATUS", {NandFaultKind::dma, 21, 5}, "prog", {Kind::program}},
        FaultCase{"transfer error on a read: no READ STATUS", {NandFaultKind::dma, 21, 5}, "read", {Kind::read}},
        FaultCase{"spare program failure", {NandFaultKind::program, 21, 5}, "prog_spare",
                  {Kind::spare_program, Kind::read_status}},
        FaultCase{"transfer error on a spare program", {NandFaultKind::dma, 21, 5}, "prog_spare",
                  {Kind::spare_program}},
        FaultCase{"transfer error on a spare read", {NandFaultKind::dma, 21, 5}, "read_spare", {Kind::spare_read}}),
    [](const testing::TestParamInfo<FaultCase>& i) { return "case" + std::to_string(i.index); });

// ---- ECC event and software re-check ----

struct EccCase {
    const char* what;
    // Faults are added before the read. For flip, the fields after block and page name a byte and
    // a bit, so {31, 0, 0, 0} turns data[0] into data[0] ^ 1. For ecc_flip, they name the chunk
    // and a bit of its 3-byte stored code, 0 to 23.
    std::vector<NandFault> faults;
    u32 npages;
    int result;
    std::vector<Kind> kinds;  // the operations of the read, re-check included
    u32 ecc = 1;              // the read's ECC argument
};
void PrintTo(const EccCase& c, std::ostream* os) { *os << c.what; }


class NandEccRecheck : public testing::TestWithParam<EccCase> {};

TEST_P(NandEccRecheck, OneDifferingCodeBitInAllIsTaken) {
    const EccCase& c = GetParam();
    Rig r;
    // Pages 0 and 1 of block 30 hold pattern(2 × PAGE, 30), the data compared on success.
    r.fill(30, 2);
    for (const auto& f : c.faults) r.b->nand().faults().list.push_back(f);
    const u32 in = r.b->alloc(2 * PAGE);
    const size_t from = r.log_size();
    EXPECT_EQ(r.read(30, 0, c.npages, in, c.ecc), c.result) << c.what;
    // The re-check reads the spare area of each page again, until the differences pass one; READ STATUS of
    // the read itself follows only when it takes the data.
    EXPECT_EQ(r.kinds_since(from), c.kinds) << c.what;
    // The data is compared only on success. A rejected read's buffer is checked in
    // NoCorrectionOfTheBuffer.
    if (c.result == 0) {
        auto data = pattern(2 * PAGE, 30);
        EXPECT_EQ(r.b->read_bytes(in, c.npages * PAGE), std::vector<u8>(data.begin(), data.begin() + c.npages * PAGE))
            << c.what;
    }
}

// One differing code bit over the whole read is taken with 0. Two differing bits, whether in one
// page or spread over two pages, give -1, as do a data bit or an event whose re-check finds none.
// Each re-checked page adds a spare read and a READ STATUS, and a taken read adds one more READ
// STATUS. The last two cases pass ecc 0 and are still re-checked.
INSTANTIATE_TEST_SUITE_P(
    Faults, NandEccRecheck,
    testing::Values(
        EccCase{"one stored-code bit of chunk 2",
                {{NandFaultKind::ecc_flip, 30, 0, 2, 5}},
                1,
                0,
                {Kind::read, Kind::spare_read, Kind::read_status, Kind::read_status}},
        EccCase{"one stored-code bit each of chunks 0 and 3",
                {{NandFaultKind::ecc_flip, 30, 0, 0, 0}, {NandFaultKind::ecc_flip, 30, 0, 3, 23}},
                1,
                -1,
                {Kind::read, Kind::spare_read, Kind::read_status}},
        EccCase{"one data bit",
                {{NandFaultKind::flip, 30, 0, 700, 3}},
                1,
                -1,
                {Kind::read, Kind::spare_read, Kind::read_status}},
        EccCase{"one stored-code bit in each of two pages",
                {{NandFaultKind::ecc_flip, 30, 0, 1, 7}, {NandFaultKind::ecc_flip, 30, 1, 1, 7}},
                2,
                -1,
                {Kind::read, Kind::spare_read, Kind::read_status, Kind::spare_read, Kind::read_status}},
        EccCase{"an ECC event whose re-check finds no differing bit",
                {{NandFaultKind::ecc_event, 30, 1}},
                2,
                -1,
                {Kind::read, Kind::spare_read, Kind::read_status, Kind::spare_read, Kind::read_status}},
        EccCase{"an ECC event on a read without the check is re-checked too",
                {{NandFaultKind::ecc_event, 30, 0}},
                1,
                -1,
                {Kind::read, Kind::spare_read, Kind::read_status},
                0},
        EccCase{"an ECC event and one stored-code bit, read without the check: taken",
                {{NandFaultKind::ecc_event, 30, 0}, {NandFaultKind::ecc_flip, 30, 0, 2, 5}},
                1,
                0,
                {Kind::read, Kind::spare_read, Kind::read_status, Kind::read_status},
                0}),
    [](const testing::TestParamInfo<EccCase>& i) { return "case" + std::to_string(i.index); });

// A rejected read leaves the data as the controller delivered it: nothing is corrected in the buffer.
TEST(NandEccRecheck, NoCorrectionOfTheBuffer) {
    Rig r;
    r.fill(31, 1);
    // Byte 0 bit 0 of page 0 is flipped on the flash, so the expected buffer is the pattern with
    // data[0] ^ 1.
    r.b->nand().faults().list.push_back({NandFaultKind::flip, 31, 0, 0, 0});
    const u32 in = r.b->alloc(PAGE);
    EXPECT_EQ(r.read(31, 0, 1, in), -1);
    auto data = pattern(PAGE, 31);
    data[0] ^= 1;
    EXPECT_EQ(r.b->read_bytes(in, PAGE), data) << "the flipped bit stays in the buffer";
}

// ---- Reads that pass over bad blocks ----

TEST(NandMultiPageReads, PassOverBadBlocks) {
    // Blocks 41 and 51 are factory bad, and the five filled blocks lie on either side of them.
    NandConfig nand;
    nand.bad_blocks = {41, 51};
    Rig r(NandState::started, nand);
    for (u32 blk : {40u, 42u, 43u, 50u, 52u}) r.fill(blk);
    // Returns pages first to first + n − 1 of the block's full pattern, the same bytes fill wrote.
    auto block_data = [](u32 blk, u32 first, u32 n) {
        auto d = pattern(PPB * PAGE, blk);
        return std::vector<u8>(d.begin() + first * PAGE, d.begin() + (first + n) * PAGE);
    };

    const u32 buf = r.b->alloc(132 * PAGE);
    // Reading 132 pages from block 40, page 60 covers pages 60 to 63 of block 40, passes over
    // block 41, then takes all 64 pages of block 42 and of block 43: 4 + 64 + 64 = 132. The call
    // returns 1 here.
    EXPECT_EQ(static_cast<int>(r.b->call("nand_read", {40, 60, 132, buf})), 1);
    std::vector<u8> expect = block_data(40, 60, 4);
    for (u32 blk : {42u, 43u}) {
        auto d = block_data(blk, 0, PPB);
        expect.insert(expect.end(), d.begin(), d.end());
    }
    EXPECT_EQ(r.b->read_bytes(buf, 132 * PAGE), expect);

    // nand_read_data: 50 bytes from 100 bytes into a page, through the bounce page.
    const u32 base = 50 * PPB * PAGE;
    const size_t from = r.log_size();
    // base is block 50's byte address, 50 × 64 × 2048 = 6553600. An offset of 3 × PAGE + 100 lands
    // 100 bytes into page 3, and 50 bytes stay within that page, so one one-page read and its READ
    // STATUS are all that runs.
    EXPECT_EQ(r.b->call("nand_read_data", {buf, base + 3 * PAGE + 100, 50}), 50u);
    auto p3 = block_data(50, 3, 1);
    EXPECT_EQ(r.b->read_bytes(buf, 50), std::vector<u8>(p3.begin() + 100, p3.begin() + 150));
    EXPECT_EQ(r.kinds_since(from), (std::vector<Kind>{Kind::read, Kind::read_status}));

    // 5000 bytes from a page boundary: two pages straight into the buffer, 904 bytes through the bounce page.
    const size_t from2 = r.log_size();
    // Reads 5000 = 2 × 2048 + 904 bytes from the start of page 10.
    EXPECT_EQ(r.b->call("nand_read_data", {buf, base + 10 * PAGE, 5000}), 5000u);
    auto p10 = block_data(50, 10, 3);
    EXPECT_EQ(r.b->read_bytes(buf, 5000), std::vector<u8>(p10.begin(), p10.begin() + 5000));
    auto reads = test::ops(*r.b, Kind::read);
    ASSERT_GE(reads.size(), 2u);
    // The two whole pages go straight into buf. For the last read, only that its address differs
    // from buf + 2 × PAGE is checked.
    EXPECT_EQ(reads[reads.size() - 2].npages, 2u);
    EXPECT_EQ(reads[reads.size() - 2].memory, buf);
    EXPECT_EQ(reads.back().npages, 1u);
    EXPECT_NE(reads.back().memory, buf + 2 * PAGE) << "the tail goes through the bounce page";
    (void)from2;

    // Across the end of block 50 and over the bad block 51: 300 bytes from 100 bytes before the end.
    EXPECT_EQ(r.b->call("nand_read_data", {buf, base + PPB * PAGE - 100, 300}), 300u);
    // Starting 100 bytes before block 50's end, the 300 bytes are the last 100 of page 63 followed
    // by the first 200 of block 52, since block 51 is bad.
    auto last = block_data(50, 63, 1), next = block_data(52, 0, 1);
    std::vector<u8> across(last.end() - 100, last.end());
    across.insert(across.end(), next.begin(), next.begin() + 200);
    EXPECT_EQ(r.b->read_bytes(buf, 300), across);
}

// A read that passes over bad blocks stops at the device's end: it fails there, without addressing a block past
// the last chip.
TEST(NandMultiPageReads, StopAtTheEndOfTheDevice) {
    NandConfig nand;
    nand.bad_blocks = {2045, 2046, 2047};  // the table copies go to 2044 and 2043, whose page 63 is erased
    Rig r(NandState::started, nand);
    const u32 buf = r.b->alloc(2 * PAGE);
    // Page 63 is block 2044's last page, and a second page would need a block after 2044, all of
    // which are bad: -1.
    EXPECT_EQ(static_cast<int>(r.b->call("nand_read", {2044, 63, 2, buf})), -1);
    // A read that starts in bad block 2045 fails too.
    EXPECT_EQ(static_cast<int>(r.b->call("nand_read", {2045, 0, 1, buf})), -1);
    // Asking for PAGE + 100 bytes from page 63 of block 2044 yields only that page's 2048 bytes,
    // all 0xff.
    EXPECT_EQ(r.b->call("nand_read_data", {buf, 2044 * PPB * PAGE + 63 * PAGE, PAGE + 100}), PAGE)
        << "the whole page before the end, then nothing";
    EXPECT_EQ(r.b->read_bytes(buf, PAGE), std::vector<u8>(PAGE, 0xff));
}

// ---- The 3-byte code's correction on the target ----

TEST(Hamming3OnTarget, CorrectsInPlaceAndNeverWritesPastTheBlock) {
    // Four bytes of data (three coded bytes plus a guard byte 0xa5) and two 2-byte code areas. The
    // cases that read the data back require the guard to stay 0xa5.
    Rig r(NandState::identified);
    const u32 data = r.b->alloc(4), a = r.b->alloc(2), bcode = r.b->alloc(2);
    auto set = [&](std::array<u8, 4> d, std::array<u8, 2> ca, std::array<u8, 2> cb) {
        r.b->write(data, d.data(), 4);
        r.b->write(a, ca.data(), 2);
        r.b->write(bcode, cb.data(), 2);
    };
    // "abc" with bit 6 of byte 2 flipped; stored code 0c ff.
    u8 flipped[3] = {'a', 'b', static_cast<u8>('c' ^ 0x40)}, now[2];
    // now is the code of the data as it reads back, passed as the second code. With stored code 0c
    // ff, the call returns 1 and restores 'c'.
    ecc::code3(flipped, now);
    set({flipped[0], flipped[1], flipped[2], 0xa5}, {0x0c, 0xff}, {now[0], now[1]});
    EXPECT_EQ(r.b->call("hamming_correct_data_3", {data, a, bcode}), 1u);
    EXPECT_EQ(r.b->read_bytes(data, 4), (std::vector<u8>{'a', 'b', 'c', 0xa5}));

    // Five differing bits with LP1 and LP3 among them name byte 3: refused, nothing written.
    const size_t console = r.b->console().size();
    set({1, 2, 3, 0xa5}, {0xff, 0xff}, {0x55, 0xfd});
    EXPECT_EQ(static_cast<int>(r.b->call("hamming_correct_data_3", {data, a, bcode})), -1);
    EXPECT_EQ(r.b->read_bytes(data, 4), (std::vector<u8>{1, 2, 3, 0xa5}));
    EXPECT_EQ(r.b->console().substr(console), "More than 1-bit error, the error can't be corrected!\n");

    set({1, 2, 3, 0xa5}, {0x0c, 0xff}, {0x0c, 0xff});
    // Equal codes give 0. Codes that differ only in the second byte, 0xff against 0xfe, give 2.
    // The data is not read back in these two cases.
    EXPECT_EQ(r.b->call("hamming_correct_data_3", {data, a, bcode}), 0u);
    set({1, 2, 3, 0xa5}, {0x0c, 0xff}, {0x0c, 0xfe});
    EXPECT_EQ(r.b->call("hamming_correct_data_3", {data, a, bcode}), 2u);
}

}  // namespace
