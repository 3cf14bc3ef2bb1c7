// The helper's registry, session agent and exit monitor under one uid:
// the test variant as the service (its programs run through the agents),
// the test variant as the agent, the plug-in folder's launcher as the
// client, argv_recorder as the session-bound program.
#include <daemon/agent_channel.h>
#include <daemon/service.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/ipc.h>

#include <platform/workspace/workspace.h>

#include "../../../plugin/tests/e2e/host_peer_run.h"

#include "../../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using pavona_test::count_of;
using pavona_test::eventually;
using pavona_test::proc;
using pavona_test::read_file;

class AgentE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the helper's client trusts only a root service: run as root";
        root = mirn_test::make_temp_dir("agent-e2e");
        ASSERT_FALSE(root.empty());
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
        for (const auto &[d, mode] : std::vector<std::pair<std::string, mode_t>>{
                 {"/tmp", 01777}, {"/fake", 01777}, {"/helper", 0755}, {"/dev", 0755}}) {
            ASSERT_EQ(::mkdir((root + d).c_str(), mode), 0);
            ASSERT_EQ(::chmod((root + d).c_str(), mode), 0);
        }
        // This user is at the console.
        std::ofstream(root + "/dev/console").close();
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        helper = root + "/helper";
        namespace fs = std::filesystem;
        fs::copy_file(KVSC_DAEMON_TEST, helper + "/kvsc_daemon_test");
        fs::copy_file(ARGV_RECORDER, helper + "/argv_recorder");
        std::ofstream(helper + "/kvsc_daemon.json")
            << R"({"files":["kvsc_daemon"],"signature":"YWJj","commands":{"connect_restore":)"
               R"({"binary":"argv_recorder","args":["--connect-restore","%file_check%"],)"
               R"("options":{"continuous":"true","session_switch":"1"}}}})";
        std::ofstream(root + "/fake/argv_recorder.sleep") << "30";
        start_service();
        agent = std::make_unique<proc>(std::vector<std::string>{helper + "/kvsc_daemon_test", "--service-agent"},
                                       root + "/agent.out");
        ASSERT_TRUE(eventually([&] { return service_log().find("console:0 enabled: true") != std::string::npos; }))
            << service_log() << agent_log();
    }
    void TearDown() override
    {
        agent.reset();
        if (service)
            service->terminate();
        service.reset();
        if (!root.empty())
            mirn_test::remove_temp_dir(root);
    }
    void start_service()
    {
        service = std::make_unique<proc>(std::vector<std::string>{helper + "/kvsc_daemon_test", "--service"},
                                         root + "/service.out", -1,
                                         std::vector<std::pair<std::string, std::string>>{{"KVSC_TEST_SYS_AGENTS", "1"}});
        ASSERT_TRUE(eventually([&] { return ::access((root + "/tmp/kvsc_daemon_jox.ipc").c_str(), F_OK) == 0; }))
            << read_file(root + "/service.out");
    }
    int client(const std::vector<std::string> &args, std::string *out = nullptr)
    {
        std::vector<std::string> argv{KVSC_DAEMON};
        argv.insert(argv.end(), args.begin(), args.end());
        proc p(argv, root + "/client.out");
        const int code = p.wait(30000);
        if (out)
            *out = read_file(root + "/client.out");
        return code;
    }
    std::string runs() { return read_file(root + "/fake/argv_recorder.runs"); }
    std::string service_log() { return read_file(helper + "/kvsc_daemon.out"); }
    std::string agent_log() { return read_file(root + "/tmp/kvsc_agent_0.out"); }

    std::string root, helper;
    std::unique_ptr<proc> service, agent;
};

TEST_F(AgentE2E, AgentRunsReportsAndKillsItsSessionBoundProgramOnResign)
{
    const std::string check = root + "/connect.dat";
    std::ofstream(check) << "record";
    std::string out;
    ASSERT_EQ(client({"--instance-start", "12ab", "local", "connect_restore", "file_check=" + check}, &out), 0) << out;
    const std::string args = "\t--connect-restore\t" + check + "\n";
    ASSERT_TRUE(eventually([&] { return count_of(runs(), args) == 1; })) << service_log() << agent_log();
    EXPECT_NE(agent_log().find("servant: running: 12ab exe: " + helper + "/argv_recorder"), std::string::npos)
        << agent_log();
    ASSERT_TRUE(eventually([&] { return service_log().find("12ab: pid: ") != std::string::npos; })) << service_log();

    // The session resigns: the session-bound program is killed, the
    // registry hears the console report and the exit.
    ASSERT_TRUE(platform::workspace::send_notice(agent->pid(), platform::workspace::session_notice::resigned_active));
    EXPECT_TRUE(eventually([&] { return service_log().find("12ab: exit: -9") != std::string::npos; }))
        << service_log() << agent_log();
    EXPECT_NE(service_log().find("console:0 enabled: false"), std::string::npos) << service_log();
    EXPECT_NE(agent_log().find("agent: session switch in: 0"), std::string::npos) << agent_log();

    // The service goes and comes back: the agent connects again (its
    // program ended) and the instance runs once more.
    std::ofstream(root + "/fake/argv_recorder.sleep", std::ios::trunc) << "0";
    service->terminate();
    start_service();
    EXPECT_TRUE(eventually([&] { return count_of(agent_log(), "servant: opened ipc to daemon") >= 2; }, 30000))
        << agent_log();
    ASSERT_EQ(::unlink(check.c_str()), 0);
}

// The test as the registry: the test variant's agent (it serves a registry
// of its own user) runs what the test asks and its reports are read back
// as the registry reads them.
class AgentReports : public ::testing::Test {
protected:
    struct report {
        std::string key, tag, chunk;
        int value = 0;
    };
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("agent-reports");
        ASSERT_FALSE(root.empty());
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
        for (const char *d : {"/tmp", "/dev"})
            ASSERT_EQ(::mkdir((root + d).c_str(), 0755), 0);
        std::ofstream(root + "/dev/console").close();
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        std::string path;
        ASSERT_TRUE(mirn::ipc_priv::init_ipc_socket(path, "kvsc_daemon_jox_hlp", true, listener, false, false));
        agent = std::make_unique<proc>(std::vector<std::string>{KVSC_DAEMON_TEST, "--service-agent"},
                                       root + "/agent.out");
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1) << "the agent did not connect";
        fd = ::accept(listener, nullptr, nullptr);
        ASSERT_GE(fd, 0);
        timeval wait{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string frame;
        ASSERT_TRUE(daemon_impl::agent_channel::read_frame(fd, frame));
        EXPECT_EQ(frame, daemon_impl::agent_channel::console_message(true));
    }
    void TearDown() override
    {
        agent.reset();
        for (int f : {fd, listener})
            if (f >= 0)
                ::close(f);
        if (!root.empty())
            mirn_test::remove_temp_dir(root);
    }
    // Fields from the end, as the registry pops them.
    static report decode(const std::string &frame)
    {
        std::string p = frame;
        report r;
        mirn_packet<std::string>::pop(p, r.key);
        mirn_packet<std::string>::pop(p, r.tag);
        if (r.tag == "cout")
            mirn_packet<std::string>::pop(p, r.chunk);
        else
            mirn_packet<int>::pop(p, r.value);
        EXPECT_TRUE(p.empty()) << r.tag << " report has bytes left";
        return r;
    }
    // The reports of one run, up to its exit report.
    std::vector<report> run(const std::string &key, const std::vector<std::string> &argv)
    {
        std::vector<report> out;
        daemon_impl::agent_channel::run_request r{key, argv[0], {argv.begin() + 1, argv.end()}, false};
        EXPECT_TRUE(daemon_impl::agent_channel::write_frame(fd, daemon_impl::agent_channel::run_message(r)));
        std::string frame;
        while (daemon_impl::agent_channel::read_frame(fd, frame)) {
            out.push_back(decode(frame));
            if (out.back().tag == "exit")
                break;
        }
        return out;
    }
    std::string root;
    int listener = -1, fd = -1;
    std::unique_ptr<proc> agent;
};

TEST_F(AgentReports, APidReportOutputInChunksOfAtMost8192BytesAndTheExitCodeInOrder)
{
    const struct {
        const char *key;
        std::vector<std::string> argv;
        std::string output;
        size_t least_chunks;
        int code;
    } cases[] = {
        {"big", {"/bin/sh", "-c", "head -c 20000 /dev/zero | tr '\\0' a; printf b"}, std::string(20000, 'a') + "b", 3, 0},
        {"quiet", {"/bin/sh", "-c", "exit 3"}, "", 0, 3},
        {"killed", {"/bin/sh", "-c", "printf x; kill -9 $$"}, "x", 1, -9},
        // Its output ends but it goes on: killed 5 s later, -1.
        {"lingers", {"/bin/sh", "-c", "exec >/dev/null 2>&1; exec sleep 30"}, "", 0, -1},
    };
    for (const auto &c : cases) {
        const std::vector<report> reports = run(c.key, c.argv);
        ASSERT_GE(reports.size(), 2u) << c.key;
        EXPECT_EQ(reports.front().tag, "pid") << c.key;
        EXPECT_GT(reports.front().value, 0) << c.key;
        EXPECT_EQ(reports.back().tag, "exit") << c.key;
        EXPECT_EQ(reports.back().value, c.code) << c.key;
        std::string output;
        for (size_t i = 1; i + 1 < reports.size(); ++i) {
            EXPECT_EQ(reports[i].tag, "cout") << c.key << " report " << i;
            EXPECT_FALSE(reports[i].chunk.empty()) << c.key << " an empty read was reported";
            EXPECT_LE(reports[i].chunk.size(), 8192u) << c.key;
            output += reports[i].chunk;
        }
        for (const report &r : reports)
            EXPECT_EQ(r.key, c.key);
        EXPECT_EQ(output, c.output) << c.key;
        EXPECT_GE(reports.size() - 2, c.least_chunks) << c.key;
    }
}

} // namespace
