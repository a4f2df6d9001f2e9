#!/usr/bin/env python3
"""tools/install-deps.sh against a stand-in package database: one query for all packages, and exactly the
missing ones installed."""

import os
import stat
import subprocess
import tempfile
import unittest

import scratch_folder

SCRATCH = scratch_folder.make("install-deps-test-")
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "install-deps.sh")

# dpkg-query -W -f='${Package} ${Status}\n' NAME...: a line for each package the database knows, status 1 when
# it knows one of them not at all. Every call is logged.
DPKG_QUERY = """#!/bin/sh
echo "dpkg-query $*" | tr '\n' ' ' >> "$LOG"; echo >> "$LOG"
shift 2
rc=0
for p in "$@"; do
  case " $UNKNOWN " in *" $p "*) echo "dpkg-query: no packages found matching $p" >&2; rc=1; continue;; esac
  case " $REMOVED " in *" $p "*) echo "$p deinstall ok config-files"; continue;; esac
  echo "$p install ok installed"
done
exit $rc
"""
LOGGER = '#!/bin/sh\necho "$(basename "$0") $*" >> "$LOG"\n'


class InstallDeps(unittest.TestCase):
    def run_script(self, unknown="", removed=""):
        d = tempfile.mkdtemp(dir=SCRATCH)
        for name, text in (("dpkg-query", DPKG_QUERY), ("apt-get", LOGGER), ("id", '#!/bin/sh\necho 0\n')):
            path = os.path.join(d, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, stat.S_IRWXU)
        log = os.path.join(d, "log")
        env = dict(os.environ, PATH=d + os.pathsep + os.environ["PATH"], LOG=log, UNKNOWN=unknown, REMOVED=removed)
        p = subprocess.run(["bash", SCRIPT], env=env, capture_output=True, text=True)
        with open(log) as f:
            return p.returncode, f.read().splitlines()

    def test_one_query_then_only_the_missing_packages(self):
        for what, unknown, removed, installs in (
                ("all installed", "", "", None),
                ("one unknown, one removed", "libunicorn-dev", "ninja-build", "libunicorn-dev ninja-build")):
            with self.subTest(what):
                rc, calls = self.run_script(unknown, removed)
                self.assertEqual(rc, 0, calls)
                queries = [c for c in calls if c.startswith("dpkg-query")]
                self.assertEqual(len(queries), 1, calls)
                self.assertIn("gcc-arm-none-eabi", queries[0])
                installs_made = [c for c in calls if c.startswith("apt-get") and " install " in c]
                if installs is None:
                    self.assertEqual(installs_made, [])
                else:
                    self.assertEqual(len(installs_made), 1, calls)
                    self.assertTrue(installs_made[0].endswith(" " + installs), installs_made[0])


if __name__ == "__main__":
    scratch_folder.run_tests(SCRATCH)
