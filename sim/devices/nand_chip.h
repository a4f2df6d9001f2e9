// nand_chip: the NAND medium, with no knowledge of any controller register. NandChip is one chip (one chip
// select); NandFlash is the set of 0 to 4 chips on the board, with the fault plan, the list of fired faults and
// the raw dump file.
//
// The medium obeys its physics and refuses what the programmer must never ask (ModelError):
//   - a program only clears bits (cells AND data); a page may be programmed again, up to the part's partial
//     program limit (NOP) between two erases; more is refused
//   - an erase sets the whole block, spare areas included, to 0xff
//   - erase and program need the write-protect line released (GPIO 39, the NAND write-enable, a software output
//     driven high); with it low they are refused
//   - an erase of a factory-bad block is refused: factory markers must never be lost
//   - READ ID answers the part's ID; READ STATUS answers 0x40 (ready) | 0x20 (array ready) | 0x80 when the
//     write-protect line is high | bit 0 FAIL, the outcome of the last erase or program (reads clear it,
//     RESET clears it)
// A fresh factory-bad block is erased except for a marker byte that is not 0xff in the spare areas of pages 0
// and 1 (0x00 unless a test sets other values).
//
// Raw dump file: the chips in chip-select order, each chip's blocks in order, each block's pages in order, each
// page's main bytes followed by its spare bytes. A loaded block whose page 0 or page 1 marker is not 0xff is
// factory-bad. An empty file is a fresh, erased flash.
#pragma once

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/devices/nand_faults.h"
#include "sim/devices/nand_store.h"
#include "sim/devices/nand_type.h"

namespace sim {

// The NAND of a board.
struct NandConfig {
    NandType chip = NAND_S34ML02G1;
    unsigned chips = 1;           // 0 to 4, on chip selects 0 upward
    std::vector<u32> bad_blocks;  // factory-bad blocks (block numbers across the chips)
    NandFaults faults;
    std::string file;             // raw dump loaded at start when it exists; empty: a fresh, erased flash
    int file_fd = -1;             // when set, `file` open: loaded from this descriptor, not by its name
};

// A dump file that cannot be read or does not fit the board's flash.
class NandFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a chip sees of the board: the fault plan, its write-protect line, and where fired faults go.
struct NandEnv {
    NandFaults& faults;
    std::function<bool()> write_enabled;
    std::function<void(const std::string&)> fired;

    // A fault of the plan fires: counted, then noted.
    void fire(const NandFault& f) const {
        faults.count(f);
        fired(describe(f));
    }
};

inline constexpr u8 NAND_STATUS_FAIL = 0x01;
inline constexpr u8 NAND_STATUS_ARRAY_READY = 0x20;
inline constexpr u8 NAND_STATUS_READY = 0x40;
inline constexpr u8 NAND_STATUS_WRITABLE = 0x80;

class NandChip {
public:
    NandChip(const NandType& type, unsigned cs, const NandEnv& env);

    const NandType& type() const { return type_; }
    unsigned cs() const { return cs_; }

    // Commands. Blocks are numbered within this chip.
    u32 read_id();
    void reset() { fail_ = false; }
    u8 status() const;
    // Returns false when the erase or program failed (FAIL set; the cells unchanged).
    bool erase(u32 block);
    // ANDs `main` (main_size bytes) and `spare` (spare_size bytes) into the page; a null area is not programmed.
    bool program(u32 block, u32 page, const u8* main, const u8* spare);
    // The page as its cells read, with the bit-flip faults applied; a null area is not read.
    void read(u32 block, u32 page, u8* main, u8* spare);

    // Looking inside (no faults, no side effects).
    const u8* cells(u32 block, u32 page) const { return store_.page(block, page); }
    NandStore& store() { return store_; }
    const NandStore& store() const { return store_; }
    bool factory_bad(u32 block) const { return factory_bad_[block]; }
    void set_factory_bad(u32 block, u8 page0_marker, u8 page1_marker);
    u32 erase_count(u32 block) const { return erases_[block]; }
    u32 program_count(u32 block) const { return programs_[block]; }

    // Takes factory-bad blocks from the markers of pages 0 and 1 (after a load).
    void find_factory_bad();

private:
    u32 global(u32 block) const { return cs_ * type_.blocks + block; }
    void need_write_enable(const char* what, u32 block) const;

    NandType type_;
    unsigned cs_;
    const NandEnv& env_;
    NandStore store_;
    std::vector<bool> factory_bad_;
    std::vector<u32> erases_;
    std::vector<u32> programs_;
    u32 ids_read_ = 0;
    bool fail_ = false;
};

class NandFlash {
public:
    // Throws NandFileError when config.file exists (or config.file_fd is set) and does not fit.
    NandFlash(const NandConfig& config, std::function<bool()> write_enabled,
              std::function<void(const std::string&)> note);
    NandFlash(const NandFlash&) = delete;
    NandFlash& operator=(const NandFlash&) = delete;

    const NandType& type() const { return type_; }
    unsigned chips() const { return static_cast<unsigned>(chips_.size()); }
    u32 blocks() const { return type_.blocks * chips(); }  // across all chips
    // The chip on chip select `cs`, or null when there is none.
    NandChip* chip(unsigned cs) { return cs < chips_.size() ? chips_[cs].get() : nullptr; }

    // Looking inside and setting up, by block number across the chips (no faults, no physics).
    std::vector<u8> page(u32 block, u32 page) const;  // main bytes followed by spare bytes
    std::vector<u8> main(u32 block, u32 page) const;
    std::vector<u8> spare(u32 block, u32 page) const;
    void set_page(u32 block, u32 page, const std::vector<u8>& bytes);  // main (+ spare), stored as given
    void set_factory_bad(u32 block, u8 page0_marker = 0x00, u8 page1_marker = 0x00);
    bool factory_bad(u32 block) const { return at(block).first->factory_bad(at(block).second); }
    bool erased(u32 block) const { return !at(block).first->store().holds(at(block).second); }
    u32 erase_count(u32 block) const { return at(block).first->erase_count(at(block).second); }
    u32 program_count(u32 block) const { return at(block).first->program_count(at(block).second); }
    size_t stored_blocks() const;

    bool write_enabled() const { return env_.write_enabled(); }
    NandFaults& faults() { return faults_; }
    // Records a fault of the plan that fired (the controller's DMA faults; the chips fire their own).
    void fire(const NandFault& f) { env_.fire(f); }
    // Every injected fault that fired, in order, as noted in the trace.
    const std::vector<std::string>& fired() const { return fired_; }
    void clear_fired() { fired_.clear(); }

    u64 dump_bytes() const { return type_.dump_block_bytes() * blocks(); }
    // Writes the raw dump to `fd` from its start; false (errno set) when the system refuses a byte.
    bool write_dump(int fd) const;
    void save(const std::string& path) const;  // throws NandFileError
    // Loads the raw dump open at `fd` (`name` for messages); throws NandFileError.
    void load(int fd, const std::string& name);
    void load(const std::string& path);  // throws NandFileError

private:
    std::pair<const NandChip*, u32> at(u32 block) const;
    std::pair<NandChip*, u32> at(u32 block);

    NandType type_;
    NandFaults faults_;
    std::vector<std::string> fired_;
    std::function<void(const std::string&)> note_;
    NandEnv env_;
    std::vector<std::unique_ptr<NandChip>> chips_;
};

}  // namespace sim
