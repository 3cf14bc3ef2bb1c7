// The restart helper end to end: its test variant as the root service
// under a temporary system root, with a package beside it whose
// "connect_restore" runs argv_recorder; the launcher kvsc_daemon of the
// plug-in folder as its command-line client; and Pavona.so in pavona_host,
// run as another user, driven by the viewer simulator.
#include <daemon/agent_channel.h>
#include <daemon/service.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/ipc.h>

#include "../../../plugin/tests/e2e/host_peer_run.h"
#include "../../../../qel_libs/mirn-rpt/tests/support/run_as.h"
#include "../../../../qel_libs/mirn-rpt/tests/support/slow_ipc_client.h"
#include "../../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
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

// Another user's would-be session agents: `connections` connections to the
// agent socket, each sending a console report ("on") every `every_ms`, for
// a minute at most. ready() once every connection has sent its first.
class console_flood {
public:
    console_flood(const std::string &socket_path, uid_t uid, int connections, int every_ms)
    {
        const std::string frame = daemon_impl::agent_channel::frame(daemon_impl::agent_channel::console_message(true));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket_path.c_str());
        if (::pipe2(m_status, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only plain calls after fork.
            ::close(m_status[0]);
            ::alarm(60);
            int fds[16];
            if (connections > 16 || ::syscall(SYS_setgroups, 0, nullptr) != 0 ||
                ::syscall(SYS_setresgid, uid, uid, uid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0)
                ::_exit(1);
            for (int i = 0; i < connections; ++i) {
                fds[i] = ::socket(AF_UNIX, SOCK_STREAM, 0);
                if (::connect(fds[i], reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0)
                    ::_exit(1);
            }
            for (bool first = true;; first = false) {
                for (int i = 0; i < connections; ++i)
                    if (::send(fds[i], frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()))
                        ::_exit(1);
                if (first)
                    (void)!::write(m_status[1], "r", 1);
                ::poll(nullptr, 0, every_ms); // the flood's own pace
            }
        }
        ::close(m_status[1]);
        pollfd p{m_status[0], POLLIN, 0};
        char c = 0;
        m_ready = ::poll(&p, 1, 20000) == 1 && ::read(m_status[0], &c, 1) == 1 && c == 'r';
    }
    ~console_flood()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_status[0]);
    }
    console_flood(const console_flood &) = delete;
    console_flood &operator=(const console_flood &) = delete;
    bool ready() const { return m_ready; }
    // Whether the flood still runs (its connections were not all closed).
    bool flooding() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    pid_t m_pid = -1;
    int m_status[2] = {-1, -1};
    bool m_ready = false;
};

// Nobody is at the console (no console device under the system root), so
// nothing tells who owns it; another user claims it from four connections,
// twice a second. Root's requests still answer at once.
TEST_F(HelperE2E, AFloodOfConsoleClaimsNeverHoldsRootsRequests)
{
    const std::string agents = root + "/tmp/kvsc_daemon_jox_hlp.ipc";
    ASSERT_TRUE(eventually([&] { return exists(agents); })) << service_log();
    console_flood flood(agents, host_uid, 4, 500);
    ASSERT_TRUE(flood.ready());
    std::string version;
    mirn_packet<std::string>::push(version, std::string("version"));
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const auto start = std::chrono::steady_clock::now();
        std::string reply, status;
        ASSERT_TRUE(mirn::ipc::sendCommand("kvsc_daemon_jox", version, &reply));
        const auto took = std::chrono::steady_clock::now() - start;
        mirn_packet<std::string>::pop(reply, status);
        EXPECT_EQ(status, "");
        EXPECT_LT(took, std::chrono::seconds(2)) << service_log();
    }
    EXPECT_TRUE(flood.flooding());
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
