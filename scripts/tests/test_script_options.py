#!/usr/bin/python3
"""Every script answers --help before it does anything, and refuses an
unknown option with exit status 2."""
import os
import subprocess
import tempfile
import unittest

SCRIPTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Script, whether an unknown option is its own to refuse (test.sh hands its
# arguments to ctest).
CASES = [
    ("test.sh", False),
    ("install-deps.sh", True),
    ("run-agent.sh", True),
    ("run-session.sh", True),
    ("run-service.sh", True),
    ("install-tree.sh", True),
    ("fuzz.sh", True),
]


def run(script, *args, env=None):
    return subprocess.run(["/bin/bash", os.path.join(SCRIPTS, script)] + list(args), env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


class ScriptOptions(unittest.TestCase):
    def test_help_and_unknown_options(self):
        for script, own_options in CASES:
            with self.subTest(script=script), tempfile.TemporaryDirectory(prefix="script-options") as tmp:
                build = os.path.join(tmp, "build")
                env = dict(os.environ, BUILD_DIR=build, TMPDIR=tmp)
                r = run(script, "--help", env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("Usage: scripts/" + script, r.stdout)
                # Nothing was configured, built or installed.
                self.assertFalse(os.path.exists(build))
                self.assertEqual(r.stderr, "")
                if own_options:
                    r = run(script, "--no-such-option", env=env)
                    self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                    self.assertIn("unknown option --no-such-option", r.stderr)
                    self.assertFalse(os.path.exists(build))

    def test_a_keep_folder_that_cannot_be_written_is_refused_before_anything_runs(self):
        with tempfile.TemporaryDirectory(prefix="script-options") as tmp:
            build = os.path.join(tmp, "build")
            blocker = os.path.join(tmp, "a-file")
            open(blocker, "w").close()
            env = dict(os.environ, BUILD_DIR=build, TMPDIR=tmp)
            r = run("run-service.sh", "--no-build", "--keep", os.path.join(blocker, "logs"), env=env)
            self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
            self.assertIn("--keep: cannot write into " + os.path.join(blocker, "logs"), r.stderr)
            self.assertEqual(sorted(os.listdir(tmp)), ["a-file"], "nothing was built, installed or left behind")


if __name__ == "__main__":
    unittest.main()
