// ramwright-sim as a user runs it: the console streamed byte for byte, the decoded result block, the JSON
// record, and the exit status for a good run, a hang and every kind of usage error.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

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

// A path of its own for this test process (ctest runs tests in parallel).
std::string temp_path(const std::string& name) {
    return testing::TempDir() + "cli_" + std::to_string(getpid()) + "_" + name;
}

Outcome sim(const std::string& args) {
    std::string err_file = temp_path("stderr.txt");
    std::string cmd = SIM + " " + args + " 2>" + err_file;
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int st = pclose(p);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out, slurp(err_file)};
}

TEST(Cli, RunsTheImageAndStreamsTheConsole) {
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

TEST(Cli, WritesTheRunAsJsonAndTheTrace) {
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

// Runs that do not end: status 2, the ending in the summary line and in the JSON record, whose exit status and
// result block are there all the same.
TEST(Cli, RunsThatDoNotEndGiveStatus2AndStillWriteTheRecord) {
    struct Case {
        const char* name;
        std::string args;
        const char* end;
        const char* detail;
    };
    std::string crash = temp_path("crash.bin");
    write_file(crash, patched_bin(0x60, 0xe7f000f0));  // an undefined instruction at the reset entry
    for (const Case& c : {Case{"time limit", "--max-seconds 0.001 " + ELF, "time limit reached", "virtual time limit"},
                          Case{"crash", crash, "crash", "undefined instruction at pc 0xc0100060"}}) {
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

TEST(Cli, TheRecordCarriesTheExitStatusOfAGoodRun) {
    std::string json = temp_path("good.json");
    ASSERT_EQ(sim("--json " + json + " " + ELF).status, 0);
    EXPECT_NE(slurp(json).find("\"exit_status\": 0,"), std::string::npos);
}

struct Usage {
    const char* name;
    const char* args;
    const char* message;
};

class CliUsage : public testing::TestWithParam<Usage> {};

TEST_P(CliUsage, OneLineErrorAndStatus3) {
    std::string args = GetParam().args;
    std::string random = temp_path("random.bin"), empty = temp_path("empty.bin");
    std::string noise(4096, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>(i * 2654435761u >> 13);
    write_file(random, noise);
    write_file(empty, "");
    for (auto [name, path] : {std::pair<std::string, std::string>{"ELF", ELF}, {"RANDOM", random},
                              {"EMPTY", empty}, {"DIR", testing::TempDir()}}) {
        size_t at = args.find(name);
        if (at != std::string::npos) args.replace(at, name.size(), path);
    }
    Outcome o = sim(args);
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
                    Usage{"MissingImage", "/nonexistent/ramwright.elf", "cannot open the image"},
                    Usage{"ElfForAnotherMachine", "/bin/sh", "not a 32-bit little-endian ARM ELF file"},
                    Usage{"TwoImages", "ELF ELF", "more than one image"},
                    Usage{"JsonNotWritable", "--json /nonexistent/dir/run.json ELF", "--json: cannot write"},
                    Usage{"ImageIsADirectory", "DIR", "is a directory, not an image"},
                    Usage{"ImageIsEmpty", "EMPTY", "the image is empty"},
                    Usage{"NotAProgrammerImage", "RANDOM", "not a programmer image: its host word at +0x40"},
                    Usage{"NandNotWritable", "--nand /nonexistent/dir/flash.bin ELF",
                          "--nand: cannot write /nonexistent/dir/flash.bin"},
                    Usage{"TransientFaultOfNoFiring", "--fault erase:1,times=0 ELF", "times must be at least 1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
