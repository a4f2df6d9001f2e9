/*
 * Saves storage files whole, and checks and locks them. replace_file resolves a symbolic link to
 * the file it leads to and has the caller fill a new file made beside it. That file gets the old
 * one's permission bits and is renamed over the target only after fill and close succeed; on any
 * failure the new file is removed. storage_file_problem, file_identity and StorageLock work on the
 * same resolved target, so a link and its target count as one file.
 */
#include "sim/devices/dump_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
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
    // At most 40 links are followed. A relative link is joined to the link's folder, so /d/a.bin
    // leading to ../e/a.bin gives /d/../e/a.bin. A read error keeps the path reached so far.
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
    // mkstemp rewrites the six X in place, so name ends up holding the created file's real name.
    return ::mkstemp(name.data());
}

}  // namespace

bool write_all(int fd, const u8* data, size_t n, u64 at) {
    while (n > 0) {
        // pwrite can write fewer bytes than asked; the loop moves data and offset on by what it
        // did write, and retries after a signal.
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
        // The umask can only be read by setting it, so it is put straight back; a umask of 022
        // gives 0644.
        mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    bool ok = ::fchmod(fd, mode) == 0 && fill(fd);
    // errno is kept before close can change it; fill is not called when fchmod fails.
    int err = errno;
    // A failing close also fails the save, but an earlier error keeps its own reason.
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

std::string not_a_regular_file(const std::string& path, const std::string& what) {
    struct stat st {};
    // stat follows links, and any stat failure, such as a missing path, passes here.
    if (::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return path + " is a directory, not " + what;
    return path + " is not a regular file, so not " + what;
}

std::string storage_file_problem(const std::string& path, const std::string& what) {
    if (std::string p = not_a_regular_file(path, what); !p.empty()) return p;
    // An existing file must be readable and writable; a missing one passes on to the folder test.
    if (::access(path.c_str(), F_OK) == 0 && ::access(path.c_str(), R_OK | W_OK) != 0)
        return "cannot write " + path + ": " + std::strerror(errno);
    std::string probe;
    // Creates and removes a file exactly where a save would, which shows whether the folder
    // accepts it.
    int fd = new_file_beside(save_target(path), probe);
    if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return {};
}

FileIdentity file_identity(const std::string& path) {
    FileIdentity id;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.regular = S_ISREG(st.st_mode);
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::absolute(save_target(path), ec);
    id.path = std::filesystem::weakly_canonical(target, ec).string();
    if (ec) id.path = target.lexically_normal().string();
    return id;
}

namespace {

bool same_inode(int fd, const std::string& path) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

std::string StorageLock::take(const std::string& path) {
    const std::string lock_path = save_target(path) + ".lock";
    for (;;) {
        // O_CREAT reuses a lock file that a killed run left behind.
        int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return "cannot make the lock file " + lock_path + ": " + std::strerror(errno);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) return path + ": another run holds it (its lock file " + lock_path + ")";
            return "cannot lock " + lock_path + ": " + std::strerror(err);
        }
        // A holder may have unlinked the name between this open and the flock, leaving this lock
        // on a retired inode; the loop then reopens the name.
        if (same_inode(fd, lock_path)) {
            fd_ = fd;
            lock_path_ = lock_path;
            return {};
        }
        ::close(fd);  // the holder before removed this one; lock the file now at the name
    }
}

StorageLock::~StorageLock() {
    if (fd_ < 0) return;
    ::unlink(lock_path_.c_str());  // before the lock is dropped: see the class comment
    ::close(fd_);
}

}  // namespace sim
