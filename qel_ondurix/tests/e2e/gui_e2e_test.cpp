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

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace gui_e2e {

using ondurix_test::install_tree;
using ondurix_test::program_run;

const ondurix_test::install_paths k_built = {QEL_ONDURIX_PROGRAM, QEL_STARTER, ARGV_RECORDER, FAKE_SUDO, FAKE_OPEN};

std::string read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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
    program_run resident(tree, {}, x.display());
    ASSERT_TRUE(wait_for_text(log, "jox_main::main_gui: creating gui"))
        << read(log) << read(tree.root + "/tmp/jox_tmp.out");
    ASSERT_TRUE(wait_for_text(log, "created IPC 1", 1000)) << read(log);

    // A second run hands its words over and ends.
    program_run second(tree, {"grant", "x"}, x.display());
    EXPECT_EQ(second.wait(), 0);
    EXPECT_TRUE(wait_for_text(log, "jox_connection_set: ipcCommand grant")) << read(log);
    // A silent one never uses the channel: its invalid token is its own.
    program_run silent(tree, {"grant_silent", "x"}, x.display());
    EXPECT_EQ(silent.wait(), 64);

    // Another user's "quit" cannot reach the root instance's channel.
    ASSERT_EQ(::chown((tree.root + "/tmp").c_str(), 4242, 4242), 0);
    if (mirn_test::reachable_by(4242, {tree.program.c_str()})) {
        program_run other(tree, {"quit"}, x.display(), 4242);
        EXPECT_EQ(other.wait(), 1);
    }
    // Root's "quit" ends the resident instance.
    program_run quit(tree, {"quit"}, x.display());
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

TEST_F(GuiE2E, TrayFollowsTheStatusFolderBesideATrayHost)
{
    if (::access("/usr/bin/trayer", X_OK) != 0 || ::access("/usr/bin/import", X_OK) != 0)
        GTEST_SKIP() << "no tray host for this test: trayer or ImageMagick's import is not installed";
    platform::testing::xvfb x;
    XVFB_START_OR_SKIP(x, 800, 600);
    install_tree tree(k_built);
    give_to_test_user(tree);
    if (!mirn_test::reachable_by(4242, {tree.program.c_str()}))
        GTEST_SKIP() << "the test user cannot reach the built program here";
    const std::string status = tree.root + "/Library/QelRuntime/status";
    ASSERT_EQ(::chown(status.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(status.c_str(), 01777), 0);

    // trayer, the XEmbed tray host, at the top right of the screen.
    const pid_t trayer = ::fork();
    if (trayer == 0) {
        ::setenv("DISPLAY", x.display().c_str(), 1);
        ::execl("/usr/bin/trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                "--height", "24", "--transparent", "false", "--tint", "0xffffff", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    struct reap {
        pid_t pid;
        ~reap()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } trayer_end{trayer};
    // The tray looks for a tray host once, at its start: trayer's panel is
    // shown once it holds the tray selection.
    ASSERT_TRUE(net_test::eventually(
        [&] { return x.run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "panel"}) == 0; }, 20000))
        << "trayer shows its panel";

    ::setenv("QEL_SYSTEM_ROOT", tree.root.c_str(), 1);
    auto service = mirn::ipc::create<service_endpoint>();
    ASSERT_TRUE(qel_jox::replace_status_file("tray", qel_jox::tray_connections_record(
                                                         false, {{"One", true, false, true, false}})));
    program_run tray(tree, {"tray"}, x.display(), 4242);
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
        host_child host(tree.root, 4301);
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
    program_run dialog(tree, {"light_dialog", params}, x.display());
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
    program_run setup(tree, {"/setup"}, "", 4242);
    EXPECT_EQ(setup.wait(), 0);
    const std::string log = tree.root + "/tmp/jox_gui.out";
    EXPECT_TRUE(wait_for_text(log, "start_overview: no console", 1000)) << read(log);
}

} // namespace gui_e2e
