// The launchers kvsc_stream and kvsc_daemon with Pavona.so, run from a copy
// of the plug-in directory so that their logs (beside the executable) stay
// apart from other tests'.
#include "../../ipc2/tests/ipc2_test_support.h"

#include <platform/display/testing/xvfb.h>

#include "../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/process.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <chrono>

namespace {

using namespace ipc2_test;
namespace fs = std::filesystem;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Standard error of a child, collected on a pool thread; done once the
// child's end of the pipe has closed.
class err_lines : public mirn::process::capture_output {
public:
    explicit err_lines(std::shared_ptr<std::pair<std::string, latch>> out) : m_out(std::move(out)) {}
    ~err_lines() override { m_out->second.set(); }
    void output(const char *data, int length) override
    {
        std::lock_guard l(m_out->second.m);
        m_out->first.append(data, static_cast<size_t>(length));
    }
    void pid(int) override {}

private:
    std::shared_ptr<std::pair<std::string, latch>> m_out;
};

class EntriesE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("pavona-entries");
        ASSERT_FALSE(root.empty());
        ASSERT_EQ(::mkdir((root + "/tmp").c_str(), 0755), 0);
        bin = root + "/plugins";
        ASSERT_EQ(::mkdir(bin.c_str(), 0755), 0);
        for (const char *f : {"Pavona.so", "kvsc_stream", "kvsc_daemon"})
            fs::copy_file(std::string(PAVONA_DIR) + "/" + f, bin + "/" + f);
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
    }
    void TearDown() override { mirn_test::remove_temp_dir(root); }

    // Starts a launcher from the root (not its own directory).
    std::unique_ptr<mirn::process> start(const std::string &launcher, const std::vector<std::string> &args,
                                         std::shared_ptr<std::pair<std::string, latch>> err = nullptr)
    {
        auto p = std::make_unique<mirn::process>();
        mirn::process::options o;
        std::string cwd = root;
        o.working_dir = &cwd;
        if (err) {
            o.err_executor = mirn::scheduler_pool();
            o.err_capture = new err_lines(err);
        }
        p->init_(bin + "/" + launcher, args, o);
        return p;
    }
    static long long finish(mirn::process &p, std::string *printed = nullptr)
    {
        std::string out;
        while (p.read(&mirn::process::string_reader, &out, 30)) {
        }
        if (printed)
            *printed = out;
        long long code = -1;
        EXPECT_TRUE(p.wait(30, &code));
        return code;
    }

    std::string root, bin;
};

TEST_F(EntriesE2E, StreamerWithoutTargetLogsBesideItselfAndFails)
{
    for (const auto &args : std::vector<std::vector<std::string>>{{}, {"-ipc"}, {"-ipc", ""}, {"-x", "name"}}) {
        SCOPED_TRACE(args.size());
        ::unlink((bin + "/kvsc_stream.out").c_str());
        auto p = start("kvsc_stream", args);
        const int pid = p->pid();
        EXPECT_EQ(finish(*p), 421 & 0xff);
        const std::string log = read_file(bin + "/kvsc_stream.out");
        EXPECT_NE(log.find("desktop_streamer: --- starting " + std::to_string(pid) + " ---"), std::string::npos) << log;
        EXPECT_NE(log.find("proxy: no remote target specified"), std::string::npos) << log;
        EXPECT_NE(log.find("desktop_streamer: done 421"), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(root + "/kvsc_stream.out"));
    }
}

TEST_F(EntriesE2E, StreamerConnectsBackFromItsOwnDirectoryAndEndsWithTheChannel)
{
    mirn::refc_obj<recorder> plugin(new recorder);
    mirn::ipc2::server s(mirn::refc_obj<mirn::ipc2::receiver>(plugin.raw()), "kvsc_proxy_7_0", true, true);
    auto p = start("kvsc_stream", {"-ipc", "kvsc_proxy_7_0"});
    ASSERT_TRUE(plugin->wait([](recorder &x) { return x.connected == 1; }));
    const auto link = plugin->transports.front();
    EXPECT_EQ(link->peer_pid(), p->pid());
    char cwd[PATH_MAX] = {};
    const ssize_t n = ::readlink(("/proc/" + std::to_string(p->pid()) + "/cwd").c_str(), cwd, sizeof cwd - 1);
    ASSERT_GT(n, 0);
    EXPECT_EQ(fs::canonical(std::string(cwd, static_cast<size_t>(n))), fs::canonical(bin));
    // It registers with its process id (tag 0).
    std::string keep_alive;
    mirn::packet_push_signed(keep_alive, p->pid());
    mirn::packet_push_unsigned(keep_alive, 0);
    ASSERT_TRUE(plugin->wait([&](recorder &x) {
        return std::find(x.messages.begin(), x.messages.end(), keep_alive) != x.messages.end();
    }));
    // While connected its log comes over the channel (tag 1), not into its
    // file: a message of an unknown tag ends the link, and says so.
    std::string relayed;
    mirn_packet<std::string>::push(relayed, std::string("ipc_1: unknown tag 99"));
    mirn::packet_push_unsigned(relayed, 1);
    EXPECT_TRUE(link->send(mirn::netbuf::from_string("\x63\x01")));
    ASSERT_TRUE(plugin->wait([&](recorder &x) {
        return std::find(x.messages.begin(), x.messages.end(), relayed) != x.messages.end();
    }));
    // The streamer closes the channel itself once its link is dead.
    ASSERT_TRUE(plugin->wait([](recorder &x) { return x.disconnected == 1; }));
    EXPECT_EQ(finish(*p), 0);
    const std::string log = read_file(bin + "/kvsc_stream.out");
    EXPECT_NE(log.find("proxy: arguments: "), std::string::npos) << log;
    EXPECT_EQ(log.find("unknown tag 99"), std::string::npos) << log;
    EXPECT_NE(log.find("ipc_handler: shutdown"), std::string::npos) << log;
    EXPECT_NE(log.find("ipc_handler: exit"), std::string::npos) << log;
    EXPECT_NE(log.find("desktop_streamer: done 0"), std::string::npos) << log;
}

// The plug-in's end breaking the table's rules: the real streamer relays
// the failure under its endpoint's name, closes the channel and ends.
TEST_F(EntriesE2E, APlugInMessageAgainstTheTableEndsTheStreamer)
{
    const struct {
        const char *name;
        std::string message;  // the bytes, the tag last
        const char *relayed;
    } rows[] = {
        {"a one-byte settings record", std::string("\x00\x1e\x01", 3), "ipc_1: error: error parsing packet"},
        {"the close in the plug-in's direction", "\x14\x01", "ipc_1: error: :Error in 'received_ipc'"},
        {"an unknown tag", "\x63\x01", "ipc_1: unknown tag 99"},
    };
    int n = 20;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string channel = "kvsc_proxy_" + std::to_string(++n) + "_0";
        mirn::refc_obj<recorder> plugin(new recorder);
        mirn::ipc2::server s(mirn::refc_obj<mirn::ipc2::receiver>(plugin.raw()), channel, true, true);
        auto p = start("kvsc_stream", {"-ipc", channel});
        // It registers (tag 0) once its encoder is there; a log line may
        // come before.
        std::string keep_alive;
        mirn::packet_push_signed(keep_alive, p->pid());
        mirn::packet_push_unsigned(keep_alive, 0);
        ASSERT_TRUE(plugin->wait([&](recorder &x) {
            return std::count(x.messages.begin(), x.messages.end(), keep_alive) >= 1;
        }));
        EXPECT_TRUE(plugin->transports.front()->send(mirn::netbuf::from_string(r.message)));
        ASSERT_TRUE(plugin->wait([&](recorder &x) {
            for (std::string m : x.messages) {
                mirn::netbuf b = mirn::netbuf::from_string(m);
                unsigned long long tag = 0;
                std::string text;
                try {
                    mirn_packet<unsigned long long>::pop(b, tag);
                    mirn_packet<std::string>::pop(b, text);
                } catch (...) {
                    continue;
                }
                if (tag == 1 && text.rfind(r.relayed, 0) == 0)
                    return true;
            }
            return false;
        }));
        ASSERT_TRUE(plugin->wait([](recorder &x) { return x.disconnected == 1; }));
        EXPECT_EQ(finish(*p), 0);
    }
    const std::string log = read_file(bin + "/kvsc_stream.out");
    size_t ends = 0;
    for (size_t at = log.find("desktop_streamer: done 0"); at != std::string::npos;
         at = log.find("desktop_streamer: done 0", at + 1))
        ++ends;
    EXPECT_EQ(ends, 3u) << log;
}

// ipc2_peer as the plug-in's end starts the real streamer, sees it register
// and relay its log, sends the encoder's settings and start and stops it
// after the protocol's first bytes; without a screen the encoder closes
// the stream instead. Either way the streamer shuts down and ends with 0.
TEST_F(EntriesE2E, ThePlugInEndDrivesTheStreamerThroughTheEncoderTables)
{
    platform::testing::xvfb x;
    XVFB_START_OR_SKIP(x, 320, 240);
    const struct {
        bool screen;
        std::vector<std::string> seen; // in this order, among the lines
        long long status;
    } rows[] = {
        {true, {"+ipc_1: start", "+kvsc_encoder: started", "send 12 524642203030332e3030390a", "+ipc_1: broken"}, 0},
        {false,
         {"+ipc_1: start", "+kvsc_encoder: cannot create desktop driver: cannot open X display", "close",
          "failed: no protocol bytes", "+ipc_1: broken"},
         1},
    };
    int n = 40;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.screen);
        if (r.screen) {
            x.export_display();
        } else {
            unsetenv("DISPLAY");
            unsetenv("XAUTHORITY");
        }
        ::unlink((bin + "/kvsc_stream.out").c_str());
        const std::string channel = "kvsc_proxy_" + std::to_string(++n) + "_0";
        mirn::process p;
        mirn::process::options o;
        std::string cwd = root;
        o.working_dir = &cwd;
        p.init_(IPC2_PEER, {"plugin", channel, bin + "/kvsc_stream"}, o);
        std::string printed;
        EXPECT_EQ(finish(p, &printed), r.status) << printed;
        std::vector<std::string> lines;
        std::istringstream in(printed);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        ASSERT_GE(lines.size(), 3u) << printed;
        EXPECT_EQ(lines[0], "listening");
        ASSERT_EQ(lines[1].rfind("started ", 0), 0u) << printed;
        const std::string pid = lines[1].substr(8);
        // Registered with the started process's id, before anything else
        // the tables carry.
        const auto registered = std::find(lines.begin(), lines.end(), "registered " + pid);
        ASSERT_NE(registered, lines.end()) << printed;
        auto at = registered;
        for (const std::string &want : r.seen) {
            at = std::find(at, lines.end(), want);
            EXPECT_NE(at, lines.end()) << want << "\n" << printed;
            if (at == lines.end())
                break;
        }
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "disconnected"), 1) << printed;
        EXPECT_EQ(lines.back(), "exit 0") << printed;
        EXPECT_EQ(printed.find("refused"), std::string::npos) << printed;
        // Relayed lines stay out of its file; its end goes there.
        const std::string log = read_file(bin + "/kvsc_stream.out");
        EXPECT_NE(log.find("desktop_streamer: --- starting " + pid + " ---"), std::string::npos) << log;
        EXPECT_EQ(log.find("kvsc_encoder: started"), std::string::npos) << log;
        EXPECT_NE(log.find("ipc_handler: shutdown"), std::string::npos) << log;
        EXPECT_NE(log.find("desktop_streamer: done 0"), std::string::npos) << log;
    }
    unsetenv("DISPLAY");
    unsetenv("XAUTHORITY");
}

TEST_F(EntriesE2E, StreamerEndsWhenThePlugInGoesAway)
{
    mirn::refc_obj<recorder> plugin(new recorder);
    mirn::ipc2::server s(mirn::refc_obj<mirn::ipc2::receiver>(plugin.raw()), "kvsc_proxy_8_0", true, true);
    auto p = start("kvsc_stream", {"-ipc", "kvsc_proxy_8_0"});
    ASSERT_TRUE(plugin->wait([](recorder &x) { return x.connected == 1 && !x.messages.empty(); }));
    plugin->transports.front()->close();
    EXPECT_EQ(finish(*p), 0);
    const std::string log = read_file(bin + "/kvsc_stream.out");
    // The dead link is seen by its reader or by the next keep-alive,
    // whichever comes first; either way the streamer shuts down.
    EXPECT_NE(log.find("ipc_handler: shutdown"), std::string::npos) << log;
    EXPECT_NE(log.find("desktop_streamer: done 0"), std::string::npos) << log;
}

TEST_F(EntriesE2E, AStreamerLogPastTheCutSizeKeepsItsNewestHalf)
{
    {
        std::ofstream old(bin + "/kvsc_stream.out", std::ios::binary);
        const std::string line = std::string(99, 'o') + "\n";
        for (int i = 0; i < 6000; ++i) // 600,000 bytes
            old << line;
    }
    auto p = start("kvsc_stream", {});
    EXPECT_EQ(finish(*p), 421 & 0xff);
    const std::string log = read_file(bin + "/kvsc_stream.out");
    EXPECT_LE(log.size(), 262144u + 1024u);
    EXPECT_GE(log.size(), 262144u - 1024u);
    EXPECT_NE(log.find("desktop_streamer: done 421"), std::string::npos);
}

TEST_F(EntriesE2E, DaemonChoosesItsRoleByTheSecondArgument)
{
    const struct {
        std::vector<std::string> args;
        const char *logged;
        long long result; // -1: runs until it is stopped
        bool done_on_stderr;
    } cases[] = {
        {{}, "kvsc_daemon: Usage", 168, true},
        {{"--sleep", "--service"}, "kvsc_daemon: exception: invalid timeout (line:", 168, true},
        {{"--service-agent"}, "agent: logging to ", -1, false},
        {{"--service"}, "daemon_service: ipc initialized", -1, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.logged);
        ::unlink((bin + "/kvsc_daemon.out").c_str());
        auto err = std::make_shared<std::pair<std::string, latch>>();
        auto p = start("kvsc_daemon", k.args, err);
        const int pid = p->pid();
        std::string log;
        if (k.result < 0) {
            // The service serves until it is stopped.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while ((log = read_file(bin + "/kvsc_daemon.out")).find(k.logged) == std::string::npos &&
                   std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            p->kill(9);
            finish(*p);
        } else {
            EXPECT_EQ(finish(*p), k.result);
        }
        ASSERT_TRUE(err->second.wait());
        log = read_file(bin + "/kvsc_daemon.out");
        EXPECT_NE(log.find("daemon: --- starting " + std::to_string(pid) + " ---"), std::string::npos) << log;
        EXPECT_NE(log.find(k.logged), std::string::npos) << log;
        std::lock_guard l(err->second.m);
        if (k.done_on_stderr) {
            const std::string done = "daemon: done " + std::to_string(k.result);
            EXPECT_NE(log.find(done), std::string::npos) << log;
            // The tool's copy on standard error carries no time stamp.
            EXPECT_NE(err->first.find("\n" + done + "\n"), std::string::npos) << err->first;
        } else {
            EXPECT_EQ(log.find("daemon: done"), std::string::npos) << log;
            EXPECT_EQ(err->first.find("done"), std::string::npos) << err->first;
        }
    }
}

} // namespace
