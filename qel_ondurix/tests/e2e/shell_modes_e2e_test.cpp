// The built QelOndurix in an installation tree, once per row of the mode
// table: its log file, the application class it made and its exit status;
// the rows with a GUIApplication on a private X server. The programs that
// run a loop are ended by SIGTERM or a quit event, both of which must reach
// the loop's quit.
#include "../install_tree.h"
#include "program_run.h"

#include <platform/appkit/quit_event.h>
#include <platform/display/testing/xvfb.h>

#include <net/net_test_support.h>
#include <support/test_helpers.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using ondurix_test::install_tree;
using ondurix_test::program_run;
using ondurix_test::k_built;
using ondurix_test::read;

// Waits (bounded) until the file holds the text.
bool wait_for_text(const std::string &path, const std::string &text, int timeout_ms = 20000)
{
    return net_test::eventually([&] { return read(path).find(text) != std::string::npos; }, timeout_ms);
}


enum class ending { by_itself, sigterm, quit_event };

struct row_case {
    const char *name;
    std::vector<std::string> words;
    bool graphic_session; // the login session has graphical access
    const char *log_file; // relative to the installation, or "tmp/..." under the root
    const char *mode_line;
    ending end;
    int status;
    const char *ready; // the line after which the loop runs
};

class ShellModes : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the mode rows of root (install, service, sudo) need root: run as root";
    }
    std::string log_path(const install_tree &tree, const std::string &name) const
    {
        return name.rfind("tmp/", 0) == 0 ? tree.root + "/" + name : tree.install + "/" + name;
    }
    // The launchctl stand-in at its fixed path, so an installation can load
    // its jobs and report a whole run.
    static void give_launchctl(const install_tree &tree)
    {
        std::filesystem::create_directories(tree.root + "/bin");
        std::filesystem::copy_file(FAKE_LAUNCHCTL, tree.root + "/bin/launchctl");
    }
    void set_session(const install_tree &tree, bool graphic) const
    {
        std::ofstream(tree.root + "/etc/security/session") << "100 " << (graphic ? 0x30 : 0x20) << "\n";
    }
};

TEST_F(ShellModes, EachRowLogsMakesItsApplicationAndExitsWithItsStatus)
{
    platform::testing::xvfb x;
    XVFB_START_OR_SKIP(x, 640, 480);
    const row_case cases[] = {
        {"no word", {}, true, "jox_gui.out", "mode 1 application GUIApplication", ending::sigterm, 0,
         "jox_main::main_gui: creating gui"},
        {"quit without instance", {"quit"}, true, "jox_quit.out", "mode 2 application ConsoleApplication",
         ending::by_itself, 1, ""},
        // Root's installation and removal change the system: status 1.
        {"install", {"install"}, true, "tmp/jox_tmp.out", "mode 3a application none", ending::by_itself, 1, ""},
        {"uninstall", {"uninstall"}, true, "tmp/jox_tmp.out", "mode 3b application none", ending::by_itself, 1, ""},
        // No session host behind the parameters: the window does not open.
        {"light dialog without graphic access", {"light_dialog", "x=1"}, false, "jox_gui.out",
         "mode 4 application GUIApplication", ending::by_itself, 0, ""},
        {"service", {"service"}, true, "jox_service.out", "mode 5 application ConsoleApplication", ending::sigterm,
         0, "jox_main::main_gui: enabling service mode"},
        {"service by quit event", {"service"}, true, "jox_service.out", "mode 5 application ConsoleApplication",
         ending::quit_event, 0, "jox_main::main_gui: enabling service mode"},
        {"tray", {"tray"}, true, "tmp/jox_tray.out", "mode 6a application GUIApplication", ending::sigterm, 0,
         "refresh: failed"},
        // No instance runs, so the GUI mode's "quit" ends at once, with 1.
        {"word with graphic access", {"lang=en", "quit"}, true, "jox_gui.out", "mode 6c application GUIApplication",
         ending::by_itself, 1, ""},
        // A window word without graphic access says why on standard error.
        {"word without graphic access", {"about"}, false, "jox_gui.out", "mode 6c application ConsoleApplication",
         ending::by_itself, 1, ""},
    };
    for (const row_case &c : cases) {
        SCOPED_TRACE(c.name);
        install_tree tree(k_built);
        give_launchctl(tree);
        set_session(tree, c.graphic_session);
        std::ofstream(tree.root + "/Library/QelRuntime/status/tray_status") << "x";
        program_run run(tree, c.words, &x);
        const std::string log = log_path(tree, c.log_file);
        ASSERT_TRUE(wait_for_text(log, c.mode_line)) << read(log) << read(tree.root + "/tmp/jox_tmp.out");
        if (c.end != ending::by_itself) {
            ASSERT_TRUE(wait_for_text(log, c.ready)) << read(log);
            if (c.end == ending::sigterm) {
                ::kill(run.pid(), SIGTERM);
            } else {
                // The sending side, under the program's root.
                const char *own = std::getenv("QEL_SYSTEM_ROOT");
                const std::string own_root = own ? own : "";
                ::setenv("QEL_SYSTEM_ROOT", tree.root.c_str(), 1);
                const std::string path = platform::appkit::quit_event_socket_path(run.pid());
                const bool listening = std::filesystem::exists(path);
                const bool sent = listening && platform::appkit::send_quit_event(run.pid());
                if (own)
                    ::setenv("QEL_SYSTEM_ROOT", own_root.c_str(), 1);
                else
                    ::unsetenv("QEL_SYSTEM_ROOT");
                ASSERT_TRUE(listening) << path;
                EXPECT_TRUE(sent);
            }
        }
        EXPECT_EQ(run.wait(), c.status) << read(log) << " raw status " << run.raw_status();
        if (c.words == std::vector<std::string>{"service"}) {
            EXPECT_TRUE(wait_for_text(log, "main: going out", 1000)) << read(log);
            EXPECT_FALSE(std::filesystem::exists(tree.root + "/Library/QelRuntime/status/tray_status"));
        }
        if (c.end == ending::quit_event) {
            EXPECT_TRUE(wait_for_text(log, "jox_quit_handler: received quit event", 1000)) << read(log);
        }
        if (c.end == ending::sigterm) {
            EXPECT_TRUE(wait_for_text(log, "jox_main::jox_terminate: event", 1000)) << read(log);
        }
    }
}

// A folder in the computer id's place once made every service start throw
// out of its mode, and launchd started it again at once.
TEST_F(ShellModes, TheServiceStaysUpWhenItsComputerIdCannotBeRead)
{
    install_tree tree(k_built);
    const std::string id = tree.root + "/etc/tevrin/Qel+Ondurix/uid";
    std::filesystem::create_directories(id);
    program_run run(tree, {"service"}, nullptr);
    const std::string log = tree.install + "/jox_service.out";
    ASSERT_TRUE(wait_for_text(log, "rebuild_reg_connections")) << read(log);
    EXPECT_TRUE(wait_for_text(log, "control_rpc: cannot read " + id + ": not a file", 1000)) << read(log);
    EXPECT_TRUE(wait_for_text(log, "control_rpc: cannot store Qel Ondurix\\uid", 1000)) << read(log);
    ::kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.wait(), 0) << read(log);
    EXPECT_TRUE(wait_for_text(log, "main: going out", 1000)) << read(log);
}

TEST_F(ShellModes, InstallUpdateStoresTheTimestampKeyFirst)
{
    install_tree tree(k_built);
    give_launchctl(tree);
    program_run run(tree, {"install", "update"}, nullptr);
    // A root installation reports that it changed something.
    EXPECT_EQ(run.wait(), 1);
    EXPECT_EQ(read(tree.root + "/etc/tevrin/Qel+Ondurix/timestamp"), "update");
    EXPECT_TRUE(wait_for_text(tree.root + "/tmp/jox_tmp.out", "get_path: linking " + tree.install, 1000));
}

TEST_F(ShellModes, RootSudoRestartsTheResolvedProgramWithTheRestOfTheWords)
{
    install_tree tree(k_built);
    // Started through a relative name from another folder: the restart must
    // still run the installed program, not whatever "QelOndurix" means there.
    program_run run(tree, {"sudo", "quit"}, nullptr);
    EXPECT_EQ(run.wait(), 0);
    EXPECT_TRUE(wait_for_text(tree.install + "/jox_quit.out", "mode 2 application ConsoleApplication"))
        << read(tree.root + "/tmp/jox_tmp.out");
}

// The test user 4242 owns the whole tree, so its runs can write their logs.
void give_to_test_user(const install_tree &tree)
{
    for (const auto &entry : std::filesystem::recursive_directory_iterator(tree.base))
        ASSERT_EQ(::lchown(entry.path().c_str(), 4242, 4242), 0) << entry.path();
    ASSERT_EQ(::chown(tree.base.c_str(), 4242, 4242), 0);
}

TEST_F(ShellModes, HelpAndAnUnknownWordEndBeforeAnyModeForRootAndUsers)
{
    install_tree tree(k_built);
    give_to_test_user(tree);
    // No display and no graphical session: the help needs neither.
    for (const uid_t uid : {uid_t(0), uid_t(4242)}) {
        for (const char *help : {"--help", "-h", "help"}) {
            program_run run(tree, {help}, nullptr, uid);
            EXPECT_EQ(run.wait(), 0) << help << " as " << uid;
        }
        program_run bogus(tree, {"bogus"}, nullptr, uid);
        EXPECT_EQ(bogus.wait(), 2) << "as " << uid;
    }
    EXPECT_FALSE(std::filesystem::exists(tree.install + "/jox_gui.out")) << "no mode started";
}

// The installed program run with `words` as `uid`, without a display: its
// exit status (-1 when it did not end within 30 s) and what it said on
// standard error.
std::pair<int, std::string> said_by(const install_tree &tree, const std::vector<std::string> &words, uid_t uid)
{
    const std::string said = tree.root + "/tmp/stderr-" + std::to_string(::getpid()) + "-" + std::to_string(uid);
    std::vector<std::string> env = {"QEL_SYSTEM_ROOT=" + tree.root, "TMPDIR=" + tree.root + "/tmp",
                                    "HOME=" + tree.root + "/home/user", "PATH=/usr/bin:/bin",
                                    "QT_QPA_PLATFORM=offscreen"};
    std::vector<std::string> args = {"QelOndurix"};
    args.insert(args.end(), words.begin(), words.end());
    std::vector<char *> argv, envp;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (err < 0 || ::dup2(err, 2) < 0)
            ::_exit(125);
        if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
        ::execve(tree.program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    pollfd p{pidfd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, 30000) == 1;
    ::close(pidfd);
    if (!ended)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const std::string text = read(said);
    ::unlink(said.c_str());
    return {ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST_F(ShellModes, CommandWordsWithoutAWindowOrTheirArgumentSayWhyAndFail)
{
    install_tree tree(k_built);
    give_to_test_user(tree);
    set_session(tree, false);
    const std::string no_window = "cannot open: this login session has no graphical access";
    const struct {
        std::vector<std::string> words;
        uid_t uid;
        std::string said;
    } cases[] = {
        {{"grant", "tok3n"}, 0, no_window},
        {{"password", "abcdefgh"}, 0, no_window},
        {{"share", "/tmp"}, 0, no_window},
        {{"record", "/tmp"}, 0, no_window},
        {{"user_edit", "u1"}, 0, no_window},
        {{"tags", "a;b"}, 0, no_window},
        {{"description", "d"}, 0, no_window},
        {{"lang=de"}, 0, no_window},
        {{"shutdown_silent"}, 0, no_window},
        {{"show_history"}, 0, "the page of \"show_history\" " + no_window},
        {{"toggle_status"}, 0, "the page of \"toggle_status\" " + no_window},
        {{"grant_silent"}, 0, "\"grant_silent\" needs the token of the grant"},
        {{"translations", tree.root + "/missing"}, 0, "\"translations\": cannot read " + tree.root + "/missing"},
        {{"translations"}, 0, "\"translations\" needs the file of translation data"},
        {{"/setup", tree.root + "/missing"}, 0, "\"/setup\": " + tree.root + "/missing is no folder"},
        {{"sudo"}, 0, "\"sudo\" needs the words to run as root"},
        {{"grant", "tok3n"}, 4242, "can only be started with admin rights"},
        {{"toggle_status"}, 4242, "can only be done with admin rights"},
    };
    for (const auto &c : cases) {
        const auto [status, said] = said_by(tree, c.words, c.uid);
        EXPECT_EQ(status, 1) << c.words[0] << " as " << c.uid << ": " << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << c.words[0] << " as " << c.uid << ": " << said;
    }
}

TEST_F(ShellModes, AWindowThatCannotOpenSaysWhyAndFails)
{
    install_tree tree(k_built);
    give_to_test_user(tree);
    // Qt's X11 platform and no display: the settings window and the tray.
    for (const char *word : {"", "tray"}) {
        const std::string said = tree.root + "/tmp/stderr-" + (*word ? word : "settings");
        const pid_t pid = ::fork();
        if (pid == 0) {
            const std::string env_root = "QEL_SYSTEM_ROOT=" + tree.root, tmp = "TMPDIR=" + tree.root + "/tmp",
                              home = "HOME=" + tree.root + "/home/user";
            char *envp[] = {const_cast<char *>(env_root.c_str()), const_cast<char *>(tmp.c_str()),
                            const_cast<char *>(home.c_str()), const_cast<char *>("QT_QPA_PLATFORM=xcb"), nullptr};
            const int err = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (err < 0 || ::dup2(err, 2) < 0)
                ::_exit(125);
            if (::setgid(4242) != 0 || ::setuid(4242) != 0)
                ::_exit(126);
            char *argv[] = {const_cast<char *>("QelOndurix"), *word ? const_cast<char *>(word) : nullptr, nullptr};
            ::execve(tree.program.c_str(), argv, envp);
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "\"" << word << "\" ends with " << status;
        const std::string text = mirn_test::read_file(said);
        EXPECT_NE(text.find("cannot open its window: no X display (DISPLAY is not set)"), std::string::npos)
            << "\"" << word << "\" said: " << text;
    }
    // A session without graphic access: the overview has no window to open.
    set_session(tree, false);
    program_run overview(tree, {"overview"}, nullptr, 4242);
    EXPECT_EQ(overview.wait(), 1);
}

TEST_F(ShellModes, AnOrdinaryUsersServiceWordIsAnOrdinaryWord)
{
    install_tree tree(k_built);
    set_session(tree, false);
    give_to_test_user(tree);
    program_run run(tree, {"service"}, nullptr, 4242);
    const std::string log = tree.install + "/jox_gui.out";
    EXPECT_TRUE(wait_for_text(log, "mode 6c application ConsoleApplication")) << read(log);
    // The GUI mode: an ordinary user's settings end at the rights check,
    // which refuses with status 1.
    EXPECT_EQ(run.wait(), 1);
    const std::string gui_log = tree.root + "/tmp/jox_gui.out";
    EXPECT_TRUE(wait_for_text(gui_log, "jox_main::main_gui: not admin !!", 1000)) << read(gui_log);
    EXPECT_TRUE(wait_for_text(gui_log, "Settings can only be started with admin rights", 1000)) << read(gui_log);
    EXPECT_FALSE(std::filesystem::exists(tree.install + "/jox_service.out"));
}

TEST_F(ShellModes, StarterRunsTheProgramWithTheWordOnlyWhenAllowed)
{
    install_tree tree(k_built);
    give_launchctl(tree);
    const std::string starter = tree.install + "/QelOndurixStarter";
    const auto start = [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("QEL_SYSTEM_ROOT", tree.root.c_str(), 1);
            ::setenv("TMPDIR", (tree.root + "/tmp").c_str(), 1);
            // Every word reaches the program: "update" is the second one.
            ::execl(starter.c_str(), starter.c_str(), "--ac=QelOndurix", "--at=Allow it", tree.program.c_str(),
                    "install", "update", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    };
    EXPECT_EQ(start(), 1) << "refused without the knob";
    EXPECT_FALSE(std::filesystem::exists(tree.root + "/tmp/jox_tmp.out"));
    std::ofstream(tree.root + "/fake/qel_starter.run").close();
    EXPECT_EQ(start(), 1);
    EXPECT_EQ(read(tree.root + "/etc/tevrin/Qel+Ondurix/timestamp"), "update");
    const std::string recorded = "--ac=QelOndurix\t--at=Allow it\t" + tree.program + "\tinstall\tupdate\n";
    EXPECT_EQ(read(tree.root + "/fake/qel_starter.args"), recorded + recorded);
}

TEST_F(ShellModes, AnOrdinaryUsersSudoIsRefusedWithALogLine)
{
    install_tree tree(k_built);
    give_to_test_user(tree);
    std::ofstream(tree.root + "/fake/sudo.refuse").close();
    program_run run(tree, {"sudo", "quit"}, nullptr, 4242);
    EXPECT_EQ(run.wait(), 0);
    const std::string log = tree.root + "/tmp/jox_tmp.out";
    EXPECT_TRUE(wait_for_text(log, "mode 6b application none", 1000)) << read(log);
    EXPECT_TRUE(wait_for_text(log, "main: sudo failed: ", 1000)) << read(log);
    // Only the system's own sudo is asked: the stand-in under the caller's
    // system root is where a user's own program would be, and never runs.
    EXPECT_FALSE(std::filesystem::exists(tree.root + "/fake/sudo.args")) << read(tree.root + "/fake/sudo.args");
}

} // namespace
