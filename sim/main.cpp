// ramwright-sim: runs a programmer image on the emulated board, streams the console to standard output as it
// comes, prints the decoded host result block, and exits
//   0  the run ended and every image was programmed
//   1  the run ended and an image failed (or the result block was not filled)
//   2  the run did not end: a crash (an exception of the core), a hang (a poll that can never end, or no
//      device access for too long), the virtual time limit reached, or a model error (the program did what the
//      hardware refuses)
//   3  usage error: bad options, a missing or unreadable image, a file that is not a programmer image or is cut
//      short, a NAND dump file or SD card image of the wrong size, one that cannot be written or that another run
//      holds, or two options that name one file
//
// Nothing is written before every check has passed: a usage error leaves every file it names as it was.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/board.h"
#include "sim/devices/dump_file.h"

using namespace sim;

namespace {

constexpr u64 SDSC_DEFAULT_CAPACITY = u64{2} << 30;  // a new sdsc card: the largest it can be
constexpr int EXIT_PROGRAMMED = 0, EXIT_IMAGE_FAILED = 1, EXIT_BOARD_FAILED = 2, EXIT_USAGE = 3;

// The --help text, with the board's default time limit.
std::string usage() {
    const std::string limit = std::to_string(BoardConfig{}.max_time_ps / PS_PER_S);
    return "usage: ramwright-sim [options] IMAGE\n"
    "  IMAGE                 the programmer image: ramwright.elf or ramwright.bin\n"
    "  an option's value follows it as the next word or after '=': --boot sd, --boot=sd\n"
    "  --boot nand|sd|spi|none   the boot device the chip's strapping reports (default nand)\n"
    "  --max-seconds S       virtual time limit of the run in seconds, above 0 and at most 1000000, fractions\n"
    "                        taken (default " + limit + ")\n"
    "  --trace FILE          write every device access to FILE\n"
    "  --json FILE           write the run as JSON to FILE\n"
    "  --nand FILE           the NAND as a raw dump (blocks, pages, each page's main then spare bytes): loaded\n"
    "                        when FILE exists, saved when the run ends, whatever its outcome\n"
    "  --nand-chip s34ml02g1|k9f4g08u0a   the NAND part (default s34ml02g1)\n"
    "  --bad-blocks LIST     factory-bad blocks, e.g. 5,17,300 (markers written into a fresh or loaded flash)\n"
    "  --fault FAULT         inject a NAND fault; repeatable. FAULT is one of\n"
    "                          erase:BLOCK                   erase of BLOCK fails\n"
    "                          program:BLOCK[/PAGE]          program of PAGE (or any page of BLOCK) fails\n"
    "                          dma:BLOCK[/PAGE]              DMA transfer error on PAGE (or any page of BLOCK)\n"
    "                          flip:BLOCK/PAGE/BYTE/BIT      that bit of the page's main bytes reads flipped\n"
    "                          ecc-flip:BLOCK/PAGE/CHUNK/BIT that bit (0-23) of a stored ECC code reads flipped\n"
    "                          readid-zero:N[/CHIP]          the first N READ IDs of chip select CHIP answer 0\n"
    "                          program-main:, program-spare:, dma-main:, dma-spare:BLOCK[/PAGE]\n"
    "                                                        as program and dma, page (main-area) transfers or\n"
    "                                                        spare-area transfers only\n"
    "                          read-main:, read-spare:BLOCK[/PAGE]  as dma-main and dma-spare, reads only\n"
    "                          stuck-main:BLOCK/PAGE/BYTE/BIT, stuck-spare:BLOCK/PAGE/BYTE/BIT\n"
    "                                                        a program of that area reports success but leaves\n"
    "                                                        that bit set\n"
    "                          ecc-event:BLOCK/PAGE          every page read of PAGE ends with an ECC event\n"
    "                        any but readid-zero may end in ,times=N: the fault fires the first N times it\n"
    "                        applies, then no more (a transient fault), e.g. erase:1,times=2\n"
    "  --sd FILE             the SD card or eMMC as a raw image (sector after sector, written sparse): loaded\n"
    "                        when FILE exists (its size is the capacity), saved when the run ends\n"
    "  --sd-card sdhc|sdsc|emmc   the kind of a new card (default sdhc)\n"
    "  --sd-size BYTES       capacity of a new card, a multiple of 512 (default 4294967296; 2147483648 for\n"
    "                        sdsc): sdsc up to 2 GiB, sdhc 512 KiB to 2 TiB, emmc up to 2 TiB\n"
    "  --sd-host 0|1         the SD host the card sits on: 0 at 0x60002000 (default), 1 at 0x6000c000\n"
    "  --sd-fault FAULT      inject an SD fault; repeatable. FAULT is one of (CMD: an index, aN for ACMD N)\n"
    "                          no-answer:CMD[/K]   the card does not answer CMD (the first K times)\n"
    "                          stall:CMD[/K]       the host never completes CMD (the first K times)\n"
    "                          busy:CMD/MS[/K]     after CMD the card programs (is busy) for MS ms\n"
    "                          crc:K               data transfer K (from 1) ends with a data CRC error\n"
    "                          data-timeout:K      data transfer K ends with a data time-out\n"
    "                          data-stall:K        data transfer K never ends, and no status shows it\n"
    "                          crc-above:HZ        data CRC errors while the card clock is above HZ\n"
    "  --help                this text\n";
}

struct Options {
    BoardConfig board;
    std::string image;
    std::string trace;
    std::string json;
    std::string bad_blocks;
    std::vector<std::string> faults;
    std::vector<std::string> sd_faults;
    std::optional<u64> sd_size;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::optional<BootDevice> parse_boot(const std::string& s) {
    if (s == "nand") return BootDevice::nand;
    if (s == "sd") return BootDevice::sd;
    if (s == "spi") return BootDevice::spi;
    if (s == "none") return BootDevice::none;
    return std::nullopt;
}

// Refuses two of the run's files that are one file: an output that would be written over the image or a medium
// (or over another output), or two media saved over each other. A file that exists but is not a regular file (a
// device such as /dev/null, a pipe) loses nothing when two outputs write to it; IMAGE and the media refuse those
// anyway.
void check_distinct_files(const Options& o) {
    const std::pair<std::string, const std::string*> files[] = {
        {"IMAGE", &o.image}, {"--nand", &o.board.nand.file}, {"--sd", &o.board.sd.file},
        {"--json", &o.json},  {"--trace", &o.trace}};
    std::vector<std::pair<std::string, FileIdentity>> seen;
    for (const auto& [option, path] : files) {
        if (path->empty()) continue;
        const FileIdentity id = file_identity(*path);
        if (id.exists && !id.regular) continue;
        for (const auto& [other, other_id] : seen)
            if (other_id == id)
                throw UsageError(other + " and " + option + " " + *path +
                                 " are the same file: the run would write over it");
        seen.emplace_back(option + " " + *path, id);
    }
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // --opt=value is --opt value
        std::optional<std::string> attached;
        if (size_t eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            attached = a.substr(eq + 1);
            a.resize(eq);
        }
        auto value = [&]() -> std::string {
            if (attached) return *std::exchange(attached, std::nullopt);
            if (i + 1 >= argc) throw UsageError("option " + a + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            if (attached) throw UsageError(a + " takes no value");
            std::fputs(usage().c_str(), stdout);
            std::exit(0);
        } else if (a == "--boot") {
            std::string v = value();
            auto b = parse_boot(v);
            if (!b) throw UsageError("--boot: '" + v + "' is not one of nand, sd, spi, none");
            o.board.boot = *b;
        } else if (a == "--max-seconds") {
            std::string v = value();
            char* end = nullptr;
            errno = 0;
            double s = std::strtod(v.c_str(), &end);
            if (v.empty() || *end || errno || !(s > 0) || s > 1e6)
                throw UsageError("--max-seconds: '" + v + "' is not a number of seconds above 0 and at most 1000000 " +
                                 "(a fraction such as 0.5 is taken)");
            o.board.max_time_ps = static_cast<u64>(s * PS_PER_S);
        } else if (a == "--trace") {
            o.trace = value();
        } else if (a == "--json") {
            o.json = value();
        } else if (a == "--nand") {
            o.board.nand.file = value();
            if (o.board.nand.file.empty()) throw UsageError("--nand: empty file name");
        } else if (a == "--nand-chip") {
            std::string v = value();
            const NandType* t = nand_type_named(v);
            if (!t) throw UsageError("--nand-chip: '" + v + "' is not one of s34ml02g1, k9f4g08u0a");
            o.board.nand.chip = *t;
        } else if (a == "--bad-blocks") {
            o.bad_blocks = value();
        } else if (a == "--fault") {
            o.faults.push_back(value());
        } else if (a == "--sd") {
            o.board.sd.file = value();
            if (o.board.sd.file.empty()) throw UsageError("--sd: empty file name");
        } else if (a == "--sd-card") {
            std::string v = value();
            if (v == "sdhc")
                o.board.sd.card.kind = SdKind::sdhc;
            else if (v == "sdsc")
                o.board.sd.card.kind = SdKind::sdsc;
            else if (v == "emmc")
                o.board.sd.card.kind = SdKind::emmc;
            else
                throw UsageError("--sd-card: '" + v + "' is not one of sdhc, sdsc, emmc");
        } else if (a == "--sd-size") {
            std::string v = value();
            errno = 0;
            char* end = nullptr;
            unsigned long long n = std::strtoull(v.c_str(), &end, 10);
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || *end || errno)
                throw UsageError("--sd-size: '" + v + "' is not a decimal number of bytes");
            o.sd_size = n;
        } else if (a == "--sd-host") {
            std::string v = value();
            if (v != "0" && v != "1") throw UsageError("--sd-host: '" + v + "' is not 0 or 1");
            o.board.sd.host = v == "1" ? 1 : 0;
        } else if (a == "--sd-fault") {
            o.sd_faults.push_back(value());
        } else if (a.size() > 1 && a[0] == '-') {
            throw UsageError("unknown option " + a);
        } else if (o.image.empty()) {
            o.image = a;
        } else {
            throw UsageError("more than one image: " + o.image + " and " + a);
        }
    }
    if (o.image.empty()) throw UsageError("no image given");
    NandConfig& nand = o.board.nand;
    try {
        if (!o.bad_blocks.empty()) nand.bad_blocks = parse_block_list(o.bad_blocks, nand.chip.blocks * nand.chips);
        for (const std::string& f : o.faults) parse_nand_fault(f, nand.chip, nand.chips, nand.faults);
        for (const std::string& f : o.sd_faults) parse_sd_fault(f, o.board.sd.faults);
    } catch (const FaultPlanError& e) {
        throw UsageError(e.what());
    }
    SdCardConfig& card = o.board.sd.card;
    card.capacity = o.sd_size                     ? *o.sd_size
                    : card.kind == SdKind::sdsc ? SDSC_DEFAULT_CAPACITY
                                                : SD_DEFAULT_CAPACITY;
    if (std::string p = sd_capacity_problem(card.kind, card.capacity); !p.empty()) throw UsageError("--sd-size: " + p);
    check_distinct_files(o);
    if (o.sd_size && !o.board.sd.file.empty()) {
        std::error_code ec;
        auto size = std::filesystem::file_size(o.board.sd.file, ec);
        if (!ec && size != *o.sd_size)
            throw UsageError("--sd-size: " + o.board.sd.file + " holds " + std::to_string(size) + " bytes, not " +
                             std::to_string(*o.sd_size));
    }
    return o;
}

std::string json_string(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': o += "\\\""; break;
            case '\\': o += "\\\\"; break;
            case '\n': o += "\\n"; break;
            case '\r': o += "\\r"; break;
            case '\t': o += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    char b[8];
                    std::snprintf(b, sizeof b, "\\u%04x", c);
                    o += b;
                } else {
                    o += static_cast<char>(c);
                }
        }
    }
    return o + "\"";
}

void write_json(std::ostream& f, const Options& o, const RunResult& r, const HostResult& h, int status,
                const std::string& console) {
    f << "{\n  \"image\": " << json_string(o.image) << ",\n";
    f << "  \"end\": " << json_string(run_end_name(r.end)) << ",\n";
    f << "  \"exit_status\": " << status << ",\n";
    f << "  \"detail\": " << json_string(r.detail) << ",\n";
    f << "  \"virtual_time_s\": " << r.time_ps / 1e12 << ",\n";
    f << "  \"instructions\": " << r.instructions << ",\n";
    f << "  \"console\": " << json_string(console) << ",\n";
    f << "  \"result_block\": {\n    \"magic\": " << h.magic << ",\n    \"valid\": " << (h.valid() ? "true" : "false")
      << ",\n    \"failed_image_mask\": " << h.failed_image_mask << ",\n    \"part_status\": [";
    for (unsigned i = 0; i < PART_COUNT; ++i) {
        u32 s = h.part_status[i];
        f << (i ? ",\n" : "\n") << "      {\"id\": " << i << ", \"name\": " << json_string(PART_NAMES[i])
          << ", \"word\": " << s << ", \"length\": " << HostResult::length(s) << ", \"code\": " << HostResult::code(s)
          << "}";
    }
    f << "\n    ]\n  }\n}\n";
}

// The SD host (0 or 1) that a sector-media host type initialises; nullopt for none (SM_HOST -1).
std::optional<unsigned> sd_host_of(int sm_host) {
    if (sm_host == 3 || sm_host == 11) return 0;
    if (sm_host == 4) return 1;
    return std::nullopt;
}

// One line, before the run, about a card the run will not program though the user would expect it to: a card
// file given (--sd FILE) without a boot from the card, whatever the image (the programmer writes a card only
// when it boots from one), and a boot from the card (--boot sd) by an image that cannot reach it (built without
// SM_HOST, or for the other SD host). It names why the card stays as it is and what would program it; for an
// image that cannot reach the card, what the image initialises, where the card sits and the SM_HOST that reaches
// it. Empty for a boot from a card the image reaches or by an image that does not say its host, and without
// --boot sd and --sd.
std::string card_note(const Options& o, std::optional<int> sm_host) {
    const bool boot_sd = o.board.boot == BootDevice::sd;
    const std::string& file = o.board.sd.file;
    if (!boot_sd && file.empty()) return "";
    const unsigned card = o.board.sd.host;
    const std::optional<unsigned> reached = sm_host ? sd_host_of(*sm_host) : std::nullopt;
    const bool out_of_reach = sm_host && reached != card;
    if (!out_of_reach)
        return boot_sd ? ""
                       : "--sd " + file + ": the run does not boot from the card, so the programmer will write " +
                             "nothing to the card in " + file + "; to program the card, run with --boot sd";
    const std::string what = !reached ? " was built without SM_HOST and sets up no card"
                                      : " was built with SM_HOST=" + std::to_string(*sm_host) +
                                            " and sets up SD host " + std::to_string(*reached) +
                                            ", but the card sits on SD host " + std::to_string(card);
    const std::string outcome = boot_sd ? "every image but the boot strap will fail with \"wrong magic number\""
                                        : "the programmer will write nothing to the card in " + file;
    const std::string boot = boot_sd ? "" : " and --boot sd";
    std::string fix = "to program the card on SD host " + std::to_string(card) + ", build the image with " +
                      (card == 0 ? "SM_HOST=3 (or 11)" : "SM_HOST=4") + (boot_sd ? "" : " and run with --boot sd");
    if (reached) fix += ", or run with --sd-host " + std::to_string(*reached) + boot;
    return (boot_sd ? "--boot sd: " : "--sd " + file + ": ") + o.image + what + ", so " + outcome + "; " + fix;
}

// The run's output files (--json, --trace), opened before the run so that a bad path costs nothing, and only
// after every input has been checked. Each is opened without emptying it and emptied once all are open: a path
// that cannot be written leaves every file as it was (a file made here for an earlier output is removed again).
class Outputs {
public:
    explicit Outputs(const Options& o) {
        json = open("--json", o.json);
        trace = open("--trace", o.trace);
        for (auto [f, option, path] : {std::tuple{json, "--json", &o.json}, {trace, "--trace", &o.trace}}) {
            struct stat st {};
            if (f && ::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(::fileno(f), 0) != 0)
                throw UsageError(std::string(option) + ": cannot write " + *path + ": " + std::strerror(errno));
        }
    }
    ~Outputs() {
        for (std::FILE* f : {json, trace})
            if (f) std::fclose(f);
    }
    Outputs(const Outputs&) = delete;
    Outputs& operator=(const Outputs&) = delete;

    std::FILE* json = nullptr;
    std::FILE* trace = nullptr;

private:
    std::vector<std::string> made_;  // the files created here

    std::FILE* open(const std::string& option, const std::string& path) {
        if (path.empty()) return nullptr;
        const bool existed = ::access(path.c_str(), F_OK) == 0;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            const int err = errno;
            for (const std::string& m : made_) ::unlink(m.c_str());
            if (json) std::fclose(json);
            throw UsageError(option + ": cannot write " + path + ": " + std::strerror(err));
        }
        if (!existed) made_.push_back(path);
        return ::fdopen(fd, "w");
    }
};

// Refuses, before anything is loaded, a flash or card file the run could not load or save, or one that another
// run holds; `lock` then holds it for this run until the end of its save.
void check_storage_file(const std::string& option, const std::string& path, const char* what, StorageLock& lock) {
    if (path.empty()) return;
    if (std::string p = storage_file_problem(path, what); !p.empty()) throw UsageError(option + ": " + p);
    if (std::string p = lock.take(path); !p.empty()) throw UsageError(option + ": " + p);
}

int run(const Options& o) {
    Image image = load_image(o.image);
    check_programmer_image(image);
    StorageLock nand_lock, sd_lock;  // released after the saves, or at a usage error
    check_storage_file("--nand", o.board.nand.file, "a NAND dump", nand_lock);
    check_storage_file("--sd", o.board.sd.file, "a card image", sd_lock);
    std::optional<Board> built;
    try {
        built.emplace(image, o.board);
    } catch (const NandFileError& e) {
        throw UsageError(std::string("--nand: ") + e.what());
    } catch (const SdFileError& e) {
        throw UsageError(std::string("--sd: ") + e.what());
    }
    Board& board = *built;
    const BoardConfig& cfg = o.board;
    Outputs outputs(o);
    board.bus().set_trace(outputs.trace);
    if (std::string note = card_note(o, linked_sm_host(image)); !note.empty())
        std::fprintf(stderr, "ramwright-sim: warning: %s\n", note.c_str());
    board.on_console([](char c) {
        std::fputc(c, stdout);
        if (c == '\n') std::fflush(stdout);
    });
    RunResult r = board.run();
    std::fflush(stdout);
    std::string save_error;  // the flash is saved whatever the run's outcome; a failure is reported last
    if (!cfg.nand.file.empty()) {
        try {
            board.nand().save(cfg.nand.file);
        } catch (const NandFileError& e) {
            save_error = e.what();
        }
    }
    std::string sd_save_error;
    if (!cfg.sd.file.empty() && board.sd_card()) {
        try {
            board.sd_card()->save(cfg.sd.file);
        } catch (const SdFileError& e) {
            sd_save_error = e.what();
        }
    }
    if (outputs.trace) {
        std::fclose(outputs.trace);
        outputs.trace = nullptr;
    }

    std::printf("\n==== ramwright-sim: %s after %.6f s of virtual time, %llu instructions\n", run_end_name(r.end),
                r.time_ps / 1e12, static_cast<unsigned long long>(r.instructions));
    if (!r.ok()) std::printf("%s\n", r.detail.c_str());
    HostResult h = board.result_block();
    std::fputs(h.describe().c_str(), stdout);
    std::fflush(stdout);
    int status = !save_error.empty() || !sd_save_error.empty() ? EXIT_USAGE
                 : !r.ok()           ? EXIT_BOARD_FAILED
                 : h.all_succeeded() ? EXIT_PROGRAMMED
                                     : EXIT_IMAGE_FAILED;
    if (outputs.json) {
        std::ostringstream record;
        write_json(record, o, r, h, status, board.console());
        std::fputs(record.str().c_str(), outputs.json);
    }
    if (!save_error.empty()) throw UsageError("--nand: " + save_error);
    if (!sd_save_error.empty()) throw UsageError("--sd: " + sd_save_error);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(parse(argc, argv));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "ramwright-sim: %s\n", e.what());
        return EXIT_USAGE;
    } catch (const ImageError& e) {
        std::fprintf(stderr, "ramwright-sim: %s\n", e.what());
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ramwright-sim: %s\n", e.what());
        return EXIT_BOARD_FAILED;
    }
}
