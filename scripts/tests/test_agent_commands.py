#!/usr/bin/python3
"""The agent's installed programs as a newcomer first meets them: "--help"
answers, an argument a program does not take is refused, and a program that
cannot do its work says why, with a status that tells so.

Usage: test_agent_commands.py PREFIX

Every run has a system root of its own (VELMO_SYSTEM_ROOT), so nothing here
reaches the machine's real agent folders."""
import os
import subprocess
import sys
import tempfile
import unittest

PREFIX = sys.argv[1]
BIN = os.path.join(PREFIX, "usr", "local", "VelmoMacAgent", "bin64")
UNINSTALLER = os.path.join(PREFIX, "Applications", "VelmoMacAgentUninstaller.app", "Contents")
PROGRAMS = {
    "VelmoMacAgent64": os.path.join(BIN, "VelmoMacAgent64"),
    "VelmoMacOperationLogU64": os.path.join(BIN, "VelmoMacOperationLogU64"),
    "VelmoMacOperationLogR64": os.path.join(BIN, "plugin", "VelmoMacOperationLogR64"),
    "VelmoMacAsset64": os.path.join(BIN, "plugin", "VelmoMacAsset64"),
    "Kavdel64": os.path.join(BIN, "plugin", "Kavdel64"),
    "VelmoMacAgentUninstaller": os.path.join(UNINSTALLER, "MacOS", "VelmoMacAgentUninstaller"),
    "HelperTool": os.path.join(UNINSTALLER, "Resources", "HelperTool"),
}

# The user-side logger takes any command line but its one word as the
# normal run, as its LaunchAgent may hand it one.
RUN_WITH_ANY_ARGUMENTS = {"VelmoMacOperationLogU64"}


def run(program, *args, root, env=None):
    environment = {"PATH": "/usr/bin:/bin", "VELMO_SYSTEM_ROOT": root, "LANG": "C.UTF-8"}
    environment.update(env or {})
    return subprocess.run([program, *args], env=environment, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=30)


def tree(root):
    return sorted(os.path.relpath(os.path.join(d, n), root) for d, dirs, files in os.walk(root) for n in dirs + files)


class AgentCommands(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="agent-commands-")
        self.root = self.scratch.name

    def tearDown(self):
        self.scratch.cleanup()

    def test_help_answers_and_an_unknown_argument_is_refused_before_anything_runs(self):
        for name, program in PROGRAMS.items():
            with self.subTest(name):
                self.assertTrue(os.access(program, os.X_OK), program)
                shown = run(program, "--help", root=self.root)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertRegex(shown.stdout, r"(?i)^usage: \S*" + name)
                self.assertIn("Exit status:", shown.stdout)
                self.assertEqual(tree(self.root), [], "asking for help started nothing")
                if name in RUN_WITH_ANY_ARGUMENTS:
                    continue
                refused = run(program, "--no-such-option", "x", root=self.root)
                self.assertNotEqual(refused.returncode, 0)
                self.assertRegex(refused.stderr, r"(?i)usage")
                self.assertEqual(tree(self.root), [], "a refused command line started nothing")

    def test_the_unknown_argument_of_a_program_without_arguments_is_named(self):
        refused = run(PROGRAMS["VelmoMacAgent64"], "--bogus", root=self.root)
        self.assertEqual(refused.returncode, 2)
        self.assertIn('unknown argument "--bogus"', refused.stderr)

    def test_a_log_that_cannot_be_opened_is_named_once(self):
        # A file where the log folder belongs.
        os.makedirs(os.path.join(self.root, "var", "log"))
        open(os.path.join(self.root, "var", "log", "VelmoMacAgent"), "w").close()
        ended = run(PROGRAMS["VelmoMacAgent64"], root=self.root)
        self.assertEqual(ended.returncode, 255, ended.stderr)
        path = os.path.join(self.root, "var", "log", "VelmoMacAgent", "agent.log")
        line = "Agent log unavailable: the agent log " + path + " cannot be opened"
        self.assertEqual(ended.stderr.count(line), 1, ended.stderr)
        self.assertEqual(ended.stderr.count("Agent log unavailable"), 1, ended.stderr)

    def test_the_uninstaller_without_a_display_says_so(self):
        ended = run(PROGRAMS["VelmoMacAgentUninstaller"], root=self.root)
        self.assertEqual(ended.returncode, 1, ended.stderr)
        self.assertIn("there is no display to show its window on (DISPLAY is not set)", ended.stderr)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
