"""The stand-in relay's "QEL_JOX" service: requests decoded under their
field names, replies and steps as bytes, and the knobs."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mirn_wire as w  # noqa: E402
from relay_jox import Jox, decode_request, step_packet  # noqa: E402


def strings(*fields):
    p = w.Packet()
    for f in fields:
        p.push_string(f)
    return p.bytes()


class Recorder:
    def __init__(self):
        self.lines, self.sent, self.killed = [], [], 0

    def log(self, **entry):
        self.lines.append(entry)

    def send(self, channel, payload):
        self.sent.append((channel, bytes(payload)))

    def kill(self):
        self.killed += 1


def jox(scenario):
    r = Recorder()
    j = Jox({"jox": scenario}, r.log, r.send, r)
    j.opened(3)
    return r, j


class Requests(unittest.TestCase):
    def test_fields_by_name(self):
        rows = [
            (strings("relay", "anna", "s3cret", "login"), "login",
             {"password": {"length": 6}, "user": "anna", "server": "relay"}),
            (strings("mac", "4.4", "1-9", "5-9,12-26,28", "protocol"), "protocol",
             {"protocols": "5-9,12-26,28", "versions": "1-9", "version": "4.4", "platform": "mac"}),
            (w.Packet().push_string("cli_list").push_string("token_list").push_unsigned(2)
             .push_string("get_list").bytes(), "get_list", {"lists": ["token_list", "cli_list"]}),
            (strings("invitation_email"), "invitation_email", {}),
            (w.Packet().push_signed(0).push_signed(40000).push_string("check").push_string("on_demand").bytes(),
             "on_demand", {"subcommand": "check", "ipv4_port": 40000, "ipv6_port": 0}),
        ]
        for packet, command, fields in rows:
            self.assertEqual(decode_request(packet), (command, fields, 0))


class Steps(unittest.TestCase):
    def test_reply_by_command_and_silence(self):
        r, j = jox({"replies": {"ping": "ok", "login": "error"}})
        j.data(3, w.packetize(strings("ping")) + w.packetize(strings("a", "b", "c", "login")))
        self.assertEqual(r.sent, [(3, w.packetize(strings("ping", "ok"))),
                                  (3, w.packetize(strings("login", "error")))])
        r, j = jox({"replies": {"ping": "ok"}, "silent": True})
        j.data(3, w.packetize(strings("ping")))
        self.assertEqual(r.sent, [])

    def test_packet_split_across_frames_is_one_request(self):
        r, j = jox({})
        frame = w.packetize(strings("de", "language"))
        for i in range(len(frame)):
            j.data(3, frame[i:i + 1])
        requests = [x for x in r.lines if x["event"] == "jox-request"]
        self.assertEqual(len(requests), 1)
        self.assertEqual(requests[0]["fields"], {"language": "de"})

    def test_step_bytes(self):
        data = {"kind": "data", "flag": True, "source": "c7", "message": [["string", "hi"]]}
        body = strings("hi")
        want = w.Packet().push_netbuf(body).push_string("c7").push_bool(True).push_string("data").bytes()
        self.assertEqual(step_packet(data), want)
        notify = {"kind": "notify", "command": "x", "fields": [["bool", True], ["int", 5]]}
        self.assertEqual(step_packet(notify), w.Packet().push_signed(5).push_bool(True).push_string("x")
                         .push_string("notify").bytes())
        self.assertEqual(step_packet({"kind": "bogus"}), strings("bogus"))

    def test_knobs(self):
        frame = w.packetize(strings("stop_connection"))
        rows = [({"split": True}, [frame[i:i + 1] for i in range(len(frame))], 0),
                ({"three": True}, [frame * 3], 0),
                ({"length": 0x7fffffff}, [b"\x7f\xff\xff\xffabcd"], 0),
                ({"close_mid": True}, [frame[:len(frame) // 2]], 1)]
        for knob, frames, killed in rows:
            step = dict(knob, kind="stop_connection")
            r, _ = jox({"on_open": [step]})
            self.assertEqual([p for _, p in r.sent], frames, json.dumps(knob))
            self.assertEqual(r.killed, killed)


if __name__ == "__main__":
    unittest.main()
