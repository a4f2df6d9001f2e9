// The images and payload descriptor linked behind the code of the default build: every descriptor field as laid
// out, the partition sizes it repeats equal to what the code compiles in, and the images where it says.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "tests/support/firmware.h"
#include "tests/support/programmer.h"

using namespace sim;
using namespace test;

namespace {

std::vector<u8> file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(Payload, DescriptorFields) {
    auto b = booted_board();
    const u32 d = b->symbol("__END_FIRMWARE_IMAGE__");
    auto w = [&](u32 off) { return b->read32(d + off); };
    EXPECT_EQ(d % 4, 0u) << "the descriptor's words are read as words";

    // begin/end: the sample images in id order, each on a 32-byte boundary, the last one ending at the descriptor.
    const std::vector<u32> ids = {0, 2, 3, 5, 9, 10};
    u32 expect_begin = b->symbol("__payload_images_start") - 0xc0100000;
    for (u32 slot = 0; slot < 32; ++slot) {
        bool linked = std::find(ids.begin(), ids.end(), slot) != ids.end();
        if (!linked) {
            EXPECT_EQ(w(4 * slot), 0u) << "begin " << slot;
            EXPECT_EQ(w(0x80 + 4 * slot), 0u) << "end " << slot;
            continue;
        }
        u32 begin = w(4 * slot), end = w(0x80 + 4 * slot);
        EXPECT_EQ(begin, (expect_begin + 31) & ~31u) << PART_NAME[slot];
        std::vector<u8> packed =
            file_bytes(std::string(RAMWRIGHT_FIRMWARE_DIR) + "/payload/" + PART_NAME[slot] + ".img");
        EXPECT_EQ(end - begin, packed.size()) << PART_NAME[slot];
        EXPECT_EQ(b->read_bytes(0xc0100000 + begin, packed.size()), packed) << PART_NAME[slot];
        expect_begin = end;
    }
    EXPECT_EQ(d, 0xc0100000 + ((expect_begin + 31) & ~31u));

    EXPECT_EQ(w(0x100), META_MAGIC);
    u32 sizes = b->alloc(15 * 4, 0xee);
    b->call("get_part_size", {sizes});
    const std::map<u32, u32> media = {{15, 0x600000}, {18, 0x40000}, {19, 0x80000}};
    for (u32 slot = 0; slot < 32; ++slot) {
        u32 want = slot < 15 ? b->read32(sizes + 4 * slot) : media.count(slot) ? media.at(slot) : 0;
        EXPECT_EQ(w(0x104 + 4 * slot), want) << "size " << slot;
    }
    const u32 zonet[10] = {1000, 1000, 1000, 1000, 1000}, rb_pzt[10] = {24, 24, 24, 24, 24},
              mrb_pz[10] = {24, 24, 24, 5, 5}, trlb[10] = {16, 16, 16, 0, 0};
    for (u32 i = 0; i < 10; ++i) {
        EXPECT_EQ(w(0x184 + 4 * i), zonet[i]) << i;
        EXPECT_EQ(w(0x1ac + 4 * i), rb_pzt[i]) << i;
        EXPECT_EQ(w(0x1d4 + 4 * i), mrb_pz[i]) << i;
        EXPECT_EQ(w(0x1fc + 4 * i), trlb[i]) << i;
    }
    std::vector<u8> cmdline = b->read_bytes(d + 0x224, 1024);
    std::vector<u8> want(1024, 0);
    std::memcpy(want.data(), "dcf_itm=disable", 15);
    EXPECT_EQ(cmdline, want);
}

}  // namespace
