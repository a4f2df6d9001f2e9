// prog_firmware on the board: a whole-firmware file packed from whole_firmware.manifest, placed at the top of
// DRAM (a read past its end faults), programmed on a board stopped where main hands its first image to
// flprog_prog, so start-up, main's device set-up and the NAND bad-block scan have run and nothing is programmed.
// On a sector-media boot the card is decoded whole: the images, the table, bld's boot parameters and nothing else.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "firmware/include/le.h"
#include "firmware/sdmmc/sm.h"
#include "tests/support/firmware.h"
#include "tests/support/nand_fixture.h"
#include "tests/support/programmer.h"

using namespace sim;
using namespace test;

namespace {

const u32 FIRMWARE_IDS[] = {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
// The images of the file that fit their partitions; hal's fills its partition but for its header.
const std::set<u32> FITS = {0, 2, 5, 9, 10};

std::vector<u8> whole_file() {
    std::ifstream f(RAMWRIGHT_WHOLE_FIRMWARE, std::ios::binary);
    EXPECT_TRUE(f) << RAMWRIGHT_WHOLE_FIRMWARE;
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

u32 begin_of(const std::vector<u8>& f, u32 id) { return le32(&f[4 * id]); }
u32 end_of(const std::vector<u8>& f, u32 id) { return le32(&f[0x80 + 4 * id]); }
void set_slot(std::vector<u8>& f, u32 id, u32 begin, u32 end) {
    le32_put(&f[4 * id], begin);
    le32_put(&f[0x80 + 4 * id], end);
}

// A board of `boot` running `image`, stopped before main's first image (a fresh SDHC card sits in SD host 0's slot).
std::unique_ptr<Board> stopped_board(BootDevice boot, const Image& image) {
    BoardConfig c;
    c.boot = boot;
    auto b = std::make_unique<Board>(image, c);
    RunResult r = b->run_to("flprog_prog");
    EXPECT_TRUE(r.ok()) << r.detail;
    return b;
}

// prog_firmware on the file as packed, after `edit` (null: none) changed its bytes or the length it is given, on
// a board of `boot` stopped before main's first image. The file lies at the top of DRAM, from a 32-byte boundary.
struct WholeRun {
    std::unique_ptr<Board> b;
    std::vector<u8> file = whole_file();
    FlashImage before;  // the flash before the call
    RunResult r;
    std::string out;  // what prog_firmware printed

    explicit WholeRun(BootDevice boot, void (*edit)(std::vector<u8>& file, u32& len) = nullptr,
                      const Image& image = firmware())
        : b(stopped_board(boot, image)) {
        u32 len = static_cast<u32>(file.size());
        if (edit) edit(file, len);
        u32 addr = (DRAM_BASE + DRAM_SIZE - static_cast<u32>(file.size())) & ~31u;
        b->write(addr, file.data(), file.size());
        before = flash_image(b->nand());
        const size_t from = b->console().size();
        r = b->call_result("prog_firmware", {addr, len});
        EXPECT_TRUE(r.ok()) << r.detail;
        out = b->console().substr(from);
    }
    std::string head(size_t n) const { return out.substr(0, n); }
    std::string tail(size_t n) const { return out.size() < n ? out : out.substr(out.size() - n); }
};

// The images that fit, as the flash checks of whole runs take them.
std::map<u32, LinkedImage> fitting_images(const std::vector<u8>& f) {
    std::map<u32, LinkedImage> out;
    for (u32 id : FITS) {
        u32 b = begin_of(f, id), e = end_of(f, id);
        out[id] = LinkedImage{id, b, e, std::vector<u8>(f.begin() + b, f.begin() + e)};
    }
    return out;
}

// What prog_firmware prints while it checks the file, with the images in `refused` not correct.
std::string check_lines(const std::set<u32>& refused) {
    std::string s = "\x1b[4l";
    for (u32 id : FIRMWARE_IDS) {
        s += std::string(PART_NAME[id]) + " code found in firmware!\r\n";
        if (refused.count(id)) s += std::string(PART_NAME[id]) + " code is not correct!\r\n";
    }
    return s;
}

std::string report(const std::set<u32>& succeeded) {
    std::string s = "\r\n------ Report ------\r\n";
    for (u32 id : FIRMWARE_IDS)
        s += std::string(PART_NAME[id]) + ":\t" + (succeeded.count(id) ? "success\r\n" : "*** FAILED! ***\r\n");
    return s + "\r\n\t- Program Terminated -\r\n";
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// ---- files refused before anything is written --------------------------------------------------------------------

struct Refusal {
    const char* what;
    void (*edit)(std::vector<u8>& file, u32& len);
    int rc;
    std::set<u32> refused;
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.what; }

class WholeFirmwareRefused : public testing::TestWithParam<Refusal> {};

TEST_P(WholeFirmwareRefused, NothingWrittenNothingReadOutsideTheFile) {
    const Refusal& c = GetParam();
    WholeRun w(BootDevice::nand, c.edit);
    ASSERT_TRUE(w.r.ok()) << c.what;
    EXPECT_EQ(static_cast<s32>(w.r.r0), c.rc) << c.what;
    EXPECT_EQ(w.out, check_lines(c.refused)) << c.what;
    EXPECT_TRUE(changed_blocks(w.before, flash_image(w.b->nand())).empty()) << c.what << ": no scan, no write";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeFirmwareRefused,
    testing::Values(
        Refusal{"pba absent (begin = end)",
                [](std::vector<u8>& f, u32&) { set_slot(f, 4, begin_of(f, 4), begin_of(f, 4)); }, -1, {4}},
        Refusal{"pba one byte short of its header",
                [](std::vector<u8>& f, u32&) { set_slot(f, 4, begin_of(f, 4), begin_of(f, 4) + 255); }, -1, {4}},
        // end - begin is then 0x7fffff00: as long as a header, positive, and the end lies in the file
        Refusal{"bst whose end lies far below its begin",
                [](std::vector<u8>& f, u32&) { set_slot(f, 0, 0x80000200, 0x100); }, -1, {0}},
        Refusal{"dsp whose end lies below its begin",
                [](std::vector<u8>& f, u32&) { set_slot(f, 10, end_of(f, 10), begin_of(f, 10)); }, -1, {10}},
        Refusal{"adc ends one byte past the file", [](std::vector<u8>& f, u32& len) { len = end_of(f, 14) - 1; },
                -1, {14}},
        Refusal{"dsp's header straddles the end of the file",
                [](std::vector<u8>& f, u32& len) { set_slot(f, 10, len - 16, len + 240); }, -1, {10}},
        Refusal{"two images refused",
                [](std::vector<u8>& f, u32&) {
                    set_slot(f, 4, 0, 0);
                    set_slot(f, 14, end_of(f, 14), begin_of(f, 14));
                },
                -2, {4, 14}},
        Refusal{"a file shorter than its tables", [](std::vector<u8>&, u32& len) { len = 0x80; }, -14,
                {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}}),
    [](const testing::TestParamInfo<Refusal>& i) { return "case" + std::to_string(i.index); });

// ---- files that pass the checks ----------------------------------------------------------------------------------

// On a NAND boot: one scan, one attempt per image that fits (the others end with "invalid length" unwritten),
// the report, and the flash as a run of main leaves it for the same images.
TEST(WholeFirmware, NandBootProgramsEveryImageThatFits) {
    WholeRun w(BootDevice::nand);
    ASSERT_TRUE(w.r.ok());
    EXPECT_EQ(w.r.r0, 0u);
    const std::string checks = check_lines({});
    EXPECT_EQ(w.head(checks.size()), checks);
    EXPECT_EQ(count_of(w.out, "Scanning device for bad blocks\r\n"), 1u);

    const std::vector<u8>& file = w.file;
    auto imgs = fitting_images(file);
    for (u32 id : FIRMWARE_IDS) {
        std::string name = PART_NAME[id];
        LinkedImage img{id, begin_of(file, id), end_of(file, id),
                        std::vector<u8>(file.begin() + begin_of(file, id), file.begin() + end_of(file, id))};
        if (FITS.count(id)) {
            EXPECT_EQ(count_of(w.out, header_lines(img) + "program " + name + " to NAND flash ...\r\n"), 1u) << name;
        } else {
            EXPECT_EQ(count_of(w.out, header_lines(img)), 0u) << name << " is refused before its header is shown";
            EXPECT_EQ(count_of(w.out, "program " + name + " "), 0u) << name;
        }
    }
    // hal and pba are refused for their length, unwritten, and pri follows with its header.
    EXPECT_EQ(count_of(w.out, "\r\nprogram ok\r\n\r\nfailed: (invalid length)!\r\n\r\nfailed: (invalid length)!\r\n" +
                                  header_lines(imgs.at(5)) + "program pri to NAND flash ...\r\n"),
              1u);
    EXPECT_EQ(count_of(w.out, "\r\nprogram ok\r\n"), FITS.size());
    EXPECT_EQ(count_of(w.out, "\r\nfailed: (invalid length)!\r\n"), 14 - FITS.size());
    EXPECT_EQ(w.tail(report(FITS).size()), report(FITS));

    NandFlash& f = w.b->nand();
    expect_images_on_flash(*w.b, imgs, {});
    EXPECT_TRUE(f.erased(5) && f.erased(6)) << "hal's blocks";
    expect_table(ptb_of(f, 1), imgs);
    expect_meta(Meta(block_bytes(f, 1, 4096, 2048)), {}, {{183, 72}, {255, 1775}, {2030, 7}, {2037, 9}});
    expect_bad_block_table(f, {}, {});
}

// With neither a flash nor a sector-media boot the boot strap ends as refused (code 1 with its length), and every
// other image finds no device.
TEST(WholeFirmware, NeitherBootDevice) {
    WholeRun w(BootDevice::none);
    ASSERT_TRUE(w.r.ok());
    EXPECT_EQ(w.r.r0, 0u);
    const std::string head =
        check_lines({}) + "Scanning device for bad blocks\r\n" + "\r\nfailed: (wrong magic number)!\r\n";
    EXPECT_EQ(w.head(head.size()), head) << "the boot strap: no header, no programming";
    EXPECT_EQ(count_of(w.out, "\r\nfailed: (wrong magic number)!\r\n"), FITS.size());
    EXPECT_EQ(w.tail(report({}).size()), report({}));
    for (u32 blk : changed_blocks(w.before, flash_image(w.b->nand())))
        EXPECT_GE(blk, BLOCKS - 4) << "only the bad block table is written";
}

// A sector-media boot writes the boot parameters of bld to sector 1 in place of the boot strap; with no sector
// media set up (the default build) the write fails and the boot strap ends as refused, with nothing on the NAND.
TEST(WholeFirmware, SectorMediaBootWithoutSectorMedia) {
    WholeRun w(BootDevice::sd);
    ASSERT_TRUE(w.r.ok());
    EXPECT_EQ(w.r.r0, 0u);
    const std::string head = check_lines({}) + "Scanning device for bad blocks\r\n" +
                             "program sm boot parameters\r\nfailed\r\n\r\nfailed: (wrong magic number)!\r\n";
    EXPECT_EQ(w.head(head.size()), head);
    EXPECT_NE(w.out.find("\r\n------ Report ------\r\nbst:\t*** FAILED! ***\r\n"), std::string::npos);
    EXPECT_TRUE(w.b->nand().erased(0)) << "the boot strap's block";
}

// The card after prog_firmware on a sector-media boot: each image of `imgs` but the boot strap from the first
// sector of its partition, zero to the end of its last sector; the table at ptb's sectors naming exactly those
// images; and every other sector zero but sector 1 (the boot parameters).
void expect_card_holds(Board& b, const std::map<u32, LinkedImage>& imgs) {
    SdCard& card = *b.sd_card();
    auto part = [&](u32 id) {
        const u32 at = b.symbol("G_smdev") + 8 * id;  // G_smdev.part[id]: {start_sector, sector_count}
        return std::pair{b.read32(at), b.read32(at + 4)};
    };
    constexpr u32 PTB_SIZE_SECTORS = 4096 / 512;
    std::set<u64> written = {1};
    const u32 ptb = part(1).first;
    for (u32 s = 0; s < PTB_SIZE_SECTORS; ++s) written.insert(ptb + s);
    std::map<u32, LinkedImage> table;
    for (const auto& [id, img] : imgs) {
        if (id == 0) continue;
        table.insert({id, img});
        const auto [start, count] = part(id);
        const u32 len = img.img_len(), sectors = (len + 511) / 512;
        ASSERT_LE(sectors, count) << PART_NAME[id];
        std::vector<u8> want(img.body(), img.body() + len);
        want.resize(sectors * 512, 0);
        EXPECT_EQ(card.bytes(u64{start} * 512, want.size()), want) << PART_NAME[id] << ": its body, then zeros";
        for (u32 s = 0; s < sectors; ++s) written.insert(start + s);
    }
    for (u64 s : card.nonzero_sectors()) EXPECT_TRUE(written.count(s)) << "sector " << s << " written";
    expect_table(card.bytes(u64{ptb} * 512, PTB_SIZE_SECTORS * 512), table);
}

// With the programmer built for SD host 0 and a card, the boot parameters land in sector 1, zero-padded to the
// sector; the boot strap itself is written nowhere; the images that fit and the table are all else the card holds.
TEST(WholeFirmware, SectorMediaBootWritesImagesTableAndBootParameters) {
    WholeRun w(BootDevice::sd, nullptr, variant("sd"));
    ASSERT_TRUE(w.r.ok());
    EXPECT_EQ(w.r.r0, 0u);
    const std::string head = check_lines({}) + "Scanning device for bad blocks\r\n" +
                             "program sm boot parameters\r\ndone\r\n";
    EXPECT_EQ(w.head(head.size()), head);
    EXPECT_NE(w.out.find("\r\n------ Report ------\r\nbst:\tsuccess\r\n"), std::string::npos) << w.out;

    const u32 bld = w.b->symbol("G_smdev") + 8 * 2;  // G_smdev.part[2]: {start_sector, sector_count}
    const u32 start = w.b->read32(bld), count = w.b->read32(bld + 4);
    ASSERT_GT(count, 0u) << "bld is placed on the card";
    std::vector<u8> expect(SM_SECTOR_SIZE, 0);
    le32_put(&expect[0], SM_BOOT_PARAM_MAGIC);
    le32_put(&expect[8], SM_BOOT_PARAM_HDR_SIZE);
    le32_put(&expect[4 * 28], start);
    le32_put(&expect[4 * 29], count);
    le32_put(&expect[4 * 30], SM_BOOT_LOAD_BLD);
    EXPECT_EQ(w.b->sd_card()->bytes(SM_SECTOR_SIZE, SM_SECTOR_SIZE), expect) << "sector 1";
    EXPECT_EQ(w.b->sd_card()->bytes(0, SM_SECTOR_SIZE), std::vector<u8>(SM_SECTOR_SIZE, 0)) << "sector 0";
    EXPECT_TRUE(w.b->nand().erased(0)) << "the boot strap's block";
    EXPECT_EQ(w.tail(report(FITS).size()), report(FITS));
    expect_card_holds(*w.b, fitting_images(w.file));
}

// A file whose last programmed image (dsp, 3999 bytes of body) is its last bytes, at the very top of DRAM: the last
// chunk on the card is rounded up to 8 bytes with zeros, and nothing past the file is read (it would fault).
TEST(WholeFirmware, AnImageEndingAtTheTopOfDramOnASectorMediaBoot) {
    WholeRun w(BootDevice::sd, [](std::vector<u8>& f, u32& len) {
        const u32 body = 3999, b = begin_of(f, 10);
        std::vector<u8> dsp(f.begin() + b, f.begin() + b + HEADER + body);
        le32_put(&dsp[0x0c], body);
        le32_put(&dsp[0x00], crc32_ref(dsp.data() + HEADER, body));
        f.resize((f.size() + dsp.size() + 31) / 32 * 32 - dsp.size(), 0);  // the file ends on a 32-byte boundary
        set_slot(f, 10, static_cast<u32>(f.size()), static_cast<u32>(f.size() + dsp.size()));
        f.insert(f.end(), dsp.begin(), dsp.end());
        len = static_cast<u32>(f.size());
    }, variant("sd"));
    ASSERT_TRUE(w.r.ok()) << w.r.detail;
    ASSERT_EQ(w.file.size() % 32, 0u);
    ASSERT_EQ(end_of(w.file, 10), w.file.size()) << "dsp ends the file, at 0xd0000000";
    EXPECT_EQ(w.r.r0, 0u);
    EXPECT_EQ(w.tail(report(FITS).size()), report(FITS)) << w.out;
    expect_card_holds(*w.b, fitting_images(w.file));
}

}  // namespace
