"""The named services of the stand-in relay: "QELRPC", "QELMSG", "PLUGINS",
"QEL_JOX" (relay_jox.py, its scenario key "jox") and the download channels
"PROGRAMS" and "ACTIONS" (relay_downloads.py, its scenario key "programs").

A Session (relay_sim.py) asks Services whether it knows a name, tells it
when a channel opens and hands it every data frame of an opened channel.
Services answer through the session's send(channel, payload, secure) and
log every step. Their scenario keys (all optional):

  rpc       {"responses": [{"id": 3 | "prefix": "get ", "reply": "text",
                            "none": true}, ...],
             "default": "echo" | "none" | text   (when nothing matches; echo)
             "requests": ["payload", ...]   the relay's own requests, sent
                                           on open with ids r1, r2, ...
             "keepalive_echo": true   answer "result 0\\n" with the same
             "ok_lines": true         an "OK" line before every packet
             "malformed": "negative" | "no_newline" | "oversized"
                                      sent in place of the first reply
             "no_reply": true}        never answer a request
  msg       {"send": [{"name": "n", "values": ["s1", ...]}, ...]
                                      sent on open, each value a packed
                                      string pushed in list order
             "echo": true}            send every received message back
            "software_type" and "message" are logged decoded as well
  plugins   {"dir": path, "piece": 4096, "pace_ms": 0,
             "knobs": {name: "truncated" | "oversized" | "error_midway"
                             | {"kill_after": n}   drop the whole relay
                                      connection once n bytes of the file
                                      went out (first transfer only)
                             | {"other": file}}}   serve that file's bytes
  sessions  the session table of relay_sessions.py: when given, it answers
            every "QELRPC" request in place of "rpc"
  fail_on_open / fail_on_data
            {service: "channel-closed" | "channel-error"}: the control
            message sent for that service's channel on open, or on its
            first data frame

Texts travel as latin-1. Request and reply payloads are logged as text.
"""
import os
import re
import threading
import time

import mirn_wire as w
from relay_downloads import Downloads
from relay_jox import Jox

SERVICES = ("QELRPC", "QELMSG", "PLUGINS", "QEL_JOX", "PROGRAMS", "ACTIONS")
# Tickets whose link was killed once already.
_killed = set()
_SAFE_NAME = re.compile(r"^[A-Za-z0-9_.-]+$")


def _control(command, fill):
    p = w.Packet()
    fill(p)
    return p.push_string(command).bytes()


def length_packet(payload):
    return b"%d\n" % len(payload) + payload


class LengthLines:
    """Reassembles the RPC service's length-line packets of one channel."""

    def __init__(self):
        self.buf = b""

    def feed(self, data):
        self.buf += data
        out = []
        while True:
            nl = self.buf.find(b"\n", 0, 20)
            if nl < 0:
                if len(self.buf) >= 20:
                    raise w.ParseError("length line without newline")
                return out
            line = self.buf[:nl]
            if line == b"OK":
                self.buf = self.buf[nl + 1:]
                continue
            if not line.isdigit():
                raise w.ParseError("bad length line")
            n = int(line)
            if len(self.buf) < nl + 1 + n:
                return out
            out.append(self.buf[nl + 1:nl + 1 + n])
            self.buf = self.buf[nl + 1 + n:]


class Services:
    def __init__(self, scenario, log, send, owner=None, table=None):
        self.sc, self.log, self.raw_send = scenario, log, send
        # The connection these services belong to and the relay's session
        # table (relay_sessions.py), which answers the control calls.
        self.owner, self.table = owner, table
        # channel -> [name, data inside TLS, state, control inside TLS]
        self.channels = {}
        self.failed_data = set()
        # "QEL_JOX" (relay_jox.py).
        self.jox = Jox(scenario, log, self.send, owner)
        # "PROGRAMS" and "ACTIONS" (relay_downloads.py).
        self.downloads = Downloads(scenario, log, self.send, owner)
        # A program start on the control channel streams on PROGRAMS.
        self.jox.downloads = self.downloads

    def knows(self, name):
        return name in SERVICES

    def send(self, channel, payload):
        entry = self.channels.get(channel)
        if entry is not None:
            self.raw_send(channel, payload, entry[1])

    def fail(self, channel, kind):
        self.log(event="fail-channel", channel=channel, kind=kind)
        if kind == "channel-closed":
            msg = _control("channel-closed", lambda q: q.push_signed(channel))
        else:
            msg = _control("channel-error", lambda q: q.push_signed(channel).push_string("told to fail"))
        self.raw_send(0, msg, self.channels[channel][3])

    def opened(self, channel, name, secure, control_secure):
        self.channels[channel] = [name, secure, None, control_secure]
        kind = self.sc.get("fail_on_open", {}).get(name)
        if kind:
            self.fail(channel, kind)
            return
        if name == "QELRPC":
            self.channels[channel][2] = {"rx": LengthLines(), "replied": 0}
            for i, payload in enumerate(self.sc.get("rpc", {}).get("requests", [])):
                rid = "r%d" % (i + 1)
                self.log(event="rpc-request-sent", id=rid, payload=payload)
                self.rpc_send(channel, rid.encode() + b"\n" + payload.encode("latin-1"))
        elif name == "QELMSG":
            for m in self.sc.get("msg", {}).get("send", []):
                p = w.Packet()
                for v in m.get("values", []):
                    p.push_string(v.encode("latin-1"))
                p.push_string(m["name"]).push_signed(0)
                self.log(event="msg-sent", name=m["name"], values=m.get("values", []))
                self.send(channel, p.bytes())
        elif name == "PLUGINS":
            self.channels[channel][2] = {"running": {}}
        elif name == "QEL_JOX":
            self.jox.opened(channel)
        elif name in ("PROGRAMS", "ACTIONS"):
            self.downloads.opened(channel, name)

    def data(self, channel, payload):
        entry = self.channels.get(channel)
        if entry is None:
            return False
        name = entry[0]
        kind = self.sc.get("fail_on_data", {}).get(name)
        if kind and channel not in self.failed_data:
            self.failed_data.add(channel)
            self.fail(channel, kind)
            return True
        if name == "QELRPC":
            self.rpc_data(channel, payload)
        elif name == "QELMSG":
            self.msg_data(channel, payload)
        elif name == "PLUGINS":
            self.plugins_data(channel, payload)
        elif name == "QEL_JOX":
            self.jox.data(channel, payload)
        elif name in ("PROGRAMS", "ACTIONS"):
            self.downloads.data(channel, payload)
        return True

    # QELRPC
    def rpc_send(self, channel, message):
        out = length_packet(message)
        if self.sc.get("rpc", {}).get("ok_lines"):
            out = b"OK\n" + out
        self.send(channel, out)

    def rpc_data(self, channel, payload):
        state = self.channels[channel][2]
        for message in state["rx"].feed(payload):
            head, _, body = message.partition(b"\n")
            words = head.decode("latin-1").split()
            word = words[0] if words else ""
            if word == "result":
                rid = words[1] if len(words) > 1 else ""
                if rid == "0":
                    self.log(event="rpc-keepalive")
                    if self.sc.get("rpc", {}).get("keepalive_echo"):
                        self.rpc_send(channel, b"result 0\n")
                else:
                    self.log(event="rpc-reply", id=rid, payload=body.decode("latin-1"))
                continue
            self.log(event="rpc-request", id=word, payload=body.decode("latin-1"))
            self.rpc_answer(channel, state, word, body)

    def rpc_answer(self, channel, state, rid, body):
        if self.table is not None and self.table.active():
            number, reply = self.table.call(self.owner, self, channel, body)
            if reply is None:
                self.log(event="rpc-no-reply", id=rid)
                return
            self.log(event="rpc-answer", id=rid, size=len(reply))
            self.rpc_send(channel, b"result " + rid.encode("latin-1") + b"\n" + reply)
            self.table.answered(self.owner, number)
            return
        sc = self.sc.get("rpc", {})
        malformed = sc.get("malformed")
        if malformed and state["replied"] == 0:
            state["replied"] += 1
            bad = {"negative": b"-1\n",
                   "no_newline": b"12345678901234567890",
                   "oversized": b"104857600\nxx"}[malformed]
            self.log(event="rpc-malformed", kind=malformed)
            self.send(channel, bad)
            return
        if sc.get("no_reply"):
            self.log(event="rpc-no-reply", id=rid)
            return
        reply = None
        for r in sc.get("responses", []):
            if ("id" in r and str(r["id"]) == rid) or \
                    ("prefix" in r and body.startswith(r["prefix"].encode("latin-1"))):
                if r.get("none"):
                    self.log(event="rpc-no-reply", id=rid)
                    return
                reply = r.get("reply", "").encode("latin-1")
                break
        if reply is None:
            default = sc.get("default", "echo")
            if default == "none":
                self.log(event="rpc-no-reply", id=rid)
                return
            reply = body if default == "echo" else default.encode("latin-1")
        state["replied"] += 1
        self.log(event="rpc-answer", id=rid, payload=reply.decode("latin-1"))
        self.rpc_send(channel, b"result " + rid.encode("latin-1") + b"\n" + reply)

    # QELMSG
    def msg_data(self, channel, payload):
        p = w.Packet(payload)
        try:
            p.pop_signed()
            name = p.pop_string()
        except w.ParseError:
            self.log(event="msg-malformed", size=len(payload))
            return
        values = []
        rest = w.Packet(p.bytes())
        try:
            while rest.data:
                values.insert(0, rest.pop_bytes().decode("latin-1"))
        except w.ParseError:
            values = None
        decoded = None
        try:
            body = w.Packet(p.bytes())
            if name == "software_type":
                decoded = body.pop_string()
            elif name == "message":
                fields = {k: v.decode("latin-1") for k, v in body.pop_map().items()}
                decoded = {"kind": body.pop_string(), "map": fields}
        except w.ParseError:
            decoded = "malformed"
        self.log(event="msg", name=name, size=len(p.data), values=values, decoded=decoded)
        if self.sc.get("msg", {}).get("echo"):
            self.send(channel, payload)

    # PLUGINS
    def plugins_data(self, channel, payload):
        p = w.Packet(payload)
        kind = p.pop_string()
        running = self.channels[channel][2]["running"]
        if kind == "cancel":
            name = p.pop_string()
            self.log(event="download-cancel", name=name)
            flag = running.pop(name, None)
            if flag is not None:
                flag.set()
        elif kind == "download":
            name = p.pop_string()
            offset = p.pop_unsigned()
            self.log(event="download", name=name, offset=offset)
            stop = threading.Event()
            old = running.pop(name, None)
            if old is not None:
                old.set()
            running[name] = stop
            threading.Thread(target=self.serve, args=(channel, name, offset, stop), daemon=True).start()
        else:
            self.log(event="plugins-unknown", kind=kind)

    def serve(self, channel, name, offset, stop):
        sc = self.sc.get("plugins", {})
        folder = sc.get("dir", "")
        path = os.path.join(folder, name)
        if not folder or not _SAFE_NAME.match(name) or name in (".", "..") or not os.path.isfile(path):
            self.log(event="download-error", name=name, text="no such file")
            self.send(channel, w.Packet().push_string("no such file").push_string(name).push_string("error").bytes())
            return
        knob = sc.get("knobs", {}).get(name)
        kill_after = None
        if isinstance(knob, dict):
            if knob.get("other") and _SAFE_NAME.match(knob["other"]):
                path = os.path.join(folder, knob["other"])
            if "kill_after" in knob and name not in _killed:
                kill_after = int(knob["kill_after"])
            knob = None
        with open(path, "rb") as f:
            data = f.read()[offset:]
        piece = max(1, int(sc.get("piece", 4096)))
        if knob == "truncated":
            data = data[:len(data) // 2]
        elif knob == "oversized":
            data += b"X" * piece
        sent = 0
        try:
            for i in range(0, len(data), piece):
                if stop.is_set():
                    self.log(event="download-stopped", name=name, sent=sent)
                    return
                chunk = data[i:i + piece]
                if kill_after is not None and offset + sent + len(chunk) > kill_after:
                    chunk = chunk[:max(0, kill_after - offset - sent)]
                if chunk:
                    self.send(channel, w.Packet().push_netbuf(chunk).push_string(name).push_string("pkt").bytes())
                sent += len(chunk)
                if kill_after is not None and offset + sent >= kill_after:
                    _killed.add(name)
                    self.log(event="download-kill", name=name, sent=sent)
                    self.owner.kill()
                    return
                if knob == "error_midway" and sent >= len(data) // 2:
                    self.log(event="download-error", name=name, text="failed midway")
                    self.send(channel, w.Packet().push_string("failed midway").push_string(name)
                              .push_string("error").bytes())
                    return
                if sc.get("pace_ms"):
                    time.sleep(sc["pace_ms"] / 1000.0)
            if stop.is_set():
                self.log(event="download-stopped", name=name, sent=sent)
                return
            self.send(channel, w.Packet().push_string(name).push_string("complete").bytes())
            self.log(event="download-complete", name=name, sent=sent, knob=knob)
        except OSError as e:
            self.log(event="download-failed", name=name, text=str(e))
