// dump_file: the files behind the board's storage (the NAND dump, the SD card image).
//
// A save replaces the file whole: the bytes go to a new file beside it (FILE.saving-XXXXXX in the same folder),
// which is renamed over FILE only once every byte is written. A save that fails, or a process killed at any
// moment of it, leaves the old file as it was (or no file, when there was none); a kill can leave the new file
// beside it, under its temporary name. A FILE that is a symbolic link keeps the link: its target is replaced.
#pragma once

#include <functional>
#include <string>

#include "sim/clock.h"

namespace sim {

// Writes `path` through `fill`, which gets the descriptor of the new, empty file and returns false after a
// failed write (with errno set). "" on success, else the reason (strerror) with `path` unchanged.
std::string replace_file(const std::string& path, const std::function<bool(int fd)>& fill);

// Writes all `n` bytes at file offset `at`; false (errno set) when the system refuses one of them.
bool write_all(int fd, const u8* data, size_t n, u64 at);

// Why `path` cannot be a storage file that a run loads and saves, as one line ("" when it can): a directory or
// another file that is not a regular file, a file that cannot be read and written, or a folder that refuses the
// new file of a save. `what` names the content ("a NAND dump", "a card image").
std::string storage_file_problem(const std::string& path, const std::string& what);

}  // namespace sim
