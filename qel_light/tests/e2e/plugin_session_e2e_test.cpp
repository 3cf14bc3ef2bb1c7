// Plug-ins in a whole session across processes: QelLightFast with the
// desktop plug-in's test double as "Pavona.so" beside a copy of it, the
// stand-in relay and the operator simulator as the desk. The two ends agree
// on "desktop" and "sysinfo" in either order, carry numbered packets across
// a link kill, forwarded commands and remote calls both ways, rebuild the
// plug-in sessions on "my_intern_reconnect" and link again after "down".
#include <e2e/e2e_support.h>
#include <relay/e2e/relay_sim_support.h>

#include <qel_light/session/peer_transport.h>

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/net/mbedtls_engine.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <fstream>
#include <sstream>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using relay_e2e::line_child;
using relay_e2e::relay_sim;

const std::string k_code = "424242";
const char *const k_headless_flag = "Qel Ondurix\\flags\\2017_12_28_headless_support";

// Waits (inotify on the folder, bounded) until the file holds the text.
bool file_has(const std::string &path, const std::string &text, int timeout_ms)
{
    const std::string dir = fs::path(path).parent_path();
    fs::create_directories(dir);
    const int in = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool found = e2e::read_all(path).find(text) != std::string::npos;
    while (!found && std::chrono::steady_clock::now() < end) {
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char buf[4096];
            (void)!read(in, buf, sizeof buf);
        }
        found = e2e::read_all(path).find(text) != std::string::npos;
    }
    close(in);
    return found;
}

bool has(const std::vector<std::string> &lines, const std::string &part)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(part) != std::string::npos; });
}

size_t count(const std::vector<std::string> &lines, const std::string &part)
{
    return std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(part) != std::string::npos; });
}

struct PluginSessionE2E : e2e::root_test {
    void SetUp() override
    {
        e2e::root_test::SetUp();
        for (const char *d : {"/dev", "/etc", "/app", "/operator", "/Library/QelRuntime/sessions"})
            fs::create_directories(root + d);
        fs::permissions(root + "/Library/QelRuntime/sessions", fs::perms(01777));
        std::ofstream(root + "/dev/console");
        fs::copy_file(QEL_LIGHT_FAST, root + "/app/QelLightFast");
        fs::copy_file(QEL_FX_PAVONA, root + "/app/Pavona.so");
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
        xstd::init_storage();
        // The host's deployment settings: the desk's CA and the DH group.
        xstd::set_config_string_ex(xstd::system, qel_light::peer_ca_key, e2e::read_all(root + "/peer-ca.pem"),
                                   xstd::file);
        xstd::set_config_string_ex(xstd::system, qel_light::peer_dh_key, mirn::ffdhe2048_pem(), xstd::file);
        trace = root + "/Library/QelRuntime/sessions/1/trace.out";
    }

    void TearDown() override
    {
        desk.reset();
        if (host) {
            host->kill(9);
            long long code = 0;
            host->wait(10, &code);
            host.reset();
        }
        relay.reset();
        e2e::root_test::TearDown();
    }

    // `more` adds scenario keys after the session table.
    void start_relay(const std::string &more = "")
    {
        const std::string scenario = R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
            "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
            "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
            "sessions": {"table": [{"code": ")" + k_code + R"("}],
                         "after_resolve": [{"features": {"desktop": {"zoom": "1"}}}]})" + more + "}";
        relay = std::make_unique<relay_sim>(root, scenario);
        ASSERT_GT(relay->port, 0);
        const std::string port = std::to_string(relay->port);
        xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::address", "127.0.0.1:" + port, xstd::file);
        xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::ports", port, xstd::file);
    }

    void start_desk(std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"--port=" + std::to_string(relay->port), "--code=" + k_code,
                                         "--certs=" + root, "--root=" + root + "/operator"};
        // The host's "sysinfo" is its own, at level 11: the desk's matches.
        if (std::none_of(more.begin(), more.end(), [](const std::string &a) { return a.rfind("--plugins=", 0) == 0; }))
            args.push_back("--plugins=desktop:10,sysinfo:11");
        args.insert(args.end(), more.begin(), more.end());
        desk = std::make_unique<line_child>(QEL_OPERATOR_SIM, args);
    }

    void start_host(std::vector<std::string> more = {})
    {
        std::vector<std::string> args = {"--grid-conf", "g", "--connect", k_code, "--force-transport", "direct"};
        args.insert(args.end(), more.begin(), more.end());
        host = std::make_unique<mirn::process>(root + "/app/QelLightFast", args);
        host->close_write();
    }

    bool desk_has(const std::string &part, int seconds = 60)
    {
        return desk->wait([&](const std::vector<std::string> &all) { return has(all, part); }, seconds);
    }
    bool desk_count(const std::string &part, size_t n, int seconds = 60)
    {
        return desk->wait([&](const std::vector<std::string> &all) { return count(all, part) >= n; }, seconds);
    }

    // Both plug-ins linked with the host asking: its request, our accept,
    // the channels it assigns. The host asks for every plug-in whose session
    // answered a level, so its built-in "file_transfer", "port_forward" and
    // "recording" too, which this desk lacks. Answers the desktop's channel.
    int link_host_first()
    {
        EXPECT_TRUE(desk_has(R"({"event":"negotiation","kind":"req","records":[{"name":"desktop","version":10},)"
                             R"({"name":"file_transfer","version":10},{"name":"port_forward","version":2},)"
                             R"({"name":"recording","version":10},{"name":"sysinfo","version":11}]})"))
            << dump();
        EXPECT_TRUE(desk_count(R"("event":"linked")", 2)) << dump();
        return linked_channel("desktop");
    }
    // The channel the plug-in was linked to last, 0 for none.
    int linked_channel(const std::string &name)
    {
        int channel = 0;
        for (const std::string &l : desk->lines())
            if (l.find(R"({"event":"linked","name":")" + name + R"(","channel":)") == 0)
                channel = std::atoi(l.c_str() + l.rfind(':') + 1);
        return channel;
    }

    std::string dump()
    {
        std::string out = "desk:";
        if (desk)
            for (const std::string &l : desk->lines())
                out += "\n  " + l.substr(0, 300);
        // The host's session and plug-in lines, the last ones.
        std::vector<std::string> picked;
        std::istringstream log(e2e::read_all(trace));
        for (std::string l; std::getline(log, l);)
            if (l.find("qellight") != std::string::npos || l.find("plugin") != std::string::npos ||
                l.find("fastlight") != std::string::npos)
                picked.push_back(l.substr(0, 300));
        out += "\nhost trace:";
        for (size_t i = picked.size() > 120 ? picked.size() - 120 : 0; i < picked.size(); ++i)
            out += "\n  " + picked[i];
        return out;
    }

    std::string trace;
    std::unique_ptr<relay_sim> relay;
    std::unique_ptr<line_child> desk;
    std::unique_ptr<mirn::process> host;
};

TEST_F(PluginSessionE2E, HostAsksFirstAndTenThousandPacketsCrossALinkKill)
{
    // The relay drops the first end once it has copied 300 kB: well past
    // the session's start (at most some 50 kB) and well before the packets'
    // end (over 1 MB), so the kill falls inside the stream however slow
    // the machine is, where a kill said from here could come after it.
    start_relay(R"(, "pairing": {"kill_after": [300000]})");
    start_desk();
    start_host();
    ASSERT_TRUE(desk_has(R"({"event":"version","version":"4.4.0"})")) << dump();
    const int channel = link_host_first();
    ASSERT_GE(channel, 53) << dump();
    EXPECT_EQ(channel % 2, 1);
    // The host assigned odd channels from 53 on; "port_forward" and
    // "recording" get none here.
    const std::regex channels(R"re(\{"event":"negotiation","kind":"channels","map":\{"desktop":(\d+),)re"
                              R"re("file_transfer":(\d+),"port_forward":-1,"recording":-1,"sysinfo":(\d+)\}\})re");
    std::smatch m;
    std::string line;
    for (const std::string &l : desk->lines())
        if (l.find(R"("kind":"channels")") != std::string::npos)
            line = l;
    ASSERT_TRUE(std::regex_match(line, m, channels)) << dump();
    EXPECT_EQ(std::stoi(m[1]), channel);
    std::set<int> assigned = {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
    EXPECT_EQ(assigned, (std::set<int>{53, 55, 57})) << line;
    // The server's feature for "desktop" is unknown to the plug-in: call 59.
    EXPECT_NE(relay->logged().find("features_unknown"), std::string::npos) << relay->logged();

    // The desktop echoes each packet: what comes back shows both ways.
    ASSERT_TRUE(desk->say("packets desktop 10000"));
    ASSERT_TRUE(desk_has(R"(,"last":10000,"faults":0})", 120)) << dump();
    EXPECT_FALSE(has(desk->lines(), "numbered_fault")) << dump();
    // The link broke before the last packets came back.
    const std::vector<std::string> lines = desk->lines();
    const auto at = [&](const std::string &part) {
        return std::find_if(lines.begin(), lines.end(),
                            [&](const std::string &l) { return l.find(part) != std::string::npos; }) -
               lines.begin();
    };
    EXPECT_LT(at(R"({"event":"status","status":"broken"})"), at(R"(,"last":10000,)")) << dump();
    EXPECT_NE(relay->logged().find(R"("event": "l2-kill", "order": 1)"), std::string::npos) << relay->logged();
}

// The endpoint of a host killed outright stays in the folder; the next host
// removes it as it makes its own.
TEST_F(PluginSessionE2E, AKilledHostsEndpointIsSweptByTheNextHost)
{
    const pid_t dead = ::fork();
    if (dead == 0)
        ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    fs::create_directories(root + "/tmp");
    const std::string left = root + "/tmp/qellightfast_" + std::to_string(dead) + ".ipc";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(left.size(), sizeof a.sun_path);
    left.copy(a.sun_path, left.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << left;
    ::close(fd);
    start_relay();
    start_desk();
    start_host();
    // Linked only after the host made its endpoint.
    ASSERT_TRUE(desk_has(R"({"event":"linked","name":"desktop")")) << dump();
    EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << left;
    EXPECT_TRUE(fs::exists(fs::symlink_status(root + "/tmp/qellightfast_" + std::to_string(host->pid()) + ".ipc")));
}

// The desk asks first, before its "version": the host accepts what it was
// asked for and requests only its built-in "recording", which the desk did
// not ask for, and the desk's channels (even numbers) are used as they come.
TEST_F(PluginSessionE2E, DeskAsksFirstAndItsChannelsAreUsed)
{
    const struct {
        const char *what;
        std::vector<std::string> knobs;
        std::string channels; // the map the host echoes in "init_ok"
        bool linked;
    } cases[] = {
        {"even channels", {}, R"({"desktop":54,"sysinfo":56})", true},
        {"channel -1", {"--channel=-1"}, R"({"desktop":-1,"sysinfo":-1})", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start_relay();
        std::vector<std::string> knobs = {"--ask-first", "--no-version"};
        knobs.insert(knobs.end(), c.knobs.begin(), c.knobs.end());
        start_desk(knobs);
        start_host();
        // Our version goes only once the host has our request.
        ASSERT_TRUE(file_has(trace, "==> req", 60000)) << dump();
        ASSERT_TRUE(desk->say("version"));
        ASSERT_TRUE(desk_has(R"({"event":"negotiation","kind":"accept","records":[{"name":"desktop","version":10,"ok":true},)"
                             R"({"name":"sysinfo","version":11,"ok":true}]})"))
            << dump();
        ASSERT_TRUE(desk_has(R"({"event":"negotiation","kind":"init_ok","map":)" + c.channels + "}")) << dump();
        ASSERT_TRUE(desk_has(R"({"event":"negotiation","kind":"req","records":[{"name":"file_transfer","version":10},)"
                             R"({"name":"port_forward","version":2},{"name":"recording","version":10}]})"))
            << dump();
        EXPECT_EQ(count(desk->lines(), R"("kind":"req")"), 1u) << dump();
        if (c.linked) {
            ASSERT_TRUE(desk->say("packets desktop 1000"));
            EXPECT_TRUE(desk_has(R"({"event":"numbered","name":"desktop","channel":54,"last":1000,"faults":0})"))
                << dump();
        } else {
            EXPECT_TRUE(file_has(trace, "linking plugin desktop (-1)", 10000)) << dump();
        }
        TearDown();
        SetUp();
    }
}

// The verdicts in "accept": a channel unless both ends refuse.
TEST_F(PluginSessionE2E, AcceptVerdicts)
{
    const struct {
        const char *what;
        std::vector<std::string> knobs;
        bool desktop_linked;
    } cases[] = {
        {"we refuse, the host accepts our level", {"--accept-ok=false"}, true},
        {"both refuse", {"--accept-ok=false", "--plugins=desktop:3,sysinfo:11"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        start_relay();
        start_desk(c.knobs);
        start_host();
        ASSERT_TRUE(desk_has(R"({"event":"negotiation","kind":"channels","map":)")) << dump();
        std::string channels;
        for (const std::string &l : desk->lines())
            if (l.find(R"("kind":"channels")") != std::string::npos)
                channels = l;
        EXPECT_EQ(channels.find(R"("desktop":-1)") == std::string::npos, c.desktop_linked) << channels;
        EXPECT_EQ(channels.find(R"("sysinfo":-1)"), std::string::npos) << channels;
        TearDown();
        SetUp();
    }
}

TEST_F(PluginSessionE2E, ForwardedCommandsAndRemoteCallsBothWays)
{
    start_relay();
    start_desk();
    start_host();
    const int channel = link_host_first();
    ASSERT_GE(channel, 53) << dump();
    const std::string on_desktop = R"({"event":"data","name":"desktop","channel":)" + std::to_string(channel) + ",";
    const std::string on_sysinfo = R"({"event":"data","name":"sysinfo","channel":)" + std::to_string(linked_channel("sysinfo")) + ",";

    // Forwarded commands reach the plug-ins' `command`.
    ASSERT_TRUE(desk->say("fwd desktop hello there"));
    EXPECT_TRUE(desk_has(on_desktop + R"("text":"cmd hello there"})")) << dump();
    // A desktop word: the text as one packet string.
    ASSERT_TRUE(desk->say("text remote_control_enable"));
    EXPECT_TRUE(desk_has(on_desktop + R"("text":"cmd remote_control_enable\u0015\u0001"})")) << dump();
    // The host's own "sysinfo": its summary came on its channel when it was
    // linked, and a legacy packet reaches it as a command.
    EXPECT_TRUE(desk_has(on_sysinfo)) << dump();
    EXPECT_TRUE(desk_has(R"(simple\u0006\u0001report\u0006\u0001"})")) << dump();
    ASSERT_TRUE(desk->say("sysinfo probe"));
    EXPECT_TRUE(file_has(trace, "got cmd probe", 20000)) << dump();
    // A "remote_info" text brings "sysinfo" the text with "init" after it;
    // linked on its negotiated channel already, it is handled there: the
    // relink to the legacy channel 23 fails.
    ASSERT_TRUE(desk->say("text remote_info : a=1"));
    EXPECT_TRUE(file_has(trace, "got cmd init", 20000)) << dump();
    EXPECT_FALSE(file_has(trace, "linking plugin sysinfo (23)", 1000)) << dump();

    // Our remote calls: a handler of the host, and an unknown name that
    // fails at once.
    ASSERT_TRUE(desk->say(R"(q message.remote {"n":7})"));
    ASSERT_TRUE(desk_has(R"({"event":"remote_reply","id":1,"ok":true,"result":)")) << dump();
    EXPECT_TRUE(desk_has(R"("echo":{"n":7})")) << dump();
    ASSERT_TRUE(desk->say("q no.such.call {}"));
    EXPECT_TRUE(desk_has(R"({"event":"remote_reply","id":2,"ok":false,"result":null})")) << dump();

    // The host's call of a name we offer reaches us and our answer returns.
    ASSERT_TRUE(desk->say("c message.remote"));
    ASSERT_TRUE(file_has(trace, "remote calls: message.remote", 20000)) << dump();
    ASSERT_TRUE(desk->say("fwd desktop call_remote"));
    ASSERT_TRUE(desk_has(R"({"event":"remote_query","name":"message.remote",)")) << dump();
    EXPECT_TRUE(desk_has(on_desktop + R"("text":"remote_result )")) << dump();
    EXPECT_TRUE(desk_has(R"({\"desk\":{\"from\":\"desktop\"}})")) << dump();

    // Data on a channel nothing is linked to is dropped with a log line.
    ASSERT_TRUE(desk->say("stream 99 stray"));
    EXPECT_TRUE(file_has(trace, "dropping data on unlinked channel 99", 20000)) << dump();
}

TEST_F(PluginSessionE2E, RestartRebuildsAndDownThenRequestLinksAgain)
{
    start_relay();
    start_desk();
    start_host();
    const int first = link_host_first();
    ASSERT_GE(first, 53) << dump();

    // The restart: "version" again, a new request and new channels.
    ASSERT_TRUE(desk->say("my_intern_reconnect"));
    ASSERT_TRUE(desk_count(R"({"event":"version","version":"4.4.0"})", 2)) << dump();
    ASSERT_TRUE(desk->say("version"));
    ASSERT_TRUE(desk_count(R"("kind":"req")", 2)) << dump();
    ASSERT_TRUE(desk_count(R"("event":"linked")", 4)) << dump();
    const int second = linked_channel("desktop");
    EXPECT_GE(second, 57) << dump();
    ASSERT_TRUE(file_has(trace, "clear session desktop", 20000)) << dump();

    // "down" closes the desktop: its channel reaches no plug-in any more.
    ASSERT_TRUE(desk->say("down desktop"));
    ASSERT_TRUE(file_has(trace, "==> down", 20000)) << dump();
    ASSERT_TRUE(desk->say("stream " + std::to_string(second) + " #1"));
    EXPECT_TRUE(file_has(trace, "dropping data on unlinked channel " + std::to_string(second), 20000)) << dump();

    // A later request links it again, on our channel.
    ASSERT_TRUE(desk->say("req desktop"));
    ASSERT_TRUE(desk_has(R"({"event":"negotiation","kind":"accept","records":[{"name":"desktop","version":10,"ok":true}]})"))
        << dump();
    ASSERT_TRUE(desk_has(R"({"event":"linked","name":"desktop","channel":54})")) << dump();
    ASSERT_TRUE(desk_has(R"({"event":"negotiation","kind":"init_ok","map":{"desktop":54}})")) << dump();
    ASSERT_TRUE(desk->say("packets desktop 1000"));
    EXPECT_TRUE(desk_has(R"({"event":"numbered","name":"desktop","channel":54,"last":1000,"faults":0})")) << dump();
}

TEST_F(PluginSessionE2E, HeadlessModeLeavesOnlySysinfoAndPortForwardStartable)
{
    xstd::set_config_string_ex(xstd::system, k_headless_flag, "true", xstd::file);
    start_relay();
    start_desk();
    start_host({"--on-connect", "main?headless=true"});
    ASSERT_TRUE(desk_has(R"({"event":"negotiation","kind":"req","records":[{"name":"port_forward","version":2},)"
                         R"({"name":"sysinfo","version":11}]})"))
        << dump();
    ASSERT_TRUE(desk_has(R"({"event":"linked","name":"sysinfo",)")) << dump();
    EXPECT_FALSE(has(desk->lines(), R"("name":"desktop")")) << dump();
    EXPECT_TRUE(file_has(trace, "setting headless mode", 10000)) << dump();
}

} // namespace
