"""A stand-in relay server for the multiplexer's tests.

Usage: /usr/bin/python3 relay_sim.py SCENARIO.json LOG.jsonl

Listens on 127.0.0.1 (ephemeral ports), prints "PLAIN <port>" (and
" TLS <port>" on the same line when "outer_tls" is given) and serves until
its standard input closes. Every request field, reply and channel-0
message is logged as one JSON line. The scenario (JSON object) says how to
answer; all keys are optional:

  port              the plain port (0, the default: an ephemeral one), for
                    a relay that must come up where a client already dials
  status            reply status (200)
  reason            the status line's text ("OK" for 200, else "Other")
  protocol          the "Protocol" field ("MUXV2")
  fields            more reply fields, {"Public-Ip": "1.2.3.4", ...}
  connection_data   map packed and Base64'd into "Connection-Data"
  silent_after_connect / silent_after_reply   say nothing more
  close_after_connect   close the connection once the request is read
  endless_header    send header lines without end
  first_frame       bytes (latin-1 text) of a channel-2 frame sent in the
                    same write as the reply
  split_writes      send every frame one byte per write
  on_open           control messages sent after an "open":
                    "pong", "channel-closed", "channel-error", or
                    "oversize" (announces a 0x1000000 frame instead)
  outer_tls         {"cert": path, "key": path}: a second port that speaks
                    TLS before the relay protocol
  connection_data_files
                    more "Connection-Data" entries, each the bytes of a
                    file: {"key_cs": "v1.pem", "key_cs_latestsig_<id>": ...}
  inner_tls         {"cert": path, "key": path}: the channel-1 TLS server
  inner_tls_by_id   {id: {"cert", "key"}}: the server used after the client
                    sent "key-cs-id" with that id
  connection_keys   the map answered to "connection-keys"
  cached_hash       a key hash answered by "connection-keys-cached"
  keys_outside_tls  send "connection-keys" raw on channel 0 after the reply

Channel-0 messages understood: "open" (the "ECHO" service echoes its
channel's data, inside the channel-1 TLS session when it was opened
secure; "QELRPC", "QELMSG" and "PLUGINS" answer as relay_services.py
describes, with its scenario keys; any other name gets "channel-error"), "ping-stealth" (answered by
"pong-stealth"), "key-cs-id" (raw, before the inner handshake) and, inside
the inner TLS session, "connection-keys". "QELL2" pairs the channels of two
connections as relay_pairing.py describes (scenario key "pairing"); lines
"kill first" / "kill second" on standard input drop one end of the pair.
With a session table (scenario key "sessions", relay_sessions.py) the
control calls are answered from it and "QELL2" pairs by session; the line
"server <JSON command>" sends a server command to every resolved host.
"QEL_JOX" is the computer's control channel (relay_jox.py, scenario key
"jox"); the line "jox <JSON step>" sends a step on every such channel.
"PROGRAMS" and "ACTIONS" are the download channels (relay_downloads.py,
scenario key "programs"); the line "programs <JSON step>" sends a file on
every open PROGRAMS channel.
The line "on_demand PORT WORD [knobs]" dials a computer's on-demand port
as its server (relay_on_demand.py, scenario key "on_demand").

  second_instance   scenario keys of a second instance on 127.0.0.2, the
                    same port (the redirect target); it shares the session
                    table and the resume streams and drops the first one's
                    "fields" and "status"

A client that starts with "RQ / HTTP/1.0" reaches the multiplexer through
a resume stream first; relay_resume.py lists its "rq_" scenario keys and
the control lines "rq kill" and "rq report".
"""
import base64
import errno
import json
import socket
import ssl
import sys
import threading

import mirn_wire as w
import relay_downloads
import relay_jox
import relay_on_demand
from relay_pairing import Pairing
from relay_resume import ResumeTable, accept as resume_accept
from relay_services import Services
from relay_sessions import SessionTable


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
    def __init__(self, conn, scenario, log, pairing=None, table=None):
        self.conn, self.sc, self.log = conn, scenario, log
        self.pairing = pairing
        self.table = table
        self.fields = {}
        self.l2 = set()
        self.services = {}
        self.key_cs_id = None
        self.tls = None
        self.tls_done = False
        self.inner = b""
        # Services send from their own threads too (downloads).
        self.lock = threading.RLock()
        # Known before the services start: the control server answers by it.
        try:
            self.local = conn.getsockname()[0]
        except OSError:
            self.local = ""
        self.named = Services(scenario, log, self.send, self, table)

    def write(self, data):
        if self.sc.get("split_writes"):
            for i in range(len(data)):
                self.conn.sendall(data[i:i + 1])
        else:
            self.conn.sendall(data)

    def reply(self):
        sc = self.sc
        fields = {"Protocol": sc.get("protocol", "MUXV2")}
        data = dict(sc.get("connection_data", {}))
        for name, path in sc.get("connection_data_files", {}).items():
            with open(path, "rb") as f:
                data[name] = f.read()
        if data:
            packed = w.Packet().push_map(data).bytes()
            fields["Connection-Data"] = base64.b64encode(packed).decode()
        fields.update(sc.get("fields", {}))
        status = sc.get("status", 200)
        reason = sc.get("reason", "OK" if status == 200 else "Other")
        text = "HTTP/1.0 %d %s\r\n" % (status, reason)
        text += "".join("%s: %s\r\n" % kv for kv in fields.items()) + "\r\n"
        self.log(event="reply", status=status, fields=fields)
        return text.encode("latin-1")

    def run(self):
        lines, rest = read_request(self.conn)
        if lines is None:
            self.log(event="bad-request")
            return
        self.log(event="request", line=lines[0], fields=lines[1:], local=self.local)
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.fields[name.strip()] = value.strip()
        if lines[0] != "MUXV2 / HTTP/1.0":
            self.log(event="bad-request-line", line=lines[0])
            return
        if self.sc.get("silent_after_connect"):
            self.wait_close()
            return
        if self.sc.get("close_after_connect"):
            self.log(event="closed-after-connect")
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
        if self.sc.get("keys_outside_tls"):
            self.write(w.frame(0, self.keys_message()))
        self.frames(rest)

    def keys_message(self):
        packed = w.Packet().push_map(self.sc.get("connection_keys", {})).bytes()
        return control("connection-keys", lambda q: q.push_netbuf(packed))

    # The channel-1 TLS server, over memory buffers.
    def inner_tls(self, payload):
        if self.tls is None:
            spec = self.sc.get("inner_tls")
            spec = self.sc.get("inner_tls_by_id", {}).get(self.key_cs_id, spec)
            if not spec:
                self.log(event="inner-tls-refused")
                raise OSError("no inner TLS server")
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(spec["cert"], spec["key"])
            self.tls_in, self.tls_out = ssl.MemoryBIO(), ssl.MemoryBIO()
            self.tls = ctx.wrap_bio(self.tls_in, self.tls_out, server_side=True)
            self.log(event="inner-tls-start", cert=spec["cert"])
        self.tls_in.write(payload)
        try:
            if not self.tls_done:
                self.tls.do_handshake()
                self.tls_done = True
                self.log(event="inner-tls-done", version=self.tls.version())
            while True:
                got = self.tls.read(65536)
                if not got:
                    break
                self.inner += got
        except ssl.SSLWantReadError:
            pass
        except ssl.SSLError as e:
            self.log(event="inner-tls-error", text=str(e))
            self.tls_flush()
            raise OSError("inner TLS failed")
        self.tls_flush()
        while True:
            got = w.take_frame(self.inner)
            if got is None:
                break
            channel, inner_payload, self.inner = got
            self.handle(channel, inner_payload, True)

    def tls_flush(self):
        out = self.tls_out.read()
        if out:
            self.write(w.frame(1, out))

    def send(self, channel, payload, secure):
        with self.lock:
            self.send_locked(channel, payload, secure)

    def send_locked(self, channel, payload, secure):
        if secure:
            self.tls.write(w.frame(channel, payload))
            self.tls_flush()
        else:
            self.write(w.frame(channel, payload))

    def kill(self):
        """Drops the connection at once, as a broken network would."""
        try:
            self.conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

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
                with self.lock:
                    self.handle(channel, payload)
            chunk = self.conn.recv(65536)
            if not chunk:
                self.log(event="closed")
                return
            buf += chunk

    def handle(self, channel, payload, channel_secure=False):
        if channel == 1 and not channel_secure:
            self.inner_tls(payload)
            return
        if channel != 0:
            if channel in self.l2:
                self.pairing.data(self, channel, payload)
                return
            self.log(event="data", channel=channel, size=len(payload), inside_tls=channel_secure)
            if self.services.get(channel) == ("ECHO", channel_secure):
                self.send(channel, payload, channel_secure)
            else:
                self.named.data(channel, payload)
            return
        p = w.Packet(payload)
        command = p.pop_string()
        reply = lambda message: self.send(0, message, channel_secure)
        if command == "open":
            cid = p.pop_signed()
            name = p.pop_string()
            secure = p.pop_bool()
            self.log(event="open", channel=cid, service=name, secure=secure, inside_tls=channel_secure)
            if name == "QELL2" and self.pairing is not None:
                self.l2.add(cid)
                if self.table is not None and self.table.active():
                    self.table.l2_opened(self, cid, self.fields.get("Connection-Target", ""), channel_secure)
                else:
                    self.pairing.opened(self, cid, self.fields.get(self.pairing.key_field, ""), channel_secure)
                return
            if self.named.knows(name):
                self.named.opened(cid, name, secure, channel_secure)
                return
            if name != "ECHO":
                reply(control("channel-error", lambda q: q.push_signed(cid).push_string("unknown service")))
                return
            self.services[cid] = (name, secure)
            for msg in self.sc.get("on_open", []):
                if msg == "pong":
                    reply(control("pong", lambda q: q.push_netbuf(b"pong-data")))
                elif msg == "channel-closed":
                    reply(control("channel-closed", lambda q: q.push_signed(cid)))
                elif msg == "channel-error":
                    reply(control("channel-error", lambda q: q.push_signed(cid).push_string("told to fail")))
                elif msg == "oversize":
                    self.write(w.varint(w.MAX_FRAME) + w.varint(2))
        elif command == "ping-stealth":
            self.log(event="ping-stealth", inside_tls=channel_secure)
            reply(control("pong-stealth"))
        elif command == "key-cs-id":
            self.key_cs_id = p.pop_string()
            self.log(event="key-cs-id", id=self.key_cs_id, inside_tls=channel_secure)
        elif command == "connection-keys":
            key_hash = p.pop_bytes()
            self.log(event="connection-keys", hash_size=len(key_hash), inside_tls=channel_secure)
            cached = self.sc.get("cached_hash")
            if cached is not None and key_hash == cached.encode():
                reply(control("connection-keys-cached"))
            else:
                self.log(event="keys-sent", names=sorted(self.sc.get("connection_keys", {})))
                reply(self.keys_message())
        else:
            self.log(event="control", command=command)


def main():
    scenario = json.load(open(sys.argv[1]))
    log = Log(sys.argv[2])
    pairing = Pairing(scenario, log)
    table = SessionTable(scenario, log, pairing)
    # Resume streams, shared by both instances (relay_resume.py).
    resume = ResumeTable(log)
    # Relayed control messages cross between connections on a thread of
    # their own (relay_jox.py).
    relay_jox.start_bridge_worker()

    def listener(port=0, host="127.0.0.1"):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
        s.listen(8)
        return s

    server = listener(int(scenario.get("port", 0)))
    other = None
    if "second_instance" in scenario:
        # The redirect target listens on the same port of another loopback
        # address; a chosen port another program holds there is given up
        # for the next free one.
        for attempt in range(50):
            try:
                other = listener(server.getsockname()[1], "127.0.0.2")
                break
            except OSError as e:
                if e.errno != errno.EADDRINUSE or scenario.get("port") or attempt == 49:
                    raise
                server.close()
                server = listener()

    def serve(sock, tls, scenario=scenario):
        while True:
            try:
                conn, _ = sock.accept()
            except OSError:
                return
            # As a relay's own sockets do: a frame written right after
            # another small one (an acknowledgement, then an echo) must not
            # wait for the client's delayed acknowledgement.
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            def one(c=conn):
                session = None
                try:
                    if tls is not None:
                        c = tls.wrap_socket(c, server_side=True)
                        log(event="outer-tls", version=c.version())
                    inner = resume_accept(c, resume, scenario)
                    if inner is None:
                        return
                    session = Session(inner, scenario, log, pairing, table)
                    session.run()
                except (OSError, ssl.SSLError, w.ParseError) as e:
                    log(event="error", text=str(e))
                finally:
                    if session is not None:
                        pairing.gone(session)
                        table.gone(session)
                    c.close()
            threading.Thread(target=one, daemon=True).start()

    threading.Thread(target=serve, args=(server, None), daemon=True).start()
    line = "PLAIN %d" % server.getsockname()[1]
    if "second_instance" in scenario:
        # The redirect target: the same port on another loopback address,
        # sharing the session table and the pairing.
        second = dict(scenario)
        for k in ("fields", "status"):
            second.pop(k, None)
        second.update(scenario["second_instance"])
        threading.Thread(target=serve, args=(other, None, second), daemon=True).start()
    if "outer_tls" in scenario:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(scenario["outer_tls"]["cert"], scenario["outer_tls"]["key"])
        tls_server = listener()
        threading.Thread(target=serve, args=(tls_server, ctx), daemon=True).start()
        line += " TLS %d" % tls_server.getsockname()[1]
    print(line, flush=True)
    for command in sys.stdin:
        words = command.split()
        if len(words) == 2 and words[0] == "kill":
            pairing.kill(words[1])
        elif words == ["rq", "kill"]:
            resume.kill_all()
        elif words == ["rq", "report"]:
            resume.report_all()
        elif len(words) >= 3 and words[0] == "on_demand":
            try:
                relay_on_demand.command(scenario, log, words[1:])
            except (ValueError, KeyError) as e:
                log(event="bad-input", text=str(e))
        elif words and words[0] == "jox":
            try:
                relay_jox.command_all(command[len("jox"):])
            except ValueError as e:
                log(event="bad-input", text=str(e))
        elif words and words[0] == "programs":
            try:
                relay_downloads.command_all(command[len("programs"):])
            except ValueError as e:
                log(event="bad-input", text=str(e))
        elif words and words[0] == "server":
            try:
                table.command_all(json.loads(command[len("server"):]))
            except ValueError as e:
                log(event="bad-input", text=str(e))
        elif words:
            log(event="bad-input", text="unknown control line: " + command.strip())


if __name__ == "__main__":
    main()
