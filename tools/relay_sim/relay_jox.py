"""The stand-in relay's "QEL_JOX" service: the computer's control channel,
as a scripted responder or as a control server.

Every packet travels as a 4-byte big-endian length and a packet
(mirn_wire.packetize). Each request the computer sends is logged as one
JSON line (event "jox-request") with its command and its fields under the
names of the request table below; a password or a session token is logged
by its length only. Scenario key "jox" (all optional):

  replies   {command: "ok" | "error" | "notify"}: answer that request with
            that kind and the request's command name (no fields); this
            comes before the server's own answer
  on_open   [step, ...] played when the channel opens
  silent    true: answer nothing
  server    {...}: be the control server (below); without this key only
            "replies" answers

A step (from on_open, "then", or a standard-input line "jox <JSON step>"):

  {"kind": "ok" | "error" | "notify", "command": name, "fields": [...]}
  {"kind": "data", "flag": bool, "source": id, "message": [...],
   "extra": [...], "third": [...]}   (extra and third may be left out)
  {"kind": "rpc2", "fields": [...]}
  {"kind": "stop_connection"} or any other kind (sent as it is)
  {"send": name, "kind": k, field: value, ...}
            a server command or reply built by the server (below): the
            server's own values for `name`, with the step's field values
            over them; kind "notify" for the commands, "ok" otherwise,
            "error" for an error reply (fields "description", "message",
            "custom"). Replies nobody asked for are sent this way.
  {"set": {key: value, ...}}   changes server keys from now on; as a
                               standard-input line for every connection,
                               later ones too, and it makes them servers
  {"drop": true}               drops the whole relay connection at once
  {"report": true}             logs every known computer ("jox-computer")
  {"together": [step, ...]}    the steps' packets in one frame (one write)

Fields are [type, value] pairs in reading order: "string", "bool", "int",
"int64", "u64", "map", "set", "list" (strings in order), "maplist" (maps
in order), "raw" (bytes as text, put as they are), "netbuf" (a list of
fields: a nested packet). Knobs on a step: "split" (one byte per frame),
"three" (the packet three times in one frame), "length": n (a header
announcing n bytes and four bytes of it), "close_mid" (half the packet,
then the connection is dropped); "send" steps also take "malformed" and
"unknown_kind" (as the server knobs below). A step line goes to every
open "QEL_JOX" channel, or with "uid": id only to the channels on which
that computer registered, with "channel": n only to that channel number.

The control server (scenario "jox": {"server": {...}}, every key optional;
a field value given as null falls back to the default):

  grid_id, grid_name   of the "protocol" reply (the scenario's
                       "connection_data" values, else "" )
  cp_protocol          control-protocol list ("1-24")
  module_protocol      module protocol list ("1-30": 21, 23, 24 on)
  server_address       ("")
  servers              the list the computer ignores ([])
  own_address          the computer's address as the relay sees it (the
                       connection's peer address)
  ping_interval        seconds (30: no change on the computer)
  installed            installation time (1600000000)
  protocol_fields      how many of those six optional fields "protocol"
                       carries (6)
  register             {"result": bool, "grants": [...], "settings": {...},
                        "store": bool, "ipv4_port": n, "ipv6_port": n}:
                       the reply's values; grants default to the request's
                       clients when it asks for reassignment, store to its
                       reassign flag; grants go out only when the computer
                       reads them (reassign, or 23 in module_protocol)
  lists                {"token_list" | "srv_list" | "cli_list" |
                        "user_tags": [map, ...]} for "get_list"; a list left
                       out comes from the server's people
                       (relay_jox_lists.py: clients, old_lists, grant_ids,
                       computers, announce, domain)
  srv_list2            {"servers": [...], "offset": n, "total": n} for
                       "get_list_srv" (servers default to lists.srv_list,
                       offset and total are left out unless given)
  users                {user: password}: "login" answers "error" unless
                       the user and password match an entry (no key:
                       every login is taken)
  invitation_mail      the composed mail "invitation_email" answers with
                       (a map; default: the request's own fields)
  resolved             {code: [map, ...]}: "resolve_code" answers
                       "token_list" with them (nothing for other codes)
  unknown_codes        "error": "resolve_code" answers "error" for a code
                       that "resolved" does not hold
  access               {id: [ids]}: "has_access" is true with those ids
                       for a listed id, false otherwise
  tokens               "request_new" answers "token-<n>"; a text here
                       is used instead
  session              {"flag": bool, "token": text, "value": n} for
                       "update_token" (false, "session-<n>", 600)
  programs, program_info   the "programs_list_2" reply (its custom name is
                       the request's tag); programs as {name: [...]}
                       answers by the request's "name"
  upgrades             the entries answering a "programs_list_2" without a
                       tag (the computer reads that as an upgrade list)
  signed               the signed package "programs_start_2" streams for a
                       signed-format query (relay_signed.py)
  translations         the text answering "get_translations" ("")
  on_demand_check      the flag answering "on_demand" "check" (true)
  errors               {command: {"description": d, "message": m}} used
                       by the "error" knob ("<command> refused", "")
  pings_unanswered     true: no "ping" is answered; n: the next n are not
  knobs                {command: knob | [knobs] | {"knobs": [...],
                        "times": n}} applied to the answer of that request:
                       "silent" (none), "error" (an "error" reply),
                       "malformed" (its first field a byte no reader takes),
                       "unknown_kind" (the kind "unknown"), "split", "three"
  second_instance      {...}: server keys over these on the connections
                       that reached the relay's second instance on
                       127.0.0.2 ({}: it answers as the same grid; a
                       "grid_id" or "grid_name" here: as another)
  account              the remote-access account: login, computers with
                       search and paging, has_access, drops and slow
                       answers (relay_account.py)
  then                 {command: [step, ...]} played after answering it
                       (for example "register": [{"send": "domain_data",
                       "settings": {...}}])

Every request gets its answer: the table's reply, "ok" with the command
alone where the server has nothing to say ("language", "update_grant_list",
"notify_email", ...), "error" "unknown request" for a command not in the
table; "stop_connection" is only logged.

The client bridge between control channels (the relayed messages and
requests are not answered):

  "data_2_srv" (id, message, extra) goes to the channel of the computer
      registered under that uid as "data" with from_client true, the
      sender's peer id (one per sending channel, "peer-<n>"), the message,
      an info map (co_id, username, address, client_version) and the extra.
      co_id and username are the user of the sender's "login" (co_id else
      its uid, else its peer id), client_version the module list of its
      "protocol" ("1-9" without one).
  "data_2_cli" (id, message, extra) goes back as "data" with from_client
      false to the sender known by that peer id, else to the computer of
      that uid; the source is the sending computer's uid, the info map its
      "co_id" and "client_version".
  "rpc2_to" (uid, id, command, then the arguments to the end) reaches that
      computer as "rpc2": a request id of the relay, the sender's peer id as
      stream id, its info map, the command and the arguments; the
      computer's "rpc2" reply (id, status, payload) goes back to the sender
      as "rpc2" with the sender's id, the status and the payload.
  "programs_start_2" and "get_icon" stream the named file (under its name
      as id) on the requester's PROGRAMS channel that the request names
      (relay_downloads.py), after the "ok".

  Server key "bridge" (all optional): "co_id" (a text for every sender),
  "no_co_id" (true: the info map has none), "username", "client_version"
  (the module list, e.g. without 6 or 9), "same_peer" (a text: every sender
  gets that one peer id, the last sender taking its replies).

The server keeps computers by uid for the whole relay process (a restart
of the computer finds its record): info, service flag, grants (from
"register" with the store flag, "grant", "update_grant_list",
"remove_grant_list") and registrations, logged as "jox-computer" on every
change. Its answers are logged as "jox-reply" and the steps' "send" packets
as "jox-command", each with the channel, kind, command, the fields by name
and the knobs applied; a malformed request as "jox-malformed".

Server commands a test sends (their fields, all optional over defaults):
"domain_data" (settings), "get_servers" (servers), "notify_change" (what),
"push_ugrade" (program, details, ticket), "reconnect" (delay), "offline",
"clone", "restart_service", "on_demand" (subcommand, flag).
"""
import json
import queue
import threading
import weakref

import relay_signed
import mirn_wire as w
import relay_account
import relay_jox_lists

# Every connection's channels, for the standard-input line.
_all = weakref.WeakSet()
_all_lock = threading.Lock()


# Server keys changed by "set" lines, for the connections of the whole
# process, later ones included.
_overrides = {}


def command_all(line):
    """Plays a "jox <JSON step>" line on every open "QEL_JOX" channel."""
    step = json.loads(line)
    if not isinstance(step, dict):
        raise ValueError("a step is a JSON object")
    with _all_lock:
        targets = list(_all)
        if "set" in step:
            _overrides.update(step["set"])
    if step.get("report"):
        if targets:
            computers.report(targets[0].log)
        return
    for jox in targets:
        jox.command(step)


def forget():
    """Forgets the computers, the bridge's peers and requests and the "set"
    keys (for tests in one process)."""
    with _all_lock:
        _overrides.clear()
    with _bridge_lock:
        _peers.clear()
        _rpc2.clear()
        _bridge_counter[0] = 0
    computers.forget()
    relay_jox_lists.forget()


# The bridge: peer id -> (weak Jox, channel) of the sender, relay request
# id -> (weak Jox, channel, the sender's request id).
_bridge_lock = threading.Lock()
_peers = {}
_rpc2 = {}
_bridge_counter = [0]


# Deliveries to another connection. A connection's reader holds its own
# lock while it handles a frame, so writing to a second connection from
# there waits on that one's lock: two connections relaying to each other at
# once would wait for each other for good. The relay process hands them to
# one worker thread in order instead; without it (unit tests) they go out
# at once.
_bridge_queue = None


def start_bridge_worker():
    global _bridge_queue
    with _bridge_lock:
        if _bridge_queue is not None:
            return
        _bridge_queue = queue.Queue()
        work = _bridge_queue

    def run():
        while True:
            deliver = work.get()
            try:
                deliver()
            except Exception:  # noqa: BLE001 - one lost delivery, never the worker
                pass
    threading.Thread(target=run, daemon=True).start()


def _bridge_number():
    with _bridge_lock:
        _bridge_counter[0] += 1
        return _bridge_counter[0]


def packed_map(m):
    return w.Packet().push_map({text_bytes(k): text_bytes(v) for k, v in m.items()}).bytes()

# Request fields in reading order.
REQUESTS = {
    "ping": [],
    "login": [("password", "secret"), ("user", "string"), ("server", "string")],
    "protocol": [("protocols", "string"), ("versions", "string"), ("version", "string"), ("platform", "string")],
    "language": [("language", "string")],
    "update_token": [("token", "secret")],
    "register": [("id", "string"), ("info", "map"), ("service_mode", "bool"), ("clients", "set"),
                 ("reassign", "bool")],
    "grant": [("grantee", "string"), ("options", "map")],
    "request_new": [("n", "int")],
    "get_list": [("lists", "set")],
    "get_list_srv": [("options", "map")],
    "update_grant_list": [("grants", "set")],
    "update_connection": [("id", "string"), ("options", "map")],
    "remove_grant_list": [("grants", "set")],
    "stop_connection": [],
    "get_translations": [("product", "string"), ("format_version", "string"), ("sequence", "string")],
    "session_start": [("client", "string"), ("word2", "string"), ("word3", "string")],
    "data_2_srv": [("id", "string"), ("message", "netbuf"), ("extra", "netbuf")],
    "data_2_cli": [("id", "string"), ("message", "netbuf"), ("extra", "netbuf")],
    "notify_email": [("kinds", "set"), ("options", "map"), ("events", "set")],
    "action_status": [("id", "string"), ("status", "map")],
    "resolve_code": [("code", "string")],
    "invitation_email": [("fields", "map?")],
    "has_access": [("id", "string")],
    "on_demand": [("subcommand", "string"), ("ipv4_port", "int?"), ("ipv6_port", "int?")],
    "programs_list_2": [("options", "map"), ("tag", "string")],
    "programs_start_2": [("channel", "int64"), ("query", "map"), ("name", "string"), ("client", "string")],
    "get_icon": [("channel", "int64"), ("name", "string")],
    "rpc2_to": [("uid", "string"), ("id", "u64"), ("command", "string")],
    "rpc2": [("id", "u64"), ("status", "int")],
}

# What the server sends, fields in reading order; "?" marks a field the
# computer reads only when present (the fields after a missing one are
# left out too). "pairs" is a run of (list name, map list) to the end.
ANSWERS = {
    "protocol": [("grid_id", "string"), ("cp_protocol", "string"), ("module_protocol", "string"),
                 ("grid_name", "string?"), ("server_address", "string?"), ("servers", "list?"),
                 ("own_address", "string?"), ("ping_interval", "int?"), ("installed", "u64?")],
    "ping": [],
    "login": [],
    "register": [("result", "bool?"), ("grants", "set?"), ("settings", "map?"), ("store", "bool?"),
                 ("ipv4_port", "int?"), ("ipv6_port", "int?")],
    "grant": [("grantee", "string")],
    "request_new": [("token", "string?")],
    "update_token": [("flag", "bool"), ("token", "string"), ("value", "int64")],
    "get_list": [("lists", "pairs")],
    "resolve_code": [("lists", "pairs")],
    "get_list_srv": [("servers", "maplist"), ("extra", "map"), ("offset", "u64?"), ("total", "u64?")],
    "invitation_email": [("fields", "map")],
    "has_access": [("access", "bool"), ("ids", "set?")],
    "programs_list_2": [("programs", "maplist"), ("info", "map?"), ("custom", "string?")],
    "get_translations": [("text", "raw")],
    "on_demand": [("subcommand", "string"), ("flag", "bool?")],
    "remove_grant_list": [],
    # Commands the server starts by itself.
    "domain_data": [("settings", "map")],
    "get_servers": [("servers", "list")],
    "notify_change": [("what", "string")],
    "push_ugrade": [("program", "map"), ("details", "map"), ("ticket", "string?")],
    "reconnect": [("delay", "int?")],
    "offline": [],
    "clone": [],
    "restart_service": [],
}
ERROR_FIELDS = [("description", "string?"), ("message", "string?"), ("custom", "string?")]
# Sent as "notify" unless a step says otherwise.
SERVER_COMMANDS = ("domain_data", "get_servers", "notify_change", "push_ugrade", "reconnect", "offline",
                   "clone", "restart_service", "on_demand")
# Requests answered with "ok" and the command alone.
PLAIN_OK = ("language", "update_grant_list", "update_connection", "notify_email", "action_status",
            "session_start", "get_icon", "programs_start_2")
# A value that leaves its field out and goes on with the next one.
SKIP = "<skip>"
DEFAULT_FIELD = {"string": "", "bool": False, "int": 0, "int64": 0, "u64": 0, "map": {}, "set": [],
                 "list": [], "maplist": [], "raw": "", "pairs": []}


def text_bytes(v):
    """Server texts go out as UTF-8; characters a request brought in as
    undecodable bytes go back as those bytes."""
    return v.encode("utf-8", "surrogateescape")


def text(b):
    return bytes(b).decode("utf-8", "surrogateescape")


def supports_protocol(a, b):
    """Whether two lists of numbers and ranges ("5-9,12,28" or "*")
    overlap."""
    def ranges(s):
        out = []
        for part in s.split(","):
            part = part.strip()
            if part == "*":
                return None
            lo, _, hi = part.partition("-")
            try:
                out.append((int(lo), int(hi or lo)))
            except ValueError:
                continue
        return out
    ra, rb = ranges(a), ranges(b)
    if ra is None or rb is None:
        return True
    return any(x[0] <= y[1] and y[0] <= x[1] for x in ra for y in rb)


def pop_netbuf(p):
    n = p.pop_signed()
    if n < 0 or n > len(p.data):
        raise w.ParseError("netbuf")
    v = bytes(p.data[len(p.data) - n:])
    del p.data[len(p.data) - n:]
    return v


class Secret(dict):
    """A secret field: shown (and logged) as its length alone, its bytes
    kept for the checks of the scenario."""

    def __init__(self, value):
        super().__init__(length=len(value))
        self.value = value


def pop_field(p, kind):
    if kind.endswith("?"):
        if not p.data:
            return None
        kind = kind[:-1]
    if kind == "string":
        return text(p.pop_bytes())
    if kind == "secret":
        return Secret(p.pop_bytes())
    if kind == "bool":
        return p.pop_bool()
    if kind in ("int", "int64"):
        return p.pop_signed()
    if kind == "u64":
        return p.pop_unsigned()
    if kind == "map":
        return {k: text(v) for k, v in p.pop_map().items()}
    if kind == "set":
        return [text(p.pop_bytes()) for _ in range(p.pop_unsigned())]
    if kind == "netbuf":
        return pop_netbuf(p).hex()
    raise w.ParseError("kind " + kind)


def decode_request(packet):
    p = w.Packet(packet)
    command = text(p.pop_bytes())
    fields = {}
    for name, kind in REQUESTS.get(command, []):
        value = pop_field(p, kind)
        if value is not None:
            fields[name] = value
    return command, fields, len(p.data)


def _push_map(p, m):
    p.push_map({text_bytes(k): text_bytes(v) for k, v in m.items()})


def push_fields(p, fields, encode=lambda v: v.encode("latin-1")):
    """Pushes [type, value] pairs given in reading order; `encode` makes
    bytes of a text."""
    for kind, value in reversed(fields):
        if kind == "string":
            p.push_string(encode(value))
        elif kind == "bool":
            p.push_bool(value)
        elif kind in ("int", "int64"):
            p.push_signed(value)
        elif kind == "u64":
            p.push_unsigned(value)
        elif kind == "map":
            p.push_map({encode(k): encode(v) for k, v in value.items()})
        elif kind == "set":
            for item in sorted(set(value), reverse=True):
                p.push_string(encode(item))
            p.push_unsigned(len(set(value)))
        elif kind == "list":
            for item in reversed(value):
                p.push_string(encode(item))
            p.push_unsigned(len(value))
        elif kind == "maplist":
            for m in reversed(value):
                p.push_map({encode(k): encode(v) for k, v in m.items()})
            p.push_unsigned(len(value))
        elif kind == "raw":
            p.data += encode(value)
        elif kind == "netbuf":
            p.push_netbuf(push_fields(w.Packet(), value, encode).bytes())
        else:
            raise ValueError("field type " + kind)
    return p


def step_packet(step):
    kind = step.get("kind", "")
    p = w.Packet()
    if kind in ("ok", "error", "notify"):
        push_fields(p, step.get("fields", []))
        p.push_string(step.get("command", ""))
    elif kind == "data":
        for part in ("third", "extra"):
            if part in step:
                p.push_netbuf(push_fields(w.Packet(), step[part]).bytes())
        p.push_netbuf(push_fields(w.Packet(), step.get("message", [])).bytes())
        p.push_string(step.get("source", ""))
        p.push_bool(step.get("flag", False))
    elif kind == "rpc2":
        push_fields(p, step.get("fields", []))
    return p.push_string(kind).bytes()


def answer_fields(table, values):
    """[type, value] pairs in reading order for a field table and values
    by name: a missing field takes its type's default unless it is
    optional, where it and every later field are left out."""
    out = []
    for name, kind in table:
        optional = kind.endswith("?")
        kind = kind.rstrip("?")
        value = values.get(name)
        if value is SKIP:
            continue
        if value is None:
            if optional:
                break
            value = DEFAULT_FIELD[kind]
        if kind == "pairs":
            for list_name, entries in value:
                out += [["string", list_name], ["maplist", entries]]
        else:
            out.append([kind, value])
    return out


def answer_packet(kind, command, values, knobs=()):
    """The bytes of an answer or a server command: kind, command, then the
    fields of its table ("error": description, message, custom name)."""
    table = ERROR_FIELDS if kind == "error" else ANSWERS.get(command, [])
    p = w.Packet()
    if "malformed" in knobs:
        # A count byte above 8 and no 'T'/'F': no reader takes it.
        p.data += b"\x7f"
    else:
        push_fields(p, answer_fields(table, values), text_bytes)
    p.push_string(text_bytes(command))
    return p.push_string("unknown" if "unknown_kind" in knobs else kind).bytes()


class Computers:
    """The computers that registered, by uid, for the whole relay process."""

    def __init__(self):
        self.lock = threading.Lock()
        self.by_uid = {}

    def update(self, uid, log, change):
        """Applies change(record) to the uid's record (made when new) and
        logs the record."""
        with self.lock:
            rec = self.by_uid.setdefault(uid, {"uid": uid, "info": {}, "service_mode": False, "grants": [],
                                               "registrations": 0, "reassigned": 0, "place": None})
            change(rec)
            rec["grants"] = sorted(set(rec["grants"]))
            shown = {k: v for k, v in rec.items() if k != "place"}
        log(event="jox-computer", **shown)
        return shown

    def get(self, uid):
        with self.lock:
            rec = self.by_uid.get(uid)
            return None if rec is None else dict(rec, grants=list(rec["grants"]))

    def report(self, log):
        with self.lock:
            every = [{k: v for k, v in r.items() if k != "place"} for r in self.by_uid.values()]
        for rec in every:
            log(event="jox-computer", **rec)

    def forget(self):
        with self.lock:
            self.by_uid.clear()


computers = Computers()


def _knob_list(entry):
    if entry is None:
        return []
    if isinstance(entry, str):
        return [entry]
    if isinstance(entry, dict):
        return list(entry.get("knobs", []))
    return list(entry)


class Jox:
    """The "QEL_JOX" channels of one connection."""

    def __init__(self, scenario, log, send, owner=None):
        self.sc = scenario.get("jox", {})
        self.log, self.send, self.owner = log, send, owner
        self.buffers = {}
        self.server = "server" in self.sc
        self.cfg = dict(self.sc.get("server", {}))
        with _all_lock:
            self.cfg.update(_overrides)
            self.server = self.server or bool(_overrides)
        data = scenario.get("connection_data", {})
        for key in ("grid_id", "grid_name"):
            self.cfg.setdefault(key, data.get(key, ""))
        # A connection that reached the relay's second instance (127.0.0.2)
        # answers with "second_instance" over the server keys: the same grid
        # unless it names another.
        second = self.cfg.pop("second_instance", None)
        if isinstance(second, dict) and getattr(owner, "local", "") == "127.0.0.2":
            self.cfg.update(second)
        self.knob_uses = {}
        self.counter = 0
        # channel -> uid of the computer that registered on it
        self.uids = {}
        # channel -> what the bridge tells of that sender: "user", "versions"
        # and its "peer" id
        self.senders = {}
        # The connection's download channels (relay_downloads.Downloads).
        self.downloads = None
        with _all_lock:
            _all.add(self)

    def opened(self, channel):
        self.buffers[channel] = b""
        for step in self.sc.get("on_open", []):
            self.play(channel, step)

    def channels(self):
        return list(self.buffers)

    def data(self, channel, payload):
        buf = self.buffers.get(channel, b"") + bytes(payload)
        while True:
            got = w.take_packet(buf)
            if got is None:
                break
            packet, buf = got
            try:
                command, fields, left = decode_request(packet)
            except w.ParseError as e:
                self.log(event="jox-malformed", channel=channel, text=str(e), size=len(packet))
                continue
            self.log(event="jox-request", channel=channel, command=command, fields=fields, left=left)
            if self.sc.get("silent"):
                continue
            if command in ("rpc2_to", "rpc2") and self.server:
                try:
                    self.relay_rpc2(channel, command, packet)
                except (w.ParseError, OSError) as e:
                    self.log(event="jox-unrelayed", channel=channel, command=command, text=str(e))
                continue
            kind = self.sc.get("replies", {}).get(command)
            if kind:
                self.play(channel, {"kind": kind, "command": command})
            elif self.server:
                try:
                    self.answer(channel, command, fields)
                except (KeyError, TypeError, ValueError, AttributeError) as e:
                    # A scenario value of the wrong shape: logged, the
                    # connection goes on.
                    self.log(event="jox-error", channel=channel, command=command, text=repr(e))
        self.buffers[channel] = buf

    # The control server.
    def own_address(self):
        try:
            return self.owner.conn.getpeername()[0]
        except (AttributeError, OSError, IndexError):
            return ""

    def next_number(self):
        self.counter += 1
        return self.counter

    def values(self, channel, command, request):
        """The server's field values for an answer to `command` (request
        fields by name, {} for one nobody asked for)."""
        cfg = self.cfg
        uid = self.uids.get(channel)
        account = relay_account.values(self, channel, command, request)
        if account is not None:
            return account
        if command == "protocol":
            v = {"grid_id": cfg.get("grid_id", ""), "cp_protocol": cfg.get("cp_protocol", "1-24"),
                 "module_protocol": cfg.get("module_protocol", "1-30"),
                 "grid_name": cfg.get("grid_name", ""), "server_address": cfg.get("server_address", ""),
                 "servers": cfg.get("servers", []),
                 "own_address": cfg["own_address"] if cfg.get("own_address") is not None else self.own_address(),
                 "ping_interval": cfg.get("ping_interval", 30), "installed": cfg.get("installed", 1600000000)}
            for name, _ in ANSWERS["protocol"][3 + int(cfg.get("protocol_fields", 6)):]:
                v[name] = None
            return v
        if command == "register":
            reg = cfg.get("register", {})
            reassign = bool(request.get("reassign", False))
            v = {"result": reg.get("result", True), "settings": reg.get("settings", {}),
                 "store": reg.get("store", reassign), "ipv4_port": reg.get("ipv4_port", 0),
                 "ipv6_port": reg.get("ipv6_port", 0)}
            grants = reg.get("grants")
            if grants is None:
                grants = request.get("clients", []) if reassign else []
            reads_grants = reassign or supports_protocol(cfg.get("module_protocol", "1-30"), "23")
            # A computer that does not read grants reads the settings next.
            v["grants"] = grants if reads_grants else SKIP
            return v
        if command == "grant":
            return relay_jox_lists.grant_answer(cfg, request)
        if command == "request_new":
            token = cfg.get("tokens")
            token = token if isinstance(token, str) else "token-%d" % self.next_number()
            relay_jox_lists.issued(self).append(token)
            return {"token": token}
        if command == "update_token":
            s = cfg.get("session", {})
            return {"flag": s.get("flag", False), "token": s.get("token", "session-%d" % self.next_number()),
                    "value": s.get("value", 600)}
        if command == "get_list":
            lists = cfg.get("lists", {})
            pairs = []
            for name in request.get("lists", []):
                entries = lists.get(name)
                if entries is None:
                    rec = computers.get(uid) if uid else None
                    entries = relay_jox_lists.default_list(self, name, rec["grants"] if rec else None)
                pairs.append((name, relay_jox_lists.shaped(cfg, name, entries or [])))
            return {"lists": pairs}
        if command == "resolve_code":
            found = cfg.get("resolved", {}).get(request.get("code", ""))
            return {"lists": [] if found is None else [("token_list", found)]}
        if command == "get_list_srv":
            s = cfg.get("srv_list2", {})
            servers = s.get("servers", cfg.get("lists", {}).get("srv_list", []))
            return {"servers": servers, "extra": {}, "offset": s.get("offset"), "total": s.get("total")}
        if command == "invitation_email":
            return {"fields": cfg.get("invitation_mail", request.get("fields", {}))}
        if command == "has_access":
            ids = cfg.get("access", {}).get(request.get("id", ""))
            return {"access": ids is not None, "ids": ids}
        if command == "programs_list_2":
            tag = request.get("tag", "")
            programs = cfg.get("programs", [])
            if isinstance(programs, dict):
                programs = programs.get(request.get("options", {}).get("name", ""), [])
            if not tag and "upgrades" in cfg:
                programs = cfg["upgrades"]
            return {"programs": programs, "info": cfg.get("program_info", {}), "custom": tag}
        if command == "get_translations":
            return {"text": cfg.get("translations", "")}
        if command == "on_demand":
            sub = request.get("subcommand", "check")
            flag = cfg.get("on_demand_check", True) if sub == "check" else None
            return {"subcommand": sub, "flag": flag}
        if command == "domain_data":
            return {"settings": {}}
        if command == "notify_change":
            return {"what": "cli_list"}
        if command == "push_ugrade":
            return {"program": {"name": "Qel Ondurix"}, "details": {}}
        return {}

    def knobs_for(self, command):
        entry = self.cfg.get("knobs", {}).get(command)
        knobs = _knob_list(entry)
        if knobs and isinstance(entry, dict) and "times" in entry:
            used = self.knob_uses.get(command, 0)
            if used >= int(entry["times"]):
                return []
            self.knob_uses[command] = used + 1
        return knobs

    def error_values(self, command):
        e = self.cfg.get("errors", {}).get(command, {})
        return {"description": e.get("description", command + " refused"), "message": e.get("message", ""),
                "custom": e.get("custom")}

    def remember(self, channel, command, request):
        """What a request changes in the computer's record."""
        if command == "login":
            self.senders.setdefault(channel, {})["user"] = request.get("user", "")
        elif command == "protocol":
            self.senders.setdefault(channel, {})["versions"] = request.get("versions", "")
        if command == "register":
            uid = request.get("id", "")
            if not uid:
                return
            self.uids[channel] = uid

            def change(rec):
                rec.update(info=request.get("info", {}), service_mode=request.get("service_mode", False),
                           place=(weakref.ref(self), channel))
                rec["registrations"] += 1
                if request.get("reassign"):
                    rec["reassigned"] += 1
            computers.update(uid, self.log, change)
            return
        uid = self.uids.get(channel)
        if uid is None:
            return
        if command == "update_grant_list":
            computers.update(uid, self.log, lambda rec: rec.update(grants=list(request.get("grants", []))))
        elif command == "remove_grant_list":
            gone = set(request.get("grants", []))
            computers.update(uid, self.log, lambda rec: rec.update(grants=[g for g in rec["grants"] if g not in gone]))

    def answered(self, channel, kind, command, values):
        """What an answer the server sent changes in the computer's record."""
        uid = self.uids.get(channel)
        if uid is None or kind != "ok":
            return
        if command == "grant" and values.get("grantee"):
            computers.update(uid, self.log, lambda rec: rec["grants"].append(values["grantee"]))
        elif command == "register" and values.get("store") and values.get("grants") not in (None, SKIP):
            computers.update(uid, self.log, lambda rec: rec.update(grants=list(values["grants"])))

    def answer(self, channel, command, request):
        self.remember(channel, command, request)
        if command in ("stop_connection",):
            return
        if command in ("data_2_srv", "data_2_cli"):
            self.relay(channel, command, request)
            return
        if command == "ping":
            unanswered = self.cfg.get("pings_unanswered")
            if unanswered is True:
                self.log(event="jox-ping-unanswered", channel=channel)
                return
            if isinstance(unanswered, int) and unanswered > 0:
                self.cfg["pings_unanswered"] = unanswered - 1
                self.log(event="jox-ping-unanswered", channel=channel, left=unanswered - 1)
                return
        if relay_account.answer(self, channel, command, request):
            return
        knobs = self.knobs_for(command)
        # A user store's "login" is checked against the scenario's users.
        users = self.cfg.get("users")
        if command == "login" and isinstance(users, dict):
            password = getattr(request.get("password"), "value", None)
            expected = users.get(request.get("user"))
            if expected is None or password != text_bytes(expected):
                knobs = list(knobs) + ["error"]
        if (command == "resolve_code" and self.cfg.get("unknown_codes") == "error"
                and request.get("code", "") not in self.cfg.get("resolved", {})):
            knobs = list(knobs) + ["error"]
        if "silent" in knobs:
            self.log(event="jox-reply", channel=channel, command=command, kind=None, knobs=knobs)
            return
        if "error" in knobs:
            self.emit(channel, "error", command, self.error_values(command), knobs, "jox-reply")
        elif command in ANSWERS or command in PLAIN_OK:
            self.emit(channel, "ok", command, self.values(channel, command, request), knobs, "jox-reply")
        else:
            self.emit(channel, "error", command, {"description": "unknown request"}, knobs, "jox-reply")
        if command in ("programs_start_2", "get_icon") and "error" not in knobs:
            self.stream_program(channel, request)
        for step in self.cfg.get("then", {}).get(command, []):
            self.play(channel, step)
        relay_jox_lists.follow(self, channel, command, knobs)

    def emit(self, channel, kind, command, values, knobs, event):
        packet = answer_packet(kind, command, values, knobs)
        table = ERROR_FIELDS if kind == "error" else ANSWERS.get(command, [])
        shown = {}
        for name, _ in table:
            if values.get(name) is SKIP:
                continue
            if values.get(name) is None:
                break
            shown[name] = values[name]
        self.log(event=event, channel=channel, command=command, kind=kind, fields=shown, knobs=knobs)
        self.write(channel, w.packetize(packet), knobs)
        if "malformed" not in knobs and "unknown_kind" not in knobs:
            self.answered(channel, kind, command, values)

    def write(self, channel, frame, knobs):
        if "split" in knobs:
            for i in range(len(frame)):
                self.send(channel, frame[i:i + 1])
        elif "three" in knobs:
            self.send(channel, frame * 3)
        else:
            self.send(channel, frame)

    # The client bridge.
    def peer_of(self, channel):
        """The sender's peer id, its route kept for the replies."""
        same = self.cfg.get("bridge", {}).get("same_peer")
        sender = self.senders.setdefault(channel, {})
        if same:
            peer = str(same)
        else:
            if "peer" not in sender:
                sender["peer"] = "peer-%d" % _bridge_number()
            peer = sender["peer"]
        with _bridge_lock:
            _peers[peer] = (weakref.ref(self), channel)
        return peer

    def info_for(self, channel, peer):
        b = self.cfg.get("bridge", {})
        sender = self.senders.get(channel, {})
        user = sender.get("user", "")
        info = {"co_id": b.get("co_id", user or self.uids.get(channel) or peer),
                "username": b.get("username", user), "address": self.own_address(),
                "client_version": b.get("client_version", sender.get("versions") or "1-9")}
        if b.get("no_co_id"):
            del info["co_id"]
        return info

    @staticmethod
    def computer_place(uid):
        target = computers.get(uid)
        return target["place"] if target else None

    @staticmethod
    def peer_place(peer):
        with _bridge_lock:
            return _peers.get(peer)

    def deliver(self, channel, command, target_id, place, packet, **shown):
        jox = place[0]() if place else None
        if jox is None or place[1] not in jox.buffers:
            self.log(event="jox-unrelayed", channel=channel, command=command, id=target_id)
            return
        self.log(event="jox-relayed", channel=channel, command=command, id=target_id, to_channel=place[1], **shown)
        frame = w.packetize(packet)

        def send():
            try:
                jox.send(place[1], frame)
            except OSError as e:
                # The target's connection is gone; the sender's goes on.
                self.log(event="jox-unrelayed", channel=channel, command=command, id=target_id, text=str(e))
        if _bridge_queue is None:
            send()
        else:
            _bridge_queue.put(send)

    def relay(self, channel, command, request):
        target_id = request.get("id", "")
        if command == "data_2_srv":
            place = self.computer_place(target_id)
            source = self.peer_of(channel)
            info = self.info_for(channel, source)
        else:
            place = self.peer_place(target_id) or self.computer_place(target_id)
            source = self.uids.get(channel, "")
            sender = self.senders.get(channel, {})
            info = {"co_id": source, "client_version": sender.get("versions") or "1-9"}
        p = w.Packet()
        p.push_netbuf(bytes.fromhex(request.get("extra", "")))
        p.push_netbuf(packed_map(info))
        p.push_netbuf(bytes.fromhex(request.get("message", "")))
        p.push_string(text_bytes(source)).push_bool(command == "data_2_srv").push_string("data")
        self.deliver(channel, command, target_id, place, p.bytes(), source=source, info=info)

    def relay_rpc2(self, channel, command, packet):
        p = w.Packet(packet)
        p.pop_bytes()
        if command == "rpc2_to":
            uid, their_id, name = text(p.pop_bytes()), p.pop_unsigned(), p.pop_bytes()
            peer = self.peer_of(channel)
            ours = _bridge_number()
            with _bridge_lock:
                _rpc2[ours] = (weakref.ref(self), channel, their_id)
            out = w.Packet(bytes(p.data))
            out.push_string(name)
            out.data += packed_map(self.info_for(channel, peer))
            out.push_string(text_bytes(peer)).push_unsigned(ours).push_string("rpc2")
            self.deliver(channel, command, uid, self.computer_place(uid), out.bytes(), request=ours, source=peer)
            return
        ours, status = p.pop_unsigned(), p.pop_signed()
        with _bridge_lock:
            waiting = _rpc2.pop(ours, None)
        if waiting is None:
            self.log(event="jox-unrelayed", channel=channel, command=command, id=ours)
            return
        out = w.Packet(bytes(p.data)).push_signed(status).push_unsigned(waiting[2]).push_string("rpc2")
        self.deliver(channel, command, ours, (waiting[0], waiting[1]), out.bytes(), status=status)

    def stream_program(self, channel, request):
        programs = request.get("channel")
        name = request.get("name", "")
        if self.downloads is None or programs not in self.downloads.programs:
            self.log(event="jox-no-programs", channel=channel, programs=programs, name=name)
            return
        step = {"file": name, "id": name}
        query = request.get("query", {})
        if query.get("use_signed_format"):
            step["transform"] = lambda body: relay_signed.for_request(self.cfg, name, body, query, self.log)
        self.downloads.command(step, programs)

    def send_step(self, channel, step):
        """A "send" step: the server's packet for that name, the step's
        values over the server's."""
        command = step["send"]
        kind = step.get("kind", "notify" if command in SERVER_COMMANDS else "ok")
        knobs = [k for k in ("split", "three", "malformed", "unknown_kind") if step.get(k)]
        names = {n for n, _ in (ERROR_FIELDS if kind == "error" else ANSWERS.get(command, []))}
        given = {k: v for k, v in step.items() if k in names}
        if kind == "error":
            values = self.error_values(command)
        else:
            # The answer as to a request with the step's values ("request"
            # holds request fields by name, e.g. a reassign flag).
            values = self.values(channel, command, dict(given, **step.get("request", {})))
        values.update(given)
        self.emit(channel, kind, command, values, knobs, "jox-command")

    def play(self, channel, step):
        if "set" in step:
            self.cfg.update(step["set"])
            self.server = True
            self.log(event="jox-set", channel=channel, keys=sorted(step["set"]))
            return
        if step.get("drop"):
            self.log(event="jox-drop", channel=channel)
            if self.owner is not None:
                self.owner.kill()
            return
        if step.get("report"):
            computers.report(self.log)
            return
        if "send" in step:
            self.send_step(channel, step)
            return
        if "together" in step:
            self.together(channel, step["together"])
            return
        frame = w.packetize(step_packet(step))
        self.log(event="jox-sent", channel=channel, step=step)
        if "length" in step:
            self.send(channel, int(step["length"]).to_bytes(4, "big") + b"abcd")
        elif step.get("split"):
            for i in range(len(frame)):
                self.send(channel, frame[i:i + 1])
        elif step.get("three"):
            self.send(channel, frame * 3)
        elif step.get("close_mid"):
            self.send(channel, frame[:len(frame) // 2])
            if self.owner is not None:
                self.owner.kill()
        else:
            self.send(channel, frame)

    def together(self, channel, steps):
        """Plays the steps into one buffer and sends it as one frame."""
        parts, send = [], self.send
        self.send = lambda c, payload: parts.append(bytes(payload)) if c == channel else send(c, payload)
        try:
            for step in steps:
                self.play(channel, step)
        finally:
            self.send = send
        send(channel, b"".join(parts))

    def command(self, step):
        """A standard-input line's step (parsed JSON), to every open channel
        or to those the step names by "uid" or "channel"."""
        if isinstance(step, str):
            step = json.loads(step)
        targets = self.channels()
        if "uid" in step:
            targets = [c for c in targets if self.uids.get(c) == step["uid"]]
        if "channel" in step:
            targets = [c for c in targets if c == step["channel"]]
        for channel in targets:
            try:
                self.play(channel, step)
            except (KeyError, TypeError, ValueError, AttributeError, OSError) as e:
                self.log(event="bad-input", channel=channel, text=repr(e))
