"""The peer half of the "port_forward" plug-in, for builtin_peer.

It plays the desk: once the channel is linked (the host's first packet
came) it sends "use_acks" and "ready" with the permissions chosen, serves the host's "connect" by connecting to the target
and relays "r" both ways with "a" acknowledgements; its own listeners send
"connect" for every accepted connection (identifiers 2, 4, ...).

Options (passed on by builtin_peer):
  --pf-ready=L,C,R|never   the permissions in "ready" (listen, connect,
                           allow_remote_address as 1 or 0; 1,1,1 by default),
                           or no "ready" at all
  --pf-ready-twice         "ready" sent twice
  --pf-no-acks             never acknowledges relayed data (and sends no
                           "use_acks")
Input lines (after "pf "):
  listen TARGET_PORT [TARGET_ADDRESS]  a listener of ours; prints pf-listening
  connect ID ADDRESS PORT              a bare "connect" packet
  connect-many N PORT                  N "connect"s to localhost:PORT
  start-url URL [USER]                 "start" "rule" {"url": URL[, "user"]}
  unknown                              "r" and "a" for identifier 999999
  flood ID BYTES                       BYTES of "r" data for the identifier
  close ID                             "close" for the identifier
Output: pf-linked (our side started and its "use_acks" and "ready" are out), pf-listening {port}, pf-accepted {id}, pf-connected {id},
pf-close {id, reason} (a "close" from the host), pf-refused {id, reason}
(our connect to a target failed), pf-packet {command} for the rest.
"""
import queue
import socket
import threading

import mirn_wire


def push_element(p, v):
    if isinstance(v, dict):
        for k in sorted(v, key=lambda x: x.encode()):
            push_element(p, v[k])
            p.push_string(k)
        p.push_unsigned(len(v))
        p.push_signed(3)
    elif isinstance(v, list):
        for item in reversed(v):
            push_element(p, item)
        p.push_unsigned(len(v))
        p.push_signed(2)
    elif isinstance(v, int):
        p.push_signed(v)
        p.push_signed(4)
    else:
        p.push_string(str(v))
        p.push_signed(1)
    return p


class PortForwardPeer:
    def __init__(self, link, say, options):
        self.link, self.say = link, say
        self.ready = (True, True, True)
        self.ready_times = 1
        self.acks = True
        for o in options:
            if o == "--pf-ready=never":
                self.ready_times = 0
            elif o.startswith("--pf-ready="):
                self.ready = tuple(x == "1" for x in o[len("--pf-ready="):].split(","))
            elif o == "--pf-ready-twice":
                self.ready_times = 2
            elif o == "--pf-no-acks":
                self.acks = False
        self.peer_acks = False
        self.lock = threading.Lock()
        self.sockets = {}
        self.pending = {}  # "r" data that came before our connect to the target was up
        self.next_id = 0
        self.listeners = []
        self.linked = False
        # What the reader thread sends ("use_acks", "ready" and the
        # acknowledgements) goes out on a thread of its own: a reader that
        # waits for the link while another thread's send waits for the host
        # to read stops reading, and the host, whose writes then block, stops
        # reading too.
        self.replies = queue.Queue()
        threading.Thread(target=self.send_replies, daemon=True).start()

    def send(self, packet):
        self.link.send(b"C", packet.bytes())

    def reply(self, packet):
        self.replies.put(packet)

    def send_replies(self):
        while True:
            packet = self.replies.get()
            if callable(packet):
                packet()
                continue
            try:
                self.send(packet)
            except OSError:
                return

    def started(self):
        if self.acks:
            self.reply(mirn_wire.Packet().push_string("use_acks"))
        for _ in range(self.ready_times):
            listen, connect, remote = self.ready
            self.reply(mirn_wire.Packet().push_bool(listen).push_bool(connect).push_bool(remote).push_string("ready"))
        # Said once "ready" is out: a command the test sends on this line
        # would otherwise overtake it, and the host refuses a rule that
        # comes before the peer said what it allows.
        self.reply(lambda: self.say("pf-linked"))

    def new_id(self):
        with self.lock:
            self.next_id += 2
            return self.next_id

    # --- from the host
    def on_packet(self, payload):
        # A bridge may drop what is sent before the channel is linked: our
        # side starts on the host's first packet.
        if not self.linked:
            self.linked = True
            self.started()
        p = mirn_wire.Packet(payload)
        try:
            command = p.pop_string()
            if command == "r":
                ident = p.pop_unsigned()
                self.relay_in(ident, bytes(p.data))
            elif command == "a":
                p.pop_unsigned()
                p.pop_unsigned()
            elif command == "close":
                ident = p.pop_unsigned()
                reason = p.pop_string() if p.data else ""
                self.say("pf-close", id=ident, reason=reason)
                self.drop(ident)
            elif command == "connect":
                ident = p.pop_unsigned()
                address = p.pop_string()
                port = p.pop_signed()
                with self.lock:
                    self.pending[ident] = []
                threading.Thread(target=self.connect_out, args=(ident, address, port), daemon=True).start()
            elif command == "use_acks":
                self.peer_acks = True
            else:
                self.say("pf-packet", command=command)
        except mirn_wire.ParseError as e:
            self.say("pf-packet", error=str(e))

    def relay_in(self, ident, data):
        with self.lock:
            s = self.sockets.get(ident)
            if s is None and ident in self.pending:
                self.pending[ident].append(data)
                return
        if s is None:
            return
        try:
            s.sendall(data)
        except OSError:
            return
        if self.acks and self.peer_acks:
            self.reply(mirn_wire.Packet().push_unsigned(1).push_unsigned(ident).push_string("a"))

    def drop(self, ident):
        with self.lock:
            self.pending.pop(ident, None)
            s = self.sockets.pop(ident, None)
        if s is not None:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    def connect_out(self, ident, address, port):
        try:
            s = socket.create_connection((address, port), timeout=20)
            s.settimeout(None)
        except (OSError, OverflowError) as e:
            with self.lock:
                self.pending.pop(ident, None)
            self.say("pf-refused", id=ident, reason=str(e))
            self.send_close(ident, str(e))
            return
        # What came meanwhile goes first, in order.
        while True:
            with self.lock:
                queued = self.pending.get(ident, [])
                if not queued:
                    self.pending.pop(ident, None)
                    self.sockets[ident] = s
                    break
                self.pending[ident] = []
            for data in queued:
                s.sendall(data)
                if self.acks and self.peer_acks:
                    self.send(mirn_wire.Packet().push_unsigned(1).push_unsigned(ident).push_string("a"))
        self.say("pf-connected", id=ident)
        self.pump(ident, s)

    def send_close(self, ident, reason):
        p = mirn_wire.Packet()
        if reason:
            p.push_string(reason)
        self.send(p.push_unsigned(ident).push_string("close"))

    # Our TCP end to the host as "r" packets, then "close".
    def pump(self, ident, s):
        reason = ""
        while True:
            try:
                data = s.recv(65536)
            except OSError as e:
                reason = str(e)
                break
            if not data:
                reason = "remote closed"
                break
            self.send(mirn_wire.Packet(data).push_unsigned(ident).push_string("r"))
        with self.lock:
            known = self.sockets.pop(ident, None) is not None
        s.close()
        if known:
            self.send_close(ident, reason)

    def listen(self, target_port, target_address):
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", 0))
        srv.listen(16)
        self.listeners.append(srv)
        self.say("pf-listening", port=srv.getsockname()[1])

        def accept():
            while True:
                try:
                    c, _ = srv.accept()
                except OSError:
                    return
                ident = self.new_id()
                with self.lock:
                    self.sockets[ident] = c
                self.send(mirn_wire.Packet().push_signed(target_port).push_string(target_address)
                          .push_unsigned(ident).push_string("connect"))
                self.say("pf-accepted", id=ident)
                threading.Thread(target=self.pump, args=(ident, c), daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()

    # --- input lines
    def command(self, rest):
        words = rest.split()
        if not words:
            return False
        w = words[0]
        if w == "listen" and len(words) in (2, 3):
            self.listen(int(words[1]), words[2] if len(words) == 3 else "localhost")
        elif w == "connect" and len(words) == 4:
            self.send(mirn_wire.Packet().push_signed(int(words[3])).push_string(words[2])
                      .push_unsigned(int(words[1])).push_string("connect"))
        elif w == "connect-many" and len(words) == 3:
            for _ in range(int(words[1])):
                self.send(mirn_wire.Packet().push_signed(int(words[2])).push_string("localhost")
                          .push_unsigned(self.new_id()).push_string("connect"))
        elif w == "start-url" and len(words) in (2, 3):
            rule = {"url": words[1]}
            if len(words) == 3:
                rule["user"] = words[2]
            self.send(push_element(mirn_wire.Packet(), rule).push_string("rule").push_string("start"))
        elif w == "unknown":
            self.send(mirn_wire.Packet(b"lost").push_unsigned(999999).push_string("r"))
            self.send(mirn_wire.Packet().push_unsigned(3).push_unsigned(999999).push_string("a"))
        elif w == "flood" and len(words) == 3:
            ident, left = int(words[1]), int(words[2])
            chunk = b"x" * 65536
            while left > 0:
                n = min(left, len(chunk))
                self.send(mirn_wire.Packet(chunk[:n]).push_unsigned(ident).push_string("r"))
                left -= n
        elif w == "close" and len(words) == 2:
            self.send_close(int(words[1]), "")
        else:
            return False
        return True

    def shut(self):
        for srv in self.listeners:
            srv.close()
        with self.lock:
            socks = list(self.sockets.values())
            self.sockets.clear()
        for s in socks:
            try:
                s.close()
            except OSError:
                pass
