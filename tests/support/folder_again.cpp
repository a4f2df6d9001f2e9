/*
 * Makes a folder reachable by a second path at dir/again: a bind mount where mount succeeds, else
 * a symbolic link. The destructor detaches the mount only when one was made.
 */
#include "tests/support/folder_again.h"

#include <sys/mount.h>

#include <filesystem>

namespace test {

FolderAgain::FolderAgain(const std::string& dir) : at_(dir + "/again") {
    std::filesystem::create_directory(at_);
    mounted_ = ::mount(dir.c_str(), at_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!mounted_) {
        std::filesystem::remove(at_);
        // The link target "." resolves against the link's own folder, so dir/again leads back to
        // dir.
        std::filesystem::create_directory_symlink(".", at_);
    }
}

FolderAgain::~FolderAgain() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

void FolderAgain::undo(const std::string& dir) { ::umount2((dir + "/again").c_str(), MNT_DETACH); }

}  // namespace test
