// Boards for the NAND driver tests: a NAND configuration, the driver brought to a state, and looks at the
// firmware's NAND objects and the flash.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nand/nand.h"
#include "nand/nand_bbt.h"
#include "tests/support/firmware.h"
#include "tests/support/nand_driver.h"

namespace test {

enum class NandState {
    identified,  // nand_init and nand_reset; no table known yet (BBT_EXIST -1)
    no_table,    // identified, and no table in use: every query reads the markers
    good_table,  // identified, and an all-good table in use without a scan, as after the scan of a clean chip
    started,     // nand_dev_init, as main runs it (partition devices from the boot mask)
};

inline std::unique_ptr<sim::Board> nand_board(NandState state, sim::NandConfig nand = {}) {
    sim::BoardConfig c;
    c.nand = std::move(nand);
    auto b = booted_board(c);
    nand_prerequisites(*b);
    b->call("set_part_dev");
    if (state == NandState::started) {
        b->call("nand_dev_init");
        return b;
    }
    b->call("nand_init");
    b->call("nand_reset");
    if (state == NandState::no_table) b->write32(b->symbol("BBT_EXIST"), 0);
    if (state == NandState::good_table) b->write32(b->symbol("BBT_EXIST"), 1);
    return b;
}

inline flnand_dev read_flnand(const sim::Board& b) {
    flnand_dev f;
    b.read(b.symbol("flnand"), &f, sizeof f);
    return f;
}

// Block and version of a table copy's descriptor ("bbt_main_descr", "bbt_mirror_descr"), read at the field
// offsets of the target's layout.
inline s32 descr_block(const sim::Board& b, const char* name) {
    return static_cast<s32>(b.read32(b.symbol(name) + offsetof(bbt_descr, block)));
}
inline u8 descr_version(const sim::Board& b, const char* name) {
    return b.read_bytes(b.symbol(name) + offsetof(bbt_descr, version), 1)[0];
}

// The contents of every block that holds anything but 0xff, page by page (main then spare bytes).
using FlashImage = std::map<u32, std::vector<u8>>;
inline FlashImage flash_image(const sim::NandFlash& n) {
    FlashImage img;
    const u32 ppb = n.type().pages_per_block;
    for (u32 blk = 0; blk < n.blocks(); ++blk) {
        if (n.erased(blk)) continue;
        std::vector<u8> bytes;
        for (u32 p = 0; p < ppb; ++p) {
            std::vector<u8> pg = n.page(blk, p);
            bytes.insert(bytes.end(), pg.begin(), pg.end());
        }
        bool blank = true;
        for (u8 v : bytes) blank = blank && v == 0xff;
        if (!blank) img[blk] = std::move(bytes);
    }
    return img;
}

// Blocks whose contents differ between two images, in block order.
inline std::vector<u32> changed_blocks(const FlashImage& a, const FlashImage& b) {
    std::vector<u32> out;
    for (const auto& [blk, bytes] : a)
        if (!b.count(blk) || b.at(blk) != bytes) out.push_back(blk);
    for (const auto& [blk, bytes] : b)
        if (!a.count(blk)) out.push_back(blk);
    std::sort(out.begin(), out.end());
    return out;
}

// Operations of one kind in the controller's log.
inline std::vector<sim::Fio::Op> ops(const sim::Board& b, sim::Fio::OpKind kind) {
    std::vector<sim::Fio::Op> out;
    for (const auto& op : const_cast<sim::Board&>(b).fio().log())
        if (op.kind == kind) out.push_back(op);
    return out;
}

}  // namespace test
