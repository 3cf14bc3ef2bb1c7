#!/usr/bin/python3
"""scripts/install-tree.sh on a build folder of its own whose install step
the test writes: it installs once per change of the installed files, and a
failed install leaves the previous tree in place, whole.

Usage: test_install_helper.py SOURCE_TREE"""
import os
import subprocess
import sys
import tempfile
import unittest

HELPER = os.path.join(sys.argv[1], "scripts", "install-tree.sh")

# The install step of the fake build: the prefix gets the source's text,
# and a source saying "fail" fails the install half-way.
INSTALL_STEP = """file(READ "${CMAKE_CURRENT_LIST_DIR}/src" what)
file(WRITE "${CMAKE_INSTALL_PREFIX}/first" "${what}")
if(what MATCHES "fail")
  message(FATAL_ERROR "interrupted")
endif()
file(WRITE "${CMAKE_INSTALL_PREFIX}/marker" "${what}")
"""


class InstallHelper(unittest.TestCase):
    def setUp(self):
        self.build = tempfile.mkdtemp(prefix="install-helper-")
        with open(os.path.join(self.build, "cmake_install.cmake"), "w") as f:
            f.write(INSTALL_STEP)
        with open(os.path.join(self.build, "install-sources.txt"), "w") as f:
            f.write(os.path.join(self.build, "src") + "\n")

    def tearDown(self):
        subprocess.run(["rm", "-rf", self.build], check=True)

    def install(self, text):
        src = os.path.join(self.build, "src")
        with open(src, "w") as f:
            f.write(text)
        # A time of its own for every write, as a rebuild leaves it.
        self.writes = getattr(self, "writes", 0) + 1
        os.utime(src, ns=(self.writes * 10**9 + 1, self.writes * 10**9 + 1))
        return subprocess.run([HELPER, "--build", self.build], capture_output=True, text=True, timeout=60)

    def marker(self):
        with open(os.path.join(self.build, "installed", "marker")) as f:
            return f.read()

    def test_installs_once_per_change_and_prints_the_prefix(self):
        first = self.install("one")
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertEqual(first.stdout.strip(), os.path.join(self.build, "installed"))
        tree = os.readlink(os.path.join(self.build, "installed"))
        again = subprocess.run([HELPER, "--build", self.build], capture_output=True, text=True, timeout=60)
        self.assertEqual(again.returncode, 0, again.stderr)
        self.assertEqual(os.readlink(os.path.join(self.build, "installed")), tree, "nothing changed: same tree")
        self.assertEqual(self.install("two").returncode, 0)
        self.assertEqual(self.marker(), "two")

    def test_a_failed_install_leaves_the_previous_tree_whole(self):
        self.assertEqual(self.install("one").returncode, 0)
        failed = self.install("fail")
        self.assertEqual(failed.returncode, 1)
        self.assertIn("interrupted", failed.stderr)
        self.assertEqual(self.marker(), "one")
        with open(os.path.join(self.build, "installed", "first")) as f:
            self.assertEqual(f.read(), "one", "the half-done tree is not the one in use")
        self.assertEqual(os.listdir(os.path.join(self.build, "installed.d")),
                         [os.readlink(os.path.join(self.build, "installed")).split("/")[-1]])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
