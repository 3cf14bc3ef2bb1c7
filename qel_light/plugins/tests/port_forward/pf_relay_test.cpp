// The plug-in's two sides back to back in one process, with real TCP ends:
// a test client on this side's listener, echo servers as targets.
#include <qel_light/plugins/builtin_plugins.h>
#include <qel_light/plugins/port_forward/pf_common.h>
#include <qel_light/plugins/port_forward/pf_packets.h>

#include "../back_to_back.h"
#include "../tcp_client.h"

#include <mirn-rpt/core/custom_filter.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/system_root.h>

#include <qel_light/tests/support.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <set>
#include <fstream>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace pf_relay_test {

using element = qeljson::element;
using namespace plugin_port_forward;
using builtin_test::eventually;

element json(const std::string &text)
{
    element e;
    element::parse_json(e, text.data(), text.size());
    return e;
}

element text(const std::string &s)
{
    element e;
    e.make_string() = s;
    return e;
}

// An echo server on an address of the loopback net, one thread per client.
class echo_server {
public:
    explicit echo_server(const char *address = "127.0.0.1")
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &a.sin_addr);
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_fd, 16) != 0)
            return;
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        m_accept = std::thread([this] {
            for (;;) {
                const int c = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    // A client that gave up before it was taken is no reason to stop.
                    if (errno == EINTR || errno == ECONNABORTED)
                        continue;
                    return;
                }
                ++accepted;
                std::lock_guard<std::mutex> l(m_lock);
                m_clients.push_back(c);
                m_threads.emplace_back([c] {
                    char buf[65536];
                    for (;;) {
                        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                        if (n <= 0)
                            break;
                        for (ssize_t done = 0; done < n;) {
                            const ssize_t w = ::send(c, buf + done, size_t(n - done), MSG_NOSIGNAL);
                            if (w <= 0)
                                return;
                            done += w;
                        }
                    }
                });
            }
        });
    }
    ~echo_server()
    {
        ::shutdown(m_fd, SHUT_RDWR);
        ::close(m_fd);
        m_accept.join();
        std::lock_guard<std::mutex> l(m_lock);
        for (int c : m_clients)
            ::shutdown(c, SHUT_RDWR);
        for (auto &t : m_threads)
            t.join();
        for (int c : m_clients)
            ::close(c);
    }
    int port = 0;
    std::atomic<int> accepted{0};

private:
    int m_fd = -1;
    std::thread m_accept;
    std::mutex m_lock;
    std::vector<int> m_clients;
    std::vector<std::thread> m_threads;
};

using pf_test::client_socket;

std::string random_bytes(size_t n)
{
    std::mt19937 gen(12345);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(gen());
    return s;
}

// Records what a session shows as a message.
class message_sink final : public plugin::state_callback_handler {
public:
    element handle_callback(const std::string &, const element &value) override
    {
        std::lock_guard<std::mutex> l(lock);
        messages.push_back(value);
        return element();
    }
    std::vector<element> taken()
    {
        std::lock_guard<std::mutex> l(lock);
        return messages;
    }
    std::mutex lock;
    std::vector<element> messages;
};

std::atomic<int> g_fixture{0};

// The stand-in `open` at its fixed path under the system root, once.
bool install_open()
{
    static const bool done = [] {
        const std::string bin = mirn::system_path("/usr/bin");
        return std::system(("mkdir -p '" + bin + "' '" + mirn::system_path("/var/log") + "' && cp '" FAKE_OPEN "' '" +
                            bin + "/open'")
                               .c_str()) == 0;
    }();
    return done;
}

class PortForwardRelay : public ::testing::Test {
protected:
    void SetUp() override
    {
        builtin_test::start_layer();
        static bool registered = [] {
            register_port_forward_plugin();
            return true;
        }();
        (void)registered;
        const std::string node = "pf" + std::to_string(g_fixture.fetch_add(1));
        b2b = std::make_unique<builtin_test::back_to_back>(&make_port_forward_session, node, folder.path);
        for (auto *p : {&b2b->client, &b2b->desk}) {
            auto sink = mirn_abi::refc_obj<message_sink>(new message_sink());
            sink->state_init(p->state().raw());
            sink->state_callback_add(p == &b2b->client ? "message.async" : "message.async");
            sink->state_callback_add("message.remote");
            sink->state_callback_add("stop");
            (p == &b2b->client ? client_messages : desk_messages) = sink;
        }
    }
    void TearDown() override
    {
        b2b->close();
        // What the sockets' objects call back into lives until they are gone.
        EXPECT_TRUE(eventually([] { return g_common_count.load() == 0 && g_connector_count.load() == 0; },
                               std::chrono::seconds(30)));
        b2b.reset();
        for (auto &s : {client_messages, desk_messages})
            s->state_callback_clear();
        set_connection_limit(256);
        set_relay_limit(16u << 20);
    }

    static plugin::state node(builtin_test::program &p)
    {
        const std::string name = "port_forward";
        return plugin::state(p.get_state(xapi_in<std::string>::from(&name)));
    }
    // A setting of one side only: the session's node gets a settings root
    // of its own (the one origin its view reads), as two computers would.
    static void setting(builtin_test::program &p, const std::string &key, const std::string &value)
    {
        plugin::state s = p.state();
        element paths;
        for (int i = 0; i < 9; ++i)
            paths.make_array().push_back(text(i == 7 ? s.get_path() + ".test_settings." : ""));
        s.state_set("settings.paths", paths);
        s.state_settings_init();
        ASSERT_TRUE(s.state_settings_set(key, text(value), plugin_abi::settings_origin(7))) << key;
    }
    void link() { ASSERT_TRUE(b2b->negotiate()); }

    // Starts a rule through the "start" callback; the listening port once
    // the rule runs, 0 when it did not start in time.
    int start(builtin_test::program &p, const std::string &rule)
    {
        const auto before = started_rules(p);
        node(p).state_callback_invoke("start", json(rule));
        int port = 0;
        eventually([&] {
            for (const auto &[id, r] : started_rules(p))
                if (!before.count(id))
                    if (const element *ports = r.c_get("listen_ports"); ports && ports->string_value()) {
                        const std::string &s = *ports->string_value();
                        const size_t at = s.find("ipv4:");
                        if (at != std::string::npos)
                            port = std::stoi(s.substr(at + 5));
                        last_rule = id;
                        return true;
                    }
            return false;
        });
        return port;
    }
    static std::map<std::string, element> started_rules(builtin_test::program &p)
    {
        std::map<std::string, element> out;
        element rules = node(p).state_get_raw("rules");
        if (const element::object_t *m = rules.object_value())
            for (const auto &e : *m)
                out[e.first] = e.second;
        return out;
    }
    // The "close" reasons a side sent.
    static std::vector<std::string> closes(builtin_test::joined_transport &t)
    {
        std::vector<std::string> out;
        for (const std::string &bytes : t.sent()) {
            mirn::netbuf b = mirn::netbuf::from_string(bytes);
            try {
                pf_packet p = decode(b);
                if (p.command == "close")
                    out.push_back(p.text);
            } catch (...) {
            }
        }
        return out;
    }
    static std::vector<pf_packet> sent(builtin_test::joined_transport &t, const std::string &command)
    {
        std::vector<pf_packet> out;
        for (const std::string &bytes : t.sent()) {
            mirn::netbuf b = mirn::netbuf::from_string(bytes);
            try {
                pf_packet p = decode(b);
                if (p.command == command)
                    out.push_back(p);
            } catch (...) {
            }
        }
        return out;
    }
    std::string message_text(const mirn_abi::refc_obj<message_sink> &s)
    {
        std::string out;
        eventually([&] { return !s->taken().empty(); });
        auto m = s->taken();
        if (!m.empty())
            if (const element *t = m.back().c_get("text"); t && t->string_value())
                out = *t->string_value();
        return out;
    }

    qel_light_test::temp_folder folder{"pf-instance"};
    std::unique_ptr<builtin_test::back_to_back> b2b;
    mirn_abi::refc_obj<message_sink> client_messages, desk_messages;
    std::string last_rule;
};

TEST_F(PortForwardRelay, ClientRuleCarriesBytesExactlyThroughTheDesksTarget)
{
    echo_server echo;
    link();
    const int port = start(b2b->client, R"({"remote":{"addr":"127.0.0.1","port":)" + std::to_string(echo.port) +
                                            R"(},"no_write":1})");
    ASSERT_GT(port, 0);
    const std::string data = random_bytes(3 << 20);
    client_socket c(port);
    ASSERT_TRUE(c.connected);
    std::thread writer([&] { c.send_all(data); });
    const std::string back = c.read(data.size());
    writer.join();
    EXPECT_TRUE(back == data) << back.size();
    // The client's identifiers are odd; the desk acknowledged what it wrote.
    const auto connects = sent(b2b->client_out, "connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].id % 2, 1u);
    EXPECT_EQ(connects[0].text, "localhost");
    EXPECT_FALSE(sent(b2b->desk_out, "a").empty());
    EXPECT_EQ(*node(b2b->client).state_get_raw("cn.c_" + std::to_string(connects[0].id) + ".status").string_value(),
              "connected");
}

TEST_F(PortForwardRelay, DeskRuleReachesAnEchoServerOnTheClientsSide)
{
    echo_server echo;
    link();
    const int port = start(b2b->desk, R"({"remote":{"port":)" + std::to_string(echo.port) + R"(},"no_write":1})");
    ASSERT_GT(port, 0);
    client_socket c(port);
    ASSERT_TRUE(c.send_all("hello through the tunnel"));
    EXPECT_EQ(c.read(24), "hello through the tunnel");
    const auto connects = sent(b2b->desk_out, "connect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].id % 2, 0u);
}

struct refusal_case {
    const char *desk_setting, *desk_value;
    const char *client_setting, *client_value;
    const char *rule;
    const char *description;
};

TEST_F(PortForwardRelay, RuleStartsRefusedWithTheirMessages)
{
    const refusal_case cases[] = {
        {"port_forward.connect", "false", "", "", R"({"url":"rdp://localhost"})", "listen is disabled"},
        {"", "", "port_forward.listen", "false", R"({"remote":{"port":80}})", "listen is disabled"},
        {"port_forward.allow_remote_address", "false", "", "", R"({"remote":{"addr":"192.0.2.1","port":80}})",
         "only localhost address is allowed"},
        {"", "", "port_forward.allow_remote_address", "false", R"({"remote":{"port":80},"local":{"addr":"any"}})",
         "only localhost address is allowed"},
        {"", "", "", "", R"({"remote":{"port":80},"times":0})", "invalid times parameter"},
        {"", "", "", "", R"({"remote":{"port":80},"times":"2"})", "invalid times parameter"},
        {"", "", "", "", R"({"remote":{"port":70000}})", "invalid remote port"},
        {"", "", "", "", R"({"local":{"port":80}})", "missing remote parameter"},
        {"", "", "", "", R"({"remote":{"port":80},"local":{"execute":["prog"]}})", "missing {PORT} parameter"},
        {"", "", "", "", R"({"remote":{"port":80},"local":{"addr":"localhost","execute":["p{PORT}"]}})",
         "cannot define local address with execute"},
        {"", "", "", "", R"({"url":"rdp://localhost","local":{"execute":["rdp://localhost:{PORT}"]}})",
         "cannot find specified executable"},
    };
    for (const refusal_case &c : cases) {
        SCOPED_TRACE(c.rule);
        TearDown();
        SetUp();
        if (*c.desk_setting)
            setting(b2b->desk, c.desk_setting, c.desk_value);
        if (*c.client_setting)
            setting(b2b->client, c.client_setting, c.client_value);
        link();
        node(b2b->client).state_callback_invoke("start", json(c.rule));
        const std::string t = message_text(client_messages);
        EXPECT_NE(t.find("Failed to create tunnel."), std::string::npos) << t;
        EXPECT_NE(t.find(c.description), std::string::npos) << t;
        EXPECT_TRUE(started_rules(b2b->client).empty());
    }
}

TEST_F(PortForwardRelay, ErrorTextsFromOutsideAreEscaped)
{
    link();
    node(b2b->client).state_callback_invoke("start", json(R"({"remote":{"port":80},"via":"<b>X</b>","times":0})"));
    const std::string t = message_text(client_messages);
    EXPECT_NE(t.find("Failed to connect via"), std::string::npos) << t;
    EXPECT_NE(t.find("&lt;b&gt;X&lt;/b&gt;"), std::string::npos) << t;
    EXPECT_EQ(t.find("<b>X"), std::string::npos) << t;
}

struct connect_case {
    const char *setting, *value;
    uint64_t id;
    const char *address;
    int32_t port;
    const char *reason;
};

TEST_F(PortForwardRelay, PeerConnectsRefusedWithClose)
{
    // A name the hosts fixture maps to a denied loopback address.
    const std::string etc = mirn::system_path("/etc");
    ::mkdir(etc.c_str(), 0755);
    std::ofstream(etc + "/hosts", std::ios::app) << "127.0.0.2 denied-by-address.test\n";
    echo_server far("127.0.0.2");
    ASSERT_GT(far.port, 0);
    const connect_case cases[] = {
        {"port_forward.connect", "false", 1001, "localhost", 80, "connect is disabled"},
        {"port_forward.allow_remote_address", "false", 1003, "192.0.2.1", 80, "only localhost address is allowed"},
        {"port_forward.connect_filter", "deny_port 22; allow_all", 1005, "localhost", 22, "connect filter error"},
        {"port_forward.connect_filter", "deny_ip 127.0.0.2; allow_all", 1007, "127.0.0.2", far.port,
         "connect filter error"},
        {"port_forward.connect_filter", "deny_ip 127.0.0.2; allow_all", 1009, "denied-by-address.test", far.port,
         "connect filter error"},
        {"", "", 1010, "localhost", 80, "invalid connection id"},
        {"", "", 1011, "localhost", 70000, "invalid port"},
        {"", "", 1013, "localhost", 0, "invalid port"},
    };
    for (const connect_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + c.reason);
        TearDown();
        SetUp();
        if (*c.setting)
            setting(b2b->desk, c.setting, c.value);
        link();
        ASSERT_TRUE(b2b->drained());
        mirn::netbuf p = make_connect(c.port, c.address, c.id);
        b2b->client_out.send(xapi_in<mirn::netbuf>::from(&p));
        EXPECT_TRUE(eventually([&] { return !closes(b2b->desk_out).empty(); }));
        const auto reasons = closes(b2b->desk_out);
        ASSERT_EQ(reasons.size(), 1u);
        EXPECT_EQ(reasons[0], c.reason);
    }
    // Only the name reached the far end, where the filter caught it. The
    // far end's accept may come after the refusal was reported.
    EXPECT_TRUE(eventually([&] { return far.accepted.load() >= 1; }));
    EXPECT_EQ(far.accepted.load(), 1);
}

// Whether a socket of this process listens on TCP `port`.
bool listening_here(int port)
{
    std::set<std::string> ours;
    for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind("socket:[", 0) == 0 && target.size() > 9)
            ours.insert(target.substr(8, target.size() - 9));
    }
    char local_port[8];
    std::snprintf(local_port, sizeof local_port, ":%04X", unsigned(port));
    for (const char *table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, local_port) == 0 &&
                ours.count(inode))
                return true;
        }
    }
    return false;
}

TEST_F(PortForwardRelay, TimesTwoAcceptsTwoThenStopsTheListener)
{
    echo_server echo;
    link();
    const int port = start(b2b->client, R"({"remote":{"port":)" + std::to_string(echo.port) + R"(},"times":2,"no_write":1})");
    ASSERT_GT(port, 0);
    ASSERT_TRUE(listening_here(port));
    const std::string rule = last_rule;
    client_socket a(port), b(port);
    ASSERT_TRUE(a.connected && b.connected);
    ASSERT_TRUE(a.send_all("one") && b.send_all("two"));
    EXPECT_EQ(a.read(3), "one");
    EXPECT_EQ(b.read(3), "two");
    EXPECT_TRUE(eventually([&] { return !started_rules(b2b->client).count(rule); }));
    // The listener is gone (a connection cannot tell: another test may
    // listen on the freed port number by now).
    EXPECT_TRUE(eventually([&] { return !listening_here(port); }));
    // The two connections go on.
    ASSERT_TRUE(a.send_all("again"));
    EXPECT_EQ(a.read(5), "again");
}

TEST_F(PortForwardRelay, StopByConnectionNameClosesThatConnectionOnly)
{
    echo_server echo;
    link();
    const int port = start(b2b->client, R"({"remote":{"port":)" + std::to_string(echo.port) + R"(},"no_write":1})");
    ASSERT_GT(port, 0);
    client_socket a(port), b(port);
    ASSERT_TRUE(a.send_all("x") && b.send_all("y"));
    ASSERT_EQ(a.read(1), "x");
    ASSERT_EQ(b.read(1), "y");
    const auto connects = sent(b2b->client_out, "connect");
    ASSERT_EQ(connects.size(), 2u);
    // The connection of `a`: the one whose far end is a's own port.
    uint64_t id = 0;
    for (const pf_packet &p : connects) {
        long long remote = 0;
        if (node(b2b->client).state_get("cn.c_" + std::to_string(p.id) + ".remote.port", remote) &&
            remote == a.local_port())
            id = p.id;
    }
    ASSERT_NE(id, 0u);
    node(b2b->client).state_callback_invoke("stop", text("c_" + std::to_string(id)));
    EXPECT_TRUE(a.ends());
    ASSERT_TRUE(b.send_all("still"));
    EXPECT_EQ(b.read(5), "still");
    // A rule stop ends the listener, not the connections.
    node(b2b->client).state_callback_invoke("stop", text(last_rule));
    EXPECT_TRUE(eventually([&] { return started_rules(b2b->client).empty(); }));
    ASSERT_TRUE(b.send_all("more"));
    EXPECT_EQ(b.read(4), "more");
}

TEST_F(PortForwardRelay, UnknownIdentifiersAndTheConnectionLimitLeaveTheRestRunning)
{
    echo_server echo;
    set_connection_limit(2);
    link();
    const int port = start(b2b->client, R"({"remote":{"port":)" + std::to_string(echo.port) + R"(},"no_write":1})");
    ASSERT_GT(port, 0);
    client_socket a(port);
    ASSERT_TRUE(a.send_all("a"));
    ASSERT_EQ(a.read(1), "a");
    for (mirn::netbuf p : {mirn::netbuf::from_string("zz"), mirn::netbuf()}) {
        mirn::netbuf r = make_relay(p, 999999);
        b2b->desk_out.send(xapi_in<mirn::netbuf>::from(&r));
        mirn::netbuf ack = make_ack(5, 999999);
        b2b->desk_out.send(xapi_in<mirn::netbuf>::from(&ack));
    }
    // The desk holds one connection; two more requests pass the limit.
    mirn::netbuf c1 = make_connect(echo.port, "localhost", 2001), c2 = make_connect(echo.port, "localhost", 2003);
    b2b->client_out.send(xapi_in<mirn::netbuf>::from(&c1));
    b2b->client_out.send(xapi_in<mirn::netbuf>::from(&c2));
    EXPECT_TRUE(eventually([&] {
        const auto r = closes(b2b->desk_out);
        return std::find(r.begin(), r.end(), "too many connections") != r.end();
    }));
    ASSERT_TRUE(a.send_all("b"));
    EXPECT_EQ(a.read(1), "b");
}

TEST_F(PortForwardRelay, PeerStartedSshRuleRunsTheOpenToolWithTheUser)
{
    ASSERT_TRUE(install_open());
    ::unlink(mirn::system_path("/var/log/open.args").c_str());
    ::setenv("FAKE_OPEN_WAIT_MS", "200", 1); // the started tool ends by itself
    link();
    for (const char *user : {"-oProxyCommand=x", "alice"}) {
        mirn::netbuf p = make_start_rule(json(std::string(R"({"url":"ssh://)") + user + R"(@localhost"})"));
        b2b->desk_out.send(xapi_in<mirn::netbuf>::from(&p));
    }
    // The rule is listed only after its program has started: wait for both.
    std::string args;
    std::map<std::string, element> rules;
    EXPECT_TRUE(eventually([&] {
        args = builtin_test::read_all(mirn::system_path("/var/log/open.args"));
        rules = started_rules(b2b->client);
        return !args.empty() && !rules.empty();
    }));
    ASSERT_EQ(rules.size(), 1u);
    const std::string ports = *rules.begin()->second.c_get("listen_ports")->string_value();
    const std::string port = ports.substr(ports.find("ipv4:") + 5, ports.find(',') - ports.find("ipv4:") - 5);
    EXPECT_EQ(args, "-W\n-n\nssh://alice@localhost:" + port + "\n");
    EXPECT_EQ(*rules.begin()->second.c_get("url")->string_value(), "ssh://alice@localhost:22");
}

TEST_F(PortForwardRelay, WatchedProgramsEndStopsTheListenerAndTheSessionOnce)
{
    ASSERT_TRUE(install_open());
    ::setenv("FAKE_OPEN_WAIT_MS", "300", 1);
    echo_server echo;
    link();
    const int port = start(b2b->client, R"({"remote":{"port":)" + std::to_string(echo.port) +
                                            R"(},"local":{"execute":["/usr/bin/open","-W","tcp://localhost:{PORT}"]},)"
                                            R"("stop_on_close":1,"no_write":1})");
    ASSERT_GT(port, 0);
    client_socket c(port);
    ASSERT_TRUE(c.send_all("kept"));
    ASSERT_EQ(c.read(4), "kept");
    EXPECT_TRUE(eventually([&] { return started_rules(b2b->client).empty(); }));
    EXPECT_TRUE(eventually([&] { return client_messages->taken().size() == 1; }));
    // The relayed connection outlives the program.
    ASSERT_TRUE(c.send_all("after"));
    EXPECT_EQ(c.read(5), "after");
    EXPECT_EQ(client_messages->taken().size(), 1u);
}

TEST_F(PortForwardRelay, DataPastTheRelayLimitClosesOnlyThatConnection)
{
    echo_server echo;
    set_relay_limit(256 << 10);
    link();
    const int port = start(b2b->client, R"({"remote":{"port":)" + std::to_string(echo.port) + R"(},"no_write":1})");
    ASSERT_GT(port, 0);
    client_socket idle(port), kept(port);
    ASSERT_TRUE(idle.send_all("i") && kept.send_all("k"));
    ASSERT_EQ(idle.read(1), "i");
    ASSERT_EQ(kept.read(1), "k");
    uint64_t id = 0;
    for (const pf_packet &p : sent(b2b->client_out, "connect")) {
        long long remote = 0;
        if (node(b2b->client).state_get("cn.c_" + std::to_string(p.id) + ".remote.port", remote) &&
            remote == idle.local_port())
            id = p.id;
    }
    ASSERT_NE(id, 0u);
    // A peer that floods a connection whose local end does not read.
    for (int i = 0; i < 256; ++i) {
        mirn::netbuf chunk = mirn::netbuf::from_string(std::string(64 << 10, 'f'));
        mirn::netbuf r = make_relay(chunk, id);
        b2b->desk_out.send(xapi_in<mirn::netbuf>::from(&r));
    }
    EXPECT_TRUE(eventually([&] {
        const auto r = closes(b2b->client_out);
        return std::find(r.begin(), r.end(), "relay limit exceeded") != r.end();
    }));
    ASSERT_TRUE(kept.send_all("on"));
    EXPECT_EQ(kept.read(2), "on");
}

// Switches one flag for a test's life, then back to the product's value.
class flag_off {
public:
    explicit flag_off(const char *description) : m_flag(mirn_flag_init_system()->find(description))
    {
        if (m_flag)
            m_flag->set(false, false);
    }
    ~flag_off()
    {
        if (m_flag)
            m_flag->set(true, false);
    }
    explicit operator bool() const { return m_flag != nullptr; }

private:
    flag::item_api *m_flag;
};

TEST_F(PortForwardRelay, WithoutTransportAcksNoAcknowledgementsFlow)
{
    flag_off acks("2018-09-17 use transport acks");
    ASSERT_TRUE(acks);
    echo_server echo;
    link();
    const int port = start(b2b->client, R"({"remote":{"port":)" + std::to_string(echo.port) + R"(},"no_write":1})");
    ASSERT_GT(port, 0);
    client_socket c(port);
    ASSERT_TRUE(c.send_all("plain"));
    EXPECT_EQ(c.read(5), "plain");
    EXPECT_TRUE(sent(b2b->client_out, "use_acks").empty());
    EXPECT_TRUE(sent(b2b->desk_out, "a").empty());
    EXPECT_TRUE(sent(b2b->client_out, "a").empty());
}

TEST_F(PortForwardRelay, WithoutExposedTunnelsNoHashesOrFarEnds)
{
    flag_off expose("2018-09-28 expose active tunnels in state");
    ASSERT_TRUE(expose);
    echo_server echo;
    link();
    const int port = start(b2b->client, R"({"remote":{"port":)" + std::to_string(echo.port) + R"(},"no_write":1})");
    ASSERT_GT(port, 0);
    client_socket c(port);
    ASSERT_TRUE(c.send_all("x"));
    ASSERT_EQ(c.read(1), "x");
    EXPECT_EQ(started_rules(b2b->client).at(last_rule).c_get("hash"), nullptr);
    const auto connects = sent(b2b->client_out, "connect");
    ASSERT_EQ(connects.size(), 1u);
    const element cn = node(b2b->client).state_get_raw("cn.c_" + std::to_string(connects[0].id));
    EXPECT_EQ(cn.c_get("remote"), nullptr) << cn.to_javascript();
    EXPECT_EQ(cn.c_get("hash"), nullptr) << cn.to_javascript();
}

TEST_F(PortForwardRelay, ListenFilterAtStartWhenNotCheckedPerConnection)
{
    flag_off on_accept("2018-09-10 check listen rule only when accepting new connection");
    ASSERT_TRUE(on_accept);
    setting(b2b->client, "port_forward.listen_filter", "deny_remote_port 80; allow_all");
    link();
    node(b2b->client).state_callback_invoke("start", json(R"({"remote":{"port":80}})"));
    const std::string t = message_text(client_messages);
    EXPECT_NE(t.find("listen filter error"), std::string::npos) << t;
}


// A peer's "close" after data the local end has not read yet: with simple
// connects updated the TCP end is closed once every relayed write is done,
// so the reader gets all of it and then the end; without, it is cut at once
// and what was still queued is lost.
TEST_F(PortForwardRelay, PeersCloseWaitsForQueuedWritesOnlyWithSimpleConnectsUpdated)
{
    constexpr size_t k_total = 8u << 20;
    for (const bool updated : {true, false}) {
        SCOPED_TRACE(updated ? "updated" : "off");
        std::unique_ptr<flag_off> off;
        if (!updated) {
            off = std::make_unique<flag_off>("2018-09-10 update simple connects");
            ASSERT_TRUE(*off);
        }
        echo_server echo;
        link();
        const int port = start(b2b->client, R"({"remote":{"port":)" + std::to_string(echo.port) + R"(},"no_write":1})");
        ASSERT_GT(port, 0);
        // A reader with a small window: most of the relayed bytes wait in
        // the TCP layer's queue, not in the kernel.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_TRUE(eventually([&] { return sent(b2b->client_out, "connect").size() == 1; }));
        const uint64_t id = sent(b2b->client_out, "connect")[0].id;
        const std::string status = "cn.c_" + std::to_string(id) + ".status";
        ASSERT_TRUE(eventually([&] {
            std::string s;
            return node(b2b->client).state_get(status, s) && s == "connected";
        }));
        for (size_t done = 0; done < k_total; done += 64u << 10) {
            mirn::netbuf chunk = mirn::netbuf::from_string(std::string(64u << 10, 'd'));
            mirn::netbuf r = make_relay(chunk, id);
            b2b->desk_out.send(xapi_in<mirn::netbuf>::from(&r));
        }
        mirn::netbuf close = make_close(id, "");
        b2b->desk_out.send(xapi_in<mirn::netbuf>::from(&close));
        // Closed: "stopped", or already gone with its send end.
        ASSERT_TRUE(eventually([&] {
            std::string s;
            return !node(b2b->client).state_get(status, s) || s == "stopped";
        }));
        size_t got = 0;
        char buf[65536];
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0)
                break;
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got += size_t(n);
        }
        ::close(fd);
        if (updated)
            EXPECT_EQ(got, k_total);
        else
            EXPECT_LT(got, k_total / 2);
        TearDown();
        SetUp();
    }
}

} // namespace pf_relay_test
