#!/usr/bin/python3
"""The installed tree's modes do not depend on the installer's umask: under
umask 000, `cmake --install` and scripts/install-tree.sh lay down folders
0755, programs 0755 and data 0644.

Usage: test_install_modes.py BUILD_DIR SOURCE_TREE"""
import os
import stat
import subprocess
import sys
import tempfile
import unittest

BUILD, SOURCE = sys.argv[1], sys.argv[2]
HELPER = os.path.join(SOURCE, "scripts", "install-tree.sh")


def wrong_modes(top):
    """Every path under top (top included) whose mode is not the fixed one."""
    wrong = []
    for path in [top] + [os.path.join(d, n) for d, dirs, files in os.walk(top) for n in dirs + files]:
        info = os.lstat(path)
        if stat.S_ISLNK(info.st_mode):
            continue
        mode = stat.S_IMODE(info.st_mode)
        if stat.S_ISDIR(info.st_mode):
            expected = 0o755
        else:
            expected = 0o755 if mode & 0o111 else 0o644
        if mode != expected:
            wrong.append("%s %o (want %o)" % (os.path.relpath(path, top), mode, expected))
    return wrong


class ModesWhateverUmask(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="install-modes-")
        self.saved = os.umask(0)

    def tearDown(self):
        os.umask(self.saved)
        subprocess.run(["rm", "-rf", self.work], check=True)

    def test_cmake_install_fixes_folder_program_and_data_modes(self):
        prefix = os.path.join(self.work, "prefix")
        done = subprocess.run(["cmake", "--install", BUILD, "--prefix", prefix],
                              capture_output=True, text=True, timeout=240)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(os.path.isfile(os.path.join(prefix, "usr/local/VelmoMacAgent/bin64/VelmoMacAgent64")))
        self.assertEqual(wrong_modes(prefix), [])

    def test_install_helper_fixes_the_modes_of_its_own_folders_and_files(self):
        build = os.path.join(self.work, "build")
        os.mkdir(build, 0o755)
        # An install step that writes with the caller's umask, as a plain
        # file(WRITE) or a folder made on the way does.
        with open(os.path.join(build, "cmake_install.cmake"), "w") as f:
            f.write('file(MAKE_DIRECTORY "${CMAKE_INSTALL_PREFIX}/sub")\n'
                    'file(WRITE "${CMAKE_INSTALL_PREFIX}/sub/data" "x")\n')
        os.chmod(os.path.join(build, "cmake_install.cmake"), 0o644)
        with open(os.path.join(build, "install-sources.txt"), "w") as f:
            f.write(os.path.join(build, "cmake_install.cmake") + "\n")
        os.chmod(os.path.join(build, "install-sources.txt"), 0o644)
        done = subprocess.run([HELPER, "--build", build], capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(wrong_modes(os.path.join(build, "installed.d")), [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
