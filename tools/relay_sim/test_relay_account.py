"""The control server's remote-access account: the login check and the
session token it pushes, the computer search with its options, paging and
totals, has_access, and the drop and slow-answer knobs, read back as the
computer reads them."""
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay_account  # noqa: E402
from test_relay_jox_server import Base, Reader, ask, request, server  # noqa: E402


def login(user, password):
    return request("login", ("s", "relay"), ("s", user), ("s", password))


def list_srv(**options):
    return request("get_list_srv", ("m", options))


def page(packets):
    a = Reader(packets[0])
    servers, _extra, offset, total = a.fields(["maplist", "map", "u64?", "u64?"])
    return [s["co_id"] for s in servers], offset, total


ACCOUNT = {"user": "ann@example", "password": "pw", "web_session": "sess-1", "computers": 25}


class Login(Base):
    def test_the_account_login_and_its_session_token(self):
        rows = [
            ("ann@example", "pw", "ok"),
            ("ann@example", "wrong", "error"),
            ("bob@example", "pw", "error"),
        ]
        for user, password, kind in rows:
            r, j = server({"account": dict(ACCOUNT)})
            got = [Reader(p) for p in ask(j, r, login(user, password))]
            self.assertEqual((got[0].kind, got[0].command), (kind, "login"), (user, password))
            if kind == "error":
                self.assertEqual(got[0].fields(["string?", "string?"]),
                                 ["login", "Invalid user name or password."])
                self.assertEqual(len(got), 1)
                continue
            self.assertEqual((got[1].kind, got[1].command), ("notify", "domain_data"))
            self.assertEqual(got[1].fields(["map"]), [{"light::web_session": "sess-1"}])
            self.assertNotIn("pw", str(r.lines), "the password is logged by its length only")

    def test_the_next_logins_are_dropped_unanswered(self):
        r, j = server({"account": dict(ACCOUNT, drop_after_login=2)})
        for killed, answered in ((1, 0), (2, 0), (2, 2)):
            got = ask(j, r, login("ann@example", "pw"))
            self.assertEqual((r.killed, len(got)), (killed, answered))


class Search(Base):
    def test_options_pages_and_totals(self):
        c = {"computers": [
            {"co_id": "a", "description": "Lab B", "addr": "10.0.0.1", "tags": "x", "last_used": "true"},
            {"co_id": "b", "description": "office", "addr": "10.1.0.1", "tags": "lab", "last_used": ""},
            {"co_id": "c", "description": "lab A", "addr": "10.0.0.2", "tags": "", "last_used": "true"},
            {"co_id": "d", "description": "home", "addr": "192.168.0.9", "tags": ""},
        ]}
        rows = [
            ("last used, stored order", {"last_used": "true"}, (["a", "c"], 0, 2)),
            ("last used, second page", {"last_used": "true", "limits": "true", "limits_from": "1",
                                        "limits_count": "10"}, (["c"], 1, 2)),
            ("text in description or tags, by description",
             {"simple_search": "true", "search": "LAB", "limits": "true", "limits_from": "0",
              "limits_count": "10"}, (["c", "a", "b"], 0, 3)),
            ("address", {"simple_search": "true", "search": "192.168"}, (["d"], 0, 1)),
            ("a page of two", {"simple_search": "true", "search": "lab", "limits": "true", "limits_from": "1",
                               "limits_count": "2"}, (["a", "b"], 1, 3)),
            ("the count request", {"simple_search": "true", "search": "*", "limits": "true", "limits_from": "0",
                                   "limits_count": "0", "noorder": "true"}, ([], 0, 4)),
            ("all, stored order", {"simple_search": "true", "search": "*", "noorder": "true"},
             (["a", "b", "c", "d"], 0, 4)),
            ("no search kind", {}, ([], 0, 0)),
            ("a bad limit reads as zero", {"simple_search": "true", "search": "*", "limits": "true",
                                           "limits_from": "x", "limits_count": "-3"}, ([], 0, 4)),
        ]
        r, j = server({"account": c})
        for what, options, want in rows:
            self.assertEqual(page(ask(j, r, list_srv(**options))), want, what)

    def test_generated_computers_and_their_records(self):
        r, j = server({"account": {"computers": 25}})
        ids, _, total = page(ask(j, r, list_srv(last_used="true")))
        self.assertEqual((ids, total), (["c1", "c2", "c3"], 3))
        r, j = server({"account": {"computers": 25, "last_used": 10}})
        self.assertEqual(page(ask(j, r, list_srv(last_used="true")))[2], 10)
        first = Reader(ask(j, r, list_srv(simple_search="true", search="lab-7"))[0]).fields(["maplist"])[0]
        self.assertEqual(first, [{"co_id": "c7", "description": "lab-7", "addr": "10.0.0.7", "status": "online",
                                  "tags": "t1"}])

    def test_has_access_by_the_accounts_own_ids(self):
        for this, want in [(["c3", "c4"], [True, ["c3", "c4"]]), (None, [False])]:
            account = {"computers": 4} if this is None else {"computers": 4, "this": this}
            r, j = server({"account": account})
            a = Reader(ask(j, r, request("has_access", ("s", "uid-A")))[0])
            self.assertEqual(a.fields(["bool", "set?"]), want)


class Slow(Base):
    def test_a_slow_answer_comes_later_and_others_go_first(self):
        r, j = server({"account": {"computers": 3, "slow": {"get_list_srv": 0.3}}})
        done = threading.Event()
        original = j.send

        def send(channel, payload):
            original(channel, payload)
            done.set()

        j.send = send
        start = time.monotonic()
        self.assertEqual(ask(j, r, list_srv(last_used="true")), [])
        self.assertEqual(Reader(ask(j, r, request("has_access", ("s", "u")))[0]).command, "has_access")
        done.clear()
        self.assertTrue(done.wait(5))
        self.assertGreaterEqual(time.monotonic() - start, 0.3)
        self.assertEqual(Reader(r.packets(3)[-1]).command, "get_list_srv")
        self.assertEqual(r.events("account-slow")[0]["command"], "get_list_srv")


if __name__ == "__main__":
    unittest.main()
