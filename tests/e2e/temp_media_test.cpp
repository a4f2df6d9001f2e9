// The media files of the tests (NAND dumps of 264 MiB, card images): gone after a test that passed, with what the
// test wrote beside them; kept, and named, after one that failed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/programmer.h"

namespace {

namespace fs = std::filesystem;

void touch(const std::string& path) { std::ofstream(path) << "medium\n"; }

TEST(TempMediaFiles, APassingTestRemovesTheFileAndWhatItWroteBesideIt) {
    std::string path, neighbour;
    {
        test::TempMedia media("gone.nand");
        path = media.path();
        for (const char* suffix : {"", ".out", ".next.json", ".saving-x1y2z3"}) touch(path + suffix);
        fs::create_directories(path + ".files/inner");  // a folder of the test's files
        touch(path + ".files/inner/file");
        neighbour = path.substr(0, path.size() - std::string("gone.nand").size()) + "other.nand";
        touch(neighbour);  // another file of this test's, not one beside the medium
    }
    for (const char* suffix : {"", ".out", ".next.json", ".saving-x1y2z3", ".files"})
        EXPECT_FALSE(fs::exists(path + suffix)) << path + suffix;
    EXPECT_TRUE(fs::exists(neighbour));
    fs::remove(neighbour);
}

// The failing test runs in a child process of this one, so that its failure is its own.
TEST(TempMediaFiles, AFailingTestKeepsThemAndSaysWhere) {
    const std::string out = testing::TempDir() + "temp_media_child_" + std::to_string(getpid()) + ".txt";
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        {
            test::TempMedia media("kept.nand");
            touch(media.path());
            touch(media.path() + ".out");
            ADD_FAILURE() << "the child's test fails";
        }
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream f(out);
    std::stringstream s;
    s << f.rdbuf();
    fs::remove(out);
    const std::string text = s.str(), tag = "kept for a look: ";
    const size_t at = text.find(tag);
    ASSERT_NE(at, std::string::npos) << text;
    const std::string path = text.substr(at + tag.size(), text.find('\n', at) - at - tag.size());
    EXPECT_EQ(fs::path(path).filename(), "TempMediaFiles.AFailingTestKeepsThemAndSaysWhere.kept.nand") << text;
    EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(path + ".out")) << path;
    fs::remove(path);
    fs::remove(path + ".out");
}

}  // namespace
