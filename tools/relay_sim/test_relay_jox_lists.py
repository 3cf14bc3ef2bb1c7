"""The control server's people and lists: clients made by grant tokens,
the client list in its new and old forms, the account's computers and
tokens, and the pushes after a registration or a change of the grants,
read back as the computer reads them."""
import base64
import os
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mirn_wire as w  # noqa: E402
import relay_jox_lists  # noqa: E402
from test_relay_jox_server import Base, Reader, ask, register, request, server  # noqa: E402


def grant_token(fields, url_safe=False):
    """A token as the computer's encoder writes it."""
    packed = w.Packet().push_map({k.encode(): v.encode() for k, v in fields.items()}).bytes()
    text = "z" + base64.b64encode(zlib.compress(packed)).decode()
    if url_safe:
        text = text.replace("+", ".").replace("/", "_").replace("=", "-")
    return text


ANNA = grant_token({"u": "anna", "f": "Anna A", "gid": "G1", "uid": "u1", "gcf": "Grid One", "s": "relay"})


def grant(token, options=None):
    return request("grant", ("m", dict(options or {}, no_notify="true")), ("s", token))


def cli_list(j, r):
    a = Reader(ask(j, r, request("get_list", ("set", ["cli_list"])))[0])
    name, entries = a.fields(["string", "maplist"])
    return name, entries


class Tokens(unittest.TestCase):
    def test_what_a_token_carries(self):
        rows = [
            (ANNA, "anna"),
            (" " + grant_token({"u": "bob", "f": "B"}, url_safe=True) + "\n", "bob"),
            ("G7", None),
            ("z not base64 !", None),
            ("z" + base64.b64encode(b"not zlib").decode(), None),
        ]
        for token, user in rows:
            info = relay_jox_lists.token_info(token)
            self.assertEqual(None if info is None else info.get("u"), user, token)


class Lists(Base):
    def test_a_grant_token_makes_a_client_that_the_client_list_carries(self):
        r, j = server({"grant_ids": {ANNA: "op-anna"}})
        register(j, r)
        bob = grant_token({"u": "bob", "f": "Bob B"})
        rows = [(grant(ANNA, {"description": "desk"}), "op-anna"), (grant(bob), "client-1"), (grant("G7"), "G7")]
        for packet, co_id in rows:
            a = Reader(ask(j, r, packet)[0])
            self.assertEqual((a.kind, a.command, a.fields(["string"])), ("ok", "grant", [co_id]))
        self.assertEqual(cli_list(j, r), ("cli_list", [
            {"co_id": "G7", "token": ""},
            {"co_id": "client-1", "token": "", "user": "bob", "fullname": "Bob B"},
            {"co_id": "op-anna", "token": "", "user": "anna", "fullname": "Anna A", "description": "desk"},
        ]))

    def test_client_records_in_the_new_and_the_old_form(self):
        clients = {"op1": {"user": "anna", "fullname": "Anna A", "description": "Anna's desk", "addr": "1.2.3.4"}}
        rows = [
            ({}, {"co_id": "op1", "token": "", "user": "anna", "fullname": "Anna A", "description": "Anna's desk",
                  "addr": "1.2.3.4"}),
            ({"old_lists": True}, {"co_id": "op1", "token": "", "description": "Anna's desk", "addr": "1.2.3.4"}),
        ]
        for extra, entry in rows:
            r, j = server(dict(extra, clients=clients))
            register(j, r)
            ask(j, r, request("update_grant_list", ("set", ["op1"])))
            self.assertEqual(cli_list(j, r), ("cli_list", [entry]), extra)
        r, j = server({"old_lists": True, "lists": {"cli_list": [{"co_id": "x", "user": "u", "fullname": "f"}]}})
        self.assertEqual(cli_list(j, r), ("cli_list", [{"co_id": "x"}]), "a scenario list is sent old too")

    def test_the_accounts_computers_and_tokens(self):
        r, j = server()
        register(j, r, uid="uid-B")
        register(j, r, uid="uid-A", channel=3)
        a = Reader(ask(j, r, request("get_list", ("set", ["srv_list", "token_list"])))[0])
        self.assertEqual(a.fields(["string", "maplist", "string", "maplist"]),
                         ["srv_list", [{"co_id": "uid-A", "name": "mini"}, {"co_id": "uid-B", "name": "mini"}],
                          "token_list", []])
        a = Reader(ask(j, r, request("request_new", ("i", 10000)))[0])
        token = a.fields(["string"])[0]
        a = Reader(ask(j, r, request("get_list", ("set", ["token_list"])))[0])
        self.assertEqual(a.fields(["string", "maplist"]), ["token_list", [{"token": token}]])
        r, j = server({"computers": [{"co_id": "pc9", "name": "Nine"}]})
        a = Reader(ask(j, r, request("get_list", ("set", ["srv_list"])))[0])
        self.assertEqual(a.fields(["string", "maplist"]), ["srv_list", [{"co_id": "pc9", "name": "Nine"}]])


class Pushes(Base):
    def test_a_change_of_the_grants_is_announced_when_asked(self):
        rows = [
            ({"announce": True}, grant(ANNA), [("ok", "grant"), ("notify", "notify_change")]),
            ({"announce": True}, request("update_grant_list", ("set", ["a"])),
             [("ok", "update_grant_list"), ("notify", "notify_change")]),
            ({"announce": True}, request("remove_grant_list", ("set", ["a"])),
             [("ok", "remove_grant_list"), ("notify", "notify_change")]),
            ({"announce": True, "knobs": {"grant": "error"}}, grant(ANNA), [("error", "grant")]),
            ({}, grant(ANNA), [("ok", "grant")]),
        ]
        for cfg, packet, answers in rows:
            relay_jox_lists.forget()
            r, j = server(cfg)
            register(j, r)
            got = [Reader(p) for p in ask(j, r, packet)]
            self.assertEqual([(a.kind, a.command) for a in got], answers, cfg)
            if len(got) > 1:
                self.assertEqual(got[1].fields(["string"]), ["cli_list"])

    def test_the_domain_settings_follow_every_registration(self):
        domain = {"allow_sleep": "1", "conf_protect": "1", "clean_connections": "1"}
        r, j = server({"domain": domain})
        for _ in range(2):
            got = [Reader(p) for p in register(j, r)]
            self.assertEqual([(a.kind, a.command) for a in got], [("ok", "register"), ("notify", "domain_data")])
            self.assertEqual(got[1].fields(["map"]), [domain])
        r, j = server()
        self.assertEqual(len(register(j, r)), 1, "no push without the key")


if __name__ == "__main__":
    unittest.main()
