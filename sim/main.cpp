// ramwright-sim: runs a programmer image on the emulated board, streams the console to standard output as it
// comes, prints the decoded host result block, and exits
//   0  the run ended and every image was programmed
//   1  the run ended and an image failed (or the result block was not filled)
//   2  crash, hang or model error
//   3  usage error: bad options, a missing or unreadable image, an ELF for another machine, a NAND dump file
//      of the wrong size or one that cannot be written
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "sim/board.h"

using namespace sim;

namespace {

constexpr int EXIT_PROGRAMMED = 0, EXIT_IMAGE_FAILED = 1, EXIT_BOARD_FAILED = 2, EXIT_USAGE = 3;

const char* USAGE =
    "usage: ramwright-sim [options] IMAGE\n"
    "  IMAGE                 the programmer image: ramwright.elf or ramwright.bin\n"
    "  --boot nand|sd|spi|none   the boot device the chip's strapping reports (default nand)\n"
    "  --max-seconds S       virtual time limit of the run (default 600)\n"
    "  --trace FILE          write every device access to FILE\n"
    "  --json FILE           write the run as JSON to FILE\n"
    "  --nand FILE           the NAND as a raw dump (blocks, pages, each page's main then spare bytes): loaded\n"
    "                        when FILE exists, saved when the run ends, whatever its outcome\n"
    "  --nand-chip s34ml02g1|k9f4g08u0a   the NAND part (default s34ml02g1)\n"
    "  --bad-blocks LIST     factory-bad blocks, e.g. 5,17,300 (markers written into a fresh or loaded flash)\n"
    "  --fault SPEC          inject a NAND fault; repeatable. SPEC is one of\n"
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
    "  --help                this text\n";

struct Options {
    BoardConfig board;
    std::string image;
    std::string trace;
    std::string json;
    std::string bad_blocks;
    std::vector<std::string> faults;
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

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError("option " + a + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::fputs(USAGE, stdout);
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
                throw UsageError("--max-seconds: '" + v + "' is not a number of seconds between 0 and 1000000");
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
    } catch (const FaultSpecError& e) {
        throw UsageError(e.what());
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

void write_json(std::ofstream& f, const Options& o, const RunResult& r, const Board& board) {
    HostResult h = board.result_block();
    f << "{\n  \"image\": " << json_string(o.image) << ",\n";
    f << "  \"end\": " << json_string(run_end_name(r.end)) << ",\n";
    f << "  \"detail\": " << json_string(r.detail) << ",\n";
    f << "  \"virtual_time_s\": " << r.time_ps / 1e12 << ",\n";
    f << "  \"instructions\": " << r.instructions << ",\n";
    f << "  \"console\": " << json_string(board.console()) << ",\n";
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

int run(const Options& o) {
    Image image = load_image(o.image);
    // Every output file is opened before the run, so a bad path costs nothing.
    std::ofstream json;
    if (!o.json.empty()) {
        json.open(o.json);
        if (!json) throw UsageError("--json: cannot write " + o.json + ": " + std::strerror(errno));
    }
    std::FILE* trace = nullptr;
    if (!o.trace.empty()) {
        trace = std::fopen(o.trace.c_str(), "w");
        if (!trace) throw UsageError("--trace: cannot write " + o.trace + ": " + std::strerror(errno));
    }
    BoardConfig cfg = o.board;
    cfg.trace = trace;
    std::optional<Board> built;
    try {
        built.emplace(image, cfg);
    } catch (const NandFileError& e) {
        if (trace) std::fclose(trace);
        throw UsageError(std::string("--nand: ") + e.what());
    }
    Board& board = *built;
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
    if (trace) std::fclose(trace);

    std::printf("\n==== ramwright-sim: %s after %.6f s of virtual time, %llu instructions\n", run_end_name(r.end),
                r.time_ps / 1e12, static_cast<unsigned long long>(r.instructions));
    if (!r.ok()) std::printf("%s\n", r.detail.c_str());
    HostResult h = board.result_block();
    std::fputs(h.describe().c_str(), stdout);
    std::fflush(stdout);
    if (json.is_open()) write_json(json, o, r, board);
    if (!save_error.empty()) throw UsageError("--nand: " + save_error);
    if (!r.ok()) return EXIT_BOARD_FAILED;
    return h.all_succeeded() ? EXIT_PROGRAMMED : EXIT_IMAGE_FAILED;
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
