#!/usr/bin/python3
"""The README's Layout table matches the tree: every folder it names exists,
and every top-level folder of the tree is named."""
import os
import re
import subprocess
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def layout_rows(readme):
    """(folders of the first column, folder names of the second) per row."""
    part = readme.split("\n## Layout\n", 1)[1].split("\n## ", 1)[0]
    rows = []
    for line in part.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 2 or not cells[0].startswith("`"):
            continue
        folders = re.findall(r"`([^`]+/)`", cells[0])
        subfolders = re.findall(r"`([A-Za-z0-9_.-]+/)`", cells[1])
        rows.append((folders, subfolders))
    return rows


def top_level_folders():
    try:
        files = subprocess.run(["git", "-C", TOP, "ls-files"], capture_output=True, text=True,
                               check=True).stdout.split()
        return sorted({f.split("/")[0] for f in files if "/" in f and not f.startswith(".")})
    except (OSError, subprocess.CalledProcessError):
        # Not a checkout: the folders that hold sources, not build output.
        return sorted(d for d in os.listdir(TOP) if not d.startswith((".", "build", "run-"))
                      and os.path.isdir(os.path.join(TOP, d)))


class ReadmeLayout(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(TOP, "README.md"), encoding="utf-8") as f:
            self.rows = layout_rows(f.read())
        self.assertTrue(self.rows, "no Layout table in the README")

    def test_every_named_folder_exists(self):
        for folders, subfolders in self.rows:
            for folder in folders:
                self.assertTrue(os.path.isdir(os.path.join(TOP, folder)), folder)
            for sub in subfolders:
                self.assertTrue(any(os.path.isdir(os.path.join(TOP, f, sub)) for f in folders),
                                "%s under %s" % (sub, " or ".join(folders)))

    def test_every_top_level_folder_is_named(self):
        named = {f.split("/")[0] for folders, _ in self.rows for f in folders}
        for top in top_level_folders():
            self.assertIn(top, named)


if __name__ == "__main__":
    unittest.main()
