"""The stand-in relay's "QELL2" pairing against fake connections."""
import os
import sys
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mirn_wire as w  # noqa: E402
from relay_pairing import Pairing  # noqa: E402


class FakeConn:
    def __init__(self):
        self.shut = False

    def shutdown(self, how):
        self.shut = True


class FakeSession:
    """Records what the relay writes to one connection."""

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


def closed(channel):
    return w.Packet().push_signed(channel).push_string("channel-closed").bytes()


class PairingTest(unittest.TestCase):
    def make(self, **cfg):
        self.events = []
        return Pairing({"pairing": cfg}, lambda **e: self.events.append(e))

    def test_pairs_by_key_and_copies_both_ways_with_what_waited(self):
        p = self.make()
        a, b, other = FakeSession(), FakeSession(), FakeSession()
        p.opened(a, 2, "k")
        p.data(a, 2, b"hello")  # kept until a partner comes
        p.opened(other, 5, "another key")
        p.opened(b, 3, "k")
        p.data(b, 3, b"back")
        p.data(a, 2, b"more")
        self.assertEqual(b.wait(2), [(3, b"hello", False), (3, b"more", False)])
        self.assertEqual(a.wait(1), [(2, b"back", False)])
        self.assertEqual(other.sent, [])

    def test_a_third_waits_until_one_end_goes_and_the_other_hears_closed(self):
        p = self.make()
        a, b, c = FakeSession(), FakeSession(), FakeSession()
        p.opened(a, 2, "k", True)
        p.opened(b, 2, "k")
        p.opened(c, 4, "k")
        p.data(c, 4, b"early")
        p.gone(a)
        self.assertEqual(b.wait(1), [(0, closed(2), False)])
        p.data(b, 2, b"after")  # the pair is over
        p.opened(b, 6, "k")  # b's next channel meets the one that waited
        self.assertEqual(b.wait(2)[1], (6, b"early", False))
        p.gone(b)
        self.assertEqual(c.wait(1), [(0, closed(4), False)])
        # The end told of the close hears it where its "open" came from.
        d, e = FakeSession(), FakeSession()
        p.opened(d, 2, "z", True)
        p.opened(e, 2, "z")
        p.gone(e)
        self.assertEqual(d.wait(1), [(0, closed(2), True)])

    def test_two_channels_of_one_connection_are_never_paired(self):
        p = self.make()
        a = FakeSession()
        p.opened(a, 2, "k")
        p.opened(a, 3, "k")
        p.data(a, 2, b"x")
        self.assertEqual(a.sent, [])

    def test_kills_alternate_ends_at_each_byte_count_and_on_input(self):
        p = self.make(kill_after=[10, 25])
        a, b = FakeSession(), FakeSession()
        p.opened(a, 2, "k")
        p.opened(b, 2, "k")
        p.data(a, 2, b"x" * 9)
        self.assertFalse(a.conn.shut or b.conn.shut)
        p.data(b, 2, b"x")  # 10 relayed: the end that opened first
        self.assertTrue(a.conn.shut)
        self.assertFalse(b.conn.shut)
        p.data(b, 2, b"x" * 20)  # 30: both counts passed, the second end too
        self.assertTrue(b.conn.shut)
        kills = [e for e in self.events if e["event"] == "l2-kill"]
        self.assertEqual([k["order"] for k in kills], [1, 2])
        q = self.make()
        c, d = FakeSession(), FakeSession()
        q.opened(c, 2, "k")
        q.opened(d, 2, "k")
        q.kill("second")
        self.assertTrue(d.conn.shut)
        self.assertFalse(c.conn.shut)
        q.gone(c)
        q.gone(d)
        q.kill("first")  # nothing paired: only logged
        self.assertEqual(self.events[-1]["event"], "l2-kill-nothing")


if __name__ == "__main__":
    unittest.main()
