// Whole runs of a programmer image and what they leave: the images a build linked (read from the image itself),
// the partition ranges a run should use on the emulated S34ML02G1, and the partition table, meta block and log
// decoded from the model's flash. Decoding is done here from the stored formats, independently of the firmware.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/payload.h"
#include "sim/result.h"

namespace test {

using s32 = std::int32_t;
using sim::u32;
using sim::u8;

inline constexpr u32 PAGE = 2048, SPARE = 64, PAGES_PER_BLOCK = 64, BLOCKS = 2048;
inline constexpr u32 BLOCK_BYTES = PAGE * PAGES_PER_BLOCK;
inline constexpr u32 HEADER = sim::PARTIMG_HEADER_SIZE;
inline constexpr u32 PTB_MAGIC = 0x8732dfe6, META_MAGIC = 0x33219fbd, PARTIMG_MAGIC = 0xa324eb90;
inline const auto& PART_NAME = sim::PART_NAMES;  // by partition id, "all" at 20

// The programmer image built from tests/e2e/images/<name>.manifest.
const sim::Image& variant(const std::string& name);

// A board for `image` whose NAND has `bad` factory-bad blocks and, when `flash_file` is given and exists, the
// flash contents that an earlier run saved there.
std::unique_ptr<sim::Board> board_for(const sim::Image& image, const std::vector<u32>& bad = {},
                                      const std::string& flash_file = "");

// Runs the board to its end; fails the test (and returns false) unless main returned.
bool run_ok(sim::Board& b);

// A fresh path for a NAND dump or card image of this test's own under the build's tests/tmp folder, named after
// the test and `name` (e.g. "flash.nand"). When it goes out of scope it removes the file and every file or folder
// beside it whose name begins with the file's name (what a test writes next to the medium, such as a run's
// console and record, or a folder of the test's files), unless the test has failed: then they stay for a look,
// and the path is printed.
class TempMedia {
public:
    explicit TempMedia(const std::string& name);
    ~TempMedia();
    TempMedia(const TempMedia&) = delete;
    TempMedia& operator=(const TempMedia&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The images the build linked, from the payload descriptor (ids 0 and 2..14).
using sim::LinkedImage;
using sim::linked_images;

// Partition ranges of ids 0..14 on the S34ML02G1 with the compiled sizes: back to back from block 0, ids 3..14
// moved and grown over the factory-bad blocks inside them.
struct Range {
    u32 start, count;
};
std::map<u32, Range> expected_ranges(const std::set<u32>& factory_bad);

// The bytes a partition's blocks should hold for an image body: page data, and with the spare option the 40
// free spare bytes of each page. Checks the whole range: data where it belongs, factory-bad blocks untouched,
// every other page erased; blocks in `late` (marked bad during the run) are passed over. Returns a description
// of the first difference, or "".
std::string check_partition(const sim::NandFlash& f, Range r, const std::set<u32>& factory_bad,
                            const std::set<u32>& late, const u8* body, u32 len, bool with_spare);

// The first block of partition 1 that is good by its markers (pages 0-3 all 0xff).
u32 first_good_ptb_block(const sim::NandFlash& f, Range ptb);
// Stores `main` (one page) as a program with the controller's hardware ECC would leave it: spare 0xff but for
// the ECC codes.
void store_page(sim::NandFlash& f, u32 block, u32 page, const std::vector<u8>& main);
// `len` bytes from byte `offset` of block `block` (main areas).
std::vector<u8> block_bytes(const sim::NandFlash& f, u32 block, u32 offset, u32 len);

u32 le32(const u8* p);
u32 crc32_ref(const u8* p, size_t n);

struct MetaRecord {
    u32 start, count;
    std::string name;
};
struct Meta {
    std::vector<u8> raw;
    MetaRecord part[20];
    u32 magic, part_dev[20], crc;
    bool crc_ok;
    explicit Meta(std::vector<u8> bytes);
};

// A meta block sealed with its magic and CRC, with these records (id, range) and zero everywhere else.
std::vector<u8> sealed_meta(const std::vector<std::pair<u32, Range>>& records);

// ---- checks of whole runs ----

// Compares a console transcript with tests/e2e/expected/<name>; RAMWRIGHT_UPDATE_GOLDEN=1 rewrites the file.
void expect_golden(const std::string& name, const std::string& text);
// The console lines of one image: from "<name> code found" (after its "\r\n") to the end of its verdict line.
std::string image_section(const std::string& console, const std::string& name);
std::string hex8(u32 v);
// The header lines the run prints for `img`.
std::string header_lines(const LinkedImage& img);
std::set<u32> as_set(const std::vector<u32>& v);
std::vector<u8> ptb_of(const sim::NandFlash& f, u32 block);

// Every linked image is in its partition (check_partition); blocks in `late` were marked bad during the run and
// are passed over; partition `skip` is not looked at.
void expect_images_on_flash(sim::Board& b, const std::map<u32, LinkedImage>& imgs, const std::set<u32>& bad,
                            const std::set<u32>& late = {}, u32 skip = 0xff);
// The partition table after runs that programmed `imgs` on a fresh flash.
void expect_table(const std::vector<u8>& t, const std::map<u32, LinkedImage>& imgs);
struct MediaRanges {
    Range raw, stg, prf, cal;
};
// The meta block: names, devices, ranges of ids 0..14 for these factory-bad blocks, the media ranges, the seal.
void expect_meta(const Meta& m, const std::set<u32>& bad, const MediaRanges& media);
// Magic, no failed image, and each image's length with code 0.
// The bad block table the run left: exactly one main copy ("Bbt0") and one mirror ("1tbB") among the top 128
// blocks, with the same version and the same table, whose entries are factory bad (3) for `factory_bad`, late (1)
// for `late` and good (0) for every other block.
void expect_bad_block_table(const sim::NandFlash& f, const std::set<u32>& factory_bad, const std::set<u32>& late);

void expect_all_succeeded(const sim::HostResult& r, const std::map<u32, LinkedImage>& imgs);

}  // namespace test
