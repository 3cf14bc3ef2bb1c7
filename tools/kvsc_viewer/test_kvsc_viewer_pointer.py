#!/usr/bin/python3
"""The operator's view draws the remote cursor it was sent at the pointer it
moved, as a viewer without a pointer of its own must: the PNG it keeps is the
picture the operator saw."""
import json
import os
import subprocess
import sys
import tempfile
import unittest

from PIL import Image

VIEWER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "kvsc_viewer.py")
DESKTOP, CURSOR = 0x336699, 0xFF2010
WIDTH, HEIGHT = 32, 24
SHAPE = ["X...", "XX..", "XXX.", "X.XX"]


def expected(pointer, hotspot):
    """The desktop with SHAPE's set pixels at pointer minus hotspot, or the
    bare desktop when pointer is None."""
    out = [DESKTOP] * (WIDTH * HEIGHT)
    if pointer is None:
        return out
    for row, line in enumerate(SHAPE):
        for col, c in enumerate(line):
            x, y = pointer[0] - hotspot[0] + col, pointer[1] - hotspot[1] + row
            if c == "X" and 0 <= x < WIDTH and 0 <= y < HEIGHT:
                out[y * WIDTH + x] = CURSOR
    return out


class PointerDrawing(unittest.TestCase):
    def view(self, folder, hotspot, pointer_args):
        script = os.path.join(folder, "script.json")
        sock = os.path.join(folder, "s.sock")
        with open(script, "w") as f:
            json.dump({"width": WIDTH, "height": HEIGHT, "linger": 10, "messages": [{"update": [
                {"raw": [0, 0, WIDTH, HEIGHT, DESKTOP]},
                {"cursor_shape": [hotspot[0], hotspot[1], CURSOR, SHAPE]}]}]}, f)
        server = subprocess.Popen([sys.executable, VIEWER, "--serve", script, "--unix", sock, "--max-seconds", "20"],
                                  stdout=subprocess.PIPE, text=True)
        try:
            # The server's first line says it listens.
            self.assertIn("listening", server.stdout.readline())
            png = os.path.join(folder, "view.png")
            viewer = subprocess.run([sys.executable, VIEWER, "--unix", sock, "--quiet-ms", "300", "--max-seconds", "20",
                                     "--png", png] + pointer_args, capture_output=True, text=True, timeout=60)
            self.assertEqual(viewer.returncode, 0, viewer.stdout + viewer.stderr)
            summary = json.loads(viewer.stdout.strip().splitlines()[-1])
            with Image.open(png) as img:
                pixels = [r << 16 | g << 8 | b for r, g, b in img.convert("RGB").getdata()]
            return summary, pixels
        finally:
            server.wait(timeout=30)
            server.stdout.close()

    def test_cursor_at_the_pointer(self):
        rows = [
            # name, hotspot, pointer event (mask, x, y) or None, drawn at, drawn rectangle
            ("inside", (0, 0), (0, 10, 8), (10, 8), [10, 8, 4, 4]),
            ("hotspot moves it up and left", (1, 2), (0, 10, 8), (10, 8), [9, 6, 4, 4]),
            ("clipped at the top left corner", (2, 2), (0, 0, 0), (0, 0), [0, 0, 2, 2]),
            ("clipped at the bottom right corner", (0, 0), (0, 30, 22), (30, 22), [30, 22, 2, 2]),
            ("a button that hides it is held", (0, 0), (0x80, 10, 8), None, None),
            ("no pointer event yet", (0, 0), None, None, None),
        ]
        for name, hotspot, event, at, rect in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                args = ["--pointer", "%d,%d,%d" % event] if event else []
                summary, pixels = self.view(folder, hotspot, args)
                self.assertEqual(summary.get("cursors"), [[hotspot[0], hotspot[1], 4, 4]])
                self.assertEqual(pixels, expected(at, hotspot))
                self.assertEqual(summary.get("cursor_drawn"), rect)


if __name__ == "__main__":
    unittest.main()
