// The records a run keeps on the flash: the partition table read, repaired and rewritten after each image, the
// meta block with the media-partition layout behind it, decoded from the model's flash field by field; media
// partitions that do not fit (result-block words, report lines and the single "failed!!" line).
#include <gtest/gtest.h>

#include <random>

#include "tests/support/firmware.h"
#include "tests/support/programmer.h"

using namespace sim;
using namespace test;

namespace {

// Returns every block number from first to last, both included, in ascending order; block_run(184,
// 2045) gives the 1862 blocks of the "cal does not fit" case, and first > last gives an empty
// list.
std::vector<u32> block_run(u32 first, u32 last) {
    std::vector<u32> v;
    for (u32 b = first; b <= last; ++b) v.push_back(b);
    return v;
}

// ---- the table found on the flash ------------------------------------------------------------------------------

struct TableCase {
    // The case's name: PrintTo prints it in failure messages, and the name generator below turns
    // it into the test's name.
    const char* what;
    friend void PrintTo(const TableCase& c, std::ostream* os) { *os << c.what; }
    void (*edit)(std::vector<u8>& table);  // the 4096 bytes stored in block 1 before the run
    std::string lines;                     // printed after the boot strap image's programming
    bool keeps_dev_info;                   // bytes 0x380.. as stored survive
};

class StoredTable : public testing::TestWithParam<TableCase> {};

// A first run on fresh flash leaves a valid table, saved to a file; a second board loads that
// file, has its stored table in block 1 altered by the case, and must repair and rewrite it while
// programming.
TEST_P(StoredTable, Repaired) {
    const TableCase& c = GetParam();
    TempMedia media("flash.nand");
    const std::string& file = media.path();
    {
        auto first = board_for(firmware());
        ASSERT_TRUE(run_ok(*first));
        first->nand().save(file);
    }
    auto b = board_for(firmware(), {}, file);
    auto imgs = linked_images(*b);
    std::vector<u8> stored = ptb_of(b->nand(), 1);
    // These two bytes are set before the case's edit, so an edit that wipes or scrambles the table
    // also wipes them.
    stored[0x380] = 0x42;  // device information this program does not interpret
    stored[0x900] = 0x5a;  // and a byte past it
    c.edit(stored);
    // The 4096-byte table takes two pages, and each page is written back into block 1 separately.
    for (u32 p = 0; p < 2; ++p)
        store_page(b->nand(), 1, p, std::vector<u8>(stored.begin() + p * PAGE, stored.begin() + (p + 1) * PAGE));
    ASSERT_TRUE(run_ok(*b));

    std::string bst = image_section(b->console(), "bst");
    // The case's lines must sit exactly between the final progress line and "program ok"; for
    // "valid" they are empty, so those two must be adjacent.
    EXPECT_NE(bst.find("progress: 100%\r" + c.lines + "\r\nprogram ok\r\n"), std::string::npos) << c.what << "\n" << bst;
    expect_all_succeeded(b->result_block(), imgs);
    std::vector<u8> t = ptb_of(b->nand(), 1);
    // There are 15 entries of 28 bytes each: six words copied from the linked image's header, or
    // zero for ids with no image, then the magic at byte 24. Entry 7, for example, spans bytes 196
    // to 223 and has its magic at 220.
    for (u32 id = 0; id < 15; ++id) {
        auto it = imgs.find(id);
        for (u32 w = 0; w < 6; ++w)
            EXPECT_EQ(le32(&t[28 * id + 4 * w]), it != imgs.end() ? it->second.word(4 * w) : 0u) << c.what << " entry " << id;
        EXPECT_EQ(le32(&t[28 * id + 24]), PTB_MAGIC) << c.what << " entry " << id;
    }
    // This is the magic of the device information; the third case flips its second byte, at 0x88b.
    EXPECT_EQ(le32(&t[0x88a]), PTB_MAGIC) << c.what;
    EXPECT_EQ(t[0x3a1], 1) << c.what;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&t[0x3a2])), "dcf_itm=disable") << c.what;
    // The stored bytes survive only when the device-information magic was intact. The "one entry"
    // case keeps them; the cases that break that magic, erase the table or randomise it must leave
    // zeros.
    EXPECT_EQ(t[0x380], c.keeps_dev_info ? 0x42 : 0) << c.what;
    EXPECT_EQ(t[0x900], c.keeps_dev_info ? 0x5a : 0) << c.what;
    // 2048 bytes from byte 4096 of block 1, read as the meta block; its CRC must hold after the
    // rewrite.
    Meta m(block_bytes(b->nand(), 1, 4096, 2048));
    EXPECT_TRUE(m.crc_ok) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    All, StoredTable,
    testing::Values(
        TableCase{"valid", [](std::vector<u8>&) {}, "", true},
        TableCase{"one entry without its magic",
                  [](std::vector<u8>& t) { t[28 * 7 + 24] = 0; },
                  "PTB on flash is outdated, sanitizing ...\r\nkeep net device info ...\r\n", true},
        TableCase{"entries and device information without magic",
                  [](std::vector<u8>& t) {
                      // Flipping byte 25 breaks the magic of entry 3, which starts at byte 84.
                      t[28 * 3 + 25] ^= 0xff;
                      t[0x88b] ^= 0xff;
                  },
                  "PTB on flash is outdated, sanitizing ...\r\n", false},
        TableCase{"erased", [](std::vector<u8>& t) { std::fill(t.begin(), t.end(), 0xff); },
                  "PTB on flash is outdated, sanitizing ...\r\n", false},
        TableCase{"random bytes",
                  [](std::vector<u8>& t) {
                      // The fixed seed gives the same bytes on every run, so any failure can be
                      // reproduced.
                      std::mt19937 rng(7);
                      for (auto& x : t) x = static_cast<u8>(rng());
                  },
                  "PTB on flash is outdated, sanitizing ...\r\n", false}),
    [](const testing::TestParamInfo<TableCase>& i) {
        // Test names may hold only letters, digits and underscores, so "one entry without its
        // magic" becomes "one_entry_without_its_magic".
        std::string n = i.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// ---- media partitions ----------------------------------------------------------------------------------------------

struct MediaCase {
    const char* what;
    friend void PrintTo(const MediaCase& c, std::ostream* os) { *os << c.what; }
    // Factory-bad blocks the board starts with.
    std::vector<u32> bad;
    MediaRanges media;
    u32 failed;        // id of the partition that did not fit, or 0
    std::string lines;  // its warning lines, printed after every table write
};

class MediaPartitions : public testing::TestWithParam<MediaCase> {};

TEST_P(MediaPartitions, LayoutAndMarks) {
    const MediaCase& c = GetParam();
    auto b = board_for(firmware(), c.bad);
    auto imgs = linked_images(*b);
    ASSERT_TRUE(run_ok(*b)) << c.what;
    auto bad = as_set(c.bad);
    // The table and meta block are read from whichever of blocks 1 and 2 is found good first.
    u32 ptb = first_good_ptb_block(b->nand(), {1, 2});
    expect_meta(Meta(block_bytes(b->nand(), ptb, 4096, 2048)), bad, c.media);

    const std::string& con = b->console();
    HostResult r = b->result_block();
    EXPECT_EQ(r.failed_image_mask, 0u) << c.what;
    for (const auto& [id, img] : imgs) EXPECT_EQ(r.part_status[id], static_cast<u32>(img.bytes.size())) << c.what;
    // Expected result-block words and log statuses, for the ids that a case here names as failed;
    // ids 16 and 17 never fail, so at() is never reached for them.
    const std::map<u32, u32> words = {{15, 0x0b600000}, {18, 0x0b040000}, {19, 0x0b080000}};
    const std::map<u32, s32> log_status = {{15, -23}, {18, -25}, {19, -26}};
    const u32 log = b->symbol("fw_prog_log");
    // Ids 15 to 19 must show zero in both the result word and the log status, except the one that
    // did not fit.
    for (u32 id = 15; id < 20; ++id) {
        EXPECT_EQ(r.part_status[id], id == c.failed ? words.at(id) : 0u) << c.what << ": " << PART_NAME[id];
        EXPECT_EQ(static_cast<s32>(b->read32(log + 0x104 + 20 * id + 4)), id == c.failed ? log_status.at(id) : 0)
            << c.what << ": log status of " << PART_NAME[id];
    }

    std::string closing = "\r\n\t- Program Terminated -\r\n";
    // The report runs from its header line to the end of the console.
    std::string report = con.substr(con.find("\r\n------ Report ------\r\n"));
    if (c.failed) {
        // Once per table write: after each of the six images.
        size_t n = 0;
        // This counts non-overlapping occurrences by resuming the search past each match; one is
        // expected per image, since the table is written after each of them.
        for (size_t at = 0; (at = con.find(c.lines, at)) != std::string::npos; at += c.lines.size()) ++n;
        EXPECT_EQ(n, imgs.size()) << c.what;
        std::string name = PART_NAME[c.failed];
        EXPECT_NE(report.find("dsp:\tsuccess\r\n" + name + ":\t*** FAILED! ***\r\n"), std::string::npos) << report;
        // The tail is the closing text plus 13 characters ("\r\n" and ":\tfailed!!\n") plus the
        // name; for "cal" that is the closing text plus 16 characters.
        EXPECT_EQ(report.substr(report.size() - closing.size() - name.size() - 13),
                  "\r\n" + name + ":\tfailed!!\n" + closing)
            << c.what;
    } else {
        EXPECT_EQ(con.find("Partition overlapped"), std::string::npos) << c.what;
        // With nothing failing, the report must be exactly the six success lines followed by the
        // closing line.
        EXPECT_EQ(report, "\r\n------ Report ------\r\nbst:\tsuccess\r\nbld:\tsuccess\r\nhal:\tsuccess\r\n"
                          "pri:\tsuccess\r\nrom:\tsuccess\r\ndsp:\tsuccess\r\n" + closing)
            << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, MediaPartitions,
    testing::Values(
        MediaCase{"top block bad", {2047}, {{183, 72}, {255, 1773}, {2029, 7}, {2036, 9}}, 0, ""},
        MediaCase{"factory-bad blocks inside cal and raw", {184, 2040},
                  {{183, 73}, {256, 1772}, {2029, 7}, {2036, 10}}, 0, ""},
        // cal grows down over 1862 factory-bad blocks into the firmware partitions.
        MediaCase{"cal does not fit", block_run(184, 2045), {{0, 0}, {0, 0}, {0, 0}, {175, 1871}}, 19,
                  "Need 8 more blocks (1048576 bytes) for CAL partition.\r\nWarning: Partition overlapped!!\r\n"},
        MediaCase{"prf does not fit", block_run(198, 2045), {{0, 0}, {0, 0}, {182, 7}, {189, 1857}}, 18,
                  "Need 1 more blocks (131072 bytes) for PRF partition.\r\nWarning: Partition overlapped!!\r\n"},
        MediaCase{"raw reaches prf", block_run(190, 1975), {{183, 1858}, {0, 0}, {2030, 7}, {2037, 9}}, 15,
                  "Need 11 more blocks (1441792 bytes) for RAW partition.\r\nWarning: Partition overlapped!!\r\n"}),
    [](const testing::TestParamInfo<MediaCase>& i) {
        // The same name cleaning as for the stored-table cases.
        std::string n = i.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

}  // namespace
