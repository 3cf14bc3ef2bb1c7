"""The peer half of the "file_transfer" plug-in for builtin_peer.

Both directions, written from the channel's message tables:
- a sender: walks the named files and folders depth first, sends the
  transfer start, a file start per item (with the metadata record when
  synchronising), data blocks under a window of acknowledgements, plain or
  compressed (one zlib stream per transfer, a sync flush per block), and
  answers MD5 requests and skips;
- a receiver: writes into part files below its folder, answers 0, 20 (with
  or without an offset), 21, keeps the synchronisation store and moves each
  finished part file into place.

Knobs (input lines, see builtin_peer.py): hostile names, lying and broken
blocks, unknown identifiers, floods of starts, a start then silence, option
messages, a receiver that never acknowledges.
"""
import hashlib
import json
import os
import random
import stat
import threading
import zlib

import mirn_wire

ZIP_ON, USE_OPTIONS, CAN_SHOW, PRE_SHUTDOWN = "zip_on", "use_options", "can_show_send_dialog", "pre_shutdown"
STORE = ".file.sync.dat"
PART = ".file_part"
BLOCK = 16384


def command(name):
    return mirn_wire.Packet().push_string(name).push_string("ioctl").bytes()


def frame(p, ident, kind):
    return p.push_string(ident).push_signed(kind).bytes()


def ack(ident, code, payload=None):
    p = mirn_wire.Packet()
    if payload is not None:
        p.push_unsigned(payload)
    return frame(p.push_signed(code), ident, 3)


def new_id():
    return str(random.randint(1, 999)) + str(random.getrandbits(64))


def crc32(crc, data):
    return zlib.crc32(data, crc) & 0xFFFFFFFF


def read_store(folder):
    try:
        with open(os.path.join(folder, STORE), "rb") as f:
            p = mirn_wire.Packet(f.read())
        count = p.pop_unsigned()
        out = {}
        for _ in range(count):
            n = p.pop_signed()
            record = bytes(p.data[len(p.data) - n:])
            del p.data[len(p.data) - n:]
            out[p.pop_string()] = record
        return out
    except (OSError, mirn_wire.ParseError):
        return {}


def write_store(folder, entries):
    p = mirn_wire.Packet()
    for name in sorted(entries, key=lambda x: x.encode()):
        p.push_string(name).push_netbuf(entries[name])
    p.push_unsigned(len(entries))
    with open(os.path.join(folder, STORE), "wb") as f:
        f.write(p.bytes())


def safe_relative(wire):
    path = wire.replace("\\", "/")
    parts = path.split("/")
    if not path or path.startswith("/") or any(c < " " for c in path):
        return None
    if any(part in ("", ".", "..") for part in parts):
        return None
    return path


class Sender(threading.Thread):
    """One outgoing transfer, on its own thread."""

    def __init__(self, peer, paths, sync, cancel_after=None):
        super().__init__(daemon=True)
        self.peer, self.paths, self.sync = peer, paths, sync
        self.cancel_after = cancel_after  # bytes of a file, then code 2
        self.id = new_id()
        self.cv = threading.Condition()
        self.answers = []
        self.outstanding = 0
        self.paused = False
        self.ended = None
        self.deciding = False
        self.zip = None  # decided once the host's announcements came
        self.compressor = zlib.compressobj()
        self.sequence = 0

    def items(self):
        out = []

        def walk(path, base):
            st = os.lstat(path)
            if self.sync and os.path.basename(path) == "file.sync.dat":
                return
            folder = stat.S_ISDIR(st.st_mode)
            out.append((path, base, folder, st))
            if folder:
                for name in sorted(os.listdir(path)):
                    if not name.startswith("."):
                        walk(os.path.join(path, name), base)

        for p in self.paths:
            p = os.path.abspath(p)
            if os.path.lexists(p):
                walk(p, os.path.dirname(p))
        return out

    def on_ack(self, code, payload):
        # While a decision is awaited (transfer start, a synchronising file
        # start, a folder) the answer is queued; otherwise a code 0 answers
        # an acknowledgement request and opens the window.
        with self.cv:
            if code not in (0, 20, 21):
                self.ended = code
            elif self.deciding:
                self.answers.append((code, payload))
                self.deciding = False
            elif code == 0:
                self.outstanding -= 1
            self.cv.notify_all()

    def decide(self, data):
        with self.cv:
            self.cv.wait_for(lambda: self.outstanding <= 0 or self.ended is not None, timeout=60)
            self.answers = []
            self.deciding = True
        self.send(data)
        return self.wait_answer()

    def on_option(self, name, value):
        with self.cv:
            if name == "pause":
                self.paused = value
            self.cv.notify_all()

    def wait_answer(self):
        with self.cv:
            self.cv.wait_for(lambda: self.answers or self.ended is not None, timeout=60)
            if self.answers:
                return self.answers.pop(0)
            return (self.ended if self.ended is not None else -1, None)

    def wait_window(self):
        with self.cv:
            self.cv.wait_for(lambda: (self.outstanding < 4 and not self.paused) or self.ended is not None, timeout=60)
            return self.ended is None

    def send(self, data):
        self.peer.send(data)

    def block(self, f, crc, ask):
        raw = f.read(BLOCK)
        crc = crc32(crc, raw)
        p = mirn_wire.Packet().push_unsigned(crc).push_unsigned(self.sequence)
        self.sequence += 1
        if self.zip:
            data = self.compressor.compress(raw) + self.compressor.flush(zlib.Z_SYNC_FLUSH)
            p.push_netbuf(data).push_signed(len(raw)).push_string("z")
        else:
            p.push_netbuf(raw)
        p.push_bool(ask)
        if ask:
            with self.cv:
                self.outstanding += 1
        self.send(frame(p, self.id, 2))
        return raw, crc

    def send_file(self, path, size, offset):
        with open(path, "rb") as f:
            f.seek(offset)
            crc, sent, since_ask = 0, offset, 0
            while True:
                if not self.wait_window():
                    return False
                ask = since_ask >= 4 * BLOCK
                raw, crc = self.block(f, crc, ask)
                since_ask = 0 if ask else since_ask + len(raw)
                sent += len(raw)
                if self.cancel_after is not None and sent >= self.cancel_after and len(raw) == BLOCK:
                    self.send(ack(self.id, 2))
                    with self.cv:
                        self.ended = 2
                    return False
                if len(raw) < BLOCK:
                    return True

    def run(self):
        # The host announces itself when the channel links: its "zip_on"
        # decides the layout of the blocks.
        self.peer.announced.wait(10)
        self.zip = self.peer.peer_zip and self.peer.zip
        items = self.items()
        total = sum(100 if it[2] else it[3].st_size for it in items)
        self.peer.say("ft-start", id=self.id, items=len(items))
        p = mirn_wire.Packet()
        if self.sync:
            p.push_bool(True)
        code, _ = self.decide(frame(p.push_unsigned(total), self.id, 0))
        if code != 0:
            self.peer.say("ft-end", id=self.id, role="send", code=code)
            return
        skipped, resumed = 0, []
        for path, base, folder, st in items:
            rel = os.path.relpath(path, base).replace("/", "\\")
            p = mirn_wire.Packet()
            if self.sync:
                p.push_signed(0).push_signed(int(st.st_ctime)).push_signed(int(st.st_mtime))
            size = 100 if folder else st.st_size
            p.push_unsigned(size).push_bool(not folder).push_string(rel)
            if folder or self.sync:
                # The receiver decides: 0 send, 20 skip (or resume), 21 MD5 first.
                code, payload = self.decide(frame(p, self.id, 1))
                while code == 21:
                    with open(path, "rb") as f:
                        data = f.read(payload) if payload is not None else f.read()
                    md5 = mirn_wire.Packet().push_unsigned(payload if payload is not None else (1 << 64) - 1)
                    with self.cv:
                        self.deciding = True
                    self.send(frame(md5.push_bytes(hashlib.md5(data).digest()), self.id, 5))
                    code, payload = self.wait_answer()
                if folder:
                    if code != 0:
                        break
                    continue
            else:
                with self.cv:
                    self.outstanding += 1
                self.send(frame(p, self.id, 1))
            offset = 0
            if self.sync:
                if code == 20 and payload is None:
                    skipped += 1
                    continue
                if code == 20:
                    offset = payload
                    resumed.append(payload)
                elif code != 0:
                    break
                if not self.send_file(path, size, offset):
                    break
            elif not self.send_file(path, size, 0):
                break
        with self.cv:
            self.cv.wait_for(lambda: self.outstanding <= 0 or self.ended is not None, timeout=60)
            ended = self.ended
        if ended is None:
            self.send(ack(self.id, 3))
            ended = 3
        self.peer.say("ft-end", id=self.id, role="send", code=ended, skipped=skipped, resumed=resumed)


class Receiving:
    def __init__(self, ident, sync):
        self.id, self.sync = ident, sync
        self.file = None
        self.path = None
        self.meta = None
        self.crc = 0
        self.sequence = 0
        self.decompressor = zlib.decompressobj()
        self.files = 0
        self.holding = False


class FileTransferPeer:
    def __init__(self, link, say, options):
        self.link, self.say = link, say
        self.folder = options.get("recv")
        self.zip = options.get("zip", True)
        self.acks = options.get("ack", True)
        self.peer_zip = False
        self.announced = threading.Event()
        self.senders = {}
        self.receiving = {}
        self.lock = threading.Lock()

    def send(self, data):
        self.link.send(b"C", data)

    def linked(self):
        for name in ([ZIP_ON] if self.zip else []) + [USE_OPTIONS, CAN_SHOW, PRE_SHUTDOWN]:
            self.send(command(name))

    # --- input lines -------------------------------------------------------
    def handle(self, word, rest):
        if word == "ft-send":
            spec = json.loads(rest)
            s = Sender(self, spec["paths"], spec.get("sync", False), spec.get("cancel_after"))
            with self.lock:
                self.senders[s.id] = s
            s.start()
        elif word == "ft-evil":
            self.evil(json.loads(rest))
        elif word in ("ft-bomb", "ft-badseq", "ft-badcrc"):
            self.bad_block(word)
        elif word == "ft-unknown":
            self.send(frame(mirn_wire.Packet().push_unsigned(0).push_unsigned(0).push_netbuf(b"")
                            .push_bool(True), "123456", 2))
            self.send(ack("123457", 0))
            self.send(ack("123458", 1))
        elif word == "ft-flood":
            for _ in range(int(rest)):
                self.send(frame(mirn_wire.Packet().push_unsigned(1), new_id(), 0))
            self.say("ft-flooded", count=int(rest))
        elif word == "ft-silent":
            ident = new_id()
            self.send(frame(mirn_wire.Packet().push_unsigned(1), ident, 0))
            self.say("ft-start", id=ident, items=0)
        elif word in ("ft-pause", "ft-limit"):
            ident, value = rest.split(" ")
            p = mirn_wire.Packet()
            if word == "ft-pause":
                p.push_bool(value == "1").push_string("pause")
            else:
                p.push_signed(int(value)).push_string("limit_bps")
            self.send(frame(p, ident, 4))
        elif word == "ft-request":
            self.send(command("show_send_dialog"))
        else:
            return False
        return True

    def evil(self, name):
        ident = new_id()
        self.say("ft-start", id=ident, items=1)
        self.send(frame(mirn_wire.Packet().push_unsigned(3), ident, 0))
        self.send(frame(mirn_wire.Packet().push_unsigned(3).push_bool(True).push_string(name), ident, 1))
        self.send_block(ident, 0, 0, b"abc", b"abc", "", True)
        self.send(ack(ident, 3))

    def send_block(self, ident, crc, seq, block, raw, marker, ask, length=None):
        p = mirn_wire.Packet().push_unsigned(crc).push_unsigned(seq).push_netbuf(block)
        if self.peer_zip and self.zip:
            p.push_signed(len(raw) if length is None else length).push_string(marker)
        p.push_bool(ask)
        self.send(frame(p, ident, 2))

    def bad_block(self, word):
        ident = new_id()
        self.say("ft-start", id=ident, items=1)
        self.send(frame(mirn_wire.Packet().push_unsigned(1024), ident, 0))
        self.send(frame(mirn_wire.Packet().push_unsigned(1024).push_bool(True).push_string(word + ".bin"), ident, 1))
        raw = os.urandom(1024)
        crc = crc32(0, raw)
        if word == "ft-bomb":
            c = zlib.compressobj()
            zeros = bytes(1 << 20)
            data = b"".join(c.compress(zeros) for _ in range(100)) + c.flush(zlib.Z_SYNC_FLUSH)
            self.send_block(ident, crc, 0, data, raw, "z", True, length=1024)
        elif word == "ft-badseq":
            self.send_block(ident, crc, 5, raw, raw, "", True)
        else:
            self.send_block(ident, crc ^ 1, 0, raw, raw, "", True)

    # --- messages from the host -------------------------------------------
    def received(self, payload):
        p = mirn_wire.Packet(payload)
        if payload.endswith(b"ioctl\x05\x01"):
            p.pop_string()
            name = p.pop_string()
            if name == ZIP_ON:
                self.peer_zip = True
            elif name == "zip_off":
                self.peer_zip = False
            elif name == PRE_SHUTDOWN and not self.announced.is_set():
                # The host's announcements show the channel is linked: ours
                # again, since a bridge drops what comes before the link.
                self.linked()
                self.announced.set()
            self.say("ft-command", name=name)
            return
        try:
            kind = p.pop_signed()
            ident = p.pop_string()
        except mirn_wire.ParseError:
            self.say("ft-bad", length=len(payload))
            return
        if kind == 3:
            code = p.pop_signed()
            payload_value = p.pop_unsigned() if p.data else None
            with self.lock:
                s = self.senders.get(ident)
                r = self.receiving.get(ident)
            if s:
                s.on_ack(code, payload_value)
            elif r:
                self.end_receive(r, code)
            else:
                self.say("ft-ack", id=ident, code=code)
            return
        if kind == 4:
            name = p.pop_string()
            value = p.pop_bool() if name == "pause" else p.pop_signed()
            with self.lock:
                s = self.senders.get(ident)
            if s:
                s.on_option(name, value)
            self.say("ft-option", id=ident, name=name, value=value)
            return
        if kind == 0:
            total = p.pop_unsigned()
            sync = p.pop_bool() if p.data else False
            r = Receiving(ident, sync)
            with self.lock:
                self.receiving[ident] = r
            self.say("ft-incoming", id=ident, total=total, sync=sync)
            self.answer(r, 0)
            return
        with self.lock:
            r = self.receiving.get(ident)
        if not r:
            self.send(ack(ident, 1))
            return
        if kind == 1:
            self.file_start(r, p)
        elif kind == 2:
            self.data(r, p)
        elif kind == 5:
            self.md5(r, p)

    def answer(self, r, code, payload=None):
        if self.acks or code not in (0,):
            self.send(ack(r.id, code, payload))

    def close_file(self, r):
        if r.file:
            r.file.close()
            r.file = None
            final = os.path.join(self.folder, r.path)
            if r.sync and os.path.exists(final):
                os.unlink(final)
            os.replace(final + PART, final)
            if r.sync:
                self.store(r)
            r.files += 1
            self.say("ft-file", id=r.id, path=r.path, size=os.path.getsize(final))

    def store(self, r):
        folder = os.path.dirname(os.path.join(self.folder, r.path))
        entries = read_store(folder)
        entries[os.path.basename(r.path)] = r.meta
        write_store(folder, entries)
        mtime = mirn_wire.Packet(r.meta)
        mtime.pop_unsigned()
        m = mtime.pop_signed()
        final = os.path.join(self.folder, r.path)
        if os.path.exists(final):
            os.utime(final, (os.stat(final).st_atime, m))

    def file_start(self, r, p):
        self.close_file(r)
        wire = p.pop_string()
        is_file = p.pop_bool()
        r.meta = bytes(p.data)
        size = p.pop_unsigned()
        path = safe_relative(wire)
        if path is None:
            self.say("ft-refused", id=r.id, length=len(wire))
            self.send(ack(r.id, 1))
            return
        r.path, r.crc, r.holding = path, 0, False
        target = os.path.join(self.folder, path)
        if not is_file:
            os.makedirs(target, exist_ok=True)
            self.answer(r, 0)
            return
        if r.sync:
            mtime = p.pop_signed()
            if os.path.exists(target) and os.path.getsize(target) == size and int(os.stat(target).st_mtime) == mtime:
                self.store(r)
                r.holding = True
                self.send(ack(r.id, 20))
                return
            part = target + PART
            if os.path.exists(part) and os.path.getsize(part) > 0:
                r.file = open(part, "ab")
                r.holding = True
                self.send(ack(r.id, 21, os.path.getsize(part)))
                return
        r.file = open(target + PART, "wb")
        self.answer(r, 0)

    def md5(self, r, p):
        digest = p.pop_bytes()
        part = os.path.join(self.folder, r.path) + PART
        with open(part, "rb") as f:
            same = hashlib.md5(f.read()).digest() == digest
        r.holding = False
        if same:
            self.send(ack(r.id, 20, os.path.getsize(part)))
        else:
            r.file.close()
            r.file = open(part, "wb")
            self.send(ack(r.id, 0))

    def data(self, r, p):
        ask = p.pop_bool()
        if self.peer_zip and self.zip:
            marker = p.pop_string()
            length = p.pop_signed()
            n = p.pop_signed()
            block = bytes(p.data[len(p.data) - n:])
            del p.data[len(p.data) - n:]
            if marker == "z":
                block = r.decompressor.decompress(block, max(length, 1))
            seq = p.pop_unsigned()
            crc = p.pop_unsigned()
            r.crc = crc32(r.crc, block)
            if len(block) != length or seq != r.sequence or crc != r.crc:
                self.say("ft-badblock", id=r.id, seq=seq)
                self.send(ack(r.id, 11))
                return
        else:
            n = p.pop_signed()
            block = bytes(p.data[len(p.data) - n:])
        r.sequence += 1
        if r.file and not r.holding:
            r.file.write(block)
        if ask:
            self.answer(r, 0)

    def end_receive(self, r, code):
        if code == 3:
            self.close_file(r)
        elif r.file:
            r.file.close()
            r.file = None
        with self.lock:
            self.receiving.pop(r.id, None)
        self.say("ft-end", id=r.id, role="recv", code=code, files=r.files)
