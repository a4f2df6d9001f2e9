#include "sim/image.h"

#include <elf.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "sim/devices/dump_file.h"

namespace sim {

std::optional<u32> Image::symbol(const std::string& name) const {
    auto it = symbols.find(name);
    if (it == symbols.end()) return std::nullopt;
    return it->second;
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

template <class T>
T at(const std::vector<u8>& f, size_t off, const std::string& path) {
    if (off > f.size() || f.size() - off < sizeof(T)) throw ImageError(path + ": truncated ELF file");
    T v;
    std::memcpy(&v, f.data() + off, sizeof v);
    return v;
}

Image load_elf(const std::string& path, const std::vector<u8>& f) {
    auto eh = at<Elf32_Ehdr>(f, 0, path);
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != EM_ARM)
        throw ImageError(path + ": not a 32-bit little-endian ARM ELF file");
    if (eh.e_type != ET_EXEC) throw ImageError(path + ": not an executable ELF file");
    Image img;
    img.path = path;
    img.entry = eh.e_entry;
    img.end_of_loaded = 0;
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        auto ph = at<Elf32_Phdr>(f, eh.e_phoff + size_t{i} * eh.e_phentsize, path);
        if (ph.p_type != PT_LOAD || ph.p_filesz == 0) continue;
        if (ph.p_offset > f.size() || f.size() - ph.p_offset < ph.p_filesz)
            throw ImageError(path + ": segment outside the file");
        Segment s{ph.p_paddr, std::vector<u8>(f.begin() + ph.p_offset, f.begin() + ph.p_offset + ph.p_filesz)};
        img.end_of_loaded = std::max(img.end_of_loaded, ph.p_paddr + ph.p_filesz);
        img.segments.push_back(std::move(s));
    }
    if (img.segments.empty()) throw ImageError(path + ": no loadable segment");
    for (unsigned i = 0; i < eh.e_shnum; ++i) {
        auto sh = at<Elf32_Shdr>(f, eh.e_shoff + size_t{i} * eh.e_shentsize, path);
        if (sh.sh_type != SHT_SYMTAB) continue;
        auto strtab = at<Elf32_Shdr>(f, eh.e_shoff + size_t{sh.sh_link} * eh.e_shentsize, path);
        for (size_t off = sh.sh_offset; off + sizeof(Elf32_Sym) <= sh.sh_offset + sh.sh_size; off += sizeof(Elf32_Sym)) {
            auto sym = at<Elf32_Sym>(f, off, path);
            if (sym.st_name == 0 || strtab.sh_offset + sym.st_name >= f.size()) continue;
            const char* name = reinterpret_cast<const char*>(f.data() + strtab.sh_offset + sym.st_name);
            size_t max = f.size() - (strtab.sh_offset + sym.st_name);
            std::string n(name, strnlen(name, max));
            if (ELF32_ST_TYPE(sym.st_info) == STT_FILE || ELF32_ST_TYPE(sym.st_info) == STT_SECTION) continue;
            // A global definition wins over a local of the same name.
            if (ELF32_ST_BIND(sym.st_info) == STB_LOCAL && img.symbols.count(n)) continue;
            img.symbols[n] = sym.st_value;
        }
    }
    return img;
}

}  // namespace

Image load_image(const std::string& path) {
    // Checked before the file is opened: opening a FIFO waits for a writer, and a device may never end.
    if (std::string p = not_a_regular_file(path, "an image"); !p.empty()) throw ImageError(p);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ImageError(path + ": cannot open the image: " + std::strerror(errno));
    std::vector<u8> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw ImageError(path + ": cannot read the image");
    if (f.size() >= 4 && std::memcmp(f.data(), ELFMAG, SELFMAG) == 0) return load_elf(path, f);
    if (f.empty()) throw ImageError(path + ": the image is empty");
    if (f.size() > 0x0cd00000) throw ImageError(path + ": the image does not fit in DRAM");
    Image img;
    img.path = path;
    img.end_of_loaded = IMAGE_BASE + static_cast<u32>(f.size());
    img.segments.push_back({IMAGE_BASE, std::move(f)});
    return img;
}

}  // namespace sim
