#!/usr/bin/env python3
"""`make run` as a user runs it, on this build, its media kept in a folder of the test's own: the last line names
the simulator's status and the media the run kept, and after a usage error says that nothing ran; a medium the run
never saved (interrupted, a failed save) is not kept; media that another run holds stop it with nothing removed; of
two runs at once, the one refused names the other and keeps nothing.

    make_run_test.py SOURCE_DIR BUILD_DIR
"""

import contextlib
import fcntl
import io
import os
import signal
import subprocess
import sys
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


def started_make_run(*settings, env=None):
    # as a user runs it, not as a sub-make of the build that runs the tests: a job of its own (a process group, as a
    # shell starts one), whom an interrupt from the terminal ends
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")} | (env or {})
    return subprocess.Popen(["make", "-s", "-C", SOURCE_DIR, "run", f"BUILD={BUILD_DIR}", f"RUN_DIR={SCRATCH}",
                             *settings], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            start_new_session=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def make_run(*settings):
    p = started_make_run(*settings)
    out, err = p.communicate(timeout=600)
    return p.returncode, out, err


def state_and_parent(pid):
    """The state letter and the parent's process id of the process `pid`, from /proc/PID/stat."""
    with open(f"/proc/{pid}/stat") as f:
        state, parent = f.read().rsplit(")", 1)[1].split()[:2]
    return state, int(parent)


def stopped_simulator(make):
    """The process id of the simulator of `make`, a make run, once it has stopped itself (RAMWRIGHT_SIM_PAUSE), after
    the build; a make run that ends first (its build failed, say) fails the test with what it printed."""
    deadline = time.monotonic() + 600
    while time.monotonic() < deadline:
        if make.poll() is not None:
            out, err = make.communicate()
            raise AssertionError(f"make run ended with status {make.returncode} before its simulator stopped:\n"
                                 f"{out}{err}")
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    args = f.read().split(b"\0")
                stopped = state_and_parent(pid)[0] == "T"
            except OSError:
                continue
            if args[0] == os.fsencode(SIM) and b"--bad-blocks" in args and stopped:
                return int(pid)
        time.sleep(0.05)
    raise AssertionError("make run's simulator never stopped")


class LastLine(unittest.TestCase):
    def test_names_the_status_and_the_kept_flash_or_says_that_nothing_ran(self):
        for what, settings, status, last, kept in (
                ("a run", (), 0,
                 f"make run: ramwright-sim exited with status 0; kept {NAND}; to continue: {SIM} --nand {NAND} {ELF}",
                 True),
                ("a run that fails", ("RUN_BAD_BLOCKS=0",), 2,
                 f"make run: ramwright-sim exited with status 1; kept {NAND}; to continue: {SIM} --nand {NAND} {ELF}",
                 True),
                ("a usage error", ("RUN_BAD_BLOCKS=5000",), 2,
                 "make run: nothing ran: ramwright-sim refused the command above (status 3)", False)):
            with self.subTest(what):
                rc, out, err = make_run(*settings)
                self.assertEqual(rc, status, err)
                self.assertEqual(out.splitlines()[-1], last)
                self.assertEqual(os.path.exists(NAND), kept)


    def test_a_medium_the_run_never_saved_is_removed_and_not_kept(self):
        # A simulator that an interrupt ends leaves a medium it made as it made it, empty; one whose save fails
        # removes it. The flash is saved before the card.
        two_media = f"RUN_MEDIA=--nand {NAND} --boot sd --sd {CARD} --sd-host 0"
        for what, settings, pause, status, last, left in (
                ("interrupted before its save", (), "take-opened", -signal.SIGINT,
                 "make run: ramwright-sim exited with status 130; no medium was kept", []),
                ("interrupted between the saves of the flash and the card", (two_media,), "save-renamed",
                 -signal.SIGINT, f"make run: ramwright-sim exited with status 130; kept {NAND}; to continue: {SIM} "
                                 f"--nand {NAND} --boot sd --sd {CARD} --sd-host 0 {ELF}", [NAND]),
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


class LeftoverNames(unittest.TestCase):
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
