// QelLightFast as the session monitor starts it: each way out of the
// process, the IPC "stop" that ends a session, the termination request and
// the workspace notice, under a fresh system root with the fake tools at
// their fixed paths and a fixture plug-in as "Pavona.so" beside a copy of
// the host.
#include <e2e/e2e_support.h>
#include <relay/e2e/relay_sim_support.h>

#include <platform/workspace/workspace.h>


#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/json_element.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/ipc.h>
#include <mirn-rpt/data/lock_file.h>
#include <mirn-rpt/data/process.h>

#include <atomic>
#include <map>
#include <regex>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const char *const k_no_obsolete_restart = "Qel Ondurix\\flags\\2017_11_17_remove_obsolete_code_from_restart_and_resume";

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Waits (inotify on the folder, bounded) until the file holds the text.
bool wait_for_text(const std::string &path, const std::string &text, int timeout_ms)
{
    const std::string dir = fs::path(path).parent_path();
    const int in = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool found = e2e::read_all(path).find(text) != std::string::npos;
    while (!found) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::min<long long>(left, 200))) > 0) {
            char buf[4096];
            (void)!read(in, buf, sizeof buf);
        }
        found = e2e::read_all(path).find(text) != std::string::npos;
    }
    close(in);
    return found;
}

// One request frame sent as another user by a forked child that makes only
// plain system calls: 0 a reply came, 1 the server closed unanswered, 2
// the connection was refused, 3 the child could not become that user,
// below -100 the child died of a signal.
int request_as(uid_t uid, const std::string &path, const std::string &request)
{
    std::string frame(4, '\0');
    const uint32_t length = uint32_t(request.size());
    std::memcpy(frame.data(), &length, 4);
    frame += request;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return 2;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);
        if (setgid(uid) != 0 || setuid(uid) != 0)
            _exit(3);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            _exit(2);
        if (send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != ssize_t(frame.size()))
            _exit(1);
        char head[4];
        _exit(read(fd, head, sizeof head) == 4 ? 0 : 1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -100 - WTERMSIG(status);
}

// Serves one unix socket that anyone may connect to, as another user, in a
// forked child (plain system calls only) while `act` runs: 0 a request arrived, 1 none did (nobody
// connected, or the caller left without sending), 2 the child could not
// serve.
int serve_as(uid_t uid, const std::string &path, const std::function<void()> &act)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return 2;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int ready[2], done[2];
    if (pipe(ready) != 0 || pipe(done) != 0)
        return 2;
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);
        close(ready[0]);
        close(done[1]);
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (setgid(uid) != 0 || setuid(uid) != 0 || fd < 0 ||
            bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 4) != 0 ||
            chmod(address.sun_path, 0666) != 0)
            _exit(2);
        (void)!write(ready[1], "r", 1);
        // Until the caller is done, then once more for a late connection.
        pollfd p[2] = {{fd, POLLIN, 0}, {done[0], POLLIN, 0}};
        if (poll(p, 2, 20000) <= 0 || !(p[0].revents & POLLIN)) {
            if (poll(p, 1, 200) <= 0)
                _exit(1);
        }
        const int c = accept(fd, nullptr, nullptr);
        char byte;
        _exit(c >= 0 && read(c, &byte, 1) == 1 ? 0 : 1);
    }
    close(ready[1]);
    close(done[0]);
    char byte = 0;
    const bool up = child > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (up)
        act();
    close(done[1]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -100 - WTERMSIG(status);
}

struct HostE2E : e2e::root_test {
    void SetUp() override
    {
        e2e::root_test::SetUp();
        for (const char *d : {"/dev", "/bin", "/fake", "/app", "/etc", "/Library/QelRuntime/sessions",
                              "/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources"})
            fs::create_directories(root + d);
        fs::permissions(root + "/Library/QelRuntime/sessions", fs::perms(01777));
        std::ofstream(root + "/dev/console");
        fs::copy_file(FAKE_LAUNCHCTL, root + "/bin/launchctl");
        fs::copy_file(FAKE_CGSESSION,
                      root + "/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession");
        fs::copy_file(QEL_LIGHT_FAST, root + "/app/QelLightFast");
        fs::copy_file(FX_PLUGIN, root + "/app/Pavona.so");
        xstd::init_storage();
        trace = root + "/Library/QelRuntime/sessions/1/trace.out";
        early_log = root + "/tmp/qellightfast.out";
    }

    // A grid whose relay takes the connection and never answers, so the
    // session stays in its handshake.
    void silent_grid()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(listen(listener, 16), 0);
        socklen_t length = sizeof address;
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
        const std::string relay = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::address", relay, xstd::file);
        xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::ports", std::to_string(ntohs(address.sin_port)),
                                   xstd::file);
        hold_connections();
    }
    // Takes connections and holds them until the relay is dropped; then
    // every further connection is refused.
    void hold_connections()
    {
        acceptor = std::thread([this] {
            std::vector<int> held;
            while (!dropping) {
                pollfd p{listener, POLLIN, 0};
                if (poll(&p, 1, 50) > 0) {
                    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0)
                        held.push_back(fd);
                }
            }
            for (int fd : held)
                close(fd);
        });
    }
    void drop_relay()
    {
        dropping = true;
        if (acceptor.joinable())
            acceptor.join();
        if (listener >= 0)
            close(listener);
        listener = -1;
    }
    void TearDown() override
    {
        drop_relay();
        e2e::root_test::TearDown();
    }
    int listener = -1;
    std::atomic<bool> dropping{false};
    std::thread acceptor;

    std::unique_ptr<mirn::process> start(const std::vector<std::string> &args)
    {
        auto host = std::make_unique<mirn::process>(root + "/app/QelLightFast", args);
        host->close_write();
        return host;
    }

    // The exit code (minus the signal number when killed), or 1000 when the
    // process did not end in time (it is killed then).
    long long finish(mirn::process &host, int timeout_s = 30)
    {
        long long code = 0;
        if (!host.wait(timeout_s, &code)) {
            host.kill(9);
            return 1000;
        }
        return code;
    }

    std::string endpoint(const mirn::process &host) { return "qellightfast_" + std::to_string(host.pid()); }

    std::string trace;
    std::string early_log;
};

TEST_F(HostE2E, EarlyExitsEndWithTheirStatus)
{
    const struct {
        const char *what;
        std::vector<std::string> args;
        long long code;
        const char *line;
    } cases[] = {
        {"no connect option", {"--grid-conf", "g", "--status-path", "/s"}, 255, "missing arguments: grid_conf and code"},
        {"--connect last is not seen", {"--grid-conf", "g", "--connect"}, 255, "missing arguments: grid_conf and code"},
        {"nothing to connect, no job", {"--connect", "123"}, 255, "no connect session. locked hold by: "},
    };
    for (const auto &c : cases) {
        auto host = start(c.args);
        EXPECT_EQ(finish(*host), c.code) << c.what;
        EXPECT_NE(e2e::read_all(trace).find(c.line), std::string::npos) << c.what << "\n" << e2e::read_all(trace);
        fs::remove_all(root + "/Library/QelRuntime/sessions/1");
    }
}

TEST_F(HostE2E, NotTheConsoleUserEndsQuietly)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving the console to another user needs root";
    ASSERT_EQ(chown((root + "/dev/console").c_str(), 4242, 4242), 0);
    // Headless sessions may run outside the console (the flag is on).
    const struct {
        std::vector<std::string> args;
        long long code;
        bool went_on;
    } cases[] = {
        {{"--connect", "1", "--on-connect", "main?headless=false"}, 0, false},
        {{"--connect", "1", "--on-connect"}, 0, false},
        {{"--connect", "1", "--on-connect", "main?headless=true"}, 255, true},
    };
    for (const auto &c : cases) {
        auto host = start(c.args);
        EXPECT_EQ(finish(*host), c.code) << c.args.back();
        // A host that goes on moves its log to the instance's trace only
        // once the lines before are written.
        EXPECT_NE(e2e::read_all(early_log).find("main: not in console"), std::string::npos) << c.args.back();
        EXPECT_EQ(e2e::exists(root + "/Library/QelRuntime/sessions/1"), c.went_on) << c.args.back();
        fs::remove_all(root + "/Library/QelRuntime/sessions/1");
        fs::remove(early_log);
    }
}

TEST_F(HostE2E, GiveUpResignsTheRestartAgentWhenAJobNameIsGiven)
{
    xstd::set_config_string_ex(xstd::system, k_no_obsolete_restart, "false", xstd::file);
    mirn::process daemon(FAKE_DAEMON, {});
    std::string ready;
    while (ready.find("READY") == std::string::npos && daemon.read(&mirn::process::string_reader, &ready, 10)) {
    }
    ASSERT_NE(ready.find("READY"), std::string::npos);

    auto host = start({"--job-name", "com.qel.rnr", "--connect", "123"});
    EXPECT_EQ(finish(*host), 0) << e2e::read_all(trace);
    daemon.close_write();
    long long code = 0;
    if (!daemon.wait(10, &code))
        daemon.kill(9);

    std::string expected;
    mirn_packet<std::string>::push(expected, std::string("com.qel.rnr"));
    mirn_packet<uint32_t>::push(expected, uint32_t(geteuid()));
    mirn_packet<std::string>::push(expected, std::string("rnr_resign"));
    EXPECT_EQ(e2e::read_all(root + "/fake/qel_light_daemon.requests"), hex(expected) + "\n");
    EXPECT_EQ(e2e::read_all(root + "/fake/launchctl.args"), "remove\tcom.qel.rnr\n");
    EXPECT_NE(e2e::read_all(trace).find("will uninstall rnr agent now"), std::string::npos);
}

// The daemon is root's: a host of another user never hands "rnr_resign" to
// a server of its own user that sits at the daemon's name.
TEST_F(HostE2E, GiveUpResignsOnlyToARootDaemon)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a host and a daemon of another user need root";
    const uid_t user = 4242;
    xstd::set_config_string_ex(xstd::system, k_no_obsolete_restart, "false", xstd::file);
    fs::permissions(root, fs::perms(0755));
    fs::permissions(root + "/tmp", fs::perms(01777));
    for (const std::string &p : {root + "/dev/console", root + "/app", root + "/app/QelLightFast",
                                 root + "/app/Pavona.so", root + "/fake"})
        ASSERT_EQ(chown(p.c_str(), user, user), 0) << p;
    long long code = -1;
    const int served = serve_as(user, root + "/tmp/qel_light_daemon.ipc", [&] {
        mirn::process host("/usr/bin/setpriv",
                           {"--reuid=" + std::to_string(user), "--regid=" + std::to_string(user), "--clear-groups",
                            "--", root + "/app/QelLightFast", "--job-name", "com.qel.rnr", "--connect", "123"});
        host.close_write();
        code = finish(host);
    });
    EXPECT_EQ(code, 0) << e2e::read_all(trace);
    EXPECT_EQ(served, 1) << "the request reached a daemon that is not root";
    EXPECT_NE(e2e::read_all(trace).find("will uninstall rnr agent now"), std::string::npos) << e2e::read_all(trace);
    EXPECT_EQ(e2e::read_all(root + "/fake/launchctl.args"), "remove\tcom.qel.rnr\n");
}

TEST_F(HostE2E, ABadJobNameIsNeverHandedToLaunchctl)
{
    xstd::set_config_string_ex(xstd::system, k_no_obsolete_restart, "false", xstd::file);
    auto host = start({"--job-name", "-w", "--connect", "123"});
    EXPECT_EQ(finish(*host), 255);
    EXPECT_FALSE(e2e::exists(root + "/fake/launchctl.args"));
    EXPECT_NE(e2e::read_all(trace).find("ignoring a job name"), std::string::npos);
}

TEST_F(HostE2E, IpcStopEndsTheSessionAndTheProcess)
{
    silent_grid();
    auto host = start({"--grid-conf", "g", "--connect", "123"});
    ASSERT_TRUE(wait_for_text(trace, "main: reset", 20000)) << e2e::read_all(trace);
    const std::string socket = root + "/tmp/" + endpoint(*host) + ".ipc";
    ASSERT_TRUE(e2e::exists(socket)) << e2e::read_all(trace);
    struct stat st{};
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string stop;
    mirn_packet<std::string>::push(stop, std::string("ss.1_c"));
    mirn_packet<std::string>::push(stop, std::string("stop"));
    std::string reply;
    EXPECT_TRUE(mirn::ipc::sendCommand(endpoint(*host), stop, &reply));
    mirn::netbuf null_packet;
    qeljson::element().push(null_packet);
    EXPECT_EQ(hex(reply), hex(null_packet.to_string()));
    // The relay goes away: the road ends and, stopped, does not come back.
    ASSERT_TRUE(wait_for_text(trace, "qellight: stop", 10000));
    drop_relay();
    EXPECT_EQ(finish(*host, 30), -9) << e2e::read_all(trace);
    const std::string text = e2e::read_all(trace);
    const size_t stopped = text.find("executor stopped, exiting run loop");
    ASSERT_NE(stopped, std::string::npos) << text;
    EXPECT_NE(text.find("main: DONE", stopped), std::string::npos) << text;
    EXPECT_FALSE(e2e::exists(socket));
    // The desktop plug-in library came from beside the executable.
    const size_t loading = text.find("plugins: loading static lib " + root + "/app/Pavona.so");
    ASSERT_NE(loading, std::string::npos) << text;
    const size_t loaded = text.find("plugins: loaded", loading);
    ASSERT_NE(loaded, std::string::npos) << text;
    EXPECT_EQ(text.substr(loading, loaded - loading).find("plugins: err:"), std::string::npos) << text;
    struct stat dir{};
    ASSERT_EQ(stat((root + "/Library/QelRuntime/sessions/1").c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
}

TEST_F(HostE2E, TerminationRequestAndWorkspaceSwitchEndTheProcess)
{
    silent_grid();
    xstd::set_config_string_ex(xstd::system, k_no_obsolete_restart, "false", xstd::file);
    {
        // Without "Pavona.so" beside it the host says so and goes on.
        fs::remove(root + "/app/Pavona.so");
        auto host = start({"--grid-conf", "g", "--connect", "123"});
        ASSERT_TRUE(wait_for_text(trace, "main: reset", 20000)) << e2e::read_all(trace);
        kill(host->pid(), SIGTERM);
        EXPECT_EQ(finish(*host), -9);
        const std::string text = e2e::read_all(trace);
        EXPECT_NE(text.find("main: terminating now"), std::string::npos);
        const size_t loading = text.find("plugins: loading static lib " + root + "/app/Pavona.so");
        ASSERT_NE(loading, std::string::npos) << text;
        EXPECT_NE(text.find("plugins: err: ", loading), std::string::npos) << text;
    }
    fs::remove_all(root + "/Library/QelRuntime/sessions/1");
    {
        auto host = start({"--grid-conf", "g", "--connect", "123", "--job-name", "com.qel.rnr"});
        ASSERT_TRUE(wait_for_text(trace, "main: reset", 20000)) << e2e::read_all(trace);
        // Switching back and powering off only log.
        ASSERT_TRUE(platform::workspace::send_notice(host->pid(), platform::workspace::session_notice::became_active));
        ASSERT_TRUE(wait_for_text(trace, "session switch: 1", 10000)) << e2e::read_all(trace);
        const auto sent = std::chrono::steady_clock::now();
        ASSERT_TRUE(platform::workspace::send_notice(host->pid(), platform::workspace::session_notice::resigned_active));
        EXPECT_EQ(finish(*host), -9);
        EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(2500));
        EXPECT_NE(e2e::read_all(trace).find("session switch terminate"), std::string::npos) << e2e::read_all(trace);
    }
}


// The host as the session monitor starts it, across the stand-in relay to
// the operator simulator, with the fake dialog. A root host starts no
// dialog, so under root the host runs as a spare uid that owns the console
// and its fixtures; a plain user runs it as itself.
struct MonitorE2E : HostE2E {
    static constexpr const char *code = "123456";

    void SetUp() override
    {
        HostE2E::SetUp();
        host_uid = geteuid() == 0 ? 4242 : geteuid();
        status_dir = root + "/status";
        fs::create_directories(status_dir);
        fs::copy_file(FAKE_DIALOG, root + "/app/light_dialog");
        fs::create_directories(root + "/certs");
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root + "/certs"}, 60), 0);
        fs::create_directories(root + "/operator");
        const std::string scenario = R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
            "connection_data_files": {"key_cs": ")" + root + R"(/certs/v1.pem"},
            "inner_tls": {"cert": ")" + root + R"(/certs/v1.pem", "key": ")" + root + R"(/certs/v1.key"},
            "sessions": {"table": [{"code": ")" + code + R"(", "username": "ann"}]}})";
        relay = std::make_unique<relay_e2e::relay_sim>(root + "/certs", scenario);
        ASSERT_GT(relay->port, 0);
        const std::string port = std::to_string(relay->port);
        xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::address", "127.0.0.1:" + port, xstd::file);
        xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::ports", port, xstd::file);
        // The peer channel's CA, as the session layer reads it.
        xstd::set_config_string_ex(xstd::system, "Qel Light\\peer_channel_ca", e2e::read_all(root + "/certs/peer-ca.pem"),
                                   xstd::file);
        desk = std::make_unique<relay_e2e::line_child>(
            QEL_OPERATOR_SIM, std::vector<std::string>{"--port=" + port, std::string("--code=") + code,
                                                       "--certs=" + root + "/certs", "--root=" + root + "/operator"});
    }
    void TearDown() override
    {
        end_dialogs();
        desk.reset();
        relay.reset();
        HostE2E::TearDown();
    }

    // A dialog outlives a host that was ended without "close"; each one
    // still serving (its endpoint names its pid) is ended before the root
    // goes.
    void end_dialogs()
    {
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(root + "/home", ec)) {
            int pid = 0;
            if (std::sscanf(e.path().filename().c_str(), "light_dialog_%d.ipc", &pid) != 1 || pid <= 0)
                continue;
            if (e2e::read_all("/proc/" + std::to_string(pid) + "/cmdline").find("light_dialog") == std::string::npos)
                continue;
            const int fd = int(syscall(SYS_pidfd_open, pid, 0));
            if (fd < 0)
                continue;
            kill(pid, SIGKILL);
            pollfd p{fd, POLLIN, 0};
            poll(&p, 1, 5000);
            close(fd);
        }
    }

    // Gives the console, the home, the fixtures and the folders the host
    // writes to the host's user.
    void hand_over()
    {
        fs::permissions(root, fs::perms(0755));
        fs::permissions(root + "/tmp", fs::perms(01777));
        for (const std::string &p : {root + "/dev/console", root + "/home", root + "/app", root + "/app/QelLightFast",
                                     root + "/app/Pavona.so", root + "/app/light_dialog", status_dir,
                                     root + "/fake"})
            ASSERT_EQ(chown(p.c_str(), host_uid, host_uid), 0) << p;
    }

    std::unique_ptr<mirn::process> start_as_monitor()
    {
        hand_over();
        std::vector<std::string> args = {"--grid-conf", "g", "--status-path", status_dir,
                                         "--external-gui", root + "/app/light_dialog", "--connect", code,
                                         "--on-connect", "desktop?black=true", "--force-transport", "direct"};
        if (geteuid() != 0)
            return start(args);
        args.insert(args.begin(), {"--reuid=" + std::to_string(host_uid), "--regid=" + std::to_string(host_uid),
                                   "--clear-groups", "--", root + "/app/QelLightFast"});
        auto host = std::make_unique<mirn::process>("/usr/bin/setpriv", args);
        host->close_write();
        return host;
    }

    bool send_to_host(const mirn::process &host, const std::string &command, std::string *reply)
    {
        std::string request;
        mirn_packet<std::string>::push(request, std::string("ss.1_c"));
        mirn_packet<std::string>::push(request, command);
        return mirn::ipc::sendCommandEx(endpoint(host), request, mirn::ipc::none, reply, long(host_uid));
    }

    static size_t count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }
    // Bounded wait until the file holds the text n times.
    static bool wait_for_count(const std::string &path, const std::string &text, size_t n, int timeout_ms)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (count(e2e::read_all(path), text) < n) {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            wait_for_text(path, "\x01", 200); // a change of the folder, or 200 ms
        }
        return true;
    }

    std::string dump()
    {
        std::string out = "trace:\n" + e2e::read_all(trace) + "\ndesk:";
        for (const auto &l : desk->lines())
            out += "\n  " + l;
        return out + "\nrelay:\n" + relay->logged();
    }

    uid_t host_uid = 0;
    std::string status_dir;
    std::unique_ptr<relay_e2e::relay_sim> relay;
    std::unique_ptr<relay_e2e::line_child> desk;
};

TEST_F(MonitorE2E, TheDeskSeesTheHostAndATrayStopEndsTheSessionOnce)
{
    // Another live process holds status number 0: the host takes 1.
    std::ofstream(status_dir + "/qellightfast_0.dat.lock");
    ASSERT_EQ(chown((status_dir + "/qellightfast_0.dat.lock").c_str(), host_uid, host_uid), 0);
    mirn::lock_file held(status_dir + "/qellightfast_0.dat.lock");
    ASSERT_TRUE(held.locked());

    auto host = start_as_monitor();
    ASSERT_TRUE(desk->wait_line(R"({"event":"version","version":"4.4.0"})", 60)) << dump();
    const std::string status_file = status_dir + "/qellightfast_1.dat";
    ASSERT_TRUE(wait_for_text(trace, "dumping state", 20000)) << dump();
    std::string bytes = e2e::read_all(status_file);
    std::map<std::string, std::string> record;
    using string_map = std::map<std::string, std::string>;
    ASSERT_NO_THROW(mirn_packet<string_map>::pop(bytes, record)) << dump();
    EXPECT_TRUE(bytes.empty());
    const std::string pid = std::to_string(host->pid());
    const std::map<std::string, std::string> expected = {{"instance", "qellightfast_" + pid},
                                                         {"location", root + "/Library/QelRuntime/sessions/1"},
                                                         {"pid", pid},
                                                         {"session", "ss.1_c"},
                                                         {"username", "ann"}};
    EXPECT_EQ(record, expected);
    EXPECT_FALSE(e2e::exists(status_dir + "/qellightfast_1.dat_"));
    EXPECT_FALSE(e2e::exists(status_dir + "/qellightfast_0.dat"));

    // The dialog got the record and introduced itself.
    const std::string dialog_log = root + "/fake/light_dialog.log";
    ASSERT_TRUE(wait_for_text(dialog_log, "hello " + pid, 20000)) << dump();
    const std::string args = e2e::read_all(root + "/fake/light_dialog.args");
    ASSERT_EQ(args.rfind("light_dialog\t", 0), 0u) << args;
    EXPECT_EQ(cgi_parse_param(args.substr(13, args.find('\n') - 13), '&', '='), expected) << args;
    ASSERT_TRUE(wait_for_text(trace, "saved gui light_dialog_", 10000)) << dump();

    // The tray's "stop": the control call 41, the server's close, one
    // teardown, "close" at the dialog, and the process ends by SIGKILL.
    std::string reply;
    ASSERT_TRUE(send_to_host(*host, "stop", &reply)) << dump();
    mirn::netbuf null_packet;
    qeljson::element().push(null_packet);
    EXPECT_EQ(hex(reply), hex(null_packet.to_string()));
    const auto stopped = std::chrono::steady_clock::now();
    EXPECT_EQ(finish(*host, 30), -9) << dump();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(20));
    const std::string text = e2e::read_all(trace);
    EXPECT_EQ(count(text, "new state: disconnected"), 1u) << dump();
    // The server's close goes out on the control link while the relay ends
    // the session's channel: the host hears it only when it wins that race.
    EXPECT_NE(relay->logged().find(R"({"command": "close_connection", "event": "server-command")"),
              std::string::npos)
        << dump();
    EXPECT_NE(text.find("main: DONE"), std::string::npos) << dump();
    EXPECT_NE(relay->logged().find(R"("name": "close_session", "number": 41)"), std::string::npos) << dump();
    EXPECT_TRUE(wait_for_text(dialog_log, "close", 5000)) << e2e::read_all(dialog_log);
    EXPECT_FALSE(e2e::exists(status_file));
    EXPECT_FALSE(e2e::exists(root + "/tmp/" + endpoint(*host) + ".ipc"));
}

TEST_F(MonitorE2E, AnExitedDialogIsStartedAgain)
{
    std::ofstream(root + "/fake/light_dialog.exit_ms") << 200;
    auto host = start_as_monitor();
    const std::string dialog_args = root + "/fake/light_dialog.args";
    ASSERT_TRUE(wait_for_text(dialog_args, "light_dialog\t", 60000)) << dump();
    const auto first = std::chrono::steady_clock::now();
    // Polled every 3 s and started again 2 s after it was seen gone.
    ASSERT_TRUE(wait_for_count(dialog_args, "light_dialog\t", 2, 15000)) << e2e::read_all(dialog_args) << dump();
    EXPECT_GE(std::chrono::steady_clock::now() - first, std::chrono::seconds(2));
    kill(host->pid(), SIGTERM);
    EXPECT_EQ(finish(*host), -9);
}

TEST_F(MonitorE2E, AnotherUsersRequestsNeverReachTheSession)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a second local user needs root";
    auto host = start_as_monitor();
    ASSERT_TRUE(wait_for_text(trace, "saved gui light_dialog_", 60000)) << dump();
    const std::string socket = root + "/tmp/" + endpoint(*host) + ".ipc";
    std::string stop;
    mirn_packet<std::string>::push(stop, std::string("ss.1_c"));
    mirn_packet<std::string>::push(stop, std::string("stop"));
    std::string redirect;
    mirn_packet<std::string>::push(redirect, std::string("light_dialog_1"));
    mirn_packet<uint64_t>::push(redirect, uint64_t(1));
    mirn_packet<std::string>::push(redirect, std::string("ss.1_c"));
    mirn_packet<std::string>::push(redirect, std::string("hello"));
    // The socket is the host user's alone; opened to everyone, the peer's
    // uid still keeps a stranger out.
    const struct {
        const char *what;
        mode_t mode;
        const std::string &request;
        int outcome;
    } cases[] = {
        {"stop, socket as made", 0, stop, 2},
        {"stop, socket opened", 0666, stop, 1},
        {"hello, socket opened", 0666, redirect, 1},
    };
    for (const auto &c : cases) {
        if (c.mode) {
            ASSERT_EQ(chmod(socket.c_str(), c.mode), 0);
        }
        EXPECT_EQ(request_as(4243, socket, c.request), c.outcome) << c.what;
    }
    // The session went on and its dialog is the one it started.
    std::string reply;
    ASSERT_TRUE(send_to_host(*host, "show", &reply)) << dump();
    EXPECT_TRUE(wait_for_text(root + "/fake/light_dialog.log", "show", 10000)) << dump();

    // A dialog name whose endpoint another user serves (the home let them
    // in) is told nothing.
    ASSERT_EQ(chmod((root + "/home").c_str(), 01777), 0);
    const int served = serve_as(4243, root + "/home/light_dialog_7.ipc", [&] {
        std::string hello_reply;
        std::string named;
        mirn_packet<std::string>::push(named, std::string("light_dialog_7"));
        mirn_packet<uint64_t>::push(named, uint64_t(7));
        mirn_packet<std::string>::push(named, std::string("ss.1_c"));
        mirn_packet<std::string>::push(named, std::string("hello"));
        EXPECT_TRUE(mirn::ipc::sendCommandEx(endpoint(*host), named, mirn::ipc::none, &hello_reply, long(host_uid)));
        EXPECT_FALSE(hello_reply.empty());
        EXPECT_TRUE(send_to_host(*host, "show", &reply));
    });
    EXPECT_EQ(served, 1) << "the stranger's endpoint got the request";

    ASSERT_TRUE(send_to_host(*host, "stop", &reply)) << dump();
    EXPECT_EQ(finish(*host, 30), -9) << dump();
    const std::string text = e2e::read_all(trace);
    EXPECT_EQ(count(text, "got ipc \"stop\""), 1u) << dump();
    EXPECT_EQ(count(text, "got ipc \"hello\""), 2u) << dump();
}

} // namespace
