// The sector-media layer over a card in memory: the placement of the partitions, byte-length reads and writes,
// the zero-fill erase, the boot parameter block, and a device that never initialised.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fake_card.h"
#include "programming/firmfl_core.h"
#include "programming/partition.h"
#include "sdmmc/sm.h"

namespace {

using fake::disk;
using fake::Transfer;

// Buffer sizes in the byte-length tests are written in units of this.
constexpr u32 KIB = 1024;

// ---- placement -------------------------------------------------------------------------------------------------

struct Place {
    // One placement case. `type` is the host type given to sm_dev_init_flprog, `total` is the card
    // size in sectors, and `setup` runs after the reset. The remaining fields are what the call
    // should return, the records it should leave, what it should print and what sm_is_init should
    // then report.
    const char* what;
    // Lets gtest name each case by its description instead of dumping the struct's bytes.
    friend void PrintTo(const Place& c, std::ostream* os) { *os << c.what; }
    int type;
    u32 total;
    void (*setup)();                       // sizes, devices, driver result
    int rc;
    std::map<u32, sm_part> places;         // every other record reads {0, 0}
    std::string console;
    u32 is_init;
};

// Moves every partition off the sector media. The cases below show that ptb and stg are still
// placed: ptb at sector 0 with 512 sectors, and stg from 8192 to the card's end.
void none_on_sm() {
    for (u32& d : g_part_dev) d = PART_DEV_NAND;
}
// Only ptb and bld on the sector media, ptb 512 sectors, bld making the cursor `cursor`.
template <u32 CURSOR_BYTES>
void cursor_at() {
    none_on_sm();
    g_part_dev[PART_BLD] = PART_DEV_SM;
    fake::part_size[PART_BLD] = CURSOR_BYTES - PART_SIZE_PTB;
}

// Records for a card of `t` sectors with everything on the sector media. A zero-size record starts
// at the running cursor. The last record ends at 46596 + 12288 = 58884, which stg rounds up to
// 65536, the next multiple of 8192. Prf and cal take the last 512 and 1024 sectors, and stg fills
// the gap between. Record 16 is absent and so reads {0, 0}.
const std::map<u32, sm_part> worked_example(u32 t) {
    return {{0, {0, 4}},         {1, {4, 512}},         {2, {516, 512}},     {3, {1028, 512}},
            {4, {1540, 0}},      {5, {1540, 16384}},    {6, {17924, 0}},     {7, {17924, 0}},
            {8, {17924, 0}},     {9, {17924, 20480}},   {10, {38404, 8192}}, {11, {46596, 0}},
            {12, {46596, 0}},    {13, {46596, 0}},      {14, {46596, 0}},    {15, {46596, 12288}},
            {17, {65536, t - 1536 - 65536}},            {18, {t - 1536, 512}}, {19, {t - 1024, 1024}}};
}

// The console line expected for any failed initialisation with host type 3, spelled exactly as the
// layer prints it.
const std::string FAIL3 = "Secotr-Media initial failure: 3\r\n";

class Placement : public testing::TestWithParam<Place> {};

// Checks all 20 records, including those left out of `places`, so a failure case also proves that
// no record was kept.
TEST_P(Placement, PlacesEveryPartitionOrNone) {
    const Place& c = GetParam();
    fake::reset(c.total);
    if (c.setup) c.setup();
    EXPECT_EQ(sm_dev_init_flprog(c.type), c.rc) << c.what;
    EXPECT_EQ(fake::console, c.console) << c.what;
    EXPECT_EQ(sm_is_init(), c.is_init) << c.what;
    for (int id = 0; id < 20; ++id) {
        auto it = c.places.find(static_cast<u32>(id));
        sm_part want = it == c.places.end() ? sm_part{0, 0} : it->second;
        EXPECT_EQ(sm_get_part(id)->start_sector, want.start_sector) << c.what << ", id " << id;
        EXPECT_EQ(sm_get_part(id)->sector_count, want.sector_count) << c.what << ", id " << id;
    }
}

// Failing cases, worked through: at 66000 sectors prf starts at 64464, below stg's 65536. At 8192
// with nothing on the sector media, stg would start on the card's end. At 1000 sectors, taking prf
// and cal's 1536 sectors off the size must not wrap the u32 into a huge count. A driver failure
// returns the driver's own code. For type 5 the printed message carries that type.
INSTANTIATE_TEST_SUITE_P(
    All, Placement,
    testing::Values(
        Place{"all on the sector media, a card of 1000000 sectors", 3, 1000000, nullptr, 0,
              worked_example(1000000), "", 1},
        Place{"none on the sector media: ptb and stg all the same", 3, 100000, none_on_sm, 0,
              {{1, {0, 512}}, {17, {8192, 91808}}}, "", 1},
        Place{"prf without cal: neither placed, stg to the card's end", 4, 100000,
              [] { none_on_sm(); g_part_dev[PART_PRF] = PART_DEV_SM; }, 0,
              {{1, {0, 512}}, {17, {8192, 91808}}}, "", 1},
        Place{"cursor on a multiple of 8192", 11, 100000, cursor_at<16384 * 512>, 0,
              {{1, {0, 512}}, {2, {512, 15872}}, {17, {16384, 100000 - 16384}}}, "", 1},
        Place{"cursor one past a multiple of 8192", 3, 100000, cursor_at<16384 * 512 + 1>, 0,
              {{1, {0, 512}}, {2, {512, 15873}}, {17, {24576, 100000 - 24576}}}, "", 1},
        Place{"stg does not fit below prf: no record kept", 3, 66000, nullptr, -1, {}, FAIL3, 0},
        Place{"stg start on the card's end", 3, 8192, none_on_sm, -1, {}, FAIL3, 0},
        Place{"a card smaller than prf and cal: no wrap", 3, 1000, nullptr, -1, {}, FAIL3, 0},
        Place{"card size 0", 3, 0, nullptr, -1, {}, FAIL3, 0},
        Place{"card initialisation fails: the driver's code", 3, 100000, [] { disk.init_rc = -2; }, -2, {}, FAIL3,
              0},
        Place{"unknown host type 5", 5, 100000, nullptr, -1, {}, "Secotr-Media initial failure: 5\r\n", 0}));

// A negative type is returned as given. It leaves the device struct byte-identical, prints nothing
// and does not call the driver again, so init_calls stays at the 1 from the first initialisation.
TEST(Placement, NegativeTypeTouchesNothing) {
    fake::reset(100000);
    ASSERT_EQ(sm_dev_init_flprog(3), 0);
    smdev before = G_smdev;
    EXPECT_EQ(sm_dev_init_flprog(-1), -1);
    EXPECT_EQ(sm_dev_init_flprog(-7), -7);
    EXPECT_EQ(std::memcmp(&before, &G_smdev, sizeof before), 0);
    EXPECT_EQ(fake::console, "");
    EXPECT_EQ(disk.init_calls, 1u);
}

// An unknown type still records the host type and a 512-byte sector before failing. Ids outside
// 0..19 get a null record.
TEST(Placement, UnknownTypeKeepsTypeAndSectorSizeWithoutCallingTheDriver) {
    fake::reset(100000);
    EXPECT_EQ(sm_dev_init_flprog(5), -1);
    EXPECT_EQ(G_smdev.host_type, 5);
    EXPECT_EQ(G_smdev.sector_size, 512u);
    EXPECT_EQ(disk.init_calls, 0u);
    EXPECT_EQ(sm_get_part(20), nullptr);
    EXPECT_EQ(sm_get_part(-1), nullptr);
    EXPECT_EQ(sm_get_dev(), &G_smdev);
}

// A failed re-initialisation must clear the flag and the records the earlier success left, and
// transfers must then be refused.
TEST(Placement, AFailedInitialisationAfterASuccessLeavesNoUsableDevice) {
    fake::reset(1000000);
    ASSERT_EQ(sm_dev_init_flprog(3), 0);
    disk.init_rc = -1;
    EXPECT_EQ(sm_dev_init_flprog(3), -1);
    EXPECT_EQ(sm_is_init(), 0u);
    EXPECT_EQ(sm_get_part(PART_PRI)->sector_count, 0u);
    u8 buf[512];
    EXPECT_EQ(sm_read_sector(0, buf, 512), -1);
}

// ---- initialisation from the meta block --------------------------------------------------------------------------

TEST(MetaPlacement, TakesPtbAndTheSectorMediaRecordsThatCheckOut) {
    // Sm_dev_init takes its records from the meta block fake::meta hands out. Ptb is taken, record
    // 2 is dropped because its partition sits on NAND here, and record 9 is dropped because it
    // ends at 119480, past the 100000-sector card.
    fake::reset(100000);
    none_on_sm();
    g_part_dev[PART_PRI] = PART_DEV_SM;
    g_part_dev[PART_ROM] = PART_DEV_SM;
    u32 start[20] = {}, count[20] = {};
    start[1] = 4, count[1] = 512;
    start[2] = 600, count[2] = 700;         // on NAND here: not taken
    start[5] = 2000, count[5] = 16384;
    start[9] = 99000, count[9] = 20480;     // past the card's end: not taken
    u32 dev[20] = {};
    const char* names[20] = {};
    // The block is sized and zeroed before meta_build fills it. All names are null and all device
    // words are zero.
    fake::meta.assign(META_SIZE, 0);
    meta_build(fake::meta.data(), names, start, count, dev);
    EXPECT_EQ(sm_dev_init(3), 0);
    EXPECT_EQ(sm_is_init(), 1u);
    EXPECT_EQ(sm_get_part(1)->start_sector, 4u);
    EXPECT_EQ(sm_get_part(5)->start_sector, 2000u);
    EXPECT_EQ(sm_get_part(5)->sector_count, 16384u);
    EXPECT_EQ(sm_get_part(2)->sector_count, 0u);
    EXPECT_EQ(sm_get_part(9)->sector_count, 0u);
}

// Reading the meta block fails with its own error. The layer prints the get_meta line before the
// generic failure line and keeps no record.
TEST(MetaPlacement, UnreadableMetaFailsWithBothLines) {
    fake::reset(100000);
    fake::meta_rc = FLPROG_ERR_GET_META;
    EXPECT_EQ(sm_dev_init(3), FLPROG_ERR_GET_META);
    EXPECT_EQ(fake::console, "Secotr-Media get_meta fail\r\n" + FAIL3);
    EXPECT_EQ(sm_is_init(), 0u);
    EXPECT_EQ(sm_get_part(1)->sector_count, 0u);
}

// ---- byte-length transfers ---------------------------------------------------------------------------------------

std::vector<u8> pattern(size_t n, u8 seed) {
    // Each byte is i*13 + seed, truncated to u8, so neighbouring bytes differ and a shifted or
    // truncated copy shows up.
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(i * 13 + seed);
    return v;
}

// Initialises with type 3, then clears the log so that only the test's own transfers are compared.
void init_card(u32 total = 100000) {
    fake::reset(total);
    ASSERT_EQ(sm_dev_init_flprog(3), 0);
    disk.log.clear();
}

// The expected transfers are written as reads; the write half of the test turns them into 'w'.
struct Bytes {
    int len;
    friend void PrintTo(const Bytes& c, std::ostream* os) { *os << "len " << c.len; }
    std::vector<Transfer> transfers;
};

class ByteLength : public testing::TestWithParam<Bytes> {};

// For 700 bytes at sector 10, one whole sector goes out in one transfer, then sector 11 is sent
// alone. 1025 bytes give two whole sectors, then sector 12. 100 bytes give only the partial
// sector, and 512 only the whole one. A length of 0 or -5 returns -1 with no transfer.
TEST_P(ByteLength, WholeSectorsInOneTransferThenThePartialOneWithAZeroTail) {
    const Bytes& c = GetParam();
    init_card();
    // A partial read of a full sector leaves the layer's buffer for the partial sector dirty.
    std::fill(disk.sector(90), disk.sector(90) + 512, 0x5a);
    u8 one;
    // Reading one byte of sector 90 leaves 0x5a in the layer's buffer. The write check below
    // therefore shows that the partial sector's tail goes out as zero, not as leftover bytes.
    ASSERT_EQ(sm_read_sector(90, &one, 1), 0);
    disk.log.clear();
    auto src = pattern(2 * KIB, 1);
    EXPECT_EQ(sm_write_sector(10, src.data(), c.len), c.len < 1 ? -1 : 0) << c.len;
    std::vector<Transfer> writes = c.transfers;
    for (auto& t : writes) t.op = 'w';
    EXPECT_EQ(disk.log, writes) << c.len;
    if (c.len > 0) {
        // The length rounded up to whole sectors: 700 gives 2, and every byte from 700 to 1023
        // must be zero.
        u32 sectors = static_cast<u32>(c.len + 511) / 512;
        for (u32 i = 0; i < sectors * 512; ++i)
            ASSERT_EQ(disk.sector(10 + i / 512)[i % 512], i < static_cast<u32>(c.len) ? src[i] : 0)
                << c.len << ", byte " << i;
    }

    disk.log.clear();
    // Prefilled with 0x33 so that any byte the read writes past `len` shows.
    std::vector<u8> back(2 * KIB, 0x33);
    EXPECT_EQ(sm_read_sector(10, back.data(), c.len), c.len < 1 ? -1 : 0) << c.len;
    EXPECT_EQ(disk.log, c.transfers) << c.len;
    for (int i = 0; i < 2 * static_cast<int>(KIB); ++i)
        ASSERT_EQ(back[i], i < c.len ? src[i] : 0x33) << c.len << ", byte " << i;
}

INSTANTIATE_TEST_SUITE_P(All, ByteLength,
                         testing::Values(Bytes{700, {{'r', 10, 1}, {'r', 11, 1}}}, Bytes{512, {{'r', 10, 1}}},
                                         Bytes{0, {}}, Bytes{-5, {}},
                                         Bytes{1025, {{'r', 10, 2}, {'r', 12, 1}}},
                                         Bytes{100, {{'r', 10, 1}}}));

// `fail` indexes the transfer log. With 700 bytes, index 0 is the whole sector and index 1 the
// partial one.
struct Precedence {
    const char* what;
    friend void PrintTo(const Precedence& c, std::ostream* os) { *os << c.what; }
    int fail;  // transfer index that fails with -3
    int rc;
};

class ResultPrecedence : public testing::TestWithParam<Precedence> {};

// Both transfers are always attempted, since the log holds two entries even when the first fails,
// and the failing one's -3 is returned.
TEST_P(ResultPrecedence, WholeTransferFirstBothAlwaysTried) {
    const Precedence& c = GetParam();
    for (char op : {'r', 'w'}) {
        init_card();
        disk.fail_transfer = c.fail;
        disk.fail_rc = -3;
        auto src = pattern(700, 9);
        std::vector<u8> buf(700, 0x44);
        int rc = op == 'w' ? sm_write_sector(20, src.data(), 700) : sm_read_sector(20, buf.data(), 700);
        EXPECT_EQ(rc, c.rc) << c.what << " " << op;
        EXPECT_EQ(disk.log.size(), 2u) << c.what << " " << op;
        if (op == 'r' && c.fail == 1) {  // a failed partial read leaves the caller's tail as it was
            for (size_t i = 512; i < 700; ++i) ASSERT_EQ(buf[i], 0x44) << c.what << ", byte " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, ResultPrecedence,
                         testing::Values(Precedence{"whole fails, partial succeeds", 0, -3},
                                         Precedence{"whole succeeds, partial fails", 1, -3},
                                         Precedence{"both succeed", -1, 0}));

// ---- zero-fill erase -----------------------------------------------------------------------------------------------

struct Erase {
    // The case: sectors to erase, the index of the failing transfer (-1 for none), the expected
    // result and the writes expected to reach the driver.
    u32 count;
    int fail;
    friend void PrintTo(const Erase& c, std::ostream* os) { *os << c.count << " sectors, failing transfer " << c.fail; }
    int rc;
    std::vector<Transfer> transfers;
};

class ZeroFill : public testing::TestWithParam<Erase> {};

// Zeros go out in runs of at most 256 sectors, so 300 sectors become 256 + 44. A failure at
// transfer 2 of 600 stops after the 88-sector remainder fails, and the call returns -1. A count of
// 0 returns 0 with no write.
TEST_P(ZeroFill, RunsOf256ThenTheRestStoppingAtAFailure) {
    const Erase& c = GetParam();
    init_card();
    disk.fail_transfer = c.fail;
    EXPECT_EQ(sm_erase_sector(1000, c.count), c.rc) << c.count;
    EXPECT_EQ(disk.log, c.transfers) << c.count;
    if (c.fail < 0 && c.count) {
        // Checks only the first and last sectors of the range.
        for (u32 s : {1000u, 1000 + c.count - 1})
            for (u32 i = 0; i < 512; ++i) ASSERT_EQ(disk.sector(s)[i], 0) << c.count << ", sector " << s;
    }
}

INSTANTIATE_TEST_SUITE_P(All, ZeroFill,
                         testing::Values(Erase{300, -1, 0, {{'w', 1000, 256}, {'w', 1256, 44}}},
                                         Erase{256, -1, 0, {{'w', 1000, 256}}}, Erase{0, -1, 0, {}},
                                         Erase{600, 0, -1, {{'w', 1000, 256}}},
                                         Erase{600, 2, -1, {{'w', 1000, 256}, {'w', 1256, 256}, {'w', 1512, 88}}}));

// ---- a device that never initialised --------------------------------------------------------------------------------

TEST(Uninitialised, NoTransferReachesTheDriver) {
    // No initialisation happens, so every call returns -1 without reaching the driver, even an
    // erase of 0 sectors that an initialised device accepts. Every record reads zero.
    fake::reset(100000);
    u8 buf[1024] = {};
    EXPECT_EQ(sm_read_sector(0, buf, 1024), -1);
    EXPECT_EQ(sm_write_sector(0, buf, 700), -1);
    EXPECT_EQ(sm_erase_sector(0, 300), -1);
    EXPECT_EQ(sm_erase_sector(0, 0), -1);
    EXPECT_TRUE(disk.log.empty());
    for (int id = 0; id < 20; ++id) EXPECT_EQ(sm_get_part(id)->sector_count, 0u) << id;
}

// ---- boot parameter block --------------------------------------------------------------------------------------------

TEST(BootParameters, PartitionPlaceAndLoadAddressOfBldPbaPri) {
    // The block is 32 words. Word 0 is the magic and word 2 is 256. Words 28 to 30 hold the
    // partition's start, count and load address, matching worked_example for a million sectors,
    // and every other word is zero. Id 4 is accepted with 0 sectors. Ids 3 and 20 return -1 but
    // still get the magic and the 256.
    init_card(1000000);
    struct {
        int id;
        int rc;
        u32 start, count, load;
    } const cases[] = {{2, 0, 516, 512, 0xc0000000}, {4, 0, 1540, 0, 0xc0100000},
                       {5, 0, 1540, 16384, 0xc0100000}, {3, -1, 0, 0, 0}, {20, -1, 0, 0, 0}};
    for (const auto& c : cases) {
        u32 out[32];
        // Prefilled with 0xab so that every one of the 32 words is shown to be written.
        std::memset(out, 0xab, sizeof out);
        EXPECT_EQ(create_parameter(c.id, out), c.rc) << c.id;
        for (u32 w = 0; w < 32; ++w) {
            u32 want = w == 0 ? SM_BOOT_PARAM_MAGIC : w == 2 ? 256 : w == 28 ? c.start : w == 29 ? c.count
                     : w == 30 ? c.load : 0;
            EXPECT_EQ(out[w], want) << "id " << c.id << ", word " << w;
        }
    }
}

}  // namespace
