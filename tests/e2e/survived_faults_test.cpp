// Faults a run must survive, each run as a user runs it (ramwright-sim on a flash file, with --fault): erase and
// program failures of the two blocks of the partition-table partition, persistent and transient, on a fresh flash
// and on the flash a first run left; transient read errors of the table's page (also with block 1 factory bad,
// the table in block 2); a flash whose blocks all read bad; transfer errors of the start-up scan; a block behind
// an image that can be neither erased nor marked.
// For each: the exit status and every result word, and, decoded from the flash file the run leaves, the partition
// table and the meta block together in the first good block of partition 1 (or neither), every entry of a
// partition the run did not program as the first run left it, every image the table names intact in the range
// the meta block gives, no factory-bad block touched and no block changed outside the partitions the run
// programmed; then a next run without faults reads the table the run left.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "firmware/include/le.h"
#include "tests/support/firmware.h"
#include "tests/support/programmer.h"

using namespace sim;
using namespace test;

namespace {

enum class Flash {
    fresh,      // erased
    first_run,  // as a run of the default build with no fault left it
    first_run_block1_bad,  // the same with block 1 factory bad: the table in block 2
    // The same with the spare areas of block 154 unreadable through the run: bad for that run alone, the block is
    // passed over, dsp (blocks 151-154) grows over it and its last block goes to block 155; block 154 stays erased.
    first_run_dsp_grown,
    all_bad,    // a dump of zeros: every block reads factory bad
};

struct SurvivedCase {
    const char* what;
    friend void PrintTo(const SurvivedCase& c, std::ostream* os) { *os << c.what; }
    Flash flash;
    const char* variant;  // image of tests/e2e/images/<variant>.manifest; "" the default build
    std::vector<std::string> faults;
    int exit_status;
    std::map<std::string, int> rc;  // result code by partition name, "*" for every image; 0 otherwise
    bool table;                     // a partition table (and meta block) in partition 1 after the run
    // The table could not be read and was built anew: the entries of the partitions the run did not program are
    // lost (zero). Otherwise they are as the first run left them.
    bool entries_lost = false;
};

std::string elf(const std::string& variant) {
    return std::string(RAMWRIGHT_FIRMWARE_DIR) + (variant.empty() ? "" : "/variants/" + variant) + "/ramwright.elf";
}

const Image& image_of(const std::string& name) { return name.empty() ? firmware() : variant(name); }

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct CliRun {
    int status;
    std::string out, json;
};

// A run on the flash file `nand`, with these faults and factory-bad blocks; its console and JSON record go to
// files named after the flash file and `tag`.
CliRun run_sim(const std::string& nand, const std::vector<std::string>& faults, const std::string& image,
               const std::string& bad_blocks = "", const std::string& tag = "") {
    const std::string out = nand + tag + ".out", json = nand + tag + ".json";
    std::string cmd = std::string(RAMWRIGHT_SIM) + " --nand " + nand + " --json " + json;
    if (!bad_blocks.empty()) cmd += " --bad-blocks " + bad_blocks;
    for (const std::string& f : faults) cmd += " --fault " + f;
    cmd += " " + image + " >" + out + " 2>&1";
    int st = std::system(cmd.c_str());
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(json)};
}

// The result word of partition `id` from the JSON record of a run.
u32 json_word(const std::string& json, u32 id) {
    size_t at = json.find("{\"id\": " + std::to_string(id) + ",");
    if (at == std::string::npos) return ~0u;
    at = json.find("\"word\": ", at);
    return static_cast<u32>(std::strtoul(json.c_str() + at + 8, nullptr, 10));
}

std::unique_ptr<NandFlash> load_flash(const std::string& path) {
    NandConfig c;
    c.file = path;
    return std::make_unique<NandFlash>(c, [] { return false; }, nullptr);
}

bool same_block(const NandFlash& a, const NandFlash& b, u32 block) {
    if (a.erased(block) && b.erased(block)) return true;
    for (u32 p = 0; p < PAGES_PER_BLOCK; ++p)
        if (a.page(block, p) != b.page(block, p)) return false;
    return true;
}

bool marker_bad(const NandFlash& f, u32 block, u32 page) { return f.spare(block, page)[0] != 0xff; }

// Blocks marked bad after they left the factory: a late marker (page 2 or 3) and no factory marker.
std::set<u32> late_blocks(const NandFlash& f) {
    std::set<u32> late;
    for (u32 b = 0; b < BLOCKS; ++b)
        if (!f.erased(b) && !marker_bad(f, b, 0) && !marker_bad(f, b, 1) && (marker_bad(f, b, 2) || marker_bad(f, b, 3)))
            late.insert(b);
    return late;
}

bool holds_table_copy(const NandFlash& f, u32 block) {
    if (f.erased(block)) return false;
    std::vector<u8> s = f.spare(block, 0);
    std::string pattern(s.begin() + 1, s.begin() + 5);
    return pattern == "Bbt0" || pattern == "1tbB";
}

bool header_words_equal(const u8* entry, const LinkedImage& img) {
    for (u32 w = 0; w < 6; ++w)
        if (le32(entry + 4 * w) != img.word(4 * w)) return false;
    return true;
}

const std::vector<std::string> NO_FAULT;

class Survived : public testing::TestWithParam<SurvivedCase> {};

TEST_P(Survived, Run) {
    const SurvivedCase& c = GetParam();
    // The dump, and the runs' consoles and records beside it, stay behind only for a case that failed.
    TempMedia media("flash.nand");
    const std::string& file = media.path();
    std::map<u32, LinkedImage> earlier;  // the images a first run wrote
    if (c.flash != Flash::fresh && c.flash != Flash::all_bad) {
        auto first = board_for(firmware());
        earlier = linked_images(*first);
        const std::vector<std::string> first_faults =
            c.flash == Flash::first_run_dsp_grown ? std::vector<std::string>{"read-spare:154"} : NO_FAULT;
        CliRun r = run_sim(file, first_faults, elf(""), c.flash == Flash::first_run_block1_bad ? "1" : "");
        ASSERT_EQ(r.status, 0) << r.out;
    } else if (c.flash == Flash::all_bad) {
        std::ofstream(file, std::ios::binary) << std::string(BLOCKS * PAGES_PER_BLOCK * (PAGE + SPARE), '\0');
    }
    auto before = load_flash(std::filesystem::exists(file) ? file : "");
    auto imgs = linked_images(*board_for(image_of(c.variant)));

    CliRun r = run_sim(file, c.faults, elf(c.variant));
    EXPECT_EQ(r.status, c.exit_status) << r.out;
    ASSERT_NE(r.json.find("\"end\": \"returned\""), std::string::npos) << "the run did not end in main\n" << r.out;
    auto rc_of = [&](u32 id) {
        if (auto it = c.rc.find(PART_NAME[id]); it != c.rc.end()) return it->second;
        auto all = c.rc.find("*");
        return all != c.rc.end() ? all->second : 0;
    };
    for (u32 id = 0; id < 20; ++id) {
        auto it = imgs.find(id);
        u32 want = 0;
        if (it != imgs.end())
            want = (static_cast<u32>(it->second.bytes.size()) & 0xffffff) | static_cast<u32>(-rc_of(id)) << 24;
        EXPECT_EQ(json_word(r.json, id), want) << PART_NAME[id];
    }

    auto after = load_flash(file);
    std::set<u32> factory;
    for (u32 b = 0; b < BLOCKS; ++b)
        if (before->factory_bad(b)) factory.insert(b);
    std::set<u32> late = late_blocks(*after);
    auto ranges = expected_ranges(factory);

    // No factory-bad block touched; nothing changed outside partition 1, the partitions the run programmed and
    // the blocks of the bad block table's copies.
    std::set<u32> programmed = {1, 2};
    for (const auto& [id, img] : imgs)
        for (u32 b = ranges[id].start; b < ranges[id].start + ranges[id].count && b < BLOCKS; ++b) programmed.insert(b);
    for (u32 b = 0; b < BLOCKS; ++b) {
        bool may_change = !factory.count(b) &&
                          (programmed.count(b) || holds_table_copy(*before, b) || holds_table_copy(*after, b));
        if (!may_change) {
            ASSERT_TRUE(same_block(*before, *after, b)) << "block " << b << " changed";
        }
    }

    // The table and the meta block lie together in the first good block of partition 1, or neither is there.
    u32 tb = first_good_ptb_block(*after, {1, 2});
    bool table = false, meta = false;
    std::vector<u8> t;
    std::unique_ptr<Meta> m;
    if (tb != ~0u) {
        t = ptb_of(*after, tb);
        m = std::make_unique<Meta>(block_bytes(*after, tb, 4096, 2048));
        table = le32(&t[0x88a]) == PTB_MAGIC;
        meta = m->magic == META_MAGIC && m->crc_ok;
    }
    EXPECT_EQ(table, c.table) << "partition table in block " << tb;
    EXPECT_EQ(meta, table) << "the meta block goes with the table, in block " << tb;

    // Every entry of a partition this run did not program is as the first run left it (or zero, for a case whose
    // table could not be read and was built anew), and every image the table names is intact where the meta block
    // says it lies. The meta block places them where the device puts them.
    for (const auto& [id, img] : imgs)
        if (rc_of(id) == 0 && !table) ADD_FAILURE() << PART_NAME[id] << " reported as programmed with no table";
    if (!table || !meta) return;
    for (u32 id = 0; id < 15; ++id) {
        EXPECT_EQ(m->part[id].start, ranges[id].start) << PART_NAME[id];
        EXPECT_EQ(m->part[id].count, ranges[id].count) << PART_NAME[id];
        const u8* entry = &t[28 * id];
        const bool run_image = imgs.count(id) != 0;
        if (run_image && rc_of(id) != 0) continue;  // the entry as it was; the partition holds what the failure left
        const LinkedImage* img = run_image ? &imgs.at(id) : earlier.count(id) ? &earlier.at(id) : nullptr;
        EXPECT_EQ(le32(entry + 24), PTB_MAGIC) << PART_NAME[id];
        if (!run_image && (!img || c.entries_lost)) {
            // No image, or an entry lost with a table that could not be read and was built anew.
            for (u32 w = 0; w < 6; ++w) EXPECT_EQ(le32(entry + 4 * w), 0u) << PART_NAME[id] << ": an entry for no image";
            continue;
        }
        ASSERT_TRUE(header_words_equal(entry, *img)) << PART_NAME[id] << ": table entry";
        EXPECT_EQ(check_partition(*after, {m->part[id].start, m->part[id].count}, factory, late, img->body(),
                                  img->img_len(), img->flag() & 0x8),
                  "")
            << PART_NAME[id];
    }
    expect_bad_block_table(*after, factory, late);

    // The next run, without faults, reads the table this run left: it programs hal alone, so every other entry
    // it writes back is one it read.
    const auto hal = linked_images(*board_for(variant("hal_only"))).at(3);
    CliRun next = run_sim(file, NO_FAULT, elf("hal_only"), "", ".next");
    ASSERT_EQ(next.status, 0) << next.out;
    auto later = load_flash(file);
    const u32 next_tb = first_good_ptb_block(*later, {1, 2});
    ASSERT_NE(next_tb, ~0u) << "no table after the next run";
    std::vector<u8> want = t;
    for (u32 w = 0; w < 6; ++w) le32_put(&want[28 * 3 + 4 * w], hal.word(4 * w));
    const std::vector<u8> read = ptb_of(*later, next_tb);
    const auto differ = std::mismatch(want.begin(), want.end(), read.begin());
    const size_t at = static_cast<size_t>(differ.first - want.begin());
    EXPECT_EQ(at, want.size()) << "the table of the next run (block " << next_tb << ") is not the one this run left "
                               << "(block " << tb << ") with hal's entry: first difference at byte " << at
                               << " (entry of " << PART_NAME[std::min<size_t>(at / 28, 20)] << ")";
}

INSTANTIATE_TEST_SUITE_P(
    All, Survived,
    testing::Values(
        // Partition 1 is blocks 1 and 2; every table write erases both and programs the first usable one.
        SurvivedCase{"fresh, erase of block 1 fails", Flash::fresh, "", {"erase:1"}, 0, {}, true},
        SurvivedCase{"fresh, erase of block 2 fails", Flash::fresh, "", {"erase:2"}, 0, {}, true},
        SurvivedCase{"fresh, erase of blocks 1 and 2 fails", Flash::fresh, "", {"erase:1", "erase:2"}, 1,
                     {{"*", -8}}, false},
        // Marking block 1 programs its spare areas, which fail too: the table write writes block 1 again, four
        // writes in all, and stops there.
        SurvivedCase{"fresh, programs of block 1 fail", Flash::fresh, "", {"program:1"}, 1, {{"*", -8}}, false},
        SurvivedCase{"fresh, programs of block 2 fail", Flash::fresh, "", {"program:2"}, 0, {}, true},
        SurvivedCase{"fresh, programs of blocks 1 and 2 fail", Flash::fresh, "", {"program:1", "program:2"}, 1,
                     {{"*", -8}}, false},
        // A dead block: it can be neither erased nor programmed, so not marked either. In block 1 it stops
        // every table write; in block 2, after the table, it holds nothing of it.
        SurvivedCase{"fresh, block 1 dead", Flash::fresh, "", {"erase:1", "program:1"}, 1, {{"*", -8}}, false},
        SurvivedCase{"fresh, block 2 dead", Flash::fresh, "", {"erase:2", "program:2"}, 0, {}, true},
        SurvivedCase{"fresh, erase of block 1 fails once", Flash::fresh, "", {"erase:1,times=1"}, 0, {}, true},
        SurvivedCase{"fresh, erase of block 2 fails once", Flash::fresh, "", {"erase:2,times=1"}, 0, {}, true},
        // bst's table write retires block 1 and erases block 2, the last block left, a third time.
        SurvivedCase{"fresh, erases of blocks 1 and 2 fail twice", Flash::fresh, "",
                     {"erase:1,times=2", "erase:2,times=2"}, 0, {}, true},
        SurvivedCase{"fresh, a program of block 1 fails once", Flash::fresh, "", {"program:1,times=1"}, 0, {}, true},
        SurvivedCase{"fresh, a program of block 2 fails once", Flash::fresh, "", {"program:2,times=1"}, 0, {}, true},
        // bst's table write retires block 1 and writes block 2, the last block left, a second time.
        SurvivedCase{"fresh, a program of blocks 1 and 2 fails once", Flash::fresh, "",
                     {"program:1,times=1", "program:2,times=1"}, 0, {}, true},
        // Other images on the flash a first run left: the table of the first run lies in block 1.
        SurvivedCase{"first run's flash, erase of block 1 fails", Flash::first_run, "second", {"erase:1"}, 0, {}, true},
        SurvivedCase{"first run's flash, erase of block 2 fails", Flash::first_run, "second", {"erase:2"}, 0, {}, true},
        SurvivedCase{"first run's flash, erase of blocks 1 and 2 fails", Flash::first_run, "second",
                     {"erase:1", "erase:2"}, 1, {{"*", -8}}, false},
        SurvivedCase{"first run's flash, programs of block 1 fail", Flash::first_run, "second", {"program:1"}, 1,
                     {{"*", -8}}, false},
        SurvivedCase{"first run's flash, programs of block 2 fail", Flash::first_run, "second", {"program:2"}, 0, {},
                     true},
        // The first run's table and meta block stay in block 1, which can no longer be changed.
        SurvivedCase{"first run's flash, block 1 dead", Flash::first_run, "second", {"erase:1", "program:1"}, 1,
                     {{"*", -8}}, true},
        SurvivedCase{"first run's flash, erase of block 1 fails once", Flash::first_run, "second",
                     {"erase:1,times=1"}, 0, {}, true},
        SurvivedCase{"first run's flash, a program of block 1 fails once", Flash::first_run, "second",
                     {"program:1,times=1"}, 0, {}, true},
        SurvivedCase{"first run's flash, erases of blocks 1 and 2 fail once", Flash::first_run, "second",
                     {"erase:1,times=1", "erase:2,times=1"}, 0, {}, true},
        // Every partition runs out of blocks and the table cannot be read: nothing is written anywhere.
        SurvivedCase{"every block reads bad", Flash::all_bad, "", NO_FAULT, 1, {{"*", -7}}, false},
        // Block 20 lies in pri, which the second run does not program: one failed read must not shift the
        // ranges of pri, rom and dsp.
        SurvivedCase{"first run's flash, a spare read of the scan fails once", Flash::first_run, "second",
                     {"dma:20,times=1"}, 0, {}, true},
        // A read of the table's page that fails is made again, four times in all; a table that stays unreadable
        // is built anew with the run's own entries alone.
        SurvivedCase{"first run's flash, a read of the table page fails once", Flash::first_run, "bld_dsp",
                     {"read-main:1/0,times=1"}, 0, {}, true},
        SurvivedCase{"first run's flash, a read of the table page fails three times", Flash::first_run, "bld_dsp",
                     {"read-main:1/0,times=3"}, 0, {}, true},
        SurvivedCase{"first run's flash, a read of the table page fails four times", Flash::first_run, "bld_dsp",
                     {"read-main:1/0,times=4"}, 0, {}, true, true},
        SurvivedCase{"first run's flash, a transfer of the table page fails once", Flash::first_run, "bld_dsp",
                     {"dma-main:1,times=1"}, 0, {}, true},
        SurvivedCase{"first run's flash, a transfer of the table page fails three times", Flash::first_run,
                     "bld_dsp", {"dma-main:1,times=3"}, 0, {}, true},
        SurvivedCase{"first run's flash, a bit of the table page reads flipped once", Flash::first_run, "bld_dsp",
                     {"flip:1/0/90/2,times=1"}, 0, {}, true},
        // The meta block's read-back after bld's table write.
        SurvivedCase{"first run's flash, a read of the meta block's page fails three times", Flash::first_run,
                     "bld_dsp", {"read-main:1/2,times=3"}, 0, {}, true},
        SurvivedCase{"block 1 bad, a read of the table page fails once", Flash::first_run_block1_bad, "bld_dsp",
                     {"read-main:2/0,times=1"}, 0, {}, true},
        SurvivedCase{"block 1 bad, a read of the table page fails three times", Flash::first_run_block1_bad,
                     "bld_dsp", {"read-main:2/0,times=3"}, 0, {}, true},
        SurvivedCase{"block 1 bad, a read of the table page fails four times", Flash::first_run_block1_bad,
                     "bld_dsp", {"read-main:2/0,times=4"}, 0, {}, true, true},
        SurvivedCase{"block 1 bad, a transfer of the table page fails once", Flash::first_run_block1_bad,
                     "bld_dsp", {"dma-main:2,times=1"}, 0, {}, true},
        SurvivedCase{"block 1 bad, a transfer of the table page fails three times", Flash::first_run_block1_bad,
                     "bld_dsp", {"dma-main:2,times=3"}, 0, {}, true},
        SurvivedCase{"block 1 bad, a bit of the table page reads flipped once", Flash::first_run_block1_bad,
                     "bld_dsp", {"flip:2/0/90/2,times=1"}, 0, {}, true},
        // The scan gives up on block 1, which holds the table, after four reads; the fifth, the first of its second
        // look, fails too, the sixth reads good markers. Block 1 is bad for the run as a late-developed block: the
        // table is read from it all the same, and the first table write erases it and writes the new table into it
        // again, so no later run reads a stale table there.
        SurvivedCase{"first run's flash, the scan cannot read block 1's spare", Flash::first_run, "bld_dsp",
                     {"read-spare:1,times=5"}, 0, {}, true},
        SurvivedCase{"first run's flash, the scan's transfers of block 1 fail", Flash::first_run, "bld_dsp",
                     {"dma:1,times=5"}, 0, {}, true},
        SurvivedCase{"first run's flash, the scan's spare transfers of block 1 fail", Flash::first_run, "bld_dsp",
                     {"dma-spare:1,times=5"}, 0, {}, true},
        // The new dsp takes blocks 151-153; block 154 behind it can be neither erased nor marked and holds nothing
        // of it. The loop goes on: block 155, which holds the last block of the old dsp, is erased.
        SurvivedCase{"dsp grown over block 154, which can be neither erased nor marked", Flash::first_run_dsp_grown,
                     "bld_dsp", {"erase:154", "program:154"}, 0, {}, true}),
    [](const testing::TestParamInfo<SurvivedCase>& i) {
        std::string n = i.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });


// ---- blocks the start-up scan gives up on ------------------------------------------------------------------------

// The 15 firmware entries of a table: the header words of the image `want` names for a partition, zero for the
// others, each with its magic.
void expect_entries(const std::vector<u8>& t, const std::map<u32, const LinkedImage*>& want, const std::string& when) {
    for (u32 id = 0; id < 15; ++id) {
        const u8* entry = &t[28 * id];
        EXPECT_EQ(le32(entry + 24), PTB_MAGIC) << when << ": " << PART_NAME[id];
        if (auto it = want.find(id); it != want.end()) {
            EXPECT_TRUE(header_words_equal(entry, *it->second)) << when << ": entry of " << PART_NAME[id];
            continue;
        }
        for (u32 w = 0; w < 6; ++w) EXPECT_EQ(le32(entry + 4 * w), 0u) << when << ": entry of " << PART_NAME[id];
    }
}

// Runs that each meet one fault of the scan, on the blocks of partition 1 (1 and 2) in turn: every run reads the
// table the one before it wrote, and a loader that checks each entry against its partition finds every image.
//   1. The sample images on a fresh flash with factory-bad blocks 9 and 75: the table goes to block 1.
//   2. bld and dsp; the scan gives up on block 1, whose markers then read good: it is late developed for the run.
//      Block 2, the first good one, is blank, so the table is read from block 1 behind it; the first table write
//      erases block 1 and writes the new table into it again.
//   3. hal; the scan gives up on block 2 in the same way: the table is read from block 1, and every table write
//      erases block 2 behind it.
//   4. hal again, without a fault.
TEST(RetiredTableBlocks, EachRunReadsTheTableTheRunBeforeWrote) {
    TempMedia media("flash.nand");
    const std::string& file = media.path();
    const auto first = linked_images(*board_for(firmware())), second = linked_images(*board_for(variant("bld_dsp"))),
               third = linked_images(*board_for(variant("hal_only")));
    const std::set<u32> factory = {9, 75};
    const auto ranges = expected_ranges(factory);
    struct Step {
        std::string image;
        std::vector<std::string> faults;
        std::string bad_blocks;
        const std::map<u32, LinkedImage>* imgs;
        u32 table_block;
    };
    const Step steps[] = {{elf(""), {}, "9,75", &first, 1},
                          {elf("bld_dsp"), {"read-spare:1,times=4"}, "", &second, 1},
                          {elf("hal_only"), {"read-spare:2,times=4"}, "", &third, 1},
                          {elf("hal_only"), {}, "", &third, 1}};
    std::map<u32, const LinkedImage*> want;
    for (u32 n = 0; n < 4; ++n) {
        const Step& s = steps[n];
        const std::string when = "after run " + std::to_string(n + 1);
        CliRun r = run_sim(file, s.faults, s.image, s.bad_blocks, std::to_string(n + 1));
        ASSERT_EQ(r.status, 0) << when << "\n" << r.out;
        EXPECT_EQ(r.out.find("Get ptb failed"), std::string::npos) << when << "\n" << r.out;
        for (const auto& [id, img] : *s.imgs) want[id] = &img;

        auto f = load_flash(file);
        ASSERT_EQ(first_good_ptb_block(*f, {1, 2}), s.table_block) << when;
        expect_entries(ptb_of(*f, s.table_block), want, when);
        const std::set<u32> late = late_blocks(*f);
        for (const auto& [id, img] : want)
            EXPECT_EQ(check_partition(*f, ranges.at(id), factory, late, img->body(), img->img_len(), img->flag() & 0x8),
                      "")
                << when << ": " << PART_NAME[id];
    }
}

// What a reader finds on the flash `f`, decoding only the dump: the partition table and the meta block from the
// first block of partition 1 whose markers are good, and for every partition of `newest` that image's header
// words in the table, its bytes in the blocks the meta block gives, passing over marked blocks, and those blocks
// where the factory-bad blocks alone put the partition. The table's block, or ~0u when none has good markers.
u32 expect_reader_finds(const NandFlash& f, const std::map<u32, LinkedImage>& newest, const std::string& when) {
    std::set<u32> factory;
    for (u32 b = 0; b < BLOCKS; ++b)
        if (f.factory_bad(b)) factory.insert(b);
    const std::set<u32> late = late_blocks(f);
    const auto ranges = expected_ranges(factory);
    const u32 tb = first_good_ptb_block(f, {1, 2});
    if (tb == ~0u) {
        ADD_FAILURE() << when << ": no block of partition 1 has good markers";
        return tb;
    }
    const std::vector<u8> t = ptb_of(f, tb);
    const Meta m(block_bytes(f, tb, 4096, 2048));
    if (m.magic != META_MAGIC || !m.crc_ok) {
        ADD_FAILURE() << when << ": no meta block in block " << tb;
        return tb;
    }
    for (const auto& [id, img] : newest) {
        const std::string part = when + ": " + PART_NAME[id];
        EXPECT_TRUE(header_words_equal(&t[28 * id], img)) << part << ": table entry";
        EXPECT_EQ(m.part[id].start, ranges.at(id).start) << part;
        EXPECT_EQ(m.part[id].count, ranges.at(id).count) << part;
        EXPECT_EQ(check_partition(f, {m.part[id].start, m.part[id].count}, factory, late, img.body(), img.img_len(),
                                  img.flag() & 0x8),
                  "")
            << part;
    }
    return tb;
}

// Blocks whose spare areas the start-up scan cannot read, four times in a row. Their markers are read once more:
// when they read and are not the factory's, the block is late developed for the run, so a run that programs its
// partition erases it and writes into it, a run that does not leaves it as it is, and no partition grows over it.
// When they still do not read, or show the factory's, the block is factory bad for the run and never programmed.
// Each case is a series of runs on one flash, the first of them on a fresh one. After each run a reader takes the
// partition table and the meta block from the first block of partition 1 whose markers are good, and finds for
// every partition the image of the newest run that programmed it: its header words in the table, its bytes in the
// blocks the meta block gives, passing over marked blocks, and those blocks are where the factory-bad blocks alone
// put the partition.
struct GiveUpRun {
    const char* variant;     // the run's images; "" the sample images
    std::string fault;       // "" none
    std::string bad_blocks;  // factory-bad blocks of the fresh flash (first run)
};

struct GiveUpCase {
    const char* what;
    friend void PrintTo(const GiveUpCase& c, std::ostream* os) { *os << c.what; }
    std::vector<GiveUpRun> runs;
    u32 block;       // the block the faults name
    bool unchanged;  // the last run leaves it as the run before left it
};

class ScanGivesUp : public testing::TestWithParam<GiveUpCase> {};

TEST_P(ScanGivesUp, ReadersGetWhatEachRunReported) {
    const GiveUpCase& c = GetParam();
    TempMedia media("flash.nand");
    const std::string& file = media.path();
    std::map<u32, LinkedImage> newest;  // by partition: the image of the newest run that programmed it
    std::unique_ptr<NandFlash> before;
    for (size_t n = 0; n < c.runs.size(); ++n) {
        const GiveUpRun& run = c.runs[n];
        const std::string when = "after run " + std::to_string(n + 1);
        if (n > 0) before = load_flash(file);
        CliRun r = run_sim(file, run.fault.empty() ? NO_FAULT : std::vector<std::string>{run.fault}, elf(run.variant),
                           run.bad_blocks, std::to_string(n + 1));
        ASSERT_EQ(r.status, 0) << when << "\n" << r.out;
        ASSERT_NE(r.json.find("\"end\": \"returned\""), std::string::npos) << when << "\n" << r.out;
        EXPECT_EQ(r.out.find("Get ptb failed"), std::string::npos) << when << "\n" << r.out;
        if (!run.fault.empty()) {
            EXPECT_NE(r.out.find("check bad block failed >> read spare data error.\r\n"), std::string::npos) << when;
        }
        for (auto& [id, img] : linked_images(*board_for(image_of(run.variant)))) newest.insert_or_assign(id, img);

        auto f = load_flash(file);
        expect_reader_finds(*f, newest, when);
        if (n + 1 == c.runs.size() && c.unchanged) {
            EXPECT_TRUE(same_block(*before, *f, c.block)) << when << ": block " << c.block << " changed";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, ScanGivesUp,
    testing::Values(
        // A new bld over the sample images, block 3 late developed for the run: bld goes into block 3 again, and
        // a reader that walks bld's blocks meets the new image, not the old one left in front of it.
        GiveUpCase{"bld's first block, then a clean run",
                   {{"", "", ""}, {"bld_dsp", "read-spare:3,times=4", ""}, {"bld_dsp", "", ""}}, 3, false},
        GiveUpCase{"hal's first block, then a clean run",
                   {{"", "", ""}, {"hal_only", "read-spare:5,times=4", ""}, {"hal_only", "", ""}}, 5, false},
        // The table moves through the blocks of partition 1 while each of them in turn is late developed for a
        // run; every entry names the newest run that programmed its partition.
        GiveUpCase{"the table blocks in turn",
                   {{"", "", "4,9,75,2040"},
                    {"bld_dsp", "read-spare:1,times=4", ""},
                    {"hal_only", "read-spare:2,times=4", ""},
                    {"bld_dsp", "read-spare:1,times=4", ""}},
                   1, false},
        // pri does not grow over block 10 for a run of hal alone, so rom and dsp are read where they lie through
        // the meta block that run wrote.
        GiveUpCase{"a block of pri in a run of hal", {{"", "", ""}, {"hal_only", "read-spare:10,times=4", ""}}, 10,
                   true},
        GiveUpCase{"a block of pri in a run of bld and dsp", {{"", "", ""}, {"bld_dsp", "read-spare:8,times=4", ""}},
                   8, true},
        GiveUpCase{"a block of pri on a fresh flash", {{"", "read-spare:8,times=4", ""}}, 8, false},
        // Factory-bad block 1 on a used flash: its markers read on the second look (the fifth read fails too),
        // or never. Either way it is passed over and never programmed (the model refuses it), and the table
        // lies in block 2.
        GiveUpCase{"factory-bad block 1, five reads fail",
                   {{"", "", "1,4,9,75,2040"}, {"bld_dsp", "read-spare:1,times=5", ""}}, 1, true},
        GiveUpCase{"factory-bad block 1, every read fails",
                   {{"", "", "1,4,9,75,2040"}, {"bld_dsp", "read-spare:1", ""}}, 1, true},
        // Page 3's spare of factory-bad block 2040, five times in a row.
        GiveUpCase{"factory-bad block 2040",
                   {{"", "", "4,9,75,2040"}, {"bld_dsp", "read-spare:2040/3,times=5", ""}}, 2040, true}),
    [](const testing::TestParamInfo<GiveUpCase>& i) {
        std::string n = i.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });


// ---- the last block left to the partition table ---------------------------------------------------------------

// A write of the partition table that fails in the last block of partition 1 left to it (block 1 factory bad, so
// block 2) is made again, the block erased first, four writes in all, before the block is retired: retiring it
// would leave no table anywhere, and the next run would build one without the entries of the partitions it does
// not program. A block whose marking fails is written again the same way: unmarked, it is the block every reader
// takes first. Where another block is left and the marking works, the failed block is retired and the table goes
// on into the next one. A block behind the table holds none of it and takes none of those writes. An image
// partition retires even its last block at once.
// Each case: the sample images on a fresh flash, then one partition's image (hal alone unless a case names
// another) with the faults, then the same image without them. After each run that succeeds a reader finds every
// partition's newest image (expect_reader_finds).
struct LastBlockCase {
    const char* what;
    friend void PrintTo(const LastBlockCase& c, std::ostream* os) { *os << c.what; }
    std::string bad_blocks;           // of the fresh flash
    std::vector<std::string> faults;  // of the second run
    int status;                       // of that run, and its partition's result code
    int rc;
    std::string table_lines;  // its console from its partition's progress (or crc check) to the end of its verdict
    u32 table_block;          // the first block of partition 1 with good markers after it (~0u: none)
    const char* variant = "hal_only";  // the image of the second and third runs
    u32 part = 3;                      // its partition
};

class LastTableBlock : public testing::TestWithParam<LastBlockCase> {};

TEST_P(LastTableBlock, AFailedWriteIsMadeAgainBeforeItCostsTheTable) {
    const LastBlockCase& c = GetParam();
    TempMedia media("flash.nand");
    const std::string& file = media.path();
    std::map<u32, LinkedImage> newest = linked_images(*board_for(firmware()));
    const LinkedImage image = linked_images(*board_for(variant(c.variant))).at(c.part);

    CliRun first = run_sim(file, NO_FAULT, elf(""), c.bad_blocks, "1");
    ASSERT_EQ(first.status, 0) << first.out;

    CliRun r = run_sim(file, c.faults, elf(c.variant), "", "2");
    EXPECT_EQ(r.status, c.status) << r.out;
    ASSERT_NE(r.json.find("\"end\": \"returned\""), std::string::npos) << r.out;
    EXPECT_EQ(json_word(r.json, c.part),
              (static_cast<u32>(image.bytes.size()) & 0xffffff) | static_cast<u32>(-c.rc) << 24);
    const std::string section = image_section(r.out, PART_NAME[c.part]);
    std::string from = "progress: 100%\r";
    if (section.find(from) == std::string::npos) from = "verifying image crc ... done\r\n";  // no block took it
    const size_t at = section.rfind(from);
    ASSERT_NE(at, std::string::npos) << section;
    EXPECT_EQ(section.substr(at + from.size()), c.table_lines);
    if (c.status != 0) {
        EXPECT_EQ(first_good_ptb_block(*load_flash(file), {1, 2}), c.table_block);
        return;
    }
    for (auto& [id, img] : linked_images(*board_for(variant(c.variant)))) newest.insert_or_assign(id, img);
    EXPECT_EQ(expect_reader_finds(*load_flash(file), newest, "after the run with the fault"), c.table_block);

    CliRun next = run_sim(file, NO_FAULT, elf(c.variant), "", "3");
    ASSERT_EQ(next.status, 0) << next.out;
    EXPECT_EQ(next.out.find("Get ptb failed"), std::string::npos) << next.out;
    expect_reader_finds(*load_flash(file), newest, "after a clean run");
}

const char BLOCK1_BAD[] = "initial bad block. <block 1>\r\nTry next block...\r\n";
const char TRY_AGAIN[] = "Try to program...\r\n";
const char PROGRAM_OK[] = "\r\nprogram ok\r\n";
const char MARK_FAILED[] = "mark bad block failed >> write spare data error.\r\n";

INSTANTIATE_TEST_SUITE_P(
    All, LastTableBlock,
    testing::Values(
        LastBlockCase{"block 1 bad, a program of the table's first page fails once", "1,4,9,75,2040",
                      {"program-main:2/0,times=1"}, 0, 0,
                      std::string(BLOCK1_BAD) + "program failed. <block 2, page 0>\r\n" + TRY_AGAIN + PROGRAM_OK, 2},
        LastBlockCase{"block 1 bad, a program of the table's second page fails once", "1,4,9,75,2040",
                      {"program-main:2/1,times=1"}, 0, 0,
                      std::string(BLOCK1_BAD) + "program failed. <block 2, page 1>\r\n" + TRY_AGAIN + PROGRAM_OK, 2},
        // A bit the program left set: the page's read-back fails its ECC check.
        LastBlockCase{"block 1 bad, the table's first page keeps a bit once", "1,4,9,75,2040",
                      {"stuck-main:2/0/100/3,times=1"}, 0, 0,
                      std::string(BLOCK1_BAD) + "read failed. <block 2, page 0>\r\n" + TRY_AGAIN + PROGRAM_OK, 2},
        // The meta block behind the table: the table and the meta block are written again.
        LastBlockCase{"block 1 bad, a program of the meta block's page fails once", "1,4,9,75,2040",
                      {"program-main:2/2,times=1"}, 0, 0,
                      std::string(BLOCK1_BAD) + "set meta failed\r\n" + TRY_AGAIN + PROGRAM_OK, 2},
        // Four writes, then the block is retired: no block is left for the table.
        LastBlockCase{"block 1 bad, every program of block 2 fails", "1,4,9,75,2040", {"program-main:2"}, 1, -8,
                      std::string(BLOCK1_BAD) + "program failed. <block 2, page 0>\r\n" + TRY_AGAIN +
                          "program failed. <block 2, page 0>\r\n" + TRY_AGAIN +
                          "program failed. <block 2, page 0>\r\n" + TRY_AGAIN +
                          "program failed. <block 2, page 0>\r\nlate developed bad block. <block 2>\r\n"
                          "Try next block...\r\nNot enough space for programming this partition!\r\n"
                          "Set ptb failed\r\n\r\nfailed: (set ptb failed)!\r\n",
                      ~0u},
        // The meta block's page never takes it: the table stays in block 2, the run reports the meta block.
        LastBlockCase{"block 1 bad, every program of the meta block's page fails", "1,4,9,75,2040",
                      {"program-main:2/2"}, 1, -19,
                      std::string(BLOCK1_BAD) + "set meta failed\r\n" + TRY_AGAIN + "set meta failed\r\n" +
                          TRY_AGAIN + "set meta failed\r\n" + TRY_AGAIN +
                          "set meta failed\r\n\r\nfailed: (error code -19)!\r\n",
                      2},
        // Both blocks good: block 1 is retired at its first failure and the table goes into block 2.
        LastBlockCase{"both blocks good, a program of block 1 fails once", "4,9,75,2040", {"program-main:1/0,times=1"},
                      0, 0,
                      "program failed. <block 1, page 0>\r\nlate developed bad block. <block 1>\r\n"
                      "Try next block...\r\n" + std::string(PROGRAM_OK),
                      2},
        // Block 2 factory bad: block 1 is the last block left, so the table and the meta block are written into it
        // again, and into it alone: block 2 is passed over once.
        LastBlockCase{"block 2 bad, a program of the meta block's page fails once", "2,4,9,75,2040",
                      {"program-main:1/2,times=1"}, 0, 0,
                      "initial bad block. <block 2>\r\nTry next block...\r\nset meta failed\r\n" +
                          std::string(TRY_AGAIN) + PROGRAM_OK,
                      1},
        // A meta block that fails behind the table in block 1 is reported, the table left where it is.
        LastBlockCase{"both blocks good, a program of the meta block's page fails once", "4,9,75,2040",
                      {"program-main:1/2,times=1"}, 1, -19, "set meta failed\r\n\r\nfailed: (error code -19)!\r\n",
                      1},
        // Both blocks good, the marking of block 1 fails after its failed page: unmarked, block 1 is the block a
        // reader takes first, so the table is written into it again.
        LastBlockCase{"both blocks good, a program of block 1 and its marking fail once each", "4,9,75,2040",
                      {"program:1,times=2"}, 0, 0,
                      std::string("program failed. <block 1, page 0>\r\n") + MARK_FAILED + TRY_AGAIN + PROGRAM_OK, 1},
        LastBlockCase{"both blocks good, an erase of block 1 and its marking fail once each", "4,9,75,2040",
                      {"erase:1,times=1", "program-spare:1,times=1"}, 0, 0,
                      std::string("erase failed. <block 1>\r\nTry next block...\r\n") + MARK_FAILED + TRY_AGAIN +
                          PROGRAM_OK,
                      1},
        // The marking fails after each of the four writes: the run ends, block 1 erased and unmarked.
        LastBlockCase{"both blocks good, every program of block 1 fails", "4,9,75,2040", {"program:1"}, 1, -8,
                      std::string("program failed. <block 1, page 0>\r\n") + MARK_FAILED + TRY_AGAIN +
                          "program failed. <block 1, page 0>\r\n" + MARK_FAILED + TRY_AGAIN +
                          "program failed. <block 1, page 0>\r\n" + MARK_FAILED + TRY_AGAIN +
                          "program failed. <block 1, page 0>\r\n" + MARK_FAILED +
                          "Set ptb failed\r\n\r\nfailed: (set ptb failed)!\r\n",
                      1},
        // Block 2 behind the table in block 1 holds none of it: its failed erase is not tried again, and neither
        // the erase nor a failed marking spends a write of the table.
        LastBlockCase{"both blocks good, every erase of block 2 fails", "4,9,75,2040", {"erase:2"}, 0, 0,
                      "erase failed. <block 2>\r\nTry next block...\r\n" + std::string(PROGRAM_OK), 1},
        LastBlockCase{"both blocks good, block 2 can be neither erased nor marked", "4,9,75,2040",
                      {"erase:2", "program-spare:2"}, 0, 0,
                      "erase failed. <block 2>\r\nTry next block...\r\n" + std::string(MARK_FAILED) + PROGRAM_OK, 1},
        // An erase that fails on the last block left is tried again with the next write.
        LastBlockCase{"block 1 bad, an erase of block 2 fails once", "1,4,9,75,2040", {"erase:2,times=1"}, 0, 0,
                      std::string(BLOCK1_BAD) + "erase failed. <block 2>\r\n" + TRY_AGAIN + PROGRAM_OK, 2},
        LastBlockCase{"block 1 bad, every erase of block 2 fails", "1,4,9,75,2040", {"erase:2"}, 1, -8,
                      std::string(BLOCK1_BAD) + "erase failed. <block 2>\r\n" + TRY_AGAIN +
                          "erase failed. <block 2>\r\n" + TRY_AGAIN + "erase failed. <block 2>\r\n" + TRY_AGAIN +
                          "erase failed. <block 2>\r\nTry next block...\r\n"
                          "Not enough space for programming this partition!\r\nSet ptb failed\r\n\r\n"
                          "failed: (set ptb failed)!\r\n",
                      ~0u},
        // An image partition retires its last block at its first failure: bld (blocks 3 and 4, 4 bad) fails.
        LastBlockCase{"bld's last block left, a program fails once", "4,9,75,2040", {"program-main:3/0,times=1"}, 1,
                      -6,
                      "program failed. <block 3, page 0>\r\nlate developed bad block. <block 3>\r\n"
                      "Try next block...\r\ninitial bad block. <block 4>\r\nTry next block...\r\n"
                      "Not enough space for programming this partition!\r\n\r\nfailed: (program image failed)!\r\n",
                      1, "bld_dsp", 2}),
    [](const testing::TestParamInfo<LastBlockCase>& i) {
        std::string n = i.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

}  // namespace
