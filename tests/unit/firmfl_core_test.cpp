// firmfl_core: image validation, the partition-table repairs, the meta block and its checked reader, the log
// records and the media-partition layout arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "programming/crc32.h"
#include "programming/firmfl_core.h"

namespace {

// ---- images ------------------------------------------------------------------------------------------------------

struct ImageBuf {
    // h() points into the vector's storage, so it must be taken again after any resize. put stores
    // a little-endian word at a byte offset counted from the header's start.
    std::vector<u8> bytes;
    partimg_header* h() { return reinterpret_cast<partimg_header*>(bytes.data()); }
    u32 length() const { return static_cast<u32>(bytes.size()); }
    void put(size_t off, u32 v) { le32_put(bytes.data() + off, v); }
};

// A valid image with a body of `body` bytes; `extra` bytes of slack follow the body inside the image.
ImageBuf make_image(u32 body, u32 extra = 0) {
    // Body and slack bytes get the pattern i × 7 + 3, so a flipped byte changes the CRC. The CRC
    // covers only the `body` bytes, never the slack. Version and date are set nonzero, since zero
    // ones are refused.
    ImageBuf b;
    b.bytes.assign(PARTIMG_HEADER_SIZE + body + extra, 0);
    for (u32 i = 0; i < body + extra; ++i) b.bytes[PARTIMG_HEADER_SIZE + i] = static_cast<u8>(i * 7 + 3);
    b.put(HDR_CRC32, crc32(b.bytes.data() + PARTIMG_HEADER_SIZE, body));
    b.put(HDR_VER_NUM, 0x00010003);
    b.put(HDR_VER_DATE, 0x07e00304);
    b.put(HDR_IMG_LEN, body);
    b.put(HDR_MAGIC, PARTIMG_MAGIC);
    return b;
}

// One row holds an edit to a valid image, the code check_image must return, and whether the check
// got as far as computing the CRC.
struct CheckCase {
    const char* what;
    void (*edit)(ImageBuf&);
    int rc;
    bool crc_computed;
};

class ImageChecks : public testing::TestWithParam<CheckCase> {};

TEST_P(ImageChecks, FirstFailingTestDecides) {
    const CheckCase& c = GetParam();
    // 1000 body bytes plus 24 of slack put 1024 bytes after the header. img_len 1024 then reaches
    // the image end exactly, and 1025 lies one past it.
    ImageBuf img = make_image(1000, 24);
    c.edit(img);
    image_check r = check_image(img.h(), img.length());
    EXPECT_EQ(r.rc, c.rc) << c.what;
    EXPECT_EQ(r.crc_computed, c.crc_computed) << c.what;
}

// The rows fix the order of the tests: magic before version, version before date. A length past
// the image is refused with no CRC computed. img_len 0 still runs the CRC over an empty body,
// whose crc32 is 0, so only a stored 0 passes.
INSTANTIATE_TEST_SUITE_P(
    All, ImageChecks,
    testing::Values(
        CheckCase{"valid", [](ImageBuf&) {}, FLPROG_OK, true},
        CheckCase{"wrong magic and version 0: magic first, no CRC",
                  [](ImageBuf& b) { b.put(HDR_MAGIC, 0x12345678); b.put(HDR_VER_NUM, 0); }, FLPROG_ERR_MAGIC, false},
        CheckCase{"version 0", [](ImageBuf& b) { b.put(HDR_VER_NUM, 0); }, FLPROG_ERR_VER_NUM, false},
        CheckCase{"date 0", [](ImageBuf& b) { b.put(HDR_VER_DATE, 0); }, FLPROG_ERR_VER_DATE, false},
        CheckCase{"version and date 0: the version first",
                  [](ImageBuf& b) { b.put(HDR_VER_NUM, 0); b.put(HDR_VER_DATE, 0); }, FLPROG_ERR_VER_NUM, false},
        CheckCase{"body byte changed", [](ImageBuf& b) { b.bytes[PARTIMG_HEADER_SIZE + 999] ^= 1; },
                  FLPROG_ERR_CRC32, true},
        CheckCase{"img_len up to the image end is read",
                  [](ImageBuf& b) {
                      b.put(HDR_IMG_LEN, 1024);
                      b.put(HDR_CRC32, crc32(b.bytes.data() + PARTIMG_HEADER_SIZE, 1024));
                  },
                  FLPROG_OK, true},
        CheckCase{"img_len one byte past the image: refused before the CRC",
                  [](ImageBuf& b) { b.put(HDR_IMG_LEN, 1025); }, FLPROG_ERR_LENGTH, false},
        CheckCase{"img_len near 4 GiB", [](ImageBuf& b) { b.put(HDR_IMG_LEN, 0xffffff00); }, FLPROG_ERR_LENGTH,
                  false},
        CheckCase{"img_len 0 needs crc32 0",
                  [](ImageBuf& b) { b.put(HDR_IMG_LEN, 0); }, FLPROG_ERR_CRC32, true},
        CheckCase{"img_len 0 with crc32 0", [](ImageBuf& b) { b.put(HDR_IMG_LEN, 0); b.put(HDR_CRC32, 0); },
                  FLPROG_OK, true}));

// 255 bytes is under the header size. With the magic cleared too, 0x18 bytes still give LENGTH,
// not MAGIC, so size is checked before any header word. body_bytes_inside likewise counts 0.
TEST(ImageChecks, ImageShorterThanItsHeaderIsRefusedBeforeAnyHeaderWordIsRead) {
    ImageBuf img = make_image(0);
    EXPECT_EQ(check_image(img.h(), 255).rc, FLPROG_ERR_LENGTH);
    img.put(HDR_MAGIC, 0);
    EXPECT_EQ(check_image(img.h(), 0x18).rc, FLPROG_ERR_LENGTH) << "the magic lies past these bytes";
    EXPECT_EQ(body_bytes_inside(img.h(), 255), 0u);
}

// The result carries the body's CRC even on a mismatch: the true value, not the stored 0xdeadbeef.
TEST(ImageChecks, CrcMismatchReportsTheComputedValue) {
    ImageBuf img = make_image(64);
    u32 good = crc32(img.bytes.data() + PARTIMG_HEADER_SIZE, 64);
    img.put(HDR_CRC32, 0xdeadbeef);
    image_check r = check_image(img.h(), img.length());
    EXPECT_EQ(r.rc, FLPROG_ERR_CRC32);
    EXPECT_EQ(r.crc, good);
}

// The BST pair replaces the CRC and length words, and true is returned, only when img_len exceeds
// 2048 and both BST words are nonzero. At exactly 2048, or with either BST word 0, both header
// words stay.
TEST(BootStrapVariants, Variant0ReplacesCrcAndLengthOnlyAbove2048WithBothWords) {
    struct Case {
        const char* what;
        u32 img_len, bst_crc, bst_len;
        bool rewritten;
    } cases[] = {{"2048: no variants", 2048, 0x11111111, 100, false},
                 {"2049, both words", 2049, 0x11111111, 100, true},
                 {"above, crc 0", 4096, 0, 100, false},
                 {"above, length 0", 4096, 0x11111111, 0, false}};
    for (const Case& c : cases) {
        // 4096 bytes follow the header. The marker in the CRC word shows whether it was replaced.
        ImageBuf img = make_image(0, 4096);
        img.put(HDR_CRC32, 0xaaaaaaaa);
        img.put(HDR_IMG_LEN, c.img_len);
        img.put(HDR_BST_CRC32, c.bst_crc);
        img.put(HDR_BST_IMG_LEN, c.bst_len);
        EXPECT_EQ(bst_choose_variant0(img.h()), c.rewritten) << c.what;
        EXPECT_EQ(hdr_get(img.h(), HDR_CRC32), c.rewritten ? c.bst_crc : 0xaaaaaaaa) << c.what;
        EXPECT_EQ(hdr_get(img.h(), HDR_IMG_LEN), c.rewritten ? c.bst_len : c.img_len) << c.what;
    }
}

// The count is img_len clipped to the bytes after the header. With 50 bytes of slack, 100 stays
// 100 and 100000 is cut to 150.
TEST(BootStrapVariants, BodyBytesInsideStopsAtTheImageEnd) {
    ImageBuf img = make_image(100, 50);
    EXPECT_EQ(body_bytes_inside(img.h(), img.length()), 100u);
    img.put(HDR_IMG_LEN, 100000);
    EXPECT_EQ(body_bytes_inside(img.h(), img.length()), 150u);
}

// ---- partition table ---------------------------------------------------------------------------------------------

std::vector<u8> table_of(u8 fill) { return std::vector<u8>(PTB_SIZE, fill); }

// Every byte gets i × 13 + 1, so a cleared or rewritten byte stands out. Then each firmware
// entry's magic (entry byte 24) and the device-information magic are set.
std::vector<u8> valid_table() {
    std::vector<u8> t(PTB_SIZE);
    for (u32 i = 0; i < PTB_SIZE; ++i) t[i] = static_cast<u8>(i * 13 + 1);
    for (u32 id = 0; id < PTB_FW_ENTRIES; ++id) le32_put(&t[id * PTB_ENTRY_SIZE + 24], PTB_MAGIC);
    le32_put(&t[PTB_DEV_MAGIC_OFFSET], PTB_MAGIC);
    return t;
}

// An entry holds the header's CRC, version, date, length, load address and flag words in that
// order from byte 0, then the magic at byte 24.
TEST(PartitionTable, EntryCarriesTheHeaderWordsAndMagic) {
    ImageBuf img = make_image(10);
    img.put(HDR_MEM_ADDR, 0xc0000000);
    img.put(HDR_FLAG, 0x18);
    u8 e[PTB_ENTRY_SIZE];
    ptb_entry_from_header(e, img.h());
    const size_t words[] = {HDR_CRC32, HDR_VER_NUM, HDR_VER_DATE, HDR_IMG_LEN, HDR_MEM_ADDR, HDR_FLAG};
    for (u32 i = 0; i < 6; ++i) EXPECT_EQ(le32_get(e + 4 * i), hdr_get(img.h(), words[i])) << "word " << i;
    EXPECT_EQ(le32_get(e + 24), PTB_MAGIC);
}

TEST(PartitionTable, SanitizeLeavesAValidTableAlone) {
    auto t = valid_table();
    auto before = t;
    EXPECT_EQ(ptb_sanitize(t.data()), ptb_sanitize_result::clean);
    EXPECT_EQ(t, before);
}

// One broken entry magic makes sanitize clear every entry, not just entry 7. Entry bytes become 0,
// except each firmware entry's magic, which is rewritten. The device information, from its offset
// to the table end, is kept byte for byte.
TEST(PartitionTable, SanitizeKeepsDeviceInformationWhenItsMagicHolds) {
    auto t = valid_table();
    le32_put(&t[7 * PTB_ENTRY_SIZE + 24], 0);
    auto before = t;
    EXPECT_EQ(ptb_sanitize(t.data()), ptb_sanitize_result::kept_dev_info);
    for (u32 i = PTB_DEV_INFO_OFFSET; i < PTB_SIZE; ++i) ASSERT_EQ(t[i], before[i]) << "byte " << i;
    for (u32 id = 0; id < PTB_ENTRY_COUNT; ++id)
        for (u32 k = 0; k < PTB_ENTRY_SIZE; ++k) {
            u8 want = (id < PTB_FW_ENTRIES && k >= 24) ? static_cast<u8>(PTB_MAGIC >> (8 * (k - 24))) : 0;
            ASSERT_EQ(t[id * PTB_ENTRY_SIZE + k], want) << "entry " << id << " byte " << k;
        }
}

// Without a valid device-information magic, every byte is zeroed except the firmware entries'
// magic words. Entry 14 is valid afterwards.
TEST(PartitionTable, SanitizeClearsEverythingWithoutDeviceInformation) {
    auto t = table_of(0xff);
    EXPECT_EQ(ptb_sanitize(t.data()), ptb_sanitize_result::cleared);
    for (u32 i = 0; i < PTB_SIZE; ++i) {
        bool magic = i < PTB_FW_ENTRIES * PTB_ENTRY_SIZE && i % PTB_ENTRY_SIZE >= 24;
        if (!magic) {
            ASSERT_EQ(t[i], 0) << "byte " << i;
        }
    }
    EXPECT_TRUE(ptb_entry_valid(t.data(), 14));
    EXPECT_FALSE(ptb_dev_info_valid(t.data())) << "the device information magic is the writer's to set";
}

// Firmware entries get zero words and their magic, while entries past them stay 0xff and invalid.
// The device information is rebuilt with flag 1, the 15-character command line zero-padded up to
// the device magic, a valid magic, and zeros from its start to the flag. Bytes after it stay
// erased.
TEST(PartitionTable, RepairOfAnErasedTable) {
    auto t = table_of(0xff);
    ptb_repair(t.data());
    for (u32 id = 0; id < PTB_ENTRY_COUNT; ++id) {
        for (u32 k = 0; k < 24; ++k)
            ASSERT_EQ(t[id * PTB_ENTRY_SIZE + k], id < PTB_FW_ENTRIES ? 0 : 0xff) << "entry " << id;
        EXPECT_EQ(ptb_entry_valid(t.data(), id), id < PTB_FW_ENTRIES) << "entry " << id;
    }
    EXPECT_TRUE(ptb_dev_info_valid(t.data()));
    EXPECT_EQ(t[PTB_PARAM_FLAG_OFFSET], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(&t[PTB_CMDLINE_OFFSET]), "dcf_itm=disable");
    for (u32 i = PTB_CMDLINE_OFFSET + 15; i < PTB_DEV_MAGIC_OFFSET; ++i) ASSERT_EQ(t[i], 0) << "byte " << i;
    for (u32 i = PTB_DEV_INFO_OFFSET; i < PTB_PARAM_FLAG_OFFSET; ++i) ASSERT_EQ(t[i], 0) << "byte " << i;
    for (u32 i = PTB_DEV_INFO_OFFSET + PTB_DEV_INFO_SIZE; i < PTB_SIZE; ++i) ASSERT_EQ(t[i], 0xff) << "byte " << i;
}

// Unlike sanitize, repair rewrites only the broken entry. Its 24 word bytes become 0 and its magic
// is set; every other byte is unchanged.
TEST(PartitionTable, RepairOfOneBadEntryTouchesOnlyIt) {
    auto t = valid_table();
    le32_put(&t[7 * PTB_ENTRY_SIZE + 24], 0x1234);
    auto before = t;
    ptb_repair(t.data());
    for (u32 i = 0; i < PTB_SIZE; ++i) {
        bool in7 = i >= 7 * PTB_ENTRY_SIZE && i < 8 * PTB_ENTRY_SIZE;
        if (!in7) {
            ASSERT_EQ(t[i], before[i]) << "byte " << i;
        }
    }
    for (u32 k = 0; k < 24; ++k) EXPECT_EQ(t[7 * PTB_ENTRY_SIZE + k], 0);
    EXPECT_TRUE(ptb_entry_valid(t.data(), 7));
}

// The flag becomes 1 and the command line is zero-padded to its limit. The byte at 0x7a1 is left
// with the 0xab fill.
TEST(PartitionTable, DevParamLeavesByte7a1) {
    auto t = table_of(0xab);
    flprog_get_dev_param(t.data());
    EXPECT_EQ(t[PTB_PARAM_FLAG_OFFSET], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&t[PTB_CMDLINE_OFFSET]), 15), "dcf_itm=disable");
    for (u32 i = PTB_CMDLINE_OFFSET + 15; i < PTB_CMDLINE_OFFSET + PTB_CMDLINE_LIMIT; ++i) ASSERT_EQ(t[i], 0);
    EXPECT_EQ(t[0x7a1], 0xab);
}

// A block read in place of the table counts only when it holds one: an erased block does not, nor one whose only
// magic words are in entries the program never writes.
TEST(PartitionTable, HoldsTableByAnyFirmwareEntryMagic) {
    // Entry 20 and the device-information magic alone do not count; one firmware entry's magic,
    // here entry 14's, does.
    auto t = table_of(0xff);
    EXPECT_FALSE(ptb_holds_table(t.data())) << "erased";
    le32_put(&t[20 * PTB_ENTRY_SIZE + 24], PTB_MAGIC);
    le32_put(&t[PTB_DEV_MAGIC_OFFSET], PTB_MAGIC);
    EXPECT_FALSE(ptb_holds_table(t.data())) << "entry 20 and the device information only";
    le32_put(&t[14 * PTB_ENTRY_SIZE + 24], PTB_MAGIC);
    EXPECT_TRUE(ptb_holds_table(t.data())) << "entry 14";
    EXPECT_TRUE(ptb_holds_table(valid_table().data()));
}

// ---- whole-firmware file -----------------------------------------------------------------------------------------

TEST(WholeFirmwareFile, AnImageCountsOnlyWhenItLiesInsideTheFile) {
    // Begin offsets are read from the word table at 0 and end offsets from the one at 0x80, both
    // indexed by slot (5 here). An image counts when at least a 0x100-byte header fits and its end
    // lies in the file. An end below begin is refused, even when the difference looks valid.
    // length is end - begin as an unsigned word, even when refused.
    struct Case {
        const char* what;
        u32 begin, end, file_len;
        bool inside;
    };
    const Case cases[] = {
        {"header and body", 0x100, 0x300, 0x1000, true},
        {"header alone", 0x100, 0x200, 0x1000, true},
        {"ends at the end of the file", 0xe00, 0x1000, 0x1000, true},
        {"absent (begin = end = 0)", 0, 0, 0x1000, false},
        {"one byte short of a header", 0x100, 0x1ff, 0x1000, false},
        {"ends one byte past the file", 0xe00, 0x1001, 0x1000, false},
        {"end a little below begin", 0x400, 0x300, 0x1000, false},
        // end - begin = 0x7fffff00: a header's worth, positive as a signed length, and the end inside the file
        {"end far below begin", 0x80000200, 0x100, 0x1000, false},
        {"begin past the file, end below it", 0x2000, 0x100, 0x1000, false},
    };
    for (const Case& c : cases) {
        std::vector<u8> file(0x1000, 0);
        le32_put(&file[4 * 5], c.begin);
        le32_put(&file[0x80 + 4 * 5], c.end);
        fw_file_image img = fw_file_image_of(file.data(), c.file_len, 5);
        EXPECT_EQ(img.inside, c.inside) << c.what;
        EXPECT_EQ(img.begin, c.begin) << c.what;
        EXPECT_EQ(img.length, c.end - c.begin) << c.what;
    }
}

// The two tables take the first 0x100 bytes. With begin 0 and end 0x100, slot 3 names the tables
// themselves, and that still counts. A file one byte shorter holds nothing, with length 0. Slot
// 32's begin word would lie at 0x80, inside the end table.
TEST(WholeFirmwareFile, AFileShorterThanItsTablesHoldsNoImage) {
    std::vector<u8> file(0x100, 0);
    le32_put(&file[0x80 + 4 * 3], 0x100);  // hal: the tables themselves read as a header
    EXPECT_TRUE(fw_file_image_of(file.data(), 0x100, 3).inside);
    fw_file_image img = fw_file_image_of(file.data(), 0xff, 3);
    EXPECT_FALSE(img.inside);
    EXPECT_EQ(img.length, 0u);
    EXPECT_FALSE(fw_file_image_of(file.data(), 0x100, 32).inside) << "no slot past the tables";
}

// ---- meta block --------------------------------------------------------------------------------------------------

const char* const NAMES[20] = {"bst", "ptb", "bld", "hal", "pba", "pri", "sec", "bak", "rmd", "rom",
                               "dsp", "lnx", "swp", "add", "adc", "raw", "stg2", "stg", "prf", "cal"};

// The 0xee fill shows any byte meta_build leaves unwritten. cal ends at block 2046 (2037 + 9),
// leaving the top two blocks out of every record.
std::vector<u8> example_meta() {
    // Single-bank NAND of 2048 blocks of 64 x 2048-byte pages, no bad blocks.
    u32 start[20] = {0, 1, 3, 5, 0, 7, 0, 0, 0, 71, 151, 0, 0, 0, 0, 183, 0, 255, 2030, 2037};
    u32 count[20] = {1, 2, 2, 2, 0, 64, 0, 0, 0, 80, 32, 0, 0, 0, 0, 72, 0, 1775, 7, 9};
    u32 dev[20];
    for (u32& d : dev) d = 1;
    std::vector<u8> m(META_SIZE, 0xee);
    meta_build(m.data(), NAMES, start, count, dev);
    return m;
}

// 20 records of 16 bytes (start, count, 8-byte zero-padded name) fill up to 0x140, where the magic
// sits. 20 device words run from 0x144 to 0x194, then zeros to 0x224. The CRC of bytes 0..0x223 is
// at 0x224, with zeros after it.
TEST(MetaBlock, FieldsByOffset) {
    auto m = example_meta();
    EXPECT_EQ(le32_get(&m[16 * 1]), 1u);
    EXPECT_EQ(le32_get(&m[16 * 1 + 4]), 2u);
    EXPECT_EQ(std::memcmp(&m[16 * 1 + 8], "ptb\0\0\0\0\0", 8), 0);
    EXPECT_EQ(le32_get(&m[16 * 17]), 255u);
    EXPECT_EQ(le32_get(&m[16 * 17 + 4]), 1775u);
    EXPECT_EQ(std::memcmp(&m[16 * 16 + 8], "stg2\0\0\0\0", 8), 0);
    EXPECT_EQ(le32_get(&m[0x140]), META_MAGIC);
    for (u32 id = 0; id < 20; ++id) EXPECT_EQ(le32_get(&m[0x144 + 4 * id]), 1u);
    for (u32 i = 0x194; i < 0x224; ++i) ASSERT_EQ(m[i], 0) << i;
    EXPECT_EQ(le32_get(&m[0x224]), crc32(m.data(), 0x224));
    for (u32 i = 0x228; i < META_SIZE; ++i) ASSERT_EQ(m[i], 0) << i;
    EXPECT_TRUE(meta_valid(m.data()));
}

// A record is used only from a block that checks out, for an id under 20, and when start + count
// fits the device. cal's 2037 + 9 = 2046 fits 2048 blocks but not 2040. An erased block does not
// check out.
TEST(MetaBlock, RecordsAreUsedOnlyWhenBlockAndRangeCheckOut) {
    auto good = example_meta();
    u32 s = 0, c = 0;
    EXPECT_TRUE(meta_record(good.data(), 19, 2048, &s, &c));
    EXPECT_EQ(s, 2037u);
    EXPECT_EQ(c, 9u);
    EXPECT_FALSE(meta_record(good.data(), 19, 2040, &s, &c)) << "range past the device";
    EXPECT_FALSE(meta_record(good.data(), 20, 2048, &s, &c)) << "id outside the records";

    std::vector<u8> erased(META_SIZE, 0xff);
    EXPECT_FALSE(meta_record(erased.data(), 15, 2048, &s, &c)) << "erased area";

    auto bad_crc = good;
    bad_crc[0x10] ^= 1;
    EXPECT_FALSE(meta_record(bad_crc.data(), 1, 2048, &s, &c)) << "CRC mismatch";

    // A block whose CRC holds but whose range wraps.
    u32 start[20] = {}, count[20] = {}, dev[20] = {};
    // 0xfffffff0 + 0x20 wraps to 0x10, which a plain end ≤ total test would pass, yet the record
    // must be refused. The all-zero record 17 is a valid empty range.
    start[18] = 0xfffffff0;
    count[18] = 0x20;
    std::vector<u8> wraps(META_SIZE);
    meta_build(wraps.data(), NAMES, start, count, dev);
    EXPECT_FALSE(meta_record(wraps.data(), 18, 2048, &s, &c));
    EXPECT_TRUE(meta_record(wraps.data(), 17, 2048, &s, &c)) << "an empty record is a valid range";
}

// ---- programming log ---------------------------------------------------------------------------------------------

TEST(ProgrammingLog, NamesGoIntoEveryRecordAndNothingElse) {
    // Records of 20 bytes run from 0x104 to 0x294, with the status at byte 4 and the name at byte
    // 12. Record 15's status is at 0x234 and name 16 at 0x250. set_names must leave the status and
    // every byte outside the names as they were.
    fw_prog_log_t log;
    std::memset(&log, 0, sizeof log);
    log.record[15].status = FLPROG_ERR_RAW_SPACE;
    prog_log_set_names(&log, NAMES);
    const u8* p = reinterpret_cast<const u8*>(&log);
    EXPECT_EQ(std::memcmp(p + 0x104 + 12, "bst\0\0\0\0\0", 8), 0);
    EXPECT_EQ(std::memcmp(p + 0x104 + 20 * 16 + 12, "stg2\0\0\0\0", 8), 0);
    EXPECT_EQ(static_cast<s32>(le32_get(p + 0x234)), FLPROG_ERR_RAW_SPACE);
    for (u32 i = 0; i < 0x104; ++i) ASSERT_EQ(p[i], 0);
    for (u32 i = 0x294; i < FW_PROG_LOG_SIZE; ++i) ASSERT_EQ(p[i], 0);
}

// ---- media-partition layout --------------------------------------------------------------------------------------

TEST(MediaLayout, ZoneReserve) {
    // There is one zone per started thousand blocks: 1000 gives 1, 1001 gives 2, 2171 gives 3.
    struct Case {
        u32 blocks, minimum, zones, reserve;
    } cases[] = {{1000, 24, 1, 24}, {1001, 24, 2, 24}, {1775, 24, 2, 24}, {4, 5, 1, 5},
                 {48, 24, 1, 24},   {384, 24, 1, 24},  {2171, 24, 3, 24}, {5000, 5, 5, 24}};
    for (const Case& c : cases) {
        zone_reserve z = calc_zone_reserve(c.blocks, c.minimum);
        EXPECT_EQ(z.zones, c.zones) << c.blocks;
        EXPECT_EQ(z.reserve, c.reserve) << c.blocks;
    }
}

// Bad blocks by kind: 1 factory, 2 late.
struct Flash {
    // The first callback answers bad of either kind, the second factory bad only. Both log every
    // block asked, so the test can check none lies outside the device.
    std::map<u32, int> kinds;
    std::vector<u32> asked;
    u32 total = 0;
    layout_blocks oracle() {
        return {this,
                [](void* c, u32 b) {
                    auto* f = static_cast<Flash*>(c);
                    f->asked.push_back(b);
                    return f->kinds.count(b) > 0;
                },
                [](void* c, u32 b) {
                    auto* f = static_cast<Flash*>(c);
                    f->asked.push_back(b);
                    auto it = f->kinds.find(b);
                    return it != f->kinds.end() && it->second == 1;
                }};
    }
};

// An expected outcome holds the failure kind, the count reported missing, and the raw, stg, prf
// and cal ranges. The stg2 slot is always expected empty.
struct LayoutCase {
    const char* what;
    u32 total, used, block_bytes;
    std::map<u32, int> bad;
    layout_failure failure;
    u32 missing;
    mp_range raw, stg, prf, cal;
};

class Layout : public testing::TestWithParam<LayoutCase> {};

TEST_P(Layout, Ranges) {
    const LayoutCase& c = GetParam();
    Flash f;
    f.kinds = c.bad;
    f.total = c.total;
    media_layout L = compute_media_layout(c.total, c.used, c.block_bytes, f.oracle());
    EXPECT_EQ(L.failure, c.failure) << c.what;
    EXPECT_EQ(L.missing, c.missing) << c.what;
    auto eq = [&](const mp_range& got, const mp_range& want, const char* name) {
        EXPECT_EQ(got.start, want.start) << c.what << ": " << name;
        EXPECT_EQ(got.count, want.count) << c.what << ": " << name;
    };
    eq(L.part[0], c.raw, "raw");
    eq(L.part[1], {0, 0}, "stg2");
    eq(L.part[2], c.stg, "stg");
    eq(L.part[3], c.prf, "prf");
    eq(L.part[4], c.cal, "cal");
    for (u32 b : f.asked) EXPECT_LT(b, c.total) << c.what << ": asked about a block outside the device";
}

// 64 pages of 2048 bytes make 131072; 32 pages of 512 make 16384.
constexpr u32 N2K = 131072, N512 = 16384;
constexpr auto NONE = layout_failure::none;

// First row: raw takes 72 blocks from 183 to 255. prf (7) and cal (9) end at 2046, below the top
// two blocks, and stg fills 255..2029 with 1775. A late-bad top block moves prf and cal down one
// and shrinks stg. A factory-bad block at 183 or inside cal adds a block to that range; a late one
// inside cal changes nothing.
INSTANTIATE_TEST_SUITE_P(
    All, Layout,
    testing::Values(
        LayoutCase{"2048 x 64 x 2048, used 183", 2048, 183, N2K, {}, NONE, 0,
                   {183, 72}, {255, 1775}, {2030, 7}, {2037, 9}},
        LayoutCase{"512 x 32, 4096 blocks, used 1457", 4096, 1457, N512, {}, NONE, 0,
                   {1457, 408}, {1865, 2170}, {4036, 21}, {4057, 37}},
        LayoutCase{"top block bad (late): reserve 3", 2048, 183, N2K, {{2047, 2}}, NONE, 0,
                   {183, 72}, {255, 1773}, {2029, 7}, {2036, 9}},
        LayoutCase{"factory-bad block inside cal: cal grows", 2048, 183, N2K, {{2040, 1}}, NONE, 0,
                   {183, 72}, {255, 1773}, {2029, 7}, {2036, 10}},
        LayoutCase{"late block inside cal: nothing changes", 2048, 183, N2K, {{2040, 2}}, NONE, 0,
                   {183, 72}, {255, 1775}, {2030, 7}, {2037, 9}},
        LayoutCase{"factory-bad block at used: raw grows", 2048, 183, N2K, {{183, 1}}, NONE, 0,
                   {183, 73}, {256, 1774}, {2030, 7}, {2037, 9}},
        LayoutCase{"firmware ends at the table reserve: Exceed 0", 2048, 2046, N2K, {}, layout_failure::no_space, 0,
                   {0, 0}, {0, 0}, {0, 0}, {0, 0}},
        LayoutCase{"cal overlaps the firmware: keeps its range", 2048, 2040, N2K, {}, layout_failure::cal, 3,
                   {0, 0}, {0, 0}, {0, 0}, {2037, 9}},
        LayoutCase{"prf overlaps", 2048, 2033, N2K, {}, layout_failure::prf, 3, {0, 0}, {0, 0}, {2030, 7},
                   {2037, 9}},
        LayoutCase{"raw reaches prf", 2048, 1960, N2K, {}, layout_failure::raw, 2, {1960, 72}, {0, 0}, {2030, 7},
                   {2037, 9}},
        LayoutCase{"raw ends at prf: no stg", 2048, 1958, N2K, {}, NONE, 0, {1958, 72}, {0, 0}, {2030, 7},
                   {2037, 9}},
        LayoutCase{"stg no larger than its reserve", 2048, 1934, N2K, {}, NONE, 0, {1934, 72}, {0, 0}, {2030, 7},
                   {2037, 9}},
        // A device too small for cal: end - count would wrap below block 0.
        LayoutCase{"cal larger than the room left", 10, 2, N2K, {}, layout_failure::cal, 3, {0, 0}, {0, 0}, {0, 0},
                   {0, 0}},
        LayoutCase{"cal fits the device but overlaps", 12, 2, N2K, {}, layout_failure::cal, 1, {0, 0}, {0, 0},
                   {0, 0}, {1, 9}},
        LayoutCase{"prf larger than the room left", 17, 2, N2K, {}, layout_failure::prf, 3, {0, 0}, {0, 0}, {0, 0},
                   {6, 9}},
        LayoutCase{"every block bad: no room at all", 64, 10, N2K,
                   [] {
                       // With every block factory bad nothing fits, and all 10 used blocks are
                       // reported missing.
                       std::map<u32, int> m;
                       for (u32 b = 0; b < 64; ++b) m[b] = 1;
                       return m;
                   }(),
                   layout_failure::no_space, 10, {0, 0}, {0, 0}, {0, 0}, {0, 0}},
        LayoutCase{"growth walk runs off the bottom of the device", 40, 1, N2K,
                   [] {
                       // Blocks 0..36 factory bad leave only 37..39 good. Growing cal downward
                       // over them would pass below block 0, and the asked-block check catches any
                       // wrapped query.
                       std::map<u32, int> m;
                       for (u32 b = 0; b < 37; ++b) m[b] = 1;
                       return m;
                   }(),
                   layout_failure::cal, 9, {0, 0}, {0, 0}, {0, 0}, {0, 0}},
        LayoutCase{"no geometry", 2048, 183, 0, {}, layout_failure::no_space, 183, {0, 0}, {0, 0}, {0, 0},
                   {0, 0}}));

}  // namespace
