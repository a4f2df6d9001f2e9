/*
 * Copies, from board memory, each image the payload descriptor names; word reads little-endian
 * words from that copy.
 */
#include "sim/payload.h"

#include "firmware/include/le.h"
#include "sim/board.h"

namespace sim {

u32 LinkedImage::word(u32 off) const { return le32_get(bytes.data() + off); }

std::map<u32, LinkedImage> linked_images(const Board& b) {
    std::map<u32, LinkedImage> out;
    const u32 desc = b.symbol("__END_FIRMWARE_IMAGE__");
    for (u32 id = 0; id < 15; ++id) {
        if (id == 1) continue;  // ptb carries no image
        u32 begin = b.read32(desc + 4 * id), end = b.read32(desc + 0x80 + 4 * id);
        // Skips an id whose end is not past its begin, compared as a signed difference.
        if (static_cast<int32_t>(end - begin) <= 0) continue;
        out[id] = LinkedImage{id, begin, end, b.read_bytes(IMAGE_BASE + begin, end - begin)};
    }
    return out;
}

}  // namespace sim
