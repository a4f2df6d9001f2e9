#!/usr/bin/env python3
"""remove_run_media: removes the media files that `make run` starts afresh, unless a run holds one of them.

    remove_run_media.py FILE...

ramwright-sim holds an exclusive flock on each --nand and --sd file while it runs; this takes the same lock on
every FILE that exists before it removes any. When another process holds one, it prints one line that names the
file and the process (its id and command line, from /proc/locks) and removes nothing. Exit status: 0 when every
FILE is gone, 1 when one is held, 2 when one cannot be removed.
"""

import fcntl
import os
import sys


def holder(st):
    """The process that holds a flock on the file of `st`, with its command line, as /proc/locks names it."""
    inode = f"{os.major(st.st_dev):02x}:{os.minor(st.st_dev):02x}:{st.st_ino}"
    try:
        with open("/proc/locks") as locks:
            # "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5317050 0 EOF"; a lock still waited for has "->" after "1:"
            pids = [f[4] for f in map(str.split, locks) if len(f) >= 6 and f[1] == "FLOCK" and f[5] == inode]
    except OSError:
        pids = []
    if not pids:
        return "another process"
    try:
        with open(f"/proc/{pids[0]}/cmdline", "rb") as f:
            command = f.read().rstrip(b"\0").replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return f"process {pids[0]}"
    return f"process {pids[0]} ({command})"


class Held(Exception):
    """A FILE that another process holds: the line to print."""


def take(path):
    """A descriptor that holds the lock of the file `path` leads to, or None when it leads to nothing. A run's save
    puts a new file in the old one's place and lets the old one go only then: a lock taken on a file the name no
    longer leads to is taken again on the name. Raises Held, or OSError when the file cannot be opened."""
    while True:
        try:
            fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
        except FileNotFoundError:
            return None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            held, named = os.fstat(fd), os.stat(path)
            if (held.st_dev, held.st_ino) == (named.st_dev, named.st_ino):
                return fd
        except BlockingIOError:
            line = f"make run: {path} is held by {holder(os.fstat(fd))}; nothing was removed"
            os.close(fd)
            raise Held(line)
        except FileNotFoundError:
            pass
        os.close(fd)


def main(paths):
    held = []  # descriptors that keep the locks until the files are gone
    try:
        for path in paths:
            fd = take(path)
            if fd is not None:
                held.append(fd)
    except Held as e:
        print(e)
        return 1
    except OSError as e:
        print(f"make run: cannot remove {e.filename}: {e.strerror}")
        return 2
    for path in paths:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        except OSError as e:
            print(f"make run: cannot remove {path}: {e.strerror}")
            return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
