#!/usr/bin/python3
"""tvq_dump: a strict reader of recording files (".tvq").

Usage: tvq_dump.py FILE [--extract=SOURCE/MODULE/STREAM --out=PATH]

Prints one JSON document: {"header": {NAME: VALUE}, "channels": [{"id",
"source", "module", "stream", "offset"}], "data": [{"channel", "time",
"length", "offset"}], "size": N}. With --extract, the payloads of every
channel of those names (a resumed file announces its channels again under
new ids) are written back to back to PATH, in file order.

A file that breaks the format fails (exit 1) with {"error": TEXT, "offset":
N} on standard error, N the offset of the record (or header) at fault.
"""
import json
import struct
import sys

MAGIC = b"QEL_SR"
CHANNEL_SIZE = 108
DATA_HEAD = 12


class FormatError(Exception):
    def __init__(self, text, offset):
        super().__init__(text)
        self.text = text
        self.offset = offset


def _name(field):
    if field[32] != 0:
        raise ValueError("name field without its closing zero")
    return field.split(b"\0", 1)[0].decode("utf-8", "replace")


def parse(data):
    if not data.startswith(MAGIC):
        raise FormatError("no magic", 0)
    end = data.find(b"\0", len(MAGIC))
    if end < 0:
        raise FormatError("header without its zero byte", len(MAGIC))
    header = {}
    text = data[len(MAGIC):end].decode("utf-8", "replace")
    last = None
    for line in text.split("\n")[:-1] if text.endswith("\n") else text.split("\n"):
        if "=" not in line:
            raise FormatError("header line without '='", len(MAGIC))
        name, value = line.split("=", 1)
        if last is not None and name.encode() <= last.encode():
            raise FormatError("header names out of order", len(MAGIC))
        last = name
        header[name] = value
    if text and not text.endswith("\n"):
        raise FormatError("header line without its line feed", len(MAGIC))
    channels, records = [], []
    known = {}
    at = end + 1
    while at < len(data):
        kind = data[at:at + 1]
        if kind == b"C":
            if at + CHANNEL_SIZE > len(data):
                raise FormatError("short channel record", at)
            rec = data[at:at + CHANNEL_SIZE]
            if rec[1:4] != b"\0\0\0" or rec[107] != 0:
                raise FormatError("reserved bytes not zero", at)
            (cid,) = struct.unpack_from("<I", rec, 4)
            try:
                names = [_name(rec[o:o + 33]) for o in (8, 41, 74)]
            except ValueError as e:
                raise FormatError(str(e), at)
            if cid in known:
                raise FormatError("channel %d announced twice" % cid, at)
            known[cid] = names
            channels.append({"id": cid, "source": names[0], "module": names[1], "stream": names[2],
                             "offset": at})
            at += CHANNEL_SIZE
        elif kind == b"D":
            if at + DATA_HEAD > len(data):
                raise FormatError("short data record head", at)
            reserved, cid, time, length = struct.unpack_from("<BHiI", data, at + 1)
            if reserved != 0:
                raise FormatError("reserved byte not zero", at)
            if cid not in {k & 0xFFFF for k in known}:
                raise FormatError("data of channel %d before its channel record" % cid, at)
            if at + DATA_HEAD + length > len(data):
                raise FormatError("payload runs past the end", at)
            records.append({"channel": cid, "time": time, "length": length, "offset": at,
                            "payload": data[at + DATA_HEAD:at + DATA_HEAD + length]})
            at += DATA_HEAD + length
        else:
            raise FormatError("unknown record type %r" % kind, at)
    return header, channels, records


def main(argv):
    path, extract, out = None, None, None
    for a in argv[1:]:
        if a.startswith("--extract="):
            extract = a[len("--extract="):].split("/")
        elif a.startswith("--out="):
            out = a[len("--out="):]
        elif path is None and not a.startswith("--"):
            path = a
        else:
            sys.stderr.write("usage: tvq_dump.py FILE [--extract=SOURCE/MODULE/STREAM --out=PATH]\n")
            return 2
    if path is None or (extract is None) != (out is None) or (extract and len(extract) != 3):
        sys.stderr.write("usage: tvq_dump.py FILE [--extract=SOURCE/MODULE/STREAM --out=PATH]\n")
        return 2
    with open(path, "rb") as f:
        data = f.read()
    try:
        header, channels, records = parse(data)
    except FormatError as e:
        sys.stderr.write(json.dumps({"error": e.text, "offset": e.offset}) + "\n")
        return 1
    if extract:
        ids = {c["id"] & 0xFFFF for c in channels if [c["source"], c["module"], c["stream"]] == extract}
        with open(out, "wb") as f:
            for r in records:
                if r["channel"] in ids:
                    f.write(r["payload"])
    for r in records:
        del r["payload"]
    json.dump({"header": header, "channels": channels, "data": records, "size": len(data)}, sys.stdout)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
