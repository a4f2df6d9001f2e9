// The NAND driver's pure parts: timing words, chip record choice, the partition block map and its growth over
// factory-bad blocks, marker kinds and the spare free areas, and the bad block table's packing.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "nand/db.h"
#include "nand/nand.h"
#include "nand/nand_bbt.h"
#include "tests/unit/nand_hex.h"

namespace {

// The clock layer's conversion of a timing to core cycles at `hz`: rounded up (mode 0), or by the half-cycle
// rule (mode 1); at least 1.
auto cycles_at(u32 hz) {
    // The period p is in picoseconds: 1e9 / (200000000 / 1000) gives 5000 ps at 200 MHz, and t =
    // 70 ns gives 70000 ps. Mode 0 gives ceil(70000 / 5000) = 14. Mode 1 subtracts half a period
    // first and truncates: (70000 - 2500) / 5000 = 13.
    return [hz](int mode, u32 ns) -> u32 {
        u32 p = 1000000000u / (hz / 1000), t = ns * 1000, c;
        if (mode == 0) {
            c = (t + p - 1) / p;
        } else {
            // In mode 1, a timing shorter than half a period would make the subtraction wrap,
            // because the values are unsigned, so it goes straight to the one-cycle floor.
            if (t < p / 2) return 1;
            c = (t - p / 2) / p;
        }
        // A 0 ns timing in mode 0 yields 0 cycles; the floor turns it into 1, which the
        // field-placement test relies on for every field it leaves at zero.
        return c < 1 ? 1 : c;
    };
}

// ---- Timing words ----

TEST(TimingWords, BuiltInAndRecordsAt200And216MHz) {
    // Each case pairs one chip record and one clock with the six register words that timing_words
    // must produce from it.
    const struct {
        const char* what;
        u32 hz;
        const nand_db_entry* rec;
        std::array<u32, 6> words;
    } cases[] = {
        {"built-in, 200 MHz", 200000000, &nand_db_builtin,
         {0x02020402, 0x01010101, 0x03021404, 0x0302140d, 0x04020c01, 0x00141402}},
        {"built-in, 216 MHz", 216000000, &nand_db_builtin,
         {0x03030503, 0x02020202, 0x03031605, 0x0303160e, 0x05030d01, 0x00161603}},
        {"s34ml02g1, 200 MHz", 200000000, &s34ml02g1,
         {0x03030403, 0x01010101, 0x03021404, 0x0302140d, 0x04020c01, 0x00141402}},
        {"k9f4g08u0a, 216 MHz", 216000000, &k9f4g08u0a,
         {0x03030503, 0x02020202, 0x03031605, 0x0303160e, 0x06030d01, 0x00051603}},
    };
    for (const auto& c : cases) {
        u32 w[6];
        // The record supplies nanoseconds and the lambda supplies the clock, so one record checked
        // at two clocks exercises only the conversion.
        nand_core::timing_words(c.rec->timing_ns, cycles_at(c.hz), w);
        EXPECT_EQ(hex_list(w, 6), hex_list(c.words.data(), 6)) << c.what;
    }
}

// Each field takes exactly its own timing: tCEH by the half-cycle rule (70 ns at 200 MHz: 13, where rounding
// up gives 14), 0 ns as one cycle, and a count above 255 keeps its low 8 bits.
TEST(TimingWords, FieldPlacementRoundingAndTruncation) {
    auto at200 = cycles_at(200000000);
    for (u32 i = 0; i < NAND_TIMING_COUNT; ++i) {
        u32 ns[NAND_TIMING_COUNT] = {};
        // 2000 ns at 5000 ps per cycle is 400 cycles, which is 0x190. An 8-bit field keeps only
        // 0x90.
        ns[i] = 2000;  // 400 cycles: 0x190, of which 0x90 stays
        u32 w[6];
        nand_core::timing_words(ns, at200, w);
        // Timings 0 to 19 fill registers 0 to 4, four per register, the lowest index in the top
        // byte (shift 24). Timings from 20 on go to register 5, starting at shift 16. For example,
        // timing 6 lands in register 1 at shift 8.
        u32 reg = i < 20 ? i / 4 : 5, shift = i < 20 ? 24 - 8 * (i % 4) : 16 - 8 * (i - 20);
        // tCEH uses the half-cycle rule: (2000000 - 2500) / 5000 truncates to 399, whose low byte
        // is 0x8f, not 0x90.
        u32 field = i == T_CEH ? 399 & 0xff : 0x90;
        for (u32 r = 0; r < 6; ++r) {
            // The expected word is rebuilt from the same index-to-slot mapping, so a field written
            // to a neighbour's slot shows up as a mismatch in both slots.
            u32 ones = 0;  // every other field of the register holds 1 cycle (0 ns)
            for (u32 j = 0; j < NAND_TIMING_COUNT; ++j)
                if ((j < 20 ? j / 4 : 5) == r && j != i) ones |= 1u << (j < 20 ? 24 - 8 * (j % 4) : 16 - 8 * (j - 20));
            u32 expect = ones | (r == reg ? field << shift : 0);
            EXPECT_EQ(w[r], expect) << "timing " << i << ", register " << r;
        }
    }
    EXPECT_EQ(at200(1, 70), 13u);
    EXPECT_EQ(at200(0, 70), 14u);
}

// ---- Chip record choice ----

nand_db_entry record(u32 id, u32 banks) {
    // The record starts as a full copy of the built-in one. Only the four ID bytes and the bank
    // count are overwritten, so timings and geometry never decide a match.
    nand_db_entry r = nand_db_builtin;
    for (u32 i = 0; i < 4; ++i) r.id[i] = nand_db::id_byte(id, i);
    r.banks = banks;
    return r;
}

TEST(RecordChoice, RulesInOrder) {
    // These are static so the pointer lists below stay valid; each list ends with nullptr, which
    // is how choose finds its end.
    static const nand_db_entry special2 = record(0xecd35195, 2), special1 = record(0xecd35195, 1);
    static const nand_db_entry maker_dev_a = record(0x2c480000, 1), maker_dev_b = record(0x2c48ffff, 1);
    static const nand_db_entry* const listed[] = {G_nand_db[0], nullptr};
    static const nand_db_entry* const with_k9[] = {&s34ml02g1, &k9f4g08u0a, nullptr};
    static const nand_db_entry* const specials[] = {&special2, &special1, nullptr};
    static const nand_db_entry* const only_two[] = {&special2, nullptr};
    static const nand_db_entry* const partial[] = {&s34ml02g1, &maker_dev_a, &maker_dev_b, nullptr};
    static const nand_db_entry* const empty[] = {nullptr};
    const struct {
        const char* what;
        u32 id;
        const nand_db_entry* const* db;
        // The probe is the callback choose asks when the ID alone cannot pick between records. Its
        // answer selects among records sharing that ID.
        u32 probed;  // what the probe answers
        s32 expect;
        int probes;  // times the probe must be asked
    } cases[] = {
        {"S34ML02G1 own ID", 0x01da9095, listed, 1, NAND_DB_DEFAULT, 0},
        {"maker 01 device da, other bytes", 0x01da0000, with_k9, 1, NAND_DB_DEFAULT, 0},
        {"no chip (0)", 0, listed, 0, NAND_DB_DEFAULT, 0},
        {"K9F4G08U0A, list as built", 0xecdc1095, listed, 1, NAND_DB_DEFAULT, 0},
        {"K9F4G08U0A listed", 0xecdc1095, with_k9, 1, 1, 0},
        {"empty list", 0xecdc1095, empty, 1, NAND_DB_DEFAULT, 0},
        {"maker and device only: first such record", 0x2c481234, partial, 1, 1, 0},
        {"special ID, probe 2", 0xecd35195, specials, 2, 0, 1},
        {"special ID, probe 3: the banks-1 record", 0xecd35195, specials, 3, 1, 1},
        {"special ID, probe 3, no banks-1 record", 0xecd35195, only_two, 3, NAND_DB_DEFAULT, 1},
    };
    for (const auto& c : cases) {
        int probes = 0;
        // The lambda counts every call and checks what it receives. Cases expecting zero probes
        // therefore also prove the probe is not consulted for IDs resolved from the list alone.
        s32 got = nand_db::choose(c.id, c.db, [&](u32 id, const nand_db_entry* rec) {
            ++probes;
            EXPECT_EQ(id, c.id) << c.what;
            EXPECT_EQ(rec, c.db[0]) << c.what << ": the probe takes the first record of the four bytes";
            return c.probed;
        });
        // The expected values are indices into db or NAND_DB_DEFAULT. For the special ID, answer 2
        // selects the banks-2 record at index 0 and answer 3 selects the banks-1 record at index
        // 1. With no banks-1 record, answer 3 falls back to the default.
        EXPECT_EQ(got, c.expect) << c.what;
        EXPECT_EQ(probes, c.probes) << c.what;
    }
}

TEST(RecordChoice, BuiltInValuesAreTheS34RecordWithFasterSetupTimes) {
    EXPECT_EQ(G_nand_db[0], &s34ml02g1);
    EXPECT_EQ(G_nand_db[1], nullptr);
    for (u32 i = 0; i < NAND_TIMING_COUNT; ++i) {
        // The built-in record differs from s34ml02g1 only in T_CLS, T_ALS and T_DS, which are 10
        // ns. Every other timing must be equal.
        u32 expect = (i == T_CLS || i == T_ALS || i == T_DS) ? 10 : s34ml02g1.timing_ns[i];
        EXPECT_EQ(nand_db_builtin.timing_ns[i], expect) << "timing " << i;
    }
    EXPECT_EQ(nand_db_builtin.control, s34ml02g1.control);
    EXPECT_EQ(nand_db_builtin.blocks_per_bank, s34ml02g1.blocks_per_bank);
    EXPECT_EQ(k9f4g08u0a.blocks_per_bank, 4096u);
    EXPECT_EQ(k9f4g08u0a.timing_ns[T_REA], 24u);
    EXPECT_EQ(k9f4g08u0a.timing_ns[T_WW], 20u);
}

// ---- Partition block map and growth ----

struct Range {
    u32 start, count;
    bool operator==(const Range&) const = default;
};
using Map = std::array<Range, PART_FW_COUNT>;

// The whole map is printed as start/count pairs, so a failed comparison shows every partition at
// once, not just the first difference.
std::string show(const Map& m) {
    std::string s;
    for (u32 id = 0; id < PART_FW_COUNT; ++id)
        s += std::string(id ? " " : "") + std::to_string(m[id].start) + "/" + std::to_string(m[id].count);
    return s;
}

// The arrays are sized by PART_COUNT, while only the first PART_FW_COUNT entries are compared.
// Partition sizes come from part_sizes, and every partition is placed on the same device.
Map layout(u32 dev, const std::set<u32>& factory_bad, const std::set<u32>& late = {}, u32 blocks = 2048) {
    u32 sizes[PART_FW_COUNT];
    for (u32 i = 0; i < PART_FW_COUNT; ++i) sizes[i] = part_sizes[i];
    u32 devs[PART_COUNT], start[PART_COUNT] = {}, count[PART_COUNT] = {};
    for (u32& d : devs) d = dev;
    nand_core::part_map(128 * 1024, sizes, devs, start, count);
    // The callback classifies a block as factory-bad, late or good from the two sets. It fails the
    // test if growth ever asks about a block at or beyond the device size.
    nand_core::part_grow(start, count, blocks, [&](u32 b) {
        EXPECT_LT(b, blocks) << "growth looked past the device";
        return factory_bad.count(b) ? BB_KIND_INITIAL : late.count(b) ? BB_KIND_LATE : BB_KIND_GOOD;
    });
    Map m;
    for (u32 id = 0; id < PART_FW_COUNT; ++id) m[id] = {start[id], count[id]};
    return m;
}

// bst ptb bld hal pba pri sec bak rmd rom dsp lnx swp add adc
const Map BASE = {{{0, 1}, {1, 2}, {3, 2}, {5, 2}, {0, 0}, {7, 64}, {0, 0}, {0, 0}, {0, 0}, {71, 80}, {151, 32},
                   {0, 0}, {0, 0}, {0, 0}, {0, 0}}};

// The map is taken by value, so each case edits its own copy of BASE.
Map with(Map m, std::initializer_list<std::pair<u32, Range>> changes) {
    for (auto [id, r] : changes) m[id] = r;
    return m;
}

// Going by these cases, only factory-bad blocks matter. A bad block inside a range extends that
// range by one and pushes every later range up by one. Late-bad blocks, blocks in the first three
// ranges and blocks past dsp's end at 183 change nothing.
TEST(PartitionMap, GrowthOverFactoryBadBlocks) {
    const struct {
        const char* what;
        std::set<u32> bad, late;
        Map expect;
    } cases[] = {
        {"no bad block", {}, {}, BASE},
        {"block 8, inside pri", {8}, {}, with(BASE, {{PART_PRI, {7, 65}}, {PART_ROM, {72, 80}}, {PART_DSP, {152, 32}}})},
        {"block 3, inside bld (never moved)", {3}, {}, BASE},
        {"late block inside pri", {}, {10}, BASE},
        {"first block of hal", {5}, {},
         with(BASE, {{PART_HAL, {5, 3}}, {PART_PRI, {8, 64}}, {PART_ROM, {72, 80}}, {PART_DSP, {152, 32}}})},
        {"two adjacent at the end of pri", {69, 70}, {},
         with(BASE, {{PART_PRI, {7, 66}}, {PART_ROM, {73, 80}}, {PART_DSP, {153, 32}}})},
        {"last block of pri and the one appended after it", {70, 71}, {},
         with(BASE, {{PART_PRI, {7, 66}}, {PART_ROM, {73, 80}}, {PART_DSP, {153, 32}}})},
        {"two adjacent at the end of rom", {149, 150}, {},
         with(BASE, {{PART_ROM, {71, 82}}, {PART_DSP, {153, 32}}})},
        {"first block after pri belongs to rom", {71}, {}, with(BASE, {{PART_ROM, {71, 81}}, {PART_DSP, {152, 32}}})},
        {"past the last range", {183}, {}, BASE},
    };
    // For example, with blocks 70 and 71 bad, pri grows to cover 71. Since 71 is also bad it grows
    // again to 7/66 (blocks 7 to 72), and rom then starts at 73.
    for (const auto& c : cases) EXPECT_EQ(show(layout(PART_DEV_NAND, c.bad, c.late)), show(c.expect)) << c.what;
}

// Growth stops at the device's end: a range cut there holds fewer usable blocks than it needs, and the ranges
// after it are left empty at the end; none names a block past the device.
TEST(PartitionMap, GrowthStopsAtTheEndOfTheDevice) {
    // Every block from 5 to 2047 is bad. hal absorbs all of them as 5/2043, and the later ranges
    // sit empty at 2048.
    std::set<u32> from_5;
    for (u32 b = 5; b < 2048; ++b) from_5.insert(b);
    std::set<u32> rom_tail;
    // Blocks 100 to 189 lie inside rom, which runs 71 to 150 in BASE. Growing rom reaches the
    // device end at 190 with 119 blocks, and dsp is left as 190/0.
    for (u32 b = 100; b < 190; ++b) rom_tail.insert(b);
    const struct {
        const char* what;
        u32 blocks;
        std::set<u32> bad;
        Map expect;
    } cases[] = {
        {"every block from hal on is bad", 2048, from_5,
         with(BASE, {{PART_HAL, {5, 2043}}, {PART_PRI, {2048, 0}}, {PART_ROM, {2048, 0}}, {PART_DSP, {2048, 0}}})},
        // A device of 190 blocks: dsp, moved up by five, still ends inside it (at 188).
        {"dsp fits on a small device", 190, {8, 9, 10, 11, 12},
         with(BASE, {{PART_PRI, {7, 69}}, {PART_ROM, {76, 80}}, {PART_DSP, {156, 32}}})},
        {"rom cut at the end, dsp left empty", 190, rom_tail,
         with(BASE, {{PART_ROM, {71, 119}}, {PART_DSP, {190, 0}}})},
        {"the ranges end past a tiny device", 100, {},
         with(BASE, {{PART_ROM, {71, 29}}, {PART_DSP, {100, 0}}})},
    };
    for (const auto& c : cases)
        EXPECT_EQ(show(layout(PART_DEV_NAND, c.bad, {}, c.blocks)), show(c.expect)) << c.what;
}

TEST(PartitionMap, PartitionsOnAnotherDeviceKeepTheirRanges) {
    // Partitions on another device get no range from part_map, and growth leaves them at zero even
    // when NAND blocks are bad.
    Map none = {};
    EXPECT_EQ(show(layout(PART_DEV_SM, {}, {})), show(none));
    EXPECT_EQ(show(layout(PART_DEV_SM, {8, 72}, {})), show(none));
}

// ---- Markers and spare free areas ----

TEST(Markers, KindFromPagesZeroToThree) {
    const struct {
        const char* what;
        u32 main_size;
        std::array<u8, 4> markers;
        bb_kind kind;
    } cases[] = {
        {"clean", 2048, {0xff, 0xff, 0xff, 0xff}, BB_KIND_GOOD},
        {"factory, page 0", 2048, {0x00, 0xff, 0xff, 0xff}, BB_KIND_INITIAL},
        {"factory, page 1, value 0xf0", 2048, {0xff, 0xf0, 0xff, 0xff}, BB_KIND_INITIAL},
        {"page 1 and page 3", 2048, {0xff, 0x00, 0xff, 0x00}, BB_KIND_INITIAL},
        {"late, page 2", 2048, {0xff, 0xff, 0x00, 0xff}, BB_KIND_LATE},
        {"late, page 3 only", 2048, {0xff, 0xff, 0xff, 0x7f}, BB_KIND_LATE},
        {"512-byte pages, factory", 512, {0x00, 0xff, 0xff, 0xff}, BB_KIND_INITIAL},
        {"512-byte pages, late", 512, {0xff, 0xff, 0xff, 0x00}, BB_KIND_LATE},
    };
    for (const auto& c : cases) {
        const bool small = c.main_size == 512;
        std::vector<u8> spares(small ? 64 : 256, 0xff);
        // The four pages' spares are laid out back to back. A 2048-byte page has a 64-byte spare
        // with its marker at byte 0. A 512-byte page has a 16-byte spare with its marker at byte
        // 5.
        for (u32 p = 0; p < 4; ++p) spares[small ? 16 * p + 5 : 64 * p] = c.markers[p];
        // Any marker other than 0xff counts as bad, such as 0xf0 or 0x7f. One in page 0 or 1 means
        // factory-bad, even if page 3 is also marked. Marks in pages 2 or 3 alone mean late.
        EXPECT_EQ(nand_core::marker_kind(spares.data(), c.main_size), c.kind) << c.what;
        // Bytes other than the markers do not count.
        std::vector<u8> noisy(spares.size(), 0x00);
        for (u32 p = 0; p < 4; ++p) noisy[small ? 16 * p + 5 : 64 * p] = c.markers[p];
        EXPECT_EQ(nand_core::marker_kind(noisy.data(), c.main_size), c.kind) << c.what << ", other bytes 0";
    }
}

TEST(SpareFreeAreas, FillPlacesSourceBytesInListOrder) {
    u8 src[40];
    for (u32 i = 0; i < 40; ++i) src[i] = static_cast<u8>(i);
    u8 spare[64];
    ASSERT_EQ(nand_core::fill_oob(src, spare, 2048, 64), 0);
    std::array<int, 64> expect;
    expect.fill(0xff);
    // Each pair is a spare offset and the source index that starts there. The runs alternate 7 and
    // 3 bytes, so the four 16-byte quarters take 40 source bytes in total. The marker at 0 and
    // bytes such as 8 to 12 stay 0xff.
    const std::pair<u32, u32> runs[] = {{1, 0},   {13, 7},  {17, 10}, {29, 17},
                                        {33, 20}, {45, 27}, {49, 30}, {61, 37}};
    const u32 lens[] = {7, 3, 7, 3, 7, 3, 7, 3};
    for (u32 r = 0; r < 8; ++r)
        for (u32 i = 0; i < lens[r]; ++i) expect[runs[r].first + i] = static_cast<int>(runs[r].second + i);
    for (u32 i = 0; i < 64; ++i) EXPECT_EQ(spare[i], expect[i]) << "2048: spare byte " << i;

    u8 small[16];
    ASSERT_EQ(nand_core::fill_oob(src, small, 512, 16), 0);
    for (u32 i = 0; i < 16; ++i) {
        // A 512-byte page's 16-byte spare takes source bytes 0 to 4 at offsets 0 to 4 and 5 to 9
        // at offsets 11 to 15. Offsets 5 to 10, which include the marker, are left at 0xff.
        int e = i < 5 ? static_cast<int>(i) : i >= 11 ? static_cast<int>(i - 6) : 0xff;
        EXPECT_EQ(small[i], e) << "512: spare byte " << i;
    }
    // A main size with no free-area layout is refused with -1.
    EXPECT_EQ(nand_core::fill_oob(src, spare, 4096, 64), -1);
}

TEST(SpareFreeAreas, CompareCountsFreeAreasThatDiffer) {
    u8 a[64], b[64];
    for (u32 i = 0; i < 64; ++i) a[i] = b[i] = static_cast<u8>(i * 3);
    const struct {
        const char* what;
        std::vector<u32> changed;
        int expect;
    } cases[] = {
        {"equal", {}, 0},
        {"marker byte", {0}, 0},
        {"ECC bytes and reserved", {8, 9, 10, 11, 12, 16, 56}, 0},
        {"last byte of one area", {7}, 1},
        {"two bytes of one area", {1, 7}, 1},
        {"two areas", {15, 63}, 2},
    };
    for (const auto& c : cases) {
        u8 x[64];
        std::copy(b, b + 64, x);
        for (u32 i : c.changed) x[i] ^= 0x5a;
        EXPECT_EQ(nand_core::compare_oob(a, x, 2048), c.expect) << c.what;
    }
    u8 y[16];
    std::copy(a, a + 16, y);
    y[5] ^= 1;  // the 512-byte page's marker
    EXPECT_EQ(nand_core::compare_oob(a, y, 512), 0);
    y[15] ^= 1;
    EXPECT_EQ(nand_core::compare_oob(a, y, 512), 1);
    EXPECT_EQ(nand_core::compare_oob(a, b, 4096), -1);
}

// ---- Bad block table packing ----

TEST(BbtPacking, EntriesKindsAndStoredForm) {
    u8 t[4] = {};
    bbt_core::or_entry(t, 5, BBT_ENTRY_INITIAL);
    bbt_core::or_entry(t, 6, BBT_ENTRY_LATE);
    // Two bits per block, four blocks per byte, with block b at bits 2*(b%4). Block 5 takes bits 2
    // and 3 and block 6 takes bits 4 and 5, so 0x1c puts INITIAL there as 0b11 and LATE as 0b01.
    EXPECT_EQ(t[1], 0x1c);
    u8 stored[4];
    // The stored form is the bitwise complement, so an all-good byte is stored as 0xff.
    bbt_core::complement(t, stored, 4);
    EXPECT_EQ(stored[1], 0xe3);
    EXPECT_EQ(stored[0], 0xff);

    u8 u[2] = {};
    bbt_core::or_entry(u, 0, BBT_ENTRY_INITIAL);
    bbt_core::or_entry(u, 3, BBT_ENTRY_LATE);
    bbt_core::or_entry(u, 4, BBT_ENTRY_LATE);
    EXPECT_EQ(u[0], 0x43) << "block 0 in bits 0-1, block 3 in bits 6-7";
    EXPECT_EQ(u[1], 0x01) << "block 4 in bits 0-1 of byte 1";

    const bb_kind kinds[4] = {BB_KIND_GOOD, BB_KIND_LATE, BB_KIND_LATE, BB_KIND_INITIAL};
    // Going by these expectations, entry value 0 is good, 1 and 2 are late, and 3 is initial.
    for (u32 e = 0; e < 4; ++e) EXPECT_EQ(bbt_core::kind(e), kinds[e]) << "entry " << e;
}

TEST(BbtPacking, MarkingOrsAndClearingEmpties) {
    for (u32 before = 0; before < 4; ++before)
        for (u32 b = 0; b < 4; ++b) {
            u8 t[1] = {0};
            bbt_core::or_entry(t, b, before);
            bbt_core::or_entry(t, b, BBT_ENTRY_LATE);
            // Marking only ORs bits in, so a LATE mark never lowers an existing entry, including
            // one that is already INITIAL.
            EXPECT_EQ(bbt_core::entry(t, b), before | BBT_ENTRY_LATE) << "late mark over entry " << before;
            EXPECT_EQ(t[0] & ~(3u << (2 * b)), 0u) << "late mark of block " << b << " touched its neighbours";
            u8 c[1] = {0xff};
            bbt_core::clear_entry(c, b);
            // Clearing zeroes only the two bits of block b and leaves the other three slots of the
            // byte at 0b11.
            EXPECT_EQ(c[0], 0xffu & ~(3u << (2 * b))) << "clear of block " << b;
        }
    EXPECT_EQ(bbt_core::table_bytes(2048), 512u);
    EXPECT_EQ(bbt_core::table_bytes(4096), 1024u);
    // The table takes four blocks per byte rounded up, so 2047 blocks still need 512 bytes.
    EXPECT_EQ(bbt_core::table_bytes(2047), 512u);
    // Coverage is capped at BBT_MAX_BLOCKS, so a 16384-block device is only partly covered.
    EXPECT_EQ(bbt_core::covered(16384), BBT_MAX_BLOCKS);
}

}  // namespace
