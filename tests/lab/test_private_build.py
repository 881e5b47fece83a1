"""Runs the lab tests that act as another user from a build under a directory of mode 0700, as a
checkout in root's home or in a Debian 12 home lies: nobody cannot enter such a directory, so a
test that hands its own path to another user fails there and nowhere else."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_IN_LAB = os.path.join(HERE, "run-in-lab")

# The tests that run something as another user.
OTHER_USER_TESTS = ["CaptureLab.UnprivilegedUserGetsTheSudoHint"]


class PrivateBuildTest(unittest.TestCase):
    def test_other_user_tests_pass_under_a_0700_directory(self):
        build = os.environ.get("LUMACORD_BUILD_DIR")
        if not build:
            self.skipTest("LUMACORD_BUILD_DIR is not set (run through ctest)")
        program = os.path.join(build, "tests", "lab_tests")
        self.assertTrue(os.path.isfile(program), program)
        private = tempfile.mkdtemp(prefix="private-", dir=build)
        try:
            os.chmod(private, 0o700)
            placed = os.path.join(private, "lab_tests")
            try:
                os.link(program, placed)  # the same file under another path: nothing copied
            except OSError:
                shutil.copy2(program, placed)
            r = subprocess.run([sys.executable, RUN_IN_LAB, placed, "--gtest_filter=" + ":".join(OTHER_USER_TESTS)],
                               capture_output=True, text=True, timeout=300)
        finally:
            shutil.rmtree(private, ignore_errors=True)
        output = r.stdout + r.stderr
        self.assertEqual(r.returncode, 0, output)
        self.assertIn(f"[  PASSED  ] {len(OTHER_USER_TESTS)} test", output)
        self.assertNotIn("SKIPPED", output)


if __name__ == "__main__":
    unittest.main()
