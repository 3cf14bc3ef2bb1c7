// The service as launchd runs it: `QelOndurix install` as root in an
// installation tree under tools/fake_launchd, which starts the service
// (`QelOndurix service`) and, from the monitor watch file or at load, the
// monitor agent - tools/fake_monitor, as the login's uid - in each login
// session. On 10.15 the agent loads with "bootstrap", on 10.10 through
// "bsexec", on 10.9 as a job submitted into the user's own launchd
// (tools/launchd_legacy_peer).
#include "../install_tree.h"
#include "program_run.h"

#include <platform/launchd/supervisor.h>
#include <qel_ondurix/control/jox_connection_def.h>

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/process.h>
#include <relay/e2e/relay_sim_support.h>

#include <mirn-rpt/core/packet.h>
#include <net/net_test_support.h>
#include <support/run_as.h>
#include <support/slow_ipc_client.h>
#include <support/test_helpers.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace service_mode_e2e {

using ondurix_test::install_tree;
using ondurix_test::program_run;
using ondurix_test::k_built;
using ondurix_test::read;

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// A stand-in started with the tree's environment; ended with SIGTERM (then
// SIGKILL) and reaped when the object goes.
class stand_in {
public:
    stand_in(const std::string &root, const std::vector<std::string> &argv)
    {
        std::vector<std::string> env = {"QEL_SYSTEM_ROOT=" + root, "TMPDIR=" + root + "/tmp",
                                        "HOME=" + root + "/home/user", "PATH=/usr/bin:/bin",
                                        "QT_QPA_PLATFORM=offscreen"};
        std::vector<char *> args, envp;
        std::vector<std::string> copy = argv;
        for (auto &a : copy)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        m_pidfd = int(::syscall(SYS_pidfd_open, m_pid, 0));
    }
    ~stand_in()
    {
        ::kill(m_pid, SIGTERM);
        pollfd p{m_pidfd, POLLIN, 0};
        if (::poll(&p, 1, 15000) != 1)
            ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        ::close(m_pidfd);
    }
    stand_in(const stand_in &) = delete;
    stand_in &operator=(const stand_in &) = delete;

private:
    pid_t m_pid = -1;
    int m_pidfd = -1;
};

// Sends one request to the service's endpoint from a child running as
// `uid`; true when the empty reply came back.
bool send_as(uid_t uid, const std::string &root, const std::string &bytes)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(uid) != 0 || ::setuid(uid) != 0)
            ::_exit(3);
        const std::string path = root + "/tmp/qel_ondurix.ipc";
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            ::_exit(4);
        const uint32_t n = uint32_t(bytes.size());
        uint32_t reply = 1;
        if (::write(fd, &n, 4) != 4 || ::write(fd, bytes.data(), n) != ssize_t(n) || ::read(fd, &reply, 4) != 4)
            ::_exit(5);
        ::_exit(reply == 0 ? 0 : 6);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class ServiceMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the service, launchd and the users' sessions need root";
        // The users' monitors run the stand-in from the source tree.
        if (!mirn_test::reachable_by(4242, {FAKE_MONITOR}, R_OK) || !mirn_test::reachable_by(4243, {FAKE_MONITOR}, R_OK))
            GTEST_SKIP() << "uids 4242 and 4243 cannot read the source tree (a folder above it is closed to other "
                         << "users): " << FAKE_MONITOR;
        tree = std::make_unique<install_tree>(k_built);
        namespace fs = std::filesystem;
        root = tree->root;
        for (const char *d : {"/bin", "/var/run", "/var/db/launchd/submitted", "/Library/LaunchAgents"})
            fs::create_directories(root + d);
        fs::copy_file(FAKE_LAUNCHCTL, root + "/bin/launchctl");
        fs::copy_file(FAKE_RM, root + "/bin/rm");
        fs::copy_file(FAKE_KILLALL, root + "/usr/bin/killall");
        fs::copy_file(FAKE_ID, root + "/usr/bin/id");
        std::ofstream(root + "/etc/passwd", std::ios::app) << "other:x:4243:4243::/home/user:/bin/sh\n";
        // The agent's program: the stand-in monitor, whose standard input
        // (it ends when that ends) is a pipe nobody closes.
        const std::string fifo = root + "/fake/monitor.in";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
        ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);
        const std::string monitor = tree->install + "/QelOndurixMonitor";
        fs::remove(monitor);
        std::ofstream(monitor) << "#!/bin/sh\nexec /usr/bin/python3 " FAKE_MONITOR " 0<>" << fifo << "\n";
        ASSERT_EQ(::chmod(monitor.c_str(), 0755), 0);
        // Root's tree, open to the users for reading, as an installation is;
        // the sessions' launchctl records its calls too.
        ASSERT_EQ(::chmod(tree->base.c_str(), 0755), 0);
        ASSERT_EQ(::chmod((root + "/fake").c_str(), 01777), 0);
        ASSERT_EQ(::chmod((root + "/tmp").c_str(), 01777), 0);
        std::ofstream(console()).close();
        ASSERT_EQ(::chown(console().c_str(), 4242, 4242), 0);
    }
    void TearDown() override
    {
        launchd.reset();
        peer.reset();
        relay.reset();
        tree.reset();
    }
    void version(const char *v)
    {
        std::filesystem::create_directories(root + "/System/Library/CoreServices");
        std::ofstream(root + "/System/Library/CoreServices/SystemVersion.plist")
            << "<plist><dict><key>ProductVersion</key><string>" << v << "</string></dict></plist>";
    }
    // tools/fake_launchd with the logins tester (4242, record pid 1000) and
    // other (4243, pid 1001).
    void start_launchd()
    {
        launchd = std::make_unique<stand_in>(root, std::vector<std::string>{FAKE_LAUNCHD, "--session", "4242:tester",
                                                                             "--session", "4243:other",
                                                                             "--throttle-ms", "100"});
        ASSERT_TRUE(net_test::eventually([&] { return std::filesystem::exists(root + "/fake/launchd.ready"); }))
            << read(root + "/fake/launchd.log");
    }
    void install()
    {
        program_run run(*tree, {"install"}, nullptr);
        ASSERT_EQ(run.wait(), 1) << read(root + "/tmp/jox_tmp.out");
    }
    bool service_logged(const std::string &text, size_t count = 1, int ms = 20000)
    {
        return net_test::eventually([&] { return mirn_test::count_logged(read(service_log()), text) >= count; }, ms);
    }
    bool launchd_logged(const std::string &text, size_t count = 1)
    {
        return net_test::eventually([&] { return count_of(read(root + "/fake/launchd.log"), text) >= count; }, 20000);
    }
    std::string said() { return read(service_log()) + "--- launchd\n" + read(root + "/fake/launchd.log"); }
    std::string console() const { return root + "/dev/console"; }
    std::string service_log() const { return tree->install + "/jox_service.out"; }
    std::string agent() const { return root + "/Library/LaunchAgents/net.dravo.qelondurix.agent.plist"; }
    // The pid of a loaded job in the stand-in's state, 0 when not running.
    int running(const std::string &domain, const std::string &label)
    {
        std::ifstream in(platform_state());
        for (std::string line; std::getline(in, line);)
            if (line.rfind(domain + "\t" + label + "\t", 0) == 0)
                return std::atoi(line.substr(domain.size() + label.size() + 2).c_str());
        return 0;
    }
    std::string platform_state() const { return root + "/fake/launchd.state"; }

    std::unique_ptr<install_tree> tree;
    std::string root;
    std::unique_ptr<stand_in> launchd, peer;
    std::unique_ptr<relay_e2e::relay_sim> relay;
};

const char agent_label[] = "net.dravo.qelondurix.agent";
const char service_label[] = "net.dravo.qelondurix.service";

TEST_F(ServiceMode, MonitorsOfTheConsoleRegisterAndUninstallEndsBothJobs)
{
    start_launchd();
    install();
    EXPECT_EQ(read(root + "/fake/launchctl.args"),
              "load\t-w\t" + root + "/Library/LaunchDaemons/net.dravo.qelondurix.service.plist\nbootstrap\tgui/4242\t" +
                  agent() + "\nbootstrap\tgui/4243\t" + agent() + "\n");
    // launchd runs the service, whose touch (and the installer's) starts
    // the monitors; each registers as its own user.
    ASSERT_TRUE(launchd_logged("start system " + std::string(service_label))) << said();
    ASSERT_TRUE(service_logged("command from session 4242 \"monitor\"")) << said();
    ASSERT_TRUE(service_logged("command from session 4243 \"monitor\"")) << said();
    EXPECT_TRUE(launchd_logged("start gui/4242 " + std::string(agent_label)));
    EXPECT_NE(read(root + "/fake/launchd.log").find(" uid=4242\n"), std::string::npos);

    // 4243's monitor has gone when the console becomes theirs: the service
    // touches the watch file until launchd has started it again and it
    // answers.
    const int gone = running("gui/4243", agent_label);
    ASSERT_GT(gone, 0) << read(platform_state());
    ASSERT_EQ(::kill(gone, SIGTERM), 0);
    ASSERT_TRUE(net_test::eventually([&] { return running("gui/4243", agent_label) == 0; })) << read(platform_state());
    ASSERT_TRUE(service_logged("watching " + console())) << said();
    const std::string answered = "jox_utils::request_monitor_register: old monitor already running";
    const size_t answers = mirn_test::count_logged(read(service_log()), answered);
    // The watch is armed just after the service logs it: a change that came
    // first is made again.
    ASSERT_TRUE(net_test::eventually([&] {
        (void)!::chown(console().c_str(), 4243, 4243);
        return count_of(read(root + "/fake/launchd.log"), "start gui/4243 " + std::string(agent_label)) >= 2;
    }, 20000)) << said();
    ASSERT_TRUE(service_logged("command from session 4243 \"monitor\"", 2)) << said();
    EXPECT_TRUE(service_logged(answered, answers + 1)) << said();

    // A report from 4243 naming 4242's session is turned away.
    std::string stopped;
    mirn_packet<std::string>::push(stopped, std::string("denied"));
    mirn_packet<int>::push(stopped, 0);
    mirn_packet<std::string>::push(stopped, std::string("monitor-1"));
    mirn_packet<int>::push(stopped, 4242);
    mirn_packet<std::string>::push(stopped, std::string("stopped"));
    ASSERT_TRUE(send_as(4243, root, stopped));
    EXPECT_TRUE(service_logged("refused \"stopped\" for session 4242 from uid 4243")) << said();

    std::filesystem::remove(root + "/fake/launchctl.args");
    {
        program_run run(*tree, {"uninstall"}, nullptr);
        EXPECT_EQ(run.wait(30000), 1);
    }
    EXPECT_TRUE(launchd_logged("unload system " + std::string(service_label))) << said();
    EXPECT_TRUE(launchd_logged("unload gui/4242 " + std::string(agent_label))) << said();
    EXPECT_TRUE(launchd_logged("unload gui/4243 " + std::string(agent_label))) << said();
    EXPECT_TRUE(service_logged("main: going out")) << said();
    EXPECT_EQ(read(root + "/fake/killall.args"), "--\tQelOndurix\n");
    EXPECT_NE(read(root + "/fake/rm.args").find("-fr\t--\t" + agent()), std::string::npos);
}

// The server's "restart_service": the service ends, launchd starts it
// again as its job asks (the legacy "OnDemand" false), and the new process
// registers with the relay once more.
TEST_F(ServiceMode, RestartServiceFromTheServerBringsUpANewServiceThatRegistersAgain)
{
    namespace fs = std::filesystem;
    ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
    relay = std::make_unique<relay_e2e::relay_sim>(root, R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
        "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
        "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
        "jox": {"server": {}}})");
    ASSERT_GT(relay->port, 0);
    setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
    {
        qel_jox::connection_def def("G1", "Grid One", "", xstd::system);
        def.set_grid_setting("Qel Ondurix::address", "127.0.0.1:" + std::to_string(relay->port));
        def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
        def.set_grid_setting("key_cs", read(root + "/v1.pem"));
        // A service connects only a grid that has clients to let in.
        def.save_jox_clients({"anna"}, false);
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
    }
    unsetenv("QEL_SYSTEM_ROOT");
    start_launchd();
    install();
    const auto registered = [&](int times) {
        return net_test::eventually(
            [&] {
                return relay->logged().find(R"("registrations": )" + std::to_string(times) + ",") != std::string::npos;
            },
            60000);
    };
    ASSERT_TRUE(registered(1)) << said() << "--- relay\n" << relay->logged();
    const int first = running("system", service_label);
    ASSERT_GT(first, 0) << read(platform_state());
    relay->say(R"(jox {"send": "restart_service"})");
    ASSERT_TRUE(service_logged("warning: restarting service!")) << said();
    ASSERT_TRUE(launchd_logged("start system " + std::string(service_label), 2)) << said();
    ASSERT_TRUE(registered(2)) << said() << relay->logged();
    const int second = running("system", service_label);
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
}

TEST_F(ServiceMode, IdleAndDrippingClientsDelayNoMonitorsMessage)
{
    start_launchd();
    install();
    ASSERT_TRUE(service_logged("command from session 4242 \"monitor\"")) << said();
    std::string hello;
    mirn_packet<int>::push(hello, 4242);
    mirn_packet<std::string>::push(hello, std::string("hello"));
    const auto answered_in = [&] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(send_as(4242, root, hello));
        return std::chrono::steady_clock::now() - start;
    };
    const auto baseline = answered_in();
    // More idle connections than one user may hold, and one byte a second.
    const std::string endpoint = root + "/tmp/qel_ondurix.ipc";
    mirn_test::slow_ipc_client idle(endpoint, 4243, mirn_test::slow_ipc_client::idle, 12);
    mirn_test::slow_ipc_client drip(endpoint, 4244, mirn_test::slow_ipc_client::drip, 1000);
    ASSERT_TRUE(idle.ready());
    ASSERT_TRUE(drip.ready());
    EXPECT_LT(answered_in(), baseline + std::chrono::seconds(3));
}

TEST_F(ServiceMode, OnTenTenTheAgentLoadsThroughBsexecInTheLoginsSession)
{
    version("10.10.5");
    start_launchd();
    install();
    const std::string launchctl = root + "/bin/launchctl";
    EXPECT_NE(read(root + "/fake/launchctl.args")
                  .find("bsexec\t1000\t" + root + "/usr/bin/sudo\t-u\ttester\t" + launchctl + "\tload\t" + agent()),
              std::string::npos)
        << read(root + "/fake/launchctl.args");
    ASSERT_TRUE(launchd_logged("load gui/4242 " + std::string(agent_label))) << said();
    // The console watch makes sure the loaded agent runs and registers.
    ASSERT_TRUE(service_logged("watching " + console())) << said();
    ASSERT_TRUE(net_test::eventually([&] {
        (void)!::chown(console().c_str(), 4242, 4242);
        return mirn_test::count_logged(read(service_log()), "command from session 4242 \"monitor\"") >= 1;
    }, 20000)) << said();
    EXPECT_NE(read(root + "/fake/launchd.log").find("start gui/4242 " + std::string(agent_label)), std::string::npos);
}

TEST_F(ServiceMode, OnTenNineTheAgentIsAJobSubmittedToTheUsersOwnLaunchd)
{
    version("10.9.5");
    start_launchd();
    peer = std::make_unique<stand_in>(root, std::vector<std::string>{LEGACY_PEER, "--uid=4242"});
    ASSERT_TRUE(net_test::eventually([&] { return read(root + "/fake/legacy_peer.log").find("ready") != std::string::npos; }));
    install();
    const std::string load = root + "/bin/launchctl\tload\t-S\tAqua\t" + agent();
    EXPECT_EQ(read(root + "/fake/legacy_peer.log"),
              "ready\nRemoveJob tevrin.jobsubmit\nSubmitJob tevrin.jobsubmit " + load + "\nhanded 0\n"
              "RemoveJob tevrin.jobsubmit\n");
    // Without a watch path the agent runs at load, as the user, and
    // registers; no console watch on this system.
    ASSERT_TRUE(launchd_logged("load gui/4242 " + std::string(agent_label))) << said();
    ASSERT_TRUE(service_logged("command from session 4242 \"monitor\"")) << said();
    EXPECT_EQ(read(service_log()).find("watching " + console()), std::string::npos);
}

TEST_F(ServiceMode, AServiceWithoutItsEndpointLogsItAndExitsOne)
{
    // The socket's folder is a plain file: no endpoint can be made there.
    std::filesystem::remove_all(root + "/tmp");
    std::ofstream(root + "/tmp") << "x";
    program_run run(*tree, {"service"}, nullptr);
    EXPECT_EQ(run.wait(), 1) << read(service_log());
    EXPECT_NE(read(service_log()).find("main: cannot make the service endpoint"), std::string::npos)
        << read(service_log());
}

} // namespace service_mode_e2e
