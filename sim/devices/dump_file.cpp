#include "sim/devices/dump_file.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace sim {

namespace {

// The file a save replaces: the file a symbolic link leads to (whether or not it exists yet), else `path`.
std::string save_target(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path p = path;
    std::error_code ec;
    for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
        fs::path to = fs::read_symlink(p, ec);
        if (ec) break;
        p = to.is_absolute() ? to : p.parent_path() / to;
    }
    return p.string();
}

// A new, empty file beside `target`, named `target`.saving-XXXXXX; its descriptor, or -1 with errno set.
int new_file_beside(const std::string& target, std::string& name) {
    name = target + ".saving-XXXXXX";
    return ::mkstemp(name.data());
}

}  // namespace

bool write_all(int fd, const u8* data, size_t n, u64 at) {
    while (n > 0) {
        ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(at));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        at += static_cast<u64>(w);
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string replace_file(const std::string& path, const std::function<bool(int fd)>& fill) {
    const std::string target = save_target(path);
    std::string tmp;
    int fd = new_file_beside(target, tmp);
    if (fd < 0) return std::strerror(errno);
    // The new file takes the permissions of the one it replaces, or those of a file created here.
    struct stat st {};
    mode_t mode;
    if (::stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    bool ok = ::fchmod(fd, mode) == 0 && fill(fd);
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (ok) return {};
    ::unlink(tmp.c_str());
    return std::strerror(err);
}

std::string storage_file_problem(const std::string& path, const std::string& what) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return path + " is a directory, not " + what;
        if (!S_ISREG(st.st_mode)) return path + " is not a regular file, so not " + what;
        if (::access(path.c_str(), R_OK | W_OK) != 0) return "cannot write " + path + ": " + std::strerror(errno);
    }
    std::string probe;
    int fd = new_file_beside(save_target(path), probe);
    if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return {};
}

}  // namespace sim
