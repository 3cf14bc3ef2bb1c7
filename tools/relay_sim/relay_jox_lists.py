"""The control server's people and lists, for relay_jox.py: the clients
granted to a computer, the computers of an account and its connection
tokens, the grants that make new clients, and the server's pushes that
follow a registration or a change of the grants.

Server keys (all optional, beside those of relay_jox.py):

  clients     {co_id: {key: text}}: what the server knows of a remote user
              ("user", "fullname", "description", "name", "addr", "ping",
              "client_protocol"). The default "cli_list" of a computer is
              its grants, each as {"co_id": id, "token": ""} with that
              record over it.
  old_lists   true: no "cli_list" entry carries "user" or "fullname" (the
              list of an older server)
  grant_ids   {grant token: client id}: the client a "grant" makes; a grant
              token the table leaves out makes "client-<n>"
  computers   [map, ...]: the account's "srv_list"; without it every
              computer registered with the relay, as {"co_id": uid,
              "name": its info's "name", else the uid}
  announce    true: every change of a computer's grants ("grant",
              "update_grant_list", "remove_grant_list") is followed by
              "notify_change" "cli_list" on the channel where that computer
              registered last, which then fetches its client list (mask 4)
  domain      {key: text}: pushed as "domain_data" after every "register"
              (e.g. "allow_sleep", "conf_protect", "clean_connections")

A grant token is what a remote user hands out: "z" and the Base64 (or its
URL-safe form) of a zlib stream of a packed string map, whose "u" is the
user and "f" the full name. A "grant" of such a token makes a new client
with that user and full name (and the grant's "description" option) that
the server knows from then on, for every computer; any other grantee is
taken as the client id itself. The tokens "request_new" handed out on a
connection make its default "token_list".
"""
import base64
import binascii
import threading
import zlib

import mirn_wire as w

# Clients made by grants, co_id -> record, for the whole relay process.
_lock = threading.Lock()
_made = {}
_counter = [0]


def forget():
    with _lock:
        _made.clear()
        _counter[0] = 0


def token_info(token):
    """The map a grant token carries, or None when the text is no token."""
    t = token.strip()
    if not t.startswith("z"):
        return None
    body = t[1:].replace("-", "=").replace("_", "/").replace(".", "+")
    try:
        packed = zlib.decompress(base64.b64decode(body, validate=True))
        m = w.Packet(packed).pop_map()
    except (ValueError, binascii.Error, zlib.error, w.ParseError):
        return None
    return {k: v.decode("utf-8", "surrogateescape") for k, v in m.items()}


def grant_answer(cfg, request):
    """The "grant" answer's values; a grant token makes its client."""
    grantee = request.get("grantee", "")
    info = token_info(grantee)
    if info is None or not info.get("u"):
        return {"grantee": grantee}
    with _lock:
        co_id = cfg.get("grant_ids", {}).get(grantee.strip())
        if not co_id:
            _counter[0] += 1
            co_id = "client-%d" % _counter[0]
        record = {"user": info["u"], "fullname": info.get("f", "")}
        description = request.get("options", {}).get("description")
        if description:
            record["description"] = description
        _made[co_id] = record
    return {"grantee": co_id}


def client_entry(cfg, co_id):
    entry = {"co_id": co_id, "token": ""}
    with _lock:
        entry.update(_made.get(co_id, {}))
    entry.update(cfg.get("clients", {}).get(co_id, {}))
    entry["co_id"] = co_id
    return entry


def issued(jox):
    """The tokens "request_new" handed out on this connection."""
    return jox.__dict__.setdefault("issued_tokens", [])


def default_list(jox, name, grants):
    """A "get_list" list the scenario's "lists" leaves out; `grants` are
    the asking computer's (None before it registered)."""
    cfg = jox.cfg
    if name == "cli_list":
        return [client_entry(cfg, g) for g in grants or []]
    if name == "srv_list":
        if "computers" in cfg:
            return list(cfg["computers"])
        import relay_jox
        with relay_jox.computers.lock:
            known = [(uid, rec["info"]) for uid, rec in sorted(relay_jox.computers.by_uid.items())]
        return [{"co_id": uid, "name": info.get("name") or uid} for uid, info in known]
    if name == "token_list":
        return [{"token": t} for t in issued(jox)]
    return []


def shaped(cfg, name, entries):
    """The entries as the server sends them."""
    if name == "cli_list" and cfg.get("old_lists"):
        return [{k: v for k, v in e.items() if k not in ("user", "fullname")} for e in entries]
    return entries


CHANGES = ("grant", "update_grant_list", "remove_grant_list")


def follow(jox, channel, command, knobs):
    """The server's pushes after it answered `command`."""
    if "error" in knobs or "malformed" in knobs or "unknown_kind" in knobs:
        return
    cfg = jox.cfg
    if command == "register" and cfg.get("domain"):
        jox.play(channel, {"send": "domain_data", "settings": dict(cfg["domain"])})
    if command in CHANGES and cfg.get("announce"):
        uid = jox.uids.get(channel)
        place = jox.computer_place(uid) if uid else None
        target = place[0]() if place else None
        if target is None or place[1] not in target.buffers:
            return
        step = {"send": "notify_change", "what": "cli_list"}
        if target is jox:
            jox.play(place[1], step)
        else:
            import relay_jox
            packet = relay_jox.answer_packet("notify", "notify_change", {"what": "cli_list"})
            jox.deliver(channel, "notify_change", uid, place, packet)
