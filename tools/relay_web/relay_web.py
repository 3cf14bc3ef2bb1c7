#!/usr/bin/python3
"""relay_web: the stand-in relay's web side, on loopback, plain or TLS.

    relay_web.py [--port N] [--tls CERT KEY] [--forward HOST:PORT] [--timeout S]
                 [knobs...]

- "/webaccess/<hex of id=N>": the HTTP tunnel. GETs carry the bytes for the
  client in bodies of a fixed Content-Length, POSTs carry the client's bytes
  in their bodies; all requests with one tunnel id make one tunnel.
- "/webaccess/wstun": the WebSocket tunnel (version 13). Client frames may
  be masked or not (the relay takes both); binary messages are tunnel data.
- Every tunnelled byte is echoed back, or with --forward passed on to a TCP
  connection to HOST:PORT (one per tunnel; only loopback addresses), whose
  bytes come back the same way.
- Prints "port <n>" once listening, and events ("pong ok", "pong bad",
  "tunnel <id>") as lines on standard output. Ends when standard input
  closes or after --timeout seconds (default 60).

HTTP tunnel knobs: --get-length N (default 65536; 0 for none), --content-type
T, --server-field TEXT, --beyond (bytes beyond each GET body), --get-close
(a GET closed mid-body), --post-early (a POST answered before its body).
WebSocket knobs: --ws-mask, --ws-fragment (replies in three fragments),
--ws-ping (a ping whose pong is checked), --ws-send KIND (close, text, rsv,
opcode, frag-control, huge: a frame of that fault after the upgrade),
--ws-bad-accept, --ws-200.
"""
import argparse
import base64
import hashlib
import os
import select
import socket
import ssl
import struct
import sys
import threading

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
out_lock = threading.Lock()


def event(text):
    with out_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def read_header(conn, buf):
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None, buf
        buf += chunk
        if len(buf) > 65536:
            return None, buf
    head, rest = buf.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return (method, target, fields), rest


def loopback_connect(address):
    host, _, port = address.rpartition(":")
    host = host.strip("[]")
    for family, kind, proto, _, sockaddr in socket.getaddrinfo(host, int(port), type=socket.SOCK_STREAM):
        ip = sockaddr[0]
        if ip.startswith("127.") or ip == "::1":
            s = socket.socket(family, kind, proto)
            s.connect(sockaddr)
            return s
    raise OSError("not a loopback address: " + address)


class Upstream:
    """Where tunnelled bytes go (echo or a forward connection) and the queue
    of bytes for the client."""

    def __init__(self, forward):
        self.cv = threading.Condition()
        self.down = bytearray()
        self.closed = False
        self.sock = None
        if forward:
            self.sock = loopback_connect(forward)
            threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                with self.cv:
                    self.closed = True
                    self.cv.notify_all()
                return
            self.give(data)

    def give(self, data):
        with self.cv:
            self.down += data
            self.cv.notify_all()

    def put(self, data):
        if self.sock:
            self.sock.sendall(data)
        else:
            self.give(data)

    def take(self, most, timeout):
        with self.cv:
            if timeout:
                self.cv.wait_for(lambda: self.down or self.closed, timeout)
            piece = bytes(self.down[:most])
            del self.down[:len(piece)]
            return piece


tunnels = {}
tunnels_lock = threading.Lock()


def tunnel_for(tid, args):
    with tunnels_lock:
        if tid not in tunnels:
            tunnels[tid] = Upstream(args.forward)
            event("tunnel " + tid)
        return tunnels[tid]


def serve_get(conn, up, args):
    length = args.get_length
    head = "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n" % (args.content_type, length)
    if args.server_field:
        head += "Server: %s\r\n" % args.server_field
    conn.sendall((head + "\r\n").encode())
    left = length
    while left > 0:
        piece = up.take(left, args.timeout)
        if not piece:
            return
        if args.get_close:
            conn.sendall(piece[: max(1, len(piece) // 2)])
            return
        left -= len(piece)
        if left == 0 and args.beyond:
            piece += b"BEYOND"
        conn.sendall(piece)
    conn.settimeout(args.timeout)
    while conn.recv(65536):
        pass


def serve_post(conn, up, length, rest, args):
    left = length
    while left > 0:
        if args.post_early and left < length:
            break
        data = rest or conn.recv(min(left, 65536))
        rest = b""
        if not data:
            return
        data = data[:left]
        left -= len(data)
        up.put(data)
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")


def frame(opcode, payload, fin=True, mask=False, first_byte=None):
    b0 = first_byte if first_byte is not None else ((0x80 if fin else 0) | opcode)
    n = len(payload)
    m = 0x80 if mask else 0
    if n < 126:
        head = struct.pack("!BB", b0, m | n)
    elif n < 65536:
        head = struct.pack("!BBH", b0, m | 126, n)
    else:
        head = struct.pack("!BBQ", b0, m | 127, n)
    if not mask:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(c ^ key[i % 4] for i, c in enumerate(payload))


def parse_frame(buf):
    """(opcode, payload, rest) for a whole frame at the front, else None."""
    if len(buf) < 2:
        return None
    b0, b1 = buf[0], buf[1]
    n = b1 & 0x7F
    at = 2
    if n == 126:
        if len(buf) < 4:
            return None
        n = struct.unpack("!H", buf[2:4])[0]
        at = 4
    elif n == 127:
        if len(buf) < 10:
            return None
        n = struct.unpack("!Q", buf[2:10])[0]
        at = 10
    key = None
    if b1 & 0x80:
        if len(buf) < at + 4:
            return None
        key = buf[at:at + 4]
        at += 4
    if len(buf) < at + n:
        return None
    payload = buf[at:at + n]
    if key:
        payload = bytes(c ^ key[i % 4] for i, c in enumerate(payload))
    return b0 & 0x0F, payload, buf[at + n:]


def serve_wstun(conn, fields, rest, args):
    key = fields.get("sec-websocket-key", "")
    if fields.get("upgrade", "").lower() != "websocket" or fields.get("sec-websocket-version") != "13" or not key:
        conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
        return
    if args.ws_200:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
        return
    accept = base64.b64encode(hashlib.sha1(key.encode() + GUID).digest()).decode()
    if args.ws_bad_accept:
        accept = base64.b64encode(b"x" * 20).decode()
    conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode())
    faults = {
        "close": frame(8, b""), "text": frame(1, b"abc"), "rsv": frame(2, b"abc", first_byte=0xC2),
        "opcode": frame(3, b""), "frag-control": frame(9, b"", first_byte=0x09),
        "huge": struct.pack("!BBQ", 0x82, 127, 1048577),
    }
    if args.ws_send:
        conn.sendall(faults[args.ws_send])
    up = Upstream(args.forward)
    ping = os.urandom(8) if args.ws_ping else None
    if ping:
        conn.sendall(frame(9, ping, mask=args.ws_mask))
    # One thread per connection: a TLS socket must not be read and written
    # from two threads at once.
    buf = rest
    while True:
        if not (isinstance(conn, ssl.SSLSocket) and conn.pending()):
            readable, _, _ = select.select([conn], [], [], 0.005)
        else:
            readable = [conn]
        if readable:
            chunk = conn.recv(1 << 20)
            if not chunk:
                return
            buf += chunk
        while True:
            parsed = parse_frame(buf)
            if parsed is None:
                break
            opcode, payload, buf = parsed
            if opcode in (0, 2):
                up.put(payload)
            elif opcode == 10 and ping:
                event("pong ok" if payload == ping else "pong bad")
            elif opcode == 8:
                return
        data = up.take(1 << 20, 0)
        if not data:
            if up.closed:
                return
            continue
        if args.ws_fragment and len(data) >= 3:
            third = len(data) // 3
            conn.sendall(frame(2, data[:third], fin=False, mask=args.ws_mask) +
                         frame(0, data[third:2 * third], fin=False, mask=args.ws_mask) +
                         frame(0, data[2 * third:], mask=args.ws_mask))
        else:
            conn.sendall(frame(2, data, mask=args.ws_mask))


def handle(conn, args):
    try:
        conn.settimeout(args.timeout)
        req, rest = read_header(conn, b"")
        if not req:
            return
        method, target, fields = req
        if target.lower().startswith("http://"):
            target = "/" + target.split("/", 3)[3] if target.count("/") >= 3 else "/"
        if target == "/webaccess/wstun" and method == "GET":
            return serve_wstun(conn, fields, rest, args)
        if not target.startswith("/webaccess/"):
            conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")
            return
        try:
            param = bytes.fromhex(target[len("/webaccess/"):]).decode()
        except ValueError:
            param = ""
        if not param.startswith("id="):
            conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return
        up = tunnel_for(param[3:], args)
        if method == "GET":
            serve_get(conn, up, args)
        elif method == "POST":
            serve_post(conn, up, int(fields.get("content-length", "0")), rest, args)
    except (OSError, ValueError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    p.add_argument("--forward")
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--get-length", type=int, default=65536)
    p.add_argument("--content-type", default="application/octet-stream")
    p.add_argument("--server-field")
    p.add_argument("--beyond", action="store_true")
    p.add_argument("--get-close", action="store_true")
    p.add_argument("--post-early", action="store_true")
    p.add_argument("--ws-mask", action="store_true")
    p.add_argument("--ws-fragment", action="store_true")
    p.add_argument("--ws-ping", action="store_true")
    p.add_argument("--ws-send", choices=["close", "text", "rsv", "opcode", "frag-control", "huge"])
    p.add_argument("--ws-bad-accept", action="store_true")
    p.add_argument("--ws-200", action="store_true")
    args = p.parse_args()

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(32)
    context = None
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
    event("port %d" % listener.getsockname()[1])

    def watch_stdin():
        try:
            while sys.stdin.buffer.read1(256):
                pass
        except (OSError, ValueError):
            pass
        os._exit(0)

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Timer(args.timeout, lambda: os._exit(0)).start()
    def start(conn):
        if context:
            try:
                conn.settimeout(args.timeout)
                conn = context.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                conn.close()
                return
        handle(conn, args)

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=start, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
