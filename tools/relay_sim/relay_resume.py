"""The relay's resume front: the reconnect-queue streams in front of the
multiplexer.

A client that starts with "RQ / HTTP/1.0" (fields Key, State and optional
Lb) gets a stream kept under its key: an unknown key with State 0 starts
one, a known key resumes it on the new link, anything else gets 404. The
answer is "HTTP/1.0 200 OK" with State (the data frames this side has
received) and Server (its own address, or scenario "rq_server": an address,
or "" for none). After it both directions carry reconnect-queue frames:
vint(L + 1) and L payload bytes for data, vint(0) vint(M) and a packet
[received_count (unsigned), flags (signed)] for control (flags 0
acknowledge, 1 ask for an acknowledgement). The payloads are the
multiplexer's bytes, which the relay's session reads as from a socket.

Scenario keys (all optional):
  rq_server       the Server field ("" leaves it out)
  rq_ack_every    acknowledge every N data frames received (32)
  rq_kill_in      kill the link after N bytes read from it ...
  rq_kill_out     ... or written to it
  rq_kills        how many such kills in all (1)
  rq_fault        {"kind": K, "from": n}: answer n (1 = the first) and
                  later ones are "late" (rq_late_ms, 3000), "403",
                  "malformed", "no_state" or "state_beyond" (State past
                  what the client sent)
  rq_one_write    the 200 and the first frames (a resend, or an
                  acknowledgement) in one write
  rq_split        every frame one byte per write
  rq_flags3       a control frame with flags 3 before each acknowledgement
  rq_ack_back     after an acknowledgement of n >= 2, one of 1 (backwards)

Control lines (relay_sim.py's input): "rq kill" drops every link,
"rq report" sends every stream a report request. The log gets
"rq-request" (line and fields), "rq-resume" (the client's State, the first
frame resent, how many) and "rq-killed".
"""
import socket
import threading
import time

import mirn_wire as w


def control_frame(count, flags):
    packet = w.Packet().push_unsigned(count).push_signed(flags).bytes()
    return w.varint(0) + w.varint(len(packet)) + packet


class Stream:
    """One client stream: the multiplexer session reads and writes it as a
    socket; links come and go underneath."""

    def __init__(self, table, key, local):
        self.table, self.key, self.local = table, key, local
        self.cond = threading.Condition()
        self.send_lock = threading.Lock()
        self.inbound = b""        # payload bytes for the session
        self.received = 0         # data frames from the client
        self.outgoing = {}        # number -> payload, until acknowledged
        self.produced = 0         # data frames made for the client
        self.acked = 0
        self.link = None
        self.closed = False
        self.answers = 0
        self.since_ack = 0

    # --- the session's socket ---
    def recv(self, n):
        with self.cond:
            while not self.inbound and not self.closed:
                self.cond.wait()
            out, self.inbound = self.inbound[:n], self.inbound[n:]
            return out

    def sendall(self, data):
        with self.send_lock:
            with self.cond:
                self.produced += 1
                self.outgoing[self.produced] = bytes(data)
                link = self.link
            if link is not None:
                link.write(w.varint(len(data) + 1) + bytes(data))

    def shutdown(self, how=None):
        link = self.link
        if link is not None:
            link.kill("session")

    def getsockname(self):
        return (self.local, 0)

    def close(self):
        with self.cond:
            self.closed = True
            link = self.link
            self.cond.notify_all()
        if link is not None:
            link.kill("closed")

    # --- links ---
    def attach(self, link, client_state, answer):
        sc = link.sc
        with self.send_lock:
            with self.cond:
                if client_state > self.produced:
                    return False
                for n in [n for n in self.outgoing if n <= client_state]:
                    del self.outgoing[n]
                self.acked = max(self.acked, client_state)
                resend = [self.outgoing[n] for n in sorted(self.outgoing)]
                self.link = link
            self.table.log(event="rq-resume", key=self.key, state=client_state,
                           resend_from=client_state + 1, resend=len(resend),
                           received=self.received, local=self.local)
            frames = b"".join(w.varint(len(p) + 1) + p for p in resend)
            if sc.get("rq_one_write"):
                link.write(answer + (frames or control_frame(self.received, 0)))
            else:
                link.write(answer)
                if frames:
                    link.write(frames)
        return True

    def detach(self, link):
        with self.cond:
            if self.link is link:
                self.link = None

    def data_frame(self, link, payload):
        with self.cond:
            self.received += 1
            self.inbound += payload
            self.since_ack += 1
            due = self.since_ack >= int(link.sc.get("rq_ack_every", 32))
            if due:
                self.since_ack = 0
            count = self.received
            self.cond.notify_all()
        if due:
            self.acknowledge(link, count)

    def acknowledge(self, link, count):
        sc = link.sc
        out = b""
        if sc.get("rq_flags3"):
            out += control_frame(count, 3)
        out += control_frame(count, 0)
        if sc.get("rq_ack_back") and count >= 2:
            out += control_frame(1, 0)
        with self.send_lock:
            link.write(out)

    def control(self, link, count, flags):
        if flags == 0:
            with self.cond:
                if count > self.produced:
                    raise w.ParseError("acknowledged past what was sent")
                for n in [n for n in self.outgoing if n <= count]:
                    del self.outgoing[n]
                self.acked = max(self.acked, count)
        elif flags == 1:
            with self.cond:
                count = self.received
            self.acknowledge(link, count)

    def report_request(self):
        link = self.link
        if link is not None:
            with self.send_lock:
                link.write(control_frame(0, 1))


class Link:
    """One TCP connection carrying a stream."""

    def __init__(self, conn, sc, table):
        self.conn, self.sc, self.table = conn, sc, table
        self.written = 0
        self.read_bytes = 0
        self.dead = False

    def write(self, data):
        if self.dead:
            return
        limit = self.sc.get("rq_kill_out")
        try:
            if self.sc.get("rq_split"):
                for i in range(len(data)):
                    self.conn.sendall(data[i:i + 1])
            elif limit and self.table.kills_left(self.sc) and self.written + len(data) >= limit:
                cut = limit - self.written
                self.conn.sendall(data[:cut])
                self.written += cut
                self.kill("out", count=True)
                return
            else:
                self.conn.sendall(data)
            self.written += len(data)
        except OSError:
            self.kill("write-error")

    def kill(self, why, count=False):
        if self.dead:
            return
        self.dead = True
        if count:
            self.table.count_kill()
        self.table.log(event="rq-killed", why=why, read=self.read_bytes, written=self.written)
        try:
            self.conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def serve(self, stream, rest):
        """Reads frames until the link dies."""
        buf = bytearray(rest)
        reading_control = False
        limit = self.sc.get("rq_kill_in")
        stop = False
        try:
            while True:
                while True:
                    head = w.read_varint(buf)
                    if head is None:
                        break
                    value, pos = head
                    if not reading_control and value == 0:
                        del buf[:pos]
                        reading_control = True
                        continue
                    size = value if reading_control else value - 1
                    if size > w.MAX_FRAME:
                        raise w.ParseError("frame too long")
                    if len(buf) < pos + size:
                        break
                    payload = bytes(buf[pos:pos + size])
                    del buf[:pos + size]
                    if reading_control:
                        reading_control = False
                        p = w.Packet(payload)
                        flags = p.pop_signed()
                        count = p.pop_unsigned() if flags == 0 else 0
                        stream.control(self, count, flags)
                    else:
                        stream.data_frame(self, payload)
                if stop:
                    # The frames before the cut have arrived; then the link goes.
                    self.kill("in", count=True)
                if self.dead:
                    break
                chunk = self.conn.recv(65536)
                if not chunk:
                    break
                if limit and self.table.kills_left(self.sc) and self.read_bytes + len(chunk) >= limit:
                    chunk = chunk[:limit - self.read_bytes]
                    stop = True
                self.read_bytes += len(chunk)
                buf += chunk
        except (OSError, w.ParseError) as e:
            self.table.log(event="rq-link-error", text=str(e))
        finally:
            self.dead = True
            stream.detach(self)


class ResumeTable:
    """The streams of every instance of one relay, by key."""

    def __init__(self, log):
        self.log = log
        self.lock = threading.Lock()
        self.streams = {}
        self.kills = 0

    def kills_left(self, sc):
        with self.lock:
            return self.kills < int(sc.get("rq_kills", 1))

    def count_kill(self):
        with self.lock:
            self.kills += 1

    def front(self, conn, lines, rest, sc, local):
        """Serves an "RQ" request. Returns the stream the session must run
        on when it is new, None otherwise (the link has been served)."""
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip()] = value.strip()
        self.log(event="rq-request", line=lines[0], fields=lines[1:], local=local)
        key = fields.get("Key", "")
        try:
            state = int(fields.get("State", ""))
        except ValueError:
            state = -1
        with self.lock:
            stream = self.streams.get(key)
            new = stream is None and key != "" and state == 0
            if new:
                stream = Stream(self, key, local)
                self.streams[key] = stream
        if stream is None:
            conn.sendall(b"HTTP/1.0 404 Not Found\r\n\r\n")
            self.log(event="rq-unknown", key=key, state=state)
            return None
        stream.answers += 1
        fault = sc.get("rq_fault") or {}
        faulty = fault and stream.answers >= int(fault.get("from", 1))
        kind = fault.get("kind") if faulty else None
        if kind == "late":
            time.sleep(int(sc.get("rq_late_ms", 3000)) / 1000.0)
        if kind == "403":
            conn.sendall(b"HTTP/1.0 403 Forbidden\r\n\r\n")
            self.log(event="rq-refused", key=key)
            return None
        if kind == "malformed":
            conn.sendall(b"HTTP/1.0 2x0 What\r\n\x00\r\n\r\n")
            return None
        answer = "HTTP/1.0 200 OK\r\n"
        received = stream.received
        if kind == "state_beyond":
            received += 1000
        if kind != "no_state":
            answer += "State: %d\r\n" % received
        server = sc.get("rq_server", local)
        if server:
            answer += "Server: %s\r\n" % server
        answer = (answer + "\r\n").encode("latin-1")
        link = Link(conn, sc, self)
        if not stream.attach(link, state, answer):
            conn.sendall(b"HTTP/1.0 404 Not Found\r\n\r\n")
            self.log(event="rq-bad-state", key=key, state=state)
            return None
        if new:
            threading.Thread(target=link.serve, args=(stream, rest), daemon=True).start()
            return stream
        link.serve(stream, rest)
        return None

    def kill_all(self):
        with self.lock:
            streams = list(self.streams.values())
        for s in streams:
            link = s.link
            if link is not None:
                link.kill("told")

    def report_all(self):
        with self.lock:
            streams = list(self.streams.values())
        for s in streams:
            s.report_request()


class Replay:
    """A socket whose first bytes were already read (a plain MUXV2 client)."""

    def __init__(self, conn, head):
        self.conn, self.head = conn, head

    def recv(self, n):
        if self.head:
            out, self.head = self.head[:n], self.head[n:]
            return out
        return self.conn.recv(n)

    def __getattr__(self, name):
        return getattr(self.conn, name)


def accept(conn, table, sc):
    """What the relay's session runs on: the connection itself (with its
    request replayed), a new resume stream, or None when this connection
    only carried an existing stream."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return Replay(conn, data)
        data += chunk
        if len(data) > 65536:
            return Replay(conn, data)
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    if lines[0] != "RQ / HTTP/1.0":
        return Replay(conn, data)
    try:
        local = conn.getsockname()[0]
    except OSError:
        local = ""
    return table.front(conn, lines, rest, sc, local)
