// payload: the firmware images a programmer image links, as a host finds them: the payload descriptor at
// __END_FIRMWARE_IMAGE__ holds, for each partition id, the begin and end offsets of its image (256-byte header,
// then the body) from the image base; ids 0 and 2..14 carry images.
#pragma once

#include <map>
#include <vector>

#include "sim/clock.h"

namespace sim {

class Board;

inline constexpr u32 PARTIMG_HEADER_SIZE = 256;

struct LinkedImage {
    u32 id;
    u32 begin, end;         // offsets from the image base, from the payload descriptor
    std::vector<u8> bytes;  // header and body as linked
    u32 word(u32 off) const;
    u32 img_len() const { return word(0x0c); }
    u32 flag() const { return word(0x14); }
    const u8* body() const { return bytes.data() + PARTIMG_HEADER_SIZE; }
};

// The images that the payload descriptor of the board's image names, read from memory (before the run changes it).
std::map<u32, LinkedImage> linked_images(const Board& b);

}  // namespace sim
