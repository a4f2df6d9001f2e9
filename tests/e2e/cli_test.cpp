// ramwright-sim as a user runs it: the console streamed byte for byte, the decoded result block, the JSON
// record, and the exit status for a good run, a hang and every kind of usage error; a refused run that changes no
// file, a record that cannot be written, files the run was not given left alone, and one run at a time on a
// medium, also while it is taken and while it is saved (the runs stopped at the points RAMWRIGHT_SIM_PAUSE names).
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/folder_again.h"
#include "tests/support/programmer.h"

namespace {

const std::string SIM = RAMWRIGHT_SIM;
const std::string ELF = std::string(RAMWRIGHT_FIRMWARE_DIR) + "/ramwright.elf";
const std::string BIN = std::string(RAMWRIGHT_FIRMWARE_DIR) + "/ramwright.bin";

const std::string OPENING =
    "\x1b[4l\r\n"
    "\r\n"
    "------------------------------------------------------\r\n"
    "In-memory Firmware Flash Programming Utility (ramwright)\r\n"
    "Writes and verifies the linked firmware images\r\n"
    "------------------------------------------------------\r\n";

struct Outcome {
    int status;
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Every test's files are its own (ctest runs tests in parallel): named after the test in the tests' temp folder,
// removed when it passes, kept and named when it fails.
class Cli : public testing::Test {
protected:
    std::string temp_path(const std::string& name) const { return files_.path() + "." + name; }

    // Runs ramwright-sim on `args`; with `kill_after_s`, killed (status -1) if it has not ended by then; with
    // `memory_mib`, in that much address space.
    Outcome sim(const std::string& args, int kill_after_s = 0, int memory_mib = 0) const {
        std::string err_file = temp_path("stderr.txt");
        std::string cmd = (memory_mib ? "ulimit -v " + std::to_string(memory_mib << 10) + " && " : "") +
                          (kill_after_s ? "timeout -s KILL " + std::to_string(kill_after_s) + " " : "") + SIM + " " +
                          args + " 2>" + err_file;
        FILE* p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        int st = pclose(p);
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out, slurp(err_file)};
    }

private:
    test::TempMedia files_{"files"};
};

TEST_F(Cli, RunsTheImageAndStreamsTheConsole) {
    for (const std::string& image : {ELF, BIN}) {
        Outcome o = sim(image);
        EXPECT_EQ(o.status, 0) << image << "\n" << o.out << o.err;
        ASSERT_EQ(o.out.substr(0, OPENING.size()), OPENING) << image;
        EXPECT_NE(o.out.find("==== ramwright-sim: returned after"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find("result block: magic 0xb0329ac3, failed_image_mask 0x00000000"), std::string::npos)
            << o.out;
        EXPECT_EQ(o.err, "");
    }
}

TEST_F(Cli, WritesTheRunAsJsonAndTheTrace) {
    std::string json = temp_path("run.json"), trace = temp_path("trace.txt");
    Outcome o = sim("--json " + json + " --trace " + trace + " " + ELF);
    ASSERT_EQ(o.status, 0) << o.err;
    std::string j = slurp(json);
    EXPECT_NE(j.find("\"end\": \"returned\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"console\": \"\\u001b[4l\\r\\n\\r\\n---"), std::string::npos) << j;
    EXPECT_NE(j.find("\"magic\": 2956106435"), std::string::npos) << j;
    EXPECT_NE(j.find("\"instructions\": "), std::string::npos) << j;
    std::string t = slurp(trace);
    EXPECT_NE(t.find("W32 7000a018 <- fff37fff  gpio1.AFSEL"), std::string::npos) << t.substr(0, 400);
    EXPECT_NE(t.find("uart.LCR"), std::string::npos);
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// The default .bin with one word replaced.
std::string patched_bin(uint32_t offset, uint32_t word) {
    std::string b = slurp(BIN);
    for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<char>(word >> (8 * i));
    return b;
}

// A raw image longer than its code and images, up to what DRAM takes from its load address, is loaded whole: its
// bytes past them stand where the board would poison what the host does not load. The longest reaches the last
// byte of DRAM.
TEST_F(Cli, RunsARawImagePaddedPastTheProgrammersBuffers) {
    const std::string padded = temp_path("padded.bin");
    for (off_t length : {off_t{16} << 20, off_t{0xd0000000 - 0xc0100000}}) {
        write_file(padded, slurp(BIN));
        ASSERT_EQ(truncate(padded.c_str(), length), 0) << "zeros, sparse";
        Outcome o = sim(padded, 60);
        EXPECT_EQ(o.status, 0) << length << "\n" << o.out << o.err;
        EXPECT_EQ(o.err, "") << length;
    }
}

// Runs that do not end: status 2, the ending in the summary line and in the JSON record, whose exit status and
// result block are there all the same.
TEST_F(Cli, RunsThatDoNotEndGiveStatus2AndStillWriteTheRecord) {
    struct Case {
        const char* name;
        std::string args;
        const char* end;
        const char* detail;
    };
    std::string crash = temp_path("crash.bin"), spin = temp_path("spin.bin");
    write_file(crash, patched_bin(0x60, 0xe7f000f0));  // an undefined instruction at the reset entry
    write_file(spin, patched_bin(0x60, 0xeafffffe));   // a branch to itself there
    for (const Case& c : {Case{"time limit", "--max-seconds 0.001 " + ELF, "time limit reached", "virtual time limit"},
                          Case{"crash", crash, "crash", "undefined instruction at pc 0xc0100060"},
                          Case{"hang, long before the default time limit", spin, "hang",
                               "no device access for 5.000000 s of virtual time, pc 0xc0100060"}}) {
        std::string json = temp_path("end.json");
        std::remove(json.c_str());
        Outcome o = sim("--json " + json + " " + c.args);
        EXPECT_EQ(o.status, 2) << c.name << "\n" << o.out << o.err;
        EXPECT_NE(o.out.find(std::string("==== ramwright-sim: ") + c.end + " after"), std::string::npos) << o.out;
        EXPECT_NE(o.out.find(c.detail), std::string::npos) << c.name << "\n" << o.out;
        EXPECT_NE(o.out.find("result block: no magic"), std::string::npos) << c.name << "\n" << o.out;
        std::string j = slurp(json);
        EXPECT_NE(j.find(std::string("\"end\": \"") + c.end + "\""), std::string::npos) << j.substr(0, 300);
        EXPECT_NE(j.find("\"exit_status\": 2,"), std::string::npos) << j.substr(0, 300);
        EXPECT_NE(j.find("\"part_status\": ["), std::string::npos) << c.name;
    }
}

// The default time limit lets a run end that takes long only because the programmer waits out its time-outs: a
// card that never answers CMD8 is asked ACMD41 until it gives up, four times over.
TEST_F(Cli, ASlowRunEndsWithinTheDefaultTimeLimit) {
    std::string json = temp_path("slow.json");
    Outcome o = sim("--json " + json + " --boot sd --sd-fault no-answer:8 " + std::string(RAMWRIGHT_FIRMWARE_DIR) +
                    "/variants/sd/ramwright.elf");
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.out.find("==== ramwright-sim: returned after"), std::string::npos) << o.out.substr(o.out.size() - 600);
    std::string j = slurp(json);
    size_t at = j.find("\"virtual_time_s\": ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(std::strtod(j.c_str() + at + 18, nullptr), 1000.0) << "the path is the slow one";
}

TEST_F(Cli, TheRecordCarriesTheExitStatusOfAGoodRun) {
    std::string json = temp_path("good.json");
    ASSERT_EQ(sim("--json " + json + " " + ELF).status, 0);
    EXPECT_NE(slurp(json).find("\"exit_status\": 0,"), std::string::npos);
}

struct Usage {
    const char* name;
    const char* args;
    const char* message;
};

class CliUsage : public Cli, public testing::WithParamInterface<Usage> {};

// An ARM executable of `size` bytes (zeros past its headers) whose program headers are `count` load segments of
// the whole file, each at `addr`.
std::string elf_loading_itself(uint32_t addr, uint32_t size, unsigned count) {
    Elf32_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS32;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_EXEC;
    eh.e_machine = EM_ARM;
    eh.e_version = EV_CURRENT;
    eh.e_entry = 0xc0100000;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf32_Phdr);
    eh.e_phnum = static_cast<Elf32_Half>(count);
    std::string f(size, '\0');
    std::memcpy(f.data(), &eh, sizeof eh);
    for (unsigned i = 0; i < count; ++i) {
        Elf32_Phdr ph{};
        ph.p_type = PT_LOAD;
        ph.p_vaddr = ph.p_paddr = addr;
        ph.p_filesz = ph.p_memsz = size;
        ph.p_flags = PF_R | PF_X;
        std::memcpy(f.data() + sizeof eh + i * sizeof ph, &ph, sizeof ph);
    }
    return f;
}

// ramwright.elf with the header of its load segment `index` changed by `change`.
std::string elf_with_segment(unsigned index, const std::function<void(Elf32_Phdr&)>& change) {
    std::string f = slurp(ELF);
    Elf32_Ehdr eh;
    Elf32_Phdr ph;
    std::memcpy(&eh, f.data(), sizeof eh);
    const size_t at = eh.e_phoff + size_t{index} * eh.e_phentsize;
    std::memcpy(&ph, f.data() + at, sizeof ph);
    change(ph);
    std::memcpy(f.data() + at, &ph, sizeof ph);
    return f;
}

TEST_P(CliUsage, OneLineErrorAndStatus3) {
    std::string args = GetParam().args;
    // Load segments whose memory (not their file bytes) the board cannot take, made for the row that names them.
    // ramwright.elf's first segment holds its code and data (and .bss in its memory), the second only memory.
    // MEMORY_WRAPPING's memory ends past 4 GiB, where 32 bits would place its end at DRAM's start.
    const std::map<std::string, std::pair<unsigned, std::function<void(Elf32_Phdr&)>>> segments = {
        {"MEMORY_PAST_DRAM", {1, [](Elf32_Phdr& ph) { ph.p_paddr = 0xd0000000; }}},
        {"MEMORY_WRAPPING", {0, [](Elf32_Phdr& ph) { ph.p_memsz = 0u - (ph.p_paddr - 0xc0000000); }}},
        {"MEMORY_BELOW_FILE", {0, [](Elf32_Phdr& ph) { ph.p_memsz = ph.p_filesz - 1; }}},
        {"MEMORY_OVER_DRAM_TOGETHER", {1, [](Elf32_Phdr& ph) { ph.p_paddr = 0xc0000000, ph.p_memsz = 0x0ff00000; }}},
    };
    for (const auto& [name, change] : segments) {
        size_t at = args.find(name);
        if (at == std::string::npos) continue;
        std::string path = temp_path("segment.elf");
        write_file(path, elf_with_segment(change.first, change.second));
        args.replace(at, name.size(), path);
    }
    std::string random = temp_path("random.bin"), empty = temp_path("empty.bin"), huge = temp_path("huge.bin"),
                huge_elf = temp_path("huge.elf"), over = temp_path("over.bin"), many = temp_path("many_loads.elf"),
                low = temp_path("low.elf");
    std::string noise(4096, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 2654435761u >> 13);
    write_file(random, noise);
    write_file(empty, "");
    write_file(huge, "");
    write_file(huge_elf, slurp(ELF).substr(0, 64));
    write_file(over, slurp(BIN));
    ASSERT_EQ(truncate(huge.c_str(), off_t{4} << 30), 0) << "sparse: it costs no disk";
    ASSERT_EQ(truncate(huge_elf.c_str(), (off_t{1} << 30) + 1), 0);
    ASSERT_EQ(truncate(over.c_str(), off_t{0xd0000000 - 0xc0100000} + 1), 0);
    write_file(many, elf_loading_itself(0xc0100000, 1 << 20, 4096));  // 4 GiB of segments from a 1 MiB file
    write_file(low, elf_loading_itself(0x8000, 4096, 1));
    for (auto [name, path] : {std::pair<std::string, std::string>{"HUGE_ELF", huge_elf}, {"HUGE", huge},
                              {"OVER_BY_ONE", over}, {"MANY_LOADS", many}, {"LOW_LOAD", low}, {"ELF", ELF},
                              {"RANDOM", random}, {"EMPTY", empty}, {"DIR", testing::TempDir()}}) {
        size_t at = args.find(name);
        if (at != std::string::npos) args.replace(at, name.size(), path);
    }
    // A refusal comes at once and from no more memory than a run takes (the core's translation buffer is most of
    // it): one that reads a file of gigabytes first is killed, one that copies an image's bytes many times over
    // runs out.
    Outcome o = sim(args, 20, 2048);
    EXPECT_EQ(o.status, 3) << args;
    EXPECT_EQ(o.out, "") << args;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << args << ": " << o.err;
    EXPECT_NE(o.err.find(GetParam().message), std::string::npos) << args << ": " << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, CliUsage,
    testing::Values(Usage{"NoImage", "", "no image given"},
                    Usage{"UnknownOption", "--frobnicate ELF", "unknown option --frobnicate"},
                    Usage{"UnknownBoot", "--boot usb ELF", "--boot: 'usb' is not one of nand, sd, spi, none"},
                    Usage{"MissingValue", "ELF --boot", "option --boot needs a value"},
                    Usage{"SecondsNotANumber", "--max-seconds soon ELF", "--max-seconds: 'soon'"},
                    Usage{"SecondsNegative", "--max-seconds -1 ELF", "--max-seconds: '-1'"},
                    Usage{"SecondsZero", "--max-seconds 0 ELF",
                          "--max-seconds: '0' is not a number of seconds above 0 and at most 1000000 (a fraction "
                          "such as 0.5 is taken)"},
                    Usage{"SecondsAboveTheLimit", "--max-seconds 1000000.5 ELF", "--max-seconds: '1000000.5'"},
                    Usage{"MissingImage", "/nonexistent/ramwright.elf", "cannot open the image"},
                    Usage{"ElfForAnotherMachine", "/bin/sh", "not a 32-bit little-endian ARM ELF file"},
                    Usage{"TwoImages", "ELF ELF", "more than one image"},
                    Usage{"JsonNotWritable", "--json /nonexistent/dir/run.json ELF", "--json: cannot write"},
                    Usage{"JsonEmpty", "--json '' ELF", "--json: empty file name"},
                    Usage{"TraceEmpty", "--trace= ELF", "--trace: empty file name"},
                    Usage{"NandEmpty", "--nand '' ELF", "--nand: empty file name"},
                    Usage{"CardEmpty", "--sd= ELF", "--sd: empty file name"},
                    Usage{"HelpOnAFullDisk", "--help >/dev/full",
                          "standard output: cannot write: No space left on device"},
                    Usage{"ImageEmpty", "'' ELF", "IMAGE: empty file name"},
                    Usage{"ImageIsADirectory", "DIR", "is a directory, not an image"},
                    Usage{"ImageIsEmpty", "EMPTY", "the image is empty"},
                    Usage{"ImageLargerThanDram", "HUGE",
                          "huge.bin: the image holds 4294967296 bytes, more than the 267386880 that fit in DRAM "
                          "from 0xc0100000 to its end at 0xcfffffff"},
                    Usage{"RawImageAByteLargerThanDram", "OVER_BY_ONE",
                          "over.bin: the image holds 267386881 bytes, more than the 267386880 that fit in DRAM"},
                    Usage{"ElfSegmentsLargerThanDram", "MANY_LOADS",
                          "many_loads.elf: its load segments together hold more than the 268435456 bytes of DRAM"},
                    Usage{"ElfSegmentOutsideDram", "LOW_LOAD",
                          "low.elf: a load segment of 4096 bytes at 0x00008000 lies outside DRAM (0xc0000000 to "
                          "0xcfffffff)"},
                    Usage{"ElfSegmentMemoryPastDram", "MEMORY_PAST_DRAM",
                          " bytes at 0xd0000000 lies outside DRAM (0xc0000000 to 0xcfffffff)"},
                    Usage{"ElfSegmentMemoryWrappingPast4GiB", "MEMORY_WRAPPING",
                          "segment.elf: a load segment of 4293918720 bytes at 0xc0100000 lies outside DRAM"},
                    Usage{"ElfSegmentMemorySmallerThanItsFileBytes", "MEMORY_BELOW_FILE",
                          "segment.elf: a load segment at 0xc0100000 holds "},
                    Usage{"ElfSegmentsMemoryLargerThanDram", "MEMORY_OVER_DRAM_TOGETHER",
                          "segment.elf: its load segments together hold more than the 268435456 bytes of DRAM"},
                    Usage{"ElfFileLargerThanTheLimit", "HUGE_ELF",
                          "huge.elf: the ELF file holds 1073741825 bytes, more than the 1073741824 (four times "
                          "DRAM) taken for an image"},
                    Usage{"NotAProgrammerImage", "RANDOM", "not a programmer image: its host word at +0x40"},
                    Usage{"NandNotWritable", "--nand /nonexistent/dir/flash.bin ELF",
                          "--nand: cannot write /nonexistent/dir/flash.bin"},
                    Usage{"NandIsADirectory", "--nand DIR ELF", "is a directory, not a NAND dump"},
                    Usage{"CardIsADirectory", "--sd DIR ELF", "is a directory, not a card image"},
                    Usage{"EmmcIsADirectory", "--sd-card emmc --sd DIR ELF", "is a directory, not a card image"},
                    Usage{"FlagGivenAValue", "--help=yes ELF", "--help takes no value"},
                    Usage{"AttachedValueChecked", "--boot=usb ELF", "--boot: 'usb' is not one of"},
                    Usage{"TransientFaultOfNoFiring", "--fault erase:1,times=0 ELF", "times must be at least 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// ramwright.elf with `extra` more symbols, whose names are the suffixes of one string of `extra` letters (each a
// name of its own, extra * extra / 2 bytes together), in a symbol table and string table after the file's end,
// listed `tables` times in a section header table of their own.
std::string elf_with_overlapping_names(uint32_t extra, unsigned tables) {
    std::string f = slurp(ELF);
    Elf32_Ehdr eh;
    std::memcpy(&eh, f.data(), sizeof eh);
    auto section = [&](unsigned i) {
        Elf32_Shdr sh;
        std::memcpy(&sh, f.data() + eh.e_shoff + size_t{i} * eh.e_shentsize, sizeof sh);
        return sh;
    };
    Elf32_Shdr symtab{};
    for (unsigned i = 0; i < eh.e_shnum; ++i)
        if (section(i).sh_type == SHT_SYMTAB) symtab = section(i);
    const Elf32_Shdr strtab = section(symtab.sh_link);
    std::string names = f.substr(strtab.sh_offset, strtab.sh_size) + std::string(extra, 'a') + '\0';
    std::string symbols = f.substr(symtab.sh_offset, symtab.sh_size);
    for (uint32_t i = 0; i < extra; ++i) {
        Elf32_Sym sym{};
        sym.st_name = strtab.sh_size + i;
        sym.st_info = ELF32_ST_INFO(STB_LOCAL, STT_NOTYPE);
        sym.st_shndx = SHN_ABS;
        symbols.append(reinterpret_cast<const char*>(&sym), sizeof sym);
    }
    auto append = [&f](const std::string& bytes) {
        f.resize((f.size() + 3) & ~size_t{3}, '\0');
        const auto at = static_cast<uint32_t>(f.size());
        f += bytes;
        return at;
    };
    Elf32_Shdr headers[2] = {}, copy{};
    headers[1].sh_type = SHT_STRTAB;
    headers[1].sh_size = static_cast<uint32_t>(names.size());
    headers[1].sh_offset = append(names);
    copy.sh_type = SHT_SYMTAB;
    copy.sh_size = static_cast<uint32_t>(symbols.size());
    copy.sh_offset = append(symbols);
    copy.sh_link = 1;
    copy.sh_entsize = sizeof(Elf32_Sym);
    std::string table(reinterpret_cast<const char*>(headers), sizeof headers);
    for (unsigned i = 0; i < tables; ++i) table.append(reinterpret_cast<const char*>(&copy), sizeof copy);
    eh.e_shoff = append(table);
    eh.e_shentsize = sizeof(Elf32_Shdr);
    eh.e_shnum = static_cast<Elf32_Half>(2 + tables);
    eh.e_shstrndx = SHN_UNDEF;
    std::memcpy(f.data(), &eh, sizeof eh);
    return f;
}

// A symbol table costs memory in proportion to its file, however its names overlap: 150,000 names that share one
// string (11 GB if each were copied; a 6.8 MB file), listed as 1000 tables (the first is read), run as the
// programmer does, in the address space the refusals are given (a run takes about 1.4 GiB, most of it the core's
// translation buffer and DRAM).
TEST_F(Cli, ASymbolTableOfOverlappingNamesRunsInTheMemoryOfARun) {
    const std::string elf = temp_path("overlapping_names.elf"), nand = temp_path("nand.bin");
    write_file(elf, elf_with_overlapping_names(150000, 1000));
    Outcome o = sim("--nand " + nand + " " + elf, 60, 2048);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
}

// A CPU or a board that cannot be made ends the run before anything runs, with status 3 and one line, and changes
// no file. Too little address space for the core's translation buffer (the engine would end the process itself),
// or for DRAM once that is taken, ends it before a file is touched. Too little for the board's models once the CPU
// is made (about 1.3 GiB) ends it once the media are taken: here a flash of the larger part whose every block was
// written, 528 MiB in its model, so that the CPU fits with room and the board is far from fitting; the card the
// run made is removed again, the flash stays as it was, and no record is written.
TEST_F(Cli, ACpuOrBoardThatCannotBeMadeEndsTheRunAndChangesNoFile) {
    namespace fs = std::filesystem;
    const std::string nand = temp_path("nand.bin"), full = temp_path("full.nand"), card = temp_path("card.img"),
                      json = temp_path("run.json");
    std::ofstream(full).close();
    fs::resize_file(full, 4096ull * 64 * (2048 + 64));  // every block written with zeros, in a sparse file
    struct stat before {};
    ASSERT_EQ(stat(full.c_str(), &before), 0);
    struct Case {
        int mib;           // the address space the run is given
        std::string args;  // before --json and the image
        std::string line;  // how the line on standard error begins, after "ramwright-sim: "
    };
    for (const Case& c : {Case{512, "--nand " + nand, "the emulated CPU cannot be made: "},
                          Case{1200, "--nand " + nand, "the emulated CPU cannot be made: "},
                          Case{1600, "--nand-chip k9f4g08u0a --nand " + full + " --sd " + card,
                               "the emulated board cannot be made: Cannot allocate memory\n"}}) {
        const std::string what = std::to_string(c.mib) + " MiB, " + c.args;
        Outcome o = sim(c.args + " --json " + json + " " + ELF, 60, c.mib);
        EXPECT_EQ(o.status, 3) << what << ": " << o.err;
        EXPECT_EQ(o.out, "") << what;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << what << ": " << o.err;
        EXPECT_EQ(o.err.rfind("ramwright-sim: " + c.line, 0), 0u) << what << ": " << o.err;
        EXPECT_FALSE(fs::exists(nand)) << what;
        EXPECT_FALSE(fs::exists(card)) << what;
        EXPECT_FALSE(fs::exists(json)) << what;
    }
    struct stat after {};
    ASSERT_EQ(stat(full.c_str(), &after), 0);
    EXPECT_TRUE(after.st_ino == before.st_ino && after.st_size == before.st_size &&
                after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec)
        << "the flash was written or replaced";
}

// An option's value may follow it after '=' as well as in the next word.
TEST_F(Cli, TakesAnOptionsValueAfterAnEqualsSign) {
    struct Case {
        std::string args;
        int status;
        std::string out;  // a piece of standard output
    };
    std::string json = temp_path("attached.json");
    std::remove(json.c_str());
    for (const Case& c : {Case{"--max-seconds=0.001 " + ELF, 2, "time limit reached"},
                          Case{"--bad-blocks=12 --fault=erase:20,times=1 " + ELF, 0, "Initial bad block found at 12"},
                          Case{"--boot=spi " + ELF, 1, "program bst to PROM"},
                          Case{"--json=" + json + " " + ELF, 0, "returned after"}}) {
        Outcome o = sim(c.args);
        EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.err;
        EXPECT_NE(o.out.find(c.out), std::string::npos) << c.args;
    }
    EXPECT_NE(slurp(json).find("\"exit_status\": 0,"), std::string::npos);
}

// A card the run will not program is named in one line on standard error before the run: a card file given
// without a boot from the card, whatever the image, and a boot from the card by an image that cannot reach it
// (built without SM_HOST, or with the SM_HOST of the other SD host), with the setting that reaches the card. The
// .elf and the .bin say the same; a boot from a card the image reaches runs without the line, and the console on
// standard output never carries it.
TEST_F(Cli, NamesACardTheRunWillNotProgram) {
    const std::string variants = std::string(RAMWRIGHT_FIRMWARE_DIR) + "/variants/";
    const std::string SD = variants + "sd/ramwright.elf", HOST4 = variants + "sd_host4/ramwright.elf",
                      HOST4_BIN = variants + "sd_host4/ramwright.bin",
                      HOST11_BIN = variants + "sd_host11/ramwright.bin";
    const std::string card = temp_path("unreached_card.img"), untold = temp_path("untold.bin");
    std::string bin = slurp(BIN);
    bin.replace(bin.size() - 4, 4, 4, '\0');  // the default .bin, its host words without their tag
    write_file(untold, bin);
    const std::string none = " was built without SM_HOST and sets up no card";
    auto other = [](int sm_host, int host, int card_host) {
        return " was built with SM_HOST=" + std::to_string(sm_host) + " and sets up SD host " + std::to_string(host) +
               ", but the card sits on SD host " + std::to_string(card_host);
    };
    const std::string fails = ", so every image but the boot strap will fail with \"wrong magic number\"; ";
    const std::string unwritten = ", so the programmer will write nothing to the card in " + card + "; ";
    const std::string to_host0 = "to program the card on SD host 0, build the image with SM_HOST=3 (or 11)",
                      to_host1 = "to program the card on SD host 1, build the image with SM_HOST=4";
    const std::string unbooted = "--sd " + card + ": the run does not boot from the card, so the programmer will "
                                 "write nothing to the card in " + card + "; to program the card, run with --boot sd";
    struct Case {
        const char* what;
        std::string args;
        std::string line;  // "" for none
    };
    for (const Case& c : {
             Case{"no SM_HOST, a boot from the card", "--boot sd " + ELF,
                  "--boot sd: " + ELF + none + fails + to_host0},
             Case{"no SM_HOST, the .bin, the card on host 1", "--boot sd --sd-host 1 " + BIN,
                  "--boot sd: " + BIN + none + fails + to_host1},
             Case{"SM_HOST=4, the .bin, the card on host 0", "--boot sd " + HOST4_BIN,
                  "--boot sd: " + HOST4_BIN + other(4, 1, 0) + fails + to_host0 + ", or run with --sd-host 1"},
             Case{"SM_HOST=3, the card on host 1", "--boot sd --sd-host 1 " + SD,
                  "--boot sd: " + SD + other(3, 0, 1) + fails + to_host1 + ", or run with --sd-host 0"},
             Case{"no SM_HOST, a card file on a NAND boot", "--sd " + card + " " + ELF,
                  "--sd " + card + ": " + ELF + none + unwritten + to_host0 + " and run with --boot sd"},
             Case{"SM_HOST=4, a card file on host 0 on a NAND boot", "--sd " + card + " " + HOST4,
                  "--sd " + card + ": " + HOST4 + other(4, 1, 0) + unwritten + to_host0 +
                      " and run with --boot sd, or run with --sd-host 1 and --boot sd"},
             Case{"SM_HOST=3, a card file on host 0 on a NAND boot", "--sd " + card + " " + SD, unbooted},
             Case{"an image that does not say its host, a card file on a NAND boot", "--sd " + card + " " + untold,
                  unbooted},
             Case{"SM_HOST=3, the card on host 0", "--boot sd --sd " + card + " " + SD, ""},
             Case{"SM_HOST=11, the .bin, the card on host 0", "--boot sd " + HOST11_BIN, ""},
             Case{"SM_HOST=4, the card on host 1", "--boot sd --sd-host 1 " + HOST4, ""},
             Case{"no SM_HOST, a NAND boot without a card file", ELF, ""},
             Case{"an image that does not say its host", "--boot sd " + untold, ""},
         }) {
        std::remove(card.c_str());
        Outcome o = sim("--max-seconds 0.001 " + c.args);  // the line comes before the run, whatever its end
        EXPECT_EQ(o.status, 2) << c.what << "\n" << o.err;
        EXPECT_EQ(o.err, c.line.empty() ? "" : "ramwright-sim: warning: " + c.line + "\n") << c.what;
        EXPECT_EQ(o.out.find("SM_HOST"), std::string::npos) << c.what;
    }
}

// A save replaces the file a symbolic link leads to, not the link, and keeps the file's permissions, and as root
// its owner and group, so that its owner can still write it.
TEST_F(Cli, ASavedFlashKeepsItsLinkPermissionsAndOwner) {
    namespace fs = std::filesystem;
    fs::path dir = temp_path("linked");
    fs::remove_all(dir);
    fs::create_directories(dir / "media");
    fs::create_symlink("media/flash.bin", dir / "flash.bin");  // leads to a file that does not exist yet
    const std::string link = (dir / "flash.bin").string(), target = (dir / "media" / "flash.bin").string();
    ASSERT_EQ(sim("--nand " + link + " " + ELF).status, 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::file_size(target), 276824064u);
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const bool root = geteuid() == 0;
    const uid_t owner = 65534;  // nobody
    const gid_t group = 65533;
    if (root) {
        ASSERT_EQ(chown(target.c_str(), owner, group), 0);
    }
    ASSERT_EQ(sim("--nand=" + link + " " + ELF).status, 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    if (root) {
        EXPECT_TRUE(st.st_uid == owner && st.st_gid == group) << st.st_uid << ":" << st.st_gid;
    }
}

// A 64-bit checksum of a file, read in pieces (a NAND dump is 276 MB).
uint64_t file_checksum(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    uint64_t h = 1469598103934665603ull, size = 0;
    std::vector<uint64_t> buf(1 << 17);
    while (f) {
        f.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size() * 8));
        size_t n = static_cast<size_t>(f.gcount());
        std::memset(reinterpret_cast<char*>(buf.data()) + n, 0, (8 - n % 8) % 8);
        for (size_t i = 0; i < (n + 7) / 8; ++i) h = (h ^ buf[i]) * 1099511628211ull;
        size += n;
    }
    return h ^ size;
}

// Files in the folder of `path` whose names start with the name of `path` and ".saving-", in order.
std::vector<std::string> saving_files(const std::string& path) {
    std::string dir = path.substr(0, path.rfind('/') + 1), prefix = path.substr(dir.size()) + ".saving-";
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0) found.push_back(dir + e->d_name);
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    return found;
}

struct Ended {
    bool by_signal;
    int code;  // the exit status, or the signal
    std::string err;
};

// Starts ramwright-sim on `args` in a child process and returns its id: standard error goes to `err_file`,
// standard output into a pipe whose read end is `*out`, or to /dev/null when `out` is null. `in_child` runs in
// the child before the program starts.
pid_t start_sim(const std::vector<std::string>& args, const std::string& err_file, int* out,
                const std::function<void()>& in_child = {}) {
    int pipe_ends[2] = {-1, -1};
    if (out && pipe(pipe_ends) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int to = out ? pipe_ends[1] : open("/dev/null", O_WRONLY);
        dup2(err, 2);
        dup2(to, 1);
        if (out) close(pipe_ends[0]);
        if (in_child) in_child();
        std::vector<char*> argv{const_cast<char*>(SIM.c_str())};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(SIM.c_str(), argv.data());
        _exit(127);
    }
    if (out) {
        close(pipe_ends[1]);
        *out = pipe_ends[0];
    }
    return pid;
}

// Waits for the child `pid` to end, reading what is left of its standard output from `out` (when not -1).
Ended finish_sim(pid_t pid, const std::string& err_file, int out = -1) {
    if (out >= 0) {
        char buf[4096];
        while (read(out, buf, sizeof buf) > 0) {
        }
        close(out);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return {WIFSIGNALED(st), WIFSIGNALED(st) ? WTERMSIG(st) : WEXITSTATUS(st), slurp(err_file)};
}

// Files may not grow past 1 MiB; a write beyond ends a process with SIGXFSZ unless it ignores the signal, as
// ramwright-sim does whatever its parent set (`signal_ignored`). No core file.
void limit_file_size(bool signal_ignored) {
    rlimit none{0, 0}, files{1 << 20, 1 << 20};
    setrlimit(RLIMIT_CORE, &none);
    setrlimit(RLIMIT_FSIZE, &files);
    signal(SIGXFSZ, signal_ignored ? SIG_IGN : SIG_DFL);
}

// A save that cannot finish (a write refused: a file size limit below the medium, which takes the path of a full
// disk whether or not the parent left SIGXFSZ to end the process) leaves the flash or card file of the earlier run as
// it was: the new content goes to a file beside it that replaces it only whole, and is removed. The run ends with
// status 3 and one line that names the file.
TEST_F(Cli, AnInterruptedSaveLeavesTheEarlierFile) {
    struct Medium {
        const char* option;
        std::string file;
        std::string earlier;               // the run that leaves the file
        std::vector<std::string> program;  // the run whose save is refused
    };
    const std::string SD_ELF = std::string(RAMWRIGHT_FIRMWARE_DIR) + "/variants/sd/ramwright.elf";
    const std::string nand = temp_path("kept_nand.bin"), card = temp_path("kept_card.img");
    for (const Medium& m : {Medium{"--nand", nand, "--bad-blocks 7 --nand " + nand + " " + ELF, {"--nand", nand, ELF}},
                            Medium{"--sd", card, "--boot sd --sd-size 67108864 --sd " + card + " " + SD_ELF,
                                   {"--boot", "sd", "--sd", card, ELF}}}) {
        std::remove(m.file.c_str());
        ASSERT_EQ(sim(m.earlier).status, 0) << m.earlier;
        const uint64_t before = file_checksum(m.file);
        for (bool signal_ignored : {false, true}) {
            std::string what = std::string(m.option) + (signal_ignored ? ", SIGXFSZ ignored" : ", SIGXFSZ default");
            const std::string err_file = temp_path("limited_stderr.txt");
            const pid_t pid = start_sim(m.program, err_file, nullptr, [=] { limit_file_size(signal_ignored); });
            Ended e = finish_sim(pid, err_file);
            EXPECT_FALSE(e.by_signal) << what << ": ended by signal " << e.code;
            EXPECT_EQ(e.code, 3) << what << ": " << e.err;
            // The card run's image sets up no card, which a line before the run says.
            const bool noted = m.option == std::string("--sd");
            EXPECT_EQ(e.err.rfind("ramwright-sim: warning: --boot sd: ", 0) == 0, noted) << what << ": " << e.err;
            EXPECT_EQ(e.err.substr(noted ? e.err.find('\n') + 1 : 0),
                      "ramwright-sim: " + std::string(m.option) + ": cannot write " + m.file + ": File too large\n")
                << what;
            EXPECT_EQ(saving_files(m.file), std::vector<std::string>{}) << what << ": the part written is removed";
            EXPECT_EQ(file_checksum(m.file), before) << what;
            for (const std::string& f : saving_files(m.file)) std::remove(f.c_str());
        }
        std::remove(m.file.c_str());
    }
}

// Starts a run on `args` and returns once it has begun its console, holding its media; `out` is the read end of
// its standard output.
pid_t start_run_holding_media(const std::vector<std::string>& args, const std::string& err_file, int& out) {
    pid_t pid = start_sim(args, err_file, &out);
    char c = 0;
    while (read(out, &c, 1) == 1 && c != '\n') {
    }
    return pid;
}

// One run per medium: while a run holds its flash or card file (here one it made, still empty), a second run
// that names it is refused with one line and changes nothing; the first run then ends as it would have alone.
TEST_F(Cli, ASecondRunOnAMediumInUseIsRefused) {
    const std::string SD_ELF = std::string(RAMWRIGHT_FIRMWARE_DIR) + "/variants/sd/ramwright.elf";
    const std::string nand = temp_path("held.nand"), card = temp_path("held.sd");
    struct Case {
        const char* option;
        std::string file;
        uint64_t size;                   // of the file the first run saves
        std::vector<std::string> first;  // the run that holds the file
    };
    for (const Case& c : {Case{"--nand", nand, 276824064, {"--nand", nand, ELF}},
                          Case{"--sd", card, 67108864,
                               {"--boot", "sd", "--sd-size", "67108864", "--sd", card, SD_ELF}}}) {
        int out = -1;
        const pid_t first = start_run_holding_media(c.first, temp_path("first.err"), out);
        kill(first, SIGSTOP);  // it keeps the file until it goes on
        Outcome second = sim(std::string(c.option) + " " + c.file + " " + ELF);
        EXPECT_EQ(second.status, 3) << c.option << ": " << second.err;
        EXPECT_EQ(second.err, "ramwright-sim: " + std::string(c.option) + ": " + c.file + ": another run holds it\n");
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(std::filesystem::file_size(c.file), 0u) << c.option << ": the refused run saved nothing";
        EXPECT_EQ(saving_files(c.file), std::vector<std::string>{}) << c.option;
        kill(first, SIGCONT);
        Ended e = finish_sim(first, temp_path("first.err"), out);
        EXPECT_FALSE(e.by_signal);
        EXPECT_EQ(e.code, 0) << c.option << ": " << e.err;
        EXPECT_EQ(std::filesystem::file_size(c.file), c.size) << c.option;
        std::filesystem::remove(c.file);
    }
}

// A run killed while it holds a flash it made leaves that file empty, but the lock went with the process: the
// next run on the flash takes the empty file as a fresh flash and runs.
TEST_F(Cli, AKilledRunsLockDoesNotHoldTheNextRun) {
    const std::string nand = temp_path("killed.nand");
    int out = -1;
    const pid_t killed = start_run_holding_media({"--nand", nand, ELF}, temp_path("killed.err"), out);
    kill(killed, SIGKILL);
    Ended e = finish_sim(killed, temp_path("killed.err"), out);
    ASSERT_TRUE(e.by_signal && e.code == SIGKILL) << e.code << ": " << e.err;
    ASSERT_EQ(std::filesystem::file_size(nand), 0u);
    Outcome next = sim("--nand " + nand + " " + ELF);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(std::filesystem::file_size(nand), 276824064u);
}

// The mark a run's save puts on its files, an extended attribute.
const char SAVE_MARK[] = "user.ramwright-sim.save";

bool carries_mark(const std::string& path) { return getxattr(path.c_str(), SAVE_MARK, nullptr, 0) >= 0; }

// The mark a save puts on the file of `st` that a kill would leave under the last name `name`.
std::string mark_naming(const struct stat& st, const std::string& name) {
    return "dev=" + std::to_string(st.st_dev) + " ino=" + std::to_string(st.st_ino) + " name=" + name;
}

// Puts a mark on the file at `path`, which then stands for a save's leftover: by default one that names that very
// file under its own last name; else `value`.
void mark_as_a_saves(const std::string& path, std::string value = "") {
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    if (value.empty()) value = mark_naming(st, path.substr(path.rfind('/') + 1));
    ASSERT_EQ(setxattr(path.c_str(), SAVE_MARK, value.data(), value.size(), 0), 0) << path << ": " << strerror(errno);
}

// What a folder holds: each entry's name with its kind and content (a symbolic link's target), read whole, and
// whether it carries a save's mark; without `with_saves`, the new files of saves (named FILE.saving-XXXXXX) left
// out.
std::map<std::string, std::string> folder_snapshot(const std::string& dir, bool with_saves = true) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (!with_saves && name.find(".saving-") != std::string::npos) continue;
        if (e.is_symlink())
            entries[name] = "link to " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            entries[name] = slurp(e.path().string()) + (carries_mark(e.path().string()) ? " (marked)" : "");
        else
            entries[name] = "other";
    }
    return entries;
}

// A run refused before it starts changes no file it names and leaves none it made: two options that are one file
// (through a symbolic link, one path spelled two ways, or a new file's folder reached through a second mount or a
// symbolic link to it; the image or the flash and the run's own standard output, which the console would go into), a
// path that cannot be resolved or leads to a removed file, an image that is not a regular file or is cut short (in
// its ELF headers, by its last word, inside its start-up words), a medium of the wrong size next to outputs that
// exist, an output that cannot be written next to one that can or next to a new medium.
// Each ends with status 3 and one line on standard error, within seconds (a run that waited on its input is
// killed).
TEST_F(Cli, ARefusedRunChangesNoFile) {
    namespace fs = std::filesystem;
    const std::string dir = temp_path("files");
    test::FolderAgain::undo(dir);  // what a killed run of this test left
    fs::remove_all(dir);            // what a failed run of this test kept
    fs::create_directories(dir);
    const test::FolderAgain again(dir);
    // A file open here, removed: only its descriptor's link leads to it, and the link's text names no file.
    const int gone_fd = open((dir + "/gone.bin").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(gone_fd, 0);
    ASSERT_EQ(unlink((dir + "/gone.bin").c_str()), 0);
    const std::string gone = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(gone_fd);
    std::string noise(4096, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 2654435761u >> 13);
    write_file(dir + "/flash.bin", noise);  // stands for a kept flash: the checks come before any load
    write_file(dir + "/card.img", noise.substr(0, 1024));
    write_file(dir + "/wrong.bin", noise.substr(0, 1000));
    write_file(dir + "/out.json", "the record of an earlier run\n");
    write_file(dir + "/trace.txt", "the trace of an earlier run\n");
    write_file(dir + "/prog.elf", slurp(ELF));
    const std::string bin = slurp(BIN);
    write_file(dir + "/cut.bin", bin.substr(0, 3 << 20));
    write_file(dir + "/cut-word.bin", bin.substr(0, bin.size() - 4));
    write_file(dir + "/cut-head.bin", bin.substr(0, 256));
    write_file(dir + "/cut.elf", slurp(ELF).substr(0, 3 << 20));
    fs::create_symlink("flash.bin", dir + "/link.bin");
    fs::create_directory_symlink(".", dir + "/linked");
    fs::create_symlink("loop-b", dir + "/loop-a");
    fs::create_symlink("loop-a", dir + "/loop-b");
    const std::string loop = ": cannot resolve @loop-a: Too many levels of symbolic links",
                      long_name = "@" + std::string(300, 'n');
    ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0644), 0);
    const std::string same = " are the same file: the run would write over it";
    struct Case {
        const char* what;
        std::string args;  // '@' stands for the folder's path and a slash
        std::string line;  // how the line on standard error begins, after "ramwright-sim: "
    };
    for (const Case& c : {
             Case{"a flash and the record", "--nand @flash.bin --json @flash.bin @prog.elf",
                  "--nand @flash.bin and --json @flash.bin" + same},
             Case{"a flash and the trace", "--nand @flash.bin --trace @flash.bin @prog.elf",
                  "--nand @flash.bin and --trace @flash.bin" + same},
             Case{"a flash and the record, with a card", "--sd @card.img --nand @flash.bin --json @flash.bin @prog.elf",
                  "--nand @flash.bin and --json @flash.bin" + same},
             Case{"the image and the record", "--json @prog.elf @prog.elf",
                  "IMAGE @prog.elf and --json @prog.elf" + same},
             Case{"the flash and the card, new", "--boot sd --nand @x.bin --sd @x.bin @prog.elf",
                  "--nand @x.bin and --sd @x.bin" + same},
             Case{"a new file spelled two ways", "--nand @new.bin --sd @./new.bin @prog.elf",
                  "--nand @new.bin and --sd @./new.bin" + same},
             Case{"a link and its target", "--nand @link.bin --trace @flash.bin @prog.elf",
                  "--nand @link.bin and --trace @flash.bin" + same},
             Case{"a new file, its folder reached two ways", "--json @t.out --trace @again/t.out @prog.elf",
                  "--json @t.out and --trace @again/t.out" + same},
             Case{"a new file, its folder reached through a symbolic link",
                  "--json @t.out --trace @linked/t.out @prog.elf", "--json @t.out and --trace @linked/t.out" + same},
             Case{"a new flash and the record, its folder reached two ways",
                  "--nand @x.bin --json @again/x.bin @prog.elf", "--nand @x.bin and --json @again/x.bin" + same},
             Case{"the flash as standard output, appended to", "--nand @flash.bin @prog.elf >> @flash.bin",
                  "--nand @flash.bin and standard output" + same},
             Case{"the image as standard output, appended to", "@prog.elf >> @prog.elf",
                  "IMAGE @prog.elf and standard output" + same},
             Case{"a removed file as the flash", "--nand " + gone + " @prog.elf",
                  "--nand: " + gone + " leads to a file without a name (one that was removed)\n"},
             Case{"an image that never ends", "/dev/zero", "/dev/zero is not a regular file, so not an image"},
             Case{"a FIFO as the image", "@fifo", "@fifo is not a regular file, so not an image"},
             Case{"a cut image", "@cut.bin",
                  "@cut.bin: cut short: the image holds 3145728 bytes, but its head says it has at least "},
             Case{"an image cut by its last word", "@cut-word.bin",
                  "@cut-word.bin: cut short: the image holds " + std::to_string(bin.size() - 4) +
                      " bytes, but its head says it has at least " + std::to_string(bin.size()) + "\n"},
             Case{"an image cut inside its start-up words", "@cut-head.bin",
                  "@cut-head.bin: cut short: the image holds 256 bytes, but its head says it has at least "},
             Case{"a cut ELF file", "@cut.elf",
                  "@cut.elf: cut short: the image holds 3145728 bytes, but its ELF headers say it has at least "},
             Case{"a link loop as the flash", "--nand @loop-a @prog.elf", "--nand" + loop},
             Case{"a link loop as the card", "--boot sd --sd @loop-a @prog.elf", "--sd" + loop},
             Case{"a link loop as the image", "@loop-a", "IMAGE" + loop},
             Case{"a link loop as the record", "--json @loop-a @prog.elf", "--json" + loop},
             Case{"a link loop as the trace", "--trace @loop-a @prog.elf", "--trace" + loop},
             Case{"a name too long as the flash", "--nand " + long_name + " @prog.elf",
                  "--nand: cannot resolve " + long_name + ": File name too long"},
             Case{"a new flash and a trace that cannot be written",
                  "--nand @new-flash.bin --trace @nowhere/trace.txt @prog.elf",
                  "--trace: cannot write @nowhere/trace.txt: No such file or directory"},
             Case{"a new flash and a card of another size than --sd-size",
                  "--nand @new-flash.bin --sd @card.img --sd-size 1048576 @prog.elf",
                  "--sd-size: @card.img holds 1024 bytes, not 1048576"},
             Case{"a flash of the wrong size and outputs that exist",
                  "--nand @wrong.bin --json @out.json --trace @trace.txt @prog.elf",
                  "--nand: @wrong.bin holds 1000 bytes, but "},
             Case{"a trace that cannot be written and a record that exists",
                  "--json @out.json --trace @nowhere/trace.txt @prog.elf",
                  "--trace: cannot write @nowhere/trace.txt: No such file or directory"},
             Case{"a trace that cannot be written and a new record",
                  "--json @new.json --trace @nowhere/trace.txt @prog.elf",
                  "--trace: cannot write @nowhere/trace.txt: No such file or directory"},
         }) {
        auto in_dir = [&](std::string text) {
            for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, dir + "/");
            return text;
        };
        const auto before = folder_snapshot(dir);
        Outcome o = sim("--max-seconds 0.001 " + in_dir(c.args), 20);
        EXPECT_EQ(o.status, 3) << c.what << ": " << o.err;
        EXPECT_EQ(o.err.rfind("ramwright-sim: " + in_dir(c.line), 0), 0u) << c.what << ": " << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << c.what << ": " << o.err;
        EXPECT_EQ(o.out, "") << c.what;
        EXPECT_TRUE(folder_snapshot(dir) == before) << c.what << ": a file changed, or one was made";
    }
    close(gone_fd);
}

// A run writes and removes only the files it was given and its own. Files named like a medium with ".lock", the
// card and the record among them, are the user's. Beside a medium, what goes is the leftover of a save that a
// killed run left: named exactly FILE.saving-XXXXXX, a regular file with a save's mark that names that file at that
// name, held by no process (a live save holds its new file), and none of the files the run was given (its image, its
// record). A file of that name without the mark is a person's, and stays; so does one whose mark names another file
// (a copy made with its attributes, or a mark copied onto it) or another name (a leftover renamed), and one with the
// mark of older runs. A run with both media leaves only them in their folder.
TEST_F(Cli, ARunRemovesOnlyTheLeftoversOfSavesThatKilledRunsLeft) {
    namespace fs = std::filesystem;
    const std::string dir = temp_path("beside");
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto at = [&](const std::string& name) { return dir + "/" + name; };
    write_file(at("f.bin.lock"), "notes\n");
    const std::string stale = "f.bin.saving-AbC123";
    const std::vector<std::string> kept = {
        "f.bin.saving-Ab12",   "f.bin.saving-AbC1234", "f.bin.saving-Held99", "f.bin.saving-Link00",
        "f.bin.saving-Fifo00", "f.bin.saving-Dir000",  "f.bin.saving-Json00", "f.bin.saving-Image0",
        "f.bin.saving-backup", "f.bin.saving-Copy00",  "f.bin.saving-mine01", "f.bin.saving-Old000"};
    for (const std::string& name : {stale, kept[0], kept[1], kept[2], kept[6], kept[9], kept[10], kept[11]})
        write_file(at(name), "a save's file\n");
    fs::create_symlink(stale, at("f.bin.saving-Link00"));
    ASSERT_EQ(mkfifo(at("f.bin.saving-Fifo00").c_str(), 0644), 0);
    fs::create_directories(at("f.bin.saving-Dir000"));
    write_file(at("f.bin.saving-Image0"), slurp(ELF));
    for (const std::string& name : {stale, kept[0], kept[1], kept[2], kept[5], kept[6], kept[7]})
        mark_as_a_saves(at(name));
    struct stat stale_st {};
    ASSERT_EQ(stat(at(stale).c_str(), &stale_st), 0);
    mark_as_a_saves(at("f.bin.saving-Copy00"), mark_naming(stale_st, stale));       // the stale file's mark, copied
    mark_as_a_saves(at("f.bin.saving-mine01"), [&] {                                  // a leftover, renamed
        struct stat st {};
        stat(at("f.bin.saving-mine01").c_str(), &st);
        return mark_naming(st, "f.bin.saving-Mine01");
    }());
    mark_as_a_saves(at("f.bin.saving-Old000"), "1");  // the mark of older runs
    write_file(at("f.bin.saving-backup"), "my notes\n");
    const int held = open(at("f.bin.saving-Held99").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0) << "a save that is still going on";
    Outcome o = sim("--max-seconds 0.001 --nand " + at("f.bin") + " --json " + at("f.bin.saving-Json00") + " " +
                    at("f.bin.saving-Image0"));
    close(held);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(slurp(at("f.bin.lock")), "notes\n");
    EXPECT_FALSE(fs::exists(at(stale)));
    for (const std::string& name : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(at(name)))) << name;
    EXPECT_NE(slurp(at("f.bin.saving-Json00")).find("\"exit_status\": 2,"), std::string::npos);
    EXPECT_EQ(slurp(at("f.bin.saving-backup")), "my notes\n");

    // Media files that exist, still empty: a fresh flash, a new card of --sd-size.
    fs::remove_all(dir);
    fs::create_directories(dir);
    write_file(at("g.bin"), "");
    write_file(at("g.bin.lock"), "");
    o = sim("--max-seconds 0.001 --boot sd --sd-size 1048576 --nand " + at("g.bin") + " --sd " + at("g.bin.lock") +
            " --json " + at("g.bin.lock.lock") + " " + ELF);
    EXPECT_EQ(o.status, 2) << o.err;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"g.bin", "g.bin.lock", "g.bin.lock.lock"}));
    EXPECT_EQ(fs::file_size(at("g.bin")), 276824064u);
    EXPECT_EQ(fs::file_size(at("g.bin.lock")), 1048576u);
    EXPECT_NE(slurp(at("g.bin.lock.lock")).find("\"exit_status\": 2,"), std::string::npos);
}

// In the child of start_sim: the run sees a file system that lacks what `what` names ("exchange", "marks",
// "rename", see tests/support/fs_without.c); nothing for "".
void lack(const char* what) {
    if (!*what) return;
    setenv("LD_PRELOAD", RAMWRIGHT_FS_WITHOUT, 1);
    setenv("RAMWRIGHT_FS_WITHOUT", what, 1);
}

// Starts ramwright-sim on `args` with RAMWRIGHT_SIM_PAUSE=`point` (one point, or several separated by commas), on
// a file system without `without` (see lack), and returns its id once it stands stopped at the first; -1 (the test
// failed) when it ended instead.
pid_t start_paused(const std::vector<std::string>& args, const char* point, const std::string& err_file,
                   const char* without = "") {
    const pid_t pid = start_sim(args, err_file, nullptr, [point, without] {
        lack(without);
        setenv("RAMWRIGHT_SIM_PAUSE", point, 1);
    });
    int st = 0;
    if (waitpid(pid, &st, WUNTRACED) == pid && WIFSTOPPED(st)) return pid;
    ADD_FAILURE() << "never stopped at " << point << ": " << slurp(err_file);
    return -1;
}

// Lets the paused run `pid` go on and waits for its end.
Ended resume(pid_t pid, const std::string& err_file) {
    kill(pid, SIGCONT);
    return finish_sim(pid, err_file);
}

// The page 0 bad-block marker of `block` in a dump of the default NAND.
unsigned char marker_in_dump(const std::string& path, unsigned block) {
    std::ifstream f(path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(block) * 64 * (2048 + 64) + 2048);
    return static_cast<unsigned char>(f.get());
}

// A run takes the file its medium's name leads to when it holds the lock. One that opened the name, here making
// the file, while another run went through whole and saved, finds the name leading to that save's file when it
// locks: it takes that one, loads the other run's flash (its factory-bad block) and keeps it in its own save. Two
// runs that open a name that leads to nothing never both go on: while one holds the file the other made, that
// one is refused and leaves the file.
TEST_F(Cli, ARunLoadsTheFileItsNameLeadsToWhenItHoldsIt) {
    const std::string nand = temp_path("raced.nand"), first_err = temp_path("first.err");
    const std::vector<std::string> run = {"--max-seconds", "0.001", "--nand", nand, ELF};
    pid_t first = start_paused(run, "take-opened", first_err);
    ASSERT_GT(first, 0);
    Outcome whole = sim("--max-seconds 0.001 --bad-blocks 7 --nand " + nand + " " + ELF);
    EXPECT_EQ(whole.status, 2) << whole.err;
    Ended e = resume(first, first_err);
    EXPECT_EQ(e.code, 2) << e.err;
    EXPECT_EQ(marker_in_dump(nand, 7), 0x00) << "the later save kept the other run's work";

    std::filesystem::remove(nand);
    first = start_paused(run, "take-opened", first_err);
    ASSERT_GT(first, 0);
    const pid_t holder = start_paused(run, "save-written", temp_path("holder.err"));
    ASSERT_GT(holder, 0);
    e = resume(first, first_err);
    EXPECT_EQ(e.code, 3);
    EXPECT_EQ(e.err, "ramwright-sim: --nand: " + nand + ": another run holds it\n");
    EXPECT_TRUE(std::filesystem::exists(nand)) << "the refused run removed the file another run holds";
    e = resume(holder, temp_path("holder.err"));
    EXPECT_EQ(e.code, 2) << e.err;
    EXPECT_EQ(std::filesystem::file_size(nand), 276824064u);
}

// A medium stays held through its save: up to the exchange with the new file (the run stands right before it) by
// the old file's lock, after it by the lock on the new file, taken before. A second run at either moment is
// refused.
TEST_F(Cli, AMediumStaysHeldThroughItsSave) {
    const std::string nand = temp_path("saved.nand"), err = temp_path("saving.err");
    for (const char* point : {"save-written", "save-renamed"}) {
        const pid_t saving = start_paused({"--max-seconds", "0.001", "--nand", nand, ELF}, point, err);
        ASSERT_GT(saving, 0);
        Outcome second = sim("--max-seconds 0.001 --nand " + nand + " " + ELF);
        EXPECT_EQ(second.status, 3) << point;
        EXPECT_EQ(second.err, "ramwright-sim: --nand: " + nand + ": another run holds it\n") << point;
        Ended e = resume(saving, err);
        EXPECT_EQ(e.code, 2) << point << ": " << e.err;
    }
}

// A save replaces only the file the run holds. When the medium's name was given another file during the run (one
// moved over it, mid-run or in the moment before the exchange, also where the check comes before a plain rename
// for want of an exchange; a link given another target; a link to the run's file, moved away: the link is another
// file, and stays a link) or leads to nothing any more (its folder moved away, and maybe made again; the file
// removed in the moment before the exchange), the run saves nothing: status 3 and one line that names the option
// and says so; the other file is as it was, and no new file is left (the empty medium the run made goes while it
// is still at its own name). So when the folder is replaced as the save begins, whether or not the run's own file is
// put back at its name in the new folder: the line says so, and the new file goes from the folder it was made in,
// wherever that went.
TEST_F(Cli, ASaveReplacesOnlyTheFileTheRunHolds) {
    namespace fs = std::filesystem;
    const std::string dir = temp_path("given"), err = temp_path("given.err");
    auto at = [&](const std::string& name) { return dir + "/" + name; };
    auto move_other_onto = [&](const std::string& name) { fs::rename(at("other.bin"), at(name)); };
    const std::string given = " was given another file during the run; nothing was saved, and that file is as it "
                              "was\n",
                      lost = " leads to no file any more: the run's file was moved or removed during the run; "
                             "nothing was saved\n";
    struct Case {
        const char* what;
        const char* point;  // where the run stands when the name changes: a pause point, or "" for mid-run
        const char* name;   // the --nand file in the folder
        std::function<void()> change;
        std::string line;
        std::string made = "";     // the empty medium the run made, which it removes: it stays at its own name
        const char* without = "";  // what the file system lacks (see lack)
        std::string before = " the name ";  // the line's words before the path
        bool fresh = false;                 // the medium is there before the run, empty: a fresh flash
    };
    const std::string replaced = " was replaced during the save; nothing was saved, its new file was removed, and ";
    auto replace_folder = [&] {
        fs::rename(at("m"), at("m.old"));
        fs::create_directory(at("m"));
    };
    for (const Case& c : {
             Case{"a file moved onto the name", "", "m/n.bin", [&] { move_other_onto("m/n.bin"); }, given},
             Case{"a file moved onto the name as the save begins", "save-written", "m/n.bin",
                  [&] { move_other_onto("m/n.bin"); }, given},
             Case{"a file moved onto the name as the save begins, on a file system that cannot exchange two names",
                  "save-written", "m/n.bin", [&] { move_other_onto("m/n.bin"); }, given, "", "exchange"},
             Case{"the run's file moved away and a symbolic link to it put at its name as the save begins",
                  "save-written", "m/n.bin",
                  [&] {
                      fs::rename(at("m/n.bin"), at("m/n.old"));
                      fs::create_symlink("n.old", at("m/n.bin"));
                  },
                  given},
             Case{"the run's file removed as the save begins", "save-written", "m/n.bin",
                  [&] { fs::remove(at("m/n.bin")); }, lost},
             Case{"the link given another target", "", "link.bin",
                  [&] {
                      fs::remove(at("link.bin"));
                      fs::create_symlink("other.bin", at("link.bin"));
                  },
                  given, "m/n.bin"},
             Case{"the folder moved away", "", "m/n.bin", [&] { fs::rename(at("m"), at("m.old")); }, lost},
             Case{"the folder moved away and made again", "", "m/n.bin", replace_folder, lost},
             Case{"the folder replaced as the save begins, the run's file put back at its name", "save-written",
                  "m/n.bin",
                  [&] {
                      replace_folder();
                      fs::rename(at("m.old/n.bin"), at("m/n.bin"));
                  },
                  replaced + "the run's own file, found at that name, is as it was\n", "", "", " the folder of ",
                  true},
             Case{"the folder replaced as the save begins, the file the run made put back at its name",
                  "save-written", "m/n.bin",
                  [&] {
                      replace_folder();
                      fs::rename(at("m.old/n.bin"), at("m/n.bin"));
                  },
                  replaced + "the empty file the run made, found at that name, is removed\n", "m/n.bin", "",
                  " the folder of "},
             Case{"the folder replaced as the save begins", "save-written", "m/n.bin", replace_folder,
                  replaced + "the name leads to no file\n", "", "", " the folder of "},
         }) {
        fs::remove_all(dir);
        fs::create_directories(at("m"));
        write_file(at("other.bin"), "a file of the user's\n");
        fs::create_symlink("m/n.bin", at("link.bin"));
        if (c.fresh) write_file(at("m/n.bin"), "");
        int out = -1;
        pid_t pid = -1;
        if (*c.point) {
            pid = start_paused({"--max-seconds", "0.001", "--nand", at(c.name), ELF}, c.point, err, c.without);
        } else {
            pid = start_run_holding_media({"--nand", at(c.name), ELF}, err, out);
            kill(pid, SIGSTOP);
        }
        ASSERT_GT(pid, 0) << c.what;
        c.change();
        auto tree = [&](bool with_saves) {
            std::map<std::string, std::string> all;
            for (const std::string sub : {"", "m", "m.old"})
                if (fs::is_directory(at(sub)))
                    for (const auto& [name, what] : folder_snapshot(at(sub), with_saves)) all[sub + "/" + name] = what;
            return all;
        };
        auto changed = tree(false);
        if (!c.made.empty()) {
            EXPECT_EQ(changed.erase(c.made), 1u) << c.what;
        }
        kill(pid, SIGCONT);
        Ended e = finish_sim(pid, err, out);
        EXPECT_EQ(e.code, 3) << c.what << ": " << e.err;
        EXPECT_EQ(e.err, "ramwright-sim: --nand:" + c.before + at(c.name) + c.line) << c.what;
        EXPECT_TRUE(tree(true) == changed) << c.what << ": a file was written, or a new one left";
    }
}

// A file given the medium's name in the moment before the exchange goes back to the name; when that rename fails
// (here the disk fails it), the line says where everything is: the name holds this run's data now, and the other
// file stands under the new file's name, without a mark, so the next run leaves it there.
TEST_F(Cli, AFileThatCannotBePutBackIsNamed) {
    namespace fs = std::filesystem;
    const std::string dir = temp_path("stranded"), err = temp_path("stranded.err"), nand = dir + "/m.bin";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const pid_t pid = start_paused({"--max-seconds", "0.001", "--nand", nand, ELF}, "save-written", err, "rename");
    ASSERT_GT(pid, 0);
    write_file(dir + "/mine.txt", "a person's file\n");
    fs::rename(dir + "/mine.txt", nand);
    Ended e = resume(pid, err);
    EXPECT_EQ(e.code, 3) << e.err;
    const std::vector<std::string> other = saving_files(nand);
    ASSERT_EQ(other.size(), 1u) << e.err;
    EXPECT_EQ(e.err, "ramwright-sim: --nand: the name " + nand + " was given another file during the run, and " +
                         "putting that file back failed (Input/output error): " + nand + " now holds this run's " +
                         "data, and the other file is " + other[0] + "\n");
    EXPECT_EQ(slurp(other[0]), "a person's file\n");
    EXPECT_EQ(fs::file_size(nand), 276824064u);
    EXPECT_FALSE(carries_mark(nand));
    EXPECT_FALSE(carries_mark(other[0]));
    EXPECT_EQ(sim("--max-seconds 0.001 --nand " + nand + " " + ELF).status, 2);
    EXPECT_EQ(saving_files(nand), other) << "the next run removed a person's file";
}

// A record or a trace that cannot be written ends the run with status 3 and one line that names the option and
// the cause, after the summary and after the flash is saved; files that are not regular files take both.
TEST_F(Cli, ARecordThatCannotBeWrittenEndsTheRunWithStatus3) {
    struct Case {
        const char* what;
        std::string args;
        int status;
        std::string err;
    };
    const std::string nand = temp_path("recorded.nand");
    for (const Case& c :
         {Case{"the record on a full device", "--max-seconds 0.001 --nand " + nand + " --json /dev/full " + ELF, 3,
               "ramwright-sim: --json: cannot write /dev/full: No space left on device\n"},
          Case{"the trace on a full device", "--max-seconds 0.001 --nand " + nand + " --trace /dev/full " + ELF, 3,
               "ramwright-sim: --trace: cannot write /dev/full: No space left on device\n"},
          Case{"both on /dev/null", "--json /dev/null --trace /dev/null " + ELF, 0, ""}}) {
        std::filesystem::remove(nand);
        Outcome o = sim(c.args);
        EXPECT_EQ(o.status, c.status) << c.what;
        EXPECT_EQ(o.err, c.err) << c.what;
        EXPECT_NE(o.out.find("\n==== ramwright-sim: "), std::string::npos) << c.what;
        if (c.args.find(nand) != std::string::npos) {
            EXPECT_EQ(std::filesystem::file_size(nand), 276824064u) << c.what << ": the flash is saved";
        }
    }
}

// The record and the trace replace what their files held, however much longer.
TEST_F(Cli, TheRecordAndTheTraceReplaceLongerFiles) {
    const std::string json = temp_path("long.json"), trace = temp_path("long.trace"), old(4 << 20, '#');
    write_file(json, old);
    write_file(trace, old);
    Outcome o = sim("--max-seconds 0.001 --json " + json + " --trace " + trace + " " + ELF);
    EXPECT_EQ(o.status, 2) << o.err;
    const std::string j = slurp(json), t = slurp(trace);
    EXPECT_EQ(j.find('#'), std::string::npos) << j.size();
    EXPECT_EQ(j.substr(0, 2) + j.substr(j.size() - 2), "{\n}\n");
    EXPECT_EQ(t.find('#'), std::string::npos) << t.size();
    EXPECT_NE(t.find("gpio1.AFSEL"), std::string::npos);
}

// What a kill leaves of a save goes with the next run on the medium: the new file (killed before the exchange), or
// the old one under the new file's name (killed right after it). A person's file given the medium's name in the
// moment before the exchange, which the exchange moves under the new file's name, stays there through the kill and
// the next run. Where the file system cannot exchange two names the leftover goes all the same, and the next run
// saves by a plain rename; where it keeps no marks, the next run names the leftover in one line and leaves it, and
// its own save is done without them. A hard link a person gave the medium, named like a leftover, keeps the old
// bytes through a save and the next run, also by a plain rename, and through a kill right after the exchange, which
// leaves the old file under two names: the next run leaves both. After that kill the medium and the leftover both
// carry a mark; a copy of either made with its attributes (cp -a, rsync -X) is another file, and a leftover renamed
// has another name: each stays, while the leftover itself, untouched, goes.
TEST_F(Cli, AKilledSavesLeftoverGoesWithTheNextRunAndNothingElse) {
    namespace fs = std::filesystem;
    const std::string dir = temp_path("killed"), err = temp_path("killed.err");
    const std::string nand = dir + "/m.bin", link = dir + "/m.bin.saving-hard01";
    struct Case {
        const char* what;
        const char* points;   // where the run stops; it is killed at the last ("": it runs to its end)
        bool caught;          // a person's file moved onto the medium's name at the first
        const char* without;  // what the file system lacks, for both runs (see lack)
        bool left;            // the leftover stays after the next run
        bool linked = false;  // the medium, made by an earlier run, has the hard link `link`; both runs then mark
                              // block 9 bad, which the link's old bytes do not
        // After the kill, given the leftover: what a person does, and the files named like leftovers it leaves,
        // which stay.
        std::function<std::vector<std::string>(const std::string&)> then = {};
    };
    auto copied = [&](const std::string& from, const std::string& to) {
        EXPECT_EQ(std::system(("cp -a " + from + " " + to).c_str()), 0) << from;
        EXPECT_TRUE(carries_mark(to)) << to << ": cp -a copied no mark";
        return to;
    };
    for (const Case& c : {
             Case{"killed with the new file written", "save-written", false, "", false},
             Case{"killed right after the exchange", "save-exchanged", false, "", false},
             Case{"killed right after an exchange that caught a person's file", "save-written,save-exchanged", true,
                  "", true},
             Case{"killed with the new file written, on a file system that cannot exchange two names", "save-written",
                  false, "exchange", false},
             Case{"killed with the new file written, on a file system that keeps no marks", "save-written", false,
                  "marks", true},
             Case{"not killed, the medium with a hard link named like a leftover", "", false, "", false, true},
             Case{"not killed, the medium with a hard link named like a leftover, on a file system that cannot "
                  "exchange two names",
                  "", false, "exchange", false, true},
             Case{"killed right after the exchange, the medium with a hard link named like a leftover",
                  "save-exchanged", false, "", true, true},
             Case{"killed right after the exchange, the medium and the leftover then copied with their attributes",
                  "save-exchanged", false, "", false, false,
                  [&](const std::string& leftover) {
                      return std::vector<std::string>{copied(nand, nand + ".saving-backup"),
                                                      copied(leftover, nand + ".saving-Copy01")};
                  }},
             Case{"killed right after the exchange, the leftover then renamed", "save-exchanged", false, "", false,
                  false,
                  [&](const std::string& leftover) {
                      fs::rename(leftover, nand + ".saving-mine01");
                      return std::vector<std::string>{nand + ".saving-mine01"};
                  }},
         }) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::vector<std::string> run = {"--max-seconds", "0.001", "--nand", nand, ELF};
        const std::string without = c.without;
        auto whole_run = [&] {
            return finish_sim(start_sim(run, err, nullptr, [without] { lack(without.c_str()); }), err);
        };
        if (c.linked) {
            ASSERT_EQ(whole_run().code, 2) << c.what;
            fs::create_hard_link(nand, link);
            run.insert(run.begin(), {"--bad-blocks", "9"});
        }
        if (*c.points) {
            const pid_t pid = start_paused(run, c.points, err, c.without);
            ASSERT_GT(pid, 0) << c.what;
            if (c.caught) {
                write_file(dir + "/mine.txt", "a person's file\n");
                fs::rename(dir + "/mine.txt", nand);
                kill(pid, SIGCONT);
                int st = 0;
                ASSERT_TRUE(waitpid(pid, &st, WUNTRACED) == pid && WIFSTOPPED(st)) << c.what;
            }
            kill(pid, SIGKILL);
            finish_sim(pid, err);
        } else {
            Ended e = whole_run();
            ASSERT_EQ(e.code, 2) << c.what << ": " << e.err;
        }
        std::vector<std::string> leftover = saving_files(nand);
        if (c.linked) {
            const size_t all = leftover.size();
            leftover.erase(std::remove(leftover.begin(), leftover.end(), link), leftover.end());
            EXPECT_EQ(all - leftover.size(), 1u) << c.what << ": the hard link stays through the save";
        }
        ASSERT_EQ(leftover.size(), *c.points ? 1u : 0u) << c.what;
        const std::vector<std::string> persons = c.then ? c.then(leftover[0]) : std::vector<std::string>{};
        Ended e = whole_run();
        EXPECT_EQ(e.code, 2) << c.what << ": " << e.err;
        EXPECT_EQ(e.err, without == "marks" ? "ramwright-sim: warning: --nand: left " + leftover[0] +
                                                  " beside the medium: its file system keeps no mark that says a run "
                                                  "made it; remove it by hand if it is a save's leftover\n"
                                            : "")
            << c.what;
        std::vector<std::string> left = c.left ? leftover : std::vector<std::string>{};
        if (c.linked) left.push_back(link);
        left.insert(left.end(), persons.begin(), persons.end());
        std::sort(left.begin(), left.end());
        EXPECT_EQ(saving_files(nand), left) << c.what;
        if (c.caught) {
            EXPECT_EQ(slurp(leftover[0]), "a person's file\n") << c.what;
        }
        if (c.linked) {
            EXPECT_EQ(marker_in_dump(link, 9), 0xff) << c.what << ": the link keeps the old bytes";
            EXPECT_EQ(marker_in_dump(nand, 9), 0x00) << c.what;
        }
        EXPECT_EQ(fs::file_size(nand), 276824064u) << c.what << ": the next run's save";
        EXPECT_FALSE(carries_mark(nand)) << c.what << ": a saved medium keeps no mark";
    }
}

// An output is held as a medium is: a regular --json or --trace file that another run holds, as its medium or as
// its output, is refused with status 3 and the medium's line, and so is a medium that is another run's output;
// nothing is emptied, and a file the refused run made goes. The holder's files come out whole. A run that opened
// its record by a name that another run's save then gave its new file takes the file at the name.
TEST_F(Cli, AnOutputIsHeldAsAMediumIs) {
    namespace fs = std::filesystem;
    const std::string dir = temp_path("outputs"), err = temp_path("outputs.err"), late_err = temp_path("late.err");
    fs::remove_all(dir);
    fs::create_directories(dir);
    auto at = [&](const std::string& name) { return dir + "/" + name; };
    auto in_dir = [&](std::string text) {
        for (size_t i; (i = text.find('@')) != std::string::npos;) text.replace(i, 1, dir + "/");
        return text;
    };
    write_file(at("mine.json"), "a record of the user's\n");
    const pid_t holder = start_paused(
        {"--max-seconds", "0.001", "--nand", at("held.bin"), "--json", at("held.json"), ELF}, "save-written", err);
    ASSERT_GT(holder, 0);
    struct Case {
        const char* what;
        std::string args;  // '@' stands for the folder's path and a slash
        std::string line;  // after "ramwright-sim: "
    };
    for (const Case& c : {
             Case{"a record naming the flash another run holds", "--nand @new.bin --json @held.bin",
                  "--json: @held.bin: another run holds it"},
             Case{"a record naming another run's record", "--json @held.json",
                  "--json: @held.json: another run holds it"},
             Case{"a trace naming another run's record, after a record that exists",
                  "--json @mine.json --trace @held.json", "--trace: @held.json: another run holds it"},
             Case{"a flash naming another run's record", "--nand @held.json",
                  "--nand: @held.json: another run holds it"},
         }) {
        const auto before = folder_snapshot(dir, false);
        Outcome o = sim("--max-seconds 0.001 " + in_dir(c.args) + " " + ELF);
        EXPECT_EQ(o.status, 3) << c.what;
        EXPECT_EQ(o.err, "ramwright-sim: " + in_dir(c.line) + "\n") << c.what;
        EXPECT_TRUE(folder_snapshot(dir, false) == before) << c.what << ": a file changed, or one was made";
    }
    Ended e = resume(holder, err);
    EXPECT_EQ(e.code, 2) << e.err;
    EXPECT_EQ(fs::file_size(at("held.bin")), 276824064u);
    const std::string record = slurp(at("held.json"));
    EXPECT_EQ(record.substr(0, 2) + record.substr(record.size() - 2), "{\n}\n") << record;
    EXPECT_EQ(record.find("\"image\""), record.rfind("\"image\"")) << "one record: " << record;
    EXPECT_NE(record.find("\"exit_status\": 2,"), std::string::npos) << record;

    const pid_t saving = start_paused({"--max-seconds", "0.001", "--nand", at("saved.bin"), ELF}, "save-written", err);
    ASSERT_GT(saving, 0);
    const pid_t late = start_paused({"--max-seconds", "0.001", "--json", at("saved.bin"), ELF}, "output-opened",
                                    late_err);
    ASSERT_GT(late, 0);
    e = resume(saving, err);
    EXPECT_EQ(e.code, 2) << e.err;
    e = resume(late, late_err);
    EXPECT_EQ(e.code, 2) << e.err;
    ASSERT_LT(fs::file_size(at("saved.bin")), 1u << 20) << "the record went to the file the name no longer leads to";
    EXPECT_NE(slurp(at("saved.bin")).find("\"exit_status\": 2,"), std::string::npos);
}

// Standard output that can no longer be written never costs the run: it goes on to its end, saves its flash and
// writes its record. A reader that went away (a closed pipe, as `| head -1` leaves it) ends with the run's own
// status; any other failure (a full disk) with status 3 and one line that names standard output and the cause. The
// record's exit status is the process's.
TEST_F(Cli, StandardOutputThatCannotBeWrittenNeverCostsTheRun) {
    const std::string nand = temp_path("unread.nand"), json = temp_path("unread.json"), err = temp_path("unread.err");
    struct Case {
        const char* what;
        bool reader_gone;  // else standard output is /dev/full
        int status;
        std::string err;
    };
    for (const Case& c :
         {Case{"a reader that went away after the first line", true, 0, ""},
          Case{"a full disk", false, 3, "ramwright-sim: standard output: cannot write: No space left on device\n"}}) {
        std::filesystem::remove(nand);
        std::filesystem::remove(json);
        const std::vector<std::string> args = {"--nand", nand, "--json", json, ELF};
        Ended e{};
        if (c.reader_gone) {
            int out = -1;
            const pid_t pid = start_run_holding_media(args, err, out);
            close(out);
            e = finish_sim(pid, err);
        } else {
            e = finish_sim(start_sim(args, err, nullptr, [] { dup2(open("/dev/full", O_WRONLY), 1); }), err);
        }
        EXPECT_FALSE(e.by_signal) << c.what << ": ended by signal " << e.code;
        EXPECT_EQ(e.code, c.status) << c.what << ": " << e.err;
        EXPECT_EQ(e.err, c.err) << c.what;
        EXPECT_EQ(std::filesystem::file_size(nand), 276824064u) << c.what << ": the flash is saved";
        EXPECT_NE(slurp(json).find("\"exit_status\": " + std::to_string(c.status) + ","), std::string::npos)
            << c.what;
    }
}

// A parent that ignores SIGCHLD (a supervisor, Python's preexec_fn) changes nothing: a CPU that cannot be made for
// want of memory is status 3 and one line, and no file is made; with memory enough the run runs.
TEST_F(Cli, ACpuThatCannotBeMadeIsRefusedWhateverTheParentDidWithSigchld) {
    namespace fs = std::filesystem;
    const std::string json = temp_path("run.json"), err = temp_path("sigchld.err");
    for (int mib : {512, 0}) {
        const std::string what = mib ? std::to_string(mib) + " MiB" : "memory enough";
        fs::remove(json);
        Ended e = finish_sim(start_sim({"--json", json, ELF}, err, nullptr,
                                       [mib] {
                                           signal(SIGCHLD, SIG_IGN);
                                           const rlim_t bytes = rlim_t(mib) << 20;
                                           const rlimit space{bytes, bytes};
                                           if (mib) setrlimit(RLIMIT_AS, &space);
                                       }),
                             err);
        EXPECT_FALSE(e.by_signal) << what;
        EXPECT_EQ(e.code, mib ? 3 : 0) << what << ": " << e.err;
        if (mib) {
            EXPECT_EQ(e.err.rfind("ramwright-sim: the emulated CPU cannot be made: ", 0), 0u) << what << ": " << e.err;
            EXPECT_EQ(std::count(e.err.begin(), e.err.end(), '\n'), 1) << what << ": " << e.err;
        } else {
            EXPECT_EQ(e.err, "") << what;
        }
        EXPECT_EQ(fs::exists(json), mib == 0) << what;
    }
}

// A run started without standard output or standard error (closed, as a daemon or a careless wrapper starts it)
// writes into none of its files: those numbers are /dev/null's from the start, so no medium or record takes one of
// them. A closed standard output is a failed write: status 3 and one line, after the save, and the record says 3; a
// closed standard error changes no status. A hard link to a medium keeps the bytes it had, whatever the run wrote to
// its console or as a warning (a card that the run does not boot from), and the record is the record alone.
TEST_F(Cli, AClosedStandardStreamTakesNoFileOfTheRun) {
    namespace fs = std::filesystem;
    const std::string dir = temp_path("closed"), err = temp_path("closed.err");
    struct Case {
        const char* what;
        int closed;  // the descriptor closed
        int status;
        std::string last_line;  // on standard error
    };
    for (const Case& c : {Case{"standard output closed", 1, 3,
                               "ramwright-sim: standard output: cannot write: Bad file descriptor\n"},
                          Case{"standard error closed", 2, 0, ""}}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::string nand = dir + "/m.bin", card = dir + "/c.img", json = dir + "/r.json";
        ASSERT_EQ(sim("--max-seconds 0.001 --bad-blocks 5 --nand " + nand + " " + ELF).status, 2);
        write_file(card, "");
        fs::create_hard_link(nand, dir + "/m.link");
        fs::create_hard_link(card, dir + "/c.link");
        const uint64_t flash_before = file_checksum(nand);
        auto closing = [&c] { close(c.closed); };
        Ended e = finish_sim(
            start_sim({"--nand", nand, "--sd", card, "--sd-size", "1048576", ELF}, err, nullptr, closing), err);
        EXPECT_FALSE(e.by_signal) << c.what;
        EXPECT_EQ(e.code, c.status) << c.what << ": " << e.err;
        EXPECT_EQ(e.err.substr(e.err.size() - std::min(e.err.size(), c.last_line.size())), c.last_line) << c.what;
        EXPECT_EQ(file_checksum(dir + "/m.link"), flash_before) << c.what << ": the old flash was written";
        EXPECT_EQ(fs::file_size(dir + "/c.link"), 0u) << c.what << ": the old card was written";
        EXPECT_EQ(fs::file_size(nand), 276824064u) << c.what;

        e = finish_sim(start_sim({"--json", json, ELF}, err, nullptr, closing), err);
        EXPECT_EQ(e.code, c.status) << c.what << ": " << e.err;
        const std::string record = slurp(json);
        ASSERT_GT(record.size(), 4u) << c.what;
        EXPECT_EQ(record.substr(0, 2) + record.substr(record.size() - 2), "{\n}\n") << c.what << ": " << record;
        EXPECT_NE(record.find("\"exit_status\": " + std::to_string(c.status) + ","), std::string::npos) << c.what;
    }
}

// A record or a trace that is the run's own standard output or standard error, however its path spells it, is
// written through that stream after what the run wrote there, never emptied: a file appended to keeps its earlier
// lines, then the console (with the trace as it came), then the record; one the shell emptied gets the console and
// then the record.
TEST_F(Cli, AnOutputThatIsStandardOutputOrErrorIsWrittenThroughIt) {
    const std::string log = temp_path("runs.log"), err = temp_path("through.err");
    const std::string earlier = "an earlier run's line\n";
    struct Case {
        const char* what;
        std::string options;   // '@' stands for the log's path
        std::string redirect;  // of the run's standard streams
        bool console;          // the log holds the console
        bool trace;            // the log holds the trace
        bool appended;         // the log keeps its earlier line
        int status;
    };
    for (const Case& c : {
             Case{"the record to /dev/stdout, appended", "--json /dev/stdout", ">> @ 2>" + err, true, false, true, 0},
             Case{"the record to the file's own name, emptied by the shell", "--json @", "> @ 2>" + err, true, false,
                  false, 0},
             Case{"the record to /proc/self/fd/2, appended", "--json /proc/self/fd/2", ">/dev/null 2>> @", false,
                  false, true, 0},
             Case{"the trace to /dev/fd/1 and the record to /dev/stdout, appended",
                  "--max-seconds 0.01 --trace /dev/fd/1 --json /dev/stdout", ">> @ 2>" + err, true, true, true, 2},
         }) {
        auto in_log = [&](std::string text) {
            for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, log);
            return text;
        };
        write_file(log, earlier);
        const int st = std::system(in_log(SIM + " " + c.options + " " + ELF + " " + c.redirect).c_str());
        ASSERT_TRUE(WIFEXITED(st)) << c.what;
        EXPECT_EQ(WEXITSTATUS(st), c.status) << c.what << ": " << slurp(err);
        const std::string l = slurp(log);
        const size_t record = l.rfind("{\n  \"image\": ");
        ASSERT_NE(record, std::string::npos) << c.what << ": " << l.substr(0, 400);
        EXPECT_EQ(l.substr(l.size() - 2), "}\n") << c.what;
        EXPECT_EQ(l.find("{\n  \"image\": "), record) << c.what << ": one record";
        EXPECT_NE(l.find("\"exit_status\": " + std::to_string(c.status) + ",", record), std::string::npos) << c.what;
        EXPECT_EQ(l.rfind(earlier, 0), c.appended ? 0u : std::string::npos) << c.what << ": " << l.substr(0, 200);
        const size_t start = c.appended ? earlier.size() : 0, summary = l.find("\n==== ramwright-sim: ");
        if (c.console) {
            EXPECT_LT(summary, record) << c.what << ": the record before the summary";
        } else {
            EXPECT_EQ(summary, std::string::npos) << c.what;
        }
        const size_t traced = l.find("gpio1.AFSEL");
        EXPECT_EQ(traced != std::string::npos, c.trace) << c.what;
        if (c.trace) {
            // The first device accesses come before the console's first byte, which stands right before the line
            // of the write to the UART that sent it.
            EXPECT_LT(l.find(" us  ", start), l.find('\n', start)) << c.what << ": " << l.substr(start, 200);
            EXPECT_LT(traced, summary) << c.what;
            const size_t escape = l.find('\x1b');
            EXPECT_EQ(l.find('\n', escape), l.find("<- 0000001b  uart.RBR_THR_DLL\n") + 29) << c.what;
            EXPECT_LT(escape, summary) << c.what;
        } else if (c.console) {
            EXPECT_EQ(l.find(OPENING), start) << c.what;
        }
    }
}

// A refusal whose line would go into a file of the run (standard error is the flash or the image, alone or with
// standard output) is left unsaid: status 3, and every file as it was.
TEST_F(Cli, ARefusalThatWouldGoIntoAFileOfTheRunIsUnsaid) {
    namespace fs = std::filesystem;
    const std::string dir = temp_path("unsaid");
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string nand = dir + "/m.bin", elf = dir + "/prog.elf";
    ASSERT_EQ(sim("--max-seconds 0.001 --nand " + nand + " " + ELF).status, 2);
    write_file(elf, slurp(ELF));
    const uint64_t flash = file_checksum(nand), image = file_checksum(elf);
    for (const std::string& redirect : {"--nand " + nand + " " + elf + " >/dev/null 2>> " + nand,
                                        "--nand " + nand + " " + elf + " >> " + nand + " 2>&1",
                                        "--max-seconds 0.001 " + elf + " >/dev/null 2>> " + elf}) {
        const int st = std::system((SIM + " " + redirect).c_str());
        ASSERT_TRUE(WIFEXITED(st)) << redirect;
        EXPECT_EQ(WEXITSTATUS(st), 3) << redirect;
        EXPECT_EQ(file_checksum(nand), flash) << redirect << ": the flash changed";
        EXPECT_EQ(file_checksum(elf), image) << redirect << ": the image changed";
    }
}

// Every file that cannot be written after the run is named, each in a line of its own, in the order they were
// written (here a file size limit below all of them): the flash, the trace, standard output, the record.
TEST_F(Cli, EveryFileThatCannotBeWrittenIsNamed) {
    const std::string nand = temp_path("limited.nand"), trace = temp_path("limited.trace"),
                      json = temp_path("limited.json"), out = temp_path("limited.out"), err = temp_path("limited.err");
    Ended e = finish_sim(start_sim({"--nand", nand, "--trace", trace, "--json", json, ELF}, err, nullptr,
                                   [out] {
                                       dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
                                       rlimit files{2048, 2048};  // less than the console takes
                                       setrlimit(RLIMIT_FSIZE, &files);
                                   }),
                         err);
    EXPECT_FALSE(e.by_signal) << e.code;
    EXPECT_EQ(e.code, 3) << e.err;
    EXPECT_EQ(e.err, "ramwright-sim: --nand: cannot write " + nand + ": File too large\n" +
                         "ramwright-sim: --trace: cannot write " + trace + ": File too large\n" +
                         "ramwright-sim: standard output: cannot write: File too large\n" +
                         "ramwright-sim: --json: cannot write " + json + ": File too large\n");
    EXPECT_FALSE(std::filesystem::exists(nand)) << "the flash the run made and never saved";
    EXPECT_EQ(saving_files(nand), std::vector<std::string>{});
}

// A symbol table whose string table runs past the end of the file (its section header says more than the file
// holds) is read as far as the file holds it: the image runs, or is refused with one line; never a signal.
TEST_F(Cli, AStringTablePastTheFilesEndIsReadAsFarAsTheFileHoldsIt) {
    const std::string elf = temp_path("strtab.elf");
    struct Case {
        const char* what;
        uint32_t offset_from_end;  // where the string table starts, back from the file's end; 0: where it is
        uint32_t size;             // 0: all of it past the end
    };
    for (const Case& c : {Case{"its size past the end", 0, 0xffffffffu},
                          Case{"its last bytes past the end", 16, 0x10000000u},
                          Case{"all of it past the end", 0, 0}}) {
        std::string f = slurp(ELF);
        Elf32_Ehdr eh;
        std::memcpy(&eh, f.data(), sizeof eh);
        bool patched = false;
        for (unsigned i = 0; i < eh.e_shnum && !patched; ++i) {
            Elf32_Shdr symtab;
            std::memcpy(&symtab, f.data() + eh.e_shoff + size_t{i} * eh.e_shentsize, sizeof symtab);
            if (symtab.sh_type != SHT_SYMTAB) continue;
            const size_t at = eh.e_shoff + size_t{symtab.sh_link} * eh.e_shentsize;
            Elf32_Shdr strtab;
            std::memcpy(&strtab, f.data() + at, sizeof strtab);
            if (c.offset_from_end) strtab.sh_offset = static_cast<uint32_t>(f.size() - c.offset_from_end);
            if (!c.size) strtab.sh_offset = 0xfffffff0u;
            strtab.sh_size = c.size ? c.size : 0x100;
            std::memcpy(f.data() + at, &strtab, sizeof strtab);
            patched = true;
        }
        ASSERT_TRUE(patched) << "ramwright.elf has a symbol table";
        write_file(elf, f);
        Outcome o = sim(elf, 60);
        EXPECT_TRUE((o.status == 0 && o.err.empty()) ||
                    (o.status == 3 && std::count(o.err.begin(), o.err.end(), '\n') == 1))
            << c.what << ": status " << o.status << "\n" << o.err;
    }
}

}  // namespace
