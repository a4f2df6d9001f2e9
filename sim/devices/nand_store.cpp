/*
 * Keeps each written block as a full copy in a map keyed by block number; every absent block reads
 * from one shared all-0xff image. block_for_write creates an entry on first write by copying that
 * image and zeroing its per-page program counts. load_block drops the entry for an all-0xff block,
 * so a loaded erased block stays unstored.
 */
#include "sim/devices/nand_store.h"

#include <algorithm>
#include <cstring>

namespace sim {

NandStore::NandStore(const NandType& type) : type_(type), erased_(type.dump_block_bytes(), 0xff) {}

const u8* NandStore::page(u32 block, u32 page) const {
    auto it = blocks_.find(block);
    const u8* base = it == blocks_.end() ? erased_.data() : it->second.bytes.data();
    return base + u64{page} * type_.page_bytes();
}

NandStore::Block& NandStore::block_for_write(u32 block) {
    auto it = blocks_.find(block);
    if (it != blocks_.end()) return it->second;
    Block& b = blocks_[block];
    b.bytes = erased_;
    b.programs.assign(type_.pages_per_block, 0);
    return b;
}

u8* NandStore::page_for_write(u32 block, u32 page) {
    return block_for_write(block).bytes.data() + u64{page} * type_.page_bytes();
}

u32 NandStore::programs_since_erase(u32 block, u32 page) const {
    auto it = blocks_.find(block);
    return it == blocks_.end() ? 0 : it->second.programs[page];
}

void NandStore::count_program(u32 block, u32 page) {
    u8& n = block_for_write(block).programs[page];
    // The count saturates at 255 rather than wrapping to 0.
    if (n < 0xff) ++n;
}

void NandStore::read_block(u32 block, u8* out) const {
    auto it = blocks_.find(block);
    const std::vector<u8>& src = it == blocks_.end() ? erased_ : it->second.bytes;
    std::memcpy(out, src.data(), src.size());
}

void NandStore::load_block(u32 block, const u8* in) {
    size_t n = erased_.size();
    if (std::all_of(in, in + n, [](u8 b) { return b == 0xff; })) {
        blocks_.erase(block);
        return;
    }
    std::memcpy(block_for_write(block).bytes.data(), in, n);
}

}  // namespace sim
