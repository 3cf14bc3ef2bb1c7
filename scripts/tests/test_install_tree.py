#!/usr/bin/python3
"""Every program and file the runtime looks up by name in the installation
directory (jox_utils::get_path_install_exe, get_path_install and the
programs' own neighbours) against an installed tree.

Usage: test_install_tree.py PREFIX SOURCE_TREE

Each name the source looks up must be in the table below, so a new look-up
is decided here: shipped (it must be in the tree) or made at run time (it
must not be, or an install would overwrite what the system wrote)."""
import os
import re
import stat
import sys
import unittest

PREFIX, SOURCE = sys.argv[1], sys.argv[2]
INSTALL = os.path.join(PREFIX, "Applications", "Qel Ondurix")
AGENT = os.path.join(PREFIX, "usr", "local", "VelmoMacAgent")

# name in the installation directory -> what it is
SHIPPED = {
    "QelOndurix": "program",
    "QelOndurixMonitor": "program",
    "QelOndurixStarter": "program",
    "QelOndurixTray.app/Contents/MacOS/tray": "link to QelOndurix",
    "QelOndurixQuestion": "link to QelOndurix",
    "QelLightFast": "program",
    "kvsc_daemon": "program",
    "kvsc_stream": "program",
    "Pavona.so": "file",
    "kvsc_daemon.json": "file",
    "DefaultConfiguration.ini": "file",
    "Custom.ini": "file",
    "translations": "folder",
}
# Made or dropped in by the running system or a maker's customisation.
RUN_TIME = {
    "actions", "cache", "grant_in_progress", "sessions.xml", "qel_jox_tr.dat", "flags.txt",
    "customization.txt", "custom_icon.png", "translations/translations", "translations/substitutes.txt",
    "sysicons.png", "mailopen.exe", "jox_service.out", "jox_gui.out",
}
AGENT_PROGRAMS = ["bin64/VelmoMacAgent64", "bin64/VelmoMacOperationLogU64", "bin64/plugin/VelmoMacOperationLogR64",
                  "bin64/plugin/Kavdel64", "bin64/plugin/VelmoMacAsset64"]

LOOKUP = re.compile(r'get_path_install(?:_exe)?\(\s*"([^"]+)"\s*\)|get_path_install\(\)\s*\+\s*"/([^"]+)"')


def looked_up_names():
    names = {}
    for top in ("qel_ondurix", "qel_light", "desktop_plugin"):
        for folder, dirs, files in os.walk(os.path.join(SOURCE, top)):
            dirs[:] = [d for d in dirs if d not in ("tests", "bench", "fuzz")]
            for f in files:
                if f.endswith((".cpp", ".h")):
                    path = os.path.join(folder, f)
                    with open(path, encoding="utf-8") as text:
                        for m in LOOKUP.finditer(text.read()):
                            names.setdefault(m.group(1) or m.group(2), os.path.relpath(path, SOURCE))
    # The tray starter appends the bundle's inside to the program name.
    if names.pop("QelOndurixTray", None):
        names["QelOndurixTray.app/Contents/MacOS/tray"] = "qel_ondurix/monitor/process_starter.cpp"
    return names


class InstalledTree(unittest.TestCase):
    def test_every_name_the_source_looks_up_is_decided(self):
        names = looked_up_names()
        self.assertIn("QelOndurixStarter", names, "the scan finds the look-ups")
        for name, where in sorted(names.items()):
            with self.subTest(name=name):
                self.assertTrue(name in SHIPPED or name in RUN_TIME,
                                f"{where} looks up {name!r}: add it to SHIPPED or RUN_TIME")

    def test_every_shipped_name_is_in_the_tree(self):
        for name, kind in sorted(SHIPPED.items()):
            with self.subTest(name=name):
                path = os.path.join(INSTALL, name)
                if kind == "folder":
                    self.assertTrue(os.path.isdir(path), path)
                elif kind.startswith("link to "):
                    self.assertTrue(os.path.islink(path), path)
                    self.assertFalse(os.path.isabs(os.readlink(path)), "relative, so the tree can move")
                    self.assertEqual(os.path.realpath(path), os.path.realpath(os.path.join(INSTALL, kind[8:])))
                else:
                    st = os.lstat(path)
                    self.assertTrue(stat.S_ISREG(st.st_mode), path)
                    if kind == "program":
                        self.assertTrue(st.st_mode & stat.S_IXUSR, path)

    def test_nothing_made_at_run_time_is_shipped(self):
        for name in sorted(RUN_TIME):
            with self.subTest(name=name):
                self.assertFalse(os.path.lexists(os.path.join(INSTALL, name)), name)

    def test_the_polkit_action_names_the_installed_program(self):
        # pkexec picks the action by its exec.path: the prompt names the
        # program that runs as root, never an /usr/bin/env in between.
        policy = os.path.join(PREFIX, "usr", "share", "polkit-1", "actions", "com.qelondurix.ondurix.policy")
        with open(policy, encoding="utf-8") as f:
            text = f.read()
        # The prefix of the install run (a package's is "/"; this tree's was
        # a staging folder moved in place).
        paths = re.findall(r'<annotate key="org.freedesktop.policykit.exec.path">([^<]*)</annotate>', text)
        self.assertEqual(len(paths), 1, text)
        self.assertTrue(os.path.isabs(paths[0]), paths[0])
        self.assertTrue(paths[0].endswith("/Applications/Qel Ondurix/QelOndurix"), paths[0])
        self.assertNotIn("//", paths[0])
        self.assertIn('<annotate key="org.freedesktop.policykit.exec.allow_gui">true</annotate>', text)
        self.assertIn('<action id="com.qelondurix.ondurix.admin">', text)

    def test_the_agent_programs_are_where_the_daemon_runs_them(self):
        for name in AGENT_PROGRAMS:
            with self.subTest(name=name):
                path = os.path.join(AGENT, name)
                self.assertTrue(os.path.isfile(path) and os.access(path, os.X_OK), path)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
