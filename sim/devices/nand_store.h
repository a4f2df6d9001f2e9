// nand_store: the cells of one NAND chip, stored sparsely. A block holds storage only once something has been
// programmed into it (or loaded into it with a byte that is not 0xff); an erase frees it again, so an erased
// block costs no memory. Each page is its main bytes followed by its spare bytes, the order of a raw dump.
// The store is plain memory with no physics: NandChip applies the rules of the medium.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "sim/devices/nand_type.h"

namespace sim {

class NandStore {
public:
    explicit NandStore(const NandType& type);

    // The page's main and spare bytes; an erased page reads as 0xff. Valid until the block is erased or
    // written through page_for_write.
    const u8* page(u32 block, u32 page) const;
    // The same, giving the block storage first.
    u8* page_for_write(u32 block, u32 page);
    // Programs of the page since its block was last erased.
    u32 programs_since_erase(u32 block, u32 page) const;
    void count_program(u32 block, u32 page);

    void erase(u32 block) { blocks_.erase(block); }
    bool holds(u32 block) const { return blocks_.count(block) != 0; }
    size_t stored_blocks() const { return blocks_.size(); }

    // A whole block in dump order (pages_per_block x page_bytes), for save and load. Loading a block of all
    // 0xff leaves it erased.
    void read_block(u32 block, u8* out) const;
    void load_block(u32 block, const u8* in);

private:
    struct Block {
        std::vector<u8> bytes;
        std::vector<u8> programs;
    };
    Block& block_for_write(u32 block);

    const NandType& type_;
    std::vector<u8> erased_;  // one erased block
    std::map<u32, Block> blocks_;
};

}  // namespace sim
