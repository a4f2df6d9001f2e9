// dump_file: the files behind the board's storage (the NAND dump, the SD card image), and the checks a run makes
// of every file it is given before it opens one.
//
// A save replaces the file whole: the bytes go to a new file beside it (FILE.saving-XXXXXX in the same folder),
// which is renamed over FILE only once every byte is written. A save that fails, or a process killed at any
// moment of it, leaves the old file as it was (or no file, when there was none); a kill can leave the new file
// beside it, under its temporary name. A FILE that is a symbolic link keeps the link: its target is replaced.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "sim/clock.h"

namespace sim {

// Writes `path` through `fill`, which gets the descriptor of the new, empty file and returns false after a
// failed write (with errno set). "" on success, else the reason (strerror) with `path` unchanged.
std::string replace_file(const std::string& path, const std::function<bool(int fd)>& fill);

// Writes all `n` bytes at file offset `at`; false (errno set) when the system refuses one of them.
bool write_all(int fd, const u8* data, size_t n, u64 at);

// Why `path`, when it exists, is no file of `what` ("a NAND dump", "an image"): a directory or another file that is
// not a regular file (a device, a FIFO, a socket), which a read might never finish; "" for a regular file and
// for a path that leads to nothing. Opens nothing.
std::string not_a_regular_file(const std::string& path, const std::string& what);

// Why `path` cannot be a storage file that a run loads and saves, as one line ("" when it can): a directory or
// another file that is not a regular file, a file that cannot be read and written, or a folder that refuses the
// new file of a save. `what` names the content ("a NAND dump", "a card image").
std::string storage_file_problem(const std::string& path, const std::string& what);

// Which file `path` names, as the system sees it: the device and inode of the file it leads to when that exists
// (a symbolic link counts as its target), else the absolute path of the file a save would create, normalised,
// with the folders that exist resolved. Two paths that name the same file have equal identities.
struct FileIdentity {
    bool exists = false;
    bool regular = false;  // exists and is a regular file
    dev_t dev = 0;
    ino_t ino = 0;
    std::string path;  // when it does not exist

    bool operator==(const FileIdentity& o) const {
        return exists == o.exists && (exists ? dev == o.dev && ino == o.ino : path == o.path);
    }
};
FileIdentity file_identity(const std::string& path);

// One run's claim on a storage file, from its load to the end of its save; two runs on one file would each
// save over the other's work.
//
// A save renames a new file over the old one, so a lock on the storage file itself would lock an inode that
// the next save retires, and a second run would lock the new one. The lock is therefore an exclusive flock on
// a lock file beside the file a save replaces: FILE.lock (for a symbolic link, beside its target), which no
// save touches. The kernel drops a flock when its process ends, however it ends, so a killed run never blocks
// the next one; its lock file stays behind, and the next run takes it over. A run removes the lock file while
// it still holds the lock; a run that locked a lock file which was removed meanwhile (it opened it just before
// the removal) sees that the name leads to another inode, or to none, and tries again on the name.
class StorageLock {
public:
    StorageLock() = default;
    ~StorageLock();
    StorageLock(const StorageLock&) = delete;
    StorageLock& operator=(const StorageLock&) = delete;

    // Locks `path` for this run; "" when it holds the lock, else why not as one line (another run holds it, or
    // the lock file cannot be made). Call once.
    [[nodiscard]] std::string take(const std::string& path);

private:
    int fd_ = -1;
    std::string lock_path_;
};

}  // namespace sim
