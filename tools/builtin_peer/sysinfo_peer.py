"""The peer half of the "sysinfo" plug-in for builtin_peer.

Levels: 11 and 10 speak the current protocol on the plug-in channel ('C'
frames); 9 (and the knob level 0) speak the legacy one: packets ending in
"remote_info" as main-stream messages ('R' frames). Every level sends the
"remote_info : " text as an 'R' frame when its channel is up; current levels
send the summary first. A legacy peer's channel is up at once (its text binds
the other side's socket); a current one's when the first packet of the
other side arrives on it (its summary), since a text sent before the
negotiation linked the channel would bind the other side in legacy mode.

Output events (one JSON object a line, through say):
  {"event":"sysinfo_init","text":T}                  the peer's text command
  {"event":"sysinfo_summary","host":H,"os":{...}}    its summary
  {"event":"sysinfo_status","id":I,"status":S}       a report status
  {"event":"sysinfo_report","id":I,"type":T,"length":L,"text":X}  a report (text up to 64 KiB)
  {"event":"sysinfo_log","length":L,"crlf":B,"text":X}            a log file
  {"event":"sysinfo_items","level":L,"keys":[...]}   an items reply
  {"event":"sysinfo_tracking","group":G,"keys":[...]} pushed tracking data
  {"event":"sysinfo_request","what":W}               a request we answered
  {"event":"sysinfo_error","error":E}
Input lines (after "sysinfo "):
  report ID           ask for the detailed report ID
  log                 ask for the log
  items LEVEL         ask for one level's items
  track request|stop  the push scheme's switch (level 10)
  status ID WORD      send a status of report ID
  short ID P TEXT     a "short" status with progress P and TEXT
  detail ID           send a report of ID ("mac" type, a small XML text)
  bomb ID             a report of ID that inflates to 100 MiB
  big-summary         a summary of 2 MiB
  nested              a summary nested 100 levels deep
  malformed           a truncated report message
"""
import gzip
import json
import threading
import time

import mirn_wire  # noqa: E402  (builtin_peer puts relay_sim on the path)

GROUPS = {0: ["cpu_usage", "network_speed", "memory"], 1: ["AC", "network"], 2: ["uptime", "volumes", "displays"]}
LEVEL_GROUP = {"high": 0, "medium": 1, "low": 2}
REPORT_XML = (b'<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0">\n<array>\n'
              b'<dict><key>_dataType</key><string>SPHardwareDataType</string></dict>\n</array>\n</plist>\n')


# ---- the packed form of a value: a text, a number, a list or an object

def push_value(p, v):
    if v is None:
        p.push_signed(0)
    elif isinstance(v, bool) or isinstance(v, int):
        p.push_signed(int(v)).push_signed(4)
    elif isinstance(v, (str, bytes)):
        p.push_netbuf(v.encode() if isinstance(v, str) else v).push_signed(1)
    elif isinstance(v, list):
        for item in reversed(v):
            push_value(p, item)
        p.push_unsigned(len(v)).push_signed(2)
    elif isinstance(v, dict):
        for k in sorted(v, key=lambda x: x.encode()):
            push_value(p, v[k])
            p.push_string(k)
        p.push_unsigned(len(v)).push_signed(3)
    return p


def pop_netbuf(p):
    n = p.pop_signed()
    if n < 0 or n > len(p.data):
        raise mirn_wire.ParseError("length")
    v = bytes(p.data[len(p.data) - n:])
    del p.data[len(p.data) - n:]
    return v


def pop_value(p, depth=0):
    if depth > 300:
        raise mirn_wire.ParseError("depth")
    tag = p.pop_signed()
    if tag == 0:
        return None
    if tag == 1:
        return pop_netbuf(p).decode("utf-8", "replace")
    if tag == 4:
        return p.pop_signed()
    if tag == 2:
        return [pop_value(p, depth + 1) for _ in range(p.pop_unsigned())]
    if tag == 3:
        out = {}
        for _ in range(p.pop_unsigned()):
            k = p.pop_string()
            out[k] = pop_value(p, depth + 1)
        return out
    raise mirn_wire.ParseError("tag %d" % tag)


def words(*ws):
    p = mirn_wire.Packet()
    for w in ws:
        p.push_string(w)
    return p


def fake_items(names):
    table = {
        "cpu_usage": 12, "memory": 40, "uptime": "3600",
        "network_speed": [{"download_speed": "1.0 KB/s", "upload_speed": "0.0 B/s"}],
        "AC": [{"battery_present": 0, "AC_power_supply": 1}],
        "network": [{"name": "en0", "MAC": "00:11:22:33:44:55", "description": "Ethernet", "type": "Ethernet",
                     "IP": "192.0.2.7", "offline": 0}],
        "volumes": [{"path": "/", "description": "Macintosh HD", "size_total": 1000, "size_free": 500,
                     "size_total_b": "1000 B", "size_free_b": "500 B"}],
        "displays": [{"rotation": 0, "main": 1, "builtin": 1, "width": 1440, "height": 900, "x": 0, "y": 0,
                      "desktop_x": 0, "desktop_y": 0, "desktop_width": 1440, "desktop_height": 900}],
    }
    return {n: table[n] for n in names if n in table}


class SysinfoPeer:
    def __init__(self, link, level, say, host="peer-mac", os_version="10.15.7"):
        self.link, self.level, self.say = link, level, say
        self.legacy = level < 10
        self.host, self.os_version = host, os_version
        self.tracking = None
        self.lock = threading.Lock()
        self.started = False

    # ---- sending
    def send(self, packet):
        if self.legacy:
            packet.push_string("remote_info")
            self.link.send(b"R", packet.bytes())
        else:
            self.link.send(b"C", packet.bytes())

    def summary(self):
        return {"host": self.host, "domain": "example.org", "osname": "Darwin 19.6.0",
                "os": {"name": "Mac OS X", "version": self.os_version, "build": "19H2"},
                "cpu_count": 1, "cpu_info": ["Intel(R) Core(TM) i5 (2400 MHz)"], "ram_total": "8.0 GB"}

    def start(self):
        if self.legacy:
            self.greet()

    def greet(self):
        self.started = True
        if not self.legacy:
            self.link.send(b"C", push_value(mirn_wire.Packet(), self.summary()).push_string("simple")
                           .push_string("report").bytes())
        self.link.send(b"R", b"remote_info : host=" + self.host.encode() + b"&os=mac")

    def status(self, rid, word, progress=0, text=""):
        p = mirn_wire.Packet().push_string(text).push_signed(progress).push_string(word).push_unsigned(rid)
        p.push_string("status")
        if not self.legacy:
            p.push_string("report")
        self.send(p)

    def report(self, rid, data, platform="mac"):
        gz = gzip.compress(data)
        if self.legacy:
            self.send(mirn_wire.Packet().push_unsigned(rid).push_netbuf(gz).push_unsigned(rid).push_string("msinfo32"))
        else:
            self.send(mirn_wire.Packet().push_unsigned(rid).push_netbuf(gz).push_string(platform)
                      .push_string("detail").push_string("report"))

    def answer_report(self, rid, platform):
        self.status(rid, "start")
        data = REPORT_XML if platform == "mac" else REPORT_XML.replace(b"\n", b"\r\n")
        self.report(rid, data)
        self.status(rid, "done")
        self.status(rid, "delete")

    def answer_log(self):
        gz = gzip.compress(b"peer log line one\r\npeer log line two\r\n")
        self.send(mirn_wire.Packet().push_netbuf(gz).push_string("log_file"))

    def push_loop(self, stop):
        periods = {0: 0.2, 1: 0.5, 2: 1.0}
        due = {g: 0.0 for g in GROUPS}
        while not stop.wait(0.05):
            now = time.monotonic()
            for g, names in GROUPS.items():
                if now >= due[g]:
                    due[g] = now + periods[g]
                    p = mirn_wire.Packet().push_signed(g)
                    push_value(p, fake_items(names))
                    self.link.send(b"C", p.push_string("data").push_string("tracking").bytes())

    def set_tracking(self, on):
        with self.lock:
            if self.tracking:
                self.tracking.set()
                self.tracking = None
            if on:
                self.tracking = threading.Event()
                threading.Thread(target=self.push_loop, args=(self.tracking,), daemon=True).start()

    # ---- receiving
    def on_channel(self, payload):
        if not self.started:
            self.greet()
        p = mirn_wire.Packet(payload)
        try:
            first = p.pop_string()
            if first == "request":
                second = p.pop_string()
                self.say("sysinfo_request", what=second)
                if second == "report":
                    platform = p.pop_string()
                    rid = p.pop_unsigned() if p.data else 0
                    self.answer_report(rid, platform)
                elif second == "log":
                    self.answer_log()
                elif second == "info":
                    level = p.pop_string()
                    n = p.pop_unsigned()
                    names = [p.pop_string() for _ in range(n)]
                    reply = push_value(mirn_wire.Packet(), fake_items(names))
                    self.link.send(b"C", reply.push_string(level).push_string("info").bytes())
            elif first == "info":
                level = p.pop_string()
                items = pop_value(p) if level in LEVEL_GROUP else {}
                self.say("sysinfo_items", level=level, keys=sorted(items or {}))
            elif first == "report":
                second = p.pop_string()
                if second == "simple":
                    s = pop_value(p) or {}
                    self.say("sysinfo_summary", host=s.get("host"), os=s.get("os"))
                elif second == "status":
                    rid = p.pop_unsigned()
                    self.say("sysinfo_status", id=rid, status=p.pop_string())
                elif second == "detail":
                    rtype = p.pop_string()
                    data = gzip.decompress(pop_netbuf(p))
                    rid = p.pop_unsigned() if p.data else 0
                    self.say("sysinfo_report", id=rid, type=rtype, length=len(data),
                             text=data[:65536].decode("utf-8", "replace"))
            elif first == "tracking":
                second = p.pop_string()
                if second == "data":
                    items = pop_value(p) or {}
                    self.say("sysinfo_tracking", group=p.pop_signed(), keys=sorted(items))
                elif second in ("request", "stop"):
                    self.say("sysinfo_request", what="tracking " + second)
                    self.set_tracking(second == "request")
            elif first == "log_file":
                self.on_log(pop_netbuf(p))
        except (mirn_wire.ParseError, OSError, ValueError, EOFError) as e:
            self.say("sysinfo_error", error=str(e))

    def on_log(self, gz):
        data = gzip.decompress(gz)
        lines = data.split(b"\n")
        crlf = data.endswith(b"\r\n") and all(line.endswith(b"\r") for line in lines[:-1])
        self.say("sysinfo_log", length=len(data), crlf=crlf, text=data[-65536:].decode("utf-8", "replace"))

    def on_main(self, payload):
        if payload.startswith(b"remote_info") or payload.startswith(b"remote_inf_"):
            self.say("sysinfo_init", text=payload.decode("utf-8", "replace"))
            return
        p = mirn_wire.Packet(payload)
        try:
            if p.pop_string() != "remote_info":
                return
            command = p.pop_string()
            if command == "get":
                self.say("sysinfo_request", what="get")
                self.answer_report(p.pop_unsigned(), "win")
            elif command == "status":
                rid = p.pop_unsigned()
                self.say("sysinfo_status", id=rid, status=p.pop_string())
            elif command == "msinfo32":
                rid = p.pop_unsigned()
                data = gzip.decompress(pop_netbuf(p))
                self.say("sysinfo_report", id=rid, type="win32", length=len(data),
                         text=data[:65536].decode("utf-8", "replace"))
            elif command == "log_get":
                self.say("sysinfo_request", what="log_get")
                self.answer_log()
            elif command == "log_file":
                self.on_log(pop_netbuf(p))
        except (mirn_wire.ParseError, OSError, ValueError, EOFError) as e:
            self.say("sysinfo_error", error=str(e))

    # ---- input lines
    def command(self, rest):
        word, _, arg = rest.partition(" ")
        if word == "report":
            rid = int(arg)
            if self.legacy:
                self.send(mirn_wire.Packet().push_unsigned(rid).push_string("get"))
            else:
                self.send(mirn_wire.Packet().push_unsigned(rid).push_string("mac").push_string("report")
                          .push_string("request"))
        elif word == "log":
            self.send(words("log_get") if self.legacy else words("log", "request"))
        elif word == "items":
            names = GROUPS[LEVEL_GROUP[arg]]
            p = mirn_wire.Packet()
            for n in reversed(sorted(names)):
                p.push_string(n)
            p.push_unsigned(len(names)).push_string(arg).push_string("info").push_string("request")
            self.send(p)
        elif word == "track" and arg in ("request", "stop"):
            self.send(words(arg, "tracking"))
        elif word == "status":
            rid, _, status = arg.partition(" ")
            self.status(int(rid), status)
        elif word == "short":
            rid, progress, text = arg.split(" ", 2)
            self.status(int(rid), "short", int(progress), text.replace("\\n", "\n"))
        elif word == "detail":
            self.report(int(arg), REPORT_XML)
        elif word == "bomb":
            self.report(int(arg), b"\0" * (100 << 20))
        elif word == "big-summary":
            s = self.summary()
            s["host"] = "x" * (2 << 20)
            self.send(push_value(mirn_wire.Packet(), s).push_string("simple").push_string("report"))
        elif word == "nested":
            v = {"host": "deep"}
            for _ in range(100):
                v = {"n": v}
            self.send(push_value(mirn_wire.Packet(), v).push_string("simple").push_string("report"))
        elif word == "malformed":
            whole = mirn_wire.Packet().push_unsigned(1).push_netbuf(b"xx").push_string("mac") \
                .push_string("detail").push_string("report").bytes()
            self.link.send(b"C" if not self.legacy else b"R", whole[3:])
        else:
            raise ValueError("unknown sysinfo input")
