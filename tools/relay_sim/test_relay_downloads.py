"""The stand-in relay's download channels: what goes out for a step and
each knob, and the answers to "cancel" and "download"."""
import os
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mirn_wire as w  # noqa: E402
from relay_downloads import Downloads  # noqa: E402


class Recorder:
    def __init__(self):
        self.lines, self.sent, self.killed = [], [], 0
        self.changed = threading.Condition()

    def log(self, **entry):
        with self.changed:
            self.lines.append(entry)
            self.changed.notify_all()

    def send(self, channel, payload):
        with self.changed:
            self.sent.append((channel, bytes(payload)))
            self.changed.notify_all()

    def kill(self):
        self.killed += 1

    def wait_event(self, event):
        with self.changed:
            return self.changed.wait_for(lambda: any(l.get("event") == event for l in self.lines), 10)


def decode(payload):
    p = w.Packet(payload)
    command = p.pop_string()
    fid = p.pop_string()
    if command == "start":
        name, size = p.pop_string(), p.pop_unsigned()
        return (command, fid, name, size)
    if command == "data":
        return (command, fid, _netbuf(p))
    if command == "error":
        return (command, fid, p.pop_string())
    return (command, fid)


def _netbuf(p):
    n = p.pop_signed()
    body = p.data[len(p.data) - n:]
    p.data = p.data[:len(p.data) - n]
    return bytes(body)


class Sending(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        with open(os.path.join(self.dir, "prog.bin"), "wb") as f:
            f.write(b"abcdefgh")

    def run_step(self, step, piece=3, end_event="programs-done"):
        r = Recorder()
        d = Downloads({"programs": {"dir": self.dir, "piece": piece}}, r.log, r.send, r)
        d.opened(2, "PROGRAMS")
        d.opened(3, "ACTIONS")
        d.command(step)
        self.assertTrue(r.wait_event(end_event))
        return r, [(c, decode(p)) for c, p in r.sent]

    def test_each_knob(self):
        rows = [
            ({}, "programs-done",
             [(2, ("start", "d", "prog.bin", 8)), (2, ("data", "d", b"abc")), (2, ("data", "d", b"def")),
              (2, ("data", "d", b"gh")), (2, ("done", "d"))]),
            (["already"], "programs-done",
             [(2, ("start", "d", "prog.bin", 8)), (2, ("error", "d", "Already downloading")),
              (2, ("data", "d", b"abc")), (2, ("data", "d", b"def")), (2, ("data", "d", b"gh")),
              (2, ("done", "d"))]),
            (["error_midway"], "programs-error",
             [(2, ("start", "d", "prog.bin", 8)), (2, ("data", "d", b"abc")), (2, ("data", "d", b"def")),
              (2, ("error", "d", "failed midway"))]),
            (["on_actions", "done_without_start"], "programs-send", [(3, ("done", "d"))]),
            (["past_size", "unknown_data"], "programs-done",
             [(2, ("data", "nobody", b"stray")), (2, ("start", "d", "prog.bin", 8)), (2, ("data", "d", b"abc")),
              (2, ("data", "d", b"def")), (2, ("data", "d", b"gh")), (2, ("data", "d", b"XXX")),
              (2, ("done", "d"))]),
            (["second_start"], "programs-done",
             [(2, ("start", "d", "prog.bin", 8)), (2, ("data", "d", b"abc")), (2, ("start", "d", "prog.bin", 8)),
              (2, ("data", "d", b"def")), (2, ("data", "d", b"gh")), (2, ("done", "d"))]),
            ([{"kill_after": 4}], "programs-kill",
             [(2, ("start", "d", "prog.bin", 8)), (2, ("data", "d", b"abc")), (2, ("data", "d", b"d"))]),
        ]
        for knobs, end, expected in rows:
            with self.subTest(knobs=knobs):
                r, sent = self.run_step({"file": "prog.bin", "id": "d", "knobs": knobs}, end_event=end)
                if end == "programs-send":
                    with r.changed:
                        r.changed.wait_for(lambda: r.sent, 10)
                    sent = [(c, decode(p)) for c, p in r.sent]
                self.assertEqual(sent, expected)
                self.assertEqual(r.killed, 1 if end == "programs-kill" else 0)

    def test_extras_and_missing_files(self):
        r, sent = self.run_step({"file": "prog.bin", "id": "e", "extras": True}, piece=100)
        p = w.Packet(r.sent[0][1])
        self.assertEqual([p.pop_string(), p.pop_string(), p.pop_string(), p.pop_unsigned(), p.pop_string(),
                          p.pop_unsigned()], ["start", "e", "prog.bin", 8, "\x01\x02", 7])
        for name in ("missing.bin", "../prog.bin"):
            r, sent = self.run_step({"file": name, "id": "m"}, end_event="programs-error")
            self.assertEqual(sent, [(2, ("error", "m", "no such file"))])

    def test_requests(self):
        r = Recorder()
        d = Downloads({"programs": {"dir": self.dir, "piece": 100}}, r.log, r.send, r)
        d.opened(2, "PROGRAMS")
        d.opened(3, "ACTIONS")
        d.data(2, w.Packet().push_string("p7").push_string("cancel").bytes())
        self.assertEqual([(c, decode(p)) for c, p in r.sent], [(2, ("cancelled", "p7"))])
        r.sent.clear()
        d.data(3, w.Packet().push_unsigned(0).push_string("prog.bin").push_string("download").bytes())
        self.assertTrue(r.wait_event("programs-done"))
        self.assertEqual([(c, decode(p)) for c, p in r.sent],
                         [(3, ("start", "prog.bin", "prog.bin", 8)), (3, ("data", "prog.bin", b"abcdefgh")),
                          (3, ("done", "prog.bin"))])
        d.data(2, b"\x05")
        self.assertEqual(r.lines[-1]["event"], "downloads-malformed")


if __name__ == "__main__":
    unittest.main()
