"""The stand-in relay's "PROGRAMS" and "ACTIONS" services: the download
channels of a shared relay connection.

Both carry one packet protocol (mirn_wire packets, the command pushed
last, the id just before it). The relay sends "start" (size, name, and
"extras": an extra string and number), "data" pieces, then "done",
"error" or "cancelled"; the computer sends "cancel" (id) on PROGRAMS and
"download" (name, offset) on ACTIONS. Scenario key "programs" (all
optional):

  dir       folder of the files served (names [A-Za-z0-9_.-]+ only)
  piece     bytes per "data" packet (4096)
  pace_ms   pause between pieces (0)
  extras    true: "start" carries the extra fields
  on_open   [step, ...] played when a PROGRAMS channel opens
  knobs     {file name: knob or [knobs]}: applied to every sending of it

A step (from on_open, or a standard-input line "programs <JSON step>",
played on every open PROGRAMS channel of every connection):

  {"file": name, "id": id, "extras": bool, "knobs": [...]}

Knobs: "error_midway" ("error" "failed midway" after half the bytes),
"already" ("error" "Already downloading" before the first piece),
"second_start" (another "start" after the first piece), "unknown_data"
(a piece for the id "nobody" first), "done_without_start" (only "done"),
"on_actions" (sent on the connection's ACTIONS channel), "past_size"
(a further piece beyond the announced size), {"kill_after": n} (the
relay connection is dropped once n bytes went out).

A "cancel" stops a running sending of that id and is answered with
"cancelled". A "download" on ACTIONS streams the named file under its
name as the id, or answers "error" "no such file".
"""
import json
import os
import re
import threading
import time
import weakref

import mirn_wire as w

_SAFE_NAME = re.compile(r"^[A-Za-z0-9_.-]+$")
_all = weakref.WeakSet()
_all_lock = threading.Lock()


def command_all(line):
    """Plays a "programs <JSON step>" line on every open PROGRAMS channel."""
    step = json.loads(line)
    with _all_lock:
        every = list(_all)
    for d in every:
        d.command(step)


def _packet(*fields):
    """Fields in push order: ("s", text), ("u", number), ("n", bytes)."""
    p = w.Packet()
    for kind, value in fields:
        if kind == "s":
            p.push_string(value)
        elif kind == "u":
            p.push_unsigned(value)
        else:
            p.push_netbuf(value)
    return p.bytes()


def start(fid, name, size, extras):
    fields = [("u", 7), ("s", b"\x01\x02")] if extras else []
    return _packet(*(fields + [("u", size), ("s", name), ("s", fid), ("s", "start")]))


def data(fid, piece):
    return _packet(("n", piece), ("s", fid), ("s", "data"))


def done(fid):
    return _packet(("s", fid), ("s", "done"))


def error(fid, message):
    return _packet(("s", message), ("s", fid), ("s", "error"))


def cancelled(fid):
    return _packet(("s", fid), ("s", "cancelled"))


class Downloads:
    def __init__(self, scenario, log, send, owner=None):
        self.sc = scenario.get("programs", {})
        self.log, self.send, self.owner = log, send, owner
        self.programs, self.actions = [], []
        self.running = {}
        self.lock = threading.Lock()

    def opened(self, channel, name):
        if name == "PROGRAMS":
            self.programs.append(channel)
            with _all_lock:
                _all.add(self)
            for step in self.sc.get("on_open", []):
                self.command(step, channel)
        else:
            self.actions.append(channel)

    def command(self, step, channel=None):
        targets = [channel] if channel is not None else list(self.programs)
        for c in targets:
            self.play(c, step)

    def data(self, channel, payload):
        p = w.Packet(payload)
        try:
            kind = p.pop_string()
            if kind == "cancel":
                fid = p.pop_string()
                self.log(event="programs-cancel", channel=channel, id=fid)
                with self.lock:
                    stop = self.running.pop(fid, None)
                if stop is not None:
                    stop.set()
                self.send(channel, cancelled(fid))
            elif kind == "download":
                name = p.pop_string()
                offset = p.pop_unsigned()
                self.log(event="actions-download", channel=channel, name=name, offset=offset)
                self.play(channel, {"file": name, "id": name, "offset": offset})
            else:
                self.log(event="downloads-unknown", channel=channel, kind=kind)
        except w.ParseError as e:
            self.log(event="downloads-malformed", channel=channel, text=str(e))

    def play(self, channel, step):
        knobs = step.get("knobs", [])
        knobs = knobs if isinstance(knobs, list) else [knobs]
        more = self.sc.get("knobs", {}).get(step.get("file", ""), [])
        knobs = knobs + (more if isinstance(more, list) else [more])
        if "on_actions" in knobs:
            if not self.actions:
                self.log(event="programs-no-actions", step=step)
                return
            channel = self.actions[0]
        stop = threading.Event()
        fid = str(step.get("id", step.get("file", "")))
        with self.lock:
            old = self.running.pop(fid, None)
            if old is not None:
                old.set()
            self.running[fid] = stop
        threading.Thread(target=self.serve, args=(channel, step, fid, knobs, stop), daemon=True).start()

    def serve(self, channel, step, fid, knobs, stop):
        name = step.get("file", "")
        folder = self.sc.get("dir", "")
        path = os.path.join(folder, name)
        self.log(event="programs-send", channel=channel, id=fid, file=name, knobs=knobs)
        if "done_without_start" in knobs:
            self.send(channel, done(fid))
            return
        if not folder or not _SAFE_NAME.match(name) or name in (".", "..") or not os.path.isfile(path):
            self.log(event="programs-error", id=fid, text="no such file")
            self.send(channel, error(fid, "no such file"))
            return
        with open(path, "rb") as f:
            body = f.read()[int(step.get("offset", 0)):]
        if step.get("transform"):
            body = step["transform"](body)
        piece = max(1, int(self.sc.get("piece", 4096)))
        kill_after = None
        for k in knobs:
            if isinstance(k, dict) and "kill_after" in k:
                kill_after = int(k["kill_after"])
        extras = step.get("extras", self.sc.get("extras", False))
        if "unknown_data" in knobs:
            self.send(channel, data("nobody", b"stray"))
        self.send(channel, start(fid, name, len(body), extras))
        if "already" in knobs:
            self.send(channel, error(fid, "Already downloading"))
        sent = 0
        for i in range(0, len(body), piece):
            if stop.is_set():
                self.log(event="programs-stopped", id=fid, sent=sent)
                return
            chunk = body[i:i + piece]
            if kill_after is not None and sent + len(chunk) > kill_after:
                chunk = chunk[:max(0, kill_after - sent)]
            if chunk:
                self.send(channel, data(fid, chunk))
            sent += len(chunk)
            if kill_after is not None and sent >= kill_after:
                self.log(event="programs-kill", id=fid, sent=sent)
                if self.owner is not None:
                    self.owner.kill()
                return
            if i == 0 and "second_start" in knobs:
                self.send(channel, start(fid, name, len(body), extras))
            if "error_midway" in knobs and sent >= len(body) // 2:
                self.log(event="programs-error", id=fid, text="failed midway")
                self.send(channel, error(fid, "failed midway"))
                return
            if self.sc.get("pace_ms"):
                time.sleep(self.sc["pace_ms"] / 1000.0)
        if "past_size" in knobs:
            self.send(channel, data(fid, b"X" * piece))
        if stop.is_set():
            return
        with self.lock:
            if self.running.get(fid) is stop:
                del self.running[fid]
        self.send(channel, done(fid))
        self.log(event="programs-done", id=fid, sent=sent)
