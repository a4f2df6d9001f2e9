// folder_again: a folder reached a second way, for tests of what a run takes for one file.
#pragma once

#include <string>

namespace test {

// The folder `dir` again at `dir`/again: a bind mount of it where the test may mount (as root), else a symbolic
// link to it. The mount goes with the object.
class FolderAgain {
public:
    explicit FolderAgain(const std::string& dir);
    ~FolderAgain();
    FolderAgain(const FolderAgain&) = delete;
    FolderAgain& operator=(const FolderAgain&) = delete;

    // Takes away the mount at `dir`/again that a killed test left, if there is one.
    static void undo(const std::string& dir);

private:
    std::string at_;
    bool mounted_ = false;
};

}  // namespace test
