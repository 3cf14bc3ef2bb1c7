"""The stand-in relay's "QEL_JOX" control server: every request decoded as
the computer packs it, every answer read back as the computer reads it,
the knobs, the server commands and the computers kept by uid."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mirn_wire as w  # noqa: E402
import relay_jox  # noqa: E402
from relay_jox import Jox, decode_request  # noqa: E402


def pack(*fields):
    """A packet from (type, value) pairs in push order, as the computer's
    request stubs build them."""
    p = w.Packet()
    for kind, value in fields:
        if kind == "s":
            p.push_string(value.encode() if isinstance(value, str) else value)
        elif kind == "b":
            p.push_bool(value)
        elif kind == "i":
            p.push_signed(value)
        elif kind == "m":
            p.push_map({k.encode(): v.encode() for k, v in value.items()})
        elif kind == "set":
            for item in sorted(value, reverse=True):
                p.push_string(item.encode())
            p.push_unsigned(len(value))
        elif kind == "n":
            p.push_netbuf(value)
        elif kind == "u":
            p.push_unsigned(value)
        elif kind == "raw":
            p.data += value
    return p.bytes()


def request(command, *fields):
    return pack(*fields, ("s", command))


class Reader:
    """Pops an answer the way the computer does: kind, command, then the
    fields by the types it expects."""

    def __init__(self, packet):
        self.p = w.Packet(packet)
        self.kind = self.p.pop_string()
        self.command = self.p.pop_string()

    def read(self, kind):
        p = self.p
        if kind == "string":
            return p.pop_bytes().decode()
        if kind == "bool":
            return p.pop_bool()
        if kind == "int":
            return p.pop_signed()
        if kind == "u64":
            return p.pop_unsigned()
        if kind == "map":
            return {k: v.decode() for k, v in p.pop_map().items()}
        if kind in ("set", "list"):
            return [p.pop_bytes().decode() for _ in range(p.pop_unsigned())]
        if kind == "maplist":
            return [{k: v.decode() for k, v in p.pop_map().items()} for _ in range(p.pop_unsigned())]
        raise ValueError(kind)

    def fields(self, kinds):
        """Mandatory then optional types (an optional one ends the reading
        when the packet is empty)."""
        out = []
        for kind in kinds:
            if kind.endswith("?"):
                if not self.p.data:
                    break
                kind = kind[:-1]
            out.append(self.read(kind))
        return out

    def rest(self):
        return bytes(self.p.data)


class Recorder:
    def __init__(self):
        self.lines, self.sent, self.killed = [], [], 0

    def log(self, **entry):
        json.dumps(entry)  # every log line must be JSON
        self.lines.append(entry)

    def send(self, channel, payload):
        self.sent.append((channel, bytes(payload)))

    def kill(self):
        self.killed += 1

    def packets(self, channel=None):
        """The packets sent, cut from the frames as the computer cuts them."""
        buf = b"".join(p for c, p in self.sent if channel is None or c == channel)
        out = []
        while True:
            got = w.take_packet(buf)
            if got is None:
                self.assert_no_tail = buf
                return out
            packet, buf = got
            out.append(packet)

    def events(self, name):
        return [x for x in self.lines if x["event"] == name]


def server(cfg=None, channel=3, data=None, extra=None):
    r = Recorder()
    scenario = {"jox": dict(extra or {}, server=cfg or {})}
    scenario["connection_data"] = data or {"grid_id": "G1", "grid_name": "Grid One"}
    j = Jox(scenario, r.log, r.send, r)
    j.opened(channel)
    return r, j


def ask(j, r, packet, channel=3):
    """Sends one request and gives the packets it brought back."""
    before = len(r.packets(channel))
    j.data(channel, w.packetize(packet))
    return r.packets(channel)[before:]


PROTOCOL = request("protocol", ("s", "mac"), ("s", "4.4"), ("s", "1-9"), ("s", "5-9,12-26,28"))
REGISTER = request("register", ("b", False), ("set", []), ("b", True),
                   ("m", {"name": "mini", "access_md5": "x"}), ("s", "uid-A"))


def register(j, r, uid="uid-A", clients=(), reassign=False, channel=3):
    return ask(j, r, request("register", ("b", reassign), ("set", list(clients)), ("b", True),
                             ("m", {"name": "mini"}), ("s", uid)), channel)


class Base(unittest.TestCase):
    def setUp(self):
        relay_jox.forget()


class Requests(Base):
    def test_every_request_by_field_name(self):
        msg, extra = pack(("s", "hi")), pack(("s", "x"))
        rows = [
            (request("ping"), {}),
            (request("login", ("s", "relay"), ("s", "anna"), ("s", "s3cret")),
             {"password": {"length": 6}, "user": "anna", "server": "relay"}),
            (request("protocol", ("s", "mac"), ("s", "4.4"), ("s", "1-9"), ("s", "5-9,12-26,28")),
             {"protocols": "5-9,12-26,28", "versions": "1-9", "version": "4.4", "platform": "mac"}),
            (request("language", ("s", "de")), {"language": "de"}),
            (request("update_token", ("s", "tok123")), {"token": {"length": 6}}),
            (request("register", ("b", True), ("set", ["c2", "c1"]), ("b", True), ("m", {"mac": "m1"}),
                     ("s", "uid-1")),
             {"id": "uid-1", "info": {"mac": "m1"}, "service_mode": True, "clients": ["c1", "c2"], "reassign": True}),
            (request("grant", ("m", {"no_notify": "true"}), ("s", "G")),
             {"grantee": "G", "options": {"no_notify": "true"}}),
            (request("request_new", ("i", 10000)), {"n": 10000}),
            (request("get_list", ("set", [])), {"lists": []}),
            (request("get_list_srv", ("m", {"q": "a"})), {"options": {"q": "a"}}),
            (request("update_grant_list", ("set", ["a", "b"])), {"grants": ["a", "b"]}),
            (request("update_connection", ("m", {"k": "v"}), ("s", "conn")), {"id": "conn", "options": {"k": "v"}}),
            (request("remove_grant_list", ("set", ["a"])), {"grants": ["a"]}),
            (request("stop_connection"), {}),
            (request("get_translations", ("s", "7"), ("s", "2"), ("s", "Qel Ondurix")),
             {"product": "Qel Ondurix", "format_version": "2", "sequence": "7"}),
            (request("session_start", ("s", ""), ("s", "w2"), ("s", "cli")),
             {"client": "cli", "word2": "w2", "word3": ""}),
            (request("data_2_srv", ("n", extra), ("n", msg), ("s", "uid-9")),
             {"id": "uid-9", "message": msg.hex(), "extra": extra.hex()}),
            (request("data_2_cli", ("n", b""), ("n", msg), ("s", "cli")),
             {"id": "cli", "message": msg.hex(), "extra": ""}),
            (request("notify_email", ("set", ["e"]), ("m", {}), ("set", ["k"])),
             {"kinds": ["k"], "options": {}, "events": ["e"]}),
            (request("action_status", ("m", {"s": "1"}), ("s", "a1")), {"id": "a1", "status": {"s": "1"}}),
            (request("resolve_code", ("s", "123")), {"code": "123"}),
            (request("invitation_email", ("m", {"to": "x"})), {"fields": {"to": "x"}}),
            (request("invitation_email"), {}),
            (request("has_access", ("s", "c9")), {"id": "c9"}),
            (request("on_demand", ("i", 0), ("i", 40000), ("s", "check")),
             {"subcommand": "check", "ipv4_port": 40000, "ipv6_port": 0}),
            (request("on_demand", ("s", "disable")), {"subcommand": "disable"}),
            (request("programs_list_2", ("s", "tag1"), ("m", {"name": "p"})),
             {"options": {"name": "p"}, "tag": "tag1"}),
            (request("programs_start_2", ("s", "cli"), ("s", "prog"), ("m", {"a": "b"}), ("i", 2**40)),
             {"channel": 2**40, "query": {"a": "b"}, "name": "prog", "client": "cli"}),
            (request("get_icon", ("s", "icon.png"), ("i", 7)), {"channel": 7, "name": "icon.png"}),
            (request("rpc2_to", ("s", "auth"), ("u", 12), ("s", "uid-B")), {"uid": "uid-B", "id": 12, "command": "auth"}),
            (request("rpc2", ("i", 1), ("u", 5)), {"id": 5, "status": 1}),
            # Texts are UTF-8 both ways; bytes that are not survive as they are.
            (request("language", ("s", "Grüße")), {"language": "Grüße"}),
        ]
        self.assertEqual(len({decode_request(p)[0] for p, _ in rows}), len(relay_jox.REQUESTS))
        for packet, fields in rows:
            command, got, left = decode_request(packet)
            self.assertEqual((got, left), (fields, 0), command)

    def test_a_malformed_request_is_logged_and_the_next_one_answered(self):
        r, j = server()
        bad = pack(("s", "uid"), ("s", "register"))  # no map where the info belongs
        got = ask(j, r, bad) + ask(j, r, request("ping"))
        self.assertEqual([Reader(p).command for p in got], ["ping"])
        self.assertEqual([x["text"] for x in r.events("jox-malformed")], ["empty"])


class Answers(Base):
    def test_each_request_read_back_as_the_computer_reads_it(self):
        cfg = {"ping_interval": 11, "server_address": "relay.example", "own_address": "10.0.0.2",
               "installed": 1700000000, "servers": ["s1", "s2"],
               "lists": {"token_list": [{"token": "t1"}], "srv_list": [{"name": "a"}, {"name": "b"}]},
               "resolved": {"55": [{"co_id": "c5"}]}, "access": {"c9": ["u1", "u2"]},
               "programs": [{"name": "p1"}], "program_info": {"v": "2"}, "translations": "tr-data",
               "session": {"token": "sess", "value": 42}, "tokens": "tok-1"}
        rows = [
            (PROTOCOL, "ok", ["string", "string", "string", "string?", "string?", "list?", "string?", "int?",
                                   "u64?"],
             ["G1", "1-24", "1-30", "Grid One", "relay.example", ["s1", "s2"], "10.0.0.2", 11, 1700000000]),
            (request("ping"), "ok", [], []),
            (request("login", ("s", "r"), ("s", "u"), ("s", "p")), "ok", [], []),
            (request("language", ("s", "en")), "ok", [], []),
            (request("grant", ("m", {"no_notify": "true"}), ("s", "G7")), "ok", ["string"], ["G7"]),
            (request("request_new", ("i", 10000)), "ok", ["string?"], ["tok-1"]),
            (request("update_token", ("s", "old")), "ok", ["bool", "string", "int"], [False, "sess", 42]),
            (request("get_list", ("set", ["token_list", "srv_list"])), "ok",
             ["string", "maplist", "string", "maplist"],
             ["srv_list", [{"name": "a"}, {"name": "b"}], "token_list", [{"token": "t1"}]]),
            (request("get_list_srv", ("m", {})), "ok", ["maplist", "map", "u64?", "u64?"],
             [[{"name": "a"}, {"name": "b"}], {}]),
            (request("resolve_code", ("s", "55")), "ok", ["string", "maplist"], ["token_list", [{"co_id": "c5"}]]),
            (request("resolve_code", ("s", "56")), "ok", ["string?"], []),
            (request("invitation_email", ("m", {"to": "a@b"})), "ok", ["map"], [{"to": "a@b"}]),
            (request("has_access", ("s", "c9")), "ok", ["bool", "set?"], [True, ["u1", "u2"]]),
            (request("has_access", ("s", "c0")), "ok", ["bool", "set?"], [False]),
            (request("programs_list_2", ("s", "mytag"), ("m", {})), "ok", ["maplist", "map?", "string?"],
             [[{"name": "p1"}], {"v": "2"}, "mytag"]),
            (request("on_demand", ("i", 0), ("i", 40000), ("s", "check")), "ok", ["string", "bool?"],
             ["check", True]),
            (request("on_demand", ("s", "enable")), "ok", ["string", "bool?"], ["enable"]),
            (request("remove_grant_list", ("set", ["x"])), "ok", [], []),
            (request("frobnicate"), "error", ["string", "string?"], ["unknown request"]),
        ]
        for packet, kind, reading, values in rows:
            r, j = server(cfg)
            got = ask(j, r, packet)
            name = decode_request(packet)[0]
            self.assertEqual(len(got), 1, name)
            a = Reader(got[0])
            self.assertEqual((a.kind, a.command, a.fields(reading), a.rest()), (kind, name, values, b""), name)
        r, j = server(cfg)
        a = Reader(ask(j, r, request("get_translations", ("s", ""), ("s", "1"), ("s", "Qel Ondurix")))[0])
        self.assertEqual(a.rest(), b"tr-data")

    def test_protocol_optional_fields_and_grid_from_connection_data(self):
        reading = ["string", "string", "string", "string?", "string?", "list?", "string?", "int?", "u64?"]
        rows = [({"protocol_fields": 0}, ["G1", "1-24", "1-30"]),
                ({"protocol_fields": 2, "grid_id": "G2", "grid_name": "Other"}, ["G2", "1-24", "1-30", "Other", ""]),
                ({"protocol_fields": 4, "cp_protocol": "25", "module_protocol": "21"},
                 ["G1", "25", "21", "Grid One", "", [], "10.1.1.1"])]
        for cfg, values in rows:
            r, j = server(dict(cfg, own_address="10.1.1.1"))
            a = Reader(ask(j, r, PROTOCOL)[0])
            self.assertEqual(a.fields(reading), values, json.dumps(cfg))

    def test_the_second_instance_answers_as_the_same_grid_or_another(self):
        reading = ["string", "string", "string", "string", "string"]
        rows = [("127.0.0.1", {"grid_id": "G9"}, ["G1", "1-24", "1-30", "Grid One", "a:1"]),
                ("127.0.0.2", {}, ["G1", "1-24", "1-30", "Grid One", "a:1"]),
                ("127.0.0.2", {"grid_id": "G9", "grid_name": "Nine"}, ["G9", "1-24", "1-30", "Nine", "a:1"]),
                ("127.0.0.2", {"server_address": "b:2"}, ["G1", "1-24", "1-30", "Grid One", "b:2"])]
        for local, second, values in rows:
            r = Recorder()
            r.local = local
            j = Jox({"jox": {"server": {"server_address": "a:1", "second_instance": second}},
                     "connection_data": {"grid_id": "G1", "grid_name": "Grid One"}}, r.log, r.send, r)
            j.opened(3)
            a = Reader(ask(j, r, PROTOCOL)[0])
            self.assertEqual(a.fields(reading), values, (local, second))

    def test_register_reply_by_reassign_and_module_protocol(self):
        reading_grants = ["bool?", "set?", "map?", "bool?", "int?", "int?"]
        reading_plain = ["bool?", "map?", "bool?", "int?", "int?"]
        reg = {"settings": {"use_on_demand": "1"}, "ipv4_port": 4000, "ipv6_port": 6000}
        rows = [
            # reassign: the request's clients come back with the store flag
            ({}, True, reading_grants, [True, ["c1", "c2"], {}, True, 0, 0]),
            ({"register": reg}, False, reading_grants, [True, [], {"use_on_demand": "1"}, False, 4000, 6000]),
            # no 23 and no reassign: the computer reads no grants
            ({"module_protocol": "1-22", "register": reg}, False, reading_plain,
             [True, {"use_on_demand": "1"}, False, 4000, 6000]),
            # reassign: grants also without 23
            ({"module_protocol": "1-22"}, True, reading_grants, [True, ["c1", "c2"], {}, True, 0, 0]),
            ({"register": {"result": False, "grants": ["n1"], "store": False}}, True, reading_grants,
             [False, ["n1"], {}, False, 0, 0]),
        ]
        for cfg, reassign, reading, values in rows:
            r, j = server(cfg)
            a = Reader(register(j, r, clients=["c2", "c1"], reassign=reassign)[0])
            self.assertEqual((a.command, a.fields(reading), a.rest()), ("register", values, b""), json.dumps(cfg))

    def test_cli_list_follows_the_computers_grants(self):
        r, j = server()
        register(j, r)
        ask(j, r, request("grant", ("m", {}), ("s", "G1")))
        ask(j, r, request("grant", ("m", {}), ("s", "G2")))
        ask(j, r, request("remove_grant_list", ("set", ["G1"])))
        a = Reader(ask(j, r, request("get_list", ("set", ["cli_list"])))[0])
        self.assertEqual(a.fields(["string", "maplist"]), ["cli_list", [{"co_id": "G2", "token": ""}]])
        ask(j, r, request("update_grant_list", ("set", ["A", "B"])))
        a = Reader(ask(j, r, request("get_list", ("set", ["cli_list"])))[0])
        self.assertEqual(a.fields(["string", "maplist"])[1], [{"co_id": "A", "token": ""}, {"co_id": "B", "token": ""}])


class Knobs(Base):
    def test_unknown_codes_answered_with_an_error(self):
        for code, kind in (("55", "ok"), ("56", "error")):
            r, j = server({"resolved": {"55": [{"token": "t"}]}, "unknown_codes": "error"})
            got = ask(j, r, request("resolve_code", ("s", code)))
            self.assertEqual(len(got), 1)
            self.assertEqual(w.Packet(got[0]).pop_bytes(), kind.encode(), code)

    def test_login_checked_against_the_users(self):
        rows = [({"anna": "s3cret"}, "anna", "s3cret", "ok"), ({"anna": "s3cret"}, "anna", "wrong", "error"),
                ({"anna": "s3cret"}, "bob", "s3cret", "error"), (None, "bob", "any", "ok")]
        for users, user, password, kind in rows:
            r, j = server({} if users is None else {"users": users})
            got = ask(j, r, request("login", ("s", "relay"), ("s", user), ("s", password)))
            self.assertEqual(len(got), 1)
            self.assertEqual(w.Packet(got[0]).pop_bytes(), kind.encode(), (users, user, password))

    def test_pings_unanswered_by_count_or_for_good(self):
        r, j = server({"pings_unanswered": 2})
        answered = [len(ask(j, r, request("ping"))) for _ in range(4)]
        self.assertEqual(answered, [0, 0, 1, 1])
        r, j = server({"pings_unanswered": True})
        self.assertEqual(sum(len(ask(j, r, request("ping"))) for _ in range(3)), 0)

    def test_answer_knobs(self):
        for knob in ("error", "malformed", "unknown_kind", "silent", "split", "three"):
            r, j = server({"knobs": {"protocol": knob},
                           "errors": {"protocol": {"description": "bad protocol", "message": "Grüße <b>"}}})
            j.data(3, w.packetize(PROTOCOL))
            got = r.packets()
            frames = [p for _, p in r.sent]
            if knob == "silent":
                self.assertEqual(got, [])
                continue
            if knob == "three":
                self.assertEqual(len(frames), 1)
                self.assertEqual(len(got), 3)
                self.assertEqual(len(set(got)), 1)
            else:
                self.assertEqual(len(got), 1, knob)
            a = Reader(got[0])
            if knob == "error":
                self.assertEqual((a.kind, a.command, a.fields(["string", "string?"])),
                                 ("error", "protocol", ["bad protocol", "Grüße <b>"]))
            elif knob == "malformed":
                self.assertEqual((a.kind, a.command), ("ok", "protocol"))
                with self.assertRaises(w.ParseError):
                    a.read("string")
            elif knob == "unknown_kind":
                self.assertEqual(a.kind, "unknown")
            else:
                self.assertEqual((a.kind, a.fields(["string"])), ("ok", ["G1"]))
                if knob == "split":
                    self.assertEqual({len(f) for f in frames}, {1})

    def test_a_knob_with_times_applies_that_often(self):
        r, j = server({"knobs": {"login": {"knobs": ["error"], "times": 1}}})
        kinds = [Reader(ask(j, r, request("login", ("s", "a"), ("s", "b"), ("s", "c")))[0]).kind for _ in range(2)]
        self.assertEqual(kinds, ["error", "ok"])
        a = Reader(r.packets()[0])
        self.assertEqual(a.fields(["string", "string?"]), ["login refused", ""])

    def test_then_steps_follow_the_answer(self):
        r, j = server({"then": {"register": [{"send": "domain_data", "settings": {"light::web_session": "w1"}},
                                             {"send": "notify_change", "what": "token"}]}})
        got = [Reader(p) for p in register(j, r)]
        self.assertEqual([(a.kind, a.command) for a in got],
                         [("ok", "register"), ("notify", "domain_data"), ("notify", "notify_change")])
        self.assertEqual(got[1].fields(["map"]), [{"light::web_session": "w1"}])
        self.assertEqual(got[2].fields(["string"]), ["token"])

    def test_a_scenario_value_of_the_wrong_shape_is_logged_and_the_connection_goes_on(self):
        r, j = server({"lists": {"token_list": "not a list"}})
        self.assertEqual(ask(j, r, request("get_list", ("set", ["token_list"]))), [])
        self.assertEqual(len(r.events("jox-error")), 1)
        self.assertEqual(len(ask(j, r, request("ping"))), 1)


class Commands(Base):
    def test_server_commands_and_unasked_replies(self):
        rows = [
            ({"send": "reconnect", "delay": 1000}, "notify", ["int?"], [1000]),
            ({"send": "reconnect"}, "notify", ["int?"], []),
            ({"send": "offline"}, "notify", [], []),
            ({"send": "clone"}, "notify", [], []),
            ({"send": "restart_service"}, "notify", [], []),
            ({"send": "get_servers", "servers": ["a", "b"]}, "notify", ["list"], [["a", "b"]]),
            ({"send": "push_ugrade", "details": {"v": "9"}, "ticket": "T1"}, "notify", ["map", "map", "string?"],
             [{"name": "Qel Ondurix"}, {"v": "9"}, "T1"]),
            ({"send": "on_demand", "subcommand": "check", "flag": False}, "notify", ["string", "bool?"],
             ["check", False]),
            ({"send": "on_demand", "subcommand": "enable"}, "notify", ["string", "bool?"], ["enable"]),
            ({"send": "grant", "grantee": "X"}, "ok", ["string"], ["X"]),
            ({"send": "login"}, "ok", [], []),
            ({"send": "register", "kind": "ok", "request": {"reassign": True, "clients": ["c"]}}, "ok",
             ["bool?", "set?", "map?", "bool?", "int?", "int?"], [True, ["c"], {}, True, 0, 0]),
            ({"send": "grant", "kind": "error", "description": "no", "message": "m"}, "error",
             ["string", "string?"], ["no", "m"]),
            ({"send": "protocol", "kind": "error"}, "error", ["string", "string?"], ["protocol refused", ""]),
            ({"send": "protocol", "kind": "error", "description": None}, "error", ["string?"], []),
        ]
        for step, kind, reading, values in rows:
            r, j = server()
            j.command(json.dumps(step))
            got = r.packets()
            self.assertEqual(len(got), 1, step)
            a = Reader(got[0])
            self.assertEqual((a.kind, a.command, a.fields(reading), a.rest()),
                             (kind, step["send"], values, b""), json.dumps(step))
            self.assertEqual(len(r.events("jox-command")), 1)

    def test_steps_go_to_the_named_computer_or_channel(self):
        r, j = server()
        j.opened(5)
        register(j, r, uid="uid-5", channel=5)
        j.command({"send": "clone", "uid": "uid-5"})
        j.command({"send": "offline", "channel": 3})
        j.command({"send": "reconnect"})
        self.assertEqual([Reader(p).command for p in r.packets(3)], ["offline", "reconnect"])
        self.assertEqual([Reader(p).command for p in r.packets(5)], ["register", "clone", "reconnect"])

    def test_steps_together_go_in_one_frame_in_order(self):
        r, j = server()
        j.command({"together": [{"send": "notify_change", "what": "token"}, {"send": "reconnect", "delay": 2},
                                {"kind": "notify", "command": "offline"}]})
        self.assertEqual(len(r.sent), 1)
        got = [Reader(p) for p in r.packets()]
        self.assertEqual(len(got), 3)
        self.assertEqual([(a.command, a.fields(kinds)) for a, kinds in zip(got, (["string"], ["int"], []))],
                         [("notify_change", ["token"]), ("reconnect", [2]), ("offline", [])])
        self.assertEqual(r.assert_no_tail, b"")

    def test_drop_and_old_steps_still_work(self):
        r, j = server()
        j.command('{"drop": true}')
        self.assertEqual(r.killed, 1)
        j.command('{"kind": "notify", "command": "notify_change", "fields": [["string", "cli_list"]]}')
        a = Reader(r.packets()[0])
        self.assertEqual((a.kind, a.command, a.fields(["string"])), ("notify", "notify_change", ["cli_list"]))


class ComputersByUid(Base):
    def test_a_clone_restart_registers_with_reassign_and_keeps_the_grants(self):
        r, j = server()
        register(j, r, uid="old")
        ask(j, r, request("grant", ("m", {}), ("s", "G1")))
        ask(j, r, request("grant", ("m", {}), ("s", "G2")))
        j.command({"send": "clone"})
        # The restarted service on a new connection, under a new uid.
        r2, j2 = server()
        a = Reader(register(j2, r2, uid="new", clients=["G1", "G2"], reassign=True)[0])
        self.assertEqual(a.fields(["bool?", "set?", "map?", "bool?"]), [True, ["G1", "G2"], {}, True])
        old, new = relay_jox.computers.get("old"), relay_jox.computers.get("new")
        self.assertEqual((old["grants"], old["reassigned"]), (["G1", "G2"], 0))
        self.assertEqual((new["grants"], new["reassigned"], new["registrations"]), (["G1", "G2"], 1, 1))
        self.assertEqual(new["info"], {"name": "mini"})
        logged = r2.events("jox-computer")[-1]
        self.assertEqual((logged["uid"], logged["grants"]), ("new", ["G1", "G2"]))

    def test_data_reaches_the_registered_computer(self):
        for command, from_client in (("data_2_srv", True), ("data_2_cli", False)):
            relay_jox.forget()
            ra, a = server()
            rb, b = server(channel=8)
            register(a, ra, uid="uid-A")
            register(b, rb, uid="uid-B", channel=8)
            msg, extra = pack(("s", "connect")), pack(("s", "e"))
            ask(a, ra, request(command, ("n", extra), ("n", msg), ("s", "uid-B")))
            ask(a, ra, request(command, ("n", b""), ("n", msg), ("s", "uid-nobody")))
            got = rb.packets(8)[1:]
            self.assertEqual(len(got), 1, command)
            p = w.Packet(got[0])
            source = "peer-1" if from_client else "uid-A"
            self.assertEqual((p.pop_string(), p.pop_bool(), p.pop_string()), ("data", from_client, source))
            body, info = relay_jox.pop_netbuf(p), w.Packet(relay_jox.pop_netbuf(p)).pop_map()
            self.assertEqual((body, relay_jox.pop_netbuf(p), bytes(p.data)), (msg, extra, b""))
            self.assertEqual(info["co_id"], b"uid-A")
            self.assertEqual([x["id"] for x in ra.events("jox-unrelayed")], ["uid-nobody"])

    def test_a_set_line_reaches_later_connections(self):
        r, j = server()
        relay_jox.command_all('{"set": {"grid_id": "G9", "pings_unanswered": true}}')
        r2, j2 = server()
        for rec, jox in ((r, j), (r2, j2)):
            self.assertEqual(Reader(ask(jox, rec, PROTOCOL)[0]).fields(["string"]), ["G9"])
            self.assertEqual(ask(jox, rec, request("ping")), [])
        relay_jox.command_all('{"report": true}')
        with self.assertRaises(ValueError):
            relay_jox.command_all('["not", "a step"]')

    def test_without_a_server_key_only_replies_answer(self):
        r = Recorder()
        j = Jox({"jox": {"replies": {"ping": "ok"}}}, r.log, r.send, r)
        j.opened(3)
        self.assertEqual(len(ask(j, r, request("ping"))), 1)
        self.assertEqual(ask(j, r, REGISTER), [])
        self.assertEqual(r.events("jox-computer"), [])


class ClientBridge(Base):
    """Operators' control channels reach a computer's through the relay."""

    def setUp(self):
        super().setUp()
        self.rb, self.b = server(channel=8)
        register(self.b, self.rb, uid="uid-B", channel=8)
        ask(self.b, self.rb, PROTOCOL, 8)

    def operator(self, cfg=None, user="anna", versions="1-6,9"):
        r, j = server(cfg)
        ask(j, r, request("login", ("s", "relay"), ("s", user), ("s", "pw")))
        ask(j, r, request("protocol", ("s", "linux"), ("s", "1.0"), ("s", versions), ("s", "1-24")))
        return r, j

    def to_b(self, j, r, msg=pack(("s", "connect"))):
        before = len(self.rb.packets(8))
        ask(j, r, request("data_2_srv", ("n", pack(("s", "e"))), ("n", msg), ("s", "uid-B")))
        return self.rb.packets(8)[before:]

    @staticmethod
    def data(packet):
        p = w.Packet(packet)
        head = (p.pop_string(), p.pop_bool(), p.pop_string())
        body, info = relay_jox.pop_netbuf(p), w.Packet(relay_jox.pop_netbuf(p)).pop_map()
        return head, body, {k: v.decode() for k, v in info.items()}, relay_jox.pop_netbuf(p)

    def test_messages_carry_the_senders_peer_and_info_and_replies_return(self):
        rows = [
            ({}, {"co_id": "anna", "username": "anna", "address": "", "client_version": "1-6,9"}),
            ({"bridge": {"no_co_id": True}}, {"username": "anna", "address": "", "client_version": "1-6,9"}),
            ({"bridge": {"client_version": "1-5,7-8", "co_id": "C7"}},
             {"co_id": "C7", "username": "anna", "address": "", "client_version": "1-5,7-8"}),
        ]
        for cfg, info in rows:
            ra, a = self.operator(cfg)
            got = self.to_b(a, ra)
            self.assertEqual(len(got), 1, cfg)
            head, body, seen, extra = self.data(got[0])
            self.assertEqual(head[:2], ("data", True), cfg)
            self.assertTrue(head[2].startswith("peer-"), head)
            self.assertEqual((body, seen, extra), (pack(("s", "connect")), info, pack(("s", "e"))), cfg)
            reply = pack(("s", "getcode"))
            ask(self.b, self.rb, request("data_2_cli", ("n", b""), ("n", reply), ("s", head[2])), 8)
            back = ra.packets(3)[-1]
            head2, body2, seen2, _ = self.data(back)
            self.assertEqual((head2, body2, seen2), (("data", False, "uid-B"), reply,
                                                     {"co_id": "uid-B", "client_version": "1-9"}), cfg)

    def test_each_sender_has_its_peer_unless_one_is_shared(self):
        for shared in (None, "peer-X"):
            relay_jox.forget()
            self.setUp()
            cfg = {"bridge": {"same_peer": shared}} if shared else None
            (r1, a1), (r2, a2) = self.operator(cfg, "anna"), self.operator(cfg, "bob")
            p1, p2 = self.data(self.to_b(a1, r1)[0])[0][2], self.data(self.to_b(a2, r2)[0])[0][2]
            self.assertEqual(p1 == p2, shared is not None, (p1, p2))
            ask(self.b, self.rb, request("data_2_cli", ("n", b""), ("n", pack(("s", "x"))), ("s", p1)), 8)
            # A shared peer id answers the sender that spoke last.
            self.assertEqual((len(r1.packets(3)), len(r2.packets(3))), (3, 2) if shared is None else (2, 3))

    def test_requests_reach_the_computer_as_rpc2_and_the_reply_returns(self):
        ra, a = self.operator()
        args = pack(("m", {"password": "x"}), ("s", "1-9"), ("s", "exec"))
        before = len(self.rb.packets(8))
        ask(a, ra, pack(("raw", args), ("s", "auth"), ("u", 77), ("s", "uid-B"), ("s", "rpc2_to")))
        got = self.rb.packets(8)[before:]
        self.assertEqual(len(got), 1)
        p = w.Packet(got[0])
        kind, ours, stream = p.pop_string(), p.pop_unsigned(), p.pop_string()
        info, command = p.pop_map(), p.pop_string()
        self.assertEqual((kind, stream, info["co_id"], command, bytes(p.data)), ("rpc2", "peer-1", b"anna", "auth", args))
        ask(self.b, self.rb, pack(("raw", b"payload"), ("i", 1), ("u", ours), ("s", "rpc2")), 8)
        back = w.Packet(ra.packets(3)[-1])
        self.assertEqual((back.pop_string(), back.pop_unsigned(), back.pop_signed(), bytes(back.data)),
                         ("rpc2", 77, 1, b"payload"))
        # A reply nobody waits for, and a request to nobody, go nowhere.
        ask(self.b, self.rb, pack(("i", 0), ("u", ours), ("s", "rpc2")), 8)
        ask(a, ra, pack(("s", "auth"), ("u", 1), ("s", "uid-nobody"), ("s", "rpc2_to")))
        self.assertEqual([x["id"] for x in ra.events("jox-unrelayed")], ["uid-nobody"])
        self.assertEqual([x["id"] for x in self.rb.events("jox-unrelayed")], [ours])

    def test_program_and_icon_requests_stream_on_the_named_programs_channel(self):
        class Downloads:
            programs, steps = [5], []

            def command(self, step, channel):
                self.steps.append((step, channel))
        downloads = Downloads()
        self.b.downloads = downloads
        ask(self.b, self.rb, request("programs_start_2", ("s", "peer-1"), ("s", "light.bin"), ("m", {}), ("i", 5)), 8)
        ask(self.b, self.rb, request("get_icon", ("s", "icon.png"), ("i", 5)), 8)
        ask(self.b, self.rb, request("get_icon", ("s", "icon.png"), ("i", 6)), 8)
        self.assertEqual(downloads.steps, [({"file": "light.bin", "id": "light.bin"}, 5),
                                           ({"file": "icon.png", "id": "icon.png"}, 5)])
        self.assertEqual([x["programs"] for x in self.rb.events("jox-no-programs")], [6])


class ThroughTheRelay(unittest.TestCase):
    """The server inside the relay process: a channel opened over a plain
    connection and a control line on standard input."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        path = os.path.join(self.dir.name, "scenario.json")
        with open(path, "w") as f:
            json.dump({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
                       "jox": {"server": {"ping_interval": 11}}}, f)
        self.log = os.path.join(self.dir.name, "relay.jsonl")
        here = os.path.dirname(os.path.abspath(__file__))
        self.relay = subprocess.Popen([sys.executable, os.path.join(here, "relay_sim.py"), path, self.log],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port = int(self.relay.stdout.readline().split()[1])
        self.s = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.s.sendall(b"MUXV2 / HTTP/1.0\r\n\r\n")
        self.buf = b""
        while b"\r\n\r\n" not in self.buf:
            self.buf += self.s.recv(4096)
        self.buf = self.buf.split(b"\r\n\r\n", 1)[1]
        opening = w.Packet().push_bool(False).push_string("QEL_JOX").push_signed(4).push_string("open")
        self.s.sendall(w.frame(0, opening.bytes()))
        self.packets = b""

    def tearDown(self):
        self.s.close()
        self.relay.stdin.close()
        self.relay.wait(10)
        self.relay.stdout.close()
        self.dir.cleanup()

    def next_answer(self):
        """The next control packet on channel 4 (socket time-out 10 s)."""
        while True:
            got = w.take_packet(self.packets)
            if got is not None:
                packet, self.packets = got
                return Reader(packet)
            frame = w.take_frame(self.buf)
            if frame is None:
                chunk = self.s.recv(65536)
                self.assertTrue(chunk, "the relay closed the connection")
                self.buf += chunk
                continue
            channel, payload, self.buf = frame
            if channel == 4:
                self.packets += payload

    def test_protocol_register_and_a_control_line(self):
        self.s.sendall(w.frame(4, w.packetize(PROTOCOL)))
        a = self.next_answer()
        reading = ["string", "string", "string", "string", "string", "list", "string", "int"]
        self.assertEqual((a.command, a.fields(reading)),
                         ("protocol", ["G1", "1-24", "1-30", "Grid One", "", [], "127.0.0.1", 11]))
        self.s.sendall(w.frame(4, w.packetize(REGISTER)))
        self.assertEqual(self.next_answer().command, "register")
        self.relay.stdin.write('jox {"send": "reconnect", "delay": 4, "uid": "uid-A"}\n')
        self.relay.stdin.flush()
        a = self.next_answer()
        self.assertEqual((a.kind, a.command, a.fields(["int"])), ("notify", "reconnect", [4]))
        deadline = time.monotonic() + 10
        while '"event": "jox-command"' not in open(self.log).read():
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)


if __name__ == "__main__":
    unittest.main()
