// The HTTP tunnel and the WebSocket tunnel end to end: 4 MiB echoed through
// the stand-in relay's web side (tools/relay_web), direct and through the
// stand-in proxy (tools/http_proxy) with each of its schemes, and each fault
// knob of both stand-ins with its one outcome.
#include "net_e2e_support.h"

#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/net/http_connection.h>
#include <mirn-rpt/net/http_tunnel.h>
#include <mirn-rpt/net/syscert.h>
#include <mirn-rpt/net/wstun.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using mirn::refc_obj;
using net_e2e::child;
using net_e2e::provider;
using net_e2e::random_bytes;
using ssl_test::pki;
using ssl_test::recording_sink;

const char *const k_python = "/usr/bin/python3";

std::string local(int port) { return "127.0.0.1:" + std::to_string(port); }

child relay_web(std::vector<std::string> args)
{
    args.insert(args.begin(), MIRN_RELAY_WEB);
    args.insert(args.end(), {"--timeout", "60"});
    return child(k_python, args, "port ");
}

enum class path { httpt, wstun, wsstun };

class TunnelE2E : public net_test::counted {
protected:
    void SetUp() override
    {
        net_test::library();
        ASSERT_TRUE(pki::ec().ok());
        root = std::make_unique<ssl_test::system_root>(pki::ec().ca());
        std::filesystem::create_directories(root->dir() + "/etc");
        std::ofstream(root->dir() + "/etc/hosts") << "127.0.0.1 localhost\n";
        counted::SetUp();
    }
    void TearDown() override
    {
        counted::TearDown();
        root.reset();
    }

    refc_obj<recording_sink> open(path p, const std::string &relay, const std::string &proxy, bool strict = false,
                                  long long timeout_ms = 10000)
    {
        refc_obj<recording_sink> sink(new recording_sink);
        refc_obj<mirn::i_netmt_connect_sink> s(sink.get());
        refc_obj<mirn::httpt_auth_engine::i_httpt_password> password(new provider);
        const mirn::qexecutor e(mirn::scheduler_pool());
        switch (p) {
        case path::httpt:
            if (proxy.empty())
                mirn::httpt_netmt(e, timeout_ms, s, relay, relay, strict, anchors, password, {});
            else
                mirn::httpt_proxy_netmt(e, timeout_ms, s, relay, proxy, relay, strict, anchors, password, {});
            break;
        case path::wstun:
        case path::wsstun: {
            const bool secure = p == path::wsstun;
            if (proxy.empty())
                (secure ? mirn::wsstun_netmt : mirn::wstun_netmt)(e, timeout_ms, s, relay, strict, anchors, password, {});
            else
                (secure ? mirn::wsstun_proxy_netmt : mirn::wstun_proxy_netmt)(e, timeout_ms, s, relay, proxy, strict,
                                                                              anchors, password, {});
            break;
        }
        }
        return sink;
    }

    static void echo(const refc_obj<recording_sink> &sink, size_t size)
    {
        ASSERT_TRUE(sink->wait_outcome(20000));
        ASSERT_EQ(sink->connects, 1) << sink->failure;
        const std::string data = random_bytes(size);
        auto t = sink->current();
        for (size_t at = 0; at < data.size(); at += 65536) {
            mirn::netbuf b = mirn::netbuf::from_string(data.substr(at, 65536));
            t->send(b);
        }
        ASSERT_TRUE(sink->wait_bytes(data.size(), 60000));
        EXPECT_EQ(sink->errors, 0) << sink->error_text;
        EXPECT_TRUE(sink->received_text() == data) << sink->received_text().size() << " bytes back";
        t->disconnect();
        sink->wait_error();
    }

    std::unique_ptr<ssl_test::system_root> root;
    mirn::syscert_ctx anchors;
};

std::string leaf(const char *name, const char *ext) { return pki::ec().dir() + "/" + name + ext; }

TEST_F(TunnelE2E, FourMiBEchoThroughEveryTunnelDirectAndThroughTheProxy)
{
    struct echo_case {
        const char *name;
        path p;
        const char *auth; // nullptr: direct
        const char *leaf; // the relay's TLS leaf; nullptr: plain
        bool strict;
    };
    const echo_case cases[] = {
        {"HTTP tunnel direct", path::httpt, nullptr, nullptr, false},
        {"HTTP tunnel via proxy, Basic", path::httpt, "basic", nullptr, false},
        {"HTTP tunnel via proxy, Digest", path::httpt, "digest", nullptr, false},
        {"HTTP tunnel via proxy, NTLM", path::httpt, "ntlm", nullptr, false},
        {"WebSocket direct", path::wstun, nullptr, nullptr, false},
        {"WebSocket over strict TLS direct", path::wsstun, nullptr, "localhost", true},
        {"WebSocket over permissive TLS direct, self-signed", path::wsstun, nullptr, "selfsigned", false},
        {"WebSocket via proxy", path::wstun, "basic", nullptr, false},
        {"WebSocket over strict TLS via proxy", path::wsstun, "ntlm", "localhost", true},
        {"WebSocket over permissive TLS via proxy, self-signed", path::wsstun, "digest", "selfsigned", false},
    };
    for (const echo_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--get-length", "3000000"};
        if (c.leaf)
            args.insert(args.end(), {"--tls", leaf(c.leaf, ".pem"), leaf(c.leaf, ".key")});
        child relay = relay_web(args);
        ASSERT_GT(relay.port, 0);
        std::unique_ptr<child> proxy;
        if (c.auth) {
            proxy = std::make_unique<child>(
                MIRN_HTTP_PROXY,
                std::vector<std::string>{"--auth", c.auth, "--user", "alice", "--domain", "", "--timeout", "60"},
                "port ", "pr0xy pass");
            ASSERT_GT(proxy->port, 0);
        }
        echo(open(c.p, "localhost:" + std::to_string(relay.port), proxy ? local(proxy->port) : "", c.strict),
             4 << 20);
    }
    // Strict TLS refuses the self-signed leaf, direct and through the proxy.
    child relay = relay_web({"--tls", leaf("selfsigned", ".pem"), leaf("selfsigned", ".key")});
    child proxy(MIRN_HTTP_PROXY, {"--auth", "none", "--timeout", "60"}, "port ", "unused");
    for (const std::string &via : {std::string(), local(proxy.port)}) {
        refc_obj<recording_sink> sink = open(path::wsstun, "localhost:" + std::to_string(relay.port), via, true);
        ASSERT_TRUE(sink->wait_outcome(20000));
        EXPECT_NE(sink->failure.find("The certificate is not correctly signed by the trusted CA"), std::string::npos)
            << sink->failure;
    }
}

TEST_F(TunnelE2E, StrictTlsRunsInsideThePlainTunnelsToTheRelay)
{
    child peer(MIRN_TLS_PEER, {"127.0.0.1", "0", leaf("localhost", ".pem"), leaf("localhost", ".key")}, "port=");
    ASSERT_GT(peer.port, 0);
    child relay = relay_web({"--forward", local(peer.port), "--get-length", "100000"});
    ASSERT_GT(relay.port, 0);
    for (path p : {path::httpt, path::wstun}) {
        SCOPED_TRACE(p == path::httpt ? "HTTP tunnel" : "WebSocket");
        echo(open(p, "localhost:" + std::to_string(relay.port), "", true), 1 << 20);
    }
}

TEST_F(TunnelE2E, RelayKnobsGiveTheirOneOutcome)
{
    struct knob_case {
        const char *name;
        path p;
        std::vector<std::string> args;
        const char *failure;    // at connect; nullptr: connects
        const char *error;      // after connect, prefix; nullptr: the echo works
        const char *event;      // a line the relay must print
    };
    const knob_case cases[] = {
        {"first GET length 0", path::httpt, {"--get-length", "0"}, "httpt_finish_connect", nullptr, nullptr},
        {"small GET length", path::httpt, {"--get-length", "10240"}, nullptr, nullptr, nullptr},
        {"another Content-Type", path::httpt, {"--content-type", "text/html"}, "received", nullptr, nullptr},
        {"a Server field", path::httpt, {"--server-field", "Relay 1.0 -7-.relay.example"}, nullptr, nullptr, nullptr},
        {"bytes beyond the length", path::httpt, {"--beyond", "--get-length", "20000"}, nullptr, nullptr, nullptr},
        {"GET closed mid-body", path::httpt, {"--get-close"}, nullptr, "HTTP GET receiver broken: ", nullptr},
        {"POST answered early", path::httpt, {"--post-early"}, nullptr,
         "HTTP POST sender broke before all data was sent: HTTP POST sender broken: ", nullptr},
        {"masked, fragmented replies", path::wstun, {"--ws-mask", "--ws-fragment"}, nullptr, nullptr, nullptr},
        {"a ping", path::wstun, {"--ws-ping", "--ws-mask"}, nullptr, nullptr, "pong ok"},
        {"close", path::wstun, {"--ws-send", "close"}, nullptr, "received", nullptr},
        {"text", path::wstun, {"--ws-send", "text"}, nullptr, "received", nullptr},
        {"reserved bits", path::wstun, {"--ws-send", "rsv"}, nullptr, "received", nullptr},
        {"reserved opcode", path::wstun, {"--ws-send", "opcode"}, nullptr, "parse_websocket_frame", nullptr},
        {"fragmented control", path::wstun, {"--ws-send", "frag-control"}, nullptr, "parse_websocket_frame", nullptr},
        {"1048577-byte header", path::wstun, {"--ws-send", "huge"}, nullptr, "parse_websocket_frame", nullptr},
        {"wrong accept value", path::wstun, {"--ws-bad-accept"}, "wstun_finish_connect", nullptr, nullptr},
        {"200 for 101", path::wstun, {"--ws-200"}, "received", nullptr, nullptr},
    };
    for (const knob_case &c : cases) {
        SCOPED_TRACE(c.name);
        child relay = relay_web(c.args);
        ASSERT_GT(relay.port, 0);
        refc_obj<recording_sink> sink = open(c.p, local(relay.port), "");
        if (c.failure) {
            ASSERT_TRUE(sink->wait_outcome(20000));
            EXPECT_EQ(sink->connects, 0);
            EXPECT_EQ(sink->failure, c.failure);
            continue;
        }
        if (!c.error) {
            echo(sink, 60000);
            if (c.event) {
                EXPECT_TRUE(relay.wait_output(c.event));
            }
            continue;
        }
        ASSERT_TRUE(sink->wait_outcome(20000));
        ASSERT_EQ(sink->connects, 1) << sink->failure;
        mirn::netbuf b = mirn::netbuf::from_string(random_bytes(300000));
        if (auto t = sink->current()) // a fault sent at once may have ended it already
            t->send(b);
        ASSERT_TRUE(sink->wait_error(20000));
        EXPECT_EQ(sink->errors, 1);
        EXPECT_EQ(sink->error_text.rfind(c.error, 0), 0u) << sink->error_text;
    }
}

TEST_F(TunnelE2E, ProxyKnobsGiveTheirOneOutcome)
{
    struct knob_case {
        const char *name;
        const char *fault;
        const char *failure; // part of the failure text; nullptr: the tunnel works
    };
    const knob_case cases[] = {
        {"credentials refused", "refuse", "no more tries"},
        {"a 200 with a 5-byte body", "body5", nullptr},
        {"a redirect", "redirect", "received"},
        {"silence", "silence", "timeout"},
        {"one byte per 50 ms", "slow", nullptr},
        {"closed mid-header", "close-mid-header", ""},
        {"a header over 64 KiB", "huge-header", "/xstd/http/parse:HTTP header parse error"},
    };
    child relay = relay_web({"--get-length", "100000"});
    ASSERT_GT(relay.port, 0);
    for (const knob_case &c : cases) {
        SCOPED_TRACE(c.name);
        child proxy(MIRN_HTTP_PROXY, {"--auth", "basic", "--user", "alice", "--fault", c.fault, "--timeout", "60"},
                    "port ", "pr0xy pass");
        ASSERT_GT(proxy.port, 0);
        // The WebSocket goes through CONNECT, where every knob applies.
        refc_obj<recording_sink> sink = open(path::wstun, local(relay.port), local(proxy.port), false, 1000);
        if (!c.failure) {
            echo(sink, 100000);
            continue;
        }
        ASSERT_TRUE(sink->wait_outcome(20000));
        EXPECT_EQ(sink->connects, 0);
        EXPECT_EQ(sink->failures, 1);
        EXPECT_NE(sink->failure.find(c.failure), std::string::npos) << sink->failure;
    }
    // An upgrade answered 200 by a proxy met as the relay itself.
    child proxy(MIRN_HTTP_PROXY, {"--auth", "none", "--fault", "upgrade200", "--timeout", "60"}, "port ", "unused");
    refc_obj<recording_sink> sink = open(path::wstun, local(proxy.port), "");
    ASSERT_TRUE(sink->wait_outcome(20000));
    EXPECT_EQ(sink->failure, "received");
}

TEST_F(TunnelE2E, TheProxyRecordsTheTunnelsRequestsAndChallengesThePostProbe)
{
    const std::string record = root->dir() + "/requests.txt";
    // The relay's "Server" field names load-balancer numbers for later GETs
    // (third word) and POSTs (fourth word).
    child relay = relay_web({"--get-length", "100000", "--server-field", "Relay 1.0 -7-.r.example -9-.r.example"});
    child proxy(MIRN_HTTP_PROXY, {"--auth", "basic", "--user", "alice", "--record", record, "--timeout", "60"}, "port ",
                "pr0xy pass");
    ASSERT_GT(relay.port, 0);
    ASSERT_GT(proxy.port, 0);
    echo(open(path::httpt, local(relay.port), local(proxy.port)), 300000);
    std::ifstream in(record, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string all = s.str();
    const std::string target = "http://" + local(relay.port) + "/webaccess/69643d";
    // The first GET without credentials, then with them; POSTs start with
    // the empty probe once the proxy has asked for credentials.
    EXPECT_EQ(all.rfind("GET " + target, 0), 0u) << all.substr(0, 300);
    EXPECT_NE(all.find("Proxy-Authorization: Basic "), std::string::npos);
    EXPECT_NE(all.find("POST " + target), std::string::npos);
    EXPECT_NE(all.find("Content-Length: 0\r\n"), std::string::npos) << "the POST probe";
    EXPECT_EQ(all.find("Proxy-Authorization: Basic YWxpY2U6cHIweHkgcGFzcw==\r\nUser-Agent"), all.find("Proxy-Authorization"))
        << "alice's credentials, field order kept";
    std::vector<std::string> gets;
    size_t posts = 0;
    for (size_t start = 0, at = all.find("\r\n\r\n"); at != std::string::npos;
         start = at + 4, at = all.find("\r\n\r\n", start)) {
        const std::string r = all.substr(start, at + 4 - start);
        if (r.rfind("GET", 0) == 0)
            gets.push_back(r);
        if (r.rfind("POST", 0) == 0) {
            ++posts;
            EXPECT_NE(r.find("\r\nCookie: CPLBF=9\r\nHost: "), std::string::npos) << r;
        }
    }
    // The first GET twice (the challenge, the answer), then later ones.
    ASSERT_GT(gets.size(), 2u);
    for (size_t i = 0; i < gets.size(); ++i)
        EXPECT_EQ(gets[i].find("\r\nCookie: CPLBF=7\r\nHost: ") != std::string::npos, i >= 2) << gets[i];
    EXPECT_GT(posts, 0u);
}

} // namespace
