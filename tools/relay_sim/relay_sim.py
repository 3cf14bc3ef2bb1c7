"""A stand-in relay server for the multiplexer's tests.

Usage: /usr/bin/python3 relay_sim.py SCENARIO.json LOG.jsonl

Listens on 127.0.0.1 (an ephemeral port), prints "PLAIN <port>" and serves
until its standard input closes. Every request field, reply and channel-0
message is logged as one JSON line. The scenario (JSON object) says how to
answer; all keys are optional:

  status            reply status (200)
  protocol          the "Protocol" field ("MUXV2")
  fields            more reply fields, {"Public-Ip": "1.2.3.4", ...}
  connection_data   map packed and Base64'd into "Connection-Data"
  silent_after_connect / silent_after_reply   say nothing more
  endless_header    send header lines without end
  first_frame       bytes (latin-1 text) of a channel-2 frame sent in the
                    same write as the reply
  oversize_frame    after the reply, announce a 0x1000000 frame
  split_writes      send every frame one byte per write
  on_open           control messages sent after an "open":
                    "pong", "channel-closed", "channel-error"

Channel-0 messages understood: "open" (the "ECHO" service echoes its
channel's data; any other name gets "channel-error"), "ping-stealth"
(answered by "pong-stealth").
"""
import base64
import json
import socket
import sys
import threading

import mirn_wire as w


class Log:
    def __init__(self, path):
        self.f = open(path, "a", buffering=1)
        self.lock = threading.Lock()

    def __call__(self, **entry):
        with self.lock:
            self.f.write(json.dumps(entry, sort_keys=True) + "\n")


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
        if len(data) > 65536:
            return None, b""
    head, rest = data.split(b"\r\n\r\n", 1)
    return head.decode("latin-1").split("\r\n"), rest


def control(command, fill=None):
    p = w.Packet()
    if fill:
        fill(p)
    return p.push_string(command).bytes()


class Session:
    def __init__(self, conn, scenario, log):
        self.conn, self.sc, self.log = conn, scenario, log
        self.services = {}

    def write(self, data):
        if self.sc.get("split_writes"):
            for i in range(len(data)):
                self.conn.sendall(data[i:i + 1])
        else:
            self.conn.sendall(data)

    def reply(self):
        sc = self.sc
        fields = {"Protocol": sc.get("protocol", "MUXV2")}
        if "connection_data" in sc:
            packed = w.Packet().push_map(sc["connection_data"]).bytes()
            fields["Connection-Data"] = base64.b64encode(packed).decode()
        fields.update(sc.get("fields", {}))
        status = sc.get("status", 200)
        text = "HTTP/1.0 %d %s\r\n" % (status, "OK" if status == 200 else "Other")
        text += "".join("%s: %s\r\n" % kv for kv in fields.items()) + "\r\n"
        self.log(event="reply", status=status, fields=fields)
        return text.encode("latin-1")

    def run(self):
        lines, rest = read_request(self.conn)
        if lines is None:
            self.log(event="bad-request")
            return
        self.log(event="request", line=lines[0], fields=lines[1:])
        if lines[0] != "MUXV2 / HTTP/1.0":
            self.log(event="bad-request-line", line=lines[0])
            return
        if self.sc.get("silent_after_connect"):
            self.wait_close()
            return
        if self.sc.get("endless_header"):
            self.conn.sendall(b"HTTP/1.0 200 OK\r\n")
            try:
                while True:
                    self.conn.sendall(b"X-Fill: " + b"a" * 1000 + b"\r\n")
            except OSError:
                return
        out = self.reply()
        if "first_frame" in self.sc:
            out += w.frame(2, self.sc["first_frame"].encode("latin-1"))
        self.write(out)
        if self.sc.get("silent_after_reply"):
            self.wait_close()
            return
        if self.sc.get("oversize_frame"):
            self.conn.sendall(w.varint(w.MAX_FRAME) + w.varint(2))
        self.frames(rest)

    def wait_close(self):
        while self.conn.recv(4096):
            pass

    def frames(self, buf):
        while True:
            while True:
                got = w.take_frame(buf)
                if got is None:
                    break
                channel, payload, buf = got
                self.handle(channel, payload)
            chunk = self.conn.recv(65536)
            if not chunk:
                self.log(event="closed")
                return
            buf += chunk

    def handle(self, channel, payload):
        if channel != 0:
            self.log(event="data", channel=channel, size=len(payload))
            if self.services.get(channel) == "ECHO":
                self.write(w.frame(channel, payload))
            return
        p = w.Packet(payload)
        command = p.pop_string()
        if command == "open":
            cid = p.pop_signed()
            name = p.pop_string()
            secure = p.pop_bool()
            self.log(event="open", channel=cid, service=name, secure=secure)
            if name != "ECHO":
                self.write(w.frame(0, control("channel-error", lambda q: q.push_signed(cid).push_string("unknown service"))))
                return
            self.services[cid] = name
            for msg in self.sc.get("on_open", []):
                if msg == "pong":
                    self.write(w.frame(0, control("pong", lambda q: q.push_netbuf(b"pong-data"))))
                elif msg == "channel-closed":
                    self.write(w.frame(0, control("channel-closed", lambda q: q.push_signed(cid))))
                elif msg == "channel-error":
                    self.write(w.frame(0, control("channel-error", lambda q: q.push_signed(cid).push_string("told to fail"))))
        elif command == "ping-stealth":
            self.log(event="ping-stealth")
            self.write(w.frame(0, control("pong-stealth")))
        else:
            self.log(event="control", command=command)


def main():
    scenario = json.load(open(sys.argv[1]))
    log = Log(sys.argv[2])
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(8)

    def serve():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            def one(c=conn):
                try:
                    Session(c, scenario, log).run()
                except (OSError, w.ParseError) as e:
                    log(event="error", text=str(e))
                finally:
                    c.close()
            threading.Thread(target=one, daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    print("PLAIN %d" % server.getsockname()[1], flush=True)
    sys.stdin.read()


if __name__ == "__main__":
    main()
