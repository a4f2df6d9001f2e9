/*
 * Carries out the NAND medium's commands against NandStore, applies the fault plan through
 * NandEnv, and maps block numbers across the board onto chips. NandChip turns erase, program and
 * read into store operations. It keeps a FAIL flag that the next status call reports, plus
 * per-block erase and program counts. Faults are looked up by the board-wide block number (chip
 * select times blocks per chip, plus the local block). NandFlash owns the fault plan, the shared
 * environment and the chips, and routes a global block through at() to its chip. It loads or
 * writes the raw dump block by block in chip-select order, and works out factory-bad blocks again
 * after each chip is loaded.
 */
#include "sim/devices/nand_chip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "sim/bus.h"
#include "sim/devices/nand_ecc.h"
#include "sim/run_files.h"

namespace sim {

// Each per-block vector is sized to the chip's block count, so every local block index used later
// must stay below type.blocks; env is held by reference and must outlive the chip.
NandChip::NandChip(const NandType& type, unsigned cs, const NandEnv& env)
    : type_(type),
      cs_(cs),
      env_(env),
      store_(type_),
      factory_bad_(type.blocks, false),
      erases_(type.blocks, 0),
      programs_(type.blocks, 0) {}

// The first readid_zero[cs] reads answer 0 and each one is noted; later reads answer the part's
// ID. Example: with a plan value of 2, reads one and two give 0 (noted "1 of 2", "2 of 2") and the
// third gives type_.id; the counter keeps rising, so zeros never come back.
u32 NandChip::read_id() {
    u32 zero = env_.faults.readid_zero[cs_];
    if (ids_read_ < zero) {
        ++ids_read_;
        env_.fired("READ ID of chip select " + std::to_string(cs_) + " answers 0 (" + std::to_string(ids_read_) +
                   " of " + std::to_string(zero) + ")");
        return 0;
    }
    ++ids_read_;
    return type_.id;
}

// Built on each call: ready and array-ready are always set, 0x80 follows the write-enable line at
// the moment of the call, and FAIL comes from the last erase, program or read; this const call
// never clears it.
u8 NandChip::status() const {
    u8 s = NAND_STATUS_READY | NAND_STATUS_ARRAY_READY;
    if (env_.write_enabled()) s |= NAND_STATUS_WRITABLE;
    if (fail_) s |= NAND_STATUS_FAIL;
    return s;
}

void NandChip::need_write_enable(const char* what, u32 block) const {
    if (!env_.write_enabled())
        throw ModelError(std::string("nand: ") + what + " of block " + std::to_string(global(block)) +
                         " with the write-enable line (GPIO 39) not driven high");
}

// Refusals throw before the erase is counted. An erase failed by a fault is counted, sets FAIL and
// leaves the cells as they were.
bool NandChip::erase(u32 block) {
    need_write_enable("erase", block);
    if (factory_bad_[block])
        throw ModelError("nand: erase of factory-bad block " + std::to_string(global(block)) +
                         ", which the programmer must never erase (its factory markers would be lost)");
    ++erases_[block];
    if (const NandFault* f = env_.faults.find(NandFaultKind::erase, global(block), 0)) {
        env_.fire(*f);
        fail_ = true;
        return false;
    }
    store_.erase(block);
    fail_ = false;
    return true;
}

// The partial-program limit counts every program of this page since its block's erase, including
// failed ones: count_program runs before the fault lookup, so a faulted program still uses one of
// the part's allowed programs.
bool NandChip::program(u32 block, u32 page, const u8* main, const u8* spare) {
    need_write_enable("program", block);
    if (factory_bad_[block])
        throw ModelError("nand: program of page " + std::to_string(page) + " of factory-bad block " +
                         std::to_string(global(block)) + ", which the programmer must never program");
    if (store_.programs_since_erase(block, page) >= type_.partial_programs)
        throw ModelError("nand: page " + std::to_string(page) + " of block " + std::to_string(global(block)) +
                         " programmed more than " + std::to_string(type_.partial_programs) +
                         " times since its block was erased");
    store_.count_program(block, page);
    ++programs_[block];
    // The area picks which program faults match; a spare-only program passes a null main.
    const NandArea area = main ? NandArea::main : NandArea::spare;
    if (const NandFault* f = env_.faults.find(NandFaultKind::program, global(block), page, area)) {
        env_.fire(*f);
        fail_ = true;
        return false;
    }
    u8* cells = store_.page_for_write(block, page);
    // Stuck cells keep their bit through the program, which still reports success.
    std::vector<std::pair<u32, u8>> kept;
    for (const NandFault* f : env_.faults.stuck(global(block), page, area)) {
        u32 at = (area == NandArea::main ? 0 : type_.main_size) + f->unit;
        const u8* data = area == NandArea::main ? main + f->unit : spare ? spare + f->unit : nullptr;
        u8 mask = static_cast<u8>(1u << f->bit);
        if (data && (cells[at] & mask) && !(*data & mask)) {
            kept.push_back({at, mask});
            env_.fire(*f);
        }
    }
    // Programming ANDs, so bits only go from 1 to 0; only an erase brings them back to 0xff.
    if (main)
        for (u32 i = 0; i < type_.main_size; ++i) cells[i] &= main[i];
    if (spare)
        for (u32 i = 0; i < type_.spare_size; ++i) cells[type_.main_size + i] &= spare[i];
    for (auto [at, mask] : kept) cells[at] |= mask;
    fail_ = false;
    return true;
}

// Flips act on the copies handed back, never on the cells, so every read of the page shows them
// again. A flip toggles bit (bit % 8) of main byte unit. An ecc_flip toggles that bit in byte bit
// / 8 past chunk unit's ECC position in the spare area. Each fires only when its area was asked
// for.
void NandChip::read(u32 block, u32 page, u8* main, u8* spare) {
    const u8* cells = store_.page(block, page);
    if (main) std::memcpy(main, cells, type_.main_size);
    if (spare) std::memcpy(spare, cells + type_.main_size, type_.spare_size);
    for (const NandFault* f : env_.faults.flips(global(block), page)) {
        u8 mask = static_cast<u8>(1u << (f->bit % 8));
        if (f->kind == NandFaultKind::flip && main) {
            main[f->unit] ^= mask;
            env_.fire(*f);
        } else if (f->kind == NandFaultKind::ecc_flip && spare) {
            spare[nand_ecc_spare_pos(type_.main_size, f->unit) + f->bit / 8] ^= mask;
            env_.fire(*f);
        }
    }
    // A page read clears FAIL, so a status read after it no longer reports an earlier failed erase
    // or program.
    fail_ = false;
}

// The markers are written straight into the store at marker_pos in the spare areas of pages 0 and
// 1, with no program physics or faults.
void NandChip::set_factory_bad(u32 block, u8 page0_marker, u8 page1_marker) {
    store_.page_for_write(block, 0)[type_.main_size + type_.marker_pos] = page0_marker;
    store_.page_for_write(block, 1)[type_.main_size + type_.marker_pos] = page1_marker;
    factory_bad_[block] = true;
}

// Only blocks the store holds are examined; any other block keeps the flag it already had. A block
// is bad when either marker is not 0xff, for example 0x00 on page 1 alone.
void NandChip::find_factory_bad() {
    for (u32 b = 0; b < type_.blocks; ++b) {
        if (!store_.holds(b)) continue;
        u32 at = type_.main_size + type_.marker_pos;
        factory_bad_[b] = store_.page(b, 0)[at] != 0xff || store_.page(b, 1)[at] != 0xff;
    }
}

// The chips exist before the dump is loaded. The configured bad blocks are marked after the load,
// so their markers overwrite the dump's. An open descriptor takes precedence over the name, and a
// named file that does not exist means a fresh flash.
NandFlash::NandFlash(const NandConfig& config, std::function<bool()> write_enabled,
                     std::function<void(const std::string&)> note)
    : type_(config.chip),
      faults_(config.faults),
      note_(std::move(note)),
      env_{faults_, std::move(write_enabled), [this](const std::string& what) {
               fired_.push_back(what);
               if (note_) note_("fault fired: " + what);
           }} {
    if (config.chips > NAND_MAX_CHIPS)
        throw std::invalid_argument("nand: " + std::to_string(config.chips) + " chips; a board carries 0 to 4");
    for (unsigned cs = 0; cs < config.chips; ++cs) chips_.push_back(std::make_unique<NandChip>(type_, cs, env_));
    if (config.file_fd >= 0)
        load(config.file_fd, config.file);
    else if (!config.file.empty() && ::access(config.file.c_str(), F_OK) == 0)
        load(config.file);
    for (u32 b : config.bad_blocks) set_factory_bad(b);
}

// Global blocks run chip by chip: with 2048 blocks per chip, block 2050 is local block 2 on chip
// select 1. Anything at or beyond blocks() throws, so the chips_ index stays in range.
std::pair<const NandChip*, u32> NandFlash::at(u32 block) const {
    if (block >= blocks())
        throw std::out_of_range("nand: block " + std::to_string(block) + " is beyond the flash (" +
                                std::to_string(blocks()) + " blocks)");
    return {chips_[block / type_.blocks].get(), block % type_.blocks};
}

std::pair<NandChip*, u32> NandFlash::at(u32 block) {
    auto [c, b] = std::as_const(*this).at(block);
    return {const_cast<NandChip*>(c), b};
}

// A copy of the stored bytes, main then spare, with no faults applied.
std::vector<u8> NandFlash::page(u32 block, u32 page) const {
    auto [c, b] = at(block);
    const u8* p = c->cells(b, page);
    return std::vector<u8>(p, p + type_.page_bytes());
}

std::vector<u8> NandFlash::main(u32 block, u32 page) const {
    std::vector<u8> p = this->page(block, page);
    p.resize(type_.main_size);
    return p;
}

std::vector<u8> NandFlash::spare(u32 block, u32 page) const {
    std::vector<u8> p = this->page(block, page);
    return std::vector<u8>(p.begin() + type_.main_size, p.end());
}

// The bytes replace what was stored, with no AND. A shorter vector changes only the start of the
// page; for example, main_size bytes leave the spare area as it was.
void NandFlash::set_page(u32 block, u32 page, const std::vector<u8>& bytes) {
    if (bytes.size() > type_.page_bytes()) throw std::invalid_argument("nand: set_page with more than a page");
    auto [c, b] = at(block);
    std::memcpy(c->store().page_for_write(b, page), bytes.data(), bytes.size());
}

void NandFlash::set_factory_bad(u32 block, u8 page0_marker, u8 page1_marker) {
    auto [c, b] = at(block);
    c->set_factory_bad(b, page0_marker, page1_marker);
}

size_t NandFlash::stored_blocks() const {
    size_t n = 0;
    for (const auto& c : chips_) n += c->store().stored_blocks();
    return n;
}

// Each block is written at its own offset, chip by chip, in the order load reads; the first
// refused write ends the dump with false.
bool NandFlash::write_dump(int fd) const {
    std::vector<u8> block(type_.dump_block_bytes());
    u64 at = 0;
    for (const auto& c : chips_)
        for (u32 b = 0; b < type_.blocks; ++b, at += block.size()) {
            c->store().read_block(b, block.data());
            if (!write_all(fd, block.data(), block.size(), at)) return false;
        }
    return true;
}

void NandFlash::save(const std::string& path) const {
    std::string err = replace_file(path, [this](int fd) { return write_dump(fd); });
    if (!err.empty()) throw NandFileError("cannot write " + path + ": " + err);
}

// An empty file leaves the chips erased as built. Any other size must equal the whole dump, so a
// file for another part or chip count is refused before anything is read.
void NandFlash::load(int fd, const std::string& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw NandFileError("cannot read " + name + ": " + std::strerror(errno));
    const u64 size = static_cast<u64>(st.st_size);
    if (size == 0) return;  // a fresh flash
    if (size != dump_bytes())
        throw NandFileError(name + " holds " + std::to_string(size) + " bytes, but " + std::to_string(chips()) +
                            " chip(s) of " + type_.name + " hold " + std::to_string(dump_bytes()));
    std::vector<u8> block(type_.dump_block_bytes());
    u64 at = 0;
    for (const auto& c : chips_) {
        for (u32 b = 0; b < type_.blocks; ++b, at += block.size()) {
            if (!read_all(fd, block.data(), block.size(), at))
                throw NandFileError("cannot read " + name + ": " + (errno ? std::strerror(errno) : "short read"));
            c->store().load_block(b, block.data());
        }
        // Factory-bad blocks are taken from this chip's loaded markers as soon as its blocks are
        // in.
        c->find_factory_bad();
    }
}

// A false return from with_file_read is reported with the current errno.
void NandFlash::load(const std::string& path) {
    if (!with_file_read(path, [&](int fd) { load(fd, path); }))
        throw NandFileError("cannot read " + path + ": " + std::strerror(errno));
}

}  // namespace sim
