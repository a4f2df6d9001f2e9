// Faults a run must survive, each run as a user runs it (ramwright-sim on a flash file, with --fault): erase and
// program failures of the two blocks of the partition-table partition, persistent and transient, on a fresh flash
// and on the flash a first run left; transient read errors of the table's page (also with block 1 factory bad,
// the table in block 2); a flash whose blocks all read bad; transfer errors of the start-up scan.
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
    // Blocks whose spare areas the run's start-up scan cannot read: taken as factory bad for the run, and marked
    // bad on the flash with the late markers.
    std::set<u32> retired = {};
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
    if (c.flash == Flash::first_run || c.flash == Flash::first_run_block1_bad) {
        auto first = board_for(firmware());
        earlier = linked_images(*first);
        CliRun r = run_sim(file, {}, elf(""), c.flash == Flash::first_run_block1_bad ? "1" : "");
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
    // A block the scan could not read carries the late markers, so the next run does not take it as good; this
    // run's bad block table holds it as factory bad.
    std::set<u32> taken_factory_bad = factory;
    for (u32 b : c.retired) {
        EXPECT_TRUE(late.count(b)) << "block " << b << ", which the scan could not read, is not marked bad";
        late.erase(b);
        taken_factory_bad.insert(b);
    }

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
    expect_bad_block_table(*after, taken_factory_bad, late);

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
        // Marking block 1 programs its spare areas, which fail too: the table write stops there.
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
        // bst's table write finds no block, and bld's too (the table cannot be read then); from hal on both
        // blocks erase again and the table is rebuilt without them.
        SurvivedCase{"fresh, erases of blocks 1 and 2 fail twice", Flash::fresh, "",
                     {"erase:1,times=2", "erase:2,times=2"}, 1, {{"bst", -8}, {"bld", -8}}, true},
        SurvivedCase{"fresh, a program of block 1 fails once", Flash::fresh, "", {"program:1,times=1"}, 0, {}, true},
        SurvivedCase{"fresh, a program of block 2 fails once", Flash::fresh, "", {"program:2,times=1"}, 0, {}, true},
        SurvivedCase{"fresh, a program of blocks 1 and 2 fails once", Flash::fresh, "",
                     {"program:1,times=1", "program:2,times=1"}, 1, {{"bst", -8}}, true},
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
                     {"erase:1,times=1", "erase:2,times=1"}, 1, {{"bld", -8}}, true},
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
        // The scan gives up on block 1, which holds the table, after four reads (the fifth, the marking's own
        // check, fails too): the table is read from it all the same, the new one goes to block 2, and block 1 is
        // marked bad, so no later run reads the stale table in it.
        SurvivedCase{"first run's flash, the scan cannot read block 1's spare", Flash::first_run, "bld_dsp",
                     {"read-spare:1,times=5"}, 0, {}, true, false, {1}},
        SurvivedCase{"first run's flash, the scan's transfers of block 1 fail", Flash::first_run, "bld_dsp",
                     {"dma:1,times=5"}, 0, {}, true, false, {1}},
        SurvivedCase{"first run's flash, the scan's spare transfers of block 1 fail", Flash::first_run, "bld_dsp",
                     {"dma-spare:1,times=5"}, 0, {}, true, false, {1}}),
    [](const testing::TestParamInfo<SurvivedCase>& i) {
        std::string n = i.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });


// ---- blocks the start-up scan gives up on ------------------------------------------------------------------------

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::stringstream in(s);
    for (std::string part; std::getline(in, part, sep);) parts.push_back(part);
    return parts;
}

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
//   2. bld and dsp; the scan gives up on block 1 and marks it: the table is read from it, the new one goes to
//      block 2.
//   3. hal; the scan gives up on block 2 as well: no good block is left, the table is read from block 2, the
//      newer of the two retired blocks, and the new one goes to block 1, which erases cleanly again.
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
                          {elf("bld_dsp"), {"read-spare:1,times=4"}, "", &second, 2},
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

// A block whose spare areas the scan cannot read is bad for the run. Only a block of partition 1 gets the late
// markers, so that no later run reads the older table it holds; any other block is left as it is, and a block
// with factory markers is never programmed.
struct GiveUpCase {
    const char* what;
    friend void PrintTo(const GiveUpCase& c, std::ostream* os) { *os << c.what; }
    bool first_run;          // on the flash a run of the sample images left, else on a fresh flash
    std::string bad_blocks;  // factory-bad blocks of the flash
    const char* variant;     // the run's images; "" the sample images
    std::string fault;
    u32 block;
    bool marked;  // the block gets the late markers
};

class ScanGivesUp : public testing::TestWithParam<GiveUpCase> {};

TEST_P(ScanGivesUp, MarksOnlyATableBlock) {
    const GiveUpCase& c = GetParam();
    TempMedia media("flash.nand");
    const std::string& file = media.path();
    const auto first = linked_images(*board_for(firmware()));
    std::unique_ptr<NandFlash> before;
    if (c.first_run) {
        ASSERT_EQ(run_sim(file, {}, elf(""), c.bad_blocks, "1").status, 0);
        before = load_flash(file);
    } else {
        NandConfig fresh;
        for (const std::string& b : split(c.bad_blocks, ','))
            fresh.bad_blocks.push_back(static_cast<u32>(std::stoul(b)));
        before = std::make_unique<NandFlash>(fresh, [] { return false; }, nullptr);
    }

    CliRun r = run_sim(file, {c.fault}, elf(c.variant), c.first_run ? "" : c.bad_blocks, "2");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("check bad block failed >> read spare data error.\r\n"), std::string::npos) << r.out;
    auto after = load_flash(file);
    for (u32 page : {0u, 1u}) EXPECT_EQ(after->spare(c.block, page)[0], before->spare(c.block, page)[0]) << page;
    if (c.marked) {
        EXPECT_EQ(after->spare(c.block, 2)[0], 0x00);
        EXPECT_EQ(after->spare(c.block, 3)[0], 0x00);
    } else {
        EXPECT_TRUE(same_block(*before, *after, c.block)) << "block " << c.block << " changed";
    }
    // The images of the first run that this run did not program read back as a reader finds them, passing over
    // marked blocks.
    if (!c.first_run) return;
    const auto run = linked_images(*board_for(image_of(c.variant)));
    std::set<u32> factory;
    for (u32 b = 0; b < BLOCKS; ++b)
        if (before->factory_bad(b)) factory.insert(b);
    const auto ranges = expected_ranges(factory);
    for (const auto& [id, img] : first) {
        if (run.count(id)) continue;
        EXPECT_EQ(check_partition(*after, ranges.at(id), factory, late_blocks(*after), img.body(), img.img_len(),
                                  img.flag() & 0x8),
                  "")
            << PART_NAME[id];
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, ScanGivesUp,
    testing::Values(
        // Block 8 holds pri's data, which a run of bld and dsp does not touch.
        GiveUpCase{"a block of pri", true, "", "bld_dsp", "read-spare:8,times=4", 8, false},
        // Page 3's spare of factory-bad block 2040 cannot be read, five times in a row.
        GiveUpCase{"a factory-bad block", false, "4,9,75,2040", "", "read-spare:2040/3,times=5", 2040, false},
        // The marking reads the markers once more, and finds the factory's.
        GiveUpCase{"a factory-bad table block", false, "1", "", "read-spare:1,times=4", 1, false},
        GiveUpCase{"the table block", true, "", "bld_dsp", "read-spare:1,times=4", 1, true}),
    [](const testing::TestParamInfo<GiveUpCase>& i) {
        std::string n = i.param.what;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

}  // namespace
