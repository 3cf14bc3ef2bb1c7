"""The stand-in monitor against a service endpoint played here: the
registration, a plain start with its argument vector and report, the
scripted consent answers and the reply knobs."""

import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "relay_sim"))
from mirn_wire import Packet  # noqa: E402

DENIED = "Remote desktop connection was denied by remote user."


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            return None
        data += piece
    return data


class FakeMonitorTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="fake-monitor-")
        os.makedirs(os.path.join(self.root, "tmp"))
        self.service = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.service.bind(os.path.join(self.root, "tmp", "qel_ondurix.ipc"))
        self.service.listen(8)
        self.service.settimeout(10)
        self.uid = os.geteuid()
        self.monitor = None

    def tearDown(self):
        if self.monitor:
            self.monitor.stdin.close()
            self.monitor.wait(10)
            self.monitor.stdout.close()
        self.service.close()
        shutil.rmtree(self.root)

    def start(self, *knobs):
        self.monitor = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "fake_monitor.py"), "--root=" + self.root] + list(knobs),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.assertEqual(self.monitor.stdout.readline().strip(), "listening")
        self.assertEqual(self.next_report(), ("monitor", self.uid))

    def next_report(self):
        conn, _ = self.service.accept()
        conn.settimeout(10)
        (n,) = struct.unpack("=I", read_exact(conn, 4))
        p = Packet(read_exact(conn, n))
        conn.close()
        command, session = p.pop_string(), p.pop_signed()
        if command == "stopped":
            return command, session, p.pop_string(), p.pop_signed(), p.pop_string()
        return command, session

    def ask(self, packet):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(os.path.join(self.root, "tmp", "qel_ondurix_monitor_%d.ipc" % self.uid))
        s.sendall(struct.pack("=I", len(packet)) + packet)
        head = read_exact(s, 4)
        s.close()
        if head is None:
            return None
        return "ok" if struct.unpack("=I", head)[0] == 2 else ""

    def start_packet(self, line, name, options):
        p = Packet()
        return p.push_map(options).push_bool(True).push_string(name).push_string(line).push_string("start").bytes()

    def test_a_start_runs_the_vector_and_reports_its_exit(self):
        self.start()
        line = '"/bin/sh" -c "exit 3" \'c?d\' \'e f\''
        self.assertEqual(self.ask(self.start_packet(line, "monitor-9", {})), "ok")
        self.assertEqual(self.next_report(), ("stopped", self.uid, "monitor-9", 3, ""))
        for line in iter(self.monitor.stdout.readline, ""):
            if line.startswith("ran "):
                break
        self.assertEqual(line, "ran /bin/sh\t-c\texit 3\tc?d\t'e\tf'\n")

    def test_consent_answers(self):
        rows = [("accept", {}, (1, "")), ("deny", {}, (0, DENIED)), ("cannot-show", {}, (-1, "")),
                ("timeout", {"notify_allow_reject": "true", "notify_reject_default": "true"}, (0, DENIED)),
                ("timeout", {}, (1, ""))]
        for consent, extra, want in rows:
            with self.subTest(consent=consent, extra=extra):
                self.start("--consent=" + consent, "--timeout-ms=10")
                options = {"notify_show": "true", "username": "anna"}
                options.update(extra)
                self.assertEqual(self.ask(self.start_packet('"/bin/false"', "monitor-1", options)), "ok")
                self.assertEqual(self.next_report(), ("stopped", self.uid, "monitor-1") + want)
                self.tearDown_monitor()

    def tearDown_monitor(self):
        self.monitor.stdin.close()
        self.monitor.wait(10)
        self.monitor.stdout.close()
        self.monitor = None

    def test_missing_program_reports_minus_one_and_knobs_shape_replies(self):
        self.start("--reply=empty", "--report=other-uid")
        self.assertEqual(self.ask(Packet().push_string("ping").bytes()), "")
        self.assertEqual(self.ask(self.start_packet('"/nonexistent/x"', "m", {})), "")
        self.assertEqual(self.next_report(), ("stopped", self.uid + 1000, "m", -1, ""))
        self.tearDown_monitor()
        self.start("--reply=none")
        self.assertIsNone(self.ask(Packet().push_string("ping").bytes()))


if __name__ == "__main__":
    unittest.main()
