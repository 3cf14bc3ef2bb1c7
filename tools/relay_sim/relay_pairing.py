"""The stand-in relay's "QELL2" service: it pairs the session channels of
two clients that share a pairing key and copies bytes both ways unchanged.

A Session (relay_sim.py) hands an "open" of "QELL2" to Pairing.opened, every
data frame of such a channel to Pairing.data, and tells Pairing.gone when
its connection ends. The first channel of a key waits (what it sends is
kept) until a channel of another connection opens with the same key; a
third one waits until one of the pair goes. When one end goes, the other
hears "channel-closed" for its channel and the pair is over. Each end has
its own writer thread: a connection's reader never waits for another
connection's lock, so two ends that send at once cannot block each other.

Scenario key "pairing" (all optional):
  key_field    the request field that is the pairing key ("Connection-Target")
  kill_after   relayed byte counts; when the relay's total passes one, the
               connection of one end of the pair is dropped, the end that
               opened first for the 1st, 3rd, ... count, the other for the
               2nd, 4th, ...
Control input lines (relay_sim.py's standard input): "kill first" or
"kill second" drops that end's connection at once.
"""
import queue
import socket
import threading

import mirn_wire as w


def _closed(channel):
    return w.Packet().push_signed(channel).push_string("channel-closed").bytes()


class End:
    def __init__(self, session, channel, key, order, control_secure):
        self.session, self.channel, self.key, self.order = session, channel, key, order
        # "channel-closed" goes where the "open" came from: inside the
        # connection's inner TLS session or not.
        self.control_secure = control_secure
        self.peer = None
        self.held = []
        self.out = queue.Queue()
        threading.Thread(target=self.writer, daemon=True).start()

    # Items: (channel, payload, secure) for this end's connection; None
    # ends it.
    def writer(self):
        while True:
            item = self.out.get()
            if item is None:
                return
            try:
                self.session.send(item[0], item[1], item[2])
            except OSError:
                return


class Pairing:
    def __init__(self, scenario, log):
        cfg = scenario.get("pairing", {})
        self.key_field = cfg.get("key_field", "Connection-Target")
        self.kill_after = sorted(cfg.get("kill_after", []))
        self.kills = 0
        self.log = log
        self.lock = threading.RLock()
        self.ends = {}  # (session id, channel) -> End
        self.relayed = 0
        self.order = 0

    def owns(self, session, channel):
        with self.lock:
            return (id(session), channel) in self.ends

    def opened(self, session, channel, key, control_secure=False):
        with self.lock:
            self.order += 1
            end = End(session, channel, key, self.order, control_secure)
            self.ends[(id(session), channel)] = end
            self.match(end)

    def rekey(self, session, channel, key):
        """A waiting channel learns its key (kept bytes stay kept)."""
        with self.lock:
            end = self.ends.get((id(session), channel))
            if end is None or end.peer is not None:
                return
            end.key = key
            self.match(end)

    def match(self, end):
        with self.lock:
            session, channel, key = end.session, end.channel, end.key
            partner = None
            for other in self.ends.values():
                if other is not end and other.key == key and other.peer is None and \
                        other.session is not session and not getattr(other.session, "l2_dropped", False):
                    if partner is None or other.order < partner.order:
                        partner = other
            if partner is None:
                self.log(event="l2-waiting", channel=channel, key=key)
                return
            end.peer, partner.peer = partner, end
            self.log(event="l2-paired", key=key, first=partner.order, second=end.order)
            for ready in (partner, end):
                for payload in ready.held:
                    self.forward(ready, payload)
                ready.held = []

    def forward(self, end, payload):
        peer = end.peer
        peer.out.put((peer.channel, payload, False))
        self.relayed += len(payload)
        while self.kill_after and self.relayed >= self.kill_after[0]:
            self.kill_after.pop(0)
            self.kills += 1
            first, second = sorted((end, peer), key=lambda e: e.order)
            self.drop(first if self.kills % 2 else second, "bytes")

    def data(self, session, channel, payload):
        with self.lock:
            end = self.ends.get((id(session), channel))
            if end is None:
                return
            if end.peer is None:
                end.held.append(payload)
                return
            self.forward(end, payload)

    def drop(self, end, why):
        self.log(event="l2-kill", order=end.order, why=why, relayed=self.relayed)
        end.session.l2_dropped = True
        try:
            end.session.conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def kill(self, which):
        with self.lock:
            pairs = [e for e in self.ends.values() if e.peer is not None and e.order < e.peer.order]
            if not pairs:
                self.log(event="l2-kill-nothing", which=which)
                return
            first = pairs[-1]
            self.drop(first if which == "first" else first.peer, "input")

    def gone(self, session):
        with self.lock:
            mine = [k for k, e in self.ends.items() if e.session is session]
            for k in mine:
                end = self.ends.pop(k)
                end.out.put(None)
                peer = end.peer
                if peer is None:
                    continue
                peer.peer = None
                self.ends.pop((id(peer.session), peer.channel), None)
                self.log(event="l2-closed", order=end.order, told=peer.order)
                peer.out.put((0, _closed(peer.channel), peer.control_secure))
                peer.out.put(None)
