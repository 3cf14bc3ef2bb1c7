"""The stand-in relay's session table: the server side of the session
host's control calls on "QELRPC", the server commands it sends to hosts and
the pairing of "QELL2" channels by session.

A request is the call's fields in packet form, then the call number as a
packed signed integer; the fields are read back from the last one. A reply
is its values, then a packed signed status (1 error: code and message, 2
done, 3 value). The values of 51, 57 and 49 travel as one buffer.

Scenario key "sessions" (all optional):
  table     [{"code": "123456", "sid": ..., "key": ..., "seq": 0,
              "redirect": "" (answered by 51), "client_redirect": "" (57),
              "username": "", "restart": "seq" | "sid",
              "knobs": {"51": {"error": 17, "message": "text"}
                              | {"status": 4} | {"missing": true}
                              | {"no_reply": true}, "57": ..., ...}}]
            sid and key are random unless given; "restart" changes the
            sequence or the sid once, at the session's next resolution.
  plugins   the list of maps answered to 29
  after_resolve
            server commands sent to a host once its session is resolved
            (after the answer to 57); each a command as below.

A server command: {"word": "dont_reconnect"} (a plain word, or a prefix
with "arg" after it: {"word": "open_at_end ", "arg": "url"}),
{"features": {plugin: {key: value}}}, {"notice": {key: value}} or
{"raw": "latin-1 text"}. The control input line "server <command as JSON>"
sends one to every host with a resolved session.

A host's "QELL2" channel pairs with the desk of the session resolved on its
connection; one opened before that waits. A desk names its session by
"desk:<code>" in its "Connection-Target". After 41 (answered with status 2)
the session is closed: once, its host gets "close_connection" and its desk
"channel-closed" for its session channel.
"""
import binascii
import os
import threading

import mirn_wire as w

NAMES = {18: "language", 23: "check_graceful", 29: "get_plugins", 41: "close_session",
         42: "network_interfaces", 49: "get_session_info", 51: "resolve_session2",
         53: "send_connection_data", 57: "i_am_client3", 59: "features_unknown"}
E_NO_SESSION = 16


def _random_text(n):
    return binascii.hexlify(os.urandom(n)).decode()


def pop_list(p, pop):
    return [pop() for _ in range(p.pop_unsigned())]


def push_list(p, items, push):
    for item in reversed(items):
        push(item)
    return p.push_unsigned(len(items))


def error_reply(code, message=""):
    return w.Packet().push_string(message).push_signed(code).push_signed(1).bytes()


def value_reply(value):
    return w.Packet().push_netbuf(value).push_signed(3).bytes()


def command_bytes(spec):
    """The payload of one server command."""
    if "word" in spec:
        return (spec["word"] + spec.get("arg", "")).encode("latin-1")
    if "features" in spec:
        p = w.Packet()
        features = spec["features"]
        for name in sorted(features):
            p.push_string(name)
            p.push_map(features[name])
        return b"features\0" + p.push_unsigned(len(features)).bytes()
    if "notice" in spec:
        return w.Packet().push_map(spec["notice"]).bytes()
    return spec.get("raw", "").encode("latin-1")


def decode_fields(number, p):
    """The call's fields by name, read from the packet's end."""
    if number in (51, 57):
        third, second, first = p.pop_string(), p.pop_string(), p.pop_string()
        return {"code": first, "sid": second, "key": third}
    if number == 18:
        return {"language": p.pop_string()}
    if number in (42, 59):
        return {"names": pop_list(p, p.pop_string)}
    if number == 53:
        return {"data": {k: v.decode("latin-1") for k, v in p.pop_map().items()}}
    return {}


def _closed(channel):
    return w.Packet().push_signed(channel).push_string("channel-closed").bytes()


class Host:
    """A connection whose control calls the table answers."""

    def __init__(self, session, services, channel):
        self.session, self.services, self.channel = session, services, channel
        self.entry = None
        self.waiting = []  # QELL2 channels opened before the session was resolved
        self.commands = 0


class SessionTable:
    def __init__(self, scenario, log, pairing):
        cfg = scenario.get("sessions", {})
        self.enabled = "sessions" in scenario
        self.cfg, self.log, self.pairing = cfg, log, pairing
        self.lock = threading.RLock()
        self.entries = []
        for i, e in enumerate(cfg.get("table", [])):
            entry = dict(e)
            entry["index"] = i
            entry["code"] = str(entry.get("code", ""))
            entry.setdefault("sid", _random_text(8))
            entry.setdefault("key", _random_text(16))
            entry["sids"] = {entry["sid"]}
            entry["seq"] = int(entry.get("seq", 0))
            entry["resolutions"] = 0
            entry["closed"] = False
            self.entries.append(entry)
        self.hosts = {}  # id(session) -> Host

    def active(self):
        return self.enabled

    def host(self, session, services, channel):
        h = self.hosts.get(id(session))
        if h is None:
            h = self.hosts[id(session)] = Host(session, services, channel)
        elif h.services is None:
            h.services, h.channel = services, channel
        return h

    @staticmethod
    def pair_key(entry):
        return "session:%d" % entry["index"]

    def by_code(self, code):
        for e in self.entries:
            if e["code"] and e["code"] == code:
                return e
        return None

    # A control call; returns (call number, reply or None for none).
    def call(self, session, services, channel, body):
        with self.lock:
            number = None
            try:
                number = w.Packet(body).pop_signed()
            except w.ParseError:
                pass
            return number, self.call_locked(session, services, channel, body)

    def call_locked(self, session, services, channel, body):
        p = w.Packet(body)
        try:
            number = p.pop_signed()
            fields = decode_fields(number, p)
        except w.ParseError:
            self.log(event="session-call-malformed", size=len(body))
            return error_reply(1, "malformed")
        h = self.host(session, services, channel)
        logged = dict(fields)
        for secret in ("sid", "key"):
            if logged.get(secret):
                logged[secret] = "%d bytes" % len(logged[secret])
        self.log(event="session-call", number=number, name=NAMES.get(number, "unknown"), fields=logged)
        entry = h.entry
        if number == 51:
            entry = self.find(fields)
        knob = (entry or {}).get("knobs", {}).get(str(number))
        if knob:
            self.log(event="session-knob", number=number, knob=knob)
            if knob.get("no_reply"):
                return None
            if "error" in knob:
                return error_reply(int(knob["error"]), knob.get("message", ""))
            if "status" in knob:
                return w.Packet().push_signed(int(knob["status"])).bytes()
            if knob.get("missing"):
                return value_reply(b"") if number in (49, 51, 57) else w.Packet().push_signed(3).bytes()
        if number == 51:
            return self.resolve(h, entry)
        if number == 57:
            return self.i_am_client(h, fields)
        if number == 49:
            if entry is None:
                return error_reply(E_NO_SESSION, "no session")
            value = w.Packet().push_map({"username": entry.get("username", "")}).bytes()
            return value_reply(value)
        if number == 29:
            p = w.Packet()
            return push_list(p, self.cfg.get("plugins", []), p.push_map).push_signed(3).bytes()
        if number == 41:
            self.close(h)
            return w.Packet().push_signed(2).bytes()
        # 18, 23, 42, 53, 59: recorded only; their senders wait for nothing.
        return None

    def find(self, fields):
        if fields["code"]:
            return self.by_code(fields["code"])
        for e in self.entries:
            if fields["sid"] in e["sids"] and fields["key"] == e["key"]:
                return e
        return None

    def resolve(self, h, entry):
        if entry is None:
            self.log(event="session-unknown")
            return error_reply(E_NO_SESSION, "no session")
        entry["resolutions"] += 1
        restart = entry.get("restart")
        if restart and entry["resolutions"] > 1:
            entry["restart"] = None
            if restart == "sid":
                entry["sid"] = _random_text(8)
                entry["sids"].add(entry["sid"])
            else:
                entry["seq"] += 1
            self.log(event="session-restart", kind=restart, seq=entry["seq"])
        h.entry = entry
        self.log(event="session-resolved", index=entry["index"], seq=entry["seq"])
        value = w.Packet().push_string("").push_unsigned(entry["seq"]).push_string(entry["sid"]) \
            .push_string(entry["key"]).push_string(entry.get("redirect", "")).bytes()
        waiting, h.waiting = h.waiting, []
        for cid in waiting:
            self.pairing.rekey(h.session, cid, self.pair_key(entry))
        return value_reply(value)

    def i_am_client(self, h, fields):
        entry = h.entry
        if entry is None or fields["sid"] not in entry["sids"] or fields["key"] != entry["key"]:
            return error_reply(E_NO_SESSION, "no session")
        return value_reply(w.Packet().push_string(entry.get("client_redirect", "")).bytes())

    def answered(self, session, number):
        """After the reply to a call went out: the scenario's commands."""
        if number != 57:
            return
        with self.lock:
            h = self.hosts.get(id(session))
            if h is None or h.entry is None:
                return
            for spec in self.cfg.get("after_resolve", []):
                self.send_command(h, spec)

    def send_command(self, h, spec):
        h.commands += 1
        rid = "s%d" % h.commands
        payload = command_bytes(spec)
        self.log(event="server-command", id=rid, command=payload[:64].decode("latin-1"))
        h.services.rpc_send(h.channel, rid.encode() + b"\n" + payload)

    def command_all(self, spec):
        with self.lock:
            hosts = [h for h in self.hosts.values() if h.entry is not None]
            if not hosts:
                self.log(event="server-command-nobody")
            for h in hosts:
                self.send_command(h, spec)

    def close(self, h):
        entry = h.entry
        if entry is None or entry["closed"]:
            self.log(event="session-close-again" if entry else "session-close-unknown")
            return
        entry["closed"] = True
        self.log(event="session-closed", index=entry["index"])
        self.send_command(h, {"word": "close_connection"})
        key = self.pair_key(entry)
        with self.pairing.lock:
            for end in list(self.pairing.ends.values()):
                if end.key == key and end.session is not h.session:
                    end.out.put((0, _closed(end.channel), end.control_secure))

    # A "QELL2" open: the host's waits for its session, the desk's names it.
    def l2_opened(self, session, channel, target, control_secure):
        with self.lock:
            if target.startswith("desk:"):
                entry = self.by_code(target[5:])
                key = self.pair_key(entry) if entry else target
                self.pairing.opened(session, channel, key, control_secure)
                return
            h = self.hosts.get(id(session))
            if h is not None and h.entry is not None:
                self.pairing.opened(session, channel, self.pair_key(h.entry), control_secure)
                return
            if h is None:
                h = self.hosts[id(session)] = Host(session, None, None)
            # Registered under a key nothing else has: what it sends is kept.
            self.log(event="l2-before-resolution", channel=channel)
            self.pairing.opened(session, channel, "waiting:%d:%d" % (id(session), channel), control_secure)
            h.waiting.append(channel)

    def gone(self, session):
        with self.lock:
            self.hosts.pop(id(session), None)
