// ramwright-sim --boot sets the chip's strapping word: the run's read of it, in the device trace, shows the word
// for each boot device.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/programmer.h"

namespace {

// The value of the first read of the strapping word in a trace, or "" when there is none.
std::string strapping_read(const std::string& trace_path) {
    std::ifstream f(trace_path);
    std::string line;
    while (std::getline(f, line)) {
        if (line.find("rct.SYS_CONFIG") == std::string::npos || line.find(" R32 ") == std::string::npos) continue;
        auto arrow = line.find("-> ");
        if (arrow != std::string::npos) return line.substr(arrow + 3, 8);
    }
    return "";
}

TEST(SimCommandLine, BootOptionDrivesTheStrappingWord) {
    struct {
        const char* boot;
        const char* word;
    } cases[] = {{"nand", "00000000"}, {"spi", "00010000"}, {"sd", "00040000"}, {"none", "00010400"}};
    for (auto& c : cases) {
        test::TempMedia trace_file(std::string(c.boot) + ".trace");
        const std::string& trace = trace_file.path();
        std::string cmd = std::string(RAMWRIGHT_SIM) + " --boot " + c.boot + " --trace " + trace + " " +
                          RAMWRIGHT_FIRMWARE_DIR + "/ramwright.elf > /dev/null";
        int status = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(status)) << c.boot;
        EXPECT_LT(WEXITSTATUS(status), 2) << c.boot << ": the run must end on the breakpoint after main";
        EXPECT_EQ(strapping_read(trace), c.word) << c.boot;
    }
}

}  // namespace
