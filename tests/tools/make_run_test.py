#!/usr/bin/env python3
"""`make run` as a user runs it, on this build, its media kept in a folder of the test's own: the last line names
the simulator's status and the media the run kept, and after a usage error says that nothing ran; media that
another run holds stop it with nothing removed.

    make_run_test.py SOURCE_DIR BUILD_DIR
"""

import contextlib
import fcntl
import io
import os
import signal
import subprocess
import sys
import types
import unittest

import scratch_folder

SOURCE_DIR, BUILD_DIR = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
SCRATCH = scratch_folder.make("make-run-test-")
NAND, CARD = os.path.join(SCRATCH, "nand.bin"), os.path.join(SCRATCH, "card.img")
SIM = os.path.join(BUILD_DIR, "bin", "ramwright-sim")
ELF = os.path.join(BUILD_DIR, "firmware", "ramwright.elf")


def make_run(*settings):
    # as a user runs it, not as a sub-make of the build that runs the tests
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    p = subprocess.run(["make", "-s", "-C", SOURCE_DIR, "run", f"BUILD={BUILD_DIR}", f"RUN_DIR={SCRATCH}", *settings],
                       capture_output=True, text=True, env=env, timeout=600)
    return p.returncode, p.stdout, p.stderr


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
        import remove_run_media
        with open(NAND, "w") as f:
            f.write("the flash of an earlier run\n")
        new = NAND + ".saving-AbC123"
        with open(new, "w") as f:
            f.write("the flash the run saved\n")
        saved = os.open(new, os.O_RDONLY)
        real_flock, saves = remove_run_media.fcntl.flock, [new]

        def flock_after_a_save(fd, op):
            if saves:
                real_flock(saved, fcntl.LOCK_EX)
                os.rename(saves.pop(), NAND)
            real_flock(fd, op)

        try:
            remove_run_media.fcntl = types.SimpleNamespace(flock=flock_after_a_save, LOCK_EX=fcntl.LOCK_EX,
                                                           LOCK_NB=fcntl.LOCK_NB)
            with contextlib.redirect_stdout(io.StringIO()) as out:
                self.assertEqual(remove_run_media.main([NAND]), 1)
            self.assertTrue(out.getvalue().startswith(f"make run: {NAND} is held by process {os.getpid()} ("),
                            out.getvalue())
            self.assertTrue(out.getvalue().endswith("); nothing was removed\n"), out.getvalue())
            with open(NAND) as f:
                self.assertEqual(f.read(), "the flash the run saved\n")
        finally:
            remove_run_media.fcntl = fcntl
            os.close(saved)
            os.remove(NAND)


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
