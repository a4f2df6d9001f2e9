// The NAND model on its own: the flash I/O controller, DMA channel 0 and the chips, driven through the board's
// bus with the register sequences of the NAND driver, and the ramwright-sim options that set the NAND up.
// Nothing here runs firmware: every test checks the model against the chip's datasheet behaviour and the
// controller's register contract.
#include <sys/xattr.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "sim/devices/nand_ecc.h"
#include "tests/support/firmware.h"

using namespace sim;

namespace {

// Every register address below is one of these bases plus an offset constant of the model's Fio or
// Dma class.
constexpr u32 FIO = Fio::BASE, DMA = Dma::BASE;
// write_enable() writes this register as a whole word, WE_BIT or 0, so any other output bit of the
// bank is cleared each time it is called.
constexpr u32 GPIO1 = 0x7000a000, WE_BIT = 1u << 7;  // GPIO 39
// Bits 2-3 of this word are zero, the wiring that the READ ID cases call "wired for one": with it
// only chip select 0 answers. Transfers OR one of the mode constants below into it.
constexpr u32 CONTROL = 0x03e00150;
// ORed into CONTROL by the transfers: ECC_GEN for a program with ECC, ECC_CHECK_READ for a checked
// read, READ for an unchecked read, SPARE for a spare-area transfer.
constexpr u32 ECC_GEN = 0x04020000, ECC_CHECK_READ = 0x04080400, READ = 0x400, SPARE = 0x0c000000;
// Flash addresses count main-area bytes only: a page occupies MAIN bytes of address space even
// though the chip also stores SPARE_SIZE spare bytes for it.
constexpr u32 MAIN = 2048, SPARE_SIZE = 64, PPB = 64;
// Every modelled duration in the timing cases is built from these datasheet times and cyc().
const NandTiming& T = NAND_S34ML02G1.timing;

// Example: block 3 page 1 is (3*64+1)*2048 = 395264. Block 2048 page 0 is 0x10000000, the address
// the tests use for chip select 1 of a two-chip board.
u32 addr_of(u32 block, u32 page) { return (block * PPB + page) * MAIN; }

// What a spare transfer may do otherwise than the driver, to see it refused.
struct SpareTweak {
    // Set to false, a spare program starts with write-enable low, which the model must refuse.
    bool raise_we = true;
    // Left at 0, the descriptor ends the chain; any other value links to a second descriptor,
    // which the model refuses.
    u32 next = 0;       // the descriptor's next
    // 0 means the controller gets the descriptor's own count; any other value makes the two counts
    // differ.
    u32 fio_count = 0;  // the controller's count, when not the descriptor's
    // CONTROL without SPARE is what the "lacks the spare-area bit" case puts here.
    u32 nand_ctrl = CONTROL | SPARE;
};

// Host-side register sequences of the NAND driver, with bounded polls.
class Nand {
public:
    // The flash DMA enable and the GPIO setup happen once per board, before any command. The pin
    // must be made a software output before write_enable(false) can drive it low. The 48-byte
    // descriptor buffer is reused by every start_spare(): 9 words, 36 bytes, fit in it.
    explicit Nand(Board& b) : b_(b) {
        wr(0x6000b054, 0);  // flash DMA on
        wr(0x6000a050, 0);
        wr(GPIO1 + 0x18, 0);  // GPIO 39 a software output, driven low
        wr(GPIO1 + 0x04, WE_BIT);
        write_enable(false);
        wr(FIO + Fio::NAND_CTRL, CONTROL);
        desc_ = b_.alloc(48);
    }

    // All accesses are 32-bit and go through the board's bus, the path firmware would take, so the
    // model's register side effects apply as they would to firmware.
    u32 rd(u32 a) { return b_.bus().read(a, 4); }
    void wr(u32 a, u32 v) { b_.bus().write(a, 4, v); }
    void write_enable(bool on) { wr(GPIO1, on ? WE_BIT : 0); }
    // Stops when the masked bits are nonzero (set) or zero (!set). A poll read moves the modelled
    // clock to the running operation's end, so a few reads are enough. After ten reads (i = 0..9)
    // without a match it throws, naming the register, rather than hang a test.
    void wait(u32 a, u32 mask, bool set = true) {
        for (int i = 0; ((rd(a) & mask) != 0) != set; ++i)
            if (i > 8) throw std::runtime_error("poll of " + hex32(a) + " does not end");
    }

    // The word is a flash address ORed with a command code. The completion bit is cleared after
    // the wait, so the next command's wait cannot succeed on this one's stale bit.
    void command(u32 word) {
        wr(FIO + Fio::NAND_COMMAND, word);
        wait(FIO + Fio::IRQ_STATUS, 1);
        wr(FIO + Fio::IRQ_STATUS, 0);
    }
    // The address picks the chip select; with the default 0, chip select 0 is asked.
    u32 read_id(u32 addr = 0) {
        command(addr | Fio::CMD_READ_ID);
        return rd(FIO + Fio::NAND_ID);
    }
    // NAND_STATUS is zeroed before the command, so the value read back is the one this command
    // left. Values seen in the tests: 0x60 on pass with write-enable low, 0x61 with the FAIL bit 0
    // set, 0 from a floating bus.
    u32 status() {
        wr(FIO + Fio::NAND_STATUS, 0);
        command(Fio::CMD_READ_STATUS);
        return rd(FIO + Fio::NAND_STATUS);
    }
    // Erase: 0 or the chip's status when it failed.
    u32 erase(u32 block) {
        // The model refuses an erase while GPIO 39 is low, so write-enable goes high before the
        // command and low again before the status read.
        write_enable(true);
        wr(FIO + Fio::DMA_CTRL, 0x00800000);
        wr(FIO + Fio::MODE, 1);
        wr(FIO + Fio::NAND_CTRL, CONTROL);
        // Clears any completion left over from earlier, so command()'s wait sees only this erase
        // end.
        wr(FIO + Fio::IRQ_STATUS, 0);
        command(addr_of(block, 0) | Fio::CMD_ERASE);
        write_enable(false);
        // Bit 0 is FAIL. A failed erase returns the whole status, for example 0x61, so callers can
        // tell it from success (0).
        u32 s = status();
        return s & 1 ? s : 0;
    }

    // Arms channel 0 and starts a page transfer, without waiting.
    void start_pages(bool program, u32 block, u32 page, u32 n, u32 buf, bool ecc = true) {
        // The channel and the controller get the same count, n*MAIN. Example: 2 pages give 4096.
        start_pages_at(program, addr_of(block, page), n * MAIN, n * MAIN, buf, ecc);
    }
    // The same at any flash address, with the counts of the DMA channel and the controller given apart.
    void start_pages_at(bool program, u32 addr, u32 len, u32 fio_len, u32 buf, bool ecc = true) {
        // Order matters: channel 0 is armed before the controller's start word, which is written
        // last. The model refuses a start with the channel not armed, and refuses channel setup
        // writes while a transfer runs.
        wr(FIO + Fio::DMA_CTRL, 0x00800000);
        // Only programs raise write-enable; end_transfer() lowers it again.
        if (program) write_enable(true);
        wr(FIO + Fio::MODE, program ? 0x11 : 0x15);
        wr(FIO + Fio::NAND_CTRL, CONTROL | (program ? (ecc ? ECC_GEN : 0) : (ecc ? ECC_CHECK_READ : READ)));
        wr(DMA + Dma::CH0_STATUS, 0);
        // The controller's data port is the channel's source for a read and its destination for a
        // program.
        wr(DMA + Dma::CH0_SRC, program ? buf : Fio::DATA_PORT);
        wr(DMA + Dma::CH0_DST, program ? Fio::DATA_PORT : buf);
        // The byte count sits in the low bits of the channel control word.
        wr(DMA + Dma::CH0_CTRL, len | (program ? 0x9e800000 : 0xae800000));
        // The address must be page aligned, and the transfer must not cross a block end or pass
        // the last chip; otherwise the start below is refused.
        wr(FIO + Fio::DMA_ADDR, addr);
        // This write starts the transfer. fio_len is given separately from len only so a case can
        // make the two counts differ and see "mismatched counts".
        wr(FIO + Fio::DMA_CTRL, fio_len | (program ? 0xc6800000 : 0x86800000));
    }
    // A page program or read to its end: the controller's DMA_STATUS bits.
    u32 pages(bool program, u32 block, u32 page, u32 n, u32 buf, bool ecc = true) {
        // Both completions are polled, the DMA channel's first and then the controller's; the
        // first poll moves the clock to the transfer's end.
        start_pages(program, block, page, n, buf, ecc);
        wait(DMA + Dma::IRQ_STATUS, 1);
        wait(FIO + Fio::IRQ_STATUS, 1);
        return end_transfer();
    }
    // Spare transfers go through a descriptor instead of the channel's registers. Its words are:
    // source, destination, next, the address of the report word (desc_+0x20), count, attributes,
    // then three zeros. The last zero lands at +0x20, so every transfer starts with the report
    // word cleared and a REPORT_DONE left from an earlier transfer cannot pass spare()'s check.
    void start_spare(bool program, u32 block, u32 page, u32 n, u32 buf, SpareTweak t = {}) {
        // Spare areas are packed, 64 bytes per page with no gap. Example: 4 pages give 256 =
        // 0x100, the low bits of the 0x81800100 the spare-read test finds logged.
        u32 count = n * SPARE_SIZE;
        std::vector<u32> d = {program ? buf : Fio::DATA_PORT, program ? Fio::DATA_PORT : buf, t.next, desc_ + 0x20,
                              count, program ? 0x01710003u : 0x01b10003u, 0, 0, 0};
        b_.write(desc_, d.data(), d.size() * 4);
        if (program && t.raise_we) write_enable(true);
        wr(FIO + Fio::MODE, program ? 0x10 : 0x11);
        wr(FIO + Fio::NAND_CTRL, t.nand_ctrl);
        // The channel is pointed at the descriptor before it is enabled; the count comes from the
        // descriptor, not from CH0_CTRL.
        wr(DMA + Dma::CH0_DESC, desc_);
        wr(DMA + Dma::CH0_CTRL, 0xc0000000);
        wr(FIO + Fio::DMA_ADDR, addr_of(block, page));
        // The count falls back to the descriptor's count unless a tweak overrides it.
        wr(FIO + Fio::DMA_CTRL, (t.fio_count ? t.fio_count : count) | (program ? 0xc1800000 : 0x81800000));
    }
    // Polls in this order: controller completion, any DMA_STATUS bit, then the descriptor's report
    // word, then the channel's IRQ. It throws if the model did not write REPORT_DONE back into the
    // descriptor.
    u32 spare(bool program, u32 block, u32 page, u32 n, u32 buf) {
        start_spare(program, block, page, n, buf);
        wait(FIO + Fio::IRQ_STATUS, 1);
        wait(FIO + Fio::DMA_STATUS, 0xffffffff);
        if (!(b_.read32(desc_ + 0x20) & Dma::REPORT_DONE)) throw std::runtime_error("descriptor report not set");
        wait(DMA + Dma::IRQ_STATUS, 1);
        return end_transfer();
    }
    // After the polls: the controller's DMA_STATUS, every status cleared, write-enable low.
    u32 end_transfer() {
        // Read before the clears below wipe it. The four clears let the next transfer's polls
        // start from zero.
        u32 s = rd(FIO + Fio::DMA_STATUS);
        for (u32 a : {FIO + Fio::IRQ_STATUS, FIO + Fio::DMA_STATUS, DMA + Dma::IRQ_STATUS, DMA + Dma::CH0_STATUS})
            wr(a, 0);
        write_enable(false);
        return s;
    }

    // Copies the bytes into freshly allocated board memory and returns the address, for use as a
    // DMA source.
    u32 put(const std::vector<u8>& bytes) {
        u32 a = b_.alloc(bytes.size());
        b_.write(a, bytes.data(), bytes.size());
        return a;
    }

private:
    Board& b_;
    u32 desc_;
};

// The same seed always gives the same bytes, so tests can rebuild the expected data. Each byte is
// the low 8 bits of one mt19937 output.
std::vector<u8> pattern(size_t n, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u8> v(n);
    for (u8& b : v) b = static_cast<u8>(rng());
    return v;
}

// Does no bounds check: callers keep from+n within v.
std::vector<u8> slice(const std::vector<u8>& v, size_t from, size_t n) {
    return std::vector<u8>(v.begin() + from, v.begin() + from + n);
}

// A default board configuration that differs only in its NAND settings.
BoardConfig with_nand(NandConfig n) {
    BoardConfig c;
    c.nand = std::move(n);
    return c;
}

// ---- ECC as the controller computes it

TEST(NandEcc, CodeVectorsAndPlaces) {
    // fill starts from a zeroed 512-byte chunk; code is the expected 3-byte ECC code of that
    // chunk.
    struct Case {
        const char* what;
        std::function<void(std::vector<u8>&)> fill;
        std::array<u8, 3> code;
    } cases[] = {
        {"all 0xff", [](auto& d) { std::fill(d.begin(), d.end(), 0xff); }, {0xff, 0xff, 0xff}},
        {"all zero", [](auto&) {}, {0xff, 0xff, 0xff}},
        {"byte 0 = 01", [](auto& d) { d[0] = 0x01; }, {0xaa, 0xaa, 0xaa}},
        {"byte 256 = 01", [](auto& d) { d[256] = 0x01; }, {0xaa, 0xaa, 0xa9}},
        {"byte 511 = 80", [](auto& d) { d[511] = 0x80; }, {0x55, 0x55, 0x55}},
    };
    // Each case gets a fresh zeroed chunk, so no fill leaks into the next case.
    for (auto& c : cases) {
        std::vector<u8> d(512, 0);
        c.fill(d);
        EXPECT_EQ(nand_ecc_code(d.data()), c.code) << c.what;
    }
    // For a 512-byte page the code sits at spare byte 6. For 2048-byte pages chunk j's code sits
    // at 16j+8: bytes 8, 24, 40 and 56.
    EXPECT_EQ(nand_ecc_spare_pos(512, 0), 6u);
    for (u32 j = 0; j < 4; ++j) EXPECT_EQ(nand_ecc_spare_pos(2048, j), 16 * j + 8);
}

// All 4096 single-bit errors of one chunk are tried, each against the unchanged base code.
TEST(NandEcc, EverySingleDataBitChangesTwelveCodeBits) {
    std::vector<u8> d = pattern(512, 7);
    auto base = nand_ecc_code(d.data());
    for (u32 bit = 0; bit < 512 * 8; ++bit) {
        // The bit is flipped, the code computed, and the bit flipped back, so every iteration
        // starts from the base data.
        d[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
        auto c = nand_ecc_code(d.data());
        d[bit / 8] ^= static_cast<u8>(1u << (bit % 8));
        int diff = 0;
        // Counts the differing bits across the three code bytes, out of 24.
        for (int k = 0; k < 3; ++k) diff += __builtin_popcount(c[k] ^ base[k]);
        ASSERT_EQ(diff, 12) << "data bit " << bit;
    }
}

// ---- Identification

struct IdCase {
    const char* what;
    NandType chip;
    // Number of chips fitted; 0 means none.
    unsigned chips;
    unsigned cs;           // chip select addressed
    bool cs_enable;        // 0x6000b04c bit 2
    bool pins_hw;          // GPIO 47, 52, 53 in their hardware function
    u32 wiring;            // NAND_CTRL bits 2-3
    u32 id;
};

// Makes gtest name each parameter by its what text.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.what; }

class NandReadId : public testing::TestWithParam<IdCase> {};

TEST_P(NandReadId, AnswersPerChipSelect) {
    const IdCase& c = GetParam();
    // The NandConfig fields in brace order, as the tests use them: chip type, chip count,
    // factory-bad block list, then an entry these tests leave empty, then a dump file path.
    auto b = test::make_board(with_nand({c.chip, c.chips, {}, {}, {}}));
    Nand n(*b);
    // These three writes override the constructor's setup. A second chip is reached only with the
    // enable bit, the pins in their hardware function and a nonzero wiring all set; clearing any
    // one of them makes it answer 0.
    n.wr(0x6000b04c, c.cs_enable ? 4 : 0);
    // Bits 15, 20 and 21 of this bank are GPIO 47, 52 and 53, since bit 7 is GPIO 39. Bit 7 stays
    // clear, keeping GPIO 39 a software output.
    n.wr(GPIO1 + 0x18, c.pins_hw ? (1u << 15 | 1u << 20 | 1u << 21) : 0);
    // Only bits 2-3 of CONTROL are replaced by the case's wiring.
    n.wr(FIO + Fio::NAND_CTRL, (CONTROL & ~0xcu) | c.wiring);
    // The address of the first byte of chip select cs, so read_id() addresses that chip select.
    u32 addr = static_cast<u32>(c.cs * c.chip.chip_bytes());
    EXPECT_EQ(n.read_id(addr), c.id) << c.what;
    // The log records the decoded chip select even when the answer is 0, so the cs check below
    // holds for the unreached cases too.
    const Fio::Op& op = b->fio().log().back();
    EXPECT_EQ(op.kind, Fio::OpKind::read_id) << c.what;
    EXPECT_EQ(op.cs, c.cs) << c.what;
}

// The wiring values differ by chip: 8 reaches chip select 1 of the S34ML02G1 and chip select 3 of
// four; the K9 chip needs 4 to reach its second chip. A chip select beyond the fitted chips
// answers 0 even when wired.
INSTANTIATE_TEST_SUITE_P(
    All, NandReadId,
    testing::Values(IdCase{"s34ml02g1", NAND_S34ML02G1, 1, 0, false, false, 0, 0x01da9095},
                    IdCase{"k9f4g08u0a", NAND_K9F4G08U0A, 1, 0, false, false, 0, 0xecdc1095},
                    IdCase{"no chip", NAND_S34ML02G1, 0, 0, false, false, 0, 0},
                    IdCase{"second chip, wired", NAND_S34ML02G1, 2, 1, true, true, 8, 0x01da9095},
                    IdCase{"second k9 chip, wired for two", NAND_K9F4G08U0A, 2, 1, true, true, 4, 0xecdc1095},
                    IdCase{"second chip, enable bit clear", NAND_S34ML02G1, 2, 1, false, true, 8, 0},
                    IdCase{"second chip, pin not given", NAND_S34ML02G1, 2, 1, true, false, 8, 0},
                    IdCase{"second chip, wired for one", NAND_S34ML02G1, 2, 1, true, true, 0, 0},
                    IdCase{"third chip select, two chips", NAND_S34ML02G1, 2, 2, true, true, 8, 0},
                    IdCase{"fourth chip of four", NAND_S34ML02G1, 4, 3, true, true, 8, 0x01da9095}));

// readid_zero[0] = 2 makes the first two READ IDs on chip select 0 answer 0. The third gets the
// real id. Each firing is noted once, with its count.
TEST(NandReadIdFault, FirstReadIdsAnswerZeroAndAreNoted) {
    NandConfig cfg;
    cfg.faults.readid_zero[0] = 2;
    auto b = test::make_board(with_nand(cfg));
    Nand n(*b);
    EXPECT_EQ(n.read_id(), 0u);
    EXPECT_EQ(n.read_id(), 0u);
    EXPECT_EQ(n.read_id(), 0x01da9095u);
    ASSERT_EQ(b->nand().fired().size(), 2u);
    EXPECT_NE(b->nand().fired()[1].find("READ ID of chip select 0 answers 0 (2 of 2)"), std::string::npos);
}

// ---- Erase, program and read with DMA

TEST(NandTransfer, ProgramClearsBitsEraseSetsTheWholeBlockAndReadsCheckEcc) {
    // The default board carries one S34ML02G1, the chip whose geometry the constants above
    // describe.
    auto b = test::make_board();
    Nand n(*b);
    NandFlash& f = b->nand();
    std::vector<u8> one = pattern(2 * MAIN, 1), two = pattern(2 * MAIN, 2);
    u32 buf1 = n.put(one), buf2 = n.put(two), back = b->alloc(2 * MAIN);

    // The block is erased first, so the program below starts from all-ones cells.
    ASSERT_EQ(n.erase(7), 0u);
    EXPECT_EQ(n.pages(true, 7, 3, 2, buf1), Fio::DMA_STATUS_DONE);
    EXPECT_EQ(n.status(), 0x60u) << "ready, write-enable low, pass";
    // Each of the two programmed pages is checked: the main area holds the data, and each 512-byte
    // chunk's code sits at spare byte 16j+8.
    for (u32 p = 0; p < 2; ++p) {
        EXPECT_EQ(f.main(7, 3 + p), slice(one, p * MAIN, MAIN)) << "page " << 3 + p;
        std::vector<u8> spare = f.spare(7, 3 + p);
        for (u32 j = 0; j < 4; ++j) {
            auto code = nand_ecc_code(one.data() + p * MAIN + 512 * j);
            EXPECT_EQ(slice(spare, 16 * j + 8, 3), std::vector<u8>(code.begin(), code.end())) << "chunk " << j;
        }
        for (u32 i = 0; i < SPARE_SIZE; ++i)
            if (i % 16 < 8 || i % 16 > 10) {
                EXPECT_EQ(spare[i], 0xff) << "spare byte " << i;
            }
    }
    // Every completion flag is in its final state.
    EXPECT_EQ(n.rd(FIO + Fio::DMA_CTRL) & Fio::DMA_CTRL_START, 0u);
    EXPECT_EQ(n.rd(DMA + Dma::CH0_CTRL) & Dma::CTRL_ENABLE, 0u);

    EXPECT_EQ(n.pages(false, 7, 3, 2, back), Fio::DMA_STATUS_DONE);
    EXPECT_EQ(b->read_bytes(back, 2 * MAIN), one);

    // A second program of the same pages ANDs, and the stored ECC no longer fits the data: the read reports it
    // and delivers the data uncorrected.
    EXPECT_EQ(n.pages(true, 7, 3, 2, buf2, false), Fio::DMA_STATUS_DONE);
    std::vector<u8> anded(one.size());
    for (size_t i = 0; i < one.size(); ++i) anded[i] = one[i] & two[i];
    EXPECT_EQ(f.main(7, 3), slice(anded, 0, MAIN));
    // The read sets the ECC bit but neither corrects nor refuses: the ANDed data arrives as
    // stored.
    EXPECT_EQ(n.pages(false, 7, 3, 2, back), Fio::DMA_STATUS_DONE | Fio::DMA_STATUS_ECC);
    EXPECT_EQ(b->read_bytes(back, 2 * MAIN), anded);
    EXPECT_EQ(n.pages(false, 7, 3, 2, back, false), Fio::DMA_STATUS_DONE) << "no check asked, no event";

    // Counts page programs in the block: 2 pages programmed twice is 4.
    EXPECT_EQ(f.program_count(7), 4u);
    ASSERT_EQ(n.erase(7), 0u);
    EXPECT_TRUE(f.erased(7));
    EXPECT_EQ(f.page(7, 3), std::vector<u8>(MAIN + SPARE_SIZE, 0xff));
    EXPECT_EQ(f.erase_count(7), 2u);
    // A fully erased block is stored no more, which is what keeps the storage sparse.
    EXPECT_EQ(f.stored_blocks(), 0u);
}

// Three packed spare areas go to pages 1-3 of block 9. The bytes at 0, 65 and 191 land in page 1
// byte 0, page 2 byte 1 and page 3 byte 63.
TEST(NandTransfer, SpareAreasMovePackedWithoutEcc) {
    auto b = test::make_board();
    Nand n(*b);
    std::vector<u8> spares(3 * SPARE_SIZE, 0xff);
    spares[0] = 0x12;
    spares[SPARE_SIZE + 1] = 0x34;
    spares[2 * SPARE_SIZE + 63] = 0x56;
    u32 buf = n.put(spares), back = b->alloc(4 * SPARE_SIZE);
    EXPECT_EQ(n.spare(true, 9, 1, 3, buf), Fio::DMA_STATUS_DONE);
    EXPECT_EQ(b->nand().spare(9, 2)[1], 0x34);
    EXPECT_EQ(b->nand().main(9, 2), std::vector<u8>(MAIN, 0xff));
    // Reading 4 spares from page 0 gives the still-erased page 0 first, hence the 0xff prefix in
    // want.
    EXPECT_EQ(n.spare(false, 9, 0, 4, back), Fio::DMA_STATUS_DONE);
    std::vector<u8> want(4 * SPARE_SIZE, 0xff);
    std::copy(spares.begin(), spares.end(), want.begin() + SPARE_SIZE);
    EXPECT_EQ(b->read_bytes(back, 4 * SPARE_SIZE), want);
    const Fio::Op& op = b->fio().log().back();
    EXPECT_EQ(op.kind, Fio::OpKind::spare_read);
    EXPECT_EQ(op.desc_count, 4 * SPARE_SIZE);
    EXPECT_EQ(op.desc_attr, 0x01b10003u);
    EXPECT_EQ(op.dma_ctrl, 0x81800100u);
}

// ---- Modelled time: all flags change together when the operation's time has passed

struct TimeCase {
    // A case's start begins the operation without waiting; polled names the register whose first
    // read must move the clock.
    const char* what;
    std::function<void(Nand&, u32 buf)> start;
    u64 duration;
    u32 polled;  // the register whose poll moves the clock
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.what; }

class NandTiming : public testing::TestWithParam<TimeCase> {};

TEST_P(NandTiming, StatusChangesAtTheEndAndAPollMovesTheClockThere) {
    const TimeCase& c = GetParam();
    auto b = test::make_board();
    Nand n(*b);
    u32 buf = n.put(pattern(4 * MAIN, 3));
    ASSERT_EQ(n.erase(5), 0u);
    // Starts from a clear completion bit, so the later read of 1 can only come from this
    // operation.
    n.wr(FIO + Fio::IRQ_STATUS, 0);
    u64 t0 = b->clock().now();
    c.start(n, buf);
    // Reading fio().busy() is not a bus access, so it leaves the clock where it is.
    ASSERT_TRUE(b->fio().busy()) << c.what;
    // The first poll returns the not-yet-done value, and only then is the clock at the end: the
    // next read sees completion. For CH0_CTRL the mask is 0, so only the read itself, which moves
    // the clock, is tested there.
    EXPECT_EQ(n.rd(c.polled) & (c.polled == DMA + Dma::CH0_CTRL ? 0 : 1), 0u) << c.what << ": not done yet";
    EXPECT_EQ(b->clock().now(), t0 + c.duration) << c.what;
    EXPECT_EQ(n.rd(FIO + Fio::IRQ_STATUS), 1u) << c.what;
    EXPECT_FALSE(b->fio().busy()) << c.what;
    // The logged end time matches the clock, so the log and the status registers agree on when the
    // operation ended.
    EXPECT_EQ(b->fio().log().back().end_ps, t0 + c.duration) << c.what;
}

// Converts n bus cycles to the clock's unit, the unit of T's times.
u64 cyc(u64 n) { return n * T.bus_cycle; }

// A program with ECC clocks 7 + 2048 + 64 = 2119 cycles per page before page_program, because the
// codes go into the spare. An unchecked read clocks only 7 + 2048. A spare read pays a full
// page_read for every page, however small its 64 bytes.
INSTANTIATE_TEST_SUITE_P(
    All, NandTiming,
    testing::Values(
        TimeCase{"erase", [](Nand& n, u32) { n.write_enable(true), n.wr(FIO + Fio::NAND_COMMAND, addr_of(6, 0) | 9); },
                 cyc(5) + T.block_erase, FIO + Fio::IRQ_STATUS},
        TimeCase{"program 2 pages with ECC", [](Nand& n, u32 buf) { n.start_pages(true, 5, 0, 2, buf); },
                 2 * (cyc(7 + MAIN + SPARE_SIZE) + T.page_program), FIO + Fio::IRQ_STATUS},
        TimeCase{"read 1 page with ECC", [](Nand& n, u32 buf) { n.start_pages(false, 5, 0, 1, buf); },
                 T.page_read + cyc(7 + MAIN + SPARE_SIZE), DMA + Dma::IRQ_STATUS},
        TimeCase{"read 1 page without ECC", [](Nand& n, u32 buf) { n.start_pages(false, 5, 0, 1, buf, false); },
                 T.page_read + cyc(7 + MAIN), FIO + Fio::DMA_STATUS},
        TimeCase{"spare read of 4 pages", [](Nand& n, u32 buf) { n.start_spare(false, 5, 0, 4, buf); },
                 4 * (T.page_read + cyc(7 + SPARE_SIZE)), FIO + Fio::DMA_CTRL},
        TimeCase{"spare program", [](Nand& n, u32 buf) { n.start_spare(true, 5, 0, 1, buf); },
                 cyc(7 + SPARE_SIZE) + T.page_program, DMA + Dma::CH0_CTRL},
        TimeCase{"reset", [](Nand& n, u32) { n.wr(FIO + Fio::NAND_COMMAND, 2); }, cyc(1) + T.reset,
                 FIO + Fio::IRQ_STATUS}));

// ---- What the hardware refuses

struct ErrorCase {
    const char* what;
    std::function<void(Nand&, Board&, u32 buf)> act;
    const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

class NandModelError : public testing::TestWithParam<ErrorCase> {};

TEST_P(NandModelError, IsRefused) {
    const ErrorCase& c = GetParam();
    // Block 12 is factory-bad on this board, for the bad-block cases.
    auto b = test::make_board(with_nand({NAND_S34ML02G1, 1, {12}, {}, {}}));
    Nand n(*b);
    u32 buf = n.put(pattern(2 * MAIN, 4));
    // act must throw a ModelError whose text contains message. Returning normally counts as
    // acceptance and fails the case. Most acts only start a transfer, so the refusal must come at
    // the start write itself.
    try {
        c.act(n, *b, buf);
        ADD_FAILURE() << c.what << ": accepted";
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, NandModelError,
    testing::Values(
        ErrorCase{"page count differs from the DMA channel's",
                  [](Nand& n, Board&, u32 buf) { n.start_pages_at(true, addr_of(3, 0), MAIN, 2 * MAIN, buf); },
                  "mismatched counts"},
        ErrorCase{"spare count differs from the descriptor's",
                  [](Nand& n, Board&, u32 buf) { n.start_spare(false, 3, 0, 2, buf, {.fio_count = 3 * SPARE_SIZE}); },
                  "mismatched counts"},
        ErrorCase{"page address not page aligned",
                  [](Nand& n, Board&, u32 buf) { n.start_pages_at(true, addr_of(3, 0) + 512, MAIN, MAIN, buf); },
                  "not page aligned"},
        ErrorCase{"transfer across a block end",
                  [](Nand& n, Board&, u32 buf) { n.start_pages(false, 3, 63, 2, buf); }, "crosses the block end"},
        ErrorCase{"erase with write-enable low",
                  [](Nand& n, Board&, u32) { n.wr(FIO + Fio::NAND_COMMAND, addr_of(3, 0) | 9); },
                  "write-enable line (GPIO 39) not driven high"},
        ErrorCase{"program with write-enable low",
                  [](Nand& n, Board&, u32 buf) { n.start_spare(true, 3, 0, 1, buf, {.raise_we = false}); },
                  "not driven high"},
        ErrorCase{"erase of a factory-bad block", [](Nand& n, Board&, u32) { n.erase(12); },
                  "erase of factory-bad block 12"},
        ErrorCase{"page program of a factory-bad block",
                  [](Nand& n, Board&, u32 buf) { n.pages(true, 12, 1, 1, buf); },
                  "program of page 1 of factory-bad block 12"},
        ErrorCase{"spare program of a factory-bad block",
                  [](Nand& n, Board&, u32 buf) { n.spare(true, 12, 2, 1, buf); },
                  "program of page 2 of factory-bad block 12"},
        ErrorCase{"erase address inside a block",
                  [](Nand& n, Board&, u32) {
                      // Write-enable is high here, so the refusal can only come from the address,
                      // one page into block 3.
                      n.write_enable(true);
                      n.wr(FIO + Fio::NAND_COMMAND, addr_of(3, 1) | 9);
                  },
                  "not the start of a block"},
        ErrorCase{"DMA channel not armed",
                  [](Nand& n, Board&, u32) {
                      // NAND_CTRL and the address are set but channel 0 is never armed, so the
                      // start write below must be refused.
                      n.wr(FIO + Fio::NAND_CTRL, CONTROL | READ);
                      n.wr(FIO + Fio::DMA_ADDR, 0);
                      n.wr(FIO + Fio::DMA_CTRL, MAIN | 0x86800000);
                  },
                  "not armed"},
        ErrorCase{"command while an erase runs",
                  [](Nand& n, Board&, u32) {
                      // The erase is started without waiting for it, so the second command arrives
                      // while it is still busy.
                      n.write_enable(true);
                      n.wr(FIO + Fio::NAND_COMMAND, addr_of(3, 0) | 9);
                      n.wr(FIO + Fio::NAND_COMMAND, 12);
                  },
                  "still running"},
        ErrorCase{"unknown command", [](Nand& n, Board&, u32) { n.wr(FIO + Fio::NAND_COMMAND, 5); },
                  "unknown NAND command 5"},
        ErrorCase{"descriptor chain",
                  [](Nand& n, Board&, u32 buf) { n.start_spare(false, 3, 0, 1, buf, {.next = buf}); },
                  "descriptor chain"},
        ErrorCase{"spare transfer without the spare bit in NAND_CTRL",
                  [](Nand& n, Board&, u32 buf) { n.start_spare(false, 3, 0, 1, buf, {.nand_ctrl = CONTROL}); },
                  "lacks the spare-area bit"},
        ErrorCase{"flash DMA held off",
                  [](Nand& n, Board&, u32 buf) {
                      // Any value here other than the constructor's 0 holds the flash DMA off for
                      // the read started below.
                      n.wr(0x6000b054, 0x300);
                      n.start_pages(false, 3, 0, 1, buf);
                  },
                  "held off"},
        ErrorCase{"DMA into the peripherals",
                  [](Nand& n, Board&, u32) { n.start_pages(false, 3, 0, 1, 0x70000000); }, "outside DRAM"},
        ErrorCase{"erase past the last chip", [](Nand& n, Board&, u32) { n.erase(2048); },
                  "erase at block 2048 on chip select 1, past the last chip of the board (1 chip(s), 2048 blocks)"},
        ErrorCase{"transfer past the last chip",
                  [](Nand& n, Board&, u32 buf) { n.start_spare(false, 4095, 0, 1, buf); },
                  "transfer at block 4095 on chip select 1, past the last chip"},
        ErrorCase{"a fifth program of one page",
                  [](Nand& n, Board&, u32 buf) {
                      // Each pages() call programs page 0 of block 3 again; four are accepted and
                      // the fifth is refused.
                      for (int i = 0; i < 5; ++i) n.pages(true, 3, 0, 1, buf);
                  },
                  "programmed more than 4 times"},
        ErrorCase{"setting up while a transfer runs",
                  [](Nand& n, Board&, u32 buf) {
                      // The read is started but not waited for, so the channel is still
                      // transferring when the destination is rewritten.
                      n.start_pages(false, 3, 0, 1, buf);
                      n.wr(DMA + Dma::CH0_DST, buf);
                  },
                  "while channel 0 is transferring"}));

// ---- Injected faults: each fires, is noted, and changes nothing else

class NandFault : public testing::Test {
protected:
    // back is filled with 0xee, so a test can see which bytes a failed transfer left untouched.
    void SetUp() override {
        board = test::make_board();
        nand = std::make_unique<Nand>(*board);
        data = pattern(3 * MAIN, 5);
        buf = nand->put(data);
        back = board->alloc(3 * MAIN, 0xee);
    }
    // Adds to the board's live fault list for this single-chip S34ML02G1, so a fault planned after
    // the board exists applies from the next operation on.
    void plan(const std::string& text) {
        parse_nand_fault(text, NAND_S34ML02G1, 1, board->nand().faults());
    }
    // Checks only the newest note, which the fault just exercised must have written.
    void expect_fired(const std::string& what) {
        const auto& fired = board->nand().fired();
        ASSERT_FALSE(fired.empty()) << what;
        EXPECT_NE(fired.back().find(what), std::string::npos) << fired.back();
    }
    std::unique_ptr<Board> board;
    std::unique_ptr<Nand> nand;
    std::vector<u8> data;
    u32 buf = 0, back = 0;
};

TEST_F(NandFault, EraseFailureKeepsTheBlock) {
    // The page is programmed before the fault is planned, so the failed erase has data to keep.
    ASSERT_EQ(nand->pages(true, 4, 0, 1, buf), Fio::DMA_STATUS_DONE);
    plan("erase:4");
    EXPECT_EQ(nand->erase(4), 0x61u) << "FAIL in the status";
    expect_fired("erase failure at block 4");
    EXPECT_EQ(board->nand().main(4, 0), slice(data, 0, MAIN));
    // RESET is issued through command(), so its completion is waited for and cleared before the
    // status read.
    nand->command(Fio::CMD_RESET);
    EXPECT_EQ(nand->status() & 1, 0u) << "RESET clears FAIL";
}

TEST_F(NandFault, ProgramFailureStopsAtItsPage) {
    plan("program:4/1");
    // The transfer still ends DONE: only READ STATUS shows the failure. Page 0 is written, the
    // failing page 1 and page 2 after it stay erased.
    ASSERT_EQ(nand->pages(true, 4, 0, 3, buf), Fio::DMA_STATUS_DONE);
    EXPECT_EQ(nand->status(), 0x61u);
    expect_fired("program failure at block 4 page 1");
    EXPECT_EQ(board->nand().main(4, 0), slice(data, 0, MAIN));
    EXPECT_EQ(board->nand().page(4, 1), std::vector<u8>(MAIN + SPARE_SIZE, 0xff));
    EXPECT_EQ(board->nand().page(4, 2), std::vector<u8>(MAIN + SPARE_SIZE, 0xff));
    const auto& log = board->fio().log();
    ASSERT_GE(log.size(), 2u);
    // The failed program is the log entry before the newest.
    EXPECT_EQ(log[log.size() - 2].kind, Fio::OpKind::program);
    EXPECT_TRUE(log[log.size() - 2].fail);
}

TEST_F(NandFault, DmaErrorEndsTheTransferWithTheErrorBit) {
    plan("dma:4/1");
    // The error ends the program at page 1, and a read of the same pages ends at the same page.
    // Only the first page reaches memory; the rest keeps 0xee.
    EXPECT_EQ(nand->pages(true, 4, 0, 3, buf), Fio::DMA_STATUS_DONE | Fio::DMA_STATUS_ERROR);
    expect_fired("DMA transfer error at block 4 page 1");
    EXPECT_EQ(board->nand().main(4, 0), slice(data, 0, MAIN));
    EXPECT_EQ(board->nand().page(4, 1), std::vector<u8>(MAIN + SPARE_SIZE, 0xff));
    EXPECT_EQ(nand->pages(false, 4, 0, 3, back), Fio::DMA_STATUS_DONE | Fio::DMA_STATUS_ERROR);
    EXPECT_EQ(board->read_bytes(back, MAIN), slice(data, 0, MAIN));
    EXPECT_EQ(board->read_bytes(back + MAIN, 2 * MAIN), std::vector<u8>(2 * MAIN, 0xee)) << "memory untouched";
    // The same page fault also ends a spare read of that page.
    EXPECT_EQ(nand->spare(false, 4, 1, 1, back), Fio::DMA_STATUS_DONE | Fio::DMA_STATUS_ERROR);
}

TEST_F(NandFault, DataBitFlipReadsFlippedWithAnEccEventAndLeavesTheCells) {
    ASSERT_EQ(nand->pages(true, 4, 0, 1, buf), Fio::DMA_STATUS_DONE);
    plan("flip:4/0/1000/3");
    EXPECT_EQ(nand->pages(false, 4, 0, 1, back), Fio::DMA_STATUS_DONE | Fio::DMA_STATUS_ECC);
    expect_fired("bit 3 of byte 1000 of block 4 page 0 reads flipped");
    std::vector<u8> want = slice(data, 0, MAIN);
    // Bit 3 is the 0x08 mask of byte 1000.
    want[1000] ^= 0x08;
    // The read delivers the flip, signals only the ECC event, and the cells keep the programmed
    // data.
    EXPECT_EQ(board->read_bytes(back, MAIN), want) << "never corrected";
    EXPECT_EQ(board->nand().main(4, 0), slice(data, 0, MAIN));
}

TEST_F(NandFault, StoredEccBitFlipShowsInTheSpareAndTheCheck) {
    ASSERT_EQ(nand->pages(true, 4, 0, 1, buf), Fio::DMA_STATUS_DONE);
    std::vector<u8> stored = board->nand().spare(4, 0);
    // Chunk 2's code starts at spare byte 16*2+8 = 40; code bit 13 is byte 13/8 = 1 and bit 13%8 =
    // 5, so mask 0x20 at byte 41.
    plan("ecc-flip:4/0/2/13");  // chunk 2, code byte 1, bit 5: spare byte 41
    EXPECT_EQ(nand->pages(false, 4, 0, 1, back), Fio::DMA_STATUS_DONE | Fio::DMA_STATUS_ECC);
    EXPECT_EQ(board->read_bytes(back, MAIN), slice(data, 0, MAIN));
    // A spare read runs no ECC check, so it ends DONE while showing the flipped stored code.
    ASSERT_EQ(nand->spare(false, 4, 0, 1, back), Fio::DMA_STATUS_DONE);
    stored[41] ^= 0x20;
    EXPECT_EQ(board->read_bytes(back, SPARE_SIZE), stored);
    expect_fired("bit 13 of the stored ECC code of chunk 2 of block 4 page 0 reads flipped");
}

// A fault limited to N firings fires the first N times it applies, each noted with its count, then no more.
TEST_F(NandFault, TransientFaultsFireTheirFirstTimesOnly) {
    ASSERT_EQ(nand->pages(true, 4, 0, 1, buf), Fio::DMA_STATUS_DONE);
    plan("erase:5,times=2");
    plan("dma:4/0,times=1");
    plan("flip:4/0/7/0,times=1");
    EXPECT_EQ(nand->erase(5) & 1, 1u);
    expect_fired("erase failure at block 5 (1 of 2)");
    EXPECT_EQ(nand->erase(5) & 1, 1u);
    expect_fired("erase failure at block 5 (2 of 2)");
    EXPECT_EQ(nand->erase(5), 0u) << "spent";
    // The DMA error and the flip both apply to page 0. The flip is not spent on the read the error
    // ends; it fires on the next read.
    EXPECT_EQ(nand->pages(false, 4, 0, 1, back), Fio::DMA_STATUS_DONE | Fio::DMA_STATUS_ERROR);
    expect_fired("DMA transfer error at block 4 page 0 (1 of 1)");
    EXPECT_EQ(nand->pages(false, 4, 0, 1, back), Fio::DMA_STATUS_DONE | Fio::DMA_STATUS_ECC) << "the flip, once";
    expect_fired("bit 0 of byte 7 of block 4 page 0 reads flipped (1 of 1)");
    EXPECT_EQ(nand->pages(false, 4, 0, 1, back), Fio::DMA_STATUS_DONE);
    EXPECT_EQ(board->read_bytes(back, MAIN), slice(data, 0, MAIN));
    // Two erase firings, one DMA and one flip, and nothing after they are spent.
    EXPECT_EQ(board->nand().fired().size(), 4u);
}

// ---- Factory-bad blocks, sparse storage and the dump file

TEST(NandMedium, FactoryBadBlocksCarryTheirMarkers) {
    // Blocks 5 and 2047 are listed as factory-bad; block 9 gets chosen marker bytes afterwards.
    auto b = test::make_board(with_nand({NAND_S34ML02G1, 1, {5, 2047}, {}, {}}));
    b->nand().set_factory_bad(9, 0xff, 0x7f);
    Nand n(*b);
    u32 back = b->alloc(4 * SPARE_SIZE);
    for (u32 block : {5u, 9u, 2047u}) {
        ASSERT_EQ(n.spare(false, block, 0, 4, back), Fio::DMA_STATUS_DONE);
        std::vector<u8> s = b->read_bytes(back, 4 * SPARE_SIZE);
        for (u32 i = 0; i < s.size(); ++i) {
            // In the 256 packed bytes, i == 0 is page 0 spare byte 0 and i == 64 is page 1 spare
            // byte 0. Listed blocks carry 0x00 in both; block 9 carries its own 0xff and 0x7f and
            // still counts as factory-bad. Every other byte is 0xff.
            u8 want = i == 0 ? (block == 9 ? 0xff : 0x00) : i == 64 ? (block == 9 ? 0x7f : 0x00) : 0xff;
            ASSERT_EQ(s[i], want) << "block " << block << " spare byte " << i;
        }
        EXPECT_TRUE(b->nand().factory_bad(block)) << block;
    }
    EXPECT_FALSE(b->nand().factory_bad(6));
}

TEST(NandMedium, StorageIsSparseAndSurvivesSaveAndLoad) {
    // The process id keeps the file apart from other runs of this test.
    std::string path = testing::TempDir() + "nand_model_dump_" + std::to_string(getpid()) + ".bin";
    std::vector<u8> data = pattern(MAIN, 8);
    {
        auto b = test::make_board(with_nand({NAND_S34ML02G1, 1, {30}, {}, {}}));
        Nand n(*b);
        u32 buf = n.put(data);
        // A factory-bad block is stored from the start, because it carries its markers.
        EXPECT_EQ(b->nand().stored_blocks(), 1u) << "only the factory-bad block";
        ASSERT_EQ(n.pages(true, 100, 63, 1, buf), Fio::DMA_STATUS_DONE);
        ASSERT_EQ(n.pages(true, 2047, 0, 1, buf), Fio::DMA_STATUS_DONE);
        // Block 2047 is erased again, so only blocks 30 and 100 stay stored.
        ASSERT_EQ(n.erase(2047), 0u);
        EXPECT_EQ(b->nand().stored_blocks(), 2u);
        b->nand().save(path);
    }
    // The saved file is always the full chip image, 2048 blocks × 64 pages × 2112 bytes =
    // 276824064, whatever the sparse storage holds.
    ASSERT_EQ(std::filesystem::file_size(path), 2048ull * 64 * (MAIN + SPARE_SIZE));
    EXPECT_LT(getxattr(path.c_str(), "user.ramwright-sim.save", nullptr, 0), 0) << "a saved file keeps no save's mark";
    {
        // Block 31 comes from the list and block 30 from the markers in the file, so three blocks
        // are stored after loading: 30, 31 and 100.
        auto b = test::make_board(with_nand({NAND_S34ML02G1, 1, {31}, {}, path}));
        EXPECT_EQ(b->nand().main(100, 63), data);
        EXPECT_EQ(b->nand().spare(100, 63)[8], nand_ecc_code(data.data())[0]);
        EXPECT_TRUE(b->nand().erased(2047));
        EXPECT_TRUE(b->nand().factory_bad(30)) << "from its markers";
        EXPECT_TRUE(b->nand().factory_bad(31)) << "listed";
        EXPECT_EQ(b->nand().stored_blocks(), 3u);
    }
    NandConfig other{NAND_K9F4G08U0A, 1, {}, {}, path};
    // A file whose size does not fit the K9 chip is refused when the board is made.
    EXPECT_THROW(test::make_board(with_nand(other)), NandFileError);
    std::filesystem::remove(path);
}

// A chip select with no chip answers READ ID and READ STATUS as a floating bus, so the chip selects can be
// probed; an erase or transfer there addresses a block past the device and is refused. A chip that is there but
// not reached (its chip select not wired) reads as the floating bus.
TEST(NandMedium, AbsentChipReadsAFloatingBus) {
    {
        // Zero chips fitted: every chip select floats.
        auto b = test::make_board(with_nand({NAND_S34ML02G1, 0, {}, {}, {}}));
        Nand n(*b);
        u32 back = b->alloc(MAIN, 0xee);
        EXPECT_EQ(n.read_id(), 0u);
        EXPECT_EQ(n.status(), 0u);
        EXPECT_THROW(n.pages(false, 3, 0, 1, back), ModelError);
    }
    auto b = test::make_board(with_nand({NAND_S34ML02G1, 2, {}, {}, {}}));
    Nand n(*b);
    u32 back = b->alloc(MAIN, 0xee);
    // The default CONTROL wiring does not reach chip select 1, so the fitted second chip is not
    // reached.
    EXPECT_EQ(n.read_id(addr_of(2048, 0)), 0u) << "chip select 1 is not wired";
    // The unreached chip delivers zeros and the read ends with the ECC event, without a refusal.
    EXPECT_EQ(n.pages(false, 2048 + 3, 0, 1, back), Fio::DMA_STATUS_DONE | Fio::DMA_STATUS_ECC);
    EXPECT_EQ(b->read_bytes(back, MAIN), std::vector<u8>(MAIN, 0));
    // The erase reports a pass, but the log marks no chip and the block's erase count stays 0:
    // nothing was erased.
    EXPECT_EQ(n.erase(2048 + 3), 0u);
    const auto& log = b->fio().log();
    auto erase = std::find_if(log.rbegin(), log.rend(), [](const Fio::Op& op) { return op.kind == Fio::OpKind::erase; });
    ASSERT_NE(erase, log.rend());
    EXPECT_FALSE(erase->chip);
    EXPECT_EQ(b->nand().erase_count(2048 + 3), 0u);
}

// ---- Sharing the controller with the SD host

TEST(NandSharing, SdHostReadModifyWritesStartNothing) {
    auto b = test::make_board();
    Nand n(*b);
    u32 back = b->alloc(MAIN);
    // Leaves a completed read's start word in DMA_CTRL.
    ASSERT_EQ(n.pages(false, 3, 0, 1, back), Fio::DMA_STATUS_DONE);
    size_t ops = b->fio().log().size();
    // These are the SD host's read-modify-writes. Because completion cleared bit 31, writing the
    // stored word back cannot restart a NAND transfer.
    n.wr(FIO + Fio::DMA_CTRL, n.rd(FIO + Fio::DMA_CTRL) | 0x30000000);
    n.wr(FIO + Fio::MODE, n.rd(FIO + Fio::MODE) | 1);
    n.wr(FIO + Fio::MODE, n.rd(FIO + Fio::MODE) & ~1u);
    n.wr(FIO + Fio::DMA_CTRL, n.rd(FIO + Fio::DMA_CTRL) & ~0x30000000u);
    EXPECT_EQ(b->fio().log().size(), ops);
    EXPECT_FALSE(b->fio().busy());
    // 0x86800000 | 2048 with bit 31 cleared is 0x06800800.
    EXPECT_EQ(n.rd(FIO + Fio::DMA_CTRL), 0x06800000u | MAIN) << "the last start word, bit 31 cleared";
}

// A stuck cell: the program reports success, the cell keeps its bit where the data would clear it.
TEST_F(NandFault, StuckBitsStaySetWhileTheProgramPasses) {
    u32 at = 0;
    while (data[at] & 0x01) ++at;  // a byte whose bit 0 the data clears
    plan("stuck-main:4/0/" + std::to_string(at) + "/0");
    EXPECT_EQ(nand->pages(true, 4, 0, 1, buf), Fio::DMA_STATUS_DONE);
    EXPECT_EQ(nand->status(), 0x60u) << "no FAIL";
    expect_fired("bit 0 of main-area byte " + std::to_string(at) + " of block 4 page 0 stays set on program");
    std::vector<u8> want = slice(data, 0, MAIN);
    want[at] |= 0x01;
    // The cell keeps bit 0 set where the data would clear it, while the status still shows a pass.
    EXPECT_EQ(board->nand().main(4, 0), want);

    const u32 zeros = nand->put(std::vector<u8>(SPARE_SIZE, 0x00));
    // A spare program of all zeros: only spare byte 10 keeps bit 6 set, which reads as 0x40.
    plan("stuck-spare:5/0/10/6");
    EXPECT_EQ(nand->spare(true, 5, 0, 1, zeros), Fio::DMA_STATUS_DONE);
    EXPECT_EQ(nand->status(), 0x60u);
    std::vector<u8> spare(SPARE_SIZE, 0x00);
    spare[10] = 0x40;
    EXPECT_EQ(board->nand().spare(5, 0), spare);
    EXPECT_EQ(board->nand().main(5, 0), std::vector<u8>(MAIN, 0xff)) << "a spare program leaves the main area";
}

// Program and DMA faults limited to one area leave transfers of the other area alone.
TEST_F(NandFault, AreaLimitedFaultsHitOnlyTheirArea) {
    // A spare-sized source buffer for the spare programs of the steps.
    const u32 sbuf = nand->put(std::vector<u8>(SPARE_SIZE, 0x5a));
    struct Step {
        bool spare, program;
        u32 block;
        u32 dma_status;  // DMA_STATUS bits of the transfer
        // The READ STATUS value expected after the step: 0x61 when the program failed.
        u32 status;      // READ STATUS after it
    };
    const u32 DONE = Fio::DMA_STATUS_DONE, ERR = Fio::DMA_STATUS_DONE | Fio::DMA_STATUS_ERROR;
    struct Case {
        const char* text;
        std::vector<Step> steps;
    } cases[] = {
        {"program-main:6", {{true, true, 6, DONE, 0x60}, {false, true, 6, DONE, 0x61}}},
        {"program-spare:7", {{false, true, 7, DONE, 0x60}, {true, true, 7, DONE, 0x61}}},
        {"dma-main:8", {{true, true, 8, DONE, 0x60}, {true, false, 8, DONE, 0x60}, {false, false, 8, ERR, 0x60}}},
        {"dma-spare:9", {{false, true, 9, DONE, 0x60}, {true, true, 9, ERR, 0x60}, {true, false, 9, ERR, 0x60}}},
        {"read-spare:10", {{true, true, 10, DONE, 0x60}, {false, false, 10, DONE, 0x60}, {true, false, 10, ERR, 0x60}}},
    };
    // Faults are cleared between cases, so each case sees only its own fault.
    for (const Case& c : cases) {
        board->nand().faults().list.clear();
        plan(c.text);
        u32 page = 0;
        // Each program takes the next page, so no page is programmed twice; a read goes to the
        // page after the last program.
        for (const Step& s : c.steps) {
            u32 st = s.spare ? nand->spare(s.program, s.block, page, 1, s.program ? sbuf : back)
                             : nand->pages(s.program, s.block, page, 1, s.program ? buf : back);
            EXPECT_EQ(st, s.dma_status) << c.text << ": " << (s.spare ? "spare " : "page ")
                                        << (s.program ? "program" : "read") << " of page " << page;
            EXPECT_EQ(nand->status(), s.status) << c.text << ": page " << page;
            page += s.program ? 1 : 0;
        }
    }
}

// An ECC event fault: every page read of its page ends with the event, with or without the check, whatever the
// codes; the data and the cells as stored.
TEST_F(NandFault, EccEventOnEveryReadOfItsPage) {
    // Both pages are programmed with ECC, so their codes fit the data and only the planned event
    // can set the ECC bit.
    ASSERT_EQ(nand->pages(true, 4, 0, 2, buf), Fio::DMA_STATUS_DONE);
    plan("ecc-event:4/1");
    // The event shows even with no check asked. A read of page 0 alone, which does not include
    // page 1, stays clean.
    for (bool ecc : {true, false}) {
        EXPECT_EQ(nand->pages(false, 4, 0, 2, back, ecc), Fio::DMA_STATUS_DONE | Fio::DMA_STATUS_ECC) << ecc;
        EXPECT_EQ(board->read_bytes(back, 2 * MAIN), slice(data, 0, 2 * MAIN)) << ecc;
        EXPECT_EQ(nand->pages(false, 4, 0, 1, back, ecc), Fio::DMA_STATUS_DONE) << ecc << ": page 0 alone";
    }
    expect_fired("ECC event on a read of block 4 page 1");
}

// ---- Fault texts and the command line

struct FaultTextCase {
    // The text handed to parse_nand_fault.
    const char* text;
    const char* error;  // empty: accepted
};

void PrintTo(const FaultTextCase& c, std::ostream* os) { *os << c.text; }

class NandFaultText : public testing::TestWithParam<FaultTextCase> {};

// Every text is parsed for a two-chip S34ML02G1, so blocks run from 0 to 4095 and chip selects
// from 0 to 3.
TEST_P(NandFaultText, ParsesOrSaysWhy) {
    const FaultTextCase& c = GetParam();
    NandFaults plan;
    try {
        parse_nand_fault(c.text, NAND_S34ML02G1, 2, plan);
        EXPECT_STREQ(c.error, "") << c.text << ": accepted";
    } catch (const FaultPlanError& e) {
        // find("") always matches, so a case expected to be accepted that throws passes this
        // check, and the check of a non-empty error below fails it instead.
        EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.text << ": " << e.what();
        EXPECT_NE(*c.error, '\0') << c.text << ": " << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(All, NandFaultText,
                         testing::Values(FaultTextCase{"erase:4095", ""}, FaultTextCase{"program:12", ""},
                                         FaultTextCase{"program:12/63", ""}, FaultTextCase{"dma:0/0", ""},
                                         FaultTextCase{"flip:1/2/2047/7", ""}, FaultTextCase{"ecc-flip:1/2/3/23", ""},
                                         FaultTextCase{"readid-zero:3", ""}, FaultTextCase{"readid-zero:1/3", ""},
                                         FaultTextCase{"erase:1,times=2", ""}, FaultTextCase{"flip:1/2/3/4,times=1", ""},
                                         FaultTextCase{"dma:20,times=0", "times must be at least 1"},
                                         FaultTextCase{"dma:20,times=x", "times 'x' is not a decimal number"},
                                         FaultTextCase{"dma:20,twice", "expected ',times=N' after the fault"},
                                         FaultTextCase{"readid-zero:2,times=1", "readid-zero takes its count as N"},
                                         FaultTextCase{"erase:4096", "block 4096 is out of range (0 to 4095)"},
                                         FaultTextCase{"erase:1/2", "expected erase:BLOCK"},
                                         FaultTextCase{"program:1/64", "page 64 is out of range"},
                                         FaultTextCase{"dma:x", "block 'x' is not a decimal number"},
                                         FaultTextCase{"flip:1/2/2048/0", "byte 2048 is out of range"},
                                         FaultTextCase{"flip:1/2/3/8", "bit 8 is out of range"},
                                         FaultTextCase{"flip:1/2/3", "expected flip:BLOCK/PAGE/BYTE/BIT"},
                                         FaultTextCase{"ecc-flip:1/2/4/0", "chunk 4 is out of range"},
                                         FaultTextCase{"ecc-flip:1/2/0/24", "bit 24 is out of range"},
                                         FaultTextCase{"readid-zero:1/4", "chip select 4 is out of range"},
                                         FaultTextCase{"wear:1", "unknown kind 'wear'"},
                                         FaultTextCase{"erase", "expected KIND:ARGS"},
                                         FaultTextCase{"erase:-1", "is not a decimal number"},
                                         FaultTextCase{"program-main:3/4", ""}, FaultTextCase{"program-spare:3", ""},
                                         FaultTextCase{"dma-main:3", ""}, FaultTextCase{"dma-spare:3/63", ""},
                                         FaultTextCase{"read-main:3", ""}, FaultTextCase{"read-spare:3/1", ""},
                                         FaultTextCase{"stuck-main:1/2/2047/7", ""}, FaultTextCase{"stuck-spare:1/2/63/0", ""},
                                         FaultTextCase{"ecc-event:1/2", ""},
                                         FaultTextCase{"read-spare:3/64", "page 64 is out of range"},
                                         FaultTextCase{"stuck-spare:1/2/64/0", "byte 64 is out of range (0 to 63)"},
                                         FaultTextCase{"stuck-main:1/2/3", "expected stuck-main:BLOCK/PAGE/BYTE/BIT"},
                                         FaultTextCase{"ecc-event:1", "expected ecc-event:BLOCK/PAGE"}));

TEST(NandFaultText, PlanEntriesAndBlockLists) {
    NandFaults plan;
    // For an ecc-flip, unit holds the chunk (1) and bit the code bit (9).
    parse_nand_fault("ecc-flip:7/3/1/9", NAND_S34ML02G1, 1, plan);
    parse_nand_fault("program:8", NAND_S34ML02G1, 1, plan);
    ASSERT_EQ(plan.list.size(), 2u);
    EXPECT_EQ(plan.flips(7, 3).size(), 1u);
    EXPECT_EQ(plan.list[0].unit, 1u);
    EXPECT_EQ(plan.list[0].bit, 9u);
    // Given without a page, program:8 matches any page of block 8, here page 17.
    EXPECT_NE(plan.find(NandFaultKind::program, 8, 17), nullptr) << "a block fault covers every page";
    EXPECT_EQ(plan.find(NandFaultKind::program, 9, 0), nullptr);
    // The limit is exclusive: 2048 is out of range for 2048 blocks, and an empty list is refused.
    EXPECT_EQ(parse_block_list("5,17,300", 2048), (std::vector<u32>{5, 17, 300}));
    EXPECT_THROW(parse_block_list("5,2048", 2048), FaultPlanError);
    EXPECT_THROW(parse_block_list("", 2048), FaultPlanError);
}

TEST(RamwrightSimNandOptions, DumpFileAndUsageErrors) {
    // A file of this process's own: other test runs on the machine may run this test at the same time.
    std::string path = testing::TempDir() + "nand_model_cli_" + std::to_string(getpid()) + ".bin";
    // Removing the file first makes the first run create it, so the size check tests the save at
    // exit.
    std::filesystem::remove(path);
    // Exit status 0 means success; 3 comes from usage errors and from a file the chosen chip
    // cannot load.
    EXPECT_EQ(test::sim_exit("--nand " + path + " --bad-blocks 5,17"), 0);
    ASSERT_EQ(std::filesystem::file_size(path), 2048ull * 64 * (MAIN + SPARE_SIZE)) << "saved at the end";
    EXPECT_EQ(test::sim_exit("--nand " + path), 0) << "loaded again";
    EXPECT_EQ(test::sim_exit("--nand-chip k9f4g08u0a --nand " + path), 3) << "a file of the wrong size";
    std::filesystem::remove(path);
    // Each option is refused: an unknown chip, a block or fault out of range, a flip with too few
    // fields, an empty list entry, a fault option with no text.
    for (const char* bad : {"--nand-chip s34", "--bad-blocks 2048", "--fault erase:9999", "--fault flip:1",
                            "--bad-blocks 1,,2", "--fault"})
        EXPECT_EQ(test::sim_exit(bad), 3) << bad;
}

}  // namespace
