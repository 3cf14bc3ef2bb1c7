#!/usr/bin/python3
"""The viewer types text as a user's keyboard would: the key events it sends."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kvsc_viewer  # noqa: E402

SHIFT = kvsc_viewer.SHIFT_L


class TypedKeys(unittest.TestCase):
    def test_events_per_character(self):
        rows = [
            ("h", [(1, 0x68), (0, 0x68)]),
            ("H", [(1, SHIFT), (1, 0x48), (0, 0x48), (0, SHIFT)]),
            ("1", [(1, 0x31), (0, 0x31)]),
            ("!", [(1, SHIFT), (1, 0x21), (0, 0x21), (0, SHIFT)]),
            (" ", [(1, 0x20), (0, 0x20)]),
            ("_", [(1, SHIFT), (1, 0x5f), (0, 0x5f), (0, SHIFT)]),
            (":", [(1, SHIFT), (1, 0x3a), (0, 0x3a), (0, SHIFT)]),
            (";", [(1, 0x3b), (0, 0x3b)]),
            ("-", [(1, 0x2d), (0, 0x2d)]),
            ("\"", [(1, SHIFT), (1, 0x22), (0, 0x22), (0, SHIFT)]),
            ("'", [(1, 0x27), (0, 0x27)]),
            ("~", [(1, SHIFT), (1, 0x7e), (0, 0x7e), (0, SHIFT)]),
            ("`", [(1, 0x60), (0, 0x60)]),
        ]
        for text, events in rows:
            with self.subTest(text=text):
                self.assertEqual(kvsc_viewer.typed_keys(text), events)

    def test_every_printable_character_is_pressed_and_released_once(self):
        text = "".join(chr(c) for c in range(0x20, 0x7f))
        events = kvsc_viewer.typed_keys(text)
        presses = [sym for down, sym in events if down and sym != SHIFT]
        self.assertEqual("".join(map(chr, presses)), text)
        # Shift is never left held: it is up again after each character.
        held = 0
        for down, sym in events:
            if sym == SHIFT:
                held += 1 if down else -1
                self.assertIn(held, (0, 1))
        self.assertEqual(held, 0)
        shifted = [c for c in text if kvsc_viewer.typed_keys(c)[0] == (1, SHIFT)]
        self.assertEqual("".join(shifted), "!\"#$%&()*+:<>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ^_{|}~")


if __name__ == "__main__":
    unittest.main()
