// The osx helpers under a temporary system root: property lists as
// written, launchctl's recorded argument vectors (tools/fake_launchctl at
// <root>/bin/launchctl, tools/fake_id at <root>/usr/bin/id, the real rm
// copied to <root>/bin/rm), console logins from a login record file, and
// the version and console queries over their fixtures.
#include <osx/launchd.h>
#include <osx/launchd_exec.h>
#include <osx/osx_app.h>
#include <osx/osx_utils.h>
#include <platform/appkit/appkit.h>
#include <platform/appkit/quit_event.h>
#include <platform/dispatch/main_queue.h>
#include <platform/launchd/testing/recording_systemd.h>

#include "../../mirn-rpt/tests/support/log_capture.h"
#include "../../mirn-rpt/tests/support/temp_dir.h"

#include <mirn-rpt/core/exception.h>

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                           "<plist version=\"1.0\">\n<dict>\n";

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<int> g_pauses;
void record_pause(int ms)
{
    g_pauses.push_back(ms);
}

class Osx : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("osx");
        ASSERT_FALSE(root.empty());
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        for (const char *d : {"/fake", "/bin", "/usr", "/usr/bin", "/etc", "/var", "/var/run", "/dev", "/Library"})
            ASSERT_EQ(::mkdir((root + d).c_str(), 0755), 0) << d;
        namespace fs = std::filesystem;
        fs::copy_file(FAKE_LAUNCHCTL, root + "/bin/launchctl");
        fs::copy_file(FAKE_ID, root + "/usr/bin/id");
        fs::copy_file("/bin/rm", root + "/bin/rm");
        std::ofstream(root + "/etc/passwd") << "ann:x:5001:5001::/home/ann:/bin/sh\nbob:x:5002:5002::/:/bin/sh\n";
        g_pauses.clear();
        previous = osx::set_pause(&record_pause);
    }
    void TearDown() override
    {
        osx::set_pause(previous);
        ::unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }
    void login(pid_t pid, const char *user, const char *line)
    {
        ASSERT_EQ(::utmpxname(osx::login_records_path().c_str()), 0);
        std::ofstream(osx::login_records_path(), std::ios::app).close();
        utmpx u{};
        u.ut_type = USER_PROCESS;
        u.ut_pid = pid;
        std::strncpy(u.ut_line, line, sizeof u.ut_line);
        std::strncpy(u.ut_id, std::to_string(pid).c_str(), sizeof u.ut_id);
        std::strncpy(u.ut_user, user, sizeof u.ut_user);
        ::setutxent();
        ASSERT_NE(::pututxline(&u), nullptr);
        ::endutxent();
    }
    std::string launchctl_args() { return read_file(root + "/fake/launchctl.args"); }

    std::string root;
    osx::pause_fn previous = nullptr;
};

TEST_F(Osx, PropertyListsAreTheJobsAsLaunchdReadsThem)
{
    EXPECT_EQ(osx::launchd_daemon_plist("com.x.helper_service", {"/a/kvsc_daemon", "--service"}),
              header +
                  "<key>Label</key>\n<string>com.x.helper_service</string>\n"
                  "<key>ProgramArguments</key>\n<array>\n\t<string>/a/kvsc_daemon</string>\n"
                  "\t<string>--service</string>\n</array>\n"
                  "<key>RunAtLoad</key>\n<true/>\n<key>OnDemand</key>\n<false/>\n</dict>\n</plist>");
    const std::string agent_head = header + "<key>Label</key>\n<string>com.x.helper_agent</string>\n"
                                            "<key>LimitLoadToSessionType</key>\n<array>\n\t<string>Aqua</string>\n"
                                            "\t<string>LoginWindow</string>\n</array>\n"
                                            "<key>ProgramArguments</key>\n<array>\n\t<string>/a/kvsc_daemon</string>\n"
                                            "\t<string>--service-agent</string>\n</array>\n";
    EXPECT_EQ(osx::launchd_agent_plist("com.x.helper_agent", {"/a/kvsc_daemon", "--service-agent"}, ""),
              agent_head + "<key>KeepAlive</key>\n<true/>\n<key>RunAtLoad</key>\n<true/>\n</dict>\n</plist>");
    EXPECT_EQ(osx::launchd_agent_plist("com.x.helper_agent", {"/a/kvsc_daemon", "--service-agent"}, "/a/agentstart"),
              agent_head +
                  "<key>KeepAlive</key>\n<false/>\n<key>RunAtLoad</key>\n<false/>\n<key>Debug</key>\n<true/>\n"
                  "<key>WatchPaths</key>\n<array>\n\t<string>/a/agentstart</string>\n</array>\n</dict>\n</plist>");
}

TEST_F(Osx, ConsoleLoginsAreTheUserRecordsOnTheConsoleLine)
{
    login(700, "ann", "console");
    login(701, "bob", "ttys000");
    login(702, "bob", "console");
    login(702, "bob", "console");
    EXPECT_EQ(osx::get_sessions_v2(), (std::map<uint32_t, std::string>{{700, "ann"}, {702, "bob"}}));
    EXPECT_EQ(osx::get_sessions(), osx::get_sessions_v2());
}

TEST_F(Osx, OnlyPlainUserNamesReachAnArgumentVector)
{
    const struct {
        const char *name;
        bool plain;
    } cases[] = {{"ann", true}, {"a.b_c-9", true}, {"-u", false}, {"", false}, {"a b", false}, {"a/b", false},
                 {"a;b", false}};
    for (const auto &c : cases)
        EXPECT_EQ(osx::plain_user_name(c.name), c.plain) << c.name;
}

TEST_F(Osx, DaemonAndAgentLoadAndUnloadThroughLaunchctl)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the job files are root's: run as root";
    login(700, "ann", "console");
    login(703, "-rf", "console");
    login(704, "nobody9", "console");
    const std::string daemon = root + "/Library/LaunchDaemons/com.x.d.plist";
    const std::string agent = root + "/Library/LaunchAgents/com.x.a.plist";
    osx::launchd_daemon_install("com.x.d", {"/a/p", "--service"});
    osx::launchd_agent_install("com.x.a", {"/a/p", "--service-agent"}, root + "/agentstart");
    struct stat st{};
    for (const std::string &f : {daemon, agent}) {
        ASSERT_EQ(::lstat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
        EXPECT_EQ(st.st_uid, 0u) << f;
    }
    EXPECT_EQ(read_file(daemon), osx::launchd_daemon_plist("com.x.d", {"/a/p", "--service"}));
    EXPECT_EQ(read_file(agent), osx::launchd_agent_plist("com.x.a", {"/a/p", "--service-agent"}, root + "/agentstart"));
    ASSERT_EQ(::lstat((root + "/agentstart").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_FALSE(read_file(root + "/agentstart").empty());
    // "-rf" never reaches id; "nobody9" is unknown to it and is skipped.
    EXPECT_EQ(read_file(root + "/fake/id.args"), "-u\tann\n-u\tnobody9\n");
    EXPECT_EQ(launchctl_args(), "load\t-w\t" + daemon + "\nbootstrap\tgui/5001\t" + agent + "\n");

    std::ofstream(root + "/fake/launchctl.args", std::ios::trunc).close();
    g_pauses.clear();
    osx::launchd_agent_uninstall("com.x.a");
    osx::launchd_daemon_uninstall("com.x.d");
    EXPECT_EQ(launchctl_args(), "bootout\tgui/5001\t" + agent + "\nunload\t-w\t" + daemon + "\n");
    EXPECT_NE(::lstat(agent.c_str(), &st), 0);
    EXPECT_NE(::lstat(daemon.c_str(), &st), 0);
    // After each launchctl start 100 ms, 3 s before the agent's list goes,
    // 100 ms after each deletion.
    EXPECT_EQ(g_pauses, (std::vector<int>{100, 3000, 100, 100, 100}));
}

// On a real machine the same calls go to systemd: the logins are logind's
// graphical ones, the agent starts in each login user's own manager, the
// lists are still written and deleted, and launchctl, id and sudo are not
// run at all.
TEST_F(Osx, UnderSystemdJobsAreUnitsAndTheLoginsAreLogindsGraphicalOnes)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the job files are root's: run as root";
    platform::launchd::testing::recording_systemd systemd(root);
    login(700, "ann", "console");
    const auto rec = [](pid_t leader, const char *user, const char *type) {
        platform::launchd::systemd::login_record r;
        r.leader = leader;
        r.user = user;
        r.type = type;
        r.seat = "seat0";
        r.klass = "user";
        r.state = "active";
        return r;
    };
    systemd.set_sessions({rec(40, "bob", "x11"), rec(41, "cat", "tty")});
    EXPECT_EQ(osx::get_sessions(), (std::map<uint32_t, std::string>{{40, "bob"}}));

    osx::launchd_daemon_install("com.x.d", {"/a/p", "--service"});
    EXPECT_TRUE(osx::launchd_agent_install("com.x.a", {"/a/p", "--service-agent"}, ""));
    EXPECT_EQ(read_file(root + "/Library/LaunchAgents/com.x.a.plist"),
              osx::launchd_agent_plist("com.x.a", {"/a/p", "--service-agent"}, ""));
    EXPECT_EQ(systemd.calls(), (std::vector<std::string>{"systemctl daemon-reload", "systemctl is-enabled com.x.d.service",
                                                         "systemctl enable com.x.d.service",
                                                         "systemctl restart com.x.d.service",
                                                         "systemctl --global is-enabled com.x.a.service",
                                                         "systemctl --global enable com.x.a.service",
                                                         "systemctl --user --machine=bob@.host daemon-reload",
                                                         "systemctl --user --machine=bob@.host is-enabled com.x.a.service",
                                                         "systemctl --user --machine=bob@.host start com.x.a.service"}));
    systemd.clear();
    osx::launchd_agent_uninstall("com.x.a");
    osx::launchd_daemon_uninstall("com.x.d");
    EXPECT_EQ(systemd.calls(), (std::vector<std::string>{"systemctl --user --machine=bob@.host stop com.x.a.service",
                                                         "systemctl --user --machine=bob@.host stop com.x.a.service",
                                                         "systemctl --user --machine=bob@.host is-failed --quiet com.x.a.service",
                                                         "systemctl --user --machine=bob@.host reset-failed com.x.a.service",
                                                         "systemctl --user --machine=cat@.host stop com.x.a.service",
                                                         "systemctl --user --machine=cat@.host is-failed --quiet com.x.a.service",
                                                         "systemctl --user --machine=cat@.host reset-failed com.x.a.service",
                                                         "systemctl --global disable com.x.a.service",
                                                         "systemctl --user --machine=bob@.host daemon-reload",
                                                         "systemctl --user --machine=cat@.host daemon-reload",
                                                         "systemctl disable --now com.x.d.service",
                                                         "systemctl is-failed --quiet com.x.d.service",
                                                         "systemctl reset-failed com.x.d.service",
                                                         "systemctl daemon-reload"}));
    struct stat st{};
    for (const char *f : {"/Library/LaunchAgents/com.x.a.plist", "/Library/LaunchDaemons/com.x.d.plist",
                          "/usr/local/lib/systemd/system/com.x.d.service", "/usr/local/lib/systemd/user/com.x.a.service"})
        EXPECT_NE(::lstat((root + f).c_str(), &st), 0) << f;
    EXPECT_EQ(read_file(root + "/fake/launchctl.args"), "");
    EXPECT_EQ(read_file(root + "/fake/id.args"), "");
}

// A systemd that fails is the operation's failure with systemd's reason;
// the list is written all the same, as the stand-in's would be.
TEST_F(Osx, UnderSystemdAFailingStepThrowsItsReason)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the job files are root's: run as root";
    platform::launchd::testing::recording_systemd systemd(root);
    systemd.fail("enable", 1);
    try {
        osx::launchd_daemon_install("com.x.d", {"/a/p"});
        ADD_FAILURE() << "no exception";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(),
                  "the service cannot be started: /usr/bin/systemctl enable com.x.d.service failed with exit status 1");
    }
    try {
        osx::launchd_agent_install("com.x.a", {"/a/p"}, "");
        ADD_FAILURE() << "no exception";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), "the agent cannot be installed: /usr/bin/systemctl --global enable com.x.a.service "
                                   "failed with exit status 1");
    }
    struct stat st{};
    EXPECT_EQ(::lstat((root + "/Library/LaunchDaemons/com.x.d.plist").c_str(), &st), 0);
    systemd.fail("disable", 1);
    EXPECT_THROW(osx::launchd_daemon_uninstall("com.x.d"), mirn::exception);
    EXPECT_NE(::lstat((root + "/Library/LaunchDaemons/com.x.d.plist").c_str(), &st), 0);
}

// A list that remains after the unload is logged and the uninstallation
// ends normally, so the removal's later steps still run.
TEST_F(Osx, AListThatCannotBeDeletedIsLoggedAndTheUninstallEnds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the job files are root's: run as root";
    osx::launchd_daemon_install("com.x.d", {"/a/p"});
    osx::launchd_agent_install_only("com.x.a", {"/a/p"}, "");
    ASSERT_EQ(::unlink((root + "/bin/rm").c_str()), 0);
    mirn_test::log_capture log;
    EXPECT_NO_THROW(osx::launchd_daemon_uninstall("com.x.d"));
    EXPECT_NO_THROW(osx::launchd_agent_uninstall("com.x.a"));
    EXPECT_TRUE(log.has("cannot delete " + osx::launchd_daemon_path("com.x.d")));
    EXPECT_TRUE(log.has("cannot delete " + osx::launchd_agent_path("com.x.a")));
    EXPECT_NE(launchctl_args().find("unload\t-w\t" + osx::launchd_daemon_path("com.x.d")), std::string::npos);
}

TEST_F(Osx, AJobFolderOthersMayWriteIsRefused)
{
    ASSERT_EQ(::mkdir((root + "/Library/LaunchAgents").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((root + "/Library/LaunchAgents").c_str(), 0777), 0);
    EXPECT_FALSE(osx::launchd_agent_install_only("com.x.a", {"/a/p"}, ""));
    EXPECT_THROW(osx::launchd_agent_touch(root + "/Library/LaunchAgents/agentstart"), mirn::exception);
}

TEST_F(Osx, TheWatchFileReplacesALinkPlantedInItsStickyFolder)
{
    // The status folder is writable by every user (sticky): someone may
    // leave a link where the watch file goes.
    const std::string status = root + "/status";
    ASSERT_EQ(::mkdir(status.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(status.c_str(), 01777), 0);
    const std::string target = root + "/etc/passwd";
    const std::string before = read_file(target);
    ASSERT_EQ(::symlink(target.c_str(), (status + "/monitor").c_str()), 0);
    osx::launchd_agent_touch(status + "/monitor");
    struct stat st{};
    ASSERT_EQ(::lstat((status + "/monitor").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(read_file(target), before) << "the link's target is untouched";
    size_t entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(status))
        entries += e.path().filename() == "monitor" ? 1 : 100;
    EXPECT_EQ(entries, 1u) << "no temporary file stays behind";
}

TEST_F(Osx, VersionComparesMajorThenMinor)
{
    ASSERT_EQ(::mkdir((root + "/System").c_str(), 0755), 0);
    std::filesystem::create_directories(root + "/System/Library/CoreServices");
    const struct {
        const char *running;
        int major, minor;
        bool later;
    } cases[] = {{"10.10", 10, 10, true}, {"10.11", 10, 10, true}, {"11.0", 10, 10, true},
                 {"10.9", 10, 10, false}, {"10.10", 10, 11, false}};
    for (const auto &c : cases) {
        std::ofstream(root + "/System/Library/CoreServices/SystemVersion.plist")
            << "<plist><dict><key>ProductVersion</key><string>" << c.running << "</string></dict></plist>";
        EXPECT_EQ(osx::is_os_version_or_later(c.major, c.minor), c.later) << c.running << " vs " << c.major << "."
                                                                          << c.minor;
    }
}

TEST_F(Osx, ConsoleOwnerAndLocalSystem)
{
    EXPECT_EQ(osx::is_local_system(), ::getuid() == 0 || ::geteuid() == 0);
    if (::geteuid() != 0) {
        EXPECT_THROW(osx::get_console(), mirn::exception);
        return;
    }
    std::ofstream(root + "/dev/console").close();
    ASSERT_EQ(::chown((root + "/dev/console").c_str(), 5001, 5001), 0);
    EXPECT_EQ(osx::get_console(), 5001u);
}


// The console device shows up while get_console looks, after `g_appear_after`
// pauses (never when negative).
int g_appear_after = -1;
std::string g_console_path;
void pause_then_maybe_console(int ms)
{
    g_pauses.push_back(ms);
    if (g_appear_after >= 0 && int(g_pauses.size()) == g_appear_after) {
        std::ofstream(g_console_path).close();
        ASSERT_EQ(::chown(g_console_path.c_str(), 5002, 5002), 0);
    }
}

TEST_F(Osx, ConsoleIsLookedFor101TimesHundredMillisecondsApart)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "get_console looks only as root: run as root";
    g_console_path = root + "/dev/console";
    osx::set_pause(&pause_then_maybe_console);
    const struct {
        int appear_after;
        bool found;
        size_t pauses;
    } cases[] = {{-1, false, 100}, {4, true, 4}, {100, true, 100}};
    for (const auto &c : cases) {
        std::filesystem::remove(g_console_path);
        g_pauses.clear();
        g_appear_after = c.appear_after;
        if (c.found)
            EXPECT_EQ(osx::get_console(), 5002u) << c.appear_after;
        else
            EXPECT_THROW(osx::get_console(), mirn::exception);
        EXPECT_EQ(g_pauses.size(), c.pauses) << c.appear_after;
        EXPECT_EQ(std::count(g_pauses.begin(), g_pauses.end(), 100), long(g_pauses.size()));
    }
    g_appear_after = -1;
}

TEST_F(Osx, RunningApplicationIsWatchedUntilItEnds)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    // The child is the program once its exec is done: the kernel renames it
    // before it lays out the new command line, so both are looked at.
    const auto named = [&] {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        std::getline(comm, name);
        std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline", std::ios::binary);
        std::string program;
        std::getline(cmdline, program, '\0');
        return name == "sleep" && program == "/bin/sleep";
    };
    for (int i = 0; i < 1000 && !named(); ++i)
        ::usleep(5000);
    mirn::refc_obj<osx::osx_app_impl> app = osx::get_app_with_pid(child);
    EXPECT_EQ(app->get_pid(), child);
    EXPECT_EQ(app->get_name(), "sleep");
    EXPECT_FALSE(app->is_terminated());
    app->terminate();
    bool ended = false;
    for (int i = 0; i < 1000 && !(ended = app->is_terminated()); ++i)
        ::usleep(5000);
    EXPECT_TRUE(ended) << "not reaped yet, but ended";
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_TRUE(app->is_terminated());
    try {
        osx::get_app_with_pid(child);
        ADD_FAILURE() << "an ended program was found";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), "App with pid " + std::to_string(child) + " does not exist");
    }
    int pid_max = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
    ASSERT_GT(pid_max, 0);
    for (int none : {-1, 0, pid_max + 1})
        EXPECT_THROW(osx::get_app_with_pid(none), mirn::exception) << none;
}

TEST_F(Osx, DockHelpersAskTheDesktopInOrder)
{
    const size_t before = platform::appkit::recorded_calls().size();
    osx_enable_dock_toolbar();
    osx_app_put_top();
    hide_dock_icon();
    set_osx_icon();
    const auto all = platform::appkit::recorded_calls();
    EXPECT_EQ(std::vector<std::string>(all.begin() + long(before), all.end()),
              (std::vector<std::string>{"activation_policy regular", "transform_process_type foreground",
                                        "activate ignoring other apps", "transform_process_type",
                                        "dock_icon icon.icns"}));
}

std::atomic<int> g_quit_events{0};
int count_quit_event(const void *, void *, intptr_t refcon)
{
    EXPECT_EQ(refcon, 0);
    ++g_quit_events;
    return 0;
}

TEST_F(Osx, QuitEventsRunTheHandlerOnTheMainQueueInOrder)
{
    g_quit_events = 0;
    EXPECT_THROW(install_quit_handler(&count_quit_event), int) << "no folder for the socket";
    ASSERT_EQ(::mkdir((root + "/tmp").c_str(), 0755), 0);
    install_quit_handler(&count_quit_event);
    const std::string path = platform::appkit::quit_event_socket_path(::getpid());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_TRUE(platform::appkit::send_quit_event(::getpid()));
    ASSERT_TRUE(platform::appkit::send_quit_event(::getpid()));
    auto &queue = platform::dispatch::main_queue::get();
    for (int i = 0; i < 100 && g_quit_events < 2; ++i)
        queue.run_once(100);
    EXPECT_EQ(g_quit_events.load(), 2);
    platform::appkit::remove_quit_event_handler();
    EXPECT_FALSE(platform::appkit::send_quit_event(::getpid()));
}

// The quit sockets in the system root's /tmp.
std::vector<std::string> quit_sockets(const std::string &root)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(root + "/tmp"))
        if (e.path().filename().string().rfind("quit_", 0) == 0)
            out.push_back(e.path().string());
    return out;
}

TEST_F(Osx, AQuitSocketAKilledProcessLeftIsSweptByTheNextInstall)
{
    // Forked, not run again: the child must use this test's system root.
    GTEST_FLAG_SET(death_test_style, "fast");
    ASSERT_EQ(::mkdir((root + "/tmp").c_str(), 0755), 0);
    // A process that installs its handler and is killed before it can
    // remove its socket.
    EXPECT_EXIT(
        {
            install_quit_handler(&count_quit_event);
            ::raise(SIGKILL);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    const std::vector<std::string> left = quit_sockets(root);
    ASSERT_EQ(left.size(), 1u) << "the killed process left its socket";
    install_quit_handler(&count_quit_event);
    EXPECT_EQ(quit_sockets(root),
              std::vector<std::string>{platform::appkit::quit_event_socket_path(::getpid())});
    platform::appkit::remove_quit_event_handler();
}

// In a child: takes the uids, then exits 0 when the queries answer as
// expected (and get_console threw without looking).
void as_user(uid_t real, uid_t effective, bool local)
{
    g_pauses.clear();
    if (::setresuid(real, effective, 0) != 0)
        std::_Exit(10);
    if (osx::is_local_system() != local)
        std::_Exit(11);
    if (effective != 0) {
        try {
            osx::get_console();
            std::_Exit(12);
        } catch (const mirn::exception &) {
        }
        if (!g_pauses.empty())
            std::_Exit(13);
    }
    std::_Exit(0);
}

TEST_F(Osx, LocalSystemIsEitherUidRootAndOthersGetNoConsoleAtOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing uids needs root";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        uid_t real, effective;
        bool local;
    } cases[] = {{4242, 0, true}, {0, 4242, true}, {4242, 4242, false}};
    for (const auto &c : cases)
        EXPECT_EXIT(as_user(c.real, c.effective, c.local), ::testing::ExitedWithCode(0), "")
            << c.real << "/" << c.effective;
}

} // namespace

namespace {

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

std::string le64(uint64_t v)
{
    std::string out;
    for (int i = 0; i < 8; ++i)
        out.push_back(char((v >> (8 * i)) & 0xff));
    return out;
}

// launchd's end of one exchange: takes a request, answers with `pieces`.
struct launchd_end {
    std::string path;
    int listener = -1;
    std::thread server;
    std::string request;
    std::vector<std::string> requests;

    explicit launchd_end(const std::string &p) : path(p)
    {
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener, 4), 0);
    }
    // Takes `count` connections, one request each.
    void answer(std::vector<std::string> pieces, int count = 1)
    {
        server = std::thread([this, pieces, count] {
            for (int i = 0; i < count; ++i) {
                // A client that never comes fails the test, not the run.
                pollfd p{listener, POLLIN, 0};
                if (::poll(&p, 1, 5000) != 1)
                    return;
                const int c = ::accept(listener, nullptr, nullptr);
                if (c < 0)
                    return;
                char buf[8192];
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n > 0)
                    request.assign(buf, size_t(n));
                requests.push_back(request);
                for (const std::string &p : pieces)
                    if (::send(c, p.data(), p.size(), MSG_NOSIGNAL) != ssize_t(p.size()))
                        break;
                ::shutdown(c, SHUT_WR);
                ::recv(c, buf, sizeof buf, 0);
                ::close(c);
            }
        });
    }
    ~launchd_end()
    {
        if (server.joinable())
            server.join();
        ::close(listener);
    }
};


TEST(LaunchData, NodesAreLaunchdsBytes)
{
    using osx::launch_data;
    const struct {
        std::string node, hex;
    } cases[] = {
        {launch_data::add(6, 0, 1), "060000000000000000000000000000000100000000000000"},
        {launch_data::add_string("abcdefg"),
         "07000000000000000000000000000000070000000000000061626364656667" "00"},
        {launch_data::add_string("abcdefgh"), "070000000000000000000000000000000800000000000000" "6162636465666768"
                                              "0000000000000000"},
        {launch_data::add_vect({launch_data::add(6, 0, 0)}, launch_data::array),
         "020000000000000000000000000000000100000000000000" "0000000000000000"
         "060000000000000000000000000000000000000000000000"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(hex(c.node), c.hex);
    // The job label: a 24-byte head, 16 bytes, a zero and 7 more.
    const std::string label = launch_data::add_string(osx::launchd_job_label);
    EXPECT_EQ(label, launch_data::add(7, 0, 16) + "tevrin.jobsubmit" + std::string(8, '\0'));
    EXPECT_EQ(label.size(), 48u);
    EXPECT_EQ(hex(osx::launchd_message("x")).substr(0, 32), "419ab36623a0fed21100000000000000");
}

TEST(LaunchData, RequestsKeepLaunchdsKeyOrder)
{
    using osx::launch_data;
    EXPECT_EQ(osx::launchd_remove_request(),
              launch_data::add(1, 0, 2) + std::string(16, '\0') + launch_data::add_string("RemoveJob") +
                  launch_data::add_string("tevrin.jobsubmit"));
    const std::string words = launch_data::add_vect({launch_data::add_string("/bin/launchctl"), launch_data::add_string("load")},
                                                    launch_data::array);
    const std::string job = launch_data::add(1, 0, 10) + std::string(80, '\0') +
                            launch_data::add_string("KeepAlive") + launch_data::add(6, 0, 0) +
                            launch_data::add_string("Label") + launch_data::add_string("tevrin.jobsubmit") +
                            launch_data::add_string("OnDemand") + launch_data::add(6, 0, 1) +
                            launch_data::add_string("ProgramArguments") + words +
                            launch_data::add_string("RunAtLoad") + launch_data::add(6, 0, 1);
    EXPECT_EQ(osx::launchd_submit_request({"/bin/launchctl", "load"}),
              launch_data::add(1, 0, 2) + std::string(16, '\0') + launch_data::add_string("SubmitJob") + job);

    std::string buffer = launch_data::add(9, 3, 4) + "rest";
    launch_data head;
    head.pop(buffer);
    EXPECT_EQ(head.type, 9u);
    EXPECT_EQ(head.first, 3u);
    EXPECT_EQ(head.second, 4u);
    EXPECT_EQ(buffer, "rest");
    EXPECT_THROW(head.pop(buffer), mirn::exception);
}

TEST_F(Osx, LaunchdRepliesAreCollectedAndCheckedWithTheEuidBackAfterwards)
{
    const std::string reply9 = osx::launchd_message(osx::launch_data::add(9, 0, 17));
    const struct {
        const char *name;
        std::vector<std::string> pieces;
        bool accepted;
    } cases[] = {
        {"one piece", {reply9}, true},
        {"first piece under 16 bytes", {reply9.substr(0, 5), reply9.substr(5, 20), reply9.substr(25)}, true},
        {"bad magic", {std::string(1, '\x42') + reply9.substr(1)}, false},
        {"length of 16", {le64(osx::launchd_magic) + le64(16) + osx::launch_data::add(9, 0, 0)}, false},
        {"length of 2^40", {le64(osx::launchd_magic) + le64(1ull << 40) + osx::launch_data::add(9, 0, 0)}, false},
        {"not an error number", {osx::launchd_message(osx::launch_data::add(7, 0, 0))}, false},
        {"short node", {osx::launchd_message("12345678")}, false},
        {"closed early", {reply9.substr(0, 20)}, false},
    };
    const uid_t me = ::geteuid();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string sock = root + "/s";
        ::unlink(sock.c_str());
        launchd_end end(sock);
        end.answer(c.pieces);
        if (c.accepted)
            EXPECT_NO_THROW(osx::launchd_call(me, sock, osx::launchd_remove_request()));
        else
            EXPECT_THROW(osx::launchd_call(me, sock, osx::launchd_remove_request()), mirn::exception);
        end.server.join();
        EXPECT_EQ(end.request, osx::launchd_message(osx::launchd_remove_request()));
        EXPECT_EQ(::geteuid(), me);
    }
    EXPECT_THROW(osx::send_to_sock(me, root + "/" + std::string(110, 'x'), "p"), mirn::exception);
    EXPECT_THROW(osx::send_to_sock(me, root + "/none", "p"), mirn::exception);
    EXPECT_EQ(::geteuid(), me);
}

TEST_F(Osx, TheEuidSwitchStaysOnTheCallingThread)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "switching the effective user needs root";
    // The connect runs as the user: root's 0700 folder refuses them, and
    // another thread's euid never changes meanwhile.
    const std::string dir = root + "/closed";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    launchd_end end(dir + "/sock");
    std::atomic<bool> stop{false}, changed{false};
    std::thread watcher([&] {
        while (!stop)
            if (::geteuid() != 0)
                changed = true;
    });
    for (int i = 0; i < 50; ++i)
        EXPECT_THROW(osx::send_to_sock(4242, dir + "/sock", "p"), mirn::exception);
    stop = true;
    watcher.join();
    EXPECT_FALSE(changed);
    EXPECT_EQ(::geteuid(), 0u);
}

TEST_F(Osx, BeforeTenTenAgentsLoadThroughSudoAndTheUsersLaunchd)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "launchd folders of other users need root";
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    // launchctl runs as the user in the session and records there too.
    ASSERT_EQ(::chmod((root + "/fake").c_str(), 0777), 0);
    std::filesystem::create_directories(root + "/System/Library/CoreServices");
    std::ofstream(root + "/System/Library/CoreServices/SystemVersion.plist")
        << "<plist><dict><key>ProductVersion</key><string>10.9.5</string></dict></plist>";
    ASSERT_TRUE(osx::is_os_version_or_later(10, 9));
    ASSERT_FALSE(osx::is_os_version_or_later(10, 10));
    std::filesystem::copy_file(FAKE_SUDO, root + "/usr/bin/sudo");
    ASSERT_EQ(::mkdir((root + "/tmp").c_str(), 01777), 0);
    // 5001's folder is theirs and closed; 5002's is open to everybody and
    // is refused; a link owned by 5003 is no launchd folder at all.
    for (const auto &[name, uid, mode] : {std::tuple{"a", 5001, 0700}, std::tuple{"b", 5002, 0755}}) {
        const std::string d = root + "/tmp/launchd-" + name;
        ASSERT_EQ(::mkdir(d.c_str(), mode), 0);
        ASSERT_EQ(::chmod(d.c_str(), mode), 0);
        ASSERT_EQ(::chown(d.c_str(), uid, uid), 0);
    }
    ASSERT_EQ(::symlink((root + "/tmp/launchd-a").c_str(), (root + "/tmp/launchd-c").c_str()), 0);
    ASSERT_EQ(::lchown((root + "/tmp/launchd-c").c_str(), 5003, 5003), 0);
    EXPECT_EQ(osx::get_sessions(), (std::map<uint32_t, std::string>{{5001, root + "/tmp/launchd-a"},
                                                                      {5002, root + "/tmp/launchd-b"}}));
    const std::string agent = osx::launchd_agent_path("com.x.a");
    {
        launchd_end end(root + "/tmp/launchd-a/sock");
        ASSERT_EQ(::chown(end.path.c_str(), 5001, 5001), 0);
        end.answer({osx::launchd_message(osx::launch_data::add(9, 0, 0))}, 3);
        // Not the console user: one job in the user's launchd, between
        // two removals.
        osx::launchd_agent_start(5001, "com.x.a", true, false);
        end.server.join();
        const std::string remove = osx::launchd_message(osx::launchd_remove_request());
        EXPECT_EQ(end.requests, (std::vector<std::string>{
                                    remove,
                                    osx::launchd_message(osx::launchd_submit_request(
                                        {root + "/bin/launchctl", "load", "-S", "Aqua", agent})),
                                    remove}));
        // 5002's open folder is no session of theirs: nothing is sent.
        osx::launchd_agent_start(5002, "com.x.a", true, false);
    }
    EXPECT_EQ(::geteuid(), 0u);
    // In the session: sudo by uid, then (unloading) "remove" with the label.
    osx::launchd_agent_start(5002, "com.x.a", false, true);
    EXPECT_EQ(read_file(root + "/fake/sudo.args"),
              "-u\t#5002\t" + root + "/bin/launchctl\tunload\t-S\tAqua\t" + agent + "\n-u\t#5002\t" + root +
                  "/bin/launchctl\tremove\tcom.x.a\n");
    EXPECT_EQ(launchctl_args(), "unload\t-S\tAqua\t" + agent + "\nremove\tcom.x.a\n");
}

TEST_F(Osx, TenTenLoadsThroughBsexecWithToolsUnderTheRoot)
{
    std::filesystem::create_directories(root + "/System/Library/CoreServices");
    std::ofstream(root + "/System/Library/CoreServices/SystemVersion.plist")
        << "<plist><dict><key>ProductVersion</key><string>10.10.5</string></dict></plist>";
    osx::launchd_agent_start_v2(1000, "ann", "com.x.a", true);
    EXPECT_EQ(launchctl_args(), "bsexec\t1000\t" + root + "/usr/bin/sudo\t-u\tann\t" + root + "/bin/launchctl\tload\t" +
                                    osx::launchd_agent_path("com.x.a") + "\n");
}


// tools/launchd_legacy_peer with one knob, serving this user's folder.
class legacy_peer {
public:
    legacy_peer(const std::string &root, const std::string &knob) : m_log(root + "/fake/legacy_peer.log")
    {
        const std::string uid = "--uid=" + std::to_string(::geteuid());
        m_pid = ::fork();
        if (m_pid == 0) {
            if (knob.empty())
                ::execl(LEGACY_PEER, LEGACY_PEER, uid.c_str(), static_cast<char *>(nullptr));
            else
                ::execl(LEGACY_PEER, LEGACY_PEER, uid.c_str(), knob.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
    }
    ~legacy_peer()
    {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    // Waits (bounded) until the record holds `count` lines with `text`.
    bool recorded(const std::string &text, size_t count = 1) const
    {
        for (int i = 0; i < 1000; ++i) {
            const std::string log = read_file(m_log);
            size_t n = 0;
            for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
                ++n;
            if (n >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    std::string m_log;
    pid_t m_pid = -1;
};


TEST_F(Osx, TheLegacyLaunchdStandInsKnobsGiveTheRepliesTheyName)
{
    ASSERT_EQ(::mkdir((root + "/tmp").c_str(), 01777), 0);
    const std::string sock = root + "/tmp/launchd-" + std::to_string(::geteuid()) + "/sock";
    const struct {
        const char *knob;
        bool accepted;
    } cases[] = {
        {"", true},           {"--pieces", true},      {"--short-first", true}, {"--bad-magic", false},
        {"--length=short", false}, {"--length=huge", false}, {"--not-error", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.knob);
        std::filesystem::remove(root + "/fake/legacy_peer.log");
        legacy_peer peer(root, c.knob);
        ASSERT_TRUE(peer.recorded("ready"));
        if (c.accepted)
            EXPECT_NO_THROW(osx::launchd_call(::geteuid(), sock, osx::launchd_remove_request()));
        else
            EXPECT_THROW(osx::launchd_call(::geteuid(), sock, osx::launchd_remove_request()), mirn::exception);
        EXPECT_TRUE(peer.recorded("RemoveJob tevrin.jobsubmit"));
    }
    // A submission is recorded with its words; without a launchd session
    // to hand it to, the handing fails and is recorded too.
    std::filesystem::remove(root + "/fake/legacy_peer.log");
    legacy_peer peer(root, "");
    ASSERT_TRUE(peer.recorded("ready"));
    EXPECT_NO_THROW(osx::launchd_call(::geteuid(), sock, osx::launchd_submit_request({"/bin/launchctl", "load", "x y"})));
    EXPECT_TRUE(peer.recorded("SubmitJob tevrin.jobsubmit /bin/launchctl\tload\tx y\nhanded -1"));
}

// A user's launchd that sends its reply a byte every half second (20 s for
// the whole) holds root to the call's one deadline (10 s), though each
// byte comes well within a time-out per read.
TEST_F(Osx, ATricklingLegacyLaunchdMeetsTheCallsOneDeadline)
{
    ASSERT_EQ(::mkdir((root + "/tmp").c_str(), 01777), 0);
    const std::string sock = root + "/tmp/launchd-" + std::to_string(::geteuid()) + "/sock";
    legacy_peer peer(root, "--trickle");
    ASSERT_TRUE(peer.recorded("ready"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(osx::launchd_call(::geteuid(), sock, osx::launchd_remove_request()), mirn::exception);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

} // namespace
