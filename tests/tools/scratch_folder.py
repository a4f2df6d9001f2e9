"""The scratch folder of a tool test: made under the temp folder (TMPDIR), removed when every test of the file
passed, kept and named when one failed.

    SCRATCH = scratch_folder.make("payload-test-")
    ...
    if __name__ == "__main__":
        scratch_folder.run_tests(SCRATCH)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest


def make(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def snapshot(*paths):
    """Each of `paths` and every name under it with its kind, inode, size and modification time (None when missing):
    equal snapshots show that a run wrote nothing there."""
    out = {}
    for path in paths:
        names = [path]
        if os.path.isdir(path) and not os.path.islink(path):
            names += [os.path.join(top, n) for top, dirs, files in os.walk(path) for n in dirs + files]
        for name in names:
            try:
                st = os.lstat(name)
                out[name] = (st.st_mode, st.st_ino, st.st_size, st.st_mtime_ns)
            except FileNotFoundError:
                out[name] = None
    return out


def mount(test, *args):
    """Runs `mount *args` for the length of `test` (the last of `args` is the mount point, in the scratch folder), or
    skips the test where this machine does not let it mount (not root, no such right in a container)."""
    try:
        p = subprocess.run(["mount", *args], capture_output=True, text=True, timeout=20)
    except OSError as e:
        test.skipTest(f"cannot mount here: {e}")
    if p.returncode != 0:
        test.skipTest(f"cannot mount here: {p.stderr.strip()}")
    test.addCleanup(subprocess.run, ["umount", args[-1]], check=True, timeout=20)


def run_tests(path):
    """Runs the tests of __main__, then removes `path` when they all passed; exits with their status."""
    passed = unittest.main(exit=False).result.wasSuccessful()
    if passed:
        shutil.rmtree(path, ignore_errors=True)
    else:
        print(f"kept for a look: {path}", file=sys.stderr)
    sys.exit(0 if passed else 1)
