#include "sim/image.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sim/run_files.h"

namespace sim {

SymbolTable::SymbolTable(std::string names, std::vector<Symbol> symbols) {
    names.push_back('\0');
    table_ = std::make_shared<const Table>(Table{std::move(names), std::move(symbols)});
}

std::optional<u32> SymbolTable::find(std::string_view name) const {
    std::optional<u32> value;
    for (const Symbol& s : all()) {
        // The name at name_at (inside the table, which ends in a NUL) is `name` when its first name.size() bytes
        // are and a NUL follows them.
        const std::string& names = table_->names;
        if (names.size() - s.name_at <= name.size() || names.compare(s.name_at, name.size(), name) != 0 ||
            names[s.name_at + name.size()] != '\0')
            continue;
        if (s.global || !value) value = s.value;
    }
    return value;
}

const std::vector<SymbolTable::Symbol>& SymbolTable::all() const {
    static const std::vector<Symbol> none;
    return table_ ? table_->symbols : none;
}

std::optional<u32> Image::word(u32 addr) const {
    for (const Segment& s : segments) {
        if (addr < s.addr || addr - s.addr > s.bytes.size() || s.bytes.size() - (addr - s.addr) < 4) continue;
        u32 w;
        std::memcpy(&w, s.bytes.data() + (addr - s.addr), 4);
        return w;
    }
    return std::nullopt;
}

std::optional<int> linked_sm_host(const Image& img) {
    const u32 end = img.end_of_loaded;
    if (img.word(end - 4) != SM_HOST_TAG) return std::nullopt;
    std::optional<u32> at = img.word(end - 8);
    std::optional<u32> host = at ? img.word(*at) : std::nullopt;
    if (!host) return std::nullopt;
    return static_cast<int>(*host);
}

namespace {

// The largest files taken as images, refused by their size before a byte is read: a raw image loads at the
// image base and must end within DRAM; an ELF file's load segments must lie in DRAM and together fit in it (checked
// in its headers), and the file may carry as much again three times over in headers, symbols and debug sections.
constexpr u64 RAW_IMAGE_LIMIT = u64{DRAM_BASE} + DRAM_SIZE - IMAGE_BASE;
constexpr u64 ELF_FILE_LIMIT = u64{4} * DRAM_SIZE;

// An ELF file that ends before the bytes its headers place at `end`.
ImageError cut_short(const std::string& path, size_t size, u64 end) {
    return ImageError(path + ": cut short: the image holds " + std::to_string(size) +
                      " bytes, but its ELF headers say it has at least " + std::to_string(end));
}

template <class T>
T at(const std::vector<u8>& f, size_t off, const std::string& path) {
    if (off > f.size() || f.size() - off < sizeof(T)) throw cut_short(path, f.size(), u64{off} + sizeof(T));
    T v;
    std::memcpy(&v, f.data() + off, sizeof v);
    return v;
}

Image load_elf(const std::string& path, const std::vector<u8>& f) {
    auto eh = at<Elf32_Ehdr>(f, 0, path);
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
        throw ImageError(path + ": not a 32-bit little-endian ARM ELF file");
    if (eh.e_type != ET_EXEC) throw ImageError(path + ": not an executable ELF file");
    // The load segments, each checked against the file and DRAM, and all together against DRAM, before a byte of
    // one is copied: headers that place the same bytes many times over would otherwise ask for gigabytes. A
    // segment's memory (p_memsz, its file bytes and the zeros after them) must lie in DRAM, whether or not the
    // file fills any of it; the host loads only the file bytes.
    std::vector<Elf32_Phdr> loads;
    u64 taken = 0;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        auto ph = at<Elf32_Phdr>(f, eh.e_phoff + size_t{i} * eh.e_phentsize, path);
        if (ph.p_type != PT_LOAD) continue;
        if (ph.p_offset > f.size() || f.size() - ph.p_offset < ph.p_filesz)
            throw cut_short(path, f.size(), u64{ph.p_offset} + ph.p_filesz);
        if (ph.p_memsz < ph.p_filesz)
            throw ImageError(path + ": a load segment at " + hex32(ph.p_paddr) + " holds " +
                             std::to_string(ph.p_filesz) + " bytes of the file in " + std::to_string(ph.p_memsz) +
                             " bytes of memory");
        if (ph.p_paddr < DRAM_BASE || u64{ph.p_paddr} - DRAM_BASE + ph.p_memsz > DRAM_SIZE)
            throw ImageError(path + ": a load segment of " + std::to_string(ph.p_memsz) + " bytes at " +
                             hex32(ph.p_paddr) + " lies outside DRAM (" + hex32(DRAM_BASE) + " to " +
                             hex32(DRAM_BASE + (DRAM_SIZE - 1)) + ")");
        taken += ph.p_memsz;
        if (taken > DRAM_SIZE)
            throw ImageError(path + ": its load segments together hold more than the " + std::to_string(DRAM_SIZE) +
                             " bytes of DRAM");
        if (ph.p_filesz) loads.push_back(ph);
    }
    if (loads.empty()) throw ImageError(path + ": no loadable segment");
    Image img;
    img.path = path;
    img.entry = eh.e_entry;
    img.end_of_loaded = 0;
    for (const Elf32_Phdr& ph : loads) {
        img.segments.push_back(
            {ph.p_paddr, std::vector<u8>(f.begin() + ph.p_offset, f.begin() + ph.p_offset + ph.p_filesz)});
        img.end_of_loaded = std::max(img.end_of_loaded, ph.p_paddr + ph.p_filesz);
    }
    // The symbol table (the first: a linker writes one), its names in place in a copy of its string table, as far
    // as the file holds it.
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        auto symtab = at<Elf32_Shdr>(f, eh.e_shoff + size_t{i} * eh.e_shentsize, path);
        if (symtab.sh_type != SHT_SYMTAB) continue;
        auto strtab = at<Elf32_Shdr>(f, eh.e_shoff + size_t{symtab.sh_link} * eh.e_shentsize, path);
        const size_t names_at = std::min<size_t>(strtab.sh_offset, f.size());
        std::string names(f.begin() + names_at,
                          f.begin() + names_at + std::min<size_t>(strtab.sh_size, f.size() - names_at));
        const size_t count = symtab.sh_size / sizeof(Elf32_Sym);
        std::vector<SymbolTable::Symbol> symbols;
        symbols.reserve(std::min(count, f.size() / sizeof(Elf32_Sym)));
        for (size_t n = 0; n < count; ++n) {
            auto sym = at<Elf32_Sym>(f, symtab.sh_offset + n * sizeof(Elf32_Sym), path);
            if (sym.st_name == 0 || sym.st_name >= names.size()) continue;
            if (ELF32_ST_TYPE(sym.st_info) == STT_FILE || ELF32_ST_TYPE(sym.st_info) == STT_SECTION) continue;
            symbols.push_back({sym.st_name, sym.st_value, ELF32_ST_BIND(sym.st_info) != STB_LOCAL});
        }
        img.symbols = SymbolTable(std::move(names), std::move(symbols));
        break;
    }
    return img;
}

}  // namespace

Image load_image(const std::string& path) {
    // Checked before the file is opened: opening a FIFO waits for a writer, and a device may never end.
    if (std::string p = not_a_regular_file(path, "an image"); !p.empty()) throw ImageError(p);
    std::vector<u8> f;
    auto read = [&](int fd) {
        struct stat st {};
        u8 magic[SELFMAG] = {};
        if (::fstat(fd, &st) != 0) throw ImageError(path + ": cannot read the image: " + std::strerror(errno));
        const u64 size = static_cast<u64>(st.st_size);
        const bool elf =
            size >= SELFMAG && read_all(fd, magic, SELFMAG, 0) && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
        if (elf && size > ELF_FILE_LIMIT)
            throw ImageError(path + ": the ELF file holds " + std::to_string(size) + " bytes, more than the " +
                             std::to_string(ELF_FILE_LIMIT) + " (four times DRAM) taken for an image");
        if (!elf && size > RAW_IMAGE_LIMIT)
            throw ImageError(path + ": the image holds " + std::to_string(size) + " bytes, more than the " +
                             std::to_string(RAW_IMAGE_LIMIT) + " that fit in DRAM from " + hex32(IMAGE_BASE) +
                             " to its end at " + hex32(DRAM_BASE + (DRAM_SIZE - 1)));
        f.resize(size);
        if (!read_all(fd, f.data(), f.size(), 0))
            throw ImageError(path + ": cannot read the image: " + (errno ? std::strerror(errno) : "it ended early"));
    };
    if (!with_file_read(path, read)) throw ImageError(path + ": cannot open the image: " + std::strerror(errno));
    if (f.size() >= SELFMAG && std::memcmp(f.data(), ELFMAG, SELFMAG) == 0) return load_elf(path, f);
    if (f.empty()) throw ImageError(path + ": the image is empty");
    Image img;
    img.path = path;
    img.end_of_loaded = IMAGE_BASE + static_cast<u32>(f.size());
    img.segments.push_back({IMAGE_BASE, std::move(f)});
    return img;
}

}  // namespace sim
