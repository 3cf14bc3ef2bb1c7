"""A stand-in for the per-session monitor, as the root service meets it.

It serves "qel_ondurix_monitor_<uid>" (the socket <root>/tmp/<name>.ipc,
one request and at most one reply per connection, each a 4-byte host-order
length and the payload) as that uid: started as root with another --uid it
takes that uid first, so the socket's peer and every program it runs are
that user's. It answers "start", "lock" and "ping"; a plain "start" runs its
command line split as the monitor does (program first, an argument vector,
no shell) and reports "stopped" (message, exit code, name, uid) to the
service's endpoint "qel_ondurix" when the program ends. A "start" with the
option notify_show "true" is a consent question, answered as scripted.

It registers with the service ("monitor": its uid, pid and a thread id;
no tray) once it listens (trying again until the service listens) and
again on each "register" request.

Usage: fake_monitor.py [--root=<system root>] [--uid=<uid>] [knobs]
  --root defaults to $QEL_SYSTEM_ROOT, --uid to the effective uid
  --reply=ok|empty|none     what every request gets (default ok)
  --consent=accept|deny|timeout|cannot-show|hold   the local user's answer;
                            hold: each question waits for an input line
                            "answer accept" or "answer deny"
  --timeout-ms=N            how long a question that times out stays up
  --report=normal|none|other-uid   the "stopped" reports
Lines on standard output: "listening", "start <name>", "options <k=v&...>",
"ran <argv, tab-separated>", "consent <prompt arguments, tab-separated>",
"lock", "ping", "register", "registered",
"stopped <name> <code> <message>". Closing standard input
ends it and the programs it started.
"""

import os
import socket
import struct
import subprocess
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "relay_sim"))
from mirn_wire import Packet, ParseError  # noqa: E402

DENIED = "Remote desktop connection was denied by remote user."
MAX_FRAME = 1048576

out_lock = threading.Lock()
children = []


def say(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def parse_cmdline(line):
    """The library's split, program first: a double-quoted word runs to the
    next double quote not preceded by a backslash."""
    args, pos, end = [], 0, len(line)
    if line.startswith('"'):
        close = line.find('"', 1)
        if close < 0:
            return []
        args.append(line[1:close])
        pos = close + 1
    else:
        while pos < end and line[pos] not in " \t":
            pos += 1
        args.append(line[:pos])
    while pos < end:
        while pos < end and line[pos] in " \t":
            pos += 1
        if pos == end:
            break
        arg = ""
        if line[pos] == '"':
            pos += 1
            while pos < end:
                c = line[pos]
                pos += 1
                if c == '"':
                    if arg.endswith("\\"):
                        arg = arg[:-1] + '"'
                        continue
                    break
                arg += c
        else:
            while pos < end and line[pos] not in " \t":
                arg += line[pos]
                pos += 1
        args.append(arg)
    out = []
    for a in args:
        if a.count("'") >= 2:
            a = a.replace("'", "", 1).replace("'", "", 1)
        out.append(a)
    return out


class Monitor:
    def __init__(self, opts):
        self.root = opts["root"]
        self.uid = int(opts["uid"])
        self.reply = opts.get("reply", "ok")
        self.consent = opts.get("consent", "accept")
        self.timeout_ms = int(opts.get("timeout-ms", "200"))
        self.report = opts.get("report", "normal")
        # Answers typed for held questions, taken in order.
        self.answers = []
        self.answered = threading.Condition()

    def answer(self, word):
        with self.answered:
            self.answers.append(word)
            self.answered.notify_all()

    def held_answer(self):
        with self.answered:
            self.answered.wait_for(lambda: self.answers)
            return self.answers.pop(0)

    def to_service(self, data, quiet=False):
        try:
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            s.settimeout(5)
            s.connect(os.path.join(self.root, "tmp", "qel_ondurix.ipc"))
            s.sendall(struct.pack("=I", len(data)) + data)
            s.close()
            return True
        except OSError as e:
            if not quiet:
                say("send-failed %s" % e)
            return False

    def register(self):
        # As a monitor started before the service does, it tries again
        # until the service listens (for 60 s), saying the first failure.
        p = Packet()
        p.push_signed(threading.get_native_id()).push_signed(os.getpid()).push_signed(self.uid)
        data = p.push_string("monitor").bytes()
        for attempt in range(600):
            if self.to_service(data, quiet=attempt > 0):
                say("registered")
                return
            time.sleep(0.1)

    def send_stopped(self, name, code, message):
        say("stopped %s %d %s" % (name, code, message))
        if self.report == "none":
            return
        session = self.uid + 1000 if self.report == "other-uid" else self.uid
        p = Packet()
        p.push_string(message).push_signed(code).push_string(name).push_signed(session).push_string("stopped")
        self.to_service(p.bytes())

    def question(self, name, options):
        allow = options.get("notify_allow_reject", b"") == b"true"
        reject_default = options.get("notify_reject_default", b"") == b"true"
        try:
            timeout = int(options.get("notify_timeout", b"0"))
        except ValueError:
            timeout = 0
        timeout = min(120, max(10, timeout))
        prompt = ["confirm" if allow else "notify", options.get("username", b"").decode(), str(timeout),
                  options.get("notify_reject_default", b"").decode() if allow else "false"]
        if "notify_msg" in options:
            prompt.append(options["notify_msg"].decode())
        say("consent " + "\t".join(prompt))
        answer = self.held_answer() if self.consent == "hold" else self.consent
        if answer == "accept":
            self.send_stopped(name, 1, "")
        elif answer == "deny":
            self.send_stopped(name, 0, DENIED)
        elif answer == "cannot-show":
            self.send_stopped(name, -1, "")
        else:
            time.sleep(self.timeout_ms / 1000.0)
            code = 0 if allow and reject_default else 1
            self.send_stopped(name, code, "" if code == 1 else DENIED)

    def run_program(self, name, line, options):
        if options.get("lock_computer", b"") == b"true" and os.getuid() != 0:
            say("desktop should be locked - possible bug")
            self.send_stopped(name, -1, "")
            return
        argv = parse_cmdline(line)
        if not argv or not os.path.isfile(argv[0]):
            self.send_stopped(name, -1, "")
            return
        say("ran " + "\t".join(argv))
        cwd = os.path.join(self.root, "Library", "QelRuntime")
        try:
            child = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     cwd=cwd if os.path.isdir(cwd) else self.root)
        except OSError:
            self.send_stopped(name, -1, "")
            return
        child.stdin.close()
        child.stdout.close()
        children.append(child)
        code = child.wait()
        self.send_stopped(name, code, "")

    def handle(self, payload):
        p = Packet(payload)
        command = p.pop_string()
        if command == "start":
            line = p.pop_string()
            name, options = "", {}
            try:
                name = p.pop_string()
                p.pop_bool()
                options = p.pop_map()
            except ParseError:
                pass
            say("start " + name)
            say("options " + urllib.parse.urlencode(sorted((k, v.decode()) for k, v in options.items())))
            if name != "tray":
                if options.get("notify_show", b"") == b"true":
                    threading.Thread(target=self.question, args=(name, options), daemon=True).start()
                else:
                    threading.Thread(target=self.run_program, args=(name, line, options), daemon=True).start()
            return "ok"
        if command == "register":
            say("register")
            threading.Thread(target=self.register, daemon=True).start()
            return ""
        if command in ("lock", "ping"):
            say(command)
            return "ok"
        say("unknown " + command)
        return ""

    def become_user(self):
        if os.geteuid() == 0 and self.uid != 0:
            os.setgroups([])
            os.setgid(self.uid)
            os.setuid(self.uid)

    def serve(self):
        path = os.path.join(self.root, "tmp", "qel_ondurix_monitor_%d.ipc" % self.uid)
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.bind(path)
        os.chmod(path, 0o600)
        server.listen(16)
        say("listening")
        threading.Thread(target=self.register, daemon=True).start()
        while True:
            conn, _ = server.accept()
            conn.settimeout(5)
            try:
                head = self.read(conn, 4)
                (n,) = struct.unpack("=I", head)
                if n > MAX_FRAME:
                    raise ValueError("frame")
                answer = self.handle(self.read(conn, n))
                if self.reply == "ok":
                    conn.sendall(struct.pack("=I", len(answer)) + answer.encode())
                elif self.reply == "empty":
                    conn.sendall(struct.pack("=I", 0))
            except (OSError, ValueError, ParseError, struct.error) as e:
                say("bad-request %s" % e)
            finally:
                conn.close()

    @staticmethod
    def read(conn, n):
        data = b""
        while len(data) < n:
            piece = conn.recv(n - len(data))
            if not piece:
                raise ValueError("short")
            data += piece
        return data


def main():
    opts = {}
    for a in sys.argv[1:]:
        if not a.startswith("--") or "=" not in a:
            sys.stderr.write("usage: fake_monitor.py --root=R --uid=U [--reply=..] [--consent=..] [--report=..]\n")
            return 2
        k, v = a[2:].split("=", 1)
        opts[k] = v
    opts.setdefault("root", os.environ.get("QEL_SYSTEM_ROOT", ""))
    opts.setdefault("uid", str(os.geteuid()))
    if not opts["root"]:
        sys.stderr.write("fake_monitor.py: no --root and no QEL_SYSTEM_ROOT\n")
        return 2
    monitor = Monitor(opts)
    monitor.become_user()
    threading.Thread(target=monitor.serve, daemon=True).start()
    for line in sys.stdin:
        words = line.split()
        if len(words) == 2 and words[0] == "answer":
            monitor.answer(words[1])
    for child in children:
        if child.poll() is None:
            child.kill()
            child.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
