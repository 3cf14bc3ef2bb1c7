#!/usr/bin/python3
"""builtin_peer: the peer halves of the session host's built-in plug-ins.

Each plug-in's channel comes on its own local socket in pavona_host's (and
operator_sim's bridge's) framing: a kind byte, a 4-byte big-endian length,
the bytes; 'C' a packet of the plug-in's channel, 'R' a main-stream message
for it, 'X' closes the channel.

Usage: builtin_peer.py --connect=NAME:PATH [--connect=NAME:PATH]...
                       [--side=desk|client] [--auto-permit=true|false]
                       [--sysinfo-level=11|10|9|0] [--sysinfo-host=NAME]
                       [--sysinfo-os=VERSION]
  NAME            "chat", "recording", "sysinfo" (sysinfo_peer.py: its
                  events and "sysinfo ..." input lines) "file_transfer"
                  (file_transfer_peer.py) or "port_forward" (port_forward_peer.py)
  --side          our side's name in chat prefixes (desk by default)
  --auto-permit   answer every permission request at once with this value
  --ft-recv=DIR   file_transfer: where received files go
  --ft-zip=off    file_transfer: announce no "zip_on" (plain blocks)
  --ft-ack=never  file_transfer: never acknowledge what arrives

Output, one JSON object a line:
  {"event":"connected","name":N}       {"event":"closed","name":N}
  {"event":"chat","bom":B,"length":L,"text":T}   (text up to 4096 bytes)
  {"event":"recording","command":C,"what":W[,"value":V]}
  {"event":"raw","name":N,"kind":K,"length":L}   anything else
  {"event":"bad-input","text":T}
Input lines:
  chat TEXT           the byte-order mark, our coloured prefix, TEXT
  chat-plain TEXT     the byte-order mark, our plain prefix ("Desk "), TEXT
  chat-bare TEXT      TEXT alone
  chat-big N          the byte-order mark, our prefix and N bytes "x"
  request             "permission" "request"
  permit true|false   "notify" "permission" with the bool
  toggle true|false   "notify" "recording" with the bool
  close NAME          'X' on that plug-in's socket
  ft-send {"paths":[...],"sync":B[,"cancel_after":N]}   send files and folders
                      (cancel_after: code 2 once N bytes of a file went)
  ft-evil "NAME"      a transfer whose file start names NAME
  ft-bomb | ft-badseq | ft-badcrc    a transfer with one broken block
  ft-unknown          a block and acknowledgements for unknown identifiers
  ft-flood N          N transfer starts
  ft-silent           a transfer start, then nothing
  ft-pause ID 0|1 / ft-limit ID N    option messages
  ft-request          "ioctl" "show_send_dialog"
file_transfer output: ft-start, ft-end {id,role,code}, ft-file {path,size},
ft-incoming, ft-ack (for no transfer), ft-option, ft-command, ft-refused.
  pf ...              port forwarding (options and lines: port_forward_peer.py)
The end of input closes every socket and ends the program.
"""
import json
import os
import socket
import struct
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "relay_sim"))
import mirn_wire  # noqa: E402
import sysinfo_peer  # noqa: E402
import file_transfer_peer  # noqa: E402
import port_forward_peer  # noqa: E402

BOM = b"\xef\xbb\xbf"
PREFIXES = {
    "client": (b"<b><font color=ff8040>Client<font color=000000> : </b>", b"Client "),
    "desk": (b"<b><font color=007cC3>Desk<font color=000000> : </b>", b"Desk "),
}
MAX_FRAME = 64 << 20

out_lock = threading.Lock()


def say(event, **members):
    line = json.dumps(dict([("event", event)] + list(members.items())))
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Link:
    def __init__(self, name, path):
        self.name = name
        # The host listens on its sockets one after the other: a socket may
        # not be there yet.
        deadline = time.monotonic() + 20
        while True:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self.sock.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.02)
        self.lock = threading.Lock()

    def send(self, kind, payload):
        with self.lock:
            self.sock.sendall(kind + struct.pack(">I", len(payload)) + payload)

    def read_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                return None
            buf += chunk
        return bytes(buf)


def on_chat(payload):
    bom = payload.startswith(BOM)
    text = payload[3:] if bom else payload
    members = {"bom": bom, "length": len(text)}
    if len(text) <= 4096:
        members["text"] = text.decode("utf-8", "replace")
    say("chat", **members)


def on_recording(link, payload, auto_permit):
    p = mirn_wire.Packet(payload)
    try:
        command = p.pop_string()
        what = p.pop_string()
        value = p.pop_bool() if command == "notify" else None
    except mirn_wire.ParseError as e:
        say("recording", error=str(e))
        return
    members = {"command": command, "what": what}
    if value is not None:
        members["value"] = value
    say("recording", **members)
    if command == "request" and what == "permission" and auto_permit is not None:
        link.send(b"C", notify("permission", auto_permit))


def notify(what, value):
    return mirn_wire.Packet().push_bool(value).push_string(what).push_string("notify").bytes()


def reader(link, auto_permit, sysinfo=None, ft=None, pf=None):
    while True:
        head = link.read_exact(5)
        if head is None:
            break
        kind, n = head[:1], struct.unpack(">I", head[1:])[0]
        if n > MAX_FRAME:
            say("raw", name=link.name, kind="?", length=n)
            break
        payload = link.read_exact(n)
        if payload is None:
            break
        if link.name == "sysinfo" and sysinfo and kind in (b"C", b"R"):
            (sysinfo.on_channel if kind == b"C" else sysinfo.on_main)(payload)
        elif kind == b"C" and link.name == "chat":
            on_chat(payload)
        elif kind == b"C" and link.name == "recording":
            on_recording(link, payload, auto_permit)
        elif kind == b"C" and link.name == "file_transfer" and ft:
            try:
                ft.received(payload)
            except (mirn_wire.ParseError, OSError, zlib.error) as e:
                say("ft-error", error=str(e))
        elif kind == b"C" and link.name == "port_forward" and pf is not None:
            pf.on_packet(payload)
        else:
            say("raw", name=link.name, kind=kind.decode("latin-1"), length=n)
    say("closed", name=link.name)


def main(argv):
    links, side, auto_permit = {}, "desk", None
    si_level, si_host, si_os = 11, "peer-mac", "10.15.7"
    ft_options = {}
    pf_options = []
    for a in argv[1:]:
        if a.startswith("--connect=") and ":" in a:
            name, path = a[len("--connect="):].split(":", 1)
            links[name] = path
        elif a.startswith("--side=") and a[7:] in PREFIXES:
            side = a[7:]
        elif a.startswith("--auto-permit=") and a[14:] in ("true", "false"):
            auto_permit = a[14:] == "true"
        elif a.startswith("--sysinfo-level=") and a[16:] in ("11", "10", "9", "0"):
            si_level = int(a[16:])
        elif a.startswith("--sysinfo-host="):
            si_host = a[15:]
        elif a.startswith("--sysinfo-os="):
            si_os = a[13:]
        elif a.startswith("--ft-recv="):
            ft_options["recv"] = a[10:]
        elif a == "--ft-zip=off":
            ft_options["zip"] = False
        elif a == "--ft-ack=never":
            ft_options["ack"] = False
        elif a.startswith("--pf-"):
            pf_options.append(a)
        else:
            sys.stderr.write("builtin_peer: unknown option %s\n" % a)
            return 2
    if not links:
        sys.stderr.write("builtin_peer: --connect=NAME:PATH is needed\n")
        return 2
    connected, sysinfo, ft, pf = {}, None, None, None
    for name, path in links.items():
        connected[name] = Link(name, path)
        say("connected", name=name)
        if name == "sysinfo":
            sysinfo = sysinfo_peer.SysinfoPeer(connected[name], si_level, say, si_host, si_os)
        if name == "file_transfer":
            ft = file_transfer_peer.FileTransferPeer(connected[name], say, ft_options)
            ft.linked()
        if name == "port_forward":
            pf = port_forward_peer.PortForwardPeer(connected[name], say, pf_options)
        threading.Thread(target=reader, args=(connected[name], auto_permit, sysinfo if name == "sysinfo" else None,
                                              ft if name == "file_transfer" else None,
                                              pf if name == "port_forward" else None), daemon=True).start()
    if sysinfo:
        sysinfo.start()
    coloured, plain = PREFIXES[side]
    for line in sys.stdin:
        line = line.rstrip("\n")
        word, _, rest = line.partition(" ")
        try:
            if word == "chat":
                connected["chat"].send(b"C", BOM + coloured + rest.encode())
            elif word == "chat-plain":
                connected["chat"].send(b"C", BOM + plain + rest.encode())
            elif word == "chat-bare":
                connected["chat"].send(b"C", rest.encode())
            elif word == "chat-big":
                connected["chat"].send(b"C", BOM + coloured + b"x" * int(rest))
            elif word == "request":
                connected["recording"].send(
                    b"C", mirn_wire.Packet().push_string("permission").push_string("request").bytes())
            elif word in ("permit", "toggle") and rest in ("true", "false"):
                connected["recording"].send(
                    b"C", notify("permission" if word == "permit" else "recording", rest == "true"))
            elif word == "sysinfo" and sysinfo:
                sysinfo.command(rest)
            elif word == "close" and rest in connected:
                connected[rest].send(b"X", b"")
            elif ft and word.startswith("ft-") and ft.handle(word, rest):
                pass
            elif word == "pf" and pf is not None and pf.command(rest):
                pass
            else:
                say("bad-input", text=line)
        except (KeyError, OSError, ValueError, IndexError, mirn_wire.ParseError) as e:
            say("bad-input", text=line, error=str(e))
    if pf is not None:
        pf.shut()
    for link in connected.values():
        try:
            link.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
