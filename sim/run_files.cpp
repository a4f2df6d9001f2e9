#include "sim/run_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <tuple>
#include <utility>

namespace sim {

namespace {

constexpr char SAVING[] = ".saving-";
constexpr size_t SAVING_SUFFIX = 6;  // the characters mkstemp puts in place of XXXXXX

// A test hook, not an option: with RAMWRIGHT_SIM_PAUSE set to the name of a point, or to several separated by
// commas, the process stops itself (SIGSTOP) the first time it passes each, so that a test, its parent, can act
// while it stands there (it sees the stop through waitpid with WUNTRACED) and then let it go on (SIGCONT). The
// points:
//   take-opened     a medium's file opened by its name, not locked yet
//   output-opened   a regular --json or --trace file opened by its name, not locked yet
//   save-written    a save's new file written and locked, the name found to lead to the held file, the exchange
//                   of the two next (the held file still locked, not marked yet)
//   save-exchanged  the two names exchanged, what came out under the new file's name neither checked nor unmarked
//                   yet
//   save-renamed    the new file in the medium's place, the old file removed, its lock not let go yet
void pause_at(const char* point) {
    static std::vector<std::string> passed;
    const char* wanted = std::getenv("RAMWRIGHT_SIM_PAUSE");
    if (!wanted || (std::string(",") + wanted + ",").find(std::string(",") + point + ",") == std::string::npos ||
        std::find(passed.begin(), passed.end(), point) != passed.end())
        return;
    passed.emplace_back(point);
    std::raise(SIGSTOP);
}

// The mark of a save's files, an extended attribute: on the new file from the moment it is made, and on the held
// file, through its descriptor, from right before the exchange that puts it under the new file's name until the
// exchange is over. Its value names the very file and the name it is left under (mark_value), so a file named like a
// save's new file is a leftover of a run only when its mark names that file at that name, and it has no other name:
// a person's file of that name has no mark; a file given the medium's name in the moment before the exchange, which
// the exchange moves there, has none either; a copy of a marked file (cp -a, rsync -X), or a file someone copied the
// mark onto, is another file, and a leftover renamed has another name; a held file that a person gave another name
// too (a hard link) keeps that name, so a kill in the moment it carries the mark leaves it with two.
constexpr char MARK[] = "user.ramwright-sim.save";

// The mark's value for the file of `st` under the last name `name`: "dev=D ino=I name=N", the device and inode in
// decimal as stat gives them. The mark of older runs ("1") names no file.
std::string mark_value(const struct stat& st, const std::string& name) {
    return "dev=" + std::to_string(st.st_dev) + " ino=" + std::to_string(st.st_ino) + " name=" + name;
}

// Marks the file open at `fd` as a save's file that a kill would leave under the last name `name`, where its file
// system keeps marks: a save never fails for want of one.
void mark(int fd, const std::string& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    const std::string value = mark_value(st, name);
    ::fsetxattr(fd, MARK, value.data(), value.size(), 0);
}

// Takes the mark from the file open at `fd`, which is the medium at its own name, or a held file a save left.
void unmark(int fd) { ::fremovexattr(fd, MARK); }

enum class Marked { yes, no, not_kept };

// Whether the file open at `fd` carries a mark that names it under the last name `name`; `not_kept` where its file
// system keeps no marks.
Marked marked(int fd, const std::string& name) {
    char value[512];
    const ssize_t n = ::fgetxattr(fd, MARK, value, sizeof value);
    if (n < 0) return errno == ENOTSUP ? Marked::not_kept : Marked::no;  // ENOTSUP is EOPNOTSUPP; ERANGE: not ours
    struct stat st {};
    return ::fstat(fd, &st) == 0 && std::string_view(value, static_cast<size_t>(n)) == mark_value(st, name)
               ? Marked::yes
               : Marked::no;
}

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

// Why the system cannot resolve `path` (a loop of symbolic links, a name too long, a folder it may not search,
// a file where a folder should be), as strerror; "" when it leads to a file or to nothing.
std::string unresolved(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 || errno == ENOENT) return {};
    return std::strerror(errno);
}

// Whether `path` leads to the file open at `fd` (`follow`: through a symbolic link at its end), or is that file
// itself (not `follow`: a link there is another file).
bool leads_to(const std::string& path, int fd, bool follow = true) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && (follow ? ::stat : ::lstat)(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// A regular file that no name leads to any more (removed while open): a path reaches it only through a
// descriptor's link (/proc/PID/fd/N, /dev/fd/N), whose text names no file.
bool nameless(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 0; }

// Opens `path` with `flags`; when it leads to nothing, creates the file it names (the target of a symbolic link)
// and sets `*made` to that file's path. The descriptor, or -1 with errno set.
int open_or_create(const std::string& path, int flags, std::string* made) {
    for (;;) {
        int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0 || errno != ENOENT) return fd;
        const std::string target = save_target(path);
        fd = ::open(target.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0) *made = target;
        if (fd >= 0 || errno != EEXIST) return fd;
        // made by another process meanwhile: open it by its name
    }
}

// Opens `path` as open_or_create does and holds a regular file with an exclusive lock, taken without waiting once
// the process has passed the pause point `point`; a file of another kind is returned unlocked. A save of another
// run puts a new file at the name and lets the old one's lock go only then, so a lock taken on a file the name no
// longer leads to is taken again on the name. The descriptor, with its file's status in `st`; or -1 and `why`:
// "PATH: another run holds it", or the cause.
int open_held(const std::string& path, int flags, const char* point, std::string* made, struct stat& st,
              std::string& why) {
    for (;;) {
        made->clear();
        const int fd = open_or_create(path, flags, made);
        if (fd < 0 || ::fstat(fd, &st) != 0) {
            why = "cannot write " + path + ": " + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return -1;
        }
        if (!S_ISREG(st.st_mode)) return fd;
        pause_at(point);
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::close(fd);
            why = err == EWOULDBLOCK ? path + ": another run holds it"
                                     : "cannot lock " + path + ": " + std::strerror(err);
            return -1;
        }
        if (leads_to(path, fd)) return fd;
        ::close(fd);  // a save put a new file in its place since it was opened
    }
}

std::string without_a_name(const std::string& path) {
    return path + " leads to a file without a name (one that was removed)";
}

std::string kind_problem(const std::string& path, mode_t mode, const std::string& what) {
    if (S_ISREG(mode)) return {};
    if (S_ISDIR(mode)) return path + " is a directory, not " + what;
    return path + " is not a regular file, so not " + what;
}

mode_t new_file_mode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// The folder of a save's target, opened once (O_PATH: searching it is enough): a save makes, exchanges and removes
// its names in it, so its new file is found again, and removed, wherever the folder went meanwhile.
class Folder {
public:
    // The folder the file `target` is named in ("." for a bare name).
    explicit Folder(const std::string& target) {
        const std::filesystem::path t = target;
        path_ = t.has_parent_path() ? t.parent_path().string() : "";
        base_ = t.filename().string();
        fd_ = ::open(path_.empty() ? "." : path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        error_ = fd_ < 0 ? errno : 0;
    }
    ~Folder() {
        if (fd_ >= 0) ::close(fd_);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    // The descriptor, or -1 with the cause in error().
    int fd() const { return fd_; }
    int error() const { return error_; }
    // The target's last name.
    const std::string& base() const { return base_; }
    // The path of `name` in the folder, spelled as the target was, for a message.
    std::string path_of(const std::string& name) const { return path_.empty() ? name : path_ + "/" + name; }
    // Whether the folder's path leads to another folder now, or to none: it was moved away, maybe replaced.
    bool replaced() const {
        struct stat now {}, opened {};
        return ::stat(path_.empty() ? "." : path_.c_str(), &now) != 0 || ::fstat(fd_, &opened) != 0 ||
               now.st_dev != opened.st_dev || now.st_ino != opened.st_ino;
    }

private:
    std::string path_, base_;
    int fd_ = -1;
    int error_ = 0;
};

// Whether `name` in the folder `dir` is the file open at `fd` itself (a symbolic link there is another file).
bool named(int dir, const std::string& name, int fd) {
    struct stat held {}, there {};
    return ::fstat(fd, &held) == 0 && ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
           held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

// Makes a new file in `dir` under a name not taken there, BASE.saving- and six letters or digits as mkstemp makes
// them, set in `name`; readable and writable by its owner alone until the save gives it its mode. The descriptor,
// or -1 with errno set.
int make_new_file(int dir, const std::string& base, std::string& name) {
    static constexpr char LETTERS[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int tries = 0; tries < 100; ++tries) {
        unsigned char r[SAVING_SUFFIX];
        if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
            if (errno == EINTR) continue;
            return -1;
        }
        name = base + SAVING;
        for (unsigned char c : r) name += LETTERS[c % (sizeof LETTERS - 1)];
        const int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// A new file beside the target in `dir`, named TARGET.saving-XXXXXX (its last name in `name`), locked and marked
// before anything is written, with the owner and group of `like` where the process may set them and its mode
// (without `like`, those of a new file), then filled by `fill`. Returns a descriptor of it that holds the lock, or -1
// with `err` set and no new file left.
int write_beside(const Folder& dir, const struct stat* like, const std::function<bool(int)>& fill, std::string& name,
                 int& err) {
    const int fd = dir.fd() < 0 ? -1 : make_new_file(dir.fd(), dir.base(), name);
    if (fd < 0) {
        err = dir.fd() < 0 ? dir.error() : errno;
        return -1;
    }
    int held = -1;
    bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (ok) mark(fd, name);  // once locked: a marked file that no process holds is a leftover
    ok = ok && (!like || ::fchown(fd, like->st_uid, like->st_gid) == 0 || errno == EPERM) &&
         ::fchmod(fd, like ? like->st_mode & 07777 : new_file_mode()) == 0 && fill(fd) &&
         (held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0)) >= 0;
    err = errno;
    // `held` keeps the lock; the close of `fd` reports what the system could not write after all.
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok) return held;
    if (held >= 0) ::close(held);
    ::unlinkat(dir.fd(), name.c_str(), 0);
    return -1;
}

// Renames the new file `name` in `dir`, open at `fd`, over the target; on failure removes it and closes `fd`.
bool put_in_place(const Folder& dir, const std::string& name, int fd, int& err) {
    if (::renameat(dir.fd(), name.c_str(), dir.fd(), dir.base().c_str()) == 0) return true;
    err = errno;
    ::unlinkat(dir.fd(), name.c_str(), 0);
    ::close(fd);
    return false;
}

// What became of a save's new file.
enum class Swap {
    placed,     // at the target, the old file removed
    elsewhere,  // the target is not the held file, or leads to nothing: the new file removed
    moved,      // the folder's path leads to another folder or none: the new file removed in the folder it was made in
    failed,     // the system refused (err): the new file removed
    stranded,   // a file given the target's name was exchanged with the new file and could not be put back (err): the
                // new file is at the target, that file under the new file's name
};

// Puts a save's new file `name`, in the folder `dir`, in the place of the target when the target is the file held
// open at `held`, and removes the old file; otherwise leaves the target as it is and removes the new file. The check
// and the swap are as close as the system allows: the two names are exchanged in one step, and then what came out is
// checked; a file that is not the held one (given the name in the moment before) goes back to the target by a rename
// over the new file. The held file is marked right before the exchange (the new file since it was made): what a kill
// leaves under `name` carries a mark that names it there only when it is one of the two. On a file system that
// cannot exchange two names the check comes right before a plain rename, and a file given the name between the two
// is replaced. The held file carries the mark no more once the exchange is over, whatever came of it, and before its
// name here goes: a name it keeps elsewhere (a hard link) is a person's. The new file's descriptor is never closed
// here.
Swap swap_in(const Folder& dir, const std::string& name, int held, int& err) {
    pause_at("save-written");
    if (dir.replaced()) {
        ::unlinkat(dir.fd(), name.c_str(), 0);
        return Swap::moved;
    }
    const int d = dir.fd();
    const char* target = dir.base().c_str();
    mark(held, name);  // the file the exchange puts under `name`, when it is the held one
    const bool exchanged = ::renameat2(d, name.c_str(), d, target, RENAME_EXCHANGE) == 0;
    err = errno;
    if (exchanged) pause_at("save-exchanged");
    unmark(held);
    if (exchanged) {
        if (named(d, name, held)) {
            ::unlinkat(d, name.c_str(), 0);  // the old file, still locked
            return Swap::placed;
        }
        if (::renameat(d, name.c_str(), d, target) == 0) return Swap::elsewhere;
        err = errno;
        return Swap::stranded;
    }
    if ((err == EINVAL || err == ENOSYS) && named(d, target, held)) {
        if (::renameat(d, name.c_str(), d, target) == 0) return Swap::placed;
        err = errno;
    }
    ::unlinkat(d, name.c_str(), 0);
    return err == ENOENT || err == EINVAL || err == ENOSYS ? Swap::elsewhere : Swap::failed;
}

// Whether `name` is `base` followed by the six characters that mkstemp makes.
bool saving_name(const std::string& name, const std::string& base) {
    if (name.size() != base.size() + SAVING_SUFFIX || name.compare(0, base.size(), base) != 0) return false;
    for (size_t i = base.size(); i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

FileIdentity identity_of(const struct stat& st) {
    FileIdentity id;
    id.exists = true;
    id.regular = S_ISREG(st.st_mode);
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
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

bool read_all(int fd, u8* data, size_t n, u64 at) {
    while (n > 0) {
        ssize_t r = ::pread(fd, data, n, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = 0;
            return false;
        }
        data += r;
        at += static_cast<u64>(r);
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool with_file_read(const std::string& path, const std::function<void(int fd)>& use) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    use(fd);
    return true;
}

std::string replace_file(const std::string& path, const std::function<bool(int fd)>& fill) {
    const Folder dir(save_target(path));
    struct stat old {};
    const bool existed = dir.fd() >= 0 && ::fstatat(dir.fd(), dir.base().c_str(), &old, 0) == 0;
    std::string name;
    int err = 0;
    const int fd = write_beside(dir, existed ? &old : nullptr, fill, name, err);
    if (fd < 0 || !put_in_place(dir, name, fd, err)) return std::strerror(err);
    unmark(fd);
    ::close(fd);
    return {};
}

std::string not_a_regular_file(const std::string& path, const std::string& what) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return kind_problem(path, st.st_mode, what);
}

FileIdentity file_identity(const std::string& path) {
    namespace fs = std::filesystem;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return identity_of(st);
    FileIdentity id;
    const fs::path target = save_target(path);
    id.name = target.filename().string();
    // The folder as the system finds it when it makes the file there, whatever the spelling or the mount.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    if (id.name != "" && id.name != "." && id.name != ".." && ::stat(folder.c_str(), &st) == 0) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        return id;
    }
    std::error_code ec;
    id.name = fs::absolute(target, ec).lexically_normal().string();
    return id;
}

MediumFile::MediumFile(std::string option, std::string path, std::string what)
    : option_(std::move(option)), path_(std::move(path)), what_(std::move(what)) {}

MediumFile::~MediumFile() {
    if (fd_ < 0) return;
    // Still locked, so no other run has it: a file this run made and never saved goes before the lock does, while
    // it is still at the name it was made under (whatever a link to it leads to now).
    if (!made_.empty() && leads_to(made_, fd_, false)) ::unlink(made_.c_str());
    ::close(fd_);
}

void MediumFile::take() {
    if (path_.empty()) return;
    if (std::string p = not_a_regular_file(path_, what_); !p.empty()) throw RunFileError(option_ + ": " + p);
    std::string made, why;
    struct stat st {};
    const int held = open_held(path_, O_RDWR | O_NONBLOCK, "take-opened", &made, st, why);
    if (held < 0) throw RunFileError(option_ + ": " + why);
    if (!S_ISREG(st.st_mode)) {
        ::close(held);
        throw RunFileError(option_ + ": " + kind_problem(path_, st.st_mode, what_));
    }
    fd_ = held;
    made_ = made;
    if (!made_.empty()) return;  // the folder took a new file
    const Folder dir(save_target(path_));
    std::string probe;
    int err = 0;
    const int fd = write_beside(dir, nullptr, [](int) { return true; }, probe, err);
    if (fd < 0) throw RunFileError(option_ + ": cannot write " + path_ + ": " + std::strerror(err));
    ::unlinkat(dir.fd(), probe.c_str(), 0);
    ::close(fd);
}

u64 MediumFile::size() const {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<u64>(st.st_size) : 0;
}

std::vector<std::string> MediumFile::remove_stale_saves(const std::vector<FileIdentity>& keep) const {
    std::vector<std::string> left;
    if (fd_ < 0) return left;
    const std::filesystem::path target = save_target(path_);
    const std::string folder = target.has_parent_path() ? target.parent_path().string() : ".";
    const std::string base = target.filename().string() + SAVING;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return left;
    const int dir = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
        if (!saving_name(e->d_name, base)) continue;
        const int fd = ::openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {};
        bool kept = ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
        for (const FileIdentity& k : keep) kept = kept || k == identity_of(st);
        // A live save holds its new file locked from the moment it is made.
        if (!kept && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && named(dir, e->d_name, fd)) {
            const Marked m = marked(fd, e->d_name);
            // A marked file with another name is a held file that a person linked too: that name keeps it, so
            // this one stays as well.
            if (m == Marked::yes && ::fstat(fd, &st) == 0 && st.st_nlink == 1) ::unlinkat(dir, e->d_name, 0);
            if (m == Marked::not_kept)
                left.push_back(option_ + ": left " + (target.parent_path() / e->d_name).string() +
                               " beside the medium: its file system keeps no mark that says a run made it; remove " +
                               "it by hand if it is a save's leftover");
        }
        ::close(fd);
    }
    ::closedir(d);
    return left;
}

std::string MediumFile::save(const std::function<bool(int fd)>& fill) {
    const std::string target = save_target(path_);
    auto cannot = [&](int err) { return option_ + ": cannot write " + path_ + ": " + std::strerror(err); };
    auto elsewhere = [&] {
        struct stat st {};
        if (::lstat(target.c_str(), &st) != 0 && errno == ENOENT)
            return option_ + ": the name " + path_ + " leads to no file any more: the run's file was moved or " +
                   "removed during the run; nothing was saved";
        return option_ + ": the name " + path_ + " was given another file during the run; nothing was saved, " +
               "and that file is as it was";
    };
    const Folder dir(target);
    if (dir.fd() < 0 && dir.error() != ENOENT && dir.error() != ENOTDIR) return cannot(dir.error());
    if (dir.fd() < 0 || !named(dir.fd(), dir.base(), fd_)) return elsewhere();
    struct stat old {};
    if (::fstat(fd_, &old) != 0) return cannot(errno);
    std::string name;
    int err = 0;
    const int fd = write_beside(dir, &old, fill, name, err);
    if (fd < 0) return cannot(err);
    const Swap swap = swap_in(dir, name, fd_, err);
    if (swap != Swap::placed) {
        if (swap == Swap::stranded) unmark(fd);  // at the medium's name now: no leftover
        ::close(fd);
    }
    switch (swap) {
        case Swap::placed: break;
        case Swap::elsewhere: return elsewhere();
        case Swap::failed: return cannot(err);
        case Swap::moved: {
            struct stat st {};
            // A file the run made and never saved goes as the run ends, wherever it was found.
            const std::string now = !leads_to(target, fd_, false)
                                        ? ::lstat(target.c_str(), &st) != 0 && errno == ENOENT
                                              ? "the name leads to no file"
                                              : "the file at that name is as it was"
                                    : made_.empty() ? "the run's own file, found at that name, is as it was"
                                                    : "the empty file the run made, found at that name, is removed";
            return option_ + ": the folder of " + path_ + " was replaced during the save; nothing was saved, its " +
                   "new file was removed, and " + now;
        }
        case Swap::stranded:
            return option_ + ": the name " + path_ + " was given another file during the run, and putting that " +
                   "file back failed (" + std::strerror(err) + "): " + path_ + " now holds this run's data, and " +
                   "the other file is " + dir.path_of(name);
    }
    unmark(fd);  // now the medium at its own name
    pause_at("save-renamed");
    ::close(fd_);  // the old file's lock goes only now that the new file, locked, is in its place
    fd_ = fd;
    made_.clear();
    return {};
}

OutputFile::~OutputFile() {
    if (stream_) std::fclose(stream_);
}

std::string OutputFile::open(const std::string& path) {
    std::string made, why;
    struct stat st {};
    fd_ = open_held(path, O_WRONLY, "output-opened", &made, st, why);
    if (fd_ < 0) return why;
    path_ = made;
    made_ = !made.empty();
    stream_ = ::fopencookie(this, "w", {nullptr, &OutputFile::write_cookie, nullptr, &OutputFile::close_cookie});
    if (stream_) return {};
    const int err = errno;
    remove_made();
    ::close(fd_);
    fd_ = -1;
    return "cannot write " + path + ": " + std::strerror(err);
}

std::string OutputFile::open_through(std::FILE* standard, const std::string& path) {
    through_ = standard;
    fd_ = ::fileno(standard);
    stream_ = ::fopencookie(this, "w", {nullptr, &OutputFile::write_cookie, nullptr, &OutputFile::close_cookie});
    // A line at a time, so that the trace and the console stand in the stream in the order they were written.
    if (stream_ && std::setvbuf(stream_, nullptr, _IOLBF, BUFSIZ) == 0) return {};
    const int err = errno ? errno : ENOMEM;
    if (stream_) std::fclose(stream_);
    stream_ = nullptr;
    fd_ = -1;
    return "cannot write " + path + ": " + std::strerror(err);
}

bool OutputFile::empty() {
    if (through_) return true;
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && (!S_ISREG(st.st_mode) || ::ftruncate(fd_, 0) == 0);
}

void OutputFile::remove_made() {
    if (made_) ::unlink(path_.c_str());
    made_ = false;
}

std::string OutputFile::close() {
    if (!stream_) return {};
    if (std::fflush(stream_) != 0 && !error_) error_ = errno ? errno : EIO;
    if (std::ferror(stream_) && !error_) error_ = EIO;
    if (std::fclose(stream_) != 0 && !error_) error_ = errno ? errno : EIO;
    stream_ = nullptr;
    // Through standard output or error, a reader that went away is no failure, as on standard output itself.
    if (through_ && error_ == EPIPE) error_ = 0;
    return error_ ? std::strerror(error_) : "";
}

ssize_t OutputFile::write_cookie(void* self, const char* data, size_t n) {
    auto* out = static_cast<OutputFile*>(self);
    if (out->through_) {
        errno = 0;
        if (std::fwrite(data, 1, n, out->through_) == n) return static_cast<ssize_t>(n);
        if (!out->error_) out->error_ = errno ? errno : EIO;
        return -1;
    }
    for (size_t done = 0; done < n;) {
        const ssize_t w = ::write(out->fd_, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (!out->error_) out->error_ = w < 0 ? errno : EIO;
            return -1;
        }
        done += static_cast<size_t>(w);
    }
    return static_cast<ssize_t>(n);
}

int OutputFile::close_cookie(void* self) {
    auto* out = static_cast<OutputFile*>(self);
    if (out->through_) {
        // The standard stream stays open: what the output put in its buffer goes out now.
        errno = 0;
        const int r = std::fflush(out->through_);
        if (r != 0 && !out->error_) out->error_ = errno ? errno : EIO;
        out->fd_ = -1;
        return r == 0 ? 0 : -1;
    }
    const int r = ::close(out->fd_);
    if (r != 0 && !out->error_) out->error_ = errno;
    out->fd_ = -1;
    return r;
}

namespace {

// The run's standard output and standard error, with their files as fstat sees them.
struct StandardStream {
    const char* name;  // as a message names it
    std::FILE* stream;
    struct stat st;
    bool open;
};

std::vector<StandardStream> standard_streams() {
    std::vector<StandardStream> all = {{"standard output", stdout, {}, false}, {"standard error", stderr, {}, false}};
    for (StandardStream& s : all) s.open = ::fstat(::fileno(s.stream), &s.st) == 0;
    return all;
}

}  // namespace

RunFiles::RunFiles(RunPaths paths)
    : paths_(std::move(paths)),
      nand_("--nand", paths_.nand, "a NAND dump"),
      sd_("--sd", paths_.sd, "a card image") {
    const std::pair<const char*, const std::string*> files[] = {{"IMAGE", &paths_.image},
                                                                 {"--nand", &paths_.nand},
                                                                 {"--sd", &paths_.sd},
                                                                 {"--json", &paths_.json},
                                                                 {"--trace", &paths_.trace}};
    // An output that is the run's standard output or standard error, however its path spells it (/dev/stdout,
    // /dev/fd/1, /proc/self/fd/2, the file's own name), is written through that stream; it is not opened again, so a
    // file a descriptor's link leads to is fine here, and two such outputs lose nothing.
    const std::vector<StandardStream> standard = standard_streams();
    for (const auto& [path, through] : {std::pair{&paths_.json, &json_through_}, {&paths_.trace, &trace_through_}}) {
        struct stat st {};
        if (!path->empty() && ::stat(path->c_str(), &st) == 0)
            for (const StandardStream& s : standard)
                if (!*through && s.open && identity_of(s.st) == identity_of(st)) *through = s.stream;
    }
    auto through = [&](const std::string* path) {
        return (path == &paths_.json && json_through_) || (path == &paths_.trace && trace_through_);
    };
    // Standard error that is IMAGE or a medium would take the refusal's line into it: the run refuses unsaid.
    const StandardStream& error = standard[1];
    bool error_is_ours = false;
    if (error.open && S_ISREG(error.st.st_mode))
        for (const std::string* path : {&paths_.image, &paths_.nand, &paths_.sd})
            error_is_ours = error_is_ours || (!path->empty() && file_identity(*path) == identity_of(error.st));
    auto refuse = [&](const std::string& line) { return RunFileError(line, !error_is_ours); };
    for (const auto& [option, path] : files) {
        if (path->empty() || through(path)) continue;
        if (std::string p = unresolved(*path); !p.empty())
            throw refuse(std::string(option) + ": cannot resolve " + *path + ": " + p);
        struct stat st {};
        if (::stat(path->c_str(), &st) == 0 && nameless(st))
            throw refuse(std::string(option) + ": " + without_a_name(*path));
    }
    // An output written over IMAGE or a medium (or over the other output), two media saved over each other, or IMAGE
    // or a medium that is the run's standard output or error, which the console or a line would be written into.
    std::vector<std::pair<std::string, FileIdentity>> seen;
    for (const auto& [option, path] : files) {
        if (path->empty() || through(path)) continue;
        const FileIdentity id = file_identity(*path);
        if (id.exists && !id.regular) continue;  // loses nothing when two outputs write to it
        for (const auto& [other, other_id] : seen)
            if (other_id == id)
                throw refuse(other + " and " + option + " " + *path + " are the same file: the run would write over it");
        for (const StandardStream& s : standard)
            if (s.open && S_ISREG(s.st.st_mode) && identity_of(s.st) == id)
                throw refuse(std::string(option) + " " + *path + " and " + s.name +
                             " are the same file: the run would write over it");
        seen.emplace_back(std::string(option) + " " + *path, id);
    }
}

void RunFiles::take_media(std::optional<u64> sd_size) {
    nand_.take();
    sd_.take();
    if (sd_size && !paths_.sd.empty() && sd_.size() != 0 && sd_.size() != *sd_size)
        throw RunFileError("--sd-size: " + paths_.sd + " holds " + std::to_string(sd_.size()) + " bytes, not " +
                           std::to_string(*sd_size));
}

void RunFiles::open_outputs() {
    const std::tuple<const char*, const std::string*, OutputFile*, std::FILE*> outputs[] = {
        {"--json", &paths_.json, &json_, json_through_}, {"--trace", &paths_.trace, &trace_, trace_through_}};
    auto refuse = [&](const char* option, const std::string& why) {
        for (const auto& [o, p, out, through] : outputs) out->remove_made();
        return RunFileError(std::string(option) + ": " + why);
    };
    for (const auto& [option, path, out, through] : outputs)
        if (!path->empty())
            if (std::string why = through ? out->open_through(through, *path) : out->open(*path); !why.empty())
                throw refuse(option, why);
    for (const auto& [option, path, out, through] : outputs)
        if (out->stream() && !out->empty())
            throw refuse(option, "cannot write " + *path + ": " + std::strerror(errno));
}

std::vector<std::string> RunFiles::remove_stale_saves() const {
    std::vector<FileIdentity> keep;
    struct stat st {};
    if (::stat(paths_.image.c_str(), &st) == 0) keep.push_back(identity_of(st));
    for (const int fd : {json_.fd(), trace_.fd(), STDOUT_FILENO, STDERR_FILENO})
        if (fd >= 0 && ::fstat(fd, &st) == 0) keep.push_back(identity_of(st));
    std::vector<std::string> left = nand_.remove_stale_saves(keep);
    for (std::string& line : sd_.remove_stale_saves(keep)) left.push_back(std::move(line));
    return left;
}

std::string RunFiles::save_nand(const std::function<bool(int fd)>& fill) { return nand_.save(fill); }

std::string RunFiles::save_sd(const std::function<bool(int fd)>& fill) { return sd_.save(fill); }

std::string RunFiles::close_trace() {
    std::string err = trace_.close();
    return err.empty() ? "" : "--trace: cannot write " + paths_.trace + ": " + err;
}

std::string RunFiles::write_json(const std::string& record) {
    if (std::FILE* f = json_.stream()) std::fputs(record.c_str(), f);
    std::string err = json_.close();
    return err.empty() ? "" : "--json: cannot write " + paths_.json + ": " + err;
}

}  // namespace sim
