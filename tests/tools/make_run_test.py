#!/usr/bin/env python3
"""`make run` as a user runs it, on this build, its media kept in a folder of the test's own: the last line names
the media the run kept, and after a usage error says that nothing ran.

    make_run_test.py SOURCE_DIR BUILD_DIR
"""

import os
import subprocess
import sys
import unittest

import scratch_folder

SOURCE_DIR, BUILD_DIR = sys.argv[1], sys.argv[2]
del sys.argv[1:3]
SCRATCH = scratch_folder.make("make-run-test-")


def make_run(*settings):
    # as a user runs it, not as a sub-make of the build that runs the tests
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    p = subprocess.run(["make", "-s", "-C", SOURCE_DIR, "run", f"BUILD={BUILD_DIR}", f"RUN_DIR={SCRATCH}", *settings],
                       capture_output=True, text=True, env=env, timeout=600)
    return p.returncode, p.stdout, p.stderr


class LastLine(unittest.TestCase):
    def test_names_the_kept_flash_or_says_that_nothing_ran(self):
        nand = os.path.join(SCRATCH, "nand.bin")
        sim = os.path.join(BUILD_DIR, "bin", "ramwright-sim")
        elf = os.path.join(BUILD_DIR, "firmware", "ramwright.elf")
        for what, settings, status, last, kept in (
                ("a run", (), 0, f"make run: kept {nand}; to continue: {sim} --nand {nand} {elf}", True),
                ("a usage error", ("RUN_BAD_BLOCKS=5000",), 2,
                 "make run: nothing ran: ramwright-sim refused the command above", False)):
            with self.subTest(what):
                rc, out, err = make_run(*settings)
                self.assertEqual(rc, status, err)
                self.assertEqual(out.splitlines()[-1], last)
                self.assertEqual(os.path.exists(nand), kept)


if __name__ == "__main__":
    scratch_folder.run_tests(SCRATCH)
