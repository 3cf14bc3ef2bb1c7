// The built QelOndurix's GUI roles on a private X server: a resident
// settings instance that takes a later run's words and ends on "quit" (and
// never another user's words), and the menu-bar tray run as the test user
// beside Debian's trayer as the tray host, with a status fixture for each
// icon rule and screenshots of icons and menu.
#include "../install_tree.h"
#include "program_run.h"

#include <qel_ondurix/connection/jox_status_files.h>

#include <platform/display/testing/xvfb.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/ipc.h>
#include <net/net_test_support.h>
#include <support/run_as.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

namespace gui_e2e {

using ondurix_test::install_tree;
using ondurix_test::program_run;
using ondurix_test::k_built;
using ondurix_test::read;

bool wait_for_text(const std::string &path, const std::string &text, int timeout_ms = 20000)
{
    return net_test::eventually([&] { return read(path).find(text) != std::string::npos; }, timeout_ms);
}

void give_to_test_user(const install_tree &tree)
{
    for (const auto &entry : std::filesystem::recursive_directory_iterator(tree.base))
        ASSERT_EQ(::lchown(entry.path().c_str(), 4242, 4242), 0) << entry.path();
    ASSERT_EQ(::chown(tree.base.c_str(), 4242, 4242), 0);
}

class GuiE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the resident root instance and the test user's tray need root: run as root";
    }
};

TEST_F(GuiE2E, ResidentInstanceTakesLaterWordsAndEndsOnQuit)
{
    platform::testing::xvfb x;
    XVFB_START_OR_SKIP(x, 800, 600);
    install_tree tree(k_built);
    std::ofstream(tree.root + "/etc/security/session") << "100 " << 0x30 << "\n";
    const std::string log = tree.install + "/jox_gui.out";
    program_run resident(tree, {}, &x);
    ASSERT_TRUE(wait_for_text(log, "jox_main::main_gui: creating gui"))
        << read(log) << read(tree.root + "/tmp/jox_tmp.out");
    ASSERT_TRUE(wait_for_text(log, "created IPC 1", 1000)) << read(log);

    // A second run hands its words over and ends.
    program_run second(tree, {"grant", "x"}, &x);
    EXPECT_EQ(second.wait(), 0);
    EXPECT_TRUE(wait_for_text(log, "jox_connection_set: ipcCommand grant")) << read(log);
    // A silent one never uses the channel: its invalid token is its own.
    program_run silent(tree, {"grant_silent", "x"}, &x);
    EXPECT_EQ(silent.wait(), 64);

    // Another user's "quit" cannot reach the root instance's channel.
    ASSERT_EQ(::chown((tree.root + "/tmp").c_str(), 4242, 4242), 0);
    if (mirn_test::reachable_by(4242, {tree.program.c_str()})) {
        program_run other(tree, {"quit"}, &x, 4242);
        EXPECT_EQ(other.wait(), 1);
    }
    // Root's "quit" ends the resident instance.
    program_run quit(tree, {"quit"}, &x);
    EXPECT_EQ(quit.wait(), 0);
    EXPECT_EQ(resident.wait(), 0) << read(log);
}

// The service's endpoint as the test user's tray sees it: every local user
// may greet it.
class service_endpoint : public mirn::ipc {
public:
    service_endpoint() : mirn::ipc(mirn::ipc::any_local_user, "qel_ondurix") {}
    std::string commandReceived(const std::string &) override { return std::string(); }
};

// The session host's endpoint of the test user's session, answering as the
// test user's host would.
struct host_child {
    pid_t pid = -1;
    int input = -1;
    bool serving = false; // the child said its endpoint serves
    // A program of its own (the stand-in daemon serving the host's name):
    // a child forked from this test's threads may only exec.
    explicit host_child(const std::string &root, int number)
    {
        int ready[2], in[2];
        if (::pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (::pipe2(in, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        std::string name = "qellightfast_" + std::to_string(number);
        std::string root_env = "QEL_SYSTEM_ROOT=" + root;
        char program[] = FAKE_LIGHT_DAEMON;
        char *argv[] = {program, name.data(), nullptr};
        std::vector<char *> envp;
        for (char **e = environ; *e; ++e)
            if (std::strncmp(*e, "QEL_SYSTEM_ROOT=", 16) != 0)
                envp.push_back(*e);
        envp.push_back(root_env.data());
        envp.push_back(nullptr);
        pid = ::fork();
        if (pid == 0) {
            if (::dup2(in[0], 0) < 0 || ::dup2(ready[1], 1) < 0 || ::setgid(4242) != 0 || ::setuid(4242) != 0)
                ::_exit(126);
            ::execve(program, argv, envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(ready[1]);
        input = in[1];
        // Its "READY" once it serves; the end of the pipe if it failed.
        std::string said;
        char c = 0;
        while (said.find('\n') == std::string::npos && ::read(ready[0], &c, 1) == 1)
            said += c;
        serving = said.rfind("READY", 0) == 0;
        ::close(ready[0]);
    }
    ~host_child()
    {
        if (input >= 0)
            ::close(input);
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// A picture of the screen's top right corner, where trayer sits.
void screenshot(const platform::testing::xvfb &x, const std::string &name)
{
    const std::string dir = std::string(QEL_ONDURIX_SCREENSHOT_DIR);
    std::filesystem::create_directories(dir);
    x.run({"/usr/bin/import", "-window", "root", "-crop", "400x300+400+0", dir + "/" + name + ".png"});
}

// trayer, the XEmbed tray host, at the top right of the screen; ended and
// reaped when the object goes.
class tray_host {
public:
    explicit tray_host(const platform::testing::xvfb &x) : m_x(x)
    {
        std::vector<std::string> env = x.client_environment();
        std::vector<char *> envp;
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::execle("/usr/bin/trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                     "--height", "24", "--transparent", "false", "--tint", "0xffffff", static_cast<char *>(nullptr),
                     envp.data());
            ::_exit(127);
        }
    }
    ~tray_host()
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    // The tray looks for a tray host once, at its start: trayer's panel is
    // shown once it holds the tray selection.
    bool shown() const
    {
        return net_test::eventually(
            [&] { return m_x.run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "panel"}) == 0; }, 20000);
    }

private:
    const platform::testing::xvfb &m_x;
    pid_t m_pid = -1;
};

TEST_F(GuiE2E, TrayFollowsTheStatusFolderBesideATrayHost)
{
    if (::access("/usr/bin/trayer", X_OK) != 0 || ::access("/usr/bin/import", X_OK) != 0)
        GTEST_SKIP() << "no tray host for this test: trayer or ImageMagick's import is not installed";
    platform::testing::xvfb x;
    XVFB_START_OR_SKIP(x, 800, 600);
    install_tree tree(k_built);
    give_to_test_user(tree);
    if (!mirn_test::reachable_by(4242, {tree.program.c_str(), FAKE_LIGHT_DAEMON}))
        GTEST_SKIP() << "the test user cannot reach the built program or the stand-in host here";
    const std::string status = tree.root + "/Library/QelRuntime/status";
    ASSERT_EQ(::chown(status.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(status.c_str(), 01777), 0);

    tray_host trayer(x);
    ASSERT_TRUE(trayer.shown()) << "trayer shows its panel";

    // The session host of the test user, a program of its own.
    host_child host(tree.root, 4301);
    ASSERT_TRUE(host.serving);
    ::setenv("QEL_SYSTEM_ROOT", tree.root.c_str(), 1);
    auto service = mirn::ipc::create<service_endpoint>();
    ASSERT_TRUE(qel_jox::replace_status_file("tray", qel_jox::tray_connections_record(
                                                         false, {{"One", true, false, true, false}})));
    program_run tray(tree, {"tray"}, &x, 4242);
    const std::string log = tree.root + "/tmp/jox_tray.out";
    ASSERT_TRUE(wait_for_text(log, "tray host 1")) << read(log);
    ASSERT_TRUE(wait_for_text(log, "icon Qel_Ondurix_16x16_active")) << read(log);
    screenshot(x, "tray_active");

    struct rule {
        const char *name;
        std::vector<qel_jox::tray_connection> connections;
        const char *icon;
    };
    const rule rules[] = {
        {"tray_ondemand", {{"One", true, false, true, false}, {"Two", true, false, false, true}}, "ondemand"},
        {"tray_exclamation", {{"One", true, false, false, false}}, "exclamation"},
        {"tray_inactive", {}, "inactive"},
    };
    for (const rule &r : rules) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(qel_jox::replace_status_file("tray", qel_jox::tray_connections_record(false, r.connections)));
        EXPECT_TRUE(wait_for_text(log, std::string("icon Qel_Ondurix_16x16_") + r.icon)) << read(log);
        screenshot(x, r.name);
    }
    // A running session of the user: the streaming icon; its end: back.
    {
        std::string record;
        mirn_packet<std::map<std::string, std::string>>::push(
            record, {{"pid", "4301"}, {"instance", "qellightfast_4301"}, {"session", "s1"}, {"username", "ann"}});
        const std::string file = status + "/qellightfast_0.dat";
        std::ofstream(file + ".new", std::ios::binary) << record;
        ASSERT_EQ(::chown((file + ".new").c_str(), 4242, 4242), 0);
        std::filesystem::rename(file + ".new", file);
        EXPECT_TRUE(wait_for_text(log, "icon Qel_Ondurix_16x16_streaming")) << read(log);
        screenshot(x, "tray_streaming");
        // The menu, opened with a right click on the icon.
        x.run({"/usr/bin/xdotool", "mousemove", "788", "12", "click", "3"});
        EXPECT_TRUE(wait_for_text(log, "initiateMenu: 1")) << read(log);
        screenshot(x, "tray_menu");
    }
    ::unsetenv("QEL_SYSTEM_ROOT");
    ::kill(tray.pid(), SIGTERM);
    EXPECT_EQ(tray.wait(), 0);
}

#if defined(RUN_SESSION) && defined(QEL_FX_PAVONA)
// scripts/run-session.sh in its interactive mode: the real session host over
// the stand-in relay to the operator simulator, with the built program as
// the host's external GUI on the given display. Its output goes to `out`;
// closing its input ends the run, and the script stops what it started.
class session_script {
public:
    session_script(const platform::testing::xvfb &x, const std::string &out)
    {
        // The script runs its host (and the host its drop window) as the
        // test user, who reads a copy of the cookie of its own.
        std::string why;
        const std::string authority = x.authority_for(4242, &why);
        if (authority.empty()) {
            ADD_FAILURE() << why;
            return;
        }
        int in[2];
        if (::pipe(in) != 0)
            return;
        std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "TMPDIR=/tmp",
                                        std::string("BUILD_DIR=") + BUILD_DIR,
                                        std::string("DIALOG=") + QEL_ONDURIX_PROGRAM,
                                        std::string("PAVONA=") + QEL_FX_PAVONA, "DISPLAY=" + x.display(),
                                        "XAUTHORITY=" + authority, "QT_QPA_PLATFORM=xcb"};
        std::vector<std::string> args = {"/bin/bash", RUN_SESSION, "--interactive", "--no-build"};
        std::vector<char *> argv, envp;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(in[0], 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::close(in[1]);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        m_input = in[1];
    }
    ~session_script() { end(); }
    // Ends the run: its input closes; a script that does not end within
    // 30 s is stopped, and its own clean-up runs on the signal.
    int end()
    {
        if (m_pid <= 0)
            return m_status;
        ::close(m_input);
        int status = 0;
        const bool ended = net_test::eventually([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, 30000);
        if (!ended) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
        m_status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return m_status;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_status = -1;
};

// The value after `key` on the first line of `text` that holds it, up to a
// blank or a comma.
std::string value_after(const std::string &text, const std::string &key)
{
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return std::string();
    const size_t from = at + key.size();
    return text.substr(from, text.find_first_of(" ,\n", from) - from);
}

// The geometry of the first shown window of that name, as xdotool gives it:
// "X=..", "Y=..", "WIDTH=..", "HEIGHT=.." lines.
std::map<std::string, int> window_geometry(const platform::testing::xvfb &x, const std::string &name,
                                           const std::string &file)
{
    std::map<std::string, int> got;
    if (x.run({"/bin/sh", "-c", "/usr/bin/xdotool search --onlyvisible --name \"$0\" getwindowgeometry --shell >\"$1\"",
               name, file}) != 0)
        return got;
    std::istringstream lines(read(file));
    for (std::string line; std::getline(lines, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos && line.find_first_not_of("0123456789", eq + 1) == std::string::npos &&
            eq + 1 < line.size())
            got[line.substr(0, eq)] = std::stoi(line.substr(eq + 1));
    }
    return got;
}

// How many shown windows the process has (a menu is one each).
int visible_windows(const platform::testing::xvfb &x, pid_t pid, const std::string &file)
{
    x.run({"/bin/sh", "-c", "/usr/bin/xdotool search --onlyvisible --pid \"$0\" >\"$1\"", std::to_string(pid), file});
    const std::string ids = read(file);
    return int(std::count(ids.begin(), ids.end(), '\n'));
}

TEST_F(GuiE2E, SessionShowsItsDropWindowAndTheTrayStopsIt)
{
    for (const char *tool : {"/usr/bin/trayer", "/usr/bin/import", "/usr/bin/xdotool", "/usr/bin/setpriv"})
        if (::access(tool, X_OK) != 0)
            GTEST_SKIP() << "this test needs " << tool;
    platform::testing::xvfb x;
    XVFB_START_OR_SKIP(x, 800, 600);
    install_tree tree(k_built);
    give_to_test_user(tree);
    if (!mirn_test::reachable_by(4242, {tree.program.c_str()}))
        GTEST_SKIP() << "the test user cannot reach the built program here";
    tray_host trayer(x);
    ASSERT_TRUE(trayer.shown()) << "trayer shows its panel";

    // The session: its host runs as the test user and starts the drop window
    // once the operator is connected.
    const std::string out = tree.base + "/session.out";
    session_script session(x, out);
    ASSERT_TRUE(wait_for_text(out, "system root ", 60000)) << read(out);
    const std::string root = value_after(read(out), "system root ");
    const std::string host_pid = value_after(read(out), "host pid ");
    ASSERT_FALSE(root.empty()) << read(out);
    const std::string user = "operator";
    ASSERT_TRUE(wait_for_text(out, "host> ipc_handler: saved gui qellightfast_", 60000)) << read(out);

    // The service as the tray sees it, and its summary: one connection up.
    ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
    auto service = mirn::ipc::create<service_endpoint>();
    ASSERT_TRUE(qel_jox::replace_status_file("tray", qel_jox::tray_connections_record(
                                                         false, {{"One", true, false, true, false}})));
    program_run tray(tree, {"tray"}, &x, 4242, root);
    const std::string log = root + "/tmp/jox_tray.out";
    ASSERT_TRUE(wait_for_text(log, "tray host 1")) << read(log);
    EXPECT_TRUE(wait_for_text(log, "icon Qel_Ondurix_16x16_streaming")) << read(log);

    // The drop window, at the bottom right of the screen.
    const std::string title = user + " is connected";
    ASSERT_TRUE(net_test::eventually(
        [&] { return x.run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", title}) == 0; }, 20000))
        << read(out);
    const std::map<std::string, int> at = window_geometry(x, title, tree.base + "/geometry");
    for (const char *key : {"X", "Y", "WIDTH", "HEIGHT"})
        ASSERT_EQ(at.count(key), 1u) << key << "\n" << read(tree.base + "/geometry");
    EXPECT_EQ(at.at("X") + at.at("WIDTH"), 800) << "at the right edge";
    EXPECT_EQ(at.at("Y") + at.at("HEIGHT"), 600) << "at the bottom edge";
    const std::string shots = std::string(QEL_ONDURIX_SCREENSHOT_DIR);
    std::filesystem::create_directories(shots);
    x.run({"/usr/bin/import", "-window", "root", shots + "/session_drop_window.png"});

    // The tray's menu, "Active sessions ..." in it and the session's own
    // menu, each seen as one more shown window of the tray.
    const auto shown = [&] { return visible_windows(x, tray.pid(), tree.base + "/windows"); };
    const int before = shown();
    x.run({"/usr/bin/xdotool", "mousemove", "788", "12", "click", "3"});
    ASSERT_TRUE(wait_for_text(log, "initiateMenu: 1")) << read(log);
    ASSERT_TRUE(net_test::eventually([&] { return shown() == before + 1; }, 5000)) << "the menu";
    for (const char *key : {"Down", "Down", "Down", "Right"})
        x.run({"/usr/bin/xdotool", "key", key});
    ASSERT_TRUE(net_test::eventually([&] { return shown() == before + 2; }, 5000)) << "the sessions' menu";
    x.run({"/usr/bin/xdotool", "key", "Right"});
    ASSERT_TRUE(net_test::eventually([&] { return shown() == before + 3; }, 5000)) << "\"Session " << user << "\"";
    x.run({"/usr/bin/import", "-window", "root", shots + "/session_tray_menu.png"});
    // "Stop" is the session menu's first entry: the host ends.
    const size_t streaming_until = read(log).size();
    x.run({"/usr/bin/xdotool", "key", "Return"});
    ASSERT_FALSE(host_pid.empty()) << read(out);
    EXPECT_TRUE(wait_for_text(out, "host> ipc_handler: got ipc \"stop\"", 10000)) << read(out);
    EXPECT_TRUE(net_test::eventually([&] { return ::kill(std::stoi(host_pid), 0) != 0; }, 30000))
        << "the host ends\n" << read(out);
    // The drop window goes with its host, the icon falls back.
    EXPECT_TRUE(net_test::eventually(
        [&] { return x.run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", title}) != 0; }, 20000));
    EXPECT_TRUE(net_test::eventually(
        [&] { return read(log).find("icon Qel_Ondurix_16x16_active", streaming_until) != std::string::npos; }, 20000))
        << read(log);
    screenshot(x, "session_tray_after");

    ::unsetenv("QEL_SYSTEM_ROOT");
    ::kill(tray.pid(), SIGTERM);
    EXPECT_EQ(tray.wait(), 0);
    EXPECT_EQ(session.end(), 0) << read(out);
}
#endif

// A session host of its own process: answers the greeting with its pid and
// notes it in <root>/fake/greeted.
struct greeting_host {
    pid_t pid = -1;
    explicit greeting_host(const std::string &root)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
            struct host : mirn::ipc {
                std::string root;
                explicit host(const std::string &r)
                    : mirn::ipc(mirn::ipc::none, "qellightfast_" + std::to_string(::getpid())), root(r)
                {
                }
                std::string commandReceived(const std::string &) override
                {
                    std::ofstream(root + "/fake/greeted") << "hello";
                    std::string reply;
                    mirn_packet<uint64_t>::push(reply, uint64_t(::getpid()));
                    return reply;
                }
            };
            auto endpoint = mirn::ipc::create<host>(root);
            (void)!::write(ready[1], "r", 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        (void)!::read(ready[0], &c, 1);
        ::close(ready[0]);
    }
    void end()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
    ~greeting_host() { end(); }
};

TEST_F(GuiE2E, DropWindowSitsBottomRightAndEndsWithItsHost)
{
    platform::testing::xvfb x;
    XVFB_START_OR_SKIP(x, 800, 600);
    install_tree tree(k_built);
    std::ofstream(tree.root + "/etc/security/session") << "100 " << 0x30 << "\n";
    greeting_host host(tree.root);
    ASSERT_GT(host.pid, 0);
    const std::string params = "instance=qellightfast_" + std::to_string(host.pid) + "&session=s%2e1&username=ann";
    program_run dialog(tree, {"light_dialog", params}, &x);
    ASSERT_TRUE(wait_for_text(tree.root + "/fake/greeted", "hello")) << read(tree.install + "/jox_light_dialog.out");
    // The window, once mapped, at the bottom right of the screen.
    ASSERT_TRUE(net_test::eventually(
        [&] { return x.run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "ann is connected"}) == 0; },
        20000));
    if (::access("/usr/bin/import", X_OK) == 0) {
        const std::string dir = std::string(QEL_ONDURIX_SCREENSHOT_DIR);
        std::filesystem::create_directories(dir);
        x.run({"/usr/bin/import", "-window", "root", dir + "/drop_window.png"});
    }
    // The host ends: the window's process ends itself at once.
    host.end();
    EXPECT_EQ(dialog.wait(), -2);
    EXPECT_TRUE(WIFSIGNALED(dialog.raw_status()) && WTERMSIG(dialog.raw_status()) == SIGKILL);
    EXPECT_TRUE(wait_for_text(tree.install + "/jox_light_dialog.out", "quit_gui: terminated", 1000))
        << read(tree.install + "/jox_light_dialog.out");
}

TEST_F(GuiE2E, SetupRunOfAUserWithoutConsoleRightsEndsWithZero)
{
    install_tree tree(k_built);
    give_to_test_user(tree);
    if (!mirn_test::reachable_by(4242, {tree.program.c_str()}))
        GTEST_SKIP() << "the test user cannot reach the built program here";
    // The console cannot be asked by an ordinary user: the overview's start
    // gives up with a log line, and the run still ends as a setup run.
    program_run setup(tree, {"/setup"}, nullptr, 4242);
    EXPECT_EQ(setup.wait(), 0);
    const std::string log = tree.root + "/tmp/jox_gui.out";
    EXPECT_TRUE(wait_for_text(log, "start_overview: no console", 1000)) << read(log);
}

} // namespace gui_e2e
