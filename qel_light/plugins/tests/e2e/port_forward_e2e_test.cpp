// End to end without a relay: the port_forward plug-in in pavona_host as the
// client side, facing builtin_peer as the desk, with tcp_peer echo servers
// as targets and the stand-in open tool started for ssh rules.
#include "host_peer_test.h"
#include <qel_light/plugins/tests/tcp_client.h>

#include <support/temp_dir.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <thread>

namespace pf_e2e {

using plugin_e2e::child;
using plugin_e2e::eventually;
using plugin_e2e::read_file;
using pf_test::client_socket;

class PortForwardPeer : public plugin_e2e::host_peer_test {
protected:
    void SetUp() override
    {
        make_root("pf-e2e");
        if (HasFatalFailure())
            return;
        ::setenv("FAKE_OPEN_WAIT_MS", "500", 1);
        std::filesystem::create_directories(root + "/usr/bin");
        std::filesystem::create_directories(root + "/var/log");
        std::filesystem::create_directories(root + "/etc");
        std::filesystem::copy_file(FAKE_OPEN, root + "/usr/bin/open");
        echo = std::make_unique<child>(std::vector<std::string>{TCP_PEER, "-p", "echo", "127.0.0.1"},
                                       root + "/echo.out", true);
        ASSERT_TRUE(eventually([&] { return read_file(root + "/echo.out").find('\n') != std::string::npos; }));
        echo_port = std::stoi(read_file(root + "/echo.out").substr(5));
    }
    void TearDown() override
    {
        stop();
        echo.reset();
        drop_root();
    }
    void start(const std::vector<std::string> &host_options, const std::vector<std::string> &peer_options = {})
    {
        std::vector<std::string> argv = {PAVONA_HOST, "--builtin=port_forward:" + root + "/pf.sock", "--side=client", "--level=2",
                                         "--events=" + root + "/host.jsonl", "--log=" + root + "/host.log",
                                         "--instance=" + root, "--state=sysinfo.simple.host=peer-box"};
        // "--call=NODE.NAME=JSON" is a state callback the host's standard
        // input asks for once the sessions exist.
        std::vector<std::string> calls;
        for (const std::string &o : host_options)
            if (o.rfind("--call=", 0) == 0) {
                const size_t eq = o.find('=', 7), dot = o.rfind('.', eq);
                calls.push_back("call " + o.substr(7, dot - 7) + " " + o.substr(dot + 1, eq - dot - 1) + " " +
                                o.substr(eq + 1));
            } else {
                argv.push_back(o);
            }
        // The log goes on across the starts of one test: this start's host
        // is running once the log holds one more such line than before.
        const auto runs = [&] { return plugin_e2e::count_of(read_file(root + "/host.log"), "connected_and_running"); };
        const size_t runs_before = runs();
        host = std::make_unique<child>(argv, root + "/host.out", true);
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root + "/pf.sock"); })) << log();
        std::vector<std::string> p = {"/usr/bin/python3", BUILTIN_PEER, "--connect=port_forward:" + root + "/pf.sock"};
        p.insert(p.end(), peer_options.begin(), peer_options.end());
        peer = std::make_unique<child>(p, root + "/peer.jsonl", true);
        ASSERT_TRUE(host_has("\"event\":\"connected\",\"name\":\"port_forward\"")) << log();
        // The peer's "ready" is out before anything the test has it send,
        // and the host has taken it before the test's first request.
        ASSERT_TRUE(peer_has("\"pf-linked\"")) << log();
        if (std::find(peer_options.begin(), peer_options.end(), "--pf-ready=never") == peer_options.end()) {
            ASSERT_TRUE(eventually([&] { return runs() > runs_before; }, 20000)) << log();
        }
        for (const std::string &c : calls)
            ASSERT_TRUE(host->input(c)) << c;
        if (!calls.empty()) {
            ASSERT_TRUE(host_has("\"event\":\"called\"")) << log();
        }
    }
    // Closes the channel; the host ends and reports its counters.
    void stop()
    {
        if (!peer)
            return;
        peer->input("close port_forward");
        EXPECT_EQ(host->wait(30000), 0) << log();
        EXPECT_TRUE(host_has("port_forward_common_counter\":0", 1000)) << log();
        peer->close_input();
        peer->wait(10000);
        peer.reset();
        host.reset();
    }
    // The first number after `prefix` in the peer's output.
    int peer_number(const std::string &prefix)
    {
        int n = 0;
        eventually([&] {
            const std::string out = read_file(root + "/peer.jsonl");
            const size_t at = out.find(prefix);
            if (at == std::string::npos)
                return false;
            n = std::atoi(out.c_str() + at + prefix.size());
            return true;
        });
        return n;
    }
    // The IPv4 listening port of the rule the host runs, from its state
    // events; the list has one entry per address "localhost" names, in the
    // resolver's order ("ipv6:...,ipv4:..." where ::1 comes first).
    int rule_port()
    {
        int port = 0;
        eventually([&] {
            static const std::regex ports("listen_ports\":\"[^\"]*ipv4:([0-9]+)");
            std::smatch m;
            const std::string events = read_file(root + "/host.jsonl");
            if (!std::regex_search(events, m, ports))
                return false;
            port = std::stoi(m[1]);
            return true;
        });
        return port;
    }
    bool echoes(int port, const std::string &data)
    {
        client_socket c(port);
        if (!c.connected)
            return false;
        std::thread writer([&] { c.send_all(data); });
        const std::string back = c.read(data.size());
        writer.join();
        return back == data;
    }

    std::unique_ptr<child> echo;
    int echo_port = 0;
};

std::string random_bytes(size_t n)
{
    std::mt19937 gen(4711);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(gen());
    return s;
}

TEST_F(PortForwardPeer, PeersSshRuleRunsOpenAndTunnelsTenMegabytesExactly)
{
    start({});
    peer->input("pf start-url ssh://-oProxyCommand=x@localhost:" + std::to_string(echo_port));
    peer->input("pf start-url ssh://alice@localhost:" + std::to_string(echo_port));
    std::string args;
    ASSERT_TRUE(eventually([&] {
        args = read_file(root + "/var/log/open.args");
        return !args.empty();
    })) << log();
    static const std::regex url("^-W\n-n\nssh://alice@localhost:([0-9]+)\n$");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(args, m, url)) << args;
    EXPECT_TRUE(echoes(std::stoi(m[1]), random_bytes(10 << 20))) << log();
    // The hostile name started nothing; its failure was shown through the
    // remote message.
    EXPECT_TRUE(host_has("\"event\":\"remote_message\"")) << log();
    EXPECT_NE(read_file(root + "/host.jsonl").find("invalid user name"), std::string::npos) << log();
}

TEST_F(PortForwardPeer, PeersListenerReachesAnEchoServerOnThisSide)
{
    start({});
    peer->input("pf listen " + std::to_string(echo_port));
    const int port = peer_number("\"pf-listening\", \"port\": ");
    ASSERT_GT(port, 0) << log();
    EXPECT_TRUE(echoes(port, random_bytes(1 << 20))) << log();
    EXPECT_TRUE(peer_has("\"pf-accepted\", \"id\": 2")) << log();
}

struct refusal {
    std::vector<std::string> host, peer;
    std::string line;
    std::string reason;
};

TEST_F(PortForwardPeer, RefusedConnectsEndWithTheirReasons)
{
    // A name the hosts fixture maps to a loopback address the filter denies,
    // with a server there: the filter catches it on the far end.
    std::ofstream(root + "/etc/hosts") << "127.0.0.1 localhost\n127.0.0.2 far.test\n";
    child far({TCP_PEER, "echo", "127.0.0.2"}, root + "/far.out", true);
    ASSERT_TRUE(eventually([&] { return read_file(root + "/far.out").find('\n') != std::string::npos; }));
    const std::string far_port = read_file(root + "/far.out").substr(5, read_file(root + "/far.out").find('\n') - 5);
    const std::string deny22 = "--permission=port_forward.connect_filter=deny_port 22; allow_all";
    const std::string deny2 = "--permission=port_forward.connect_filter=deny_ip 127.0.0.2; allow_all";
    const std::vector<refusal> rows = {
        {{}, {"--pf-ready=0,1,1"}, "pf connect 2 localhost 80", "connect is disabled"},
        {{"--permission=port_forward.connect=false"}, {}, "pf connect 2 localhost 80", "connect is disabled"},
        {{}, {"--pf-ready=1,1,0"}, "pf connect 2 192.0.2.1 80", "only localhost address is allowed"},
        {{"--permission=port_forward.allow_remote_address=false"}, {}, "pf connect 2 192.0.2.1 80",
         "only localhost address is allowed"},
        {{deny22}, {}, "pf connect 2 localhost 22", "connect filter error"},
        {{deny2}, {}, "pf connect 2 127.0.0.2 " + far_port, "connect filter error"},
        {{deny2}, {}, "pf connect 2 far.test " + far_port, "connect filter error"},
        {{}, {}, "pf connect 3 localhost 80", "invalid connection id"},
        {{}, {}, "pf connect 2 localhost 70000", "invalid port"},
    };
    for (const refusal &r : rows) {
        SCOPED_TRACE(r.line + " " + r.reason);
        std::filesystem::remove(root + "/host.jsonl");
        std::filesystem::remove(root + "/peer.jsonl");
        start(r.host, r.peer);
        peer->input(r.line);
        EXPECT_TRUE(peer_has("\"pf-close\", \"id\": " + r.line.substr(11, 1) + ", \"reason\": \"" + r.reason + "\""))
            << log();
        stop();
    }
}

TEST_F(PortForwardPeer, TimesTwoAcceptsTwoThenTheListenerStops)
{
    start({"--call=port_forward.start={\"remote\":{\"port\":" + std::to_string(echo_port) +
           "},\"times\":2,\"no_write\":1}"});
    const int port = rule_port();
    ASSERT_GT(port, 0) << log();
    client_socket a(port), b(port);
    ASSERT_TRUE(a.send_all("first") && b.send_all("second"));
    EXPECT_EQ(a.read(5), "first");
    EXPECT_EQ(b.read(6), "second");
    EXPECT_TRUE(host_has("\"key\":\"port_forward.rules\",\"value\":{}")) << log();
    EXPECT_TRUE(eventually([&] { return read_file(root + "/host.log").find("reason: times is zero") != std::string::npos; }))
        << log();
    // The listener's socket closes on its event thread after the line: a
    // connect made meanwhile still lands in its backlog.
    EXPECT_TRUE(eventually([&] { return !client_socket(port).connected; })) << log();
    ASSERT_TRUE(a.send_all("on"));
    EXPECT_EQ(a.read(2), "on");
}

TEST_F(PortForwardPeer, EachKnobEndsOnlyItsConnectionAndTheSessionRunsOn)
{
    start({}, {"--pf-ready-twice"});
    peer->input("pf listen " + std::to_string(echo_port));
    const int port = peer_number("\"pf-listening\", \"port\": ");
    ASSERT_GT(port, 0) << log();
    // The peer numbers its connections 2, 4, ...: the kept one is 2.
    client_socket kept(port);
    ASSERT_TRUE(kept.send_all("kept"));
    ASSERT_EQ(kept.read(4), "kept") << log();
    peer->input("pf unknown");
    // A connection stays open while its echo server's end does: with 255
    // more (4 to 512) connected, the socket carries the 256 it may.
    const std::string to_echo = " " + std::to_string(echo_port);
    const auto connected = [&] { return host_count("]connected to "); };
    const auto refused = [&] { return peer_count("\"reason\": \"too many connections\""); };
    peer->input("pf connect-many 255" + to_echo);
    ASSERT_TRUE(eventually([&] { return connected() == 256; }, 60000)) << log();
    ASSERT_EQ(refused(), 0u) << log();
    // Every connect beyond is refused (514 to 40512), and the kept
    // connection carries data while the refusals come. (The logs of the
    // flood are too long to print: a failed test's root stays.)
    peer->input("pf connect-many 20000" + to_echo);
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(kept.send_all("x"));
        ASSERT_EQ(kept.read(1), "x") << "echo " << i << ", refused " << refused() << ", in " << root;
    }
    // The peer prints the host's answers in their order: the last one
    // there, every other one is.
    ASSERT_TRUE(peer_has("\"pf-close\", \"id\": 40512, \"reason\": \"too many connections\"", 120000))
        << refused() << ", in " << root;
    EXPECT_EQ(refused(), 20000u) << root;
    // One of them closed, the next connect fits (40514) and the one after
    // it (40516) is refused again.
    peer->input("pf close 4");
    peer->input("pf connect-many 2" + to_echo);
    EXPECT_TRUE(peer_has("\"pf-close\", \"id\": 40516, \"reason\": \"too many connections\"")) << root;
    EXPECT_TRUE(eventually([&] { return connected() >= 257; })) << root;
    EXPECT_EQ(connected(), 257u) << root;
    EXPECT_EQ(peer_count("\"id\": 40514,"), 0u) << root;
    EXPECT_EQ(refused(), 20001u) << root;
    ASSERT_TRUE(kept.send_all("still"));
    EXPECT_EQ(kept.read(5), "still") << root;
}

TEST_F(PortForwardPeer, AFloodPastTheRelayLimitEndsOnlyItsConnection)
{
    start({"--call=port_forward.start={\"remote\":{\"port\":" + std::to_string(echo_port) + "},\"no_write\":1}"},
          {"--pf-no-acks"});
    const int port = rule_port();
    ASSERT_GT(port, 0) << log();
    client_socket idle(port);
    ASSERT_TRUE(idle.send_all("i"));
    ASSERT_EQ(idle.read(1), "i") << log();
    // The first connection this side's listener accepted: identifier 3.
    ASSERT_TRUE(peer_has("\"pf-connected\", \"id\": 3")) << log();
    peer->input("pf flood 3 48000000");
    EXPECT_TRUE(peer_has("\"pf-close\", \"id\": 3, \"reason\": \"relay limit exceeded\"", 60000)) << log();
    EXPECT_TRUE(echoes(port, "the session runs on")) << log();
}

TEST_F(PortForwardPeer, StopOfAConnectionNameEndsThatConnectionOnly)
{
    start({"--call=port_forward.start={\"remote\":{\"port\":" + std::to_string(echo_port) + "},\"no_write\":1}"});
    const int port = rule_port();
    ASSERT_GT(port, 0) << log();
    // Accepted one after the other: identifiers 3 and 5.
    client_socket a(port);
    ASSERT_TRUE(a.send_all("a"));
    ASSERT_EQ(a.read(1), "a") << log();
    ASSERT_TRUE(peer_has("\"pf-connected\", \"id\": 3")) << log();
    client_socket b(port);
    ASSERT_TRUE(b.send_all("b"));
    ASSERT_EQ(b.read(1), "b") << log();
    ASSERT_TRUE(peer_has("\"pf-connected\", \"id\": 5")) << log();
    ASSERT_TRUE(host->input("call port_forward stop \"c_3\""));
    // The local end goes, and the peer hears of it.
    EXPECT_TRUE(a.read(1).empty()) << log();
    EXPECT_TRUE(peer_has("\"pf-close\", \"id\": 3")) << log();
    ASSERT_TRUE(b.send_all("still"));
    EXPECT_EQ(b.read(5), "still") << log();
    EXPECT_EQ(read_file(root + "/peer.jsonl").find("\"pf-close\", \"id\": 5"), std::string::npos) << log();
}

// A desk that never says "ready": every permission stays off, so its
// connect is refused and a rule it starts fails; the channel stays up.
TEST_F(PortForwardPeer, WithoutReadyEveryPermissionStaysOff)
{
    start({}, {"--pf-ready=never"});
    peer->input("pf connect 2 localhost " + std::to_string(echo_port));
    EXPECT_TRUE(peer_has("\"pf-close\", \"id\": 2, \"reason\": \"connect is disabled\"")) << log();
    peer->input("pf start-url ssh://alice@localhost:" + std::to_string(echo_port));
    ASSERT_TRUE(host_has("\"event\":\"remote_message\"")) << log();
    EXPECT_NE(read_file(root + "/host.jsonl").find("listen is disabled"), std::string::npos) << log();
    EXPECT_FALSE(std::filesystem::exists(root + "/var/log/open.args"));
    peer->input("pf connect 4 localhost " + std::to_string(echo_port));
    EXPECT_TRUE(peer_has("\"pf-close\", \"id\": 4, \"reason\": \"connect is disabled\"")) << log();
}

// Without the default ssh schema the ssh template's own argument, a URL, is
// the program: no program of that name is found, and the rule fails before
// anything is started.
TEST_F(PortForwardPeer, WithoutTheDefaultSshSchemaAnSshRuleFindsNoProgram)
{
    start({"--flag=2018-10-17 set default ssh schema=off"});
    peer->input("pf start-url ssh://alice@localhost:" + std::to_string(echo_port));
    ASSERT_TRUE(host_has("\"event\":\"remote_message\"")) << log();
    EXPECT_NE(read_file(root + "/host.jsonl").find("cannot find specified executable"), std::string::npos) << log();
    EXPECT_FALSE(std::filesystem::exists(root + "/var/log/open.args"));
}

} // namespace pf_e2e
