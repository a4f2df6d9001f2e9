// image: a programmer image as the host loads it: the .elf (segments and symbols) or the raw .bin, which is
// placed at the image base and carries no symbols.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/memory_map.h"

namespace sim {

// The last word the host loads of an image that carries the sector-media host words: "host" (ramwright.ld).
inline constexpr u32 SM_HOST_TAG = 0x74736f68;

struct Segment {
    u32 addr;
    std::vector<u8> bytes;
};

// An ELF file's symbols (but its file and section symbols), in the order of its symbol table, with their names
// read in place in a copy of its string table: a table costs memory in proportion to its file, however its names
// overlap (names that are suffixes of one long string share its bytes). Copies share one table.
class SymbolTable {
public:
    struct Symbol {
        u32 name_at;  // offset of the name in the string table
        u32 value;
        bool global;
    };

    SymbolTable() = default;
    // `names`: the string table; a name runs to its NUL or to the table's end.
    SymbolTable(std::string names, std::vector<Symbol> symbols);

    // The value of the symbol `name`: a global one wins over a local one of the same name (the last global, else
    // the first local); nullopt when there is none. Reads the table from the start; no copy of a name is made.
    std::optional<u32> find(std::string_view name) const;
    const std::vector<Symbol>& all() const;

private:
    struct Table {
        std::string names;  // ends in a NUL of its own
        std::vector<Symbol> symbols;
    };
    std::shared_ptr<const Table> table_;
};

struct Image {
    std::string path;
    std::vector<Segment> segments;
    SymbolTable symbols;  // empty for a raw image
    u32 entry = IMAGE_BASE;
    u32 end_of_loaded = IMAGE_BASE;  // first byte past what the host loads

    std::optional<u32> symbol(std::string_view name) const { return symbols.find(name); }
    // The little-endian word at `addr` of the loaded bytes; nullopt when they do not hold all four bytes.
    std::optional<u32> word(u32 addr) const;
};

class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Loads `path`: an ELF when it starts with the ELF magic (it must be 32-bit little-endian ARM), a raw image
// otherwise. Throws ImageError with a one-line message.
Image load_image(const std::string& path);

// The sector-media host type the image initialises, as it was linked (SM_HOST: -1 none, 3 or 11 SD host 0, 4 SD
// host 1), read through the host words that end its loaded bytes; the same for the .elf and the .bin. nullopt
// for an image without those words (one linked before they existed, or another program).
std::optional<int> linked_sm_host(const Image& img);

}  // namespace sim
