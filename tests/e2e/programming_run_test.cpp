// Whole programming runs on the emulated board with an S34ML02G1: the exact console transcript, the host result
// block and the flash that the run leaves, for the sample images on clean and faulty flash, refused images, boot
// strap variants and a second run on the flash of the first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/support/firmware.h"
#include "tests/support/programmer.h"

using namespace sim;
using namespace test;

namespace {

// The factory-bad blocks of `make run`: the first block of ptb, one block each inside bld, pri, rom and the
// media area.
const std::vector<u32> MAKE_RUN_BAD = {1, 4, 9, 75, 2040};
constexpr u32 NONE = 0xff, ALL = 0xfe;

// ---- sample images on a fresh flash ------------------------------------------------------------------------------

TEST(SampleRun, CleanFlash) {
    auto b = board_for(firmware());
    auto imgs = linked_images(*b);
    ASSERT_EQ(imgs.size(), 6u);
    ASSERT_TRUE(run_ok(*b));
    expect_golden("clean_run.txt", b->console());
    expect_all_succeeded(b->result_block(), imgs);
    expect_images_on_flash(*b, imgs, {});

    NandFlash& f = b->nand();
    EXPECT_EQ(first_good_ptb_block(f, {1, 2}), 1u);
    expect_table(ptb_of(f, 1), imgs);
    expect_meta(Meta(block_bytes(f, 1, 4096, 2048)), {}, {{183, 72}, {255, 1775}, {2030, 7}, {2037, 9}});
    expect_bad_block_table(f, {}, {});
    EXPECT_EQ(f.main(1, 3), std::vector<u8>(PAGE, 0xff)) << "the log stays in memory";
    EXPECT_TRUE(f.erased(2)) << "the second ptb block is erased by every table write";

    // The programming log in memory: each programmed image started, its table read fine, no failure.
    std::vector<u8> log = b->read_bytes(b->symbol("fw_prog_log"), 2048);
    for (u32 id = 0; id < 20; ++id) {
        const u8* rec = &log[0x104 + 20 * id];
        EXPECT_EQ(le32(rec), imgs.count(id) ? 1u : 0u) << PART_NAME[id];
        EXPECT_EQ(le32(rec + 4), 0u) << PART_NAME[id];
        EXPECT_EQ(le32(rec + 8), 0u) << PART_NAME[id];
    }
}

// Every good block of a partition past the block that completes its image is erased, however many there are:
// old data there would pass for part of the partition to a reader.
TEST(SampleRun, OldDataPastTheImagesIsErased) {
    auto b = board_for(firmware());
    auto imgs = linked_images(*b);
    NandFlash& f = b->nand();
    // bld (blocks 3-4) ends in block 3, pri (7-70) in block 16.
    const std::vector<u8> old(PAGE, 0x5a);
    for (auto [block, page] : {std::pair<u32, u32>{4, 0}, {30, 7}, {69, 63}}) store_page(f, block, page, old);
    ASSERT_TRUE(run_ok(*b));
    expect_all_succeeded(b->result_block(), imgs);
    for (u32 block : {4u, 30u, 69u}) EXPECT_TRUE(f.erased(block)) << "block " << block;
    expect_images_on_flash(*b, imgs, {});
}

TEST(SampleRun, FactoryBadBlocksInsideThePartitions) {
    auto b = board_for(firmware(), MAKE_RUN_BAD);
    auto imgs = linked_images(*b);
    ASSERT_TRUE(run_ok(*b));
    expect_golden("bad_blocks_run.txt", b->console());
    expect_all_succeeded(b->result_block(), imgs);
    auto bad = as_set(MAKE_RUN_BAD);
    expect_images_on_flash(*b, imgs, bad);

    NandFlash& f = b->nand();
    ASSERT_EQ(first_good_ptb_block(f, {1, 2}), 2u) << "block 1 is factory bad";
    expect_table(ptb_of(f, 2), imgs);
    // pri grows over block 9 and rom over block 75, so the firmware takes 185 blocks; cal grows over block 2040.
    expect_meta(Meta(block_bytes(f, 2, 4096, 2048)), bad, {{185, 72}, {257, 1771}, {2029, 7}, {2036, 10}});
    expect_bad_block_table(f, bad, {});
}

// ---- faults while programming ------------------------------------------------------------------------------------

struct FaultCase {
    const char* what;
    friend void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }
    std::vector<std::string> faults;
    std::vector<std::string> lines;  // console lines, in this order
    u32 failed_id;                   // NONE: every image succeeds; ALL: every image fails with rc
    int rc;
    u32 marked;                       // block whose late markers must be set, or 0
    std::set<u32> late;               // blocks the bad block table must hold as late-developed bad
};

class Faults : public testing::TestWithParam<FaultCase> {};

TEST_P(Faults, LinesResultAndFlash) {
    const FaultCase& c = GetParam();
    BoardConfig cfg;
    for (const auto& s : c.faults) parse_nand_fault(s, NAND_S34ML02G1, 1, cfg.nand.faults);
    auto b = std::make_unique<Board>(firmware(), cfg);
    auto imgs = linked_images(*b);
    ASSERT_TRUE(run_ok(*b)) << c.what;
    const std::string& con = b->console();
    size_t at = 0;
    for (const auto& l : c.lines) {
        size_t f = con.find(l, at);
        ASSERT_NE(f, std::string::npos) << c.what << ": no \"" << l << "\" after byte " << at << "\n" << con;
        at = f + l.size();
    }
    HostResult r = b->result_block();
    for (const auto& [id, img] : imgs) {
        int rc = id == c.failed_id || c.failed_id == ALL ? c.rc : 0;
        u32 code = static_cast<u32>(rc < 0 ? -rc : rc);
        EXPECT_EQ(r.part_status[id], (static_cast<u32>(img.bytes.size()) & 0xffffff) | code << 24)
            << c.what << ": " << PART_NAME[id];
    }
    EXPECT_EQ(r.failed_image_mask, c.rc == -6 ? 1u << c.failed_id : 0u) << c.what;
    // The log in memory: every image started; a failed programming is counted, and its status is the result of the
    // table read that followed it (0), not the programming's.
    std::vector<u8> log = b->read_bytes(b->symbol("fw_prog_log"), 2048);
    for (const auto& [id, img] : imgs) {
        const u8* rec = &log[0x104 + 20 * id];
        const bool programming_failed = (id == c.failed_id || c.failed_id == ALL) && c.rc == -6;
        EXPECT_EQ(le32(rec), 1u) << c.what << ": " << PART_NAME[id] << " started";
        EXPECT_EQ(le32(rec + 4), 0u) << c.what << ": " << PART_NAME[id] << " status";
        EXPECT_EQ(le32(rec + 8), programming_failed ? 1u : 0u) << c.what << ": " << PART_NAME[id] << " failures";
    }
    expect_images_on_flash(*b, imgs, {}, c.marked ? std::set<u32>{c.marked} : std::set<u32>{},
                           c.failed_id == ALL ? NONE : c.failed_id);
    if (c.marked) {
        EXPECT_EQ(b->nand().spare(c.marked, 2)[0], 0x00) << c.what;
        EXPECT_EQ(b->nand().spare(c.marked, 3)[0], 0x00) << c.what;
        EXPECT_EQ(b->nand().spare(c.marked, 0)[0], 0xff) << c.what << ": a factory marker was written";
    }
    expect_bad_block_table(b->nand(), {}, c.late);
}

INSTANTIATE_TEST_SUITE_P(
    All, Faults,
    testing::Values(
        // pri starts at block 7; its page 5 of block 9 fails: block 9 is marked, block 10 takes its data.
        FaultCase{"program failure", {"program:9/5"},
                  {"\r\npri code found", "program failed. <block 9, page 5>\r\n",
                   "late developed bad block. <block 9>\r\n", "Try next block...\r\n", "\r\nrom code found"},
                  NONE, 0, 9, {9}},
        FaultCase{"erase failure", {"erase:72"},
                  {"erase failed. <block 72>\r\nTry next block...\r\n"}, NONE, 0, 72, {72}},
        // bld has blocks 3 and 4 only.
        FaultCase{"out of good blocks", {"erase:3", "erase:4"},
                  {"erase failed. <block 3>\r\nTry next block...\r\n", "erase failed. <block 4>\r\nTry next block...\r\n",
                   "Not enough space for programming this partition!\r\n", "\r\nfailed: (program image failed)!\r\n",
                   "bld:\t*** FAILED! ***\r\n"},
                  2, -6, 3, {3, 4}},
        // A boot strap block that fails to erase is programmed all the same, and not marked.
        FaultCase{"boot strap block fails to erase", {"erase:0"},
                  {"\r\nbst code found", "erase failed. <block 0>\r\nTry to program...\r\n", "progress: 100%\r",
                   "\r\nprogram ok\r\n", "bst:\tsuccess\r\n"},
                  NONE, 0, 0, {}},
        // The boot strap loop stops at its first failed page and marks nothing.
        FaultCase{"boot strap page failure", {"program:0/0"},
                  {"program failed. <block 0, page 0>\r\n", "\r\nfailed: (program image failed)!\r\n",
                   "bst:\t*** FAILED! ***\r\n"},
                  0, -6, 0, {}},
        // The meta block is programmed into page 2 of the ptb block after each table write: it never verifies,
        // so every image ends with -19 although its own data was written and verified.
        FaultCase{"meta block does not verify", {"program:1/2"},
                  {"set meta failed\r\n", "\r\nfailed: (error code -19)!\r\n", "bst:\t*** FAILED! ***\r\n",
                   "dsp:\t*** FAILED! ***\r\n"},
                  ALL, -19, 0, {}},
        // Four cells of page 5 keep their bits (bits 0 and 1 of bytes 72 and 73): a pattern the page's ECC code
        // cannot see, so only the compare with the image finds it.
        FaultCase{"page keeps bits its code cannot see",
                  {"stuck-main:9/5/72/0", "stuck-main:9/5/72/1", "stuck-main:9/5/73/0", "stuck-main:9/5/73/1"},
                  {"check failed. <block 9, page 5>\r\n", "late developed bad block. <block 9>\r\n",
                   "Try next block...\r\n", "\r\nrom code found"},
                  NONE, 0, 9, {9}},
        // rom carries spare bytes and starts at block 71.
        FaultCase{"spare program fails", {"program-spare:71/0"},
                  {"program spare failed. <block 71, page 0>\r\n", "late developed bad block. <block 71>\r\n",
                   "Try next block...\r\n", "\r\ndsp code found"},
                  NONE, 0, 71, {71}},
        FaultCase{"spare read fails", {"read-spare:71/5"},
                  {"read spare failed. <block 71, page 5>\r\n", "late developed bad block. <block 71>\r\n",
                   "Try next block...\r\n", "\r\ndsp code found"},
                  NONE, 0, 71, {71}},
        FaultCase{"spare byte keeps a bit", {"stuck-spare:71/0/1/0"},
                  {"oob check failed. <block 71, page 0>\r\n", "late developed bad block. <block 71>\r\n",
                   "Try next block...\r\n", "\r\ndsp code found"},
                  NONE, 0, 71, {71}},
        // The late marker of page 2 does not take: marking stops, the image fails, the table is not updated.
        FaultCase{"late marker does not verify",
                  {"program:9/5", "stuck-spare:9/2/0/0", "stuck-spare:9/2/0/1", "stuck-spare:9/2/0/2",
                   "stuck-spare:9/2/0/3", "stuck-spare:9/2/0/4", "stuck-spare:9/2/0/5", "stuck-spare:9/2/0/6",
                   "stuck-spare:9/2/0/7"},
                  {"program failed. <block 9, page 5>\r\n", "mark bad block failed >> verify failed at block 9\r\n",
                   "\r\nfailed: (program image failed)!\r\n", "pri:\t*** FAILED! ***\r\n"},
                  5, -6, 0, {}}),
    [](const testing::TestParamInfo<FaultCase>& i) {
        std::string n = i.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// ---- a second run on the flash the first left -------------------------------------------------------------------

TEST(SecondRun, SameImagesAgain) {
    TempMedia media("flash.nand");
    const std::string& file = media.path();
    auto first = board_for(firmware(), MAKE_RUN_BAD);
    ASSERT_TRUE(run_ok(*first));
    first->nand().save(file);
    auto second = board_for(firmware(), {}, file);
    auto imgs = linked_images(*second);
    ASSERT_TRUE(run_ok(*second));
    expect_all_succeeded(second->result_block(), imgs);
    auto bad = as_set(MAKE_RUN_BAD);
    expect_images_on_flash(*second, imgs, bad);
    expect_table(ptb_of(second->nand(), 2), imgs);
    EXPECT_EQ(second->console().find("PTB on flash is outdated"), std::string::npos);
}

// A second run keeps the entries of the partitions it does not program, replaces those it programs and keeps the
// old entry of an image whose programming failed.
TEST(SecondRun, TableEntriesKeptReplacedAndLeft) {
    TempMedia media("flash.nand");
    const std::string& file = media.path();
    auto first = board_for(firmware());
    auto old_imgs = linked_images(*first);
    ASSERT_TRUE(run_ok(*first));
    first->nand().save(file);

    BoardConfig cfg;
    cfg.nand.file = file;
    parse_nand_fault("program:5", NAND_S34ML02G1, 1, cfg.nand.faults);  // hal: block 5 ...
    parse_nand_fault("program:6", NAND_S34ML02G1, 1, cfg.nand.faults);  // ... and 6: hal cannot be programmed
    auto second = std::make_unique<Board>(variant("second"), cfg);
    auto new_imgs = linked_images(*second);
    ASSERT_TRUE(run_ok(*second));
    HostResult r = second->result_block();
    EXPECT_EQ(r.part_status[2], static_cast<u32>(new_imgs.at(2).bytes.size()));
    EXPECT_EQ(r.part_status[3] >> 24, 6u);
    EXPECT_EQ(r.failed_image_mask, 1u << 3);

    auto expect = old_imgs;
    expect[2] = new_imgs.at(2);
    expect_table(ptb_of(second->nand(), 1), expect);
    Meta m(block_bytes(second->nand(), 1, 4096, 2048));
    EXPECT_TRUE(m.crc_ok);
}

// A second run whose partition-table block has a page that fails to read and whose only image fails: the block
// behind it, blank since the last table write, holds no table, so the read fails and the table on the flash keeps
// every entry of the first run (a blank table written back would lose them all).
TEST(SecondRun, UnreadableTableBlockAndAFailingImageKeepTheTable) {
    TempMedia media("flash.nand");
    const std::string& file = media.path();
    auto first = board_for(firmware());
    auto old_imgs = linked_images(*first);
    ASSERT_TRUE(run_ok(*first));
    first->nand().save(file);
    const std::vector<u8> meta_before = first->nand().page(1, 2);

    BoardConfig cfg;
    cfg.nand.file = file;
    for (const char* fault : {"flip:1/0/700/3", "program:5", "program:6"})  // table page 0; hal's blocks
        parse_nand_fault(fault, NAND_S34ML02G1, 1, cfg.nand.faults);
    auto second = std::make_unique<Board>(variant("table_read_fault"), cfg);
    ASSERT_TRUE(run_ok(*second));
    const std::string& out = second->console();
    EXPECT_NE(out.find("Get ptb failed\r\n\r\nfailed: (get ptb failed)!\r\n"), std::string::npos) << out;
    EXPECT_EQ(second->result_block().part_status[3] >> 24, 7u);

    NandFlash& f = second->nand();
    const auto& fired = f.fired();
    EXPECT_NE(std::find(fired.begin(), fired.end(), "bit 3 of byte 700 of block 1 page 0 reads flipped"), fired.end());
    expect_table(ptb_of(f, 1), old_imgs);
    EXPECT_EQ(f.page(1, 2), meta_before) << "the meta block is not written either";
    EXPECT_TRUE(f.erased(2)) << "the block behind the table";
}

// ---- images the run refuses --------------------------------------------------------------------------------------

struct RefusedCase {
    const char* name;
    u32 id;
    int rc;
    std::string lines;  // after the header lines and "program <name> to NAND flash ...\r\n"
};

TEST(RefusedImages, LinesWordsAndUntouchedFlash) {
    TempMedia media("flash.nand");
    const std::string& file = media.path();
    auto first = board_for(firmware());
    ASSERT_TRUE(run_ok(*first));
    first->nand().save(file);
    std::vector<u8> ptb_before = first->nand().page(1, 0), meta_before = first->nand().page(1, 2);

    auto b = board_for(variant("bad_images"), {}, file);
    auto imgs = linked_images(*b);
    ASSERT_TRUE(run_ok(*b));
    const RefusedCase cases[] = {
        {"bld", 2, -1, "wrong magic!\r\n"},
        {"hal", 3, -2, "verifying image crc ... done\r\nhal length is bigger than partition\r\n"},
        {"pba", 4, -2, "verifying image crc ... done\r\npba length is bigger than partition\r\n"},
        {"pri", 5, -5, "invalid date!\r\n"},
        {"sec", 6, -2, "image length is bigger than the linked image!\r\n"},
        {"rmd", 8, -4, "invalid version!\r\n"},
        {"rom", 9, -3, ""},
    };
    const char* texts[] = {"program ok", "wrong magic number", "invalid length", "invalid CRC32 code",
                           "invalid version number", "invalid version date"};
    HostResult r = b->result_block();
    for (const RefusedCase& c : cases) {
        const LinkedImage& img = imgs.at(c.id);
        std::string lines = c.lines;
        if (c.id == 9)
            lines = "verifying image crc ... 0x" + hex8(crc32_ref(img.body(), img.img_len())) + " != 0x12345678 failed!\r\n";
        std::string want = std::string("\r\n") + c.name + " code found in firmware!\r\n" + header_lines(img) +
                           "program " + c.name + " to NAND flash ...\r\n" + lines + "\r\nfailed: (" + texts[-c.rc] +
                           ")!\r\n";
        EXPECT_EQ(image_section(b->console(), c.name), want) << c.name;
        EXPECT_EQ(r.part_status[c.id], (static_cast<u32>(img.bytes.size()) & 0xffffff) | static_cast<u32>(-c.rc) << 24)
            << c.name;
        EXPECT_EQ(b->console().find(std::string(c.name) + ":\t*** FAILED! ***\r\n") != std::string::npos, true) << c.name;
    }
    EXPECT_EQ(r.failed_image_mask, 0u);
    EXPECT_EQ(b->nand().page(1, 0), ptb_before) << "a refused image leaves the table untouched";
    EXPECT_EQ(b->nand().page(1, 2), meta_before) << "and the meta block";
    EXPECT_EQ(b->nand().erase_count(1), 0u) << "the ptb block is not erased again in this run";
}

// ---- boot strap variants ------------------------------------------------------------------------------------------

// The lines from "choose target" on, for a boot strap image; the header lines come before them.
struct BstCase {
    const char* manifest;
    std::string (*lines)(const LinkedImage& bst);
    int rc;
};

TEST(BootStrapVariants, LinesAndResultWord) {
    const BstCase cases[] = {
        // Two 2048-byte variants: variant 0 is programmed.
        {"bst_variants",
         [](const LinkedImage& bst) {
             return "choose target bst image 0 in 2\r\n\tcrc32:\t\t0x" + hex8(crc32_ref(bst.body(), 2048)) +
                    "\r\n\timg_len:\t2048\r\nprogram bst to NAND flash ...\r\nverifying image crc ... done\r\n"
                    "progress: 100%\rPTB on flash is outdated, sanitizing ...\r\n\r\nprogram ok\r\n";
         },
         0},
        // Longer than 2048 bytes without the variant words: too long.
        {"bst_no_variant",
         [](const LinkedImage& bst) {
             return "choose target bst image 0 in 2\r\n\tcrc32:\t\t0x" + hex8(bst.word(0)) +
                    "\r\n\timg_len:\t4096\r\nprogram bst to NAND flash ...\r\nverifying image crc ... done\r\n"
                    "bst length is bigger than 2048\r\n"
                    "It may be caused by nand and nor drivers compiled into bst at the same time\r\n"
                    "\r\nfailed: (invalid length)!\r\n";
         },
         -2},
        // img_len reaches past the linked image: the shown CRC covers only the 3000 body bytes there are.
        {"bst_beyond",
         [](const LinkedImage& bst) {
             return "choose target bst image 0 in 3\r\n\tcrc32:\t\t0x" + hex8(crc32_ref(bst.body(), 3000)) +
                    "\r\n\timg_len:\t100000\r\nprogram bst to NAND flash ...\r\n"
                    "image length is bigger than the linked image!\r\n\r\nfailed: (invalid length)!\r\n";
         },
         -2},
    };
    for (const BstCase& c : cases) {
        auto b = board_for(variant(c.manifest));
        auto imgs = linked_images(*b);
        ASSERT_TRUE(run_ok(*b)) << c.manifest;
        const LinkedImage& bst = imgs.at(0);
        EXPECT_EQ(image_section(b->console(), "bst"), "bst code found in firmware!\r\n" + header_lines(bst) + c.lines(bst))
            << c.manifest;
        EXPECT_EQ(b->result_block().part_status[0], static_cast<u32>(bst.bytes.size()) | static_cast<u32>(-c.rc) << 24)
            << c.manifest;
        EXPECT_EQ(b->nand().erased(0), c.rc != 0) << c.manifest << ": block 0 programmed only on success";
    }
}

TEST(BootStrapVariants, Variant0IsWrittenAndRecordedInTheTable) {
    auto b = board_for(variant("bst_variants"));
    auto imgs = linked_images(*b);
    ASSERT_TRUE(run_ok(*b));
    const LinkedImage& bst = imgs.at(0);
    u32 crc0 = crc32_ref(bst.body(), 2048);
    EXPECT_EQ(crc0, bst.word(0x20));
    auto t = ptb_of(b->nand(), 1);
    EXPECT_EQ(le32(&t[0]), crc0) << "entry 0 carries bst_crc32";
    EXPECT_EQ(le32(&t[12]), 2048u) << "and bst_img_len";
    auto m = b->nand().main(0, 0);
    EXPECT_TRUE(std::equal(m.begin(), m.end(), bst.body())) << "variant 0 in block 0";
    EXPECT_EQ(b->nand().main(0, 1), std::vector<u8>(PAGE, 0xff)) << "and nothing of variant 1";
}

// ---- Android partitions ------------------------------------------------------------------------------------------

TEST(AndroidErase, EmptyPartitionsAddAndAdcAreErasedAndTheirEntriesCleared) {
    auto b = board_for(variant("android"));
    auto imgs = linked_images(*b);
    ASSERT_TRUE(run_ok(*b));
    std::string want_tail = "erase add ... \r\ndone\r\nerase adc ... \r\ndone\r\n\r\nprogram ok\r\n";
    std::string sec = image_section(b->console(), "bld");
    ASSERT_GE(sec.size(), want_tail.size());
    EXPECT_EQ(sec.substr(sec.size() - want_tail.size()), want_tail);
    EXPECT_EQ(b->result_block().part_status[2], static_cast<u32>(imgs.at(2).bytes.size()));
    auto t = ptb_of(b->nand(), 1);
    for (u32 id : {13u, 14u}) {
        for (u32 k = 0; k < 24; ++k) EXPECT_EQ(t[28 * id + k], 0) << id;
        EXPECT_EQ(le32(&t[28 * id + 24]), PTB_MAGIC) << id;
    }
    EXPECT_EQ(le32(&t[28 * 2]), imgs.at(2).word(0));
}

}  // namespace

// ---- optional hooks ------------------------------------------------------------------------------------------------

TEST(Hooks, CalledOnceEachWithTheCommandAreaAroundTheProgramming) {
    auto b = board_for(variant("hooks"));
    const u32 cmd = 0xc0d90000;
    for (u32 i = 0; i < 4; ++i) b->write32(cmd + 4 * i, 0);
    ASSERT_TRUE(run_ok(*b));
    const std::string& con = b->console();
    size_t banner = con.find("------------------------------------------------------\r\nScanning");
    size_t pre = con.find("\r\nhook_pre_ramwright\r\n"), bld = con.find("\r\nbld code found");
    size_t report = con.find("\r\n------ Report ------\r\n"), post = con.find("\r\nhook_post_ramwright\r\n");
    size_t end = con.find("\r\n\t- Program Terminated -\r\n");
    ASSERT_NE(pre, std::string::npos);
    ASSERT_NE(post, std::string::npos);
    EXPECT_LT(banner, pre);
    EXPECT_LT(pre, bld);
    EXPECT_LT(report, post);
    EXPECT_EQ(post + 23, end) << "the post hook's line comes right before the closing line";
    EXPECT_EQ(b->read32(cmd), 0x50524531u);
    EXPECT_EQ(b->read32(cmd + 4), 1u);
    EXPECT_EQ(b->read32(cmd + 8), 0x504f5354u);
    EXPECT_EQ(b->read32(cmd + 12), 1u);
    EXPECT_EQ(b->result_block().magic, 0xb0329ac3u) << "the result block is cleared after the pre hook";
}

TEST(Hooks, AbsentFromTheDefaultBuild) {
    EXPECT_FALSE(firmware().symbol("hook_pre_ramwright").has_value());
    EXPECT_FALSE(firmware().symbol("hook_post_ramwright").has_value());
}

namespace {

// ---- a boot from the sector media, which this build never sets up --------------------------------------------------

TEST(SectorMediaBoot, NoImageIsReportedAsWrittenWhenNothingReachesTheDevice) {
    BoardConfig cfg;
    cfg.boot = BootDevice::sd;
    auto b = test::make_board(cfg);
    auto imgs = linked_images(*b);
    ASSERT_TRUE(run_ok(*b));
    const std::string& out = b->console();
    HostResult h = b->result_block();
    for (const auto& [id, img] : imgs) {
        u32 word = h.part_status[id];
        EXPECT_EQ(HostResult::length(word), (img.end - img.begin) & 0xffffff) << PART_NAME[id];
        if (id == 0) {
            // The boot strap image is not for this device: passed over and reported as done.
            EXPECT_EQ(HostResult::code(word), 0u);
            continue;
        }
        EXPECT_NE(HostResult::code(word), 0u) << PART_NAME[id] << " reported as written";
        // No sector media: the open "program" line, ended by the verdict, and nothing validated or written.
        std::string line = "program " + std::string(PART_NAME[id]) + "\r\nfailed: (wrong magic number)!\r\n";
        EXPECT_NE(out.find(line), std::string::npos) << line;
        EXPECT_NE(out.find(std::string(PART_NAME[id]) + ":\t*** FAILED! ***\r\n"), std::string::npos);
    }
    EXPECT_EQ(out.find("\r\nprogram ok\r\n", out.find("bld code found")), std::string::npos)
        << "no image after the boot strap says it was programmed";
    EXPECT_EQ(out.find(" to SDMMC"), std::string::npos);
    EXPECT_EQ(out.find("ptb failed"), std::string::npos) << "no partition table read or written";
}

}  // namespace
