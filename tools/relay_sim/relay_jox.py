"""The stand-in relay's "QEL_JOX" service: the computer's control channel.

Every packet travels as a 4-byte big-endian length and a packet
(mirn_wire.packetize). Each request the computer sends is logged as one
JSON line (event "jox-request") with its command and its fields under the
names of the request table below; a password is logged by its length
only. Scenario key "jox" (all optional):

  replies   {command: "ok" | "error" | "notify"}: answer that request with
            that kind and the request's command name (no fields)
  on_open   [step, ...] sent when the channel opens
  silent    true: answer nothing

A step (from on_open, or a standard-input line "jox <JSON step>"):

  {"kind": "ok" | "error" | "notify", "command": name, "fields": [...]}
  {"kind": "data", "flag": bool, "source": id, "message": [...],
   "extra": [...], "third": [...]}   (extra and third may be left out)
  {"kind": "rpc2", "fields": [...]}
  {"kind": "stop_connection"} or any other kind (sent as it is)

Fields are [type, value] pairs in reading order: "string", "bool", "int",
"int64", "map", "set", "netbuf" (a list of fields: a nested packet).
Knobs on a step: "split" (one byte per frame), "three" (the packet three
times in one frame), "length": n (a header announcing n bytes and four bytes
of it), "close_mid" (half the packet, then the connection is dropped).
"""
import json
import threading
import weakref

import mirn_wire as w

# Every connection's channels, for the standard-input line.
_all = weakref.WeakSet()
_all_lock = threading.Lock()


def command_all(line):
    """Plays a "jox <JSON step>" line on every open "QEL_JOX" channel."""
    with _all_lock:
        targets = list(_all)
    for jox in targets:
        jox.command(line)

# Request fields in reading order.
REQUESTS = {
    "ping": [],
    "login": [("password", "secret"), ("user", "string"), ("server", "string")],
    "protocol": [("protocols", "string"), ("versions", "string"), ("version", "string"), ("platform", "string")],
    "language": [("language", "string")],
    "update_token": [("token", "secret")],
    "register": [("id", "string"), ("info", "map"), ("service_mode", "bool"), ("clients", "set"),
                 ("reassign", "bool")],
    "grant": [("grantee", "string"), ("options", "map")],
    "request_new": [("n", "int")],
    "get_list": [("lists", "set")],
    "get_list_srv": [("options", "map")],
    "update_grant_list": [("grants", "set")],
    "update_connection": [("id", "string"), ("options", "map")],
    "remove_grant_list": [("grants", "set")],
    "stop_connection": [],
    "get_translations": [("product", "string"), ("format_version", "string"), ("sequence", "string")],
    "session_start": [("client", "string"), ("word2", "string"), ("word3", "string")],
    "data_2_srv": [("id", "string"), ("message", "netbuf"), ("extra", "netbuf")],
    "data_2_cli": [("id", "string"), ("message", "netbuf"), ("extra", "netbuf")],
    "notify_email": [("kinds", "set"), ("options", "map"), ("events", "set")],
    "action_status": [("id", "string"), ("status", "map")],
    "resolve_code": [("code", "string")],
    "invitation_email": [("fields", "map?")],
    "has_access": [("id", "string")],
    "on_demand": [("subcommand", "string"), ("ipv4_port", "int?"), ("ipv6_port", "int?")],
    "programs_list_2": [("options", "map"), ("tag", "string")],
    "programs_start_2": [("channel", "int64"), ("query", "map"), ("name", "string"), ("client", "string")],
    "get_icon": [("channel", "int64"), ("name", "string")],
}


def pop_netbuf(p):
    n = p.pop_signed()
    if n < 0 or n > len(p.data):
        raise w.ParseError("netbuf")
    v = bytes(p.data[len(p.data) - n:])
    del p.data[len(p.data) - n:]
    return v


def pop_field(p, kind):
    if kind.endswith("?"):
        if not p.data:
            return None
        kind = kind[:-1]
    if kind == "string":
        return p.pop_bytes().decode("latin-1")
    if kind == "secret":
        return {"length": len(p.pop_bytes())}
    if kind == "bool":
        return p.pop_bool()
    if kind in ("int", "int64"):
        return p.pop_signed()
    if kind == "map":
        return {k: v.decode("latin-1") for k, v in p.pop_map().items()}
    if kind == "set":
        return [p.pop_bytes().decode("latin-1") for _ in range(p.pop_unsigned())]
    if kind == "netbuf":
        return pop_netbuf(p).hex()
    raise w.ParseError("kind " + kind)


def decode_request(packet):
    p = w.Packet(packet)
    command = p.pop_bytes().decode("latin-1")
    fields = {}
    for name, kind in REQUESTS.get(command, []):
        value = pop_field(p, kind)
        if value is not None:
            fields[name] = value
    return command, fields, len(p.data)


def push_fields(p, fields):
    """Pushes [type, value] pairs given in reading order."""
    for kind, value in reversed(fields):
        if kind == "string":
            p.push_string(value.encode("latin-1"))
        elif kind == "bool":
            p.push_bool(value)
        elif kind in ("int", "int64"):
            p.push_signed(value)
        elif kind == "map":
            p.push_map({k: v.encode("latin-1") for k, v in value.items()})
        elif kind == "set":
            for item in sorted(value, reverse=True):
                p.push_string(item.encode("latin-1"))
            p.push_unsigned(len(value))
        elif kind == "netbuf":
            p.push_netbuf(push_fields(w.Packet(), value).bytes())
        else:
            raise ValueError("field type " + kind)
    return p


def step_packet(step):
    kind = step.get("kind", "")
    p = w.Packet()
    if kind in ("ok", "error", "notify"):
        push_fields(p, step.get("fields", []))
        p.push_string(step.get("command", ""))
    elif kind == "data":
        for part in ("third", "extra"):
            if part in step:
                p.push_netbuf(push_fields(w.Packet(), step[part]).bytes())
        p.push_netbuf(push_fields(w.Packet(), step.get("message", [])).bytes())
        p.push_string(step.get("source", ""))
        p.push_bool(step.get("flag", False))
    elif kind == "rpc2":
        push_fields(p, step.get("fields", []))
    return p.push_string(kind).bytes()


class Jox:
    """The "QEL_JOX" channels of one connection."""

    def __init__(self, scenario, log, send, owner=None):
        self.sc = scenario.get("jox", {})
        self.log, self.send, self.owner = log, send, owner
        self.buffers = {}
        with _all_lock:
            _all.add(self)

    def opened(self, channel):
        self.buffers[channel] = b""
        for step in self.sc.get("on_open", []):
            self.play(channel, step)

    def channels(self):
        return list(self.buffers)

    def data(self, channel, payload):
        buf = self.buffers.get(channel, b"") + bytes(payload)
        while True:
            got = w.take_packet(buf)
            if got is None:
                break
            packet, buf = got
            try:
                command, fields, left = decode_request(packet)
            except w.ParseError as e:
                self.log(event="jox-malformed", channel=channel, text=str(e), size=len(packet))
                continue
            self.log(event="jox-request", channel=channel, command=command, fields=fields, left=left)
            kind = self.sc.get("replies", {}).get(command)
            if kind and not self.sc.get("silent"):
                self.play(channel, {"kind": kind, "command": command})
        self.buffers[channel] = buf

    def play(self, channel, step):
        frame = w.packetize(step_packet(step))
        self.log(event="jox-sent", channel=channel, step=step)
        if "length" in step:
            self.send(channel, int(step["length"]).to_bytes(4, "big") + b"abcd")
        elif step.get("split"):
            for i in range(len(frame)):
                self.send(channel, frame[i:i + 1])
        elif step.get("three"):
            self.send(channel, frame * 3)
        elif step.get("close_mid"):
            self.send(channel, frame[:len(frame) // 2])
            if self.owner is not None:
                self.owner.kill()
        else:
            self.send(channel, frame)

    def command(self, line):
        """A standard-input line's JSON step, to every open channel."""
        step = json.loads(line)
        for channel in self.channels():
            self.play(channel, step)
