"""The stand-in relay's signed program packages: what "programs_start_2"
streams when the computer asks for the signed format ("use_signed_format"
in its query).

A package, in the computer's reading order: an extension (a nested
packet: a reserved netbuf, then the signature type as int), the SHA-512
digest of the whole program, the part count, then per part: inline flag,
the part's bytes (inline) or its binary MD5 (a reference), a reserved
netbuf and the "no_cache" flag. A part whose MD5 the computer reported in
the query's "my_md5" (a packed set) goes as a reference.

Scenario key "signed" (all optional):

  parts       how many parts the file is cut into (4)
  knobs       [knob, ...] or {file name: [knob, ...]}:
              {"type": n}      signature type (1; 0 or 7 are refused)
              "wrong_digest"   the digest of other bytes
              "uncached_ref"   the last part as a reference although the
                               computer did not report it
              "no_cache"       every part flagged no_cache
              "all_inline"     no reference even for reported parts

Each package built is logged ("programs-signed": file, type, inline and
referenced part counts).
"""
import hashlib

import mirn_wire as w


def reported_md5(query):
    """The binary MD5s of the query's "my_md5" (a packed set); none when
    it is missing or malformed."""
    packed = query.get("my_md5")
    if not packed:
        return set()
    raw = packed.encode("utf-8", "surrogateescape") if isinstance(packed, str) else bytes(packed)
    p = w.Packet(raw)
    try:
        return {bytes(p.pop_bytes()) for _ in range(p.pop_unsigned())}
    except (w.ParseError, IndexError):
        return set()


def knobs_for(scenario, name):
    knobs = scenario.get("signed", {}).get("knobs", [])
    if isinstance(knobs, dict):
        knobs = knobs.get(name, [])
    return knobs if isinstance(knobs, list) else [knobs]


def split(body, count):
    count = max(1, min(int(count), max(1, len(body))))
    size = -(-len(body) // count) if body else 0
    return [body[i:i + size] for i in range(0, len(body), size)] if body else [b""]


def package(body, reported, count=4, knobs=()):
    """The signed package of `body` and what it holds: (bytes, info)."""
    sig_type = 1
    for k in knobs:
        if isinstance(k, dict) and "type" in k:
            sig_type = int(k["type"])
    parts = split(body, count)
    no_cache = "no_cache" in knobs
    entries = []
    for i, part in enumerate(parts):
        md5 = hashlib.md5(part).digest()
        ref = md5 in reported and "all_inline" not in knobs
        if "uncached_ref" in knobs and i == len(parts) - 1:
            ref = True
        entries.append((ref, part, md5))
    digest = hashlib.sha512(b"other bytes" if "wrong_digest" in knobs else body).digest()
    p = w.Packet()
    for ref, part, md5 in reversed(entries):
        p.push_bool(no_cache)
        p.push_netbuf(b"")
        if ref:
            p.push_bytes(md5)
        else:
            p.push_netbuf(part)
        p.push_bool(not ref)
    p.push_unsigned(len(entries))
    p.push_bytes(digest)
    ext = w.Packet()
    ext.push_signed(sig_type)
    ext.push_netbuf(b"")
    p.push_netbuf(ext.bytes())
    info = {"type": sig_type, "inline": sum(1 for e in entries if not e[0]),
            "referenced": sum(1 for e in entries if e[0])}
    return p.bytes(), info


def for_request(scenario, name, body, query, log):
    """The bytes "programs_start_2" streams for that file and query."""
    if not query.get("use_signed_format"):
        return body
    count = scenario.get("signed", {}).get("parts", 4)
    data, info = package(body, reported_md5(query), count, knobs_for(scenario, name))
    log(event="programs-signed", file=name, **info)
    return data
