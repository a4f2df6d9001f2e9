// Whole programming runs on a board that boots from its SD card (SDHC, byte-addressed SDSC) or eMMC (a programmer
// built for SD host 0, the sd variant): the exact console transcript, the result block, each image body at its
// partition's first sector, the partition table at its sectors, a second run on the card the first left; runs
// that meet one failed transfer (the sd_faults variant); partition erase on the sector media; boots whose card is
// missing or fails; the routing of the other host types.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "tests/support/programmer.h"

using namespace sim;
using namespace test;

namespace sim {
void PrintTo(SdKind k, std::ostream* os) { *os << sd_kind_name(k); }
}  // namespace sim

namespace {

// Placement of the sample partitions on any card of at least 64 MiB with every partition on the sector media.
constexpr u32 SECTOR_OF[15] = {0, 4, 516, 1028, 1540, 1540, 17924, 17924, 17924, 17924, 38404, 46596, 46596, 46596,
                               46596};
constexpr u32 PTB_SECTOR = 4;

// A fresh card of `kind`: 4 GiB, or 1 GiB for a standard-capacity (byte-addressed) card.
SdConfig card_of(SdKind kind) {
    SdConfig sd;
    sd.card.kind = kind;
    if (kind == SdKind::sdsc) sd.card.capacity = u64{1} << 30;
    return sd;
}

std::unique_ptr<Board> sd_board(const Image& image, SdConfig sd) {
    BoardConfig c;
    c.boot = BootDevice::sd;
    c.sd = std::move(sd);
    return std::make_unique<Board>(image, c);
}

// The body of `img` from the first sector of its partition; past the body, its last sector is zero.
void expect_body_on_card(const SdCard& card, const LinkedImage& img) {
    const u32 len = img.img_len();
    const u64 at = u64{SECTOR_OF[img.id]} * 512;
    std::vector<u8> got = card.bytes(at, len);
    auto diff = std::mismatch(got.begin(), got.end(), img.body());
    EXPECT_TRUE(diff.first == got.end()) << PART_NAME[img.id] << ": body differs at byte " << (diff.first - got.begin());
    u32 tail_from = len, tail_to = (len + 511) & ~511u;
    if (tail_from < tail_to) {
        std::vector<u8> tail = card.bytes(at + tail_from, tail_to - tail_from);
        EXPECT_EQ(tail, std::vector<u8>(tail.size(), 0)) << PART_NAME[img.id] << ": the last sector's tail";
    }
}

std::map<u32, LinkedImage> without_bst(std::map<u32, LinkedImage> imgs) {
    imgs.erase(0);
    return imgs;
}

// ---- whole runs ----------------------------------------------------------------------------------------------------

class SectorMediaRun : public testing::TestWithParam<SdKind> {};

TEST_P(SectorMediaRun, EveryImageAtItsSectorsAndTheTableBehindTheBootStrap) {
    auto b = sd_board(variant("sd"), card_of(GetParam()));
    auto imgs = linked_images(*b);
    ASSERT_EQ(imgs.size(), 6u);
    ASSERT_TRUE(run_ok(*b));
    // The SDSC card's and the eMMC's transcripts differ by the driver's lines for the commands they do not answer.
    expect_golden(std::string("sd_run_") + sd_kind_name(GetParam()) + ".txt", b->console());
    expect_all_succeeded(b->result_block(), imgs);

    SdCard& card = *b->sd_card();
    for (const auto& [id, img] : imgs)
        if (id != 0) expect_body_on_card(card, img);
    EXPECT_EQ(card.bytes(0, 2048), std::vector<u8>(2048, 0)) << "the boot strap is not written on this boot";
    // The table: the entries of the images programmed (bst's and the erased add's and adc's zero with their magic).
    expect_table(card.bytes(u64{PTB_SECTOR} * 512, 4096), without_bst(imgs));
    EXPECT_EQ(card.bytes(u64{PTB_SECTOR} * 512 + 4096, 512), std::vector<u8>(512, 0)) << "no meta block on the card";
    EXPECT_EQ(b->sd_host(1).log().size(), 0u);
    EXPECT_EQ(b->sd_host(0).boundary_pauses(), 0u);
}

TEST_P(SectorMediaRun, ASecondRunKeepsTheTableAndUpdatesItsEntry) {
    TempMedia media("card.sd");
    const std::string& file = media.path();
    std::map<u32, LinkedImage> first;
    {
        auto b = sd_board(variant("sd"), card_of(GetParam()));
        first = linked_images(*b);
        ASSERT_TRUE(run_ok(*b));
        b->sd_card()->save(file);
    }
    SdConfig sd = card_of(GetParam());
    sd.file = file;
    auto b = sd_board(variant("sd_second"), sd);
    auto second = linked_images(*b);
    ASSERT_TRUE(run_ok(*b));
    const std::string& out = b->console();
    EXPECT_EQ(out.find("sanitizing"), std::string::npos) << out;
    EXPECT_EQ(out.find("ptb failed"), std::string::npos) << out;
    expect_all_succeeded(b->result_block(), second);

    std::map<u32, LinkedImage> now = without_bst(first);
    for (auto& [id, img] : second) now.insert_or_assign(id, img);
    expect_table(b->sd_card()->bytes(u64{PTB_SECTOR} * 512, 4096), now);
    for (const auto& [id, img] : now) expect_body_on_card(*b->sd_card(), img);
}

INSTANTIATE_TEST_SUITE_P(Cards, SectorMediaRun, testing::Values(SdKind::sdhc, SdKind::sdsc, SdKind::emmc),
                         [](const auto& info) { return std::string(sd_kind_name(info.param)); });

// ---- one failed transfer -------------------------------------------------------------------------------------------

constexpr u32 BLD = 2, HAL = 3, PRI = 5, PRI_CHUNK_9 = 1540 + 9 * 32;

// Where a run of the sd_faults images meets its fault: the nth data transfer of that direction at that sector.
struct Hit {
    const char* what;
    bool write;
    u32 sector;
    u32 nth;                // the nth transfer of that direction at that sector, from 1
    const char* kind;       // crc or data-timeout
    SdKind card;
    u32 failed;             // the image that fails, 0 for none
    u32 code;               // its code byte in the result block
    std::string lines;      // what its section shows, {es} for the error status
    u32 shown_in = BLD;     // the image whose section shows the lines when none fails
};

void PrintTo(const Hit& h, std::ostream* os) { *os << h.what << ", " << h.kind << ", " << sd_kind_name(h.card); }

// The number of the data transfer (from 1, as fault plans count them) a fault-free run makes the nth time in that
// direction at that sector.
u32 transfer_of(SdKind kind, bool write, u32 sector, u32 nth) {
    auto b = sd_board(variant("sd_faults"), card_of(kind));
    if (!run_ok(*b)) return 0;
    const u32 arg = kind == SdKind::sdsc ? sector * 512 : sector;
    for (const SdHost::Command& c : b->sd_host(0).log())
        if (c.data && c.write == write && c.arg == arg && c.transfer && --nth == 0) return c.transfer;
    return 0;
}

std::string with_status(std::string lines, const char* kind) {
    const std::string es = std::string(kind) == "crc" ? "00000020" : "00000010";
    for (size_t at; (at = lines.find("{es}")) != std::string::npos;) lines.replace(at, 4, es);
    return lines;
}

class OneFailedTransfer : public testing::TestWithParam<Hit> {};

// The image whose transfer fails ends with its line and code and nothing else does: the card is stopped and goes on
// serving, every other image lies intact on the card, the table names exactly the images that succeeded, and a second
// run on that card programs everything.
TEST_P(OneFailedTransfer, FailsOneImageOnly) {
    const Hit& h = GetParam();
    const u32 k = transfer_of(h.card, h.write, h.sector, h.nth);
    ASSERT_GT(k, 0u);
    TempMedia media(std::string("hit_") + sd_kind_name(h.card) + ".sd");
    const std::string& file = media.path();
    std::map<u32, LinkedImage> imgs;
    {
        SdConfig sd = card_of(h.card);
        parse_sd_fault(std::string(h.kind) + ":" + std::to_string(k), sd.faults);
        auto b = sd_board(variant("sd_faults"), sd);
        imgs = linked_images(*b);
        ASSERT_TRUE(run_ok(*b));
        ASSERT_EQ(b->sd_host(0).fired().size(), 1u);
        const std::string& out = b->console();
        const std::string hit = image_section(out, PART_NAME[h.failed ? h.failed : h.shown_in]);
        EXPECT_NE(hit.find(with_status(h.lines, h.kind)), std::string::npos) << hit;
        EXPECT_EQ(hit.find("failed: (") != std::string::npos, h.failed != 0) << hit;
        if (!h.failed) {
            EXPECT_EQ(hit.find("ptb failed"), std::string::npos) << hit;
        }
        HostResult r = b->result_block();
        std::map<u32, LinkedImage> succeeded;
        for (const auto& [id, img] : imgs) {
            EXPECT_EQ(HostResult::code(r.part_status[id]), id == h.failed ? h.code : 0u) << PART_NAME[id];
            if (id == h.failed) continue;
            const std::string section = image_section(out, PART_NAME[id]);
            EXPECT_NE(section.find("\r\nprogram ok\r\n"), std::string::npos) << section;
            EXPECT_TRUE(section == hit || section.find("failed") == std::string::npos) << section;
            if (id == 0) continue;
            succeeded.insert({id, img});
            expect_body_on_card(*b->sd_card(), img);
        }
        EXPECT_EQ(out.find("sdmmc_command", out.find("code found")), std::string::npos)
            << "the stop command succeeds silently\n" << out;
        expect_table(b->sd_card()->bytes(u64{PTB_SECTOR} * 512, 4096), succeeded);
        b->sd_card()->save(file);
    }
    SdConfig sd = card_of(h.card);
    sd.file = file;
    auto b = sd_board(variant("sd_faults"), sd);
    ASSERT_TRUE(run_ok(*b));
    expect_all_succeeded(b->result_block(), imgs);
    for (const auto& [id, img] : imgs)
        if (id != 0) expect_body_on_card(*b->sd_card(), img);
    expect_table(b->sd_card()->bytes(u64{PTB_SECTOR} * 512, 4096), without_bst(imgs));
}

std::vector<Hit> hits() {
    const std::string program = "sdmmc_write_sector() failed (0x{es})\r\n";
    const std::string read_back = "sdmmc_read_sector() failed (0x{es})\r\n";
    auto chunk = [](u32 sector, u32 len, const char* what) {
        return "writing sector " + std::to_string(sector) + " len " + std::to_string(len) + " ... failed in " + what +
               "\r\n";
    };
    std::vector<Hit> v;
    for (SdKind card : {SdKind::sdhc, SdKind::emmc})
        for (const char* kind : {"crc", "data-timeout"}) {
            v.push_back({"the first chunk of bld", true, 516, 1, kind, card, BLD, 1,
                         program + chunk(516, 16384, "program") + chunk(516, 16384, "verify")});
            v.push_back({"the read-back of bld's first chunk", false, 516, 1, kind, card, BLD, 1,
                         read_back + chunk(516, 16384, "read back") + chunk(516, 16384, "verify")});
            v.push_back({"a chunk in the middle of pri", true, PRI_CHUNK_9, 1, kind, card, PRI, 1,
                         program + chunk(PRI_CHUNK_9, 16384, "program") + chunk(PRI_CHUNK_9, 16384, "verify")});
            // A table read that fails is made again: the table is not started afresh, and keeps the entries of the
            // images programmed before (bld's, when hal reads it).
            v.push_back({"the first table read", false, PTB_SECTOR, 1, kind, card, 0, 0, read_back});
            v.push_back({"hal's table read", false, PTB_SECTOR, 3, kind, card, 0, 0, read_back, HAL});
            v.push_back({"the first table write", true, PTB_SECTOR, 1, kind, card, BLD, 8,
                         program + chunk(PTB_SECTOR, 4096, "program") + chunk(PTB_SECTOR, 4096, "verify") +
                             "Set ptb failed\r\n"});
        }
    return v;
}

INSTANTIATE_TEST_SUITE_P(All, OneFailedTransfer, testing::ValuesIn(hits()), [](const auto& info) {
    std::string n = std::to_string(info.index) + "_" + info.param.kind + "_" + sd_kind_name(info.param.card);
    for (char& c : n)
        if (c == '-') c = '_';
    return n;
});

// ---- a card that stays busy ---------------------------------------------------------------------------------------

// A card that holds its busy signal past the limit of a command with busy: CMD7 (1000 ms), ACMD42 and the HS_TIMING
// CMD6 (12288 ms), the BUS_WIDTH CMD6 (20480 ms), the CMD12 that stops a failed multi-block write (5000 ms). A busy
// past the host's data time-out (2.8 s) ends in a data time-out error, which holds the data line until the driver
// resets it; CMD7's limit comes before that time-out, and the next command with busy waits for the data line.
struct BusyCard {
    const char* what;
    SdKind card;
    unsigned host;            // 0: the sd_faults images; 1: the sd_host4 image
    const char* fault;        // busy:CMD/MS[/K]
    u32 code;                 // every image but the boot strap: 0 programmed, 1 no card, 7 get ptb failed
    std::string lines;        // console lines the busy leaves, as they follow each other
    bool crc_on_bld = false;  // a data CRC error on bld's first chunk write comes first (CMD12 follows it)
};

void PrintTo(const BusyCard& c, std::ostream* os) { *os << c.what << ", " << sd_kind_name(c.card); }

class BusyPastTheLimit : public testing::TestWithParam<BusyCard> {};

// The run returns and fills the result block; an image reported programmed lies on the card and in its table, and a
// run that programmed nothing leaves the card as it was.
TEST_P(BusyPastTheLimit, EndsWithAFilledResultBlock) {
    const BusyCard& c = GetParam();
    SdConfig sd = card_of(c.card);
    sd.host = c.host;
    parse_sd_fault(c.fault, sd.faults);
    if (c.crc_on_bld) parse_sd_fault("crc:" + std::to_string(transfer_of(c.card, true, 516, 1)), sd.faults);
    auto b = sd_board(variant(c.host ? "sd_host4" : "sd_faults"), sd);
    auto imgs = linked_images(*b);
    ASSERT_TRUE(run_ok(*b));
    EXPECT_FALSE(b->sd_host(c.host).fired().empty()) << "the busy fault fired";
    const std::string& out = b->console();
    EXPECT_NE(out.find(c.lines), std::string::npos) << out;
    if (c.code == 1) {
        EXPECT_NE(out.find("sdmmc init fail\r\nSecotr-Media initial failure: " + std::to_string(c.host ? 4 : 3)),
                  std::string::npos)
            << out;
    }

    HostResult r = b->result_block();
    EXPECT_EQ(r.magic, 0xb0329ac3u);
    EXPECT_EQ(r.failed_image_mask, 0u);
    for (const auto& [id, img] : imgs) {
        EXPECT_EQ(HostResult::length(r.part_status[id]), img.bytes.size()) << PART_NAME[id];
        EXPECT_EQ(HostResult::code(r.part_status[id]), id == 0 ? 0u : c.code) << PART_NAME[id];
    }
    SdCard& card = *b->sd_card();
    if (c.code == 0) {
        for (const auto& [id, img] : imgs)
            if (id != 0) expect_body_on_card(card, img);
        expect_table(card.bytes(u64{PTB_SECTOR} * 512, 4096), without_bst(imgs));
    } else {
        EXPECT_TRUE(card.nonzero_sectors().empty()) << "the card as it was";
    }
}

// The driver's lines for command `word`: a data time-out in its busy, no answer from the card; CMD7 at its limit.
std::string data_timeout(const char* word) {
    return std::string("sdmmc_command( 0x") + word + " ) [ 0x00000010 , 0x00008000 ] failed\r\n";
}
std::string not_taken(const char* word) {
    return std::string("sdmmc_command( 0x") + word + " ) [ 0x00000001 , 0x00008000 ] failed\r\n";
}
const std::string CMD7_LATE = "sdmmc_command( 0x0000071b ) timeout\r\n";
const std::string INIT_DONE = "Scanning device for bad blocks";  // the line after the card's initialisation

INSTANTIATE_TEST_SUITE_P(
    All, BusyPastTheLimit,
    testing::Values(
        BusyCard{"CMD7 for 1.5 s once", SdKind::sdhc, 0, "busy:7/1500/1", 0, CMD7_LATE + INIT_DONE},
        BusyCard{"CMD7 for 2.5 s every time, host 1", SdKind::sdhc, 1, "busy:7/2500", 0, CMD7_LATE + INIT_DONE},
        BusyCard{"CMD7 for 10 s once", SdKind::sdhc, 0, "busy:7/10000/1", 0, CMD7_LATE + not_taken("00002a1b")},
        BusyCard{"CMD7 for 10 s every time", SdKind::sdhc, 0, "busy:7/10000", 1, CMD7_LATE + not_taken("00002a1b")},
        BusyCard{"CMD7 for 10 s once, host 1", SdKind::sdhc, 1, "busy:7/10000/1", 0, CMD7_LATE + not_taken("00002a1b")},
        BusyCard{"ACMD42 for 13 s once", SdKind::sdhc, 0, "busy:a42/13000/1", 0, data_timeout("00002a1b")},
        BusyCard{"ACMD42 for 13 s every time", SdKind::sdhc, 0, "busy:a42/13000", 1, data_timeout("00002a1b")},
        BusyCard{"CMD12 for 6 s after a failed write", SdKind::sdhc, 0, "busy:12/6000/1", 7, data_timeout("00000c1b"),
                 true},
        BusyCard{"CMD7 for 1.5 s every time, host 1", SdKind::emmc, 1, "busy:7/1500", 0, CMD7_LATE + INIT_DONE},
        BusyCard{"CMD7 for 10 s once", SdKind::emmc, 0, "busy:7/10000/1", 0, CMD7_LATE + not_taken("0000061b")},
        BusyCard{"CMD7 for 10 s every time", SdKind::emmc, 0, "busy:7/10000", 1, CMD7_LATE + not_taken("0000061b")},
        BusyCard{"HS_TIMING CMD6 for 30 s once", SdKind::emmc, 0, "busy:6/30000/1", 0, data_timeout("0000061b")},
        BusyCard{"CMD6 for 10 s the first two times, host 1", SdKind::emmc, 1, "busy:6/10000/2", 0,
                 data_timeout("0000061b")},
        BusyCard{"CMD6 for 10 s every time", SdKind::emmc, 0, "busy:6/10000", 1, data_timeout("0000061b")},
        BusyCard{"CMD12 for 10 s after a failed write", SdKind::emmc, 0, "busy:12/10000/1", 7,
                 data_timeout("00000c1b"), true}),
    [](const auto& info) {
        std::string n = std::to_string(info.index) + "_" + sd_kind_name(info.param.card) + "_";
        for (const char* f = info.param.fault; *f; ++f) n += std::isalnum(static_cast<unsigned char>(*f)) ? *f : '_';
        return n;
    });

// ---- partition erase --------------------------------------------------------------------------------------------------

// A board booted from its card, stopped at main, with the console open, every partition on the card and the sector
// media initialised on host 0.
std::unique_ptr<Board> sector_media_ready(SdConfig sd = {}) {
    auto b = sd_board(variant("sd"), std::move(sd));
    b->call("uart_init");
    b->call("set_part_dev");
    EXPECT_EQ(b->call("sm_dev_init_flprog", {3}), 0u);
    b->sd_host(0).clear_log();
    return b;
}

void fill(SdCard& card, std::initializer_list<u32> sectors, u8 v) {
    for (u32 s : sectors) card.set_sector(s, std::vector<u8>(512, v));
}

// Data writes the host saw: {first sector, sectors}.
std::vector<std::pair<u32, u32>> writes(const SdHost& h) {
    std::vector<std::pair<u32, u32>> w;
    for (const auto& c : h.log())
        if (c.data && c.write) w.push_back({c.arg, c.blocks});
    return w;
}

TEST(SectorMediaErase, PartitionInRunsOf256WithProgressAndItsTableEntryCleared) {
    auto b = sector_media_ready();
    SdCard& card = *b->sd_card();
    const u32 id = 13, start = 70000;
    const u32 place[2] = {start, 600};
    b->write(b->symbol("G_smdev") + 8 * id, place, sizeof place);
    fill(card, {start - 1, start, start + 599, start + 600}, 0xa5);
    // A table with a valid entry for add, so its clearing shows.
    std::vector<u8> table(4096, 0);
    for (u32 e = 0; e < 15; ++e) table[28 * e + 24] = 0xe6, table[28 * e + 25] = 0xdf, table[28 * e + 26] = 0x32,
                                  table[28 * e + 27] = 0x87;
    table[28 * id] = 0x11;
    for (u32 s = 0; s < 8; ++s) card.set_sector(PTB_SECTOR + s, std::vector<u8>(table.begin() + 512 * s, table.begin() + 512 * (s + 1)));
    size_t from = b->console().size();

    EXPECT_EQ(b->call("flprog_erase_partition", {id}), 0u);
    EXPECT_EQ(b->console().substr(from),
              "erase add ... \r\nsector-media...\r\nprogress: 42%\rprogress: 85%\rprogress: 100%\r\r\ndone\r\n");
    auto w = writes(b->sd_host(0));
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(std::vector(w.begin(), w.begin() + 3),
              (std::vector<std::pair<u32, u32>>{{start, 256}, {start + 256, 256}, {start + 512, 88}}));
    EXPECT_EQ(card.sector(start), std::vector<u8>(512, 0));
    EXPECT_EQ(card.sector(start + 599), std::vector<u8>(512, 0));
    EXPECT_EQ(card.sector(start - 1), std::vector<u8>(512, 0xa5));
    EXPECT_EQ(card.sector(start + 600), std::vector<u8>(512, 0xa5));
    std::vector<u8> entry = card.bytes(u64{PTB_SECTOR} * 512 + 28 * id, 28);
    EXPECT_EQ(std::vector<u8>(entry.begin(), entry.begin() + 24), std::vector<u8>(24, 0)) << "entry cleared";
    EXPECT_EQ(le32(&entry[24]), PTB_MAGIC);
}

// A run that fails is the erase's result even when the runs after it succeed: the partition was not erased, and
// its table entry stays.
TEST(SectorMediaErase, AFailedRunFailsTheEraseThoughLaterRunsSucceed) {
    SdConfig sd;
    parse_sd_fault("no-answer:25/1", sd.faults);  // the first multi-block write is not answered
    auto b = sector_media_ready(sd);
    const u32 id = 13, start = 70000;
    const u32 place[2] = {start, 600};
    b->write(b->symbol("G_smdev") + 8 * id, place, sizeof place);
    size_t from = b->console().size();

    EXPECT_NE(b->call("flprog_erase_partition", {id}), 0u);
    const std::string out = b->console().substr(from);
    EXPECT_EQ(out.rfind("erase add ... \r\nsector-media...\r\n", 0), 0u) << out;
    EXPECT_NE(out.find("failed!\r\nprogress: 42%\rprogress: 85%\rprogress: 100%\r\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("done"), std::string::npos) << out;
    auto w = writes(b->sd_host(0));
    EXPECT_EQ(w, (std::vector<std::pair<u32, u32>>{{start, 256}, {start + 256, 256}, {start + 512, 88}}))
        << "the unanswered write, the later runs, and no table rewrite";
}

TEST(SectorMediaErase, AllButStg) {
    auto b = sector_media_ready();
    SdCard& card = *b->sd_card();
    const u32 t = static_cast<u32>(card.sectors());
    // Ids 0..16 take sectors 0..58883 (raw ends there); stg starts at 65536; prf and cal are the top 1536.
    fill(card, {0, 58883, 58884, 65536, t - 1537, t - 1536, t - 1}, 0xa5);
    size_t from = b->console().size();

    EXPECT_EQ(b->call("flprog_erase_partition", {20}), 0u);
    std::string out = b->console().substr(from);
    EXPECT_EQ(out.rfind("erase all ... \r\nstage 2: sector-media...\r\n"
                        "erase all partitions in sector-media except STG partition\r\nprogress: 0%\r", 0), 0u) << out;
    EXPECT_EQ(out.substr(out.size() - 23), "progress: 100%\r\r\ndone\r\n");
    EXPECT_EQ(std::count(out.begin(), out.end(), '%'), 231 + 6);
    for (u32 s : {0u, 58883u, t - 1536, t - 1}) EXPECT_EQ(card.sector(s), std::vector<u8>(512, 0)) << s;
    for (u32 s : {58884u, 65536u, t - 1537}) EXPECT_EQ(card.sector(s), std::vector<u8>(512, 0xa5)) << s;
    auto w = writes(b->sd_host(0));
    EXPECT_EQ(w.size(), 237u) << "runs only: no table update";
    EXPECT_EQ(w.back(), (std::pair<u32, u32>{t - 256, 256}));
}

// ---- a boot with no usable sector media -----------------------------------------------------------------------------

struct NoDevice {
    const char* what;
    friend void PrintTo(const NoDevice& c, std::ostream* os) { *os << c.what; }
    bool inserted;
    std::vector<std::string> faults;
    std::string init_lines;  // the lines before the first image that must be there
};

class NoSectorMedia : public testing::TestWithParam<NoDevice> {};

TEST_P(NoSectorMedia, EveryImageFailsWithTheNoDeviceLineAndTheNandKeepsOnlyItsTable) {
    const NoDevice& c = GetParam();
    SdConfig sd;
    sd.inserted = c.inserted;
    for (const auto& f : c.faults) parse_sd_fault(f, sd.faults);
    auto b = sd_board(variant("sd"), sd);
    auto imgs = linked_images(*b);
    ASSERT_TRUE(run_ok(*b)) << c.what;
    const std::string& out = b->console();
    EXPECT_NE(out.find(c.init_lines), std::string::npos) << c.what;
    HostResult h = b->result_block();
    for (const auto& [id, img] : imgs) {
        if (id == 0) continue;
        EXPECT_EQ(HostResult::code(h.part_status[id]), 1u) << c.what << ", " << PART_NAME[id];
        std::string line = "program " + std::string(PART_NAME[id]) + "\r\nfailed: (wrong magic number)!\r\n";
        EXPECT_NE(out.find(line), std::string::npos) << c.what << ", " << line;
    }
    EXPECT_EQ(out.find(" to SDMMC"), std::string::npos) << c.what;
    // Below the bad block tables at the top, no NAND block was erased or programmed.
    NandFlash& f = b->nand();
    for (u32 blk = 0; blk < BLOCKS - 128; ++blk) {
        ASSERT_EQ(f.erase_count(blk), 0u) << c.what << ", block " << blk;
        ASSERT_EQ(f.program_count(blk), 0u) << c.what << ", block " << blk;
    }
    expect_bad_block_table(f, {}, {});
}

INSTANTIATE_TEST_SUITE_P(
    All, NoSectorMedia,
    testing::Values(NoDevice{"empty slot", false, {}, "sdmmc init fail\r\nSecotr-Media initial failure: 3\r\n"},
                    NoDevice{"card never answers CMD2", true, {"no-answer:2"},
                             "sdmmc init fail\r\nSecotr-Media initial failure: 3\r\n"}));

// ---- host types 4 and 11 ----------------------------------------------------------------------------------------------

struct Routing {
    const char* variant;
    friend void PrintTo(const Routing& c, std::ostream* os) { *os << c.variant; }
    unsigned host;
};

class HostRouting : public testing::TestWithParam<Routing> {};

TEST_P(HostRouting, TheCardOnTheHostTheTypeNames) {
    const Routing& c = GetParam();
    SdConfig sd;
    sd.host = c.host;
    auto b = sd_board(variant(c.variant), sd);
    auto imgs = linked_images(*b);
    ASSERT_TRUE(run_ok(*b)) << c.variant;
    expect_all_succeeded(b->result_block(), imgs);
    EXPECT_FALSE(b->sd_host(c.host).log().empty()) << c.variant;
    EXPECT_TRUE(b->sd_host(1 - c.host).log().empty()) << c.variant;
    expect_body_on_card(*b->sd_card(), imgs.at(2));
}

INSTANTIATE_TEST_SUITE_P(All, HostRouting, testing::Values(Routing{"sd_host4", 1}, Routing{"sd_host11", 0}),
                         [](const auto& info) { return std::string(info.param.variant); });

}  // namespace
