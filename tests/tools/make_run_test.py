#!/usr/bin/env python3
"""`make run` as a user runs it, on this build, its media kept in a folder of the test's own: the last line names
the simulator's status and the media the run kept, with the command to continue only when it kept every medium that
command names, and after a usage error (a CPU that cannot be made too) says that nothing ran; a medium the run never
saved (interrupted, a failed save) is not kept; a save's leftover is named with its size and removed by the next run;
media that another run holds stop it with nothing removed; of two runs at once, the one refused names the other and
keeps nothing, until the first has printed its last line.

    make_run_test.py SOURCE_DIR BUILD_DIR
"""

import contextlib
import fcntl
import hashlib
import io
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import types
import unittest

import scratch_folder

SOURCE_DIR, BUILD_DIR = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
SCRATCH = scratch_folder.make("make-run-test-")
NAND, CARD = os.path.join(SCRATCH, "nand.bin"), os.path.join(SCRATCH, "card.img")
SIM = os.path.join(BUILD_DIR, "bin", "ramwright-sim")
ELF = os.path.join(BUILD_DIR, "firmware", "ramwright.elf")
# the flash and a card on SD host 0, booted from the card, as SM_HOST=3 gives them, on this build as it is
TWO_MEDIA = f"RUN_MEDIA=--nand {NAND} --boot sd --sd {CARD} --sd-host 0"


def started_make_run(*settings, env=None, memory_mib=None):
    # as a user runs it, not as a sub-make of the build that runs the tests: a job of its own (a process group, as a
    # shell starts one), whom an interrupt from the terminal ends; with `memory_mib`, in that much address space
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")} | (env or {})

    def as_a_job():
        signal.signal(signal.SIGINT, signal.SIG_DFL)
        if memory_mib:
            resource.setrlimit(resource.RLIMIT_AS, (memory_mib << 20, memory_mib << 20))

    return subprocess.Popen(["make", "-s", "-C", SOURCE_DIR, "run", f"BUILD={BUILD_DIR}", f"RUN_DIR={SCRATCH}",
                             *settings], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            start_new_session=True, preexec_fn=as_a_job)


def make_run(*settings, memory_mib=None):
    p = started_make_run(*settings, memory_mib=memory_mib)
    out, err = p.communicate(timeout=600)
    return p.returncode, out, err


def digest(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def state_and_parent(pid):
    """The state letter and the parent's process id of the process `pid`, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        state, parent = f.read().rsplit(")", 1)[1].split()[:2]
    return state, int(parent)


def stopped_simulator(make):
    """The process id of the simulator of `make`, a make run, once it has stopped itself (RAMWRIGHT_SIM_PAUSE), after
    the build; a make run that ends first (its build failed, say) fails the test with what it printed."""
    return stopped(make, "simulator", lambda args: args[0] == os.fsencode(SIM) and b"--bad-blocks" in args)


def stopped_runner(make):
    """The process id of tools/fresh_run.py of `make`, a make run, once it has stopped itself (RAMWRIGHT_RUN_PAUSE)."""
    return stopped(make, "fresh_run.py",
                   lambda args: args[1:2] == [b"tools/fresh_run.py"] and os.fsencode(NAND) in args)


def stopped(make, what, is_it):
    """The process id of a stopped process whose command line (its words, as bytes) `is_it`, once `make`, a make run,
    has one; a make run that ends first fails the test with what it printed."""
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        if make.poll() is not None:
            out, err = make.communicate()
            raise AssertionError(f"make run ended with status {make.returncode} before its {what} stopped:\n"
                                 f"{out}{err}")
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
                halted = state_and_parent(pid)[0] == "T"
            except OSError:
                continue
            if is_it(args) and halted:
                return int(pid)
        time.sleep(0.05)
    raise AssertionError(f"make run's {what} never stopped")


class LastLine(unittest.TestCase):
    def test_names_the_status_and_the_kept_flash_or_says_that_nothing_ran(self):
        # A CPU that cannot be made (its engine's translation buffer alone takes 1 GiB: in 512 MiB that fails, in 1200
        # MiB the DRAM it maps next) ends the simulator before it makes a file: its folder's time is as it was, and
        # nothing ran.
        refused = "make run: nothing ran: ramwright-sim refused the command above (status 3)"
        for what, settings, memory_mib, status, last, kept in (
                ("a run", (), None, 0,
                 f"make run: ramwright-sim exited with status 0; kept {NAND}; to continue: {SIM} --nand {NAND} {ELF}",
                 [NAND]),
                ("a run that fails", ("RUN_BAD_BLOCKS=0",), None, 2,
                 f"make run: ramwright-sim exited with status 1; kept {NAND}; to continue: {SIM} --nand {NAND} {ELF}",
                 [NAND]),
                ("a run on the flash and a fresh card, which fails", (TWO_MEDIA,), None, 2,
                 f"make run: ramwright-sim exited with status 1; kept {NAND} and {CARD}; to continue: {SIM} --nand "
                 f"{NAND} --boot sd --sd {CARD} --sd-host 0 {ELF}", [NAND, CARD]),
                ("a usage error", ("RUN_BAD_BLOCKS=5000",), None, 2, refused, []),
                ("no room for the CPU's translation buffer", (TWO_MEDIA,), 512, 2, refused, []),
                ("no room for the CPU's memory", (TWO_MEDIA,), 1200, 2, refused, [])):
            with self.subTest(what):
                rc, out, err = make_run(*settings, memory_mib=memory_mib)
                self.assertEqual(rc, status, err)
                self.assertEqual(out.splitlines()[-1], last)
                self.assertEqual([p for p in (NAND, CARD) if os.path.exists(p)], kept)


    def test_a_medium_the_run_never_saved_is_removed_and_not_kept(self):
        # A simulator that an interrupt ends leaves a medium it made as it made it, empty; one whose save fails
        # removes it. The flash is saved before the card: a run interrupted between the two gives no command to
        # continue, which would start on a fresh card.
        for what, settings, pause, status, last, left in (
                ("interrupted before its save", (), "take-opened", -signal.SIGINT,
                 "make run: ramwright-sim exited with status 130; no medium was kept", []),
                ("interrupted between the saves of the flash and the card", (TWO_MEDIA,), "save-renamed",
                 -signal.SIGINT, f"make run: ramwright-sim exited with status 130; kept {NAND}; {CARD} was not kept "
                                 f"(the run did not save it), so there is nothing to continue on", [NAND]),
                ("a save that finds no room", (), None, 2,
                 "make run: ramwright-sim exited with status 3; no medium was kept", [])):
            with self.subTest(what):
                if not pause:  # the last row: the run folder a small file system of its own for the rest of the test
                    scratch_folder.mount(self, "-t", "tmpfs", "-o", "size=64k", "tmpfs", SCRATCH)
                make = started_make_run(*settings, env={"RAMWRIGHT_SIM_PAUSE": pause} if pause else None)
                if pause:
                    sim = stopped_simulator(make)
                    os.killpg(make.pid, signal.SIGINT)  # an interrupt from the terminal, to make's whole job
                    os.kill(sim, signal.SIGCONT)
                out, err = make.communicate(timeout=600)
                self.assertEqual(make.returncode, status, err)
                self.assertEqual(out.splitlines()[-1], last)
                self.assertEqual([p for p in (NAND, CARD) if os.path.exists(p)], left)


class HeldMedia(unittest.TestCase):
    def test_a_medium_another_run_holds_is_named_and_nothing_is_removed(self):
        # Either medium held: no medium is removed, the one named before a held one included.
        for what, held, other, option in (("the flash", NAND, CARD, "--nand"), ("the card", CARD, NAND, "--sd")):
            with self.subTest(what):
                if os.path.exists(held):
                    os.remove(held)
                with open(other, "w") as f:
                    f.write("a medium of an earlier run\n")
                # a run on that medium alone, stopped while it holds it
                args = ["--max-seconds", "0.001", option, held, ELF]
                holder = subprocess.Popen([SIM, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                          env=dict(os.environ, RAMWRIGHT_SIM_PAUSE="save-written"))
                try:
                    _, st = os.waitpid(holder.pid, os.WUNTRACED)
                    self.assertTrue(os.WIFSTOPPED(st), st)
                    medium = os.stat(held)
                    rc, out, err = make_run()
                    self.assertEqual(rc, 2, err)
                    self.assertEqual(out.splitlines()[-1], f"make run: {held} is held by process {holder.pid} "
                                                           f"({SIM} {' '.join(args)}); nothing was removed")
                    self.assertEqual(os.stat(held).st_ino, medium.st_ino)
                    with open(other) as f:
                        self.assertEqual(f.read(), "a medium of an earlier run\n")
                finally:
                    holder.send_signal(signal.SIGKILL)
                    holder.wait()

    def test_a_flash_a_save_puts_in_place_while_it_is_locked_is_locked_again(self):
        # A run saves while the old flash is being locked: its new file, locked, takes the name, and the old one is
        # let go. The lock taken on the old file holds nothing: the new one is named, and nothing is removed.
        sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
        import fresh_run
        with open(NAND, "w") as f:
            f.write("the flash of an earlier run\n")
        new = NAND + ".saving-AbC123"
        with open(new, "w") as f:
            f.write("the flash the run saved\n")
        saved = os.open(new, os.O_RDONLY)
        real_flock, saves = fresh_run.fcntl.flock, [new]

        def flock_after_a_save(fd, op):
            if saves:
                real_flock(saved, fcntl.LOCK_EX)
                os.rename(saves.pop(), NAND)
            real_flock(fd, op)

        try:
            fresh_run.fcntl = types.SimpleNamespace(flock=flock_after_a_save, LOCK_EX=fcntl.LOCK_EX,
                                                    LOCK_NB=fcntl.LOCK_NB)
            with contextlib.redirect_stdout(io.StringIO()) as out:
                self.assertEqual(fresh_run.main([NAND]), 1)
            self.assertTrue(out.getvalue().startswith(f"make run: {NAND} is held by process {os.getpid()} ("),
                            out.getvalue())
            self.assertTrue(out.getvalue().endswith("); nothing was removed\n"), out.getvalue())
            with open(NAND) as f:
                self.assertEqual(f.read(), "the flash the run saved\n")
        finally:
            fresh_run.fcntl = fcntl
            os.close(saved)
            os.remove(NAND)


    def test_a_flash_another_run_made_after_the_removal_is_not_kept(self):
        # Another run makes the flash and ends between the removal and the start; the simulator is refused.
        sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
        import fresh_run
        real_remove = fresh_run.remove

        def remove_then_another_run(paths):
            status = real_remove(paths)
            with open(NAND, "w") as f:
                f.write("the flash of another run\n")
            return status

        try:
            fresh_run.remove = remove_then_another_run
            with contextlib.redirect_stdout(io.StringIO()) as out:
                self.assertEqual(fresh_run.main([NAND, "--", SIM, "--nand", NAND, "--bad-blocks", "5000", ELF]), 3)
            self.assertEqual(out.getvalue().splitlines()[-1],
                             "make run: nothing ran: ramwright-sim refused the command above (status 3)")
        finally:
            fresh_run.remove = real_remove
            os.remove(NAND)


class AtOnce(unittest.TestCase):
    """A make run whose simulator stands still, holding the run folder and, once let go, about to lock the flash it
    made (RAMWRIGHT_SIM_PAUSE=take-opened), and another run at that moment."""

    def setUp(self):
        self.first = started_make_run(env={"RAMWRIGHT_SIM_PAUSE": "take-opened"})
        self.addCleanup(self.first.communicate, timeout=600)
        self.sim = stopped_simulator(self.first)
        self.addCleanup(self.let_go)
        self.runner = state_and_parent(self.sim)[1]  # the process that holds the run folder

    def let_go(self):
        with contextlib.suppress(ProcessLookupError):
            os.kill(self.sim, signal.SIGCONT)

    def test_a_second_make_run_names_the_first_and_removes_nothing(self):
        flash = os.stat(NAND)
        rc, out, err = make_run()
        self.assertEqual(rc, 2, err)
        last = out.splitlines()[-1]
        self.assertTrue(last.startswith(f"make run: {SCRATCH} is held by process {self.runner} ("), last)
        self.assertTrue(last.endswith(f" -- {SIM} --nand {NAND} --bad-blocks 1,4,9,75,2040 {ELF}); "
                                      "nothing was removed"), last)
        self.assertEqual(os.stat(NAND).st_ino, flash.st_ino)
        self.let_go()
        out, err = self.first.communicate(timeout=600)
        self.assertEqual((self.first.returncode, out.splitlines()[-1]),
                         (0, f"make run: ramwright-sim exited with status 0; kept {NAND}; to continue: {SIM} --nand "
                             f"{NAND} {ELF}"), err)

    def test_a_run_that_takes_the_flash_first_is_named_and_nothing_is_kept(self):
        # a run started by hand on the flash the make run made, stopped while it holds it
        args = ["--max-seconds", "0.001", "--nand", NAND, ELF]
        holder = subprocess.Popen([SIM, *args], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env=dict(os.environ, RAMWRIGHT_SIM_PAUSE="save-written"))
        try:
            _, st = os.waitpid(holder.pid, os.WUNTRACED)
            self.assertTrue(os.WIFSTOPPED(st), st)
            flash = os.stat(NAND)  # empty, never saved: it stays while that run holds it
            self.let_go()
            out, err = self.first.communicate(timeout=600)
            self.assertEqual(self.first.returncode, 2, err)
            self.assertIn(f"--nand: {NAND}: another run holds it", err)
            self.assertEqual(out.splitlines()[-1], f"make run: nothing ran: ramwright-sim refused the command above "
                                                   f"(status 3); {NAND} is held by process {holder.pid} ({SIM} "
                                                   f"{' '.join(args)})")
            self.assertEqual(os.stat(NAND).st_ino, flash.st_ino)
        finally:
            holder.send_signal(signal.SIGKILL)
            holder.wait()


class AtTheEnd(unittest.TestCase):
    def test_a_second_make_run_before_the_first_s_last_line_is_refused_and_the_flash_stays(self):
        # the first run's simulator has saved the flash and ended, its last line not printed yet
        first = started_make_run(env={"RAMWRIGHT_RUN_PAUSE": "command-ended"})
        runner = stopped_runner(first)
        try:
            flash = os.stat(NAND).st_ino, digest(NAND)
            rc, out, err = make_run()
            self.assertEqual(rc, 2, err)
            last = out.splitlines()[-1]
            self.assertTrue(last.startswith(f"make run: {SCRATCH} is held by process {runner} ("), last)
            self.assertTrue(last.endswith("; nothing was removed"), last)
        finally:
            os.kill(runner, signal.SIGCONT)
            out, err = first.communicate(timeout=600)
        self.assertEqual((first.returncode, out.splitlines()[-1]),
                         (0, f"make run: ramwright-sim exited with status 0; kept {NAND}; to continue: {SIM} --nand "
                             f"{NAND} {ELF}"), err)
        self.assertEqual((os.stat(NAND).st_ino, digest(NAND)), flash)


def marked(path, name=None, value=None):
    """Gives `path`, made a file where it is not there, the mark a save gives its new file under the last name `name`
    (its own by default), or the mark `value`."""
    if not os.path.exists(path):
        with open(path, "wb") as f:
            f.write(b"the bytes of a save\n")
    st = os.stat(path)
    os.setxattr(path, "user.ramwright-sim.save",
                value or os.fsencode(f"dev={st.st_dev} ino={st.st_ino} name={name or os.path.basename(path)}"))


class LeftoverNames(unittest.TestCase):
    def test_a_save_killed_before_its_exchange_is_named_and_the_next_run_removes_it(self):
        make = started_make_run(env={"RAMWRIGHT_SIM_PAUSE": "save-written"})
        os.kill(stopped_simulator(make), signal.SIGKILL)
        out, err = make.communicate(timeout=600)
        [left] = [os.path.join(SCRATCH, n) for n in os.listdir(SCRATCH) if n.startswith("nand.bin.saving-")]
        self.assertEqual((make.returncode, out.splitlines()[-1]),
                         (2, f"make run: ramwright-sim exited with status 137; no medium was kept; an interrupted save "
                             f"left {left} ({os.path.getsize(left)} bytes), which the next make run removes"), err)
        self.assertGreater(os.path.getsize(left), 0)
        # removed by make run itself: this simulator is refused before it takes the flash
        rc, out, err = make_run("RUN_BAD_BLOCKS=5000")
        self.assertEqual((rc, out.splitlines()[-1]),
                         (2, "make run: nothing ran: ramwright-sim refused the command above (status 3)"), err)
        self.assertFalse(os.path.lexists(left))

    def test_only_a_file_the_simulator_would_remove_is_a_leftover(self):
        # fresh_run's rule against the files that a person, a copy or a rename make of a save's name or mark
        sys.path.insert(0, os.path.join(SOURCE_DIR, "tools"))
        import fresh_run
        save = "nand.bin.saving-AbC123"
        for what, name, how, leftover in (
                ("a save's new file", save, "marked", True),
                ("a save's new file beside the card", "card.img.saving-AbC123", "marked", True),
                ("a person's file of that name", save, "not marked", False),
                ("the mark of older runs", save, "marked 1", False),
                ("a copy of a leftover", save, "copied", False),
                ("a leftover renamed", save, "renamed", False),
                ("a leftover with another name too", save, "linked", False),
                ("a leftover a process holds", save, "held", False),
                ("a folder", save, "folder", False),
                ("a symbolic link to a leftover", save, "symbolic link", False),
                ("five characters", "nand.bin.saving-AbC12", "marked", False),
                ("seven characters", "nand.bin.saving-AbC1234", "marked", False),
                ("a letter outside ASCII", "nand.bin.saving-AbC12\u00e9", "marked", False),
                ("another medium's name", "nand.img.saving-AbC123", "marked", False)):
            with self.subTest(what), contextlib.ExitStack() as stack:
                d = tempfile.mkdtemp(dir=SCRATCH)
                path, elsewhere = os.path.join(d, name), os.path.join(d, "elsewhere")
                if how in ("marked", "linked", "held"):
                    marked(path)
                elif how == "not marked":
                    with open(path, "w") as f:
                        f.write("my notes\n")
                elif how == "marked 1":
                    marked(path, value=b"1")
                elif how == "copied":
                    marked(elsewhere, name)
                    shutil.copy2(elsewhere, path)  # the mark too
                elif how == "renamed":
                    marked(os.path.join(d, "nand.bin.saving-XyZ789"))
                    os.rename(os.path.join(d, "nand.bin.saving-XyZ789"), path)
                elif how == "folder":
                    os.mkdir(path)
                    marked(path)
                elif how == "symbolic link":
                    marked(elsewhere, name)
                    os.symlink("elsewhere", path)
                if how == "linked":
                    os.link(path, elsewhere)
                if how == "held":
                    holder = stack.enter_context(open(path))
                    fcntl.flock(holder, fcntl.LOCK_EX)
                self.assertEqual(list(fresh_run.leftovers([os.path.join(d, "nand.bin"), os.path.join(d, "card.img")])),
                                 [(path, os.path.getsize(path))] if leftover else [])

    def test_a_persons_file_named_like_a_saves_leftover_stays(self):
        # No run made it (it carries no save's mark), so no run removes it.
        mine = NAND + ".saving-before"
        with open(mine, "w") as f:
            f.write("my notes\n")
        try:
            rc, out, err = make_run()
            self.assertEqual(rc, 0, err)
            with open(mine) as f:
                self.assertEqual(f.read(), "my notes\n")
        finally:
            with contextlib.suppress(FileNotFoundError):
                os.remove(mine)


if __name__ == "__main__":
    scratch_folder.run_tests(SCRATCH)
