// ramwright-sim: runs a programmer image on the emulated board, streams the console to standard output as it
// comes, prints the decoded host result block, and exits
//   0  the run ended and every image was programmed
//   1  the run ended and an image failed (or the result block was not filled)
//   2  crash, hang or model error
//   3  usage error: bad options, a missing or unreadable image, an ELF for another machine
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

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
    "  --help                this text\n";

struct Options {
    BoardConfig board;
    std::string image;
    std::string trace;
    std::string json;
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
        } else if (a.size() > 1 && a[0] == '-') {
            throw UsageError("unknown option " + a);
        } else if (o.image.empty()) {
            o.image = a;
        } else {
            throw UsageError("more than one image: " + o.image + " and " + a);
        }
    }
    if (o.image.empty()) throw UsageError("no image given");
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
    Board board(image, cfg);
    board.on_console([](char c) {
        std::fputc(c, stdout);
        if (c == '\n') std::fflush(stdout);
    });
    RunResult r = board.run();
    std::fflush(stdout);
    if (trace) std::fclose(trace);

    std::printf("\n==== ramwright-sim: %s after %.6f s of virtual time, %llu instructions\n", run_end_name(r.end),
                r.time_ps / 1e12, static_cast<unsigned long long>(r.instructions));
    if (!r.ok()) std::printf("%s\n", r.detail.c_str());
    HostResult h = board.result_block();
    std::fputs(h.describe().c_str(), stdout);
    std::fflush(stdout);
    if (json.is_open()) write_json(json, o, r, board);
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
