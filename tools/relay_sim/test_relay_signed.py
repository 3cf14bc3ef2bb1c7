"""The stand-in relay's program server: signed packages read back as the
computer reads them (parts, references to reported parts, the knobs), the
program and upgrade lists, and the signed form of "programs_start_2"."""
import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mirn_wire as w  # noqa: E402
import relay_jox  # noqa: E402
import relay_signed  # noqa: E402
from test_relay_jox_server import Reader, ask, pack, request, server  # noqa: E402


def netbuf(p):
    return relay_jox.pop_netbuf(p)


def read_package(data):
    """(type, digest, [(inline, bytes or md5, no_cache)]) in the computer's
    reading order."""
    p = w.Packet(data)
    ext = w.Packet(netbuf(p))
    netbuf(ext)
    sig_type = ext.pop_signed()
    digest = bytes(p.pop_bytes())
    parts = []
    for _ in range(p.pop_unsigned()):
        inline = p.pop_bool()
        body = netbuf(p) if inline else bytes(p.pop_bytes())
        netbuf(p)
        parts.append((inline, bytes(body), p.pop_bool()))
    assert not p.data, "bytes left after the parts"
    return sig_type, digest, parts


def packed_set(items):
    return pack(*[("s", i) for i in sorted(items, reverse=True)], ("u", len(items)))


BODY = b"".join(hashlib.sha512(bytes([i])).digest() for i in range(160))
QUARTERS = [BODY[i:i + len(BODY) // 4] for i in range(0, len(BODY), len(BODY) // 4)]


class Packages(unittest.TestCase):
    def test_parts_reported_by_the_computer_go_as_references(self):
        reported = {hashlib.md5(q).digest() for q in QUARTERS[:3]}
        data, info = relay_signed.package(BODY, reported, 4)
        sig_type, digest, parts = read_package(data)
        self.assertEqual((sig_type, digest), (1, hashlib.sha512(BODY).digest()))
        self.assertEqual(parts, [(False, hashlib.md5(q).digest(), False) for q in QUARTERS[:3]]
                         + [(True, QUARTERS[3], False)])
        self.assertEqual((info["inline"], info["referenced"]), (1, 3))

    def test_knobs(self):
        md5 = [hashlib.md5(q).digest() for q in QUARTERS]
        rows = [
            ([{"type": 0}], 0, hashlib.sha512(BODY).digest(), [True] * 4, [False] * 4),
            ([{"type": 7}], 7, hashlib.sha512(BODY).digest(), [True] * 4, [False] * 4),
            (["wrong_digest"], 1, hashlib.sha512(b"other bytes").digest(), [True] * 4, [False] * 4),
            (["uncached_ref"], 1, hashlib.sha512(BODY).digest(), [True, True, True, False], [False] * 4),
            (["no_cache"], 1, hashlib.sha512(BODY).digest(), [True] * 4, [True] * 4),
        ]
        for knobs, sig_type, digest, inline, no_cache in rows:
            with self.subTest(knobs=knobs):
                got_type, got_digest, parts = read_package(relay_signed.package(BODY, set(), 4, knobs)[0])
                self.assertEqual((got_type, got_digest), (sig_type, digest))
                self.assertEqual([p[0] for p in parts], inline)
                self.assertEqual([p[2] for p in parts], no_cache)
                self.assertEqual(parts[3][1], QUARTERS[3] if inline[3] else md5[3])

    def test_all_inline_ignores_the_report(self):
        reported = {hashlib.md5(q).digest() for q in QUARTERS}
        _, _, parts = read_package(relay_signed.package(BODY, reported, 4, ["all_inline"])[0])
        self.assertEqual([p[1] for p in parts], QUARTERS)

    def test_reported_set_read_from_the_query(self):
        md5 = [hashlib.md5(q).digest() for q in QUARTERS[:2]]
        text = packed_set(md5).decode("utf-8", "surrogateescape")
        self.assertEqual(relay_signed.reported_md5({"my_md5": text}), set(md5))
        self.assertEqual(relay_signed.reported_md5({}), set())
        self.assertEqual(relay_signed.reported_md5({"my_md5": "\x05"}), set())

    def test_an_unsigned_query_gets_the_file_as_it_is(self):
        self.assertEqual(relay_signed.for_request({}, "f", BODY, {}, lambda **e: None), BODY)


class Lists(unittest.TestCase):
    def setUp(self):
        relay_jox.forget()

    def list_answer(self, cfg, name, tag):
        r, j = server(cfg)
        got = ask(j, r, request("programs_list_2", ("s", tag), ("m", {"name": name})))
        reader = Reader(got[-1])
        return reader.fields(["maplist", "map?", "string?"])

    def test_programs_by_name_echo_the_tag_and_upgrades_answer_an_untagged_list(self):
        cfg = {"programs": {"Viewer": [{"name": "Viewer", "file_name": "v.bin"}]},
               "program_info": {"cmdline": "-v"},
               "upgrades": [{"name": "Connection Tester", "file_name": "t.bin"}]}
        rows = [
            ("Viewer", "c1", [{"name": "Viewer", "file_name": "v.bin"}], "c1"),
            ("Other", "c1", [], "c1"),
            ("Viewer", "", [{"name": "Connection Tester", "file_name": "t.bin"}], ""),
        ]
        for name, tag, programs, custom in rows:
            with self.subTest(name=name, tag=tag):
                self.assertEqual(self.list_answer(cfg, name, tag), [programs, {"cmdline": "-v"}, custom])


class SignedStart(unittest.TestCase):
    def setUp(self):
        relay_jox.forget()

    def test_a_signed_format_query_streams_the_package(self):
        class Downloads:
            programs, steps = [5], []

            def command(self, step, channel):
                self.steps.append((step, channel))
        r, j = server({"signed": {"parts": 4, "knobs": {"v.bin": [{"type": 7}]}}})
        j.downloads = Downloads()
        reported = packed_set([hashlib.md5(QUARTERS[0]).digest()]).decode("utf-8", "surrogateescape")
        query = {"use_signed_format": "3", "my_md5": reported}
        ask(j, r, request("programs_start_2", ("s", "c1"), ("s", "v.bin"), ("m", {}), ("i", 5)))
        r2 = w.Packet()
        r2.push_map({k.encode(): v.encode("utf-8", "surrogateescape") for k, v in query.items()})
        ask(j, r, pack(("s", "c1"), ("s", "v.bin"), ("raw", r2.bytes()), ("i", 5), ("s", "programs_start_2")))
        plain, signed = j.downloads.steps
        self.assertNotIn("transform", plain[0])
        sig_type, _, parts = read_package(signed[0]["transform"](BODY))
        self.assertEqual(sig_type, 7)
        self.assertEqual([p[0] for p in parts], [False, True, True, True])
        self.assertEqual(r.events("programs-signed")[0]["referenced"], 1)


if __name__ == "__main__":
    unittest.main()
