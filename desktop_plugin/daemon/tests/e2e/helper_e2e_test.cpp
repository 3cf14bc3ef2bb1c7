// The restart helper end to end: its test variant as the root service
// under a temporary system root, with a package beside it whose
// "connect_restore" runs argv_recorder; the launcher kvsc_daemon of the
// plug-in folder as its command-line client; and Pavona.so in pavona_host,
// run as another user, driven by the viewer simulator.
#include <daemon/service.h>

#include "../../../plugin/tests/e2e/host_peer_run.h"
#include "../../../../qel_libs/mirn-rpt/tests/support/run_as.h"
#include "../../../../qel_libs/mirn-rpt/tests/support/slow_ipc_client.h"
#include "../../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using pavona_test::count_of;
using pavona_test::eventually;
using pavona_test::host_run;
using pavona_test::proc;
using pavona_test::read_file;

constexpr uid_t host_uid = 4242;

void copy_file(const std::string &from, const std::string &to, mode_t mode)
{
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
    }
    ::chmod(to.c_str(), mode);
}

class HelperE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the helper's client trusts only a root service: run as root";
        if (!mirn_test::reachable_by(host_uid, {KVSC_DAEMON}))
            GTEST_SKIP() << "uid " << host_uid << " cannot run programs of this build tree (a folder above it is "
                         << "closed to other users): " << KVSC_DAEMON;
        root = mirn_test::make_temp_dir("helper-e2e");
        ASSERT_FALSE(root.empty());
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
        for (const auto &[d, mode] : std::vector<std::pair<std::string, mode_t>>{
                 {"/tmp", 01777}, {"/fake", 01777}, {"/helper", 0755}, {"/user", 0755}}) {
            ASSERT_EQ(::mkdir((root + d).c_str(), mode), 0);
            ASSERT_EQ(::chmod((root + d).c_str(), mode), 0);
        }
        ASSERT_EQ(::chown((root + "/user").c_str(), host_uid, host_uid), 0);
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        helper = root + "/helper";
        copy_file(KVSC_DAEMON_TEST, helper + "/kvsc_daemon_test", 0755);
        copy_file(ARGV_RECORDER, helper + "/argv_recorder", 0755);
        package = helper + "/kvsc_daemon.json";
        std::ofstream(package) << R"({"files":["kvsc_daemon"],"signature":"YWJj","commands":{"connect_restore":)"
                                  R"({"binary":"argv_recorder","args":["--connect-restore","%file_check%"],)"
                                  R"("options":{"continuous":"true"}}}})";
        ::chmod(package.c_str(), 0644);
        service = std::make_unique<proc>(std::vector<std::string>{helper + "/kvsc_daemon_test", "--service"},
                                         root + "/service.out");
        ASSERT_TRUE(eventually([&] { return ::access((root + "/tmp/kvsc_daemon_jox.ipc").c_str(), F_OK) == 0; }))
            << read_file(root + "/service.out");
    }
    void TearDown() override
    {
        if (service)
            service->terminate();
        service.reset();
        if (!root.empty())
            mirn_test::remove_temp_dir(root);
    }

    // The launcher as the command-line client; its exit code and output.
    int client(const std::vector<std::string> &args, std::string *out = nullptr, int uid = -1)
    {
        std::vector<std::string> argv{KVSC_DAEMON};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string path = root + "/client.out";
        proc p(argv, path, uid);
        const int code = p.wait(30000);
        if (out)
            *out = read_file(path);
        return code;
    }
    std::string runs() { return read_file(root + "/fake/argv_recorder.runs"); }
    std::string instance(const std::string &id) { return helper + "/sessions/qel_agent_" + id + ".dat"; }
    bool exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }
    std::string service_log() { return read_file(helper + "/kvsc_daemon.out"); }

    std::string root, helper, package;
    std::unique_ptr<proc> service;
};

TEST_F(HelperE2E, ClientAndServiceRunRestartAndEndAnInstance)
{
    std::string out;
    const std::string output = root + "/out.txt";
    EXPECT_EQ(client({"--output", output, "--daemon-info"}, &out), 0) << out;
    EXPECT_EQ(read_file(output), "1\n1\n" + root + "/Library/QelRuntime/sessions\nCompiled date " __DATE__);
    EXPECT_EQ(client({"--output", output, "--package-check", package}, &out), 0) << out;
    EXPECT_EQ(read_file(output), "0\n900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(client({"--package-install", package}, &out), 168);
    EXPECT_NE(out.find("exception: Command is not allowed."), std::string::npos) << out;

    const std::string check = root + "/connect.dat";
    std::ofstream(check) << "record";
    EXPECT_EQ(client({"--instance-start", "12ab", "local", "connect_restore", "file_check=" + check}, &out), 0) << out;
    EXPECT_NE(out.find("agent start finished with exit code: 0 agnt file: " + instance("12ab")), std::string::npos)
        << out;
    daemon_impl::process expected;
    expected.id = "12ab";
    expected.executable = helper + "/argv_recorder";
    expected.args = {"--connect-restore", "%file_check%"};
    expected.parameters = {{"continuous", "true"}, {"file_check", check}, {"DAEMON_PIPE_UID", "0"}};
    EXPECT_EQ(read_file(instance("12ab")), daemon_impl::instance_file_bytes(expected));

    // The rescan starts the recorder with the expanded arguments; its exit
    // restarts it.
    const std::string line = "uid=0\tcwd=/\tpid=";
    const std::string args = "\t--connect-restore\t" + check + "\n";
    ASSERT_TRUE(eventually([&] { return count_of(runs(), args) >= 1; })) << service_log();
    EXPECT_EQ(runs().rfind(line, 0), 0u) << runs();
    ASSERT_TRUE(eventually([&] { return count_of(runs(), args) >= 2; })) << service_log();

    EXPECT_EQ(client({"--instance-start", "12ab", "local", "connect_restore", "file_check=" + check}, &out), 168);
    EXPECT_NE(out.find("exception: agent already exists"), std::string::npos) << out;
    EXPECT_EQ(client({"--instance-delete", "12ab"}, &out, int(host_uid)), 168);
    EXPECT_NE(out.find("exception: Command is not allowed."), std::string::npos) << out;
    EXPECT_TRUE(exists(instance("12ab")));

    // The connect file goes: the next restart ends the instance.
    ASSERT_EQ(::unlink(check.c_str()), 0);
    EXPECT_TRUE(eventually([&] { return !exists(instance("12ab")); })) << service_log();
    EXPECT_TRUE(eventually([&] { return service_log().find("should stop " + instance("12ab")) != std::string::npos; }))
        << service_log();
}

TEST_F(HelperE2E, IdleAndDrippingClientsDelayNoOtherRequest)
{
    const std::string output = root + "/out.txt";
    std::string out;
    const auto answered_in = [&] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(client({"--output", output, "--daemon-info"}, &out), 0) << out;
        return std::chrono::steady_clock::now() - start;
    };
    const auto baseline = answered_in();
    // More idle connections than one user may hold, and one byte a second.
    const std::string endpoint = root + "/tmp/kvsc_daemon_jox.ipc";
    mirn_test::slow_ipc_client idle(endpoint, 4243, mirn_test::slow_ipc_client::idle, 12);
    mirn_test::slow_ipc_client drip(endpoint, 4244, mirn_test::slow_ipc_client::drip, 1000);
    ASSERT_TRUE(idle.ready());
    ASSERT_TRUE(drip.ready());
    EXPECT_LT(answered_in(), baseline + std::chrono::seconds(3));
}

host_run host_and_peer(const std::string &root, const std::vector<std::string> &host_options,
                       const std::vector<std::string> &peer_commands)
{
    pavona_test::host_place at{root + "/user", root, int(host_uid)};
    at.peer_wait = 3;
    at.viewer_ms = 40000;
    at.host_ms = 30000;
    return pavona_test::host_and_peer(at, host_options, peer_commands);
}

TEST_F(HelperE2E, RestartInitThroughTheHostRunsTheSessionFromItsConnectFile)
{
    const std::string check = root + "/user/77cd.dat";
    std::ofstream(check) << "record";
    ASSERT_EQ(::chown(check.c_str(), host_uid, host_uid), 0);
    const std::string record = R"({"id":"77cd","command":"connect_restore","opts":{"file_check":")" + check + "\"}}";
    const host_run r = host_and_peer(root, {"--connect-record=" + record}, {"restart_init", "sleep:3", "restart_stop"});
    EXPECT_NE(r.log.find("restart&resume started"), std::string::npos) << r.log;
    EXPECT_EQ(r.log.find("agent check error"), std::string::npos) << r.log;
    EXPECT_NE(r.summary.find(R"(["restart_active", true])"), std::string::npos) << r.summary;
    EXPECT_NE(r.events.find(R"({"event":"connect_file_clear"})"), std::string::npos) << r.events;

    const std::string args = "\t--connect-restore\t" + check + "\n";
    ASSERT_TRUE(eventually([&] { return count_of(runs(), args) >= 1; })) << service_log();
    // The host's own uid may end it; the plug-in asked to switch sessions.
    daemon_impl::process expected;
    expected.id = "77cd";
    expected.executable = helper + "/argv_recorder";
    expected.args = {"--connect-restore", "%file_check%"};
    expected.parameters = {{"continuous", "true"},
                           {"file_check", check},
                           {"session_switch", "1"},
                           {"DAEMON_PIPE_UID", std::to_string(host_uid)}};
    EXPECT_EQ(read_file(instance("77cd")), daemon_impl::instance_file_bytes(expected));
    // Deleting the connect file, as the host does once the session ends,
    // ends the instance.
    ASSERT_EQ(::unlink(check.c_str()), 0);
    EXPECT_TRUE(eventually([&] { return !exists(instance("77cd")); })) << service_log();
}

TEST_F(HelperE2E, NoRestartAllRefusesRestartInitWithAMessageToThePeer)
{
    const std::string check = root + "/user/88ef.dat";
    std::ofstream(check) << "record";
    ASSERT_EQ(::chown(check.c_str(), host_uid, host_uid), 0);
    const std::string record = R"({"id":"88ef","command":"connect_restore","opts":{"file_check":")" + check + "\"}}";
    const host_run r = host_and_peer(root, {"--connect-record=" + record, "--app-on=norestart=all"}, {"restart_init"});
    EXPECT_NE(r.summary.find(R"("text": "[output=html]Restart and Resume cannot be used during this session.")"),
              std::string::npos)
        << r.summary;
    EXPECT_EQ(r.log.find("enabling restart&resume"), std::string::npos) << r.log;
    EXPECT_EQ(r.summary.find("restart_active"), std::string::npos) << r.summary;
    EXPECT_EQ(r.events.find("connect_info"), std::string::npos) << r.events;
    EXPECT_FALSE(exists(instance("88ef")));
    EXPECT_EQ(service_log().find("88ef"), std::string::npos) << service_log();
}

} // namespace
