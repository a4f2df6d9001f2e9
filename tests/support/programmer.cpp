/*
 * Support for the programmer tests: build variants, temporary media files, a reference CRC-32, and
 * checks on what a run left on the simulated NAND and console. expected_ranges derives each
 * partition's blocks from fixed image sizes and factory-bad blocks. check_partition,
 * expect_images_on_flash and expect_meta compare the flash against those ranges. block_bytes and
 * ptb_of read main-area bytes, which Meta, expect_table and expect_bad_block_table decode.
 * expect_golden and image_section work on console transcripts.
 */
#include "tests/support/programmer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "firmware/include/le.h"

#include "sim/devices/nand_ecc.h"
#include "tests/support/firmware.h"

namespace test {


namespace {

// Partition sizes in bytes for ids 0 to 14; a zero size yields a partition of no blocks in
// expected_ranges.
constexpr u32 SIZES[15] = {0x800, 0x40000, 0x40000, 0x40000, 0, 0x800000, 0, 0, 0, 0xa00000, 0x400000, 0, 0, 0, 0};
struct FreeArea {
    u32 pos, len;
};
// Runs of spare bytes {pos, len} that carry image bytes, 40 bytes in all (four runs of 7 and four
// of 3). They are filled in this order.
constexpr FreeArea FREE_2048[] = {{1, 7}, {13, 3}, {17, 7}, {29, 3}, {33, 7}, {45, 3}, {49, 7}, {61, 3}};

bool all_ff(const std::vector<u8>& v) {
    for (u8 b : v)
        if (b != 0xff) return false;
    return true;
}

}  // namespace

const sim::Image& variant(const std::string& name) {
    // Each variant is loaded at most once per process. The returned reference stays valid because
    // std::map nodes do not move on later insertions.
    static std::map<std::string, sim::Image> cache;
    auto it = cache.find(name);
    if (it == cache.end())
        it = cache.emplace(name, sim::load_image(std::string(RAMWRIGHT_FIRMWARE_DIR) + "/variants/" + name +
                                                 "/ramwright.elf"))
                 .first;
    return it->second;
}

std::unique_ptr<sim::Board> board_for(const sim::Image& image, const std::vector<u32>& bad,
                                      const std::string& flash_file) {
    // A board for `image` whose NAND has the given factory-bad blocks and nand.file set to
    // flash_file.
    sim::BoardConfig c;
    c.nand.bad_blocks = bad;
    c.nand.file = flash_file;
    return std::make_unique<sim::Board>(image, c);
}

bool run_ok(sim::Board& b) {
    sim::RunResult r = b.run();
    // On failure the message carries how the run ended, its detail and the whole console so far.
    EXPECT_TRUE(r.ok()) << sim::run_end_name(r.end) << ": " << r.detail << "\nconsole:\n" << b.console();
    return r.ok();
}

TempMedia::TempMedia(const std::string& name) {
    const auto* info = testing::UnitTest::GetInstance()->current_test_info();
    // Gtest names of parameterised tests contain '/', so it is replaced to keep the file directly
    // in the folder.
    std::string file = std::string(info->test_suite_name()) + "." + info->name() + "." + name;
    for (char& c : file)
        if (c == '/') c = '_';
    // Under this build's own folder: runs of the tests in other checkouts never share a file with these.
    auto dir = std::filesystem::path(RAMWRIGHT_TEST_TMP_DIR);
    std::filesystem::create_directories(dir);
    path_ = (dir / file).string();
    // A file left by an earlier run of the same test is removed, so the test starts with no media.
    std::filesystem::remove(path_);
}

TempMedia::~TempMedia() {
    // After a failure, nothing is removed, so the files stay for inspection.
    if (testing::Test::HasFailure()) {
        std::printf("kept for a look: %s\n", path_.c_str());
        return;
    }
    const std::filesystem::path p(path_);
    const std::string name = p.filename().string();
    std::vector<std::filesystem::path> made;
    std::error_code ec;
    // Removes every entry whose name starts with this file's name, so files made alongside it with
    // a suffix go too. Errors are absorbed through ec.
    for (const auto& e : std::filesystem::directory_iterator(p.parent_path(), ec))
        if (e.path().filename().string().rfind(name, 0) == 0) made.push_back(e.path());
    for (const auto& f : made) std::filesystem::remove_all(f, ec);
}

u32 le32(const u8* p) { return le32_get(p); }

u32 crc32_ref(const u8* p, size_t n) {
    // Reflected CRC-32 with polynomial 0xedb88320, starting from and finally inverting all ones;
    // for "123456789" it gives 0xcbf43926. Empty input returns 0, as the loop would too.
    if (n == 0) return 0;
    u32 c = 0xffffffff;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xedb88320 : c >> 1;
    }
    return ~c;
}

std::map<u32, Range> expected_ranges(const std::set<u32>& factory_bad) {
    std::map<u32, Range> r;
    u32 cursor = 0;
    for (u32 id = 0; id < 15; ++id) {
        // First pass places partitions end to end from block 0 in id order, each taking ceil(size
        // / BLOCK_BYTES) blocks. An empty partition gets start 0 and does not move the cursor.
        u32 n = (SIZES[id] + BLOCK_BYTES - 1) / BLOCK_BYTES;
        r[id] = {n ? cursor : 0, n};
        cursor += n;
    }
    u32 shift = 0;
    // Second pass, from id 3 on: each factory-bad block inside a partition grows it by one block
    // and shifts every later partition by one. Ids 0 to 2 never move. The loop bound reads the
    // updated count, so the added block is itself checked. For example, a bad first block of
    // partition 3 makes it one block longer and starts partition 5 one block later.
    for (u32 id = 3; id < 15; ++id) {
        if (r[id].count == 0) continue;
        r[id].start += shift;
        for (u32 b = r[id].start; b < r[id].start + r[id].count; ++b)
            if (factory_bad.count(b)) {
                ++r[id].count;
                ++shift;
            }
    }
    return r;
}

std::string check_partition(const sim::NandFlash& f, Range r, const std::set<u32>& factory_bad,
                            const std::set<u32>& late, const u8* body, u32 len, bool with_spare) {
    // Walks the range's good blocks page by page. Each page must match the next PAGE body bytes,
    // with 0xff past len, and pos advances by step. Once the body is used up, every later page
    // must be fully erased. Returns "" on a match, else the first difference.
    std::ostringstream why;
    u32 pos = 0;
    bool complete = false;
    const u32 step = PAGE + (with_spare ? SPARE : 0);
    for (u32 b = r.start; b < r.start + r.count; ++b) {
        if (factory_bad.count(b)) {
            // A factory-bad block must be untouched: never erased, and page 0 still carrying a
            // non-0xff marker.
            if (f.erase_count(b) != 0) return "factory-bad block " + std::to_string(b) + " was erased";
            if (f.spare(b, 0)[0] == 0xff) return "factory-bad block " + std::to_string(b) + " lost its marker";
            continue;
        }
        // Blocks marked bad during the run are passed over unchecked and take no image bytes.
        if (late.count(b)) continue;
        for (u32 p = 0; p < PAGES_PER_BLOCK; ++p) {
            std::vector<u8> main = f.main(b, p), spare = f.spare(b, p);
            if (complete) {
                if (!all_ff(main) || !all_ff(spare)) {
                    why << "block " << b << " page " << p << " is not erased";
                    return why.str();
                }
                continue;
            }
            std::vector<u8> src(step, 0xff);
            for (u32 i = 0; i < step && pos + i < len; ++i) src[i] = body[pos + i];
            for (u32 i = 0; i < PAGE; ++i)
                if (main[i] != src[i]) {
                    why << "block " << b << " page " << p << " byte " << i << " (image offset " << pos + i
                        << "): " << int(main[i]) << " != " << int(src[i]);
                    return why.str();
                }
            // The first spare byte is the bad-block marker, so a good page must leave it 0xff.
            if (spare[0] != 0xff) {
                why << "block " << b << " page " << p << ": marker written";
                return why.str();
            }
            // Image bytes from src[PAGE] on go into the FREE_2048 runs in order when with_spare,
            // else those bytes stay 0xff. Spare bytes outside the runs are not compared.
            u32 k = PAGE;
            for (const FreeArea& a : FREE_2048)
                for (u32 i = 0; i < a.len; ++i) {
                    u8 want = with_spare ? src[k++] : 0xff;
                    if (spare[a.pos + i] != want) {
                        why << "block " << b << " page " << p << " spare byte " << a.pos + i << ": "
                            << int(spare[a.pos + i]) << " != " << int(want);
                        return why.str();
                    }
                }
            pos += step;
            // For example, with len = PAGE + 1 and no spare, the second page completes the image,
            // and every page after it must be erased.
            if (pos >= len) complete = true;
        }
    }
    // A range too short for the body fails even when every page compared equal.
    if (!complete) return "the range ended before the image";
    return "";
}

u32 first_good_ptb_block(const sim::NandFlash& f, Range ptb) {
    for (u32 b = ptb.start; b < ptb.start + ptb.count; ++b) {
        bool good = true;
        // A block counts as good when the marker of each of its first four pages is 0xff. ~0u
        // means no good block in the range.
        for (u32 p = 0; p < 4; ++p) good &= f.spare(b, p)[0] == 0xff;
        if (good) return b;
    }
    return ~0u;
}

void store_page(sim::NandFlash& f, u32 block, u32 page, const std::vector<u8>& main) {
    // main must hold a full PAGE, since the ECC reads every chunk of it. Spare bytes outside the
    // ECC positions are 0xff.
    std::vector<u8> bytes = main;
    bytes.resize(PAGE + SPARE, 0xff);
    for (u32 j = 0; j < PAGE / sim::ECC_CHUNK; ++j) {
        auto code = sim::nand_ecc_code(main.data() + j * sim::ECC_CHUNK);
        std::copy(code.begin(), code.end(), bytes.begin() + PAGE + sim::nand_ecc_spare_pos(PAGE, j));
    }
    f.set_page(block, page, bytes);
}

std::vector<u8> block_bytes(const sim::NandFlash& f, u32 block, u32 offset, u32 len) {
    std::vector<u8> out;
    // Starts at page offset / PAGE, appends whole main areas until len is reached, then trims to
    // len. For example, offset 4096 and len 2048 read from page 4096 / PAGE.
    for (u32 p = offset / PAGE; out.size() < len; ++p) {
        std::vector<u8> m = f.main(block, p);
        out.insert(out.end(), m.begin(), m.end());
    }
    out.resize(len);
    return out;
}

Meta::Meta(std::vector<u8> bytes) : raw(std::move(bytes)) {
    // Layout of the 2048-byte block: 20 records of 16 bytes from offset 0 (start, count, 8-byte
    // name), the magic at 0x140, 20 device words from 0x144, and the CRC at 0x224, taken over the
    // 0x224 bytes before it.
    for (u32 id = 0; id < 20; ++id) {
        const u8* r = raw.data() + 16 * id;
        part[id].start = le32(r);
        part[id].count = le32(r + 4);
        // All 8 name bytes are kept, NULs included, which expect_meta compares against a
        // NUL-padded name.
        part[id].name.assign(reinterpret_cast<const char*>(r + 8), 8);
        part_dev[id] = le32(raw.data() + 0x144 + 4 * id);
    }
    magic = le32(raw.data() + 0x140);
    crc = le32(raw.data() + 0x224);
    crc_ok = crc == crc32_ref(raw.data(), 0x224);
}

std::vector<u8> sealed_meta(const std::vector<std::pair<u32, Range>>& records) {
    // Only the given records' start and count, the magic and a matching CRC are set. Names and
    // device words stay zero.
    std::vector<u8> m(2048, 0);
    for (auto [id, r] : records) {
        le32_put(&m[16 * id], r.start);
        le32_put(&m[16 * id + 4], r.count);
    }
    le32_put(&m[0x140], META_MAGIC);
    le32_put(&m[0x224], crc32_ref(m.data(), 0x224));
    return m;
}

// Compares `text` with the expected file; RAMWRIGHT_UPDATE_GOLDEN=1 rewrites the file instead.
void expect_golden(const std::string& name, const std::string& text) {
    std::string path = std::string(RAMWRIGHT_TESTS_DIR) + "/e2e/expected/" + name;
    // The variable must be exactly "1". The file is then rewritten and nothing is compared.
    if (const char* u = std::getenv("RAMWRIGHT_UPDATE_GOLDEN"); u && std::string(u) == "1") {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    std::ifstream f(path, std::ios::binary);
    ASSERT_TRUE(f) << "missing " << path;
    std::stringstream ss;
    ss << f.rdbuf();
    std::string want = ss.str();
    if (text == want) return;
    size_t i = 0;
    while (i < text.size() && i < want.size() && text[i] == want[i]) ++i;
    // The report shows up to 400 bytes of each text from 200 before the first difference. For
    // example, a difference at byte 1000 shows bytes 800 to 1199.
    size_t from = i > 200 ? i - 200 : 0;
    ADD_FAILURE() << name << ": transcripts differ at byte " << i << "\n--- expected from byte " << from << ":\n"
                  << want.substr(from, 400) << "\n--- got:\n"
                  << text.substr(from, 400);
}

// The console lines of one image: from "\r\n<name> code found" up to its verdict line.
std::string image_section(const std::string& console, const std::string& name) {
    // bst's line follows the escape sequence that opens the console, so it has no leading CRLF.
    // Every other name needs the CRLF, so it is matched only at the start of a line.
    std::string start = (name == "bst" ? "" : "\r\n") + name + " code found in firmware!\r\n";
    size_t a = console.find(start);
    if (a == std::string::npos) return "";
    // The section ends at the first verdict after its start, either "program ok" or a "failed: ("
    // line, and takes that line with its CRLF. With no verdict it runs to the end of the console.
    size_t v1 = console.find("\r\nprogram ok\r\n", a), v2 = console.find("\r\nfailed: (", a);
    size_t v = std::min(v1, v2);
    if (v == std::string::npos) return console.substr(a);
    size_t e = console.find("\r\n", v + 2);
    return console.substr(a, e + 2 - a);
}

std::string hex8(u32 v) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", v);
    return b;
}

// The header lines the run prints for `img`.
std::string header_lines(const LinkedImage& img) {
    std::ostringstream o;
    // The version prints as high.low 16 bits, and the date as high 16 bits / next byte / low byte.
    // For example, ver 0x00010002 prints 1.2 and date 0x00010203 prints 1/2/3.
    u32 ver = img.word(4), date = img.word(8);
    o << "\tcrc32:\t\t0x" << hex8(img.word(0)) << "\r\n\tver_num:\t" << (ver >> 16) << "." << (ver & 0xffff)
      << "\r\n\tver_date:\t" << (date >> 16) << "/" << ((date >> 8) & 0xff) << "/" << (date & 0xff)
      << "\r\n\timg_len:\t" << img.img_len() << "\r\n\tmem_addr:\t0x" << hex8(img.word(0x10)) << "\r\n\tflag:\t\t0x"
      << hex8(img.flag()) << "\r\n\tmagic:\t\t0x" << hex8(img.word(0x18)) << "\r\n";
    return o.str();
}

std::set<u32> as_set(const std::vector<u32>& v) { return {v.begin(), v.end()}; }

// The partition table is the first 4096 main bytes of the block.
std::vector<u8> ptb_of(const sim::NandFlash& f, u32 block) { return block_bytes(f, block, 0, 4096); }

// Every partition of the sample images holds its image: data where it belongs, factory-bad blocks untouched,
// the rest erased.
// Blocks in `late` were marked bad during the run and are passed over; partition `skip` is not looked at.
void expect_images_on_flash(sim::Board& b, const std::map<u32, LinkedImage>& imgs, const std::set<u32>& bad,
                            const std::set<u32>& late, u32 skip) {
    // Ranges move only for factory-bad blocks; late blocks are skipped by check_partition. Flag
    // bit 0x8 says whether the image also fills the spare bytes.
    auto ranges = expected_ranges(bad);
    for (const auto& [id, img] : imgs) {
        if (id == skip) continue;
        std::string why = check_partition(b.nand(), ranges[id], bad, late, img.body(), img.img_len(), img.flag() & 0x8);
        EXPECT_EQ(why, "") << PART_NAME[id];
    }
}

// The partition table after runs that programmed `imgs` on a fresh flash.
void expect_table(const std::vector<u8>& t, const std::map<u32, LinkedImage>& imgs) {
    // 32 entries of 28 bytes: six words copied from the image's header, then a magic that only ids
    // below 15 carry. Entries with no image in imgs have zero words.
    for (u32 id = 0; id < 32; ++id) {
        const u8* e = t.data() + 28 * id;
        auto it = imgs.find(id);
        for (u32 w = 0; w < 6; ++w)
            EXPECT_EQ(le32(e + 4 * w), it != imgs.end() ? it->second.word(4 * w) : 0u) << "entry " << id << " word " << w;
        EXPECT_EQ(le32(e + 24), id < 15 ? PTB_MAGIC : 0u) << "entry " << id;
    }
    EXPECT_EQ(t[0x3a1], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&t[0x3a2])), "dcf_itm=disable");
    // The string's 15 bytes end at 0x3b1. From there to 0x88a every byte must be zero, including
    // the NUL that ends the string.
    for (u32 i = 0x3a2 + 15; i < 0x88a; ++i) ASSERT_EQ(t[i], 0) << "device information byte " << i;
    EXPECT_EQ(le32(&t[0x88a]), PTB_MAGIC);
    for (u32 i = 0x88e; i < 4096; ++i) ASSERT_EQ(t[i], 0) << "byte " << i;
}

void expect_meta(const Meta& m, const std::set<u32>& bad, const MediaRanges& media) {
    // Every one of the 20 records must have its NUL-padded name and device 1. Ids 0 to 14 follow
    // expected_ranges, 15 and 17 to 19 the media ranges, and 16 stays empty. The bytes from the
    // device words to the CRC, and after it, must be zero.
    auto ranges = expected_ranges(bad);
    EXPECT_EQ(m.magic, META_MAGIC);
    EXPECT_TRUE(m.crc_ok);
    for (u32 id = 0; id < 20; ++id) {
        EXPECT_EQ(m.part[id].name, std::string(PART_NAME[id]) + std::string(8 - std::strlen(PART_NAME[id]), '\0'));
        EXPECT_EQ(m.part_dev[id], 1u) << id;
    }
    for (u32 id = 0; id < 15; ++id) {
        EXPECT_EQ(m.part[id].start, ranges[id].start) << PART_NAME[id];
        EXPECT_EQ(m.part[id].count, ranges[id].count) << PART_NAME[id];
    }
    const std::pair<u32, Range> want[] = {
        {15, media.raw}, {16, {0, 0}}, {17, media.stg}, {18, media.prf}, {19, media.cal}};
    for (const auto& [id, r] : want) {
        EXPECT_EQ(m.part[id].start, r.start) << PART_NAME[id];
        EXPECT_EQ(m.part[id].count, r.count) << PART_NAME[id];
    }
    for (u32 i = 0x194; i < 0x224; ++i) ASSERT_EQ(m.raw[i], 0) << i;
    for (u32 i = 0x228; i < 2048; ++i) ASSERT_EQ(m.raw[i], 0) << i;
}

void expect_all_succeeded(const sim::HostResult& r, const std::map<u32, LinkedImage>& imgs) {
    EXPECT_EQ(r.magic, 0xb0329ac3u);
    EXPECT_EQ(r.failed_image_mask, 0u);
    for (u32 id = 0; id < 20; ++id) {
        auto it = imgs.find(id);
        // Each status is the low 24 bits of the image's byte count, or zero for ids with no image.
        u32 want = it != imgs.end() ? static_cast<u32>(it->second.bytes.size()) & 0xffffff : 0;
        EXPECT_EQ(r.part_status[id], want) << PART_NAME[id];
    }
}

}  // namespace test

namespace test {

void expect_bad_block_table(const sim::NandFlash& f, const std::set<u32>& factory_bad, const std::set<u32>& late) {
    // Searches the last 128 blocks for exactly one main copy and one mirror, found by the 4-byte
    // pattern at spare byte 1 of page 0. The two must have equal version bytes at spare byte 13
    // and the same table bytes.
    constexpr u32 SEARCHED = 128, PATTERN_AT = 1, VERSION_AT = 13, TABLE_BYTES = BLOCKS / 4;
    std::map<std::string, std::vector<u32>> copies;
    for (u32 b = BLOCKS - SEARCHED; b < BLOCKS; ++b) {
        std::vector<u8> spare = f.spare(b, 0);
        std::string pattern(spare.begin() + PATTERN_AT, spare.begin() + PATTERN_AT + 4);
        if (pattern == "Bbt0" || pattern == "1tbB") copies[pattern].push_back(b);
    }
    ASSERT_EQ(copies["Bbt0"].size(), 1u) << "main copies of the bad block table";
    ASSERT_EQ(copies["1tbB"].size(), 1u) << "mirror copies of the bad block table";
    u32 main_block = copies["Bbt0"][0], mirror_block = copies["1tbB"][0];
    EXPECT_EQ(f.spare(main_block, 0)[VERSION_AT], f.spare(mirror_block, 0)[VERSION_AT]) << "versions of the copies";
    std::vector<u8> stored = block_bytes(f, main_block, 0, TABLE_BYTES);
    EXPECT_EQ(block_bytes(f, mirror_block, 0, TABLE_BYTES), stored) << "the mirror holds the main copy's table";
    for (u32 b = 0; b < BLOCKS; ++b) {
        // Two bits per block, four blocks per byte from the low bits up, so block 6 is bits 4 and
        // 5 of byte 1. Because they are stored complemented, a 0xff byte reads as four good
        // blocks. The wanted value is 3 for factory-bad, 1 for late, else 0.
        u32 entry = (~stored[b / 4] >> (2 * (b % 4))) & 3;  // stored as the complement
        u32 want = factory_bad.count(b) ? 3 : late.count(b) ? 1 : 0;
        EXPECT_EQ(entry, want) << "bad block table entry of block " << b;
    }
}

}  // namespace test
