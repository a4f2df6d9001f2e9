// ramwright-sim: runs a programmer image on the emulated board, streams the console to standard output as it
// comes, prints the decoded host result block, and exits
//   0  the run ended and every image was programmed
//   1  the run ended and an image failed (or the result block was not filled)
//   2  the run did not end: a crash (an exception of the core), a hang (a poll that can never end, or no
//      device access for too long), the virtual time limit reached, or a model error (the program did what the
//      hardware refuses)
//   3  usage error: bad options, an empty path, a path that cannot be resolved or leads to a removed file, a
//      missing or unreadable image, a file that is not a programmer image, is cut short or is larger than the
//      board can load (its ELF load segments outside DRAM or more than it holds), a NAND dump file or SD card
//      image of the wrong size, one that cannot be written or that another run holds, or two options that name
//      one file; after the run, a medium, the trace, standard output (but for a reader that went away) or the
//      record that could not be written, or a medium whose name was given another file during the run; and before
//      anything runs, an emulated CPU or board that cannot be made (too little memory for the engine, or for the
//      board's models)
//
// Nothing is written before every check has passed: a usage error leaves every file it names as it was. The
// files' rules are sim/run_files.h's. Standard output that can no longer be written never stops a run: it goes
// on to its end, saves its media and writes its record. What the process inherits changes none of this: a standard
// stream it was started without is /dev/null from the start (so no file of the run takes its number; a closed
// standard output is a failed write), a write past a file size limit fails as on a full disk, and SIGCHLD is waited
// for whatever the parent set.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "sim/board.h"
#include "sim/run_files.h"

using namespace sim;

namespace {

constexpr u64 SDSC_DEFAULT_CAPACITY = u64{2} << 30;  // a new sdsc card: the largest it can be
constexpr int EXIT_PROGRAMMED = 0, EXIT_IMAGE_FAILED = 1, EXIT_BOARD_FAILED = 2, EXIT_USAGE = 3;

// Standard output: the console as it comes, then the summary, or the --help text. A write that fails (a reader that
// went away, a full disk) never stops the run: the first failure is kept, and nothing more is written there.
class StandardOutput {
public:
    // `closed`: the process was started without standard output, so every write to it fails (EBADF).
    explicit StandardOutput(bool closed) : error_(closed ? EBADF : 0) {}

    void put(char c) {
        if (!error_ && (std::fputc(c, stdout) == EOF || (c == '\n' && std::fflush(stdout) != 0))) failed();
    }
    void print(const std::string& s) {
        if (!error_ && std::fputs(s.c_str(), stdout) == EOF) failed();
    }
    void flush() {
        if (!error_ && std::fflush(stdout) != 0) failed();
    }
    // The line for the first failure: "" for none, and for a reader that went away (a closed pipe: the reader has
    // what it wanted).
    std::string failure() const {
        if (error_ == 0 || error_ == EPIPE) return "";
        return std::string("standard output: cannot write: ") + std::strerror(error_);
    }

private:
    void failed() { error_ = errno ? errno : EIO; }
    int error_ = 0;
};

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
    "                        when FILE exists (an empty FILE is a fresh flash), saved when the run ends,\n"
    "                        whatever its outcome\n"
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
    "                        when FILE exists (its size is the capacity; an empty FILE is a new card), saved\n"
    "                        when the run ends\n"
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
    bool stdout_closed = false;  // the process was started without standard output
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

Options parse(int argc, char** argv, bool stdout_closed) {
    Options o;
    o.stdout_closed = stdout_closed;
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
        // A file's name: an empty one names no file.
        auto file_value = [&]() -> std::string {
            std::string v = value();
            if (v.empty()) throw UsageError(a + ": empty file name");
            return v;
        };
        if (a == "--help" || a == "-h") {
            if (attached) throw UsageError(a + " takes no value");
            StandardOutput out(stdout_closed);
            out.print(usage());
            out.flush();
            if (std::string f = out.failure(); !f.empty()) throw UsageError(f);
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
            o.trace = file_value();
        } else if (a == "--json") {
            o.json = file_value();
        } else if (a == "--nand") {
            o.board.nand.file = file_value();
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
            o.board.sd.file = file_value();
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
        } else if (a.empty()) {
            throw UsageError("IMAGE: empty file name");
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

int run(const Options& o) {
    RunFiles files({o.image, o.board.nand.file, o.board.sd.file, o.json, o.trace});
    Image image = load_image(o.image);
    check_programmer_image(image);
    // Made before a file is taken, in a child first (the engine may end the process): a run whose CPU cannot be
    // made changes no file.
    Cpu cpu = Board::make_cpu(/*probe_first=*/true);
    files.take_media(o.sd_size);  // held to the end of the run
    BoardConfig cfg = o.board;
    cfg.nand.file_fd = files.nand_fd();
    cfg.sd.file_fd = files.sd_fd();
    std::optional<Board> built;
    try {
        built.emplace(image, cfg, std::move(cpu));
    } catch (const NandFileError& e) {
        throw UsageError(std::string("--nand: ") + e.what());
    } catch (const SdFileError& e) {
        throw UsageError(std::string("--sd: ") + e.what());
    } catch (const std::bad_alloc&) {
        // Its models' memory (the data cache's lines, a loaded flash's written blocks) freed again: nothing has run,
        // and the outputs are not open yet.
        throw UsageError(std::string("the emulated board cannot be made: ") + std::strerror(ENOMEM));
    }
    Board& board = *built;
    files.open_outputs();
    for (const std::string& left : files.remove_stale_saves())
        std::fprintf(stderr, "ramwright-sim: warning: %s\n", left.c_str());
    board.bus().set_trace(files.trace());
    if (std::string note = card_note(o, linked_sm_host(image)); !note.empty())
        std::fprintf(stderr, "ramwright-sim: warning: %s\n", note.c_str());
    StandardOutput out(o.stdout_closed);
    board.on_console([&out](char c) { out.put(c); });
    RunResult r = board.run();
    out.flush();
    // The media are saved whatever the run's outcome; a file that could not be written ends the run, last, with
    // status 3 and a line for each such file, in the order they were written.
    std::vector<std::string> failures;
    auto note = [&failures](std::string error) {
        if (!error.empty()) failures.push_back(std::move(error));
    };
    if (!cfg.nand.file.empty()) note(files.save_nand([&board](int fd) { return board.nand().write_dump(fd); }));
    if (!cfg.sd.file.empty() && board.sd_card())
        note(files.save_sd([&board](int fd) { return board.sd_card()->write_image(fd); }));
    board.bus().set_trace(nullptr);
    note(files.close_trace());

    char summary[160];
    std::snprintf(summary, sizeof summary, "\n==== ramwright-sim: %s after %.6f s of virtual time, %llu instructions\n",
                  run_end_name(r.end), r.time_ps / 1e12, static_cast<unsigned long long>(r.instructions));
    out.print(summary);
    if (!r.ok()) out.print(r.detail + "\n");
    HostResult h = board.result_block();
    out.print(h.describe());
    out.flush();
    note(out.failure());
    int status = !failures.empty() ? EXIT_USAGE
                 : !r.ok()         ? EXIT_BOARD_FAILED
                 : h.all_succeeded() ? EXIT_PROGRAMMED
                                     : EXIT_IMAGE_FAILED;
    std::ostringstream record;
    if (!o.json.empty()) write_json(record, o, r, h, status, board.console());
    note(files.write_json(record.str()));
    for (const std::string& failure : failures) std::fprintf(stderr, "ramwright-sim: %s\n", failure.c_str());
    return failures.empty() ? status : EXIT_USAGE;  // the record's own failure comes after its exit status
}

// Opens /dev/null on each of descriptors 0, 1 and 2 that the process was started without, so that no file of the run
// takes one of their numbers (the console would go into it). Returns which were closed; nullopt when /dev/null
// cannot be opened.
std::optional<std::array<bool, 3>> open_closed_standard_streams() {
    std::array<bool, 3> closed{};
    for (int fd = 0; fd < 3; ++fd) {
        closed[fd] = ::fcntl(fd, F_GETFD) < 0 && errno == EBADF;
        if (!closed[fd]) continue;
        // The lowest free number: the ones below are open by now.
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null != fd) return std::nullopt;
    }
    return closed;
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<std::array<bool, 3>> closed = open_closed_standard_streams();
    if (!closed) {
        std::fprintf(stderr, "ramwright-sim: cannot open /dev/null in place of a closed standard stream: %s\n",
                     std::strerror(errno));
        return EXIT_USAGE;
    }
    std::signal(SIGPIPE, SIG_IGN);  // a reader that went away is a failed write (EPIPE), not the end of the run
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the file size limit fails (EFBIG) as on a full disk
    std::signal(SIGCHLD, SIG_DFL);  // ignored, the CPU probe's child would leave no status to wait for
    try {
        return run(parse(argc, argv, (*closed)[STDOUT_FILENO]));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "ramwright-sim: %s\n", e.what());
        return EXIT_USAGE;
    } catch (const ImageError& e) {
        std::fprintf(stderr, "ramwright-sim: %s\n", e.what());
        return EXIT_USAGE;
    } catch (const RunFileError& e) {
        if (e.said()) std::fprintf(stderr, "ramwright-sim: %s\n", e.what());
        return EXIT_USAGE;
    } catch (const CpuError& e) {
        std::fprintf(stderr, "ramwright-sim: %s\n", e.what());
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ramwright-sim: %s\n", e.what());
        return EXIT_BOARD_FAILED;
    }
}
