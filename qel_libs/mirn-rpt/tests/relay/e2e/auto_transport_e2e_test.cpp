// The automatic transport against the stand-in relay on 127.0.0.1: dead
// methods before a working one, the multiplexer handshake over what
// get_next hands out, and the last success tried first by the next object.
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

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using mirn::object;

class quiet_mux_sink : public mirn::rptMuxSink {
public:
    const std::string &obj_tag() override { return tag; }
    void queue_empty() override {}
    void broken() override {}
    void received(long long, mirn::netbuf &) override {}
    void channel_error(long long, std::string) override {}
    void channel_closed(long long) override {}
    void pong(const mirn::netbuf &) override {}
    void frame_received(int, long long) override {}
    void service_address(const std::string &, const std::string &, int &) override {}
    std::string tag = "at-e2e";
};

// The stand-in relay with an empty scenario; it ends when its input closes.
struct relay_sim {
    std::unique_ptr<mirn::process> child;
    int port = 0;
    explicit relay_sim(const std::string &dir)
    {
        const std::string path = dir + "/scenario.json";
        std::ofstream(path) << "{}";
        child = std::make_unique<mirn::process>(
            "/usr/bin/python3", std::vector<std::string>{MIRN_RELAY_SIM, path, dir + "/relay.jsonl"});
        std::string out;
        while (out.find('\n') == std::string::npos && child->read(&mirn::process::string_reader, &out, 10)) {
        }
        if (out.rfind("PLAIN ", 0) == 0)
            port = std::atoi(out.c_str() + 6);
    }
    ~relay_sim()
    {
        child->close_write();
        long long code = 0;
        if (!child->wait(10, &code))
            child->kill(9);
    }
};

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
    }
    void TearDown() override
    {
        unsetenv("QEL_SYSTEM_ROOT");
        setenv("HOME", old_home.c_str(), 1);
        mirn_test::remove_temp_dir(root);
    }
    // get_next into a new multiplexer, then its handshake with the relay.
    bool reach_relay(mirn::AutoTransport &at, std::string *type, std::string *description,
                     mirn::string_map *info)
    {
        object<mirn::rptMux> mux(new mirn::rptMux(object<mirn::rptMuxSink>(new quiet_mux_sink), "relay.test",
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
};

TEST_F(AutoTransportE2E, DeadMethodsFirstThenTheRelayAndReuse)
{
    relay_sim relay(root);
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
    try {
        at.get_next({}, false, 5, nullptr, nullptr, nullptr);
        ADD_FAILURE();
    } catch (const mirn::exception &e) {
        EXPECT_EQ(std::string(e.description()), "Could not find any working transport");
    }
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_TRUE(last.empty());
    EXPECT_THROW(at.get_next({}, false, 5, nullptr, nullptr, nullptr), mirn::exception);
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(AutoTransportE2E, TunnelsAndProxyMethodsEachReachTheRelay)
{
    relay_sim relay(root);
    ASSERT_GT(relay.port, 0);
    net_e2e::child web("/usr/bin/python3",
                       {MIRN_RELAY_WEB, "--forward", "127.0.0.1:" + std::to_string(relay.port), "--timeout", "60"},
                       "port ");
    ASSERT_GT(web.port, 0);
    net_e2e::child proxy(MIRN_HTTP_PROXY, {"--auth", "basic", "--user", "alice", "--timeout", "60"}, "port ",
                         "pr0xy pass");
    ASSERT_GT(proxy.port, 0);
    const std::string front = "localhost:" + std::to_string(web.port);
    const std::string via = "127.0.0.1:" + std::to_string(proxy.port);
    std::filesystem::create_directories(root + "/etc");
    std::ofstream(root + "/etc/hosts") << "127.0.0.1 localhost\n";
    struct row {
        std::string method, connect, line;
    };
    const std::vector<row> rows = {
        {"direct", "127.0.0.1:" + std::to_string(relay.port),
         "TCP connection to 127.0.0.1:" + std::to_string(relay.port) + " (1000)"},
        {"httpt-direct", front, "HTTP tunnel to " + front + " (1000)"},
        {"wstun-direct", front, "WebSocket connection to " + front + " (1000)"},
        {"httpt-proxy", front, "HTTP tunnel to " + front + " through web proxy " + via + " (1000)"},
        {"wstun-proxy", front, "WebSocket tunnel to " + front + " through web proxy " + via + " (1000)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.method);
        std::string last;
        std::vector<std::string> lines;
        mirn::string_map info;
        mirn::AutoTransport at({{"connect", r.connect}, {"force", r.method}, {"noreadopt", "1"},
                                {"http_proxy", via}, {"http_proxy_user", "alice"},
                                {"http_proxy_password", "pr0xy pass"}},
                               last, {}, "e2e");
        at.set_report(collect, &lines);
        std::string type;
        EXPECT_TRUE(reach_relay(at, &type, nullptr, &info));
        EXPECT_EQ(lines, std::vector<std::string>{r.line});
        EXPECT_EQ(type, r.method);
        EXPECT_EQ(info.at("force"), r.method);
    }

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
    EXPECT_EQ(lines, std::vector<std::string>{"HTTP tunnel to " + front + " through web proxy " + via + " (1000)"});
    for (const std::string &line : log.taken())
        EXPECT_EQ(line.find("pr0xy"), std::string::npos) << line;
}

} // namespace
