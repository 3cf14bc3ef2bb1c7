"""The stand-in relay's session table against fake connections, with the
requests packed as the session host packs them."""
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mirn_wire as w  # noqa: E402
from relay_pairing import Pairing  # noqa: E402
from relay_sessions import SessionTable, command_bytes  # noqa: E402


class FakeConn:
    def shutdown(self, how):
        pass


class FakeSession:
    """One connection: what the relay writes to it, in order."""

    def __init__(self):
        self.conn = FakeConn()
        self.sent = []
        self.cv = threading.Condition()

    def send(self, channel, payload, secure):
        with self.cv:
            self.sent.append((channel, bytes(payload), secure))
            self.cv.notify_all()

    def wait(self, count):
        with self.cv:
            self.cv.wait_for(lambda: len(self.sent) >= count, timeout=5)
            return list(self.sent)


class FakeServices:
    """The connection's "QELRPC" channel: requests the relay sends on it."""

    def __init__(self):
        self.requests = []

    def rpc_send(self, channel, message):
        self.requests.append((channel, message))


def request(number, *fields):
    p = w.Packet()
    for f in fields:
        if isinstance(f, dict):
            p.push_map(f)
        else:
            p.push_string(f)
    return p.push_signed(number).bytes()


def pop_netbuf(p):
    n = p.pop_signed()
    v = bytes(p.data[len(p.data) - n:])
    del p.data[len(p.data) - n:]
    return w.Packet(v)


def status_of(reply):
    p = w.Packet(reply)
    return p.pop_signed(), p


def closed(channel):
    return w.Packet().push_signed(channel).push_string("channel-closed").bytes()


class SessionTableTest(unittest.TestCase):
    def make(self, **cfg):
        self.events = []
        log = lambda **e: self.events.append(e)
        self.pairing = Pairing({}, log)
        return SessionTable({"sessions": cfg}, log, self.pairing)

    def call(self, table, host, services, body, channel=7):
        return table.call(host, services, channel, body)[1]

    def test_resolution_by_code_and_by_sid_and_key_with_its_values_in_reading_order(self):
        t = self.make(table=[{"code": "123456", "sid": "S1", "key": "K1", "seq": 4, "username": "ann",
                              "redirect": "", "client_redirect": "127.0.0.2:99", "restart": "seq"}],
                      plugins=[{"name": "desktop"}, {"name": "chat", "v": "2"}])
        host, rpc = FakeSession(), FakeServices()
        status, p = status_of(self.call(t, host, rpc, request(51, "123456", "", "")))
        self.assertEqual(status, 3)
        v = pop_netbuf(p)
        self.assertEqual([v.pop_string(), v.pop_string(), v.pop_string(), v.pop_unsigned(), v.pop_string()],
                         ["", "K1", "S1", 4, ""])
        status, p = status_of(self.call(t, host, rpc, request(57, "", "S1", "K1")))
        self.assertEqual((status, pop_netbuf(p).pop_string()), (3, "127.0.0.2:99"))
        status, p = status_of(self.call(t, host, rpc, request(49)))
        self.assertEqual((status, pop_netbuf(p).pop_map()), (3, {"username": b"ann"}))
        status, p = status_of(self.call(t, host, rpc, request(29)))
        self.assertEqual(status, 3)
        count = p.pop_unsigned()
        self.assertEqual([p.pop_map() for _ in range(count)],
                         [{"name": b"desktop"}, {"name": b"chat", "v": b"2"}])
        # The next resolution, by sid and key, sees the desk's restart.
        status, p = status_of(self.call(t, host, rpc, request(51, "", "S1", "K1")))
        v = pop_netbuf(p)
        v.pop_string(), v.pop_string(), v.pop_string()
        self.assertEqual((status, v.pop_unsigned()), (3, 5))
        for wrong in (request(51, "999", "", ""), request(51, "", "S1", "bad"), request(57, "", "S2", "K1")):
            status, p = status_of(self.call(t, FakeSession(), rpc, wrong))
            self.assertEqual((status, p.pop_signed()), (1, 16))

    def test_knobs_answer_in_place_of_the_value(self):
        cases = [({"error": 17, "message": "paused"}, (1, 17, "paused")),
                 ({"error": 8}, (1, 8, "")),
                 ({"status": 4}, (4,)),
                 ({"missing": True}, (3, 0)),
                 ({"no_reply": True}, None)]
        for knob, want in cases:
            t = self.make(table=[{"code": "1", "knobs": {"51": knob}}])
            reply = self.call(t, FakeSession(), FakeServices(), request(51, "1", "", ""))
            if want is None:
                self.assertIsNone(reply, knob)
                continue
            status, p = status_of(reply)
            got = (status,)
            if status == 1:
                got += (p.pop_signed(), p.pop_string())
            elif status == 3:
                got += (len(pop_netbuf(p).data),)
            self.assertEqual(got, want, knob)

    def test_recorded_calls_are_decoded_and_get_no_reply(self):
        t = self.make(table=[{"code": "1"}])
        host, rpc = FakeSession(), FakeServices()
        names = w.Packet()
        names.push_string("b").push_string("a").push_unsigned(2)
        bodies = [request(18, "en"), request(23), request(53, {"os": "linux"}),
                  names.bytes() + w.Packet().push_signed(42).bytes()]
        for body in bodies:
            self.assertIsNone(self.call(t, host, rpc, body))
        calls = [(e["number"], e["fields"]) for e in self.events if e["event"] == "session-call"]
        self.assertEqual(calls, [(18, {"language": "en"}), (23, {}), (53, {"data": {"os": "linux"}}),
                                 (42, {"names": ["a", "b"]})])

    def test_close_tells_host_and_desk_once_and_a_host_channel_waits_for_its_session(self):
        t = self.make(table=[{"code": "42", "sid": "S", "key": "K"}], after_resolve=[{"word": "dont_reconnect"}])
        host, desk, rpc = FakeSession(), FakeSession(), FakeServices()
        t.l2_opened(host, 3, "", False)  # before the host resolved anything
        self.pairing.data(host, 3, b"early")
        t.l2_opened(desk, 2, "desk:42", True)
        self.assertEqual(desk.sent, [])
        self.call(t, host, rpc, request(51, "42", "", ""))
        self.assertEqual(desk.wait(1), [(2, b"early", False)])
        t.answered(host, 57)
        self.assertEqual(rpc.requests, [(7, b"s1\ndont_reconnect")])
        for _ in range(2):
            self.assertEqual(status_of(self.call(t, host, rpc, request(41)))[0], 2)
        self.assertEqual(rpc.requests[1:], [(7, b"s2\nclose_connection")])
        self.assertEqual(desk.wait(2)[1:], [(0, closed(2), True)])
        # A desk of an unknown code waits for ever.
        other = FakeSession()
        t.l2_opened(other, 2, "desk:77", False)
        self.pairing.data(other, 2, b"lost")
        self.assertEqual(host.sent, [])

    def test_server_command_forms(self):
        features = command_bytes({"features": {"chat": {"v": "1"}, "desktop": {}}})
        self.assertTrue(features.startswith(b"features\0"))
        p = w.Packet(features[9:])
        got = {}
        for _ in range(p.pop_unsigned()):
            inner = {k: v.decode() for k, v in p.pop_map().items()}
            got[p.pop_string()] = inner
        self.assertEqual(got, {"chat": {"v": "1"}, "desktop": {}})
        self.assertEqual(w.Packet(command_bytes({"notice": {"message": "<b>"}})).pop_map(), {"message": b"<b>"})
        self.assertEqual(command_bytes({"word": "open_at_end ", "arg": "http://x"}), b"open_at_end http://x")
        self.assertEqual(command_bytes({"raw": "pause_connection"}), b"pause_connection")


class MessageDecodingTest(unittest.TestCase):
    def test_software_type_and_session_message_are_decoded(self):
        from relay_services import Services
        events = []
        services = Services({}, lambda **e: events.append(e), lambda *a: None)
        services.opened(3, "QELMSG", True, True)
        kind = w.Packet().push_string("client")
        message = w.Packet().push_string("session_message").push_map({"actionType": "cmd", "a": "1"})
        for name, body in (("software_type", kind), ("message", message), ("message", w.Packet(b"\x05"))):
            services.data(3, body.bytes() + w.Packet().push_string(name).push_signed(0).bytes())
        self.assertEqual([e["decoded"] for e in events if e["event"] == "msg"],
                         ["client", {"kind": "session_message", "map": {"a": "1", "actionType": "cmd"}}, "malformed"])


if __name__ == "__main__":
    unittest.main()
