"""The scratch folder of a tool test: made under the temp folder (TMPDIR), removed when every test of the file
passed, kept and named when one failed.

    SCRATCH = scratch_folder.make("payload-test-")
    ...
    if __name__ == "__main__":
        scratch_folder.run_tests(SCRATCH)
"""

import shutil
import sys
import tempfile
import unittest


def make(prefix):
    return tempfile.mkdtemp(prefix=prefix)


def run_tests(path):
    """Runs the tests of __main__, then removes `path` when they all passed; exits with their status."""
    passed = unittest.main(exit=False).result.wasSuccessful()
    if passed:
        shutil.rmtree(path, ignore_errors=True)
    else:
        print(f"kept for a look: {path}", file=sys.stderr)
    sys.exit(0 if passed else 1)
