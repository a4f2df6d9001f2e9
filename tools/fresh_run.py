#!/usr/bin/env python3
"""fresh_run: removes the media files that `make run` starts afresh, unless a run holds one of them; with a
COMMAND, runs the simulator on fresh media and names what the run did.

    fresh_run.py FILE... [-- COMMAND...]

ramwright-sim holds an exclusive flock on each --nand and --sd file while it runs; this takes the same lock on
every FILE that exists before it removes any. When another process holds one, it prints one line that names the
file and the process (its id and command line, from /proc/locks) and removes nothing. With the FILEs it removes the
leftovers of saves beside them: the new file that a save killed before its end leaves, FILE.saving-XXXXXX with the
save's mark, which the simulator itself removes when it next takes FILE (leftovers(), the simulator's rule).

With COMMAND (the simulator's, with FILEs as its media), it first takes a flock on the folder of each FILE and holds
it to its last line, so that a second make run on that folder at once is refused the same way ("FOLDER is held by"
this process), removing nothing. It then removes the FILEs, prints COMMAND, runs it and ends with one line:
  make run: ramwright-sim exited with status S; kept FILE [and FILE][LEFT]; to continue: COMMAND without --bad-blocks
  make run: ramwright-sim exited with status S; kept FILE; FILE was not kept (the run did not save it), so there is
    nothing to continue on[LEFT]
  make run: nothing ran: ramwright-sim refused the command above (status 3)[; FILE is held by PROCESS][LEFT]
  make run: ramwright-sim exited with status S; no medium was kept[LEFT]
LEFT, when a save's leftover is beside a FILE (a simulator killed while it saved): "; an interrupted save left
FILE.saving-XXXXXX (N bytes), which the next make run removes", each leftover named with its size.
A FILE is kept when this run made it: not there when COMMAND started, there at its end with content, and held by no
other process. One left empty (a simulator that an interrupt or a kill ends leaves the file it made at its start as
it made it: the run never saved it) is removed when no other process holds it, under the same lock, and not kept.
The command to continue is given only when every FILE that COMMAND names was kept: one it names and this run did not
keep (a run interrupted between the saves of the flash and the card) would be started afresh by it, so the line
names that FILE instead (or the process that holds it) and gives no command. After status 3 with nothing kept, the
line says that nothing ran when COMMAND made no FILE (the time of its folder is as it was) or another run holds one,
and names each FILE that another run holds: a run of ramwright-sim started by hand may take a medium between the
removal and the start, and COMMAND is then refused. A simulator that made a medium and ended with status 3, none
held by another (a save that failed: it removes the file it never saved itself), ran: its line is the last one
above. An interrupt (SIGINT, SIGQUIT) reaches COMMAND and not this process, which still ends with its line.

A test hook, not an option: RAMWRIGHT_RUN_PAUSE stops this process at a named point (pause_at()).

Exit status: without COMMAND 0 when every FILE is gone; with COMMAND, COMMAND's (128 + N when signal N ended it);
1 when a FILE or a folder is held, 2 when one cannot be removed or locked.
"""

import fcntl
import itertools
import os
import re
import signal
import stat
import subprocess
import sys

INTERRUPTS = (signal.SIGINT, signal.SIGQUIT)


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


# The simulator's rule for a save's leftover, which it removes when it next takes the medium beside it
# (remove_stale_saves and mark_value in sim/run_files.cpp), and the one place this file keeps it: a regular file in
# the medium's folder under the name a save gives its new file, MEDIUM.saving- and six ASCII letters or digits (MEDIUM
# the medium's last name), that carries the save's mark with the value "dev=D ino=I name=N" (the file's own device and
# inode in decimal, as stat gives them, and its last name), has no other name, and is held by no process. A person's
# file of that name has no mark; a copy of a leftover is another file and a leftover renamed has another name, so the
# mark names neither; the mark of older runs ("1") names no file.
SAVE_MARK = "user.ramwright-sim.save"


def leftovers(paths):
    """Yields (path, size) of each save's leftover beside the media `paths`, by the simulator's rule above, while it
    holds the leftover's lock (a live save holds its new file locked from the moment it is made): a caller that removes
    it removes what it was told of."""
    for medium in paths:
        folder, base = os.path.split(medium)
        try:
            names = sorted(os.listdir(folder or "."))
        except OSError:
            continue
        for name in names:
            if not re.fullmatch(re.escape(base) + r"\.saving-[A-Za-z0-9]{6}", name):
                continue
            path = os.path.join(folder, name)
            try:
                fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
            except OSError:
                continue
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                st, named = os.fstat(fd), os.lstat(path)
                mark = os.fsencode(f"dev={st.st_dev} ino={st.st_ino} name=") + os.fsencode(name)
                leftover = (stat.S_ISREG(st.st_mode) and st.st_nlink == 1 and
                            (named.st_dev, named.st_ino) == (st.st_dev, st.st_ino) and
                            os.getxattr(fd, SAVE_MARK) == mark)
            except OSError:  # held (BlockingIOError), gone, or without a mark
                leftover = False
            try:
                if leftover:
                    yield path, st.st_size
            finally:
                os.close(fd)


class Held(Exception):
    """A FILE or folder `path` that another process holds: "PATH is held by PROCESS" (holder())."""

    def __init__(self, path, fd):
        super().__init__(f"{path} is held by {holder(os.fstat(fd))}")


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
            locked, named = os.fstat(fd), os.stat(path)
            if (locked.st_dev, locked.st_ino) == (named.st_dev, named.st_ino):
                return fd
        except BlockingIOError:
            refused = Held(path, fd)
            os.close(fd)
            raise refused
        except FileNotFoundError:
            pass
        os.close(fd)


def remove(paths):
    """Removes the files `paths` and the saves' leftovers beside them (leftovers()) unless a run holds one of the
    files; prints one line when it does not. Returns the exit status."""
    locks = []  # descriptors that keep the locks until the files are gone
    try:
        for path in paths:
            fd = take(path)
            if fd is not None:
                locks.append(fd)
    except Held as e:
        print(f"make run: {e}; nothing was removed")
        return 1
    except OSError as e:
        print(f"make run: cannot remove {e.filename}: {e.strerror}")
        return 2
    try:
        # the leftovers looked for once the files are gone, each removed while it is held
        for path in itertools.chain(paths, (left for left, _ in leftovers(paths))):
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
            except OSError as e:
                print(f"make run: cannot remove {path}: {e.strerror}")
                return 2
        return 0
    finally:
        for fd in locks:
            os.close(fd)


def held(path):
    """Held when another process holds the file `path` leads to, else None (also when it cannot be opened)."""
    try:
        fd = take(path)
    except Held as e:
        return e
    except OSError:
        return None
    if fd is not None:
        os.close(fd)
    return None


def wait(command):
    """Runs `command` with this process's standard streams; its exit status, 128 + N when signal N ended it."""
    try:
        status = subprocess.call(command)
    except OSError as e:
        print(f"make run: cannot run {command[0]}: {e.strerror}", file=sys.stderr)
        return 127
    return 128 - status if status < 0 else status


def folder_times(paths):
    """The modification times of the folders of `paths`, None when one cannot be read. A name made or removed in a
    folder moves its time on: a simulator that made a medium and removed it again (a save that failed) leaves its
    folder's time another, though the file is gone; one refused before it made a file leaves it as it was."""
    try:
        return [os.stat(os.path.dirname(p) or ".").st_mtime_ns for p in paths]
    except OSError:
        return None


def kept_of(made):
    """The media of `made` (not there when the run started) that it kept: each a file with content that no other
    process holds. An empty one the run never saved (a simulator that a signal ends leaves the file it made at its
    start as it made it) is removed, under its lock as the old media are (take()), and not kept."""
    kept = []
    for path in made:
        try:
            fd = take(path)
        except (Held, OSError):
            continue
        if fd is None:
            continue
        try:
            st = os.fstat(fd)
            if stat.S_ISREG(st.st_mode) and st.st_size > 0:
                kept.append(path)
            elif stat.S_ISREG(st.st_mode):
                os.unlink(path)
        except OSError:
            pass
        finally:
            os.close(fd)
    return kept


def last_line(paths, command, status, kept, made_any):
    """The line that ends a run of `command` that ended with `status`: the media it `kept`, and the command that goes
    on with them only when they are every medium of `paths` that `command` names (one it names and did not keep, it
    would start afresh: that one is named instead); or, after a refusal (status 3, and `made_any` False: the run made
    no medium; or one that another run holds), what another run holds. With `made_any` None (not known) a run is not
    said to have been refused unless another run holds a medium. Each save's leftover beside the media is named with
    its size: the next make run removes it (remove())."""
    sim = os.path.basename(command[0])
    left = [f"{path} ({size} bytes)" for path, size in leftovers(paths)]
    left = f"; an interrupted save left {' and '.join(left)}, which the next make run removes" if left else ""
    if kept:
        line = f"make run: {sim} exited with status {status}; kept {' and '.join(kept)}"
        lost = [path for path in paths if path in command and path not in kept]
        if lost:
            why = [str(h) if (h := held(path)) else f"{path} was not kept (the run did not save it)" for path in lost]
            return f"{line}; {'; '.join(why)}, so there is nothing to continue on{left}"
        resumed = list(command)
        if "--bad-blocks" in resumed:  # factory-bad blocks are made on a fresh medium only
            at = resumed.index("--bad-blocks")
            del resumed[at:at + 2]
        return f"{line}{left}; to continue: {' '.join(resumed)}"
    holders = "".join(f"; {h}" for h in map(held, paths) if h)
    if status == 3 and (holders or made_any is False):
        return f"make run: nothing ran: {sim} refused the command above (status 3){holders}{left}"
    return f"make run: {sim} exited with status {status}; no medium was kept{left}"


def pause_at(point):
    """A test hook, not an option, in the manner of the simulator's RAMWRIGHT_SIM_PAUSE: with RAMWRIGHT_RUN_PAUSE set to
    the name of a point, or to several separated by commas, this process stops itself (SIGSTOP) when it passes it, so
    that a test can act while it stands there and then let it go on (SIGCONT). The one point: command-ended, COMMAND
    ended and its last line not printed yet, the folders still held."""
    if point in os.environ.get("RAMWRIGHT_RUN_PAUSE", "").split(","):
        os.kill(os.getpid(), signal.SIGSTOP)


def run(paths, command):
    """Removes the media `paths`, runs `command` on fresh ones and names what it left, the folders of `paths` held
    throughout. Returns the exit status."""
    folders = []  # descriptors that hold the folders to the end
    try:
        for folder in dict.fromkeys(os.path.dirname(p) or "." for p in paths):
            fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            folders.append(fd)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                raise Held(folder, fd) from None
        status = remove(paths)
        if status != 0:
            return status
        print(" ".join(command), flush=True)
        made = [p for p in paths if not os.path.lexists(p)]
        times = folder_times(made)
        # An interrupt from the terminal ends the command and not this process, which still names what the run
        # left; caught, not ignored: the command gets the default action back when it starts.
        quiet = [signal.signal(s, lambda signum, frame: None) for s in INTERRUPTS]
        try:
            status = wait(command)
            pause_at("command-ended")
            after = folder_times(made)
            made_any = None if times is None or after is None else times != after
            print(last_line(paths, command, status, kept_of(made), made_any))
        finally:
            for s, before in zip(INTERRUPTS, quiet):
                signal.signal(s, before)
        return status
    except Held as e:
        print(f"make run: {e}; nothing was removed")
        return 1
    except OSError as e:
        print(f"make run: cannot lock {e.filename}: {e.strerror}")
        return 2
    finally:
        for fd in folders:
            os.close(fd)


def main(args):
    if "--" not in args:
        return remove(args)
    at = args.index("--")
    return run(args[:at], args[at + 1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
