// NAND identification, controller reset and the partition block map, as the firmware runs them on the board:
// READ ID retries, the chip record or the built-in values, the bank probe, the timing words in the controller,
// the chip-select wiring, and the ranges of partitions 0-14 with their growth over factory-bad blocks.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/nand_fixture.h"

using namespace sim;
using test::NandState;

namespace {

constexpr u32 CORE_HZ = 216000000;
using Words = std::array<u32, 6>;
// Six words for NAND_TIM0-5 as nand_init computes them from the built-in values; the K9F4G08U0A
// record's words differ only in words 4 and 5.
constexpr Words BUILTIN_216 = {0x03030503, 0x02020202, 0x03031605, 0x0303160e, 0x05030d01, 0x00161603};
constexpr Words K9_216 = {0x03030503, 0x02020202, 0x03031605, 0x0303160e, 0x06030d01, 0x00051603};

// Reads one register of GPIO bank 1; the probe changes this bank for a while, so tests compare it
// before and after.
u32 bank1(Board& b, u32 reg) { return b.gpio().bank(1).reg(reg); }

// One identification scenario: the simulated chip and how many are fitted, the inputs to
// nand_init, and the results expected after nand_init and after nand_reset.
struct IdCase {
    const char* what;
    const NandType* chip;
    unsigned chips;
    // Number of READ IDs at the start of the run that the simulated chip answers with 0.
    u32 first_ids_zero;
    const char* listed;  // record put first in G_nand_db; null: the list as built
    int result;
    s32 db_id;
    // The banks, blocks_per_bank and control fields below are compared with flnand. control is
    // checked only after nand_reset.
    std::vector<unsigned> read_id_cs;  // chip select of every READ ID, in order
    u32 banks, blocks_per_bank, control;
    Words words;
};
// Makes gtest print only the label of a failing case, not a byte dump of the struct.
void PrintTo(const IdCase& c, std::ostream* os) { *os << c.what; }


class Identification : public testing::TestWithParam<IdCase> {};

TEST_P(Identification, ChoosesTheRecordProbesAndLoadsTheController) {
    const IdCase& c = GetParam();
    NandConfig nand;
    nand.chip = *c.chip;
    nand.chips = c.chips;
    nand.faults.readid_zero[0] = c.first_ids_zero;
    auto b = test::booted_board(BoardConfig{.nand = nand});
    test::nand_prerequisites(*b);
    b->call("set_part_dev");
    ASSERT_EQ(b->call("get_core_bus_freq_hz"), CORE_HZ) << "the expected timing words are those of 216 MHz";
    // Stores the address of the named record in the first word of G_nand_db. This makes the lookup
    // see that one record and no other.
    if (c.listed) b->write32(b->symbol("G_nand_db"), b->symbol(c.listed));  // the list becomes {record, NULL}
    const u32 afsel = bank1(*b, GpioBank::AFSEL), mask = bank1(*b, GpioBank::MASK), data = bank1(*b, GpioBank::DATA);

    EXPECT_EQ(static_cast<int>(b->call("nand_init")), c.result) << c.what;
    EXPECT_EQ(static_cast<s32>(b->read32(b->symbol("nand_db_id"))), c.db_id) << c.what;
    std::vector<unsigned> cs;
    // Collects the chip select of each READ ID in issue order. This shows the retries on chip
    // select 0 and then the bank probe on chip selects 1 and up.
    for (const auto& op : test::ops(*b, Fio::OpKind::read_id)) cs.push_back(op.cs);
    EXPECT_EQ(cs, c.read_id_cs) << c.what;
    EXPECT_EQ(bank1(*b, GpioBank::AFSEL), afsel) << c.what << ": GPIO bank 1 restored after the probe";
    EXPECT_EQ(bank1(*b, GpioBank::MASK), mask) << c.what;
    EXPECT_EQ(bank1(*b, GpioBank::DATA), data) << c.what;

    flnand_dev f = test::read_flnand(*b);
    EXPECT_EQ(f.banks, c.banks) << c.what;
    EXPECT_EQ(f.blocks_per_bank, c.blocks_per_bank) << c.what;
    EXPECT_EQ(f.main_size, 2048u) << c.what;
    EXPECT_EQ(f.spare_size, 64u) << c.what;
    EXPECT_EQ(f.pages_per_block, 64u) << c.what;
    EXPECT_EQ(f.block_size, 128u * 1024) << c.what;
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(hex32(f.timing[i]), hex32(c.words[i])) << c.what << ": TIM" << i;

    // nand_reset is what loads flnand.control and the timing words into the controller, so the
    // control word is checked only after it runs.
    b->call("nand_reset");
    f = test::read_flnand(*b);
    EXPECT_EQ(hex32(f.control), hex32(c.control)) << c.what;
    EXPECT_EQ(hex32(b->fio().reg(Fio::NAND_CTRL)), hex32(c.control)) << c.what;
    for (u32 i = 0; i < 6; ++i)
        EXPECT_EQ(hex32(b->fio().reg(Fio::NAND_TIM0 + 4 * i)), hex32(c.words[i])) << c.what << ": NAND_TIM" << i;
    // Bit 2 of NAND_CS_ENABLE and the hardware function on pin 47 are expected exactly when more
    // than one bank was found.
    EXPECT_EQ((b->sysctl_b().reg(SysCtlB::NAND_CS_ENABLE) & 4) != 0, c.banks > 1) << c.what;
    EXPECT_EQ(b->gpio().hw_function(47), c.banks > 1) << c.what;
    EXPECT_FALSE(b->gpio().hw_function(39)) << c.what << ": write-enable is a software output";
    EXPECT_FALSE(b->gpio().driven_high(39)) << c.what << ": and low";
}

// Traces: two zero answers give three READ IDs on chip select 0. No chip gives five, then the
// built-in values. The listed K9 gives {0, 0, 1}: chip select 1 does not answer, so there is one
// bank. With two chips the probe stops at chip select 2. Names are built from the index because
// the labels contain spaces and colons, which test names cannot hold.
INSTANTIATE_TEST_SUITE_P(
    Chips, Identification,
    testing::Values(
        IdCase{"S34ML02G1: its ID takes the built-in values", &NAND_S34ML02G1, 1, 0, nullptr, 0, -1, {0}, 1, 2048,
               0x03e00150, BUILTIN_216},
        IdCase{"first two READ IDs answer 0", &NAND_S34ML02G1, 1, 2, nullptr, 0, -1, {0, 0, 0}, 1, 2048,
               0x03e00150, BUILTIN_216},
        IdCase{"no chip: five READ IDs, built-in values", &NAND_S34ML02G1, 0, 0, nullptr, 0, -1, {0, 0, 0, 0, 0}, 1,
               2048, 0x03e00150, BUILTIN_216},
        IdCase{"K9F4G08U0A with the list as built", &NAND_K9F4G08U0A, 1, 0, nullptr, 0, -1, {0}, 1, 2048,
               0x03e00150, BUILTIN_216},
        IdCase{"K9F4G08U0A listed: its record, one bank", &NAND_K9F4G08U0A, 1, 0, "k9f4g08u0a", 0, 0, {0, 0, 1}, 1,
               4096, 0x03e00160, K9_216},
        IdCase{"K9F4G08U0A listed, two chips", &NAND_K9F4G08U0A, 2, 0, "k9f4g08u0a", 0, 0, {0, 0, 1, 2}, 2, 4096,
               0x03e00164, K9_216},
        IdCase{"S34ML02G1 record listed first, K9F4G08U0A chip: no record", &NAND_K9F4G08U0A, 1, 0, "s34ml02g1", 0,
               -1, {0}, 1, 2048, 0x03e00150, BUILTIN_216}),
    [](const testing::TestParamInfo<IdCase>& i) { return "case" + std::to_string(i.index); });

// The probe addresses chip select k at k x the bank size, bits 32-35 of it in NAND_CTRL bits 28-31, and counts
// the chip selects from 0 up to the first that answers another ID.
TEST(BankProbe, AddressesEveryChipSelectAndStopsAtTheFirstOther) {
    // 16384 blocks of 128 KiB make 2 GiB per chip, so chip selects beyond 1 need address bits
    // above 32.
    NandType big = NAND_K9F4G08U0A;  // 2 GiB chips: chip select 2 starts at 4 GiB
    big.name = "big";
    big.blocks = 16384;
    NandConfig nand;
    nand.chip = big;
    nand.chips = 4;
    auto b = test::booted_board(BoardConfig{.nand = nand});
    test::nand_prerequisites(*b);
    // The record is copied from the target and its blocks_per_bank is patched to 16384, so the
    // bank size it implies matches the enlarged chip.
    std::array<u32, 52> rec;  // the target's record: 52 words, blocks_per_bank in word 14
    b->read(b->symbol("k9f4g08u0a"), rec.data(), sizeof rec);
    rec[14] = 16384;
    // The patched copy goes into newly allocated target memory, leaving the firmware's own
    // k9f4g08u0a record untouched for other tests.
    const u32 rec_addr = b->alloc(sizeof rec);
    b->write(rec_addr, rec.data(), sizeof rec);
    const u32 afsel = bank1(*b, GpioBank::AFSEL);

    // All four simulated chips answer this ID, so the probe counts chip selects 0-3.
    EXPECT_EQ(b->call("nand_probe_banks", {0xecdc1095, rec_addr}), 4u);
    EXPECT_EQ(b->sysctl_b().reg(SysCtlB::NAND_CS_ENABLE) & 4, 4u) << "kept set for nand_reset";
    EXPECT_EQ(bank1(*b, GpioBank::AFSEL), afsel) << "function select restored";
    std::vector<unsigned> cs;
    for (const auto& op : test::ops(*b, Fio::OpKind::read_id)) cs.push_back(op.cs);
    EXPECT_EQ(cs, (std::vector<unsigned>{0, 1, 2, 3}));
    // Chip select 3 starts at 3 x 2 GiB = 0x1_8000_0000, so bits 32-35 hold 1. That 1 appears as
    // the top nibble of NAND_CTRL.
    EXPECT_EQ(hex32(b->fio().reg(Fio::NAND_CTRL)), hex32(0x13e00168)) << "chip select 3 at 6 GiB";

    // The count needs bank 0 to match as well; a mismatch there gives 0 banks, not 1.
    EXPECT_EQ(b->call("nand_probe_banks", {0xecdc1096, rec_addr}), 0u) << "bank 0 answers another ID";
    EXPECT_EQ(b->call("nand_probe_banks", {0xecdc1095, 0}), 0u) << "no record";
}

// nand_reset's chip-select wiring for each bank count, and its exit from random mode.
TEST(NandReset, ChipSelectWiringAndModeFixUp) {
    const struct {
        u32 banks;
        bool enable;
        u32 cs_bits;
        // The expected wiring per bank count: 1 clears bit 2 and the chip-select bits, 2 gives 4,
        // 3 and 4 give 8. With 5, the preset 0x0c in control and bit 2 of the enable both survive.
        std::array<bool, 3> pins;  // 47, 52, 53 in hardware function
    } cases[] = {{1, false, 0, {false, false, false}}, {2, true, 4, {true, false, false}},
                 {3, true, 8, {true, true, false}},    {4, true, 8, {true, true, true}},
                 {5, true, 0xc, {false, false, false}}};  // outside 1-4: left as it was
    for (const auto& c : cases) {
        auto b = test::nand_board(NandState::identified);
        const u32 flnand_addr = b->symbol("flnand");
        b->write32(flnand_addr + offsetof(flnand_dev, banks), c.banks);
        b->write32(flnand_addr + offsetof(flnand_dev, control), 0x03e0015c);
        b->sysctl_b().set_reg(SysCtlB::NAND_CS_ENABLE, 0x4);
        // Pins 47, 52 and 53 are bits 15, 20 and 21 of GPIO bank 1 (47 - 32 = 15, and so on). They
        // are cleared first so that any hardware function seen afterwards was set by nand_reset.
        u32 afsel = b->gpio().bank(1).reg(GpioBank::AFSEL) & ~(1u << 15 | 1u << 20 | 1u << 21);
        b->gpio().bank(1).set_reg(GpioBank::AFSEL, afsel);
        // MODE 0x4 has bit 1 clear, so nand_reset must leave it unwritten.
        b->fio().set_reg(Fio::MODE, 0x4);
        b->call("nand_reset");
        std::string what = std::to_string(c.banks) + " banks";
        EXPECT_EQ((b->sysctl_b().reg(SysCtlB::NAND_CS_ENABLE) & 4) != 0, c.enable) << what;
        EXPECT_EQ(test::read_flnand(*b).control, 0x03e00150u | c.cs_bits) << what;
        EXPECT_EQ(b->fio().reg(Fio::NAND_CTRL), 0x03e00150u | c.cs_bits) << what;
        EXPECT_EQ(b->gpio().hw_function(47), c.pins[0]) << what;
        EXPECT_EQ(b->gpio().hw_function(52), c.pins[1]) << what;
        EXPECT_EQ(b->gpio().hw_function(53), c.pins[2]) << what;
        EXPECT_EQ(b->fio().reg(Fio::MODE), 0x4u) << what << ": random mode clear, MODE not written";
    }
    auto b = test::nand_board(NandState::identified);
    // Bit 1 set: nand_reset turns 0x6 into 0x5.
    b->fio().set_reg(Fio::MODE, 0x6);
    b->call("nand_reset");
    EXPECT_EQ(b->fio().reg(Fio::MODE), 0x5u) << "random mode: bit 1 cleared, bit 0 set";

    // nand_set_timing recomputes the words of the values in use (here the built-in ones) and loads them.
    const u32 flnand_addr = b->symbol("flnand");
    // Both the controller registers and flnand.timing are zeroed, so matching words afterwards can
    // only come from recomputation.
    for (u32 i = 0; i < 6; ++i) {
        b->fio().set_reg(Fio::NAND_TIM0 + 4 * i, 0);
        b->write32(flnand_addr + offsetof(flnand_dev, timing) + 4 * i, 0);
    }
    EXPECT_EQ(b->call("nand_set_timing"), 0u);
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(hex32(b->fio().reg(Fio::NAND_TIM0 + 4 * i)), hex32(BUILTIN_216[i])) << "NAND_TIM" << i;
        EXPECT_EQ(hex32(test::read_flnand(*b).timing[i]), hex32(BUILTIN_216[i])) << "flnand.timing " << i;
    }
}

// The trace of the six words at the board's 216 MHz (4629 ps a cycle).
TEST(NandTimingTrace, PrintsTheWordsInNanoseconds) {
    auto b = test::nand_board(NandState::identified);
    const u32 title = b->put_string("after reset");
    // Only console output written after this point is compared.
    const size_t before = b->console().size();
    RunResult r = b->call_result("trace_nand_timings", {title, 0, 0x02020402, 0x01010101, 0x03021404, 0x0302140d,
                                                         0x04020c01, 0x00141402});
    ASSERT_TRUE(r.ok()) << r.detail;
    // clk is 10^12 / 216000000 = 4629.6 ps, cut to 4629. For TIM0-4, each byte from the top down
    // is a cycle count. For example, TIM3's 0x0d = 13 cycles gives tCEH = 13 x 4.629 = 60.177 ns.
    EXPECT_EQ(b->console().substr(before),
              "\r\n[NAND_DBG] after reset\r\n"
              "CORE = 216000000 Hz (clk=4629ps)\r\n"
              "NAND_TIM0_REG = 0x02020402 (tCLS=9.258ns tALS=9.258ns tCS=18.516ns tDS=9.258ns)\r\n"
              "NAND_TIM1_REG = 0x01010101 (tCLH=4.629ns tALH=4.629ns tCH=4.629ns tDH=4.629ns)\r\n"
              "NAND_TIM2_REG = 0x03021404 (tWP=13.887ns tWH=9.258ns tWB=92.580ns tRR=18.516ns)\r\n"
              "NAND_TIM3_REG = 0x0302140d (tRP=13.887ns tREH=9.258ns tRB=92.580ns tCEH=60.177ns)\r\n"
              "NAND_TIM4_REG = 0x04020c01 (tREA=18.516ns tCLR=9.258ns tWHR=55.548ns tIR=4.629ns)\r\n"
              "NAND_TIM5_REG = 0x00141402 (tWW=92.580ns tRHZ=92.580ns tAR=9.258ns tCHZ=32.403ns)\r\n"
              "\r\n");
}

// The map of partitions 0-14 after nand_dev_init, with growth over factory-bad blocks; a sector-media boot
// leaves every range at 0 while identification, reset and the table scan still run.
TEST(PartitionMap, LaidOutAndGrownAtStart) {
    struct Range {
        u32 start, count;
    };
    // Ranges for partitions 0-14 when no block is bad. The ranges in use follow one another from
    // block 0 to 182 without gaps; the others stay {0, 0}.
    const std::array<Range, 15> base = {{{0, 1}, {1, 2}, {3, 2}, {5, 2}, {0, 0}, {7, 64}, {0, 0}, {0, 0}, {0, 0},
                                         {71, 80}, {151, 32}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}};
    {
        auto b = test::nand_board(NandState::started);
        flnand_dev f = test::read_flnand(*b);
        for (u32 id = 0; id < 15; ++id) {
            EXPECT_EQ(f.part_start_block[id], base[id].start) << "id " << id;
            EXPECT_EQ(f.part_block_count[id], base[id].count) << "id " << id;
        }
    }
    {
        NandConfig nand;
        // Trace: block 3 is in bld, which does not grow. Block 8 is in pri (7-70), which grows to
        // 65 blocks. That moves rom to 72-151, which now holds 150, so rom grows to 81 blocks and
        // dsp moves to 153.
        nand.bad_blocks = {3, 8, 150};
        auto b = test::nand_board(NandState::started, nand);
        flnand_dev f = test::read_flnand(*b);
        EXPECT_EQ(f.part_start_block[PART_BLD], 3u);
        EXPECT_EQ(f.part_block_count[PART_BLD], 2u) << "bld is never grown";
        EXPECT_EQ(f.part_block_count[PART_PRI], 65u);
        EXPECT_EQ(f.part_start_block[PART_ROM], 72u);
        EXPECT_EQ(f.part_block_count[PART_ROM], 81u) << "block 150 lies in rom once rom has moved up";
        EXPECT_EQ(f.part_start_block[PART_DSP], 153u);
        EXPECT_EQ(f.part_block_count[PART_DSP], 32u);
    }
    {
        auto b = test::booted_board();
        test::nand_prerequisites(*b);
        // Marks every partition as sector media, so nand_dev_init lays out no NAND ranges.
        for (u32 id = 0; id < ::PART_COUNT; ++id) b->write32(b->symbol("g_part_dev") + 4 * id, PART_DEV_SM);
        b->call("nand_dev_init");
        flnand_dev f = test::read_flnand(*b);
        for (u32 id = 0; id < 15; ++id) {
            EXPECT_EQ(f.part_start_block[id], 0u) << "id " << id;
            EXPECT_EQ(f.part_block_count[id], 0u) << "id " << id;
        }
        EXPECT_EQ(f.banks, 1u);
        // Two erases show both bad-block table copies were written, and BBT_EXIST records that a
        // table is present.
        EXPECT_EQ(test::ops(*b, Fio::OpKind::erase).size(), 2u) << "both table copies written";
        EXPECT_EQ(b->read32(b->symbol("BBT_EXIST")), 1u);
    }
}

}  // namespace
