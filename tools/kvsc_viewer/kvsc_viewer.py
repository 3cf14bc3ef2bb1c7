#!/usr/bin/python3
"""Operator-side viewer simulator for the screen-sharing protocol.

Connects to a raw protocol endpoint (TCP or unix socket), requests a view
quality preset, sends input, decodes every server message strictly into the
two back buffers, writes a JSON-lines trace and PNG frames and compares the
final picture with a reference PNG. Written from the protocol's viewer side
only; it shares no code with the engine.

With --plugin-peer it plays the peer desktop plug-in of a session instead
(tools/pavona_host's socket: frames of a kind byte, a 4-byte big-endian
length and the bytes; 'C' desktop-channel packets, 'R' raw session sends):
it announces its "handles", sends "ready" and the view request, reads
"my_monitors" and "display_desktop", and then speaks the protocol inside the
"r" + stream id packets of the channel. --peer-cmd sends more commands after
the first update: req_control, clipboard:TO_SHARING:ENABLED,
select_monitor:N, show_desktop, show_desktop_control, restart_init,
restart_stop, admin_pwd:USER:DOMAIN:PASSWORD[:NO_CREDENTIALS], and
sleep:SECONDS between them (listening meanwhile). With
--peer-request none the commands go right after "ready" instead; the peer
then listens for --peer-wait seconds and prints the words, "handles" and
the host's messages ("message.remote" calls) it heard. With --share SCRIPT
or --share-connect HOST:PORT it shares a stream instead of viewing one
(see share_main).

Exit status: 0 success, 1 protocol failure or picture mismatch, 2 usage.
"""
import argparse
import json
import math
import os
import socket
import sys
import time
import zlib

from PIL import Image

# The packet encoding of the stand-in relay, shared by the Python stand-ins.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "relay_sim"))
from mirn_wire import Packet, ParseError  # noqa: E402

# id: (encoding, bpp, depth, true colour, (rmax, rshift), (gmax, gshift), (bmax, bshift), jpeg level, dual)
PRESETS = {
    "best_quality": (19, 16, 16, 1, (31, 11), (63, 5), (31, 0), 1, 0),
    "high_speed": (16, 8, 8, 0, (0, 0), (0, 0), (0, 0), 0, 0),
    "ZRLE_24": (16, 32, 24, 1, (255, 16), (255, 8), (255, 0), 0, 0),
    "ZRLE_16": (16, 16, 16, 1, (31, 11), (63, 5), (31, 0), 0, 0),
    "ZRLE_8": (16, 8, 8, 0, (0, 0), (0, 0), (0, 0), 0, 0),
    "ZRLE_6": (16, 8, 6, 1, (3, 4), (3, 2), (3, 0), 0, 0),
    "ZRLE_3": (16, 8, 6, 1, (1, 2), (1, 1), (1, 0), 0, 0),
    "KVSC_24_low": (19, 32, 24, 1, (255, 16), (255, 8), (255, 0), 1, 0),
    "KVSC_24_lowest": (19, 32, 24, 1, (255, 16), (255, 8), (255, 0), 2, 0),
    "KVSC_24_low_lossy": (19, 32, 24, 1, (255, 16), (255, 8), (255, 0), 1, 1),
    "KVSC_24_lowest_lossy": (19, 32, 24, 1, (255, 16), (255, 8), (255, 0), 2, 1),
    "KVSC_16_low": (19, 16, 16, 1, (31, 11), (63, 5), (31, 0), 1, 0),
    "KVSC_16_lowest": (19, 16, 16, 1, (31, 11), (63, 5), (31, 0), 2, 0),
    "KVSC_16_low_lossy": (19, 16, 16, 1, (31, 11), (63, 5), (31, 0), 1, 1),
    "KVSC_16_lowest_lossy": (19, 16, 16, 1, (31, 11), (63, 5), (31, 0), 2, 1),
    "best_quality_ZRLE": (16, 16, 16, 1, (31, 11), (63, 5), (31, 0), 0, 0),
    "best_quality_KVSC": (19, 16, 16, 1, (31, 11), (63, 5), (31, 0), 1, 0),
}
JPEG_QUALITY = {1: 60, 2: 15, 3: 15, 4: 5, 5: 1, 6: 1, 7: 1}

CURSOR, DESKTOP_SIZE, FOCUS_RECT, PIXEL_FORMAT, UPDATE_OPTIONS = -239, -223, -207, -175, -143
UNICODE_CLIPBOARD, ZIP_CLIPBOARD, ACCEPT_ENCODINGS, BACK_BUFFER = -142, -139, -140, 123
UNICODE_KEYS, UNICODE_KEYS_ALT, CURSOR_POS, COPY_RECT, RAW, ZRLE, JPG = -159, -191, -238, 1, 0, 16, 19


class ProtocolError(Exception):
    pass


class StreamRestarted(Exception):
    """The host closed the shared stream and announced a new one
    (--follow-restart): the viewer starts over on the new stream."""


class ServerClosed(Exception):
    pass


def encoding_list(preset_encoding, no_backbuffer, no_cursor):
    out = [CURSOR, DESKTOP_SIZE, FOCUS_RECT, PIXEL_FORMAT, UPDATE_OPTIONS, UNICODE_CLIPBOARD, ZIP_CLIPBOARD,
           ACCEPT_ENCODINGS, BACK_BUFFER, UNICODE_KEYS, COPY_RECT]
    if preset_encoding:
        out.append(preset_encoding)
    if preset_encoding == JPG:
        out.append(ZRLE)
    else:
        out.append(JPG)
        if preset_encoding != ZRLE:
            out.append(ZRLE)
    if no_backbuffer:
        out.remove(BACK_BUFFER)
    if no_cursor:
        out.remove(CURSOR)
    return out


class Connection:
    def __init__(self, sock, one_byte, timeout):
        self.sock = sock
        self.one_byte = one_byte
        self.buf = b""
        self.recording = None
        self.received_bytes = 0
        sock.settimeout(timeout)

    def send(self, data):
        # A server that closed is found by a write as well as by a read: over
        # a unix socket the next write fails at once, where TCP may still
        # take it.
        try:
            if self.one_byte:
                for i in range(len(data)):
                    self.sock.sendall(data[i:i + 1])
            else:
                self.sock.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            raise ServerClosed()

    def read(self, n):
        while len(self.buf) < n:
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                raise ProtocolError("timed out waiting for %d bytes" % n)
            except ConnectionResetError:
                chunk = b""
            if not chunk:
                raise ServerClosed()
            if self.recording is not None:
                self.recording.append(chunk)
            self.received_bytes += len(chunk)
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def pending(self, wait):
        """True when a byte arrives within wait seconds."""
        if self.buf:
            return True
        self.sock.settimeout(wait)
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return False
        finally:
            self.sock.settimeout(10)
        if not chunk:
            raise ServerClosed()
        if self.recording is not None:
            self.recording.append(chunk)
        self.received_bytes += len(chunk)
        self.buf += chunk
        return True


class PluginPeer:
    """The peer desktop plug-in's end of a session's desktop channel.

    Offers the Connection interface (send, read, pending) for the protocol
    bytes of the stream the other side announced; commands are read on the
    way and kept in `words`, `monitors` and `display`.
    """

    def __init__(self, sock, timeout, log):
        self.sock = sock
        self.timeout = timeout
        self.log = log
        self.inbuf = b""
        self.buf = b""
        self.recording = None
        self.one_byte = False
        self.ready_sent = False
        self.stream_id = None
        # With `follow`, a later "display_desktop" names the stream that
        # replaces this one; its bytes wait in next_buf.
        self.follow = False
        self.next_id = None
        self.next_buf = b""
        self.words = []
        self.monitors = None
        self.display = None
        self.closed_ids = []
        self.handles = []
        self.messages = []
        self.commands = []
        self.received_bytes = 0
        # The sharing role: the stream this side shares and where the view's
        # bytes for it go.
        self.share_id = None
        self.share_sink = None
        self.share_bytes = 0
        import threading
        self.send_lock = threading.Lock()
        sock.settimeout(timeout)

    # --- outgoing ---
    def _frame(self, kind, data):
        with self.send_lock:
            self.sock.sendall(kind + len(data).to_bytes(4, "big") + data)

    def send_share(self, data):
        self._frame(b"C", Packet(data).push_signed(self.share_id).push_string("r").bytes())

    def command(self, packet):
        """A command packet (its word pushed last): on the channel after
        "ready", else forwarded through the host session."""
        if self.ready_sent:
            self._frame(b"C", packet.push_string("c").bytes())
        else:
            self._frame(b"R", b"fwd_cmd " + packet.push_string("desktop").bytes())

    def word(self, w):
        self.command(Packet().push_string(w))

    def flag_command(self, name, argument, flag):
        self.command(Packet().push_bool(flag).push_string(argument).push_string(name))

    def announce(self, extra=()):
        for name in ("rfb_virtual", "req_control_f12", "unicode_keyboard", "clipboard", "can_handle_restart"):
            self.flag_command("handles", name, True)
        for name in extra:
            if name == "desktop_driver":
                # Two capture drivers: id and text pushed before the count.
                p = Packet()
                for text, ident in reversed([("Default", 0), ("Quartz", 1)]):
                    p.push_signed(ident).push_string(text)
                self.command(p.push_unsigned(2).push_bool(True).push_string(name).push_string("handles"))
            else:
                self.flag_command("handles", name, True)
        self.word("ready")
        self.ready_sent = True

    def send(self, data):
        self._frame(b"C", Packet(data).push_signed(self.stream_id).push_string("r").bytes())

    # --- incoming ---
    def _read_frame(self, wait):
        self.sock.settimeout(wait)
        try:
            while len(self.inbuf) < 5 or len(self.inbuf) < 5 + int.from_bytes(self.inbuf[1:5], "big"):
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ServerClosed()
                self.inbuf += chunk
        except socket.timeout:
            return None
        finally:
            self.sock.settimeout(self.timeout)
        n = int.from_bytes(self.inbuf[1:5], "big")
        kind, data = self.inbuf[:1], self.inbuf[5:5 + n]
        self.inbuf = self.inbuf[5 + n:]
        return kind, data

    def _pump(self, wait):
        f = self._read_frame(wait)
        if f is None:
            return False
        kind, data = f
        try:
            if kind == b"C":
                p = Packet(data)
                tag = p.pop_string()
                if tag == "r":
                    sid = p.pop_signed()
                    if self.share_id is not None and sid == self.share_id:
                        self.share_bytes += len(p.data)
                        if self.share_sink is not None:
                            try:
                                self.share_sink.sendall(p.bytes())
                            except OSError:
                                pass
                    elif sid == self.stream_id:
                        if self.recording is not None:
                            self.recording.append(p.bytes())
                        self.received_bytes += len(p.data)
                        self.buf += p.bytes()
                    elif self.follow and sid == self.next_id:
                        self.next_buf += p.bytes()
                    else:
                        self.log(msg="plugin_unknown_stream", id=sid, size=len(p.data))
                elif tag == "c":
                    self._command(p)
            elif kind == b"M":
                # The host's "message.remote" call, shown to the operator.
                message = json.loads(data.decode("utf-8"))
                self.messages.append(message)
                self.log(msg="plugin_message", message=message)
            elif kind == b"R":
                if data.startswith(b"fwd_cmd "):
                    p = Packet(data[8:])
                    if p.pop_string() == "desktop":
                        self._command(p)
                else:
                    self.words.append(data.decode("latin-1"))
                    self.log(msg="plugin_text", text=data.decode("latin-1"))
        except (ParseError, ValueError) as e:
            self.log(msg="plugin_bad_packet", why=str(e))
        return True

    def _command(self, p):
        w = p.pop_string()
        self.words.append(w)
        record = {"msg": "plugin_cmd", "word": w}
        if w == "display_desktop":
            quality = p.pop_signed()
            sid = p.pop_signed() if p.data else None
            self.display = {"quality": quality, "stream": sid}
            if self.stream_id is None:
                self.stream_id = sid
            elif self.follow and sid != self.stream_id:
                self.next_id = sid
            record.update(self.display)
        elif w == "my_monitors":
            ids = [p.pop_signed() for _ in range(p.pop_unsigned())]
            rects = {}
            for _ in range(p.pop_unsigned()):
                bottom, right, left, top = p.pop_signed(), p.pop_signed(), p.pop_signed(), p.pop_signed()
                rects[p.pop_signed()] = [left, top, right - left, bottom - top]
            self.monitors = {"ids": ids, "rects": {str(k): v for k, v in rects.items()}}
            record.update(self.monitors)
        elif w == "handles":
            record.update(name=p.pop_string(), value=p.pop_bool())
            self.handles.append([record["name"], record["value"]])
        elif w == "select_monitor":
            record.update(monitor=p.pop_signed())
        elif w == "desktop_driver":
            record.update(driver=p.pop_signed())
        elif w == "clipboard":
            record.update(to_sharing=p.pop_bool(), enabled=p.pop_bool())
        elif w.startswith("desk_connection_closed"):
            sid = p.pop_signed() if p.data else (1 if w.endswith("_1") else 0)
            self.closed_ids.append(sid)
            record.update(stream=sid)
            if self.follow and sid == self.stream_id:
                # The restart handshake: our view of that stream ends, and its
                # close goes back with the same id, after which the host
                # starts the stream again.
                self.command(Packet().push_signed(sid).push_string("desk_connection_closed_0"))
        self.log(**record)
        self.commands.append(record)

    def wait_display(self, seconds):
        deadline = time.monotonic() + seconds
        while self.display is None and time.monotonic() < deadline:
            self._pump(0.1)
        return self.display

    def _closed(self):
        if self.follow and self.next_id is None:
            # A restart closes the old stream first: give the new one time.
            deadline = time.monotonic() + 5
            while self.next_id is None and time.monotonic() < deadline:
                self._pump(0.05)
        if self.follow and self.next_id is not None:
            raise StreamRestarted()
        raise ServerClosed()

    def switch(self):
        self.stream_id, self.buf = self.next_id, self.next_buf
        self.next_id, self.next_buf = None, b""

    def read(self, n):
        deadline = time.monotonic() + self.timeout
        while len(self.buf) < n:
            if self.stream_id in self.closed_ids:
                self._closed()
            if time.monotonic() > deadline:
                raise ProtocolError("timed out waiting for %d bytes" % n)
            self._pump(0.1)
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def pending(self, wait):
        if self.buf:
            return True
        if self.stream_id in self.closed_ids:
            self._closed()
        if self.follow and self.next_id is not None:
            # Between messages: the old stream has nothing more to say.
            raise StreamRestarted()
        self._pump(wait)
        return bool(self.buf)

    def extra(self, spec):
        parts = spec.split(":")
        if parts[0] in ("req_control", "req_control_f12", "show_desktop", "show_desktop_control"):
            self.word(parts[0])
        elif parts[0] == "clipboard" and len(parts) == 3:
            self.command(Packet().push_bool(parts[2] == "1").push_bool(parts[1] == "1").push_string("clipboard"))
        elif parts[0] == "select_monitor" and len(parts) == 2:
            self.command(Packet().push_signed(int(parts[1])).push_string("select_monitor"))
        elif parts[0] == "sleep" and len(parts) == 2:
            deadline = time.monotonic() + float(parts[1])
            while time.monotonic() < deadline:
                self._pump(0.05)
        elif parts[0] == "word" and len(parts) == 2:
            self.word(parts[1])
        elif parts[0] in ("res_black_screen", "remote_stream_pause") and len(parts) == 2:
            self.command(Packet().push_signed(int(parts[1])).push_string(parts[0]))
        elif parts[0] == "desktop_driver_up" and len(parts) == 2:
            self.command(Packet().push_string(parts[1]).push_string("desktop_driver_up"))
        elif parts[0] in ("restart_init", "restart_stop") and len(parts) == 1:
            self.word(parts[0])
        elif parts[0] == "admin_pwd" and len(parts) in (4, 5):
            # The credentials packet as the options state builds it.
            user, domain, password = parts[1], parts[2], parts[3]
            none = len(parts) == 5 and parts[4] == "1"
            self.command(Packet().push_string("admin_pwd").push_string("").push_bool(none)
                         .push_string(password).push_string(domain).push_string(user).push_string("admin_pwd"))
        else:
            raise ValueError("unknown --peer-cmd " + spec)


class Stream:
    """Field reader over a connection or a byte string, with the compact flag."""

    def __init__(self, read):
        self.read = read
        self.compact = False

    def u8(self):
        return self.read(1)[0]

    def u16p(self):
        return int.from_bytes(self.read(2), "big")

    def u32p(self):
        return int.from_bytes(self.read(4), "big")

    def compact_u32(self):
        if not self.compact:
            return self.u32p()
        b = self.u8()
        if b < 0x80:
            return b
        if b >> 6 == 2:
            return (b & 0x3F) << 8 | self.u8()
        if b >> 5 == 6:
            return (b & 0x1F) << 16 | self.u16p()
        return self.u32p()

    def u16(self):
        return self.compact_u32() if self.compact else self.u16p()

    def s16(self):
        if self.compact:
            r = self.compact_u32()
            return -(r >> 1) if r & 1 else r >> 1
        v = self.u16p()
        return v - 0x10000 if v & 0x8000 else v

    def s32(self):
        v = self.compact_u32() if self.compact else self.u32p()
        return v - (1 << 32) if v & 0x80000000 else v


class BytesReader:
    def __init__(self, data, what):
        self.data = data
        self.at = 0
        self.what = what

    def __call__(self, n):
        if self.at + n > len(self.data):
            raise ProtocolError("%s: run past the inflated data" % self.what)
        out = self.data[self.at:self.at + n]
        self.at += n
        return out


class PixelFormat:
    def __init__(self, raw):
        self.bpp, self.depth, self.big_endian, self.true_colour = raw[0], raw[1], raw[2] != 0, raw[3] != 0
        self.rmax, self.gmax, self.bmax = (int.from_bytes(raw[i:i + 2], "big") for i in (4, 6, 8))
        self.rshift, self.gshift, self.bshift = raw[10], raw[11], raw[12]

    @staticmethod
    def build(bpp, depth, tc, r, g, b, big=False):
        return bytes([bpp, depth, 1 if big else 0, tc]) + r[0].to_bytes(2, "big") + g[0].to_bytes(2, "big") + \
            b[0].to_bytes(2, "big") + bytes([r[1], g[1], b[1], 0, 0, 0])

    def cpixel(self):
        """(size, offset inside the stored pixel)."""
        if self.bpp == 8:
            return 1, 0
        if self.bpp == 16:
            return 2, 0
        low = all((m << s) < (1 << 24) for m, s in ((self.rmax, self.rshift), (self.gmax, self.gshift),
                                                      (self.bmax, self.bshift)))
        high = self.rshift >= 8 and self.gshift >= 8 and self.bshift >= 8
        if (low and not self.big_endian) or (high and self.big_endian):
            return 3, 0
        if (low and self.big_endian) or (high and not self.big_endian):
            return 3, 1
        return 4, 0


class Viewer:
    def __init__(self, args, trace):
        self.args = args
        self.trace = trace
        self.width = self.height = 0
        self.buffers = [None, None]
        self.lossy = [None, None]  # per pixel: index of the JPG rectangle that drew it, or -1
        self.jpg_rects = []
        self.format = None
        self.colour_map = {}
        self.inflater = None
        self.kept = {"header": b"", "tables": b"", "offset": 0}
        self.updates = 0
        # Wall-clock times of the first and the last update.
        self.first_update_at = None
        self.last_update_at = None
        self.message = 0
        self.cut_texts = []
        self.backbuffer_refreshes = 0
        self.options_seen = []
        self.zip_clipboard = False
        self.cursors = []  # [hotspot x, hotspot y (signed), width, height] of each Cursor rectangle
        # The remote cursor a viewer without a pointer of its own draws: its
        # hotspot, size and rows of pixels (None where the mask leaves the
        # picture showing through), and the viewer's own last pointer event.
        # Until that first event the cursor is not drawn, as a decoder keeps
        # its software cursor off until the pointer enters the desktop.
        self.cursor = None
        self.pointer = None  # (button mask, x, y)
        self.encodings_seen = set()
        # With --strict-encodings: what SetEncodings listed, beyond which
        # (Raw aside) a rectangle is a protocol failure.
        self.listed = None

    def log(self, **record):
        if self.trace:
            self.trace.write(json.dumps(record) + "\n")
            self.trace.flush()

    def fail(self, text):
        raise ProtocolError("message %d: %s" % (self.message, text))

    # --- pixels ---
    def widen(self, b):
        f = self.format
        if f.bpp == 8:
            p = b[0]
            if not f.true_colour:
                r, g, bl = self.colour_map.get(p, (0, 0, 0))
                return (r >> 8) << 16 | (g >> 8) << 8 | (bl >> 8)
            comp = []
            for m, s in ((f.rmax, f.rshift), (f.gmax, f.gshift), (f.bmax, f.bshift)):
                comp.append(((m >> 1) + ((p >> s) & m) * 255) // m if m else 0)
            return comp[0] << 16 | comp[1] << 8 | comp[2]
        if f.bpp == 16:
            p = int.from_bytes(b, "big" if f.big_endian else "little")
            r5, g6, b5 = p >> 11, (p >> 5) & 63, p & 31
            return (r5 << 3 | r5 >> 2) << 16 | (g6 << 2 | g6 >> 4) << 8 | (b5 << 3 | b5 >> 2)
        if len(b) == 3:
            if f.big_endian:
                return b[0] << 16 | b[1] << 8 | b[2]
            return b[2] << 16 | b[1] << 8 | b[0]
        if f.big_endian:
            return b[1] << 16 | b[2] << 8 | b[3]
        return b[2] << 16 | b[1] << 8 | b[0]

    def draw(self, target, x, y, w, h, pixels, jpg_index=-1):
        buf, lossy = self.buffers[target], self.lossy[target]
        for row in range(h):
            base = (y + row) * self.width + x
            buf[base:base + w] = pixels[row * w:(row + 1) * w]
            lossy[base:base + w] = [jpg_index] * w

    def check_inside(self, x, y, w, h, what):
        if x < 0 or y < 0 or w < 0 or h < 0 or x + w > self.width or y + h > self.height:
            self.fail("%s rectangle (%d,%d %dx%d) outside the framebuffer %dx%d" %
                      (what, x, y, w, h, self.width, self.height))

    # --- rectangles ---
    def zrle(self, s, target, x, y, w, h):
        length = s.compact_u32()
        data = s.read(length)
        if self.inflater is None:
            self.inflater = zlib.decompressobj()
        try:
            raw = self.inflater.decompress(data)
        except zlib.error as e:
            self.fail("ZRLE inflate: %s" % e)
        size, offset = self.format.cpixel()
        stored = self.format.bpp // 8
        rd = BytesReader(raw, "message %d ZRLE" % self.message)

        def cpixel():
            b = rd(size)
            if size < stored:
                full = bytearray(stored)
                full[offset:offset + size] = b
                b = bytes(full)
            return self.widen(b)

        for ty in range(y, y + h, 64):
            th = min(64, y + h - ty)
            for tx in range(x, x + w, 64):
                tw = min(64, x + w - tx)
                n = tw * th
                sub = rd(1)[0]
                p = sub & 0x7F
                palette = [cpixel() for _ in range(p)]
                if p == 1:
                    self.draw(target, tx, ty, tw, th, palette * n)
                    continue
                if not sub & 0x80:
                    if p == 0:
                        tile = [cpixel() for _ in range(n)]
                    else:
                        bits = 1 if p == 2 else 2 if p <= 4 else 4 if p <= 16 else 8
                        tile = []
                        row_bytes = (tw * bits + 7) // 8
                        for _ in range(th):
                            row = rd(row_bytes)
                            for i in range(tw):
                                if bits == 8:
                                    idx = row[i] & 0x7F
                                else:
                                    bit = i * bits
                                    idx = (row[bit // 8] >> (8 - bits - bit % 8)) & ((1 << bits) - 1)
                                if idx >= p:
                                    self.fail("ZRLE palette index %d not below %d" % (idx, p))
                                tile.append(palette[idx])
                else:
                    tile = []
                    while len(tile) < n:
                        if p == 0:
                            colour = cpixel()
                            run = run_length(rd)
                        else:
                            b = rd(1)[0]
                            idx = b & 0x7F
                            if idx >= p:
                                self.fail("ZRLE palette index %d not below %d" % (idx, p))
                            colour = palette[idx]
                            run = run_length(rd) if b & 0x80 else 1
                        if len(tile) + run > n:
                            self.fail("ZRLE run past its tile")
                        tile.extend([colour] * run)
                self.draw(target, tx, ty, tw, th, tile)
        if rd.at != len(raw):
            self.fail("ZRLE: %d stray inflated bytes" % (len(raw) - rd.at))

    def jpg(self, s, target, x, y, w, h):
        flags = s.u8()
        hm, tm = flags & 3, (flags >> 2) & 3
        header = self.kept["header"]
        if hm in (1, 2):
            header = s.read(s.compact_u32())
            if hm == 2:
                self.kept["header"] = header
        if hm:
            self.kept["offset"] = s.compact_u32()
        offset = self.kept["offset"]
        tables = self.kept["tables"]
        if tm in (1, 2):
            tables = s.read(s.compact_u32())
            if tm == 2:
                self.kept["tables"] = tables
        scan = s.read(s.compact_u32())
        if offset < 2 or offset + 4 > len(header):
            self.fail("JPG header offset %d invalid" % offset)
        header = bytearray(header)
        header[offset:offset + 4] = h.to_bytes(2, "big") + w.to_bytes(2, "big")
        import io
        try:
            img = Image.open(io.BytesIO(bytes(header) + tables + scan))
            img = img.convert("RGB")
        except Exception as e:
            self.fail("JPG decode: %s" % e)
        if img.size != (w, h):
            self.fail("JPG size %s, rectangle %dx%d" % (img.size, w, h))
        data = img.tobytes()
        pixels = [data[i] << 16 | data[i + 1] << 8 | data[i + 2] for i in range(0, len(data), 3)]
        self.jpg_rects.append((x, y, w, h, JPEG_QUALITY.get(self.jpeg_level, 60)))
        self.draw(target, x, y, w, h, pixels, len(self.jpg_rects) - 1)
        return flags

    def read_update(self, s, agreed_compact):
        s.compact = agreed_compact and s.u8() != 0
        count = s.u16()
        target = 0
        rects = []
        i = 0
        while i < count:
            i += 1
            x, y, w, h = s.u16(), s.u16(), s.u16(), s.u16()
            enc = s.s32()
            rec = {"x": x, "y": y, "w": w, "h": h, "enc": enc}
            self.encodings_seen.add(enc)
            if self.listed is not None and enc != RAW and enc not in self.listed:
                self.fail("encoding %d in an update, not listed" % enc)
            if enc == RAW:
                if x or y or w or h:
                    self.check_inside(x, y, w, h, "Raw")
                    stored = self.format.bpp // 8
                    data = s.read(w * h * stored)
                    self.draw(target, x, y, w, h,
                              [self.widen(data[j:j + stored]) for j in range(0, len(data), stored)])
            elif enc == COPY_RECT:
                self.check_inside(x, y, w, h, "CopyRect")
                sx, sy = s.u16(), s.u16()
                self.check_inside(sx, sy, w, h, "CopyRect source")
                src = self.buffers[target]
                rows = [src[(sy + r) * self.width + sx:(sy + r) * self.width + sx + w] for r in range(h)]
                lrows = [self.lossy[target][(sy + r) * self.width + sx:(sy + r) * self.width + sx + w]
                         for r in range(h)]
                for r in range(h):
                    base = (y + r) * self.width + x
                    src[base:base + w] = rows[r]
                    self.lossy[target][base:base + w] = lrows[r]
            elif enc == ZRLE:
                self.check_inside(x, y, w, h, "ZRLE")
                self.zrle(s, target, x, y, w, h)
            elif enc == JPG:
                self.check_inside(x, y, w, h, "JPG")
                rec["flags"] = self.jpg(s, target, x, y, w, h)
            elif enc == UPDATE_OPTIONS:
                options = x | y << 16
                self.options_seen.append(options)
                if options & 0x2:
                    self.inflater = None  # a fresh zlib stream follows
                if options & 0x20:
                    self.zip_clipboard = True
            elif enc == PIXEL_FORMAT:
                self.format = PixelFormat(s.read(16))
            elif enc == DESKTOP_SIZE:
                self.resize(w, h)
            elif enc in (UNICODE_KEYS, UNICODE_KEYS_ALT, CURSOR_POS, FOCUS_RECT):
                pass
            elif enc == CURSOR:
                hx, hy = self.read_cursor(s, x, y, w, h)
                self.cursors.append([hx, hy, w, h])
            elif enc == BACK_BUFFER:
                if x > 1 or y > 1:
                    self.fail("unsupported backbuffer idx")
                # Four u16 fields an item, compact integers in a compact update.
                items = [(s.u16(), s.u16(), s.u16(), s.u16()) for _ in range(w)]
                if x != y and self.buffers[y] is not None:
                    if self.buffers[x] is None:
                        self.make_buffer(x)
                    for (ix, iy, iw, ih) in items:
                        self.check_inside(ix, iy, iw, ih, "BackBuffer item")
                        for r in range(ih):
                            base = (iy + r) * self.width + ix
                            self.buffers[x][base:base + iw] = self.buffers[y][base:base + iw]
                            self.lossy[x][base:base + iw] = self.lossy[y][base:base + iw]
                    if x == 0 and y == 1 and items:
                        self.backbuffer_refreshes += 1
                target = x
                if target == 1 and self.buffers[1] is None:
                    self.make_buffer(1)
                rec["items"] = len(items)
                rects.append(rec)
                if h == 0:
                    break
                continue
            else:
                self.fail("unexpected encoding %d in an update" % enc)
            rects.append(rec)
        s.compact = False
        return count, rects

    def read_cursor(self, s, x, y, w, h):
        stored = self.format.bpp // 8
        data = s.read(w * h * stored)
        row_bytes = (w + 7) // 8
        mask = s.read(row_bytes * h)
        # The hotspot is signed: a compact field carries the sign in its
        # lowest bit, a plain one is a signed 16-bit number.
        if s.compact:
            x, y = (-(v >> 1) if v & 1 else v >> 1 for v in (x, y))
        else:
            x, y = (v - 0x10000 if v & 0x8000 else v for v in (x, y))
        # A mask with no pixel set carries no shape: the cursor stays.
        if not any(mask):
            return x, y
        pixels = []
        for row in range(h):
            for col in range(w):
                if mask[row * row_bytes + col // 8] & (0x80 >> (col % 8)):
                    j = (row * w + col) * stored
                    pixels.append(self.widen(data[j:j + stored]))
                else:
                    pixels.append(None)
        self.cursor = {"hotspot": (x, y), "size": (w, h), "pixels": pixels}
        return x, y

    def pointer_event(self, mask, x, y):
        self.pointer = (mask, x, y)

    def cursor_rect(self):
        """Where the cursor is drawn, clipped to the framebuffer, as
        [x, y, w, h]; None while it is not drawn (no shape, no pointer
        event yet, or a button that hides it held)."""
        if self.cursor is None or self.pointer is None or self.pointer[0] & 0xA0:
            return None
        (hx, hy), (w, h) = self.cursor["hotspot"], self.cursor["size"]
        left, top = self.pointer[1] - hx, self.pointer[2] - hy
        x0, y0 = max(left, 0), max(top, 0)
        x1, y1 = min(left + w, self.width), min(top + h, self.height)
        if x1 <= x0 or y1 <= y0:
            return None
        return [x0, y0, x1 - x0, y1 - y0]

    def picture(self):
        """Back buffer 0 as the operator sees it: with the remote cursor
        drawn at the pointer, its masked pixels opaque, the rest showing the
        desktop. The buffer itself keeps the desktop's own pixels."""
        out = list(self.buffers[0])
        shown = self.cursor_rect()
        if shown is None:
            return out
        (hx, hy), (w, _) = self.cursor["hotspot"], self.cursor["size"]
        left, top = self.pointer[1] - hx, self.pointer[2] - hy
        x0, y0, sw, sh = shown
        for y in range(y0, y0 + sh):
            for x in range(x0, x0 + sw):
                c = self.cursor["pixels"][(y - top) * w + (x - left)]
                if c is not None:
                    out[y * self.width + x] = c
        return out

    def make_buffer(self, index):
        self.buffers[index] = [0] * (self.width * self.height)
        self.lossy[index] = [-1] * (self.width * self.height)

    def resize(self, w, h):
        self.width, self.height = w, h
        self.make_buffer(0)
        self.buffers[1] = self.lossy[1] = None

    def read_message(self, s, agreed_compact):
        self.message += 1
        kind = s.u8()
        if kind == 0:
            count, rects = self.read_update(s, agreed_compact)
            self.updates += 1
            self.last_update_at = time.time()
            if self.first_update_at is None:
                self.first_update_at = self.last_update_at
            self.log(msg="update", n=self.message, count=count, rects=rects)
            return "update"
        if kind == 1:
            s.compact = agreed_compact and s.u8() != 0
            first, count = s.u16(), s.u16()
            for i in range(count):
                self.colour_map[first + i] = (s.u16(), s.u16(), s.u16())
            s.compact = False
            self.log(msg="colour_map", n=self.message, first=first, count=count)
            return "colour_map"
        if kind == 2:
            self.log(msg="bell", n=self.message)
            return "bell"
        if kind == 3:
            flags = s.u8()
            s.read(2)
            text = s.read(s.u32p())
            if flags & 1:
                text = zlib.decompress(text)
            self.cut_texts.append(text)
            self.log(msg="cut_text", n=self.message, length=len(text), crc32=zlib.crc32(text))
            return "cut_text"
        self.fail("unknown message type %d" % kind)


# The characters a US keyboard types with Shift held. A key event names a
# keysym, not a key: the desktop presses the key that carries the keysym and
# adds no modifier, so a viewer holds Shift itself as a user's keyboard does.
SHIFTED = set("ABCDEFGHIJKLMNOPQRSTUVWXYZ~!@#$%^&*()_+{}|:\"<>?")
SHIFT_L = 0xffe1


def typed_keys(text):
    """The (down, keysym) key events that type `text` (Latin-1 characters are
    their own keysyms), Shift pressed around each shifted character."""
    events = []
    for c in text:
        sym = ord(c)
        shifted = c in SHIFTED
        if shifted:
            events.append((1, SHIFT_L))
        events += [(1, sym), (0, sym)]
        if shifted:
            events.append((0, SHIFT_L))
    return events


def run_length(rd):
    n = 1
    while True:
        b = rd(1)[0]
        n += b
        if b != 255:
            return n


def psnr(a, b):
    se = 0
    for p, q in zip(a, b):
        for sh in (16, 8, 0):
            d = ((p >> sh) & 255) - ((q >> sh) & 255)
            se += d * d
    if se == 0:
        return 99.0
    return 10 * math.log10(255 * 255 * 3 * len(a) / se)


def reduce(v, fmt, colour_map):
    """The reference pixel as the viewer should see it through fmt."""
    r, g, b = v >> 16 & 255, v >> 8 & 255, v & 255
    if fmt.bpp == 32:
        return v
    if fmt.bpp == 16:
        r5, g6, b5 = r >> 3, g >> 2, b >> 3
        return (r5 << 3 | r5 >> 2) << 16 | (g6 << 2 | g6 >> 4) << 8 | (b5 << 3 | b5 >> 2)
    if not fmt.true_colour:
        idx = ((127 + r * 5) // 255) * 36 + ((127 + g * 5) // 255) * 6 + (127 + b * 5) // 255
        cr, cg, cb = colour_map.get(idx, (0, 0, 0))
        return (cr >> 8) << 16 | (cg >> 8) << 8 | (cb >> 8)
    out = 0
    for c, m, sh in ((r, fmt.rmax, 16), (g, fmt.gmax, 8), (b, fmt.bmax, 0)):
        x = (127 + c * m) // 255
        out |= (((m >> 1) + x * 255) // m if m else 0) << sh
    return out


def compare(viewer, reference_path, jpg_quality_override=None, ignore=None):
    img = Image.open(reference_path).convert("RGB")
    if img.size != (viewer.width, viewer.height):
        return {"result": "mismatch", "why": "size %s vs %dx%d" % (img.size, viewer.width, viewer.height)}
    data = img.tobytes()
    ref = [data[i] << 16 | data[i + 1] << 8 | data[i + 2] for i in range(0, len(data), 3)]
    buf, lossy = viewer.buffers[0], viewer.lossy[0]
    bad = 0
    # A box left out of the comparison, such as where the pointer is parked.
    if ignore:
        ix, iy, iw, ih = ignore
        skipped = set((y * viewer.width + x) for y in range(max(0, iy), min(viewer.height, iy + ih))
                      for x in range(max(0, ix), min(viewer.width, ix + iw)))
    else:
        skipped = set()
    for i, v in enumerate(ref):
        if i in skipped:
            continue
        if lossy[i] < 0 and buf[i] != reduce(v, viewer.format, viewer.colour_map):
            bad += 1
    worst = None
    import io
    used = sorted(set(j for j in lossy if j >= 0))
    for j in used:
        x, y, w, h, q = viewer.jpg_rects[j]
        # Only the pixels this rectangle still holds count.
        idx = [(y + r) * viewer.width + x + c for r in range(h) for c in range(w)
               if lossy[(y + r) * viewer.width + x + c] == j and
               (y + r) * viewer.width + x + c not in skipped]
        if not idx:
            continue
        crop = img.crop((x, y, x + w, y + h))
        out = io.BytesIO()
        crop.save(out, "JPEG", quality=q, subsampling=2)
        pil = Image.open(io.BytesIO(out.getvalue())).convert("RGB").tobytes()
        pil_px = {}
        for r in range(h):
            for c in range(w):
                k = (r * w + c) * 3
                pil_px[(y + r) * viewer.width + x + c] = pil[k] << 16 | pil[k + 1] << 8 | pil[k + 2]
        ours = psnr([buf[i] for i in idx], [ref[i] for i in idx])
        theirs = psnr([pil_px[i] for i in idx], [ref[i] for i in idx])
        if ours < theirs - 1.0:
            bad += len(idx)
        worst = ours - theirs if worst is None else min(worst, ours - theirs)
    return {"result": "ok" if bad == 0 else "mismatch", "bad_pixels": bad, "jpg_rects": len(used),
            "worst_psnr_margin": worst}


SERVER_SCRIPT_HELP = """A server script (JSON): {"version": "RFB 003.008\\n", "security": [1],
"auth_result": 0, "width": 64, "height": 48, "name": "scripted", "one_byte": false,
"replay": "PATH" (send a recorded server stream instead of the handshake and messages),
"messages": [...], "linger": seconds to wait for the viewer to close (default 5)}.
Messages: {"hex": "..."}; {"update": [rect, ...]} with rects {"raw": [x, y, w, h, rgb]},
{"hextile": [x, y, w, h]}, {"backbuffer": [dst, src, items, height]},
{"jpeg_bad_offset": [x, y, w, h]}, {"desktop": [w, h]}, {"cursor": [w, h]} (the header alone),
{"cursor_shape": [hx, hy, rgb, ["X..", ".X.", ...]]} (a whole cursor, "X" where its mask is set),
{"header": [x, y, w, h, encoding]}; {"cut": length} (a server cut text announcing
length bytes, sent whole when at most 4 MiB); {"colour_map": [first, count]};
{"dnd": length}; {"wait_request": true} (until the viewer's next update request)."""


def pixel32(rgb):
    return bytes([rgb & 255, rgb >> 8 & 255, rgb >> 16 & 255, 0])


def rect_header(x, y, w, h, enc):
    return x.to_bytes(2, "big") + y.to_bytes(2, "big") + w.to_bytes(2, "big") + h.to_bytes(2, "big") + \
        enc.to_bytes(4, "big", signed=True)


def script_rect(r):
    if "raw" in r:
        x, y, w, h, rgb = r["raw"]
        return rect_header(x, y, w, h, RAW) + pixel32(rgb) * (w * h)
    if "hextile" in r:
        x, y, w, h = r["hextile"]
        return rect_header(x, y, w, h, 5) + b"\x01" + pixel32(0) * (w * h)
    if "backbuffer" in r:
        dst, src, items, height = r["backbuffer"]
        return rect_header(dst, src, items, height, BACK_BUFFER) + rect_header(0, 0, 1, 1, 0)[:8] * items
    if "jpeg_bad_offset" in r:
        # A JPG rectangle whose header points past its own data.
        x, y, w, h = r["jpeg_bad_offset"]
        # (Plain integers: the scripts speak 3.8.)
        return rect_header(x, y, w, h, JPG) + b"\x01" + (20).to_bytes(4, "big") + b"\xff\xd8" + b"\x00" * 18 + \
            (127).to_bytes(4, "big") + (0).to_bytes(4, "big")
    if "desktop" in r:
        w, h = r["desktop"]
        return rect_header(0, 0, w, h, DESKTOP_SIZE)
    if "cursor" in r:
        w, h = r["cursor"]
        return rect_header(0, 0, w, h, CURSOR)
    if "cursor_shape" in r:
        # A whole Cursor rectangle: one colour where a row's "X" sets the
        # mask bit, the hotspot at hx, hy.
        hx, hy, rgb, rows = r["cursor_shape"]
        w, h = len(rows[0]), len(rows)
        mask = b"".join(int("".join("1" if c == "X" else "0" for c in row).ljust((w + 7) // 8 * 8, "0"), 2)
                        .to_bytes((w + 7) // 8, "big") for row in rows)
        return rect_header(hx & 0xFFFF, hy & 0xFFFF, w, h, CURSOR) + pixel32(rgb) * (w * h) + mask
    x, y, w, h, enc = r["header"]
    return rect_header(x, y, w, h, enc)


def script_message(m):
    if "hex" in m:
        return bytes.fromhex(m["hex"])
    if "update" in m:
        rects = m["update"]
        return b"\x00\x00" + len(rects).to_bytes(2, "big") + b"".join(script_rect(r) for r in rects)
    if "cut" in m:
        n = m["cut"]
        body = b"c" * n if n <= (4 << 20) else b""
        return b"\x03\x00\x00\x00" + n.to_bytes(4, "big") + body
    if "colour_map" in m:
        first, count = m["colour_map"]
        return b"\x01\x00" + first.to_bytes(2, "big") + count.to_bytes(2, "big") + b"\x12\x34" * 3 * count
    if "dnd" in m:
        n = m["dnd"]
        return b"\x0c\x00\x00" + n.to_bytes(2, "little") + b"d" * max(n - 2, 0)
    raise ValueError("unknown script message %r" % m)


def serve_main(args):
    """The server's side from a script, for one viewer; what the viewer sends
    is recorded for comparison with golden bytes."""
    with open(args.serve) as f:
        script = json.load(f)
    if args.unix:
        lsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        lsock.bind(args.unix)
        where = {"socket": args.unix}
    else:
        lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        lsock.bind(("127.0.0.1", 0))
        where = {"port": lsock.getsockname()[1]}
    lsock.listen(1)
    lsock.settimeout(args.max_seconds)
    events = open(args.events, "w") if args.events else sys.stdout

    def event(**kv):
        events.write(json.dumps(kv) + "\n")
        events.flush()

    event(event="listening", **where)
    try:
        sock, _ = lsock.accept()
    except socket.timeout:
        event(event="done", error="no viewer")
        return 1
    lsock.close()
    if args.unix:
        try:
            os.unlink(args.unix)
        except OSError:
            pass
    received, result = serve_on(sock, script)
    if args.record:
        with open(args.record, "wb") as f:
            f.write(bytes(received))
    result["received"] = len(received)
    event(**result)
    return 0


def serve_on(sock, script):
    """Plays the script's server on a connected socket; answers the bytes
    the viewer sent and the result record."""
    received = bytearray()
    result = {"event": "done"}
    conn = Connection(sock, script.get("one_byte", False), 10)
    # A thread records what the viewer sends while the script is written,
    # so a viewer that answers and closes early is still recorded whole.
    import threading
    lock = threading.Condition()
    closed = [False]

    def reader():
        while True:
            try:
                chunk = sock.recv(65536)
            except OSError:
                chunk = b""
            with lock:
                if not chunk:
                    closed[0] = True
                    lock.notify_all()
                    return
                received.extend(chunk)
                lock.notify_all()

    reading = threading.Thread(target=reader)
    reading.start()

    def wait_bytes(n):
        # The handshake goes step by step, as a server answers.
        with lock:
            if not lock.wait_for(lambda: closed[0] or len(received) >= n, 10) or len(received) < n:
                raise ServerClosed()

    def wait_request():
        # Client messages are not framed here: any update request byte after
        # the handshake will do for a script.
        with lock:
            seen = len(received)
            if not lock.wait_for(lambda: closed[0] or len(received) > seen, 10) or closed[0]:
                raise ProtocolError("no update request")

    try:
        if "replay" in script:
            with open(script["replay"], "rb") as f:
                data = f.read()
            conn.send(data)
        else:
            conn.send(script.get("version", "RFB 003.008\n").encode("latin-1"))
            wait_bytes(12)
            security = script.get("security", [1])
            conn.send(bytes([len(security)]) + bytes(security))
            wait_bytes(13)
            conn.send(script.get("auth_result", 0).to_bytes(4, "big"))
            wait_bytes(14)
            name = script.get("name", "scripted").encode()
            fmt = PixelFormat.build(32, 24, 1, (255, 16), (255, 8), (255, 0))
            conn.send(script.get("width", 64).to_bytes(2, "big") + script.get("height", 48).to_bytes(2, "big") +
                      fmt + len(name).to_bytes(4, "big") + name)
            for m in script.get("messages", []):
                if m.get("wait_request"):
                    wait_request()
                    continue
                conn.send(script_message(m))
        with lock:
            lock.wait_for(lambda: closed[0], script.get("linger", 5))
        result["closed_by"] = "viewer" if closed[0] else "server"
    except (OSError, ServerClosed):
        result["closed_by"] = "viewer"
    except ProtocolError as e:
        result["closed_by"] = "viewer"
        result["error"] = str(e)
    finally:
        try:
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        reading.join()
        try:
            sock.close()
        except OSError:
            pass
    return received, result


def peer_commands_main(peer, sock, args, viewer):
    """Sends the --peer-cmd commands after "ready" and listens."""
    for c in args.peer_cmd:
        peer.extra(c)
    deadline = time.monotonic() + args.peer_wait
    summary = {"msg": "summary"}
    try:
        while time.monotonic() < deadline:
            peer._pump(0.1)
    except ServerClosed:
        summary["closed_by"] = "server"
    sock.close()
    summary.update(words=peer.words, handles=peer.handles, messages=peer.messages)
    viewer.log(**summary)
    print(json.dumps(summary))
    return 0


def share_main(peer, sock, args, viewer):
    """The sharing role: announces a stream with "display_desktop" and serves
    the screen protocol on it, from a --serve script (--share) or relayed
    from a raw server (--share-connect HOST:PORT); the --peer-cmd commands
    go after the view's first bytes. The summary holds the commands the view
    sent and, with --record, what the view's decoder sent is kept."""
    import threading
    peer.share_id = args.share_stream
    if args.share:
        with open(args.share) as f:
            script = json.load(f)
        mine, theirs = socket.socketpair()
        outcome = {}

        def serve():
            outcome["received"], outcome["result"] = serve_on(theirs, script)

        server = threading.Thread(target=serve)
        server.start()
    else:
        host, port = args.share_connect.rsplit(":", 1)
        mine = socket.create_connection((host, int(port)))
        server, outcome = None, {}
    peer.share_sink = mine
    recorded = bytearray()
    ended = threading.Event()

    def relay():
        # The server's bytes to the view, as "r" + stream id packets.
        while True:
            try:
                chunk = mine.recv(65536)
            except OSError:
                chunk = b""
            if not chunk:
                ended.set()
                return
            try:
                peer.send_share(chunk)
            except OSError:
                ended.set()
                return

    # The announcement first: bytes for a stream the host does not know yet
    # are dropped.
    peer.command(Packet().push_signed(args.share_stream).push_signed(args.share_colour).push_string("display_desktop"))
    pump = threading.Thread(target=relay)
    pump.start()
    summary = {"msg": "summary", "role": "share", "stream": args.share_stream}
    deadline = time.monotonic() + args.max_seconds
    sent_commands = False
    try:
        while time.monotonic() < deadline and not ended.is_set():
            peer._pump(0.05)
            if not sent_commands and peer.share_bytes > 0:
                sent_commands = True
                for c in args.peer_cmd:
                    peer.extra(c)
            if args.share_stream in peer.closed_ids:
                summary["closed_by"] = "view"
                break
        else:
            summary["closed_by"] = "server" if ended.is_set() else "time"
    except ServerClosed:
        summary["closed_by"] = "host"
    # What the host says after the server ended (its close of the stream).
    linger = time.monotonic() + args.share_linger
    try:
        while time.monotonic() < linger and args.share_stream not in peer.closed_ids:
            peer._pump(0.05)
    except ServerClosed:
        pass
    try:
        mine.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    pump.join()
    if server is not None:
        server.join()
        recorded = outcome.get("received", bytearray())
    try:
        peer._frame(b"X", b"")
    except OSError:
        pass
    sock.close()
    if args.record and server is not None:
        with open(args.record, "wb") as f:
            f.write(bytes(recorded))
    summary.update(words=peer.words, commands=[c for c in peer.commands if c["word"] in (
        "select_monitor", "desktop_driver", "req_control", "req_control_f12", "clipboard")],
        closed=peer.closed_ids, view_bytes=peer.share_bytes, messages=peer.messages)
    viewer.log(**summary)
    print(json.dumps(summary))
    return 0


def compare_main(args):
    """Two PNG files: the count of differing pixels, the largest and the mean
    channel difference; within the given bounds, exit 0."""
    a = Image.open(args.compare[0]).convert("RGB")
    b = Image.open(args.compare[1]).convert("RGB")
    out = {"msg": "compare", "size": list(a.size)}
    if a.size != b.size:
        out.update(result="mismatch", reason="sizes %r %r" % (a.size, b.size))
        print(json.dumps(out))
        return 1
    differing, largest, total = 0, 0, 0
    box = [int(v) for v in args.ignore.split(",")] if args.ignore else None
    # The bounds of the differing pixels: left, top, right, bottom (inclusive).
    bounds = None
    for i, (p, q) in enumerate(zip(a.getdata(), b.getdata())):
        x, y = i % a.size[0], i // a.size[0]
        if box and box[0] <= x < box[0] + box[2] and box[1] <= y < box[1] + box[3]:
            continue
        d = max(abs(p[0] - q[0]), abs(p[1] - q[1]), abs(p[2] - q[2]))
        if d:
            differing += 1
            largest = max(largest, d)
            total += abs(p[0] - q[0]) + abs(p[1] - q[1]) + abs(p[2] - q[2])
            if bounds is None:
                bounds = [x, y, x, y]
            else:
                bounds = [min(bounds[0], x), min(bounds[1], y), max(bounds[2], x), max(bounds[3], y)]
    mean = total / (3.0 * a.size[0] * a.size[1])
    ok = differing <= args.max_differing and mean <= args.max_mean
    out.update(result="ok" if ok else "mismatch", differing=differing, largest=largest, mean=round(mean, 3))
    if bounds:
        out["bounds"] = bounds
    print(json.dumps(out))
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0], epilog=SERVER_SCRIPT_HELP)
    ap.add_argument("--serve", help="scripted server mode: the script (JSON)")
    ap.add_argument("--events", help="scripted server mode: JSON-lines events (default standard output)")
    ap.add_argument("--record", help="the bytes received from the peer (both modes)")
    ap.add_argument("--compare", nargs=2, metavar=("A", "B"), help="compare two PNG files and exit")
    ap.add_argument("--max-differing", type=int, default=0, help="--compare: pixels allowed to differ")
    ap.add_argument("--max-mean", type=float, default=0.0, help="--compare: mean channel difference allowed")
    ap.add_argument("--connect", help="host:port")
    ap.add_argument("--unix", help="unix socket path")
    ap.add_argument("--plugin-peer", help="play the peer desktop plug-in on this pavona_host socket")
    ap.add_argument("--peer-request", default="show_desktop_control",
                    choices=["show_desktop", "show_desktop_control", "none"],
                    help="--plugin-peer: the view request sent after ready")
    ap.add_argument("--peer-cmd", action="append", default=[], help="--plugin-peer: a command after the first update")
    ap.add_argument("--peer-view", action="store_true",
                    help="--plugin-peer with --peer-request none: view the stream the host shares by itself, "
                         "the --peer-cmd commands after its first update")
    ap.add_argument("--peer-wait", type=float, default=10, help="--plugin-peer: seconds to wait for display_desktop")
    ap.add_argument("--follow-restart", action="store_true",
                    help="--plugin-peer: answer the close of the shown stream as a peer's view does and start "
                         "over on the stream a later display_desktop announces")
    ap.add_argument("--share", help="--plugin-peer: share a stream served from this --serve script")
    ap.add_argument("--share-connect", help="--plugin-peer: share a stream relayed from this raw server (HOST:PORT)")
    ap.add_argument("--share-stream", type=int, default=3, help="the shared stream's id")
    ap.add_argument("--share-colour", type=int, default=0, choices=[0, 1, 2], help="the colour mode announced")
    ap.add_argument("--share-linger", type=float, default=2, help="seconds to wait for the view's close")
    ap.add_argument("--announce", action="append", default=[],
                    help="--plugin-peer: a further capability (req_show_hi_color, desktop_driver)")
    ap.add_argument("--preset", default="ZRLE_24", choices=sorted(PRESETS))
    ap.add_argument("--encodings", help="custom comma-separated encoding list")
    ap.add_argument("--no-backbuffer", action="store_true")
    ap.add_argument("--strict-encodings", action="store_true",
                    help="a rectangle in an encoding SetEncodings did not list (Raw aside) is a failure")
    ap.add_argument("--no-cursor", action="store_true")
    ap.add_argument("--version", default="3.9", help="the version the viewer answers (3.9 or 3.8)")
    ap.add_argument("--quiet-ms", type=int, default=800, help="end after this long without an update")
    ap.add_argument("--max-seconds", type=float, default=30)
    ap.add_argument("--refresh", action="store_true", help="set the refresh bit on every request")
    ap.add_argument("--unfocused", action="store_true")
    ap.add_argument("--key", action="append", default=[], help="DOWN,METHOD,KEY (after the first update)")
    ap.add_argument("--pointer", action="append", default=[], help="MASK,X,Y (after the first update)")
    ap.add_argument("--type", help="TEXT: Latin-1 text typed key by key (after the first update)")
    ap.add_argument("--cut-bytes", type=int, default=-1, help="send a cut text of this many bytes")
    ap.add_argument("--cut-zip", action="store_true")
    ap.add_argument("--cut-utf8", action="store_true", help="announce UnicodeClipboard (else Latin-1)")
    ap.add_argument("--expect-cut", type=int, default=0, help="wait for this many server cut texts")
    ap.add_argument("--knob", choices=["unknown-type", "cut-huge", "zip-bomb", "bpp24", "close-mid"])
    ap.add_argument("--one-byte", action="store_true", help="one byte a write")
    ap.add_argument("--trace", help="JSON-lines trace")
    ap.add_argument("--png", help="the final frame as PNG")
    ap.add_argument("--reference", help="reference PNG, compared after the connection ends")
    ap.add_argument("--ignore", help="X,Y,W,H: a box the comparison leaves out")
    ap.add_argument("--reference-wait", type=float, default=10, help="seconds to wait for the reference")
    ap.add_argument("--count-colour", help="RRGGBB: count the final frame's pixels of this colour")
    args = ap.parse_args()
    if args.compare:
        return compare_main(args)
    if args.serve:
        return serve_main(args)
    if not args.connect and not args.unix and not args.plugin_peer:
        ap.error("--connect, --unix or --plugin-peer")

    trace = open(args.trace, "w") if args.trace else None
    viewer = Viewer(args, trace)
    preset = PRESETS[args.preset]
    enc_p, bpp, depth, tc, r, g, b, level, dual = preset
    viewer.jpeg_level = level
    peer = None
    if args.plugin_peer:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(args.plugin_peer)
        peer = PluginPeer(sock, 10, viewer.log)
        peer.follow = args.follow_restart
        peer.announce(args.announce)
        if args.share or args.share_connect:
            return share_main(peer, sock, args, viewer)
        if args.peer_request == "none" and args.peer_cmd and not args.peer_view:
            return peer_commands_main(peer, sock, args, viewer)
        if args.peer_request != "none":
            peer.word(args.peer_request)
        display = peer.wait_display(args.peer_wait)
        if display is None or display.get("stream") is None:
            summary = {"msg": "summary", "error": "no display_desktop", "words": peer.words,
                       "monitors": peer.monitors}
            sock.close()
            viewer.log(**summary)
            print(json.dumps(summary))
            return 1
        conn = peer
    elif args.unix:
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        sock.connect(args.unix)
    else:
        host, port = args.connect.rsplit(":", 1)
        sock = socket.create_connection((host, int(port)))
    if peer is None:
        conn = Connection(sock, args.one_byte, 10)
    if args.record:
        conn.recording = []
    s = Stream(conn.read)
    summary = {"msg": "summary", "preset": args.preset}
    started = time.monotonic()
    input_sent = False
    try:
        while True:
            try:
                version = conn.read(12)
                if not version.startswith(b"RFB "):
                    viewer.fail("bad server version")
                minor = 9 if args.version == "3.9" else int(args.version.split(".")[1])
                conn.send(b"RFB 003.%03d\n" % minor)
                agreed_compact = minor == 9
                n = s.u8()
                types = conn.read(n)
                if 1 not in types:
                    viewer.fail("no security type None")
                conn.send(b"\x01")
                if s.u32p() != 0:
                    viewer.fail("security refused")
                conn.send(b"\x01")
                w, h = s.u16p(), s.u16p()
                viewer.format = PixelFormat(conn.read(16))
                name = conn.read(s.u32p())
                viewer.resize(w, h)
                viewer.log(msg="server_init", width=w, height=h, name=name.decode("latin-1"))

                if args.knob == "bpp24":
                    fmt = PixelFormat.build(24, 24, 1, (255, 16), (255, 8), (255, 0))
                else:
                    fmt = PixelFormat.build(bpp, depth, tc, r, g, b)
                encodings = [int(e) for e in args.encodings.split(",")] if args.encodings else \
                    encoding_list(enc_p, args.no_backbuffer, args.no_cursor)
                if not args.cut_utf8 and UNICODE_CLIPBOARD in encodings:
                    encodings.remove(UNICODE_CLIPBOARD)
                conn.send(b"\x00\x00\x00\x00" + fmt + b"\x02\x00" + len(encodings).to_bytes(2, "big") +
                          b"".join(e.to_bytes(4, "big", signed=True) for e in encodings))
                # The viewer applies its own request locally until the server
                # announces a format.
                viewer.format = PixelFormat(fmt)
                viewer.log(msg="requested", preset=args.preset, encodings=encodings)
                if args.strict_encodings:
                    viewer.listed = set(encodings)

                def request(incremental):
                    flags = (1 if incremental else 0) | (2 if args.refresh else 0) | (level & 7) << 2 | \
                        (0x20 if dual else 0) | (0x40 if args.unfocused else 0)
                    conn.send(bytes([3, flags]) + (0).to_bytes(4, "big") + viewer.width.to_bytes(2, "big") +
                              viewer.height.to_bytes(2, "big"))

                request(False)
                last_update = time.monotonic()
                while True:
                    if time.monotonic() - started > args.max_seconds:
                        viewer.fail("no quiet screen within %.0f s" % args.max_seconds)
                    if not conn.pending(0.05):
                        if time.monotonic() - last_update > args.quiet_ms / 1000.0 and viewer.updates and \
                                len(viewer.cut_texts) >= args.expect_cut:
                            break
                        continue
                    kind = viewer.read_message(s, agreed_compact)
                    if kind != "update":
                        continue
                    last_update = time.monotonic()
                    if not input_sent:
                        input_sent = True
                        for c in args.peer_cmd if peer else []:
                            peer.extra(c)
                        for k in args.key:
                            down, method, key = (int(v, 0) for v in k.split(","))
                            conn.send(bytes([4, down]) + method.to_bytes(2, "big") + key.to_bytes(4, "big"))
                        for down, sym in typed_keys(args.type or ""):
                            conn.send(bytes([4, down]) + b"\x00\x00" + sym.to_bytes(4, "big"))
                        for p in args.pointer:
                            mask, x, y = (int(v, 0) for v in p.split(","))
                            conn.send(bytes([5, mask]) + x.to_bytes(2, "big") + y.to_bytes(2, "big"))
                            viewer.pointer_event(mask, x, y)
                        if args.cut_bytes >= 0:
                            text = b"v" * args.cut_bytes
                            flags = 0
                            if args.cut_zip:
                                text, flags = zlib.compress(text), 1
                            conn.send(bytes([6, flags, 0, 0]) + len(text).to_bytes(4, "big") + text)
                        if args.knob == "unknown-type":
                            conn.send(b"\x63")
                        elif args.knob == "cut-huge":
                            conn.send(b"\x06\x00\x00\x00\xff\xff\xff\xff")
                        elif args.knob == "zip-bomb":
                            bomb = zlib.compress(b"\0" * (8 << 20), 9)
                            conn.send(bytes([6, 1, 0, 0]) + len(bomb).to_bytes(4, "big") + bomb)
                        elif args.knob == "close-mid":
                            conn.send(b"\x03\x01\x00")
                            sock.close()
                            raise ServerClosed()
                    request(True)
                break
            except StreamRestarted:
                # The picture the ended stream left, against the reference,
                # before the new stream starts drawing over it.
                if args.reference and viewer.updates and not args.knob:
                    ended = {"stream": peer.stream_id}
                    ended.update(compare(viewer, args.reference,
                                         ignore=[int(v) for v in args.ignore.split(",")] if args.ignore else None))
                    summary.setdefault("ended_streams", []).append(ended)
                peer.switch()
                s = Stream(conn.read)
                viewer.log(msg="stream_restarted", stream=peer.stream_id)
        summary["closed_by"] = "viewer"
    except ServerClosed:
        summary["closed_by"] = "viewer" if args.knob == "close-mid" else "server"
    except ProtocolError as e:
        summary["error"] = str(e)
    finally:
        try:
            sock.close()
        except OSError:
            pass
    if peer:
        summary.update(words=peer.words, monitors=peer.monitors, display=peer.display)
    summary.update(bytes=conn.received_bytes, first_update_at=viewer.first_update_at,
                   last_update_at=viewer.last_update_at)
    if viewer.updates > 1 and viewer.last_update_at > viewer.first_update_at:
        summary["fps"] = round((viewer.updates - 1) / (viewer.last_update_at - viewer.first_update_at), 2)
    summary.update(updates=viewer.updates, backbuffer_refreshes=viewer.backbuffer_refreshes,
                   options=viewer.options_seen, cut_texts=[len(t) for t in viewer.cut_texts],
                   cursors=viewer.cursors, cursor_drawn=viewer.cursor_rect(),
                   encodings=sorted(viewer.encodings_seen))
    if args.record:
        with open(args.record, "wb") as f:
            f.write(b"".join(conn.recording))
    if args.count_colour and viewer.buffers[0] is not None:
        want = reduce(int(args.count_colour, 16), viewer.format, viewer.colour_map)
        summary["colour_pixels"] = sum(1 for v in viewer.buffers[0] if v == want)
    if args.png and viewer.buffers[0] is not None:
        img = Image.new("RGB", (viewer.width, viewer.height))
        img.putdata([(v >> 16 & 255, v >> 8 & 255, v & 255) for v in viewer.picture()])
        img.save(args.png)
    if summary.get("closed_by") == "server" and not args.knob:
        summary["error"] = "message %d: the server closed the connection" % viewer.message
    ok = "error" not in summary
    if ok and args.reference and summary["closed_by"] == "viewer" and not args.knob:
        deadline = time.monotonic() + args.reference_wait
        while not os.path.exists(args.reference) and time.monotonic() < deadline:
            time.sleep(0.05)
        summary.update(compare(viewer, args.reference,
                              ignore=[int(v) for v in args.ignore.split(",")] if args.ignore else None))
        ok = summary["result"] == "ok" and all(e["result"] == "ok" for e in summary.get("ended_streams", []))
    viewer.log(**summary)
    print(json.dumps(summary))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
