// run_files: the files of a ramwright-sim run and the rules they follow: IMAGE, the media (--nand, --sd) and
// the outputs (--json, --trace). A run never removes, empties or writes a file it did not create or was not
// told to write, and never uses a file named for one purpose for another.
//
// Paths: every path a run is given must resolve (no loop of symbolic links, no name too long, no folder it may
// not search); a path that leads to nothing is fine where the run may create the file. A path that leads to a
// file without a name (a removed file reached through a descriptor's link, /proc/PID/fd/N or /dev/fd/N) is
// refused: the link's text names no file, and a file made from it would be another.
//
// Identity: two paths name one file when they lead to the same device and inode. A file that does not exist yet
// is its folder, as the system finds it (device and inode), and its last name: one new file reached through a
// bind mount, a `..` after a symbolic link or another spelling of its folder is one file. A symbolic link is the
// file it leads to, or would make. Files that are not regular files (/dev/null) are not compared: two outputs may
// share one. IMAGE and the media must not be the run's own standard output or standard error (a regular file the
// process was started with, `>> FILE`): the console or a line would be written into them.
//
// Media: a run holds an exclusive flock on the medium's own file from before its load to the end of its save,
// and loads it through the locked descriptor, so what it loads is exactly what it holds. A name that leads to
// nothing is created empty and locked; an empty file is a new medium. A save replaces only the file the run
// holds, and only at the name that leads to it when the run ends (a symbolic link followed then; the link
// stays). When that is another file (one moved over it, a link given another target, a folder replaced) or
// nothing, the save writes nothing there and says so. Otherwise the bytes go to a new file beside it
// (TARGET.saving-XXXXXX, six letters or digits as mkstemp makes them), locked before anything is written, and the
// two are exchanged in one step (renameat2, RENAME_EXCHANGE); what came out must be the held file, else it goes back
// by a rename over the new one (a file given the name in the moment between the check and the exchange; when that
// rename fails, the line says that the name holds this run's data and where the other file is). A file system that
// cannot exchange gets the check right before a plain rename. Every name of a save is taken in the folder it opened
// when it began: when the folder's path leads to another folder by the time of the exchange, nothing is saved and
// the new file is removed from the folder it was made in, wherever that went. The old file, now under the new
// file's name, is removed; only then is its lock let go, and the new file's lock is kept to the end of the
// process. So a run that opened the name before a save and locks afterwards holds a file the name no longer
// leads to: it sees that and tries again on the name. A save that fails, or a process killed at any moment of
// it, leaves the old file as it was at its name; a kill can leave the new file, or the old one after the
// exchange, under the new file's name. The kernel drops a flock when its process ends, however it ends, so a
// killed run never blocks the next one.
//
// Leftovers: the two files a kill can leave carry the save's mark, an extended attribute (user.ramwright-sim.save):
// the new file from the moment it is made, before anything is written; the held file from right before the exchange
// until the exchange is over, set and taken off through its descriptor, so a file given the medium's name in the
// moment before the exchange, which the exchange moves under the new file's name, never carries it. The mark's value
// names the very file (device and inode) and the name a kill leaves it under. A run that holds the medium removes a
// file beside it named as a new file only when it is a regular file whose mark names that file at that name, with no
// other name, held locked by no process and none of the run's own files (its image, its outputs, its standard output
// and error). A file without such a mark (a person's, one caught by an exchange, a copy of a marked file made with
// its attributes, a leftover renamed, one marked by an older version, an old file whose save was killed in the
// instant between taking its mark off and removing it) is left, and so is a marked one with another name: a held
// file that a person linked too (a hard link, which keeps the old bytes after a save), caught by a kill while it
// carried the mark. Where the file system keeps no marks, a file of that name is left and named in one line. The
// mark never costs a save: one that cannot be set is done without. A save takes it off the new file once that is
// the medium at its name, so a medium carries it only after a kill in the moment after the exchange.
//
// Outputs: opened only after every other check, without emptying them, and emptied once all are open, so a
// path that cannot be written leaves every file as it was. A regular file is held as a medium is: an exclusive
// flock, taken without waiting when the file is opened, before any output is emptied, and kept until the file is
// closed after its last write (the trace once the media are saved, the record as the run's last act); a file
// another run holds, as a medium or as an output, is refused, and a lock taken on a file the name no longer leads
// to (another run's save put its new file there) is taken again on the name. A file that is not a regular file
// (/dev/null, a FIFO) is not locked. An output that is the run's own standard output or standard error, however its
// path spells it (/dev/stdout, /dev/fd/1, /proc/self/fd/2, the file's own name), is not opened at all: it is written
// through that stream, after what the run wrote there, never emptied or locked. Every write, flush and close is
// checked.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/clock.h"

namespace sim {

// A file of the run that cannot be used, as one line that names its option.
class RunFileError : public std::runtime_error {
public:
    // `said`: false for a refusal whose line would go into a file of the run (its standard error is IMAGE or a
    // medium), which the run then leaves unsaid, so that the refusal changes no file.
    explicit RunFileError(const std::string& line, bool said = true) : std::runtime_error(line), said_(said) {}
    bool said() const { return said_; }

private:
    bool said_;
};

// Writes all `n` bytes at file offset `at`; false (errno set) when the system refuses one of them.
bool write_all(int fd, const u8* data, size_t n, u64 at);
// Reads all `n` bytes at file offset `at`; false (errno set, 0 at the end of the file) when it cannot.
bool read_all(int fd, u8* data, size_t n, u64 at);

// Opens `path` for reading and gives its descriptor to `use`, closing it afterwards (also when `use` throws);
// false (errno set) when it cannot be opened.
bool with_file_read(const std::string& path, const std::function<void(int fd)>& use);

// Writes `path` through `fill`, which gets the descriptor of the new, empty file and returns false after a
// failed write (with errno set): a save as described above, without a lock held before it. "" on success, else
// the reason (strerror) with `path` unchanged.
std::string replace_file(const std::string& path, const std::function<bool(int fd)>& fill);

// Why `path`, when it exists, is no file of `what` ("a NAND dump", "an image"): a directory or another file that is
// not a regular file (a device, a FIFO, a socket), which a read might never finish; "" for a regular file and
// for a path that leads to nothing. Opens nothing.
std::string not_a_regular_file(const std::string& path, const std::string& what);

// Which file `path` names, as the system sees it (see Identity above).
struct FileIdentity {
    bool exists = false;
    bool regular = false;  // exists and is a regular file
    dev_t dev = 0;         // the file's, or for one that does not exist its folder's (0 when there is none)
    ino_t ino = 0;
    std::string name;      // for a file that does not exist: its last name, or without a folder the normalised path

    bool operator==(const FileIdentity& o) const {
        return exists == o.exists && dev == o.dev && ino == o.ino && name == o.name;
    }
};
FileIdentity file_identity(const std::string& path);

// A --nand or --sd file, held by this run (see Media above).
class MediumFile {
public:
    // `option` names the file in messages; `what` its content ("a NAND dump", "a card image").
    MediumFile(std::string option, std::string path, std::string what);
    // Removes a file this run created and never saved, while it still holds it at its name.
    ~MediumFile();
    MediumFile(const MediumFile&) = delete;
    MediumFile& operator=(const MediumFile&) = delete;

    // Locks the file, created empty when its name leads to nothing. Throws RunFileError when it is no regular
    // file, cannot be read and written, lies in a folder that refuses the new file of a save, or another run
    // holds it.
    void take();
    // The locked file, from take() on: its descriptor and its size.
    int fd() const { return fd_; }
    u64 size() const;
    // Removes the leftovers of saves beside the target: files named as a save's new file that are regular files,
    // carry a save's mark, have no other name, are held locked by no process and are none of `keep`. Returns one
    // line, naming the option and the file, for each that it leaves because its file system keeps no marks.
    [[nodiscard]] std::vector<std::string> remove_stale_saves(const std::vector<FileIdentity>& keep) const;
    // Replaces the held file with what `fill` writes, while its name still leads to it (see Media above); this
    // run then holds the new file. "" on success, else one line that names the option and why nothing was saved,
    // with every file as it was.
    [[nodiscard]] std::string save(const std::function<bool(int fd)>& fill);

private:
    std::string option_, path_, what_;
    int fd_ = -1;
    std::string made_;  // the file this run made, until it saves it ("" when none)
};

// A --json or --trace file.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens `path` for writing without emptying it and, when it is a regular file, locks it until it is closed (see
    // Outputs above); "" when it did, else why not, as the rest of a line that names the option.
    [[nodiscard]] std::string open(const std::string& path);
    // Writes through `standard` (stdout or stderr), the stream whose file `path` names: after what the run wrote
    // there and in the order of its writes, never emptied, locked or closed; a reader that went away (EPIPE) is no
    // failure. "" when it can, else why not, as open() says it.
    [[nodiscard]] std::string open_through(std::FILE* standard, const std::string& path);
    // Empties a regular file it opened; false (errno set) when it cannot.
    bool empty();
    // Removes the file when open() created it.
    void remove_made();
    // The stream and the file's descriptor, or null and -1 when not open.
    std::FILE* stream() const { return stream_; }
    int fd() const { return fd_; }
    // Flushes and closes; "" when every write, flush and close succeeded, else the cause (strerror) of the first
    // failure. Nothing when not open.
    [[nodiscard]] std::string close();

private:
    static ssize_t write_cookie(void* self, const char* data, size_t n);
    static int close_cookie(void* self);

    int fd_ = -1;
    std::FILE* stream_ = nullptr;
    std::FILE* through_ = nullptr;  // the standard stream written through, or null
    std::string path_;
    bool made_ = false;
    int error_ = 0;  // the first failure's errno
};

// The files one run names: "" for an option not given.
struct RunPaths {
    std::string image, nand, sd, json, trace;
};

// The files of one run, checked, held and written by the rules above.
class RunFiles {
public:
    // Checks that every path resolves, to a file with a name or to nothing, and that no two name one file; opens
    // nothing. Throws RunFileError.
    explicit RunFiles(RunPaths paths);

    // Takes the media (MediumFile::take), and refuses a card whose file holds another size than `sd_size` (an
    // empty file is a new card of that size). Throws RunFileError.
    void take_media(std::optional<u64> sd_size);
    // After take_media: the descriptor of the --nand or --sd file, -1 when not given.
    int nand_fd() const { return nand_.fd(); }
    int sd_fd() const { return sd_.fd(); }

    // Opens the outputs (see Outputs above). Throws RunFileError; a file it made is removed again.
    void open_outputs();
    // Removes the leftovers of saves beside each medium; after open_outputs. Returns a line for each left because
    // its file system keeps no marks.
    [[nodiscard]] std::vector<std::string> remove_stale_saves() const;
    std::FILE* trace() const { return trace_.stream(); }

    // Saves the medium with `fill`; "" or a line that names the option.
    [[nodiscard]] std::string save_nand(const std::function<bool(int fd)>& fill);
    [[nodiscard]] std::string save_sd(const std::function<bool(int fd)>& fill);
    // Closes the trace; "" or a line that names the option.
    [[nodiscard]] std::string close_trace();
    // Writes `record` to the --json file and closes it; "" or a line that names the option.
    [[nodiscard]] std::string write_json(const std::string& record);

private:
    RunPaths paths_;
    MediumFile nand_, sd_;
    OutputFile json_, trace_;
    std::FILE* json_through_ = nullptr;  // the standard stream an output is written through, or null
    std::FILE* trace_through_ = nullptr;
};

}  // namespace sim
