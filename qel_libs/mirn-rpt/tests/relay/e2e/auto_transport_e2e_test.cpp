// The automatic transport against the stand-in relay on 127.0.0.1: dead
// methods before a working one, the multiplexer handshake over what
// get_next hands out for each method, retry passes, and the last success
// tried first by the next object.
#include "relay_sim_support.h"

#include "../../net/e2e/net_e2e_support.h"
#include "../../net/net_test_support.h"
#include "../relay_test_support.h"
#include "../../support/temp_dir.h"

#include <mirn-rpt/data/process.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/connection_def.h>
#include <mirn-rpt/relay/rpt_mux.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using mirn::object;
using relay_e2e::relay_sim;
using ssl_test::pki;

// A port nobody listens on: bound once, then closed.
int refused_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

class AutoTransportE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("at-e2e");
        ASSERT_FALSE(root.empty());
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", root.c_str(), 1);
        unsetenv("http_proxy");
        unsetenv("https_proxy");
        // Strict methods dial "localhost" and check the relay's leaf
        // against the test CA as the only system anchor.
        ASSERT_TRUE(pki::ec().ok());
        std::filesystem::create_directories(root + "/etc/ssl/certs");
        std::ofstream(root + "/etc/ssl/certs/ca-certificates.crt") << pki::ec().ca();
        std::ofstream(root + "/etc/hosts") << "127.0.0.1 localhost\n";
        old_sleep = mirn::AutoTransport::g_sleep_us;
        old_random = mirn::AutoTransport::g_random;
    }
    void TearDown() override
    {
        mirn::AutoTransport::g_sleep_us = old_sleep;
        mirn::AutoTransport::g_random = old_random;
        unsetenv("QEL_SYSTEM_ROOT");
        setenv("HOME", old_home.c_str(), 1);
        mirn_test::remove_temp_dir(root);
    }
    // The relay's scenario with its TLS port on the test CA's localhost leaf.
    static std::string tls_scenario(const std::string &more = "")
    {
        const std::string leaf = pki::ec().dir() + "/localhost";
        return "{\"outer_tls\": {\"cert\": \"" + leaf + ".pem\", \"key\": \"" + leaf + ".key\"}" + more + "}";
    }
    // get_next into a new multiplexer, then its handshake with the relay.
    bool reach_relay(mirn::AutoTransport &at, std::string *type, std::string *description,
                     mirn::string_map *info)
    {
        object<mirn::rptMux> mux(new mirn::rptMux(object<mirn::rptMuxSink>(new relay_e2e::mux_sink), "relay.test",
                                                  "relay.test", "", "", 1, "Qel Light"));
        object<rptTransport> tr = at.get_next(object<rptTransportSink>(mux), false, 10, type, description, info);
        if (!tr.raw())
            return false;
        bool ok = true;
        try {
            mux->start_and_wait(tr, 10, mirn::at_ssl_strict);
        } catch (const mirn::exception &) {
            ok = false;
        }
        mux->disconnect();
        return ok;
    }
    static void collect(void *ctx, std::string line) { static_cast<std::vector<std::string> *>(ctx)->push_back(line); }
    std::string root, old_home;
    void (*old_sleep)(uint32_t) = nullptr;
    uint32_t (*old_random)() = nullptr;
};

TEST_F(AutoTransportE2E, DeadMethodsFirstThenTheRelayAndReuse)
{
    relay_sim relay(root, "{}");
    ASSERT_GT(relay.port, 0);
    const int dead = refused_port();
    const std::string connect = "127.0.0.1:" + std::to_string(dead) + "," + std::to_string(relay.port);
    std::string last;
    std::vector<std::string> lines;
    std::string type, description;
    mirn::string_map info{{"kept", "1"}};
    {
        // The proxy method has no proxy and fails before its line.
        mirn::AutoTransport at({{"connect", connect}, {"force", "wstun-proxy direct"}, {"mtu", "1200"}}, last, {},
                               "e2e");
        at.set_report(collect, &lines);
        ASSERT_TRUE(reach_relay(at, &type, &description, &info));
        EXPECT_EQ(at.next_method(), 3);
    }
    const std::vector<std::string> want = {"TCP connection to 127.0.0.1:" + std::to_string(dead) + " (999)",
                                           "TCP connection to 127.0.0.1:" + std::to_string(relay.port) + " (998)"};
    EXPECT_EQ(lines, want);
    EXPECT_EQ(type, "direct");
    EXPECT_EQ(description, want.back());
    EXPECT_EQ(info, (mirn::string_map{{"kept", "1"}, {"force", "direct"}, {"mtu", "1200"}}));
    ASSERT_FALSE(last.empty());

    // The next object starts with what worked.
    lines.clear();
    mirn::AutoTransport again({{"connect", connect}}, last, {}, "e2e");
    again.set_report(collect, &lines);
    ASSERT_TRUE(reach_relay(again, &type, &description, nullptr));
    EXPECT_EQ(lines, (std::vector<std::string>{"TCP connection to 127.0.0.1:" + std::to_string(relay.port) + " (9999)"}));
}

TEST_F(AutoTransportE2E, ClosingListenerAndRefusedDestinationBeforeTheRelaysTls)
{
    relay_sim relay(root, tls_scenario());
    ASSERT_GT(relay.tls_port, 0);
    const std::string port = std::to_string(relay.tls_port);
    // The first destination accepts and closes at once on the relay's port
    // number; nothing listens on the second.
    net_e2e::child closing(MIRN_TCP_PEER, {"reset", "127.0.0.2", port}, "port=");
    ASSERT_EQ(closing.port, relay.tls_port);
    mirn::AutoTransport::g_random = [] { return 1u; }; // keeps the additional order
    std::string last, description;
    std::vector<std::string> lines;
    mirn::AutoTransport at({{"connect", "127.0.0.2:" + port},
                            {"additional", "127.0.0.3 127.0.0.1"},
                            {"force", "wstun-proxy https-direct"},
                            {"noreadopt", "1"}},
                           last, {}, "e2e");
    at.set_report(collect, &lines);
    ASSERT_TRUE(reach_relay(at, nullptr, &description, nullptr));
    // The three proxy entries fail before their lines.
    const std::vector<std::string> want = {"SSL (permissive) connection to 127.0.0.2:" + port + " (997)",
                                           "SSL (permissive) connection to 127.0.0.3:" + port + " (996)",
                                           "SSL (permissive) connection to 127.0.0.1:" + port + " (995)"};
    EXPECT_EQ(lines, want);
    EXPECT_EQ(description, want.back());
    EXPECT_EQ(at.next_method(), 6);
    EXPECT_EQ(mirn::unpack_cmd(last).args.at(0), "127.0.0.1");
}

TEST_F(AutoTransportE2E, RelayStartedDuringThePauseIsReachedByTheRetryPass)
{
    static std::string scenario_dir;
    static std::string scenario;
    static std::unique_ptr<relay_sim> late;
    const int port = refused_port();
    scenario_dir = root;
    scenario = "{\"port\": " + std::to_string(port) + "}";
    // The pause between the passes starts the relay where the list dials.
    mirn::AutoTransport::g_sleep_us = [](uint32_t) { late = std::make_unique<relay_sim>(scenario_dir, scenario); };
    relay_test::log_capture log;
    std::string last;
    std::vector<std::string> lines;
    mirn::AutoTransport at({{"connect", "127.0.0.1:" + std::to_string(port)},
                            {"force", "direct"},
                            {"retry", "2"},
                            {"retry_interval", "30"},
                            {"noreadopt", "1"}},
                           last, {}, "e2e");
    at.set_report(collect, &lines);
    const bool reached = reach_relay(at, nullptr, nullptr, nullptr);
    ASSERT_TRUE(late);
    EXPECT_EQ(late->port, port);
    EXPECT_TRUE(reached);
    const std::string line = "TCP connection to 127.0.0.1:" + std::to_string(port) + " (1000)";
    EXPECT_EQ(lines, (std::vector<std::string>{line, line}));
    EXPECT_TRUE(log.has("retries left: 2"));
    EXPECT_TRUE(log.has("sleeping between retries: 30 secs..."));
    EXPECT_FALSE(log.has("retries left: 1"));
    EXPECT_EQ(at.retry_count(), 1);
    late.reset();
}

TEST_F(AutoTransportE2E, NoRelayGivesUpAfterTheLastPass)
{
    // An unreadable last success is passed over.
    std::string last = "stale";
    mirn::AutoTransport::g_sleep_us = [](uint32_t) {};
    mirn::AutoTransport at({{"connect", "127.0.0.1:" + std::to_string(refused_port())}, {"force", "direct"},
                            {"retry", "1"}, {"retry_interval", "1"}, {"noreadopt", "1"}},
                           last, {}, "e2e");
    std::vector<std::string> lines;
    at.set_report(collect, &lines);
    relay_test::log_capture log;
    try {
        at.get_next({}, false, 5, nullptr, nullptr, nullptr);
        ADD_FAILURE();
    } catch (const mirn::exception &e) {
        EXPECT_EQ(std::string(e.description()), "Could not find any working transport");
    }
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_TRUE(log.has("no working transport found"));
    EXPECT_TRUE(last.empty());
    EXPECT_THROW(at.get_next({}, false, 5, nullptr, nullptr, nullptr), mirn::exception);
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(AutoTransportE2E, EachMethodForcedAloneReachesTheRelay)
{
    relay_sim relay(root, tls_scenario());
    ASSERT_GT(relay.port, 0);
    ASSERT_GT(relay.tls_port, 0);
    const std::string plain = "127.0.0.1:" + std::to_string(relay.port);
    const std::string tls = "127.0.0.1:" + std::to_string(relay.tls_port);
    // Three fronts: plain to the relay's plain port, plain to its TLS port
    // (strict tunnels carry a verified TLS session inside), and TLS itself.
    net_e2e::child web("/usr/bin/python3", {MIRN_RELAY_WEB, "--forward", plain, "--timeout", "60"}, "port ");
    ASSERT_GT(web.port, 0);
    net_e2e::child web_inner("/usr/bin/python3", {MIRN_RELAY_WEB, "--forward", tls, "--timeout", "60"}, "port ");
    ASSERT_GT(web_inner.port, 0);
    const std::string leaf = pki::ec().dir() + "/localhost";
    net_e2e::child web_tls("/usr/bin/python3",
                           {MIRN_RELAY_WEB, "--tls", leaf + ".pem", leaf + ".key", "--forward", plain, "--timeout",
                            "60"},
                           "port ");
    ASSERT_GT(web_tls.port, 0);
    net_e2e::child proxy(MIRN_HTTP_PROXY, {"--auth", "basic", "--user", "alice", "--timeout", "60"}, "port ",
                         "pr0xy pass");
    ASSERT_GT(proxy.port, 0);
    const std::string front = "localhost:" + std::to_string(web.port);
    const std::string inner = "localhost:" + std::to_string(web_inner.port);
    const std::string secure = "localhost:" + std::to_string(web_tls.port);
    const std::string relay_tls = "localhost:" + std::to_string(relay.tls_port);
    // The HTTPS proxy is the same one by another name. The report lines show
    // neither (the proxy's address is a protected option), so the HTTPS
    // method's rows give the HTTP proxy a port nobody listens on: they reach
    // the relay only through the one they must take.
    const std::string http_proxy = "127.0.0.1:" + std::to_string(proxy.port);
    const std::string https_proxy = "localhost:" + std::to_string(proxy.port);
    const std::string dead_proxy = "127.0.0.1:" + std::to_string(refused_port());
    const std::string via = " through web proxy ... NA ... (1000)";
    const std::string via_ssl = via;
    struct row {
        std::string method;
        bool strict;
        std::string connect, line;
    };
    const std::vector<row> rows = {
        {"direct", false, plain, "TCP connection to " + plain + " (1000)"},
        {"direct", true, relay_tls, "SSL connection to " + relay_tls + " (1000)"},
        // A strict relay given by address: the leaf's IP:127.0.0.1 entry.
        {"direct", true, tls, "SSL connection to " + tls + " (1000)"},
        {"https-direct", false, relay_tls, "SSL (permissive) connection to " + relay_tls + " (1000)"},
        {"https-direct", true, relay_tls, "SSL connection to " + relay_tls + " (1000)"},
        {"httpt-direct", false, front, "HTTP tunnel to " + front + " (1000)"},
        {"httpt-direct", true, inner, "HTTP (with SSL) tunnel to " + inner + " (1000)"},
        {"wstun-direct", false, front, "WebSocket connection to " + front + " (1000)"},
        {"wstun-direct", true, inner, "WebSocket (with SSL) connection to " + inner + " (1000)"},
        {"wsstun-direct", false, secure, "Secure WebSocket (permissive SSL) connection to " + secure + " (1000)"},
        {"wsstun-direct", true, secure, "Secure WebSocket connection to " + secure + " (1000)"},
        {"httpt-proxy", false, front, "HTTP tunnel to " + front + via},
        {"httpt-proxy", true, inner, "HTTP (with SSL) tunnel to " + inner + via},
        {"wstun-proxy", false, front, "WebSocket tunnel to " + front + via},
        {"wstun-proxy", true, inner, "WebSocket (with SSL) tunnel to " + inner + via},
        {"wsstun-proxy", false, secure, "Secure WebSocket (permissive SSL) tunnel to " + secure + via},
        {"wsstun-proxy", true, secure, "Secure WebSocket tunnel to " + secure + via},
        {"https-proxy", false, relay_tls, "HTTPS (permissive) connection to " + relay_tls + via_ssl},
        {"https-proxy", true, relay_tls, "HTTPS connection to " + relay_tls + via_ssl},
    };
    auto options = [&](const row &r) {
        mirn::string_map o{{"connect", r.connect},
                           {"force", r.method},
                           {"noreadopt", "1"},
                           {"http_proxy", r.method == "https-proxy" ? dead_proxy : http_proxy},
                           {"http_proxy_ssl", https_proxy},
                           {"http_proxy_user", "alice"},
                           {"http_proxy_password", "pr0xy pass"},
                           {"lb", "7"}};
        if (r.strict)
            o["ssl_mode"] = "strict";
        return o;
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        std::string last;
        std::vector<std::string> lines;
        mirn::string_map info;
        mirn::AutoTransport at(options(r), last, {}, "e2e");
        at.set_report(collect, &lines);
        std::string type;
        EXPECT_TRUE(reach_relay(at, &type, nullptr, &info));
        EXPECT_EQ(lines, std::vector<std::string>{r.line});
        EXPECT_EQ(type, r.method);
        // What the next connection needs: the account for every tunnel,
        // the proxies for the proxy methods.
        mirn::string_map want{{"force", r.method}, {"lb", "7"}};
        if (r.method.find("-direct") != std::string::npos && r.method != "https-direct") {
            want["http_proxy_user"] = "alice";
            want["http_proxy_password"] = "pr0xy pass";
        } else if (r.method.find("-proxy") != std::string::npos) {
            want["http_proxy_user"] = "alice";
            want["http_proxy_password"] = "pr0xy pass";
            want["http_proxy"] = r.method == "https-proxy" ? dead_proxy : http_proxy;
            want["http_proxy_ssl"] = https_proxy;
        }
        EXPECT_EQ(info, want);
    }

    // Without the test CA among the anchors every strict method fails.
    std::ofstream(root + "/etc/ssl/certs/ca-certificates.crt", std::ios::trunc).flush();
    for (const row &r : rows) {
        if (!r.strict)
            continue;
        SCOPED_TRACE(r.line);
        std::string last;
        mirn::AutoTransport at(options(r), last, {}, "e2e");
        EXPECT_THROW(reach_relay(at, nullptr, nullptr, nullptr), mirn::exception);
    }
    std::ofstream(root + "/etc/ssl/certs/ca-certificates.crt") << pki::ec().ca();

    // The proxy from the system settings, the account from the stored
    // options: the password shows in no log line.
    mirn::store_connect_options({{"http_proxy_user", "alice"}, {"http_proxy_password", "pr0xy pass"}}, "");
    const std::string dir = root + "/Library/Preferences/SystemConfiguration";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/proxies") << "HTTPEnable = 1\nHTTPProxy = 127.0.0.1\nHTTPPort = " << proxy.port << "\n";
    relay_test::log_capture log;
    std::string last;
    std::vector<std::string> lines;
    mirn::AutoTransport at({{"connect", front}, {"force", "httpt-proxy"}}, last, {}, "e2e");
    at.set_report(collect, &lines);
    EXPECT_TRUE(reach_relay(at, nullptr, nullptr, nullptr));
    EXPECT_EQ(lines, std::vector<std::string>{"HTTP tunnel to " + front + via});
    for (const std::string &line : log.taken())
        EXPECT_EQ(line.find("pr0xy"), std::string::npos) << line;
}

} // namespace

namespace {

// True when `text` holds `token` with no digit right after it (so port 80
// does not match inside 8080).
bool holds_token(const std::string &text, const std::string &token)
{
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
        const size_t after = at + token.size();
        if (after == text.size() || !std::isdigit(static_cast<unsigned char>(text[after])))
            return true;
    }
    return false;
}

TEST_F(AutoTransportE2E, ConnectionsThroughTheWebProxyLogNeitherItsAddressNorItsUser)
{
    relay_sim relay(root, tls_scenario());
    ASSERT_GT(relay.port, 0);
    ASSERT_GT(relay.tls_port, 0);
    const std::string plain = "127.0.0.1:" + std::to_string(relay.port);
    net_e2e::child web("/usr/bin/python3", {MIRN_RELAY_WEB, "--forward", plain, "--timeout", "60"}, "port ");
    ASSERT_GT(web.port, 0);
    const std::string leaf = pki::ec().dir() + "/localhost";
    net_e2e::child web_tls("/usr/bin/python3",
                           {MIRN_RELAY_WEB, "--tls", leaf + ".pem", leaf + ".key", "--forward", plain, "--timeout",
                            "60"},
                           "port ");
    ASSERT_GT(web_tls.port, 0);
    // Basic authentication: the proxy asks, so the forced account is offered.
    net_e2e::child proxy(MIRN_HTTP_PROXY, {"--auth", "basic", "--user", "prox-user", "--timeout", "60"}, "port ",
                         "pr0xy pass");
    ASSERT_GT(proxy.port, 0);
    const std::string port = std::to_string(proxy.port);
    struct row {
        std::string method, connect;
        bool strict;
    };
    const std::vector<row> rows = {
        {"httpt-proxy", "localhost:" + std::to_string(web.port), false},
        {"wstun-proxy", "localhost:" + std::to_string(web.port), false},
        {"wsstun-proxy", "localhost:" + std::to_string(web_tls.port), true},
        {"https-proxy", "localhost:" + std::to_string(relay.tls_port), true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.method);
        mirn::string_map o{{"connect", r.connect},
                           {"force", r.method},
                           {"noreadopt", "1"},
                           {"http_proxy", "127.0.0.1:" + port},
                           {"http_proxy_ssl", "127.0.0.1:" + port},
                           {"http_proxy_user", "prox-user"},
                           {"http_proxy_password", "pr0xy pass"}};
        if (r.strict)
            o["ssl_mode"] = "strict";
        relay_test::log_capture log;
        std::string last, description;
        std::vector<std::string> lines;
        {
            mirn::AutoTransport at(o, last, {}, "e2e");
            at.set_report(collect, &lines);
            ASSERT_TRUE(reach_relay(at, nullptr, &description, nullptr));
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(" through web proxy ... NA ... (1000)"), std::string::npos) << lines[0];
        EXPECT_EQ(description, lines[0]);
        const std::vector<std::string> taken = log.taken();
        // The capture holds the connection's lines, among them the account
        // offered to the proxy (masked).
        EXPECT_TRUE(log.has("trying forced account [... NA ...]"));
        EXPECT_TRUE(log.has("HTTP proxy: ... NA ..."));
        for (const std::string &line : taken) {
            EXPECT_FALSE(holds_token(line, "127.0.0.1:" + port)) << line;
            EXPECT_FALSE(holds_token(line, "localhost:" + port)) << line;
            EXPECT_FALSE(holds_token(line, "127.0.0.1 " + port)) << line;
            EXPECT_FALSE(holds_token(line, "port " + port)) << line;
            EXPECT_EQ(line.find("prox-user"), std::string::npos) << line;
            EXPECT_EQ(line.find("pr0xy"), std::string::npos) << line;
        }
    }
}

} // namespace
