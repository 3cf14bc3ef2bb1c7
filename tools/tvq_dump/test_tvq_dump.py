#!/usr/bin/python3
"""tvq_dump against recording files written byte by byte from the format."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, "tvq_dump.py")


def name33(n):
    return n.encode()[:32].ljust(33, b"\0")


def channel(cid, source, module, stream):
    return b"C\0\0\0" + struct.pack("<I", cid) + name33(source) + name33(module) + name33(stream) + b"\0"


def data(cid, time, payload):
    return b"D\0" + struct.pack("<HiI", cid, time, len(payload)) + payload


HEADER = b"QEL_SR" + b"HOST=box\nMAJOR_VERSION=1\nMINOR_VERSION=1\nMODULE=QelLight\n\0"


def run(path, *extra):
    p = subprocess.run([sys.executable, TOOL, path] + list(extra), capture_output=True)
    return p.returncode, p.stdout, p.stderr


class TvqDump(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="tvq_dump")
        self.path = os.path.join(self.dir.name, "a.tvq")

    def tearDown(self):
        self.dir.cleanup()

    def write(self, body):
        with open(self.path, "wb") as f:
            f.write(body)

    def test_reads_header_channels_and_data_and_extracts_a_stream_across_resumes(self):
        body = (HEADER + channel(1, "desktop", "QelLight", "send") + data(1, 0, b"ab") +
                channel(2, "chat", "QelLight", "client") + data(2, 5, b"hello") + data(1, 7, b"cd") +
                # resumed: the stream announced again under a new id
                channel(9, "desktop", "QelLight", "send") + data(9, 100, b"ef"))
        self.write(body)
        out = os.path.join(self.dir.name, "screen.bin")
        rc, stdout, stderr = run(self.path, "--extract=desktop/QelLight/send", "--out=" + out)
        self.assertEqual(rc, 0, stderr)
        doc = json.loads(stdout)
        self.assertEqual(doc["header"], {"HOST": "box", "MAJOR_VERSION": "1", "MINOR_VERSION": "1",
                                         "MODULE": "QelLight"})
        self.assertEqual([(c["id"], c["source"], c["stream"]) for c in doc["channels"]],
                         [(1, "desktop", "send"), (2, "chat", "client"), (9, "desktop", "send")])
        self.assertEqual([(d["channel"], d["time"], d["length"]) for d in doc["data"]],
                         [(1, 0, 2), (2, 5, 5), (1, 7, 2), (9, 100, 2)])
        self.assertEqual(doc["size"], len(body))
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"abcdef")

    def test_fails_at_the_offset_of_the_bad_record(self):
        good = HEADER + channel(1, "chat", "QelLight", "desk")
        at = len(good)
        cases = [
            (good + b"Q", at, "unknown record type"),
            (good + data(1, 0, b"xyz")[:-1], at, "payload runs past the end"),
            (good + data(3, 0, b"x"), at, "before its channel record"),
            (good + channel(1, "chat", "QelLight", "desk"), at, "announced twice"),
            (good + channel(2, "a", "b", "c")[:50], at, "short channel record"),
            (b"QEL_XX", 0, "no magic"),
            (b"QEL_SRB=1\nA=2\n\0", 6, "out of order"),
            (b"QEL_SRA=1\n", 6, "zero byte"),
        ]
        for body, offset, text in cases:
            with self.subTest(text=text):
                self.write(body)
                rc, stdout, stderr = run(self.path)
                self.assertEqual(rc, 1)
                err = json.loads(stderr)
                self.assertEqual(err["offset"], offset)
                self.assertIn(text, err["error"])


if __name__ == "__main__":
    unittest.main()
