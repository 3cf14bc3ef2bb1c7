// The helper's registry, session agent and exit monitor under one uid:
// the test variant as the service (its programs run through the agents),
// the test variant as the agent, the plug-in folder's launcher as the
// client, argv_recorder as the session-bound program.
#include <daemon/service.h>

#include <platform/workspace/workspace.h>

#include "../../../plugin/tests/e2e/host_peer_run.h"

#include "../../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <gtest/gtest.h>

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

} // namespace
