// ramwright-sim as a user runs it: the console streamed byte for byte, the decoded result block, the JSON
// record, and the exit status for a good run, a hang and every kind of usage error.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST(Cli, AHangEndsWithStatus2) {
    Outcome o = sim("--max-seconds 0.001 " + ELF);
    EXPECT_EQ(o.status, 2) << o.out;
    EXPECT_NE(o.out.find("==== ramwright-sim: hang"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("virtual time limit"), std::string::npos) << o.out;
}

struct Usage {
    const char* name;
    const char* args;
    const char* message;
};

class CliUsage : public testing::TestWithParam<Usage> {};

TEST_P(CliUsage, OneLineErrorAndStatus3) {
    std::string args = GetParam().args;
    size_t at = args.find("ELF");
    if (at != std::string::npos) args.replace(at, 3, ELF);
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
                    Usage{"TransientFaultOfNoFiring", "--fault erase:1,times=0 ELF", "times must be at least 1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
