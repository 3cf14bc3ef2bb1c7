"""The stand-ins' wire encodings against the documented worked examples."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mirn_wire as w  # noqa: E402


class Encodings(unittest.TestCase):
    def test_numbers_strings_and_order(self):
        cases = [
            (w.Packet().push_unsigned(0), "00"),
            (w.Packet().push_unsigned(256), "000102"),
            (w.Packet().push_unsigned(0x12345678), "7856341204"),
            (w.Packet().push_signed(-1), "0181"),
            (w.Packet().push_signed(-300), "2c0182"),
            (w.Packet().push_signed(2147483647), "ffffff7f04"),
            (w.Packet().push_string("ab"), "61620201"),
            (w.Packet().push_string(""), "00"),
            (w.Packet().push_signed(5).push_string("ab"), "050161620201"),
            (w.Packet().push_bool(True).push_bool(False), "5446"),
        ]
        for packet, hexed in cases:
            self.assertEqual(packet.bytes().hex(), hexed)
        p = w.Packet(bytes.fromhex("050161620201"))
        self.assertEqual(p.pop_string(), "ab")
        self.assertEqual(p.pop_signed(), 5)

    def test_map_round_trip(self):
        m = {"grid_id": "g", "a": "", "key_cs": "x" * 300}
        p = w.Packet(w.Packet().push_map(m).bytes())
        self.assertEqual({k: v.decode() for k, v in p.pop_map().items()}, m)

    def test_varints_and_frames(self):
        for value, hexed in [(127, "7f"), (128, "8001"), (300, "ac02"), (2**64 - 1, "ff" * 9 + "01")]:
            self.assertEqual(w.varint(value).hex(), hexed)
        f = w.frame(300, b"xyz")
        for cut in range(len(f)):
            self.assertIsNone(w.take_frame(f[:cut]))
        self.assertEqual(w.take_frame(f + b"more"), (300, b"xyz", b"more"))
        with self.assertRaises(w.ParseError):
            w.take_frame(w.varint(w.MAX_FRAME) + b"\x02")

    def test_bad_packets_raise(self):
        for data in [b"", b"\x05", b"X", b"\x00" * 9 + b"\x09"]:
            with self.assertRaises(w.ParseError):
                p = w.Packet(data)
                p.pop_bool() if data == b"X" else p.pop_bytes()


if __name__ == "__main__":
    unittest.main()
