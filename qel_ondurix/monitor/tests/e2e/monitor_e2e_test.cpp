// The built monitor as its session's user (uid 4242) against the recording
// service endpoint, with the real tray program (QelOndurix) showing the
// consent dialog on a private X server that xdotool answers. Every test has
// its own system root, X server, recorder and monitor, all ended with it.
#include "../monitor_support.h"

#include <platform/display/testing/xvfb.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/config_store.h>
#include <net/net_test_support.h>
#include <support/run_as.h>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <support/temp_dir.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <thread>

namespace monitor_test {
namespace {

constexpr uid_t k_user = 4242;
const std::string k_refused = "Remote desktop connection was denied by remote user.";

std::string tray_record(bool show)
{
    // The service's record: its pid (int 77) and show_tray, as packed.
    return std::string("\x4d\x01", 2) + (show ? "T" : "F");
}

class MonitorE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        XVFB_START_OR_SKIP(x, 1024, 768);
        if (!mirn_test::reachable_by(4242, {MONITOR_CTL}) || !mirn_test::reachable_by(4243, {MONITOR_CTL}))
            GTEST_SKIP() << "uids 4242 and 4243 cannot run programs of this build tree (a folder above it is closed "
                         << "to other users): " << MONITOR_CTL;
        root = mirn_test::make_temp_dir("qel-monitor-e2e");
        ASSERT_FALSE(root.empty());
        namespace fs = std::filesystem;
        fs::permissions(root, fs::perms(0755));
        for (const char *d : {"/tmp", "/fake", "/Library/QelRuntime"}) {
            fs::create_directories(root + d);
            fs::permissions(root + d, fs::perms(01777));
        }
        fs::create_directories(root + "/Library/QelRuntime/status");
        fs::create_directories(root + "/home");
        EXPECT_EQ(::chown((root + "/home").c_str(), k_user, k_user), 0);
        write_file(root + "/dev/console", "");
        EXPECT_EQ(::chown((root + "/dev/console").c_str(), k_user, k_user), 0);
        const std::string install = root + "/install/Qel Ondurix";
        install_program(MONITOR_PROGRAM, install + "/QelOndurixMonitor");
        install_program(QEL_ONDURIX_PROGRAM, tray_path());
        install_program(FAKE_CGSESSION,
                        root + "/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession");


        recorder = std::make_unique<child_run>(ONDURIX_RECORDER, std::vector<std::string>{}, env());
        std::string line;
        ASSERT_TRUE(recorder->read_line(line, 20000) && line == "listening") << line;
        monitor = std::make_unique<child_run>(install + "/QelOndurixMonitor", std::vector<std::string>{}, env(k_user),
                                              k_user, root + "/Library/QelRuntime");
        ASSERT_EQ(next_packet(), "uid=4242\tmonitor\t4242\t" + std::to_string(monitor->pid()) + "\t" +
                                     std::to_string(monitor->pid()));
    }
    void TearDown() override
    {
        monitor.reset();
        recorder.reset();
        if (!root.empty())
            mirn_test::remove_temp_dir(root);
    }

    std::string tray_path() const { return root + "/install/Qel Ondurix/QelOndurixTray.app/Contents/MacOS/tray"; }
    // The environment of a child run as `as`; an X client gets the
    // display and the cookie as a file of that user's own (the monitor's
    // tray and dialog inherit the monitor's).
    std::vector<std::string> env(uid_t as = 0, bool x_client = true) const
    {
        std::vector<std::string> e = {"QEL_SYSTEM_ROOT=" + root, "TMPDIR=" + root + "/tmp", "HOME=" + root + "/home",
                                      "PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + root + "/tmp",
                                      // Leak reports of the address build (Qt's plug-ins in the
                                      // dialog) are printed but leave the answer's exit code alone.
                                      "LSAN_OPTIONS=exitcode=0"};
        if (x_client) {
            std::string why;
            const std::vector<std::string> x_vars = x.client_variables(as != 0 ? as : ::geteuid(), &why);
            EXPECT_FALSE(x_vars.empty()) << why;
            e.insert(e.end(), x_vars.begin(), x_vars.end());
        }
        return e;
    }
    // The recorder's next line, "" at the time-out.
    std::string next_packet(int timeout_ms = 20000)
    {
        std::string line;
        return recorder->read_line(line, timeout_ms) ? line : std::string();
    }
    // monitor_ctl's reply line; "<failed N>" when it exited with N.
    std::string ctl(const std::vector<std::string> &words, uid_t as = 0)
    {
        std::vector<std::string> args = words;
        args.insert(args.begin(), std::to_string(k_user));
        // The monitor's socket is all it talks to.
        child_run run(MONITOR_CTL, args, env(as, false), as);
        const int status = run.wait(20000);
        std::string out = run.rest();
        if (!out.empty() && out.back() == '\n')
            out.pop_back();
        return status == 0 ? out : "<failed " + std::to_string(status) + ">";
    }
    std::vector<std::string> consent(const std::string &allow_reject, const std::string &reject_default)
    {
        return {"start", "qel", "/bin/false", "notify_show=true", "notify_allow_reject=" + allow_reject,
                "notify_reject_default=" + reject_default, "notify_timeout=10", "username=<b>Bob</b>"};
    }
    // The id of the first visible window of that name once it shows; ""
    // when none shows in time.
    std::string window_named(const std::string &name)
    {
        child_run search("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--name", name}, env());
        if (search.wait(20000) != 0)
            return std::string();
        std::string id = search.rest();
        return id.substr(0, id.find('\n'));
    }
    std::string dialog_window() { return window_named("Qel Ondurix remote desktop connection"); }
    int xdotool(const std::vector<std::string> &args)
    {
        child_run run("/usr/bin/xdotool", args, env());
        return run.wait(20000);
    }
    // The window as the X server shows it, for the developer to look at.
    // With `painted` it waits (bounded) until the window shows more than
    // one colour, for windows that paint after they appear.
    bool screenshot(const std::string &window, const std::string &name, bool painted = false)
    {
        static int argc = 1;
        static char program[] = "qel-monitor-e2e-tests";
        static char *argv[] = {program, nullptr};
        x.export_display();
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        static QGuiApplication *app = new QGuiApplication(argc, argv);
        (void)app;
        std::filesystem::create_directories(QEL_ONDURIX_SCREENSHOT_DIR);
        QPixmap shot;
        auto grab = [&] {
            shot = QGuiApplication::primaryScreen()->grabWindow(WId(std::stoul(window)));
            if (!painted || shot.isNull())
                return true;
            const QImage image = shot.toImage();
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    if (image.pixel(x, y) != image.pixel(0, 0))
                        return true;
            return false;
        };
        if (!net_test::eventually(grab, 10000))
            return false;
        return !shot.isNull() && shot.save(QString::fromStdString(std::string(QEL_ONDURIX_SCREENSHOT_DIR) + "/" + name + ".png"));
    }

    platform::testing::xvfb x;
    std::string root;
    std::unique_ptr<child_run> recorder;
    std::unique_ptr<child_run> monitor;
};

TEST_F(MonitorE2e, TrayFollowsTheStatusFileAndEndsWithoutAReport)
{
    // A system tray for the icon to dock in, as the menu bar holds it.
    child_run panel("/usr/bin/trayer",
                    {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24", "--transparent",
                     "false"},
                    env());
    const std::string panel_window = window_named("panel");
    ASSERT_FALSE(panel_window.empty()) << "trayer shows its panel";
    const std::string status = root + "/Library/QelRuntime/status/tray_status";
    replace_file(status, tray_record(true));
    const std::string registered = next_packet();
    const std::string prefix = "uid=4242\tmonitor\t4242\t" + std::to_string(monitor->pid()) + "\t" +
                               std::to_string(monitor->pid()) + "\t";
    ASSERT_EQ(registered.rfind(prefix, 0), 0u) << registered << ": registered again with the tray's pid";
    const int tray = std::stoi(registered.substr(prefix.size()));
    EXPECT_EQ(::kill(tray, 0), 0);
    // The tray program's icon window shows once it is docked.
    child_run docked("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--pid", std::to_string(tray)}, env());
    EXPECT_EQ(docked.wait(20000), 0) << "the tray's icon docks in the panel";
    EXPECT_TRUE(screenshot(panel_window, "monitor-tray", true)) << "the icon is painted";

    const int tray_fd = int(::syscall(SYS_pidfd_open, tray, 0));
    ASSERT_GE(tray_fd, 0);
    replace_file(status, tray_record(false));
    pollfd ended{tray_fd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 20000), 1) << "the tray program is ended";
    ::close(tray_fd);
    // Its end is not reported: the next report is the plain start's.
    EXPECT_EQ(ctl({"start", "after", ARGV_RECORDER}), "ok");
    EXPECT_EQ(next_packet(), "uid=4242\tstopped\t4242\tafter\t0\t");
}

TEST_F(MonitorE2e, ConsentDialogAnswers)
{
    struct row {
        const char *what;
        std::vector<std::string> keys;
        std::string report;
        const char *shot;
    } rows[] = {
        {"Allow", {"shift+Tab", "space"}, "uid=4242\tstopped\t4242\tqel\t1\t", "monitor-consent-confirm"},
        {"Reject", {"Return"}, "uid=4242\tstopped\t4242\tqel\t0\t" + k_refused, nullptr},
    };
    for (const row &r : rows) {
        EXPECT_EQ(ctl(consent("true", "false")), "ok") << r.what;
        const std::string window = dialog_window();
        ASSERT_FALSE(window.empty()) << r.what;
        if (r.shot) {
            EXPECT_TRUE(screenshot(window, r.shot));
        }
        // No window manager runs: the window takes the input focus itself.
        std::vector<std::string> args = {"windowfocus", "--sync", window, "key", "--clearmodifiers"};
        args.insert(args.end(), r.keys.begin(), r.keys.end());
        EXPECT_EQ(xdotool(args), 0) << r.what;
        EXPECT_EQ(next_packet(), r.report) << r.what;
    }
}

TEST_F(MonitorE2e, UnansweredDialogEndsItselfWithTheDefault)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ctl(consent("true", "true")), "ok");
    const std::string window = dialog_window();
    ASSERT_FALSE(window.empty());
    EXPECT_TRUE(screenshot(window, "monitor-consent-countdown"));
    EXPECT_EQ(next_packet(30000), "uid=4242\tstopped\t4242\tqel\t0\t" + k_refused);
    const auto took = std::chrono::steady_clock::now() - start;
    // The count shows 10 ... 0 first; its one-second ticks are Qt's coarse
    // timers, which may fire up to 5% early.
    EXPECT_GE(took, std::chrono::milliseconds(10450)) << "the count shows 10 ... 0 first";
    EXPECT_NE(read_file(root + "/tmp/jox_tray.out").find("dlg return 0"), std::string::npos)
        << "ended by the dialog, not by the monitor's time-out";
}

TEST_F(MonitorE2e, HangingPromptIsKilledAfterItsTimeoutAndGrace)
{
    install_program(ARGV_RECORDER, tray_path());
    write_file(root + "/fake/argv_recorder.sleep", "60");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ctl(consent("true", "true")), "ok");
    EXPECT_EQ(next_packet(30000), "uid=4242\tstopped\t4242\tqel\t0\t" + k_refused);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::seconds(14));
    EXPECT_LT(took, std::chrono::seconds(18));
}

TEST_F(MonitorE2e, MissingTrayProgramRefusesEveryPrompt)
{
    std::filesystem::remove(tray_path());
    for (const char *allow_reject : {"true", "false"}) {
        EXPECT_EQ(ctl(consent(allow_reject, "false")), "ok");
        EXPECT_EQ(next_packet(), "uid=4242\tstopped\t4242\tqel\t-1\t" + k_refused) << allow_reject;
    }
}

TEST_F(MonitorE2e, StartLockAndPeers)
{
    EXPECT_EQ(ctl({"start", "qel", std::string(ARGV_RECORDER) + " -s 'x y'"}), "ok");
    EXPECT_EQ(next_packet(), "uid=4242\tstopped\t4242\tqel\t0\t");
    EXPECT_EQ(read_file(root + "/fake/argv_recorder.runs").rfind("uid=4242\tcwd=" + root + "/Library/QelRuntime\t", 0),
              0u)
        << read_file(root + "/fake/argv_recorder.runs");

    EXPECT_EQ(ctl({"lock"}), "ok");
    EXPECT_EQ(read_file(root + "/fake/CGSession.args"), "-suspend\n");
    EXPECT_EQ(ctl({"ping"}, 4243), "<failed 1>") << "another user is refused";
    EXPECT_EQ(ctl({"ping"}, k_user), "ok") << "the monitor's own user is admitted";

    // The login window's monitor runs as root; its screen is locked already.
    child_run login_window(root + "/install/Qel Ondurix/QelOndurixMonitor", {}, env(), 0, root + "/Library/QelRuntime");
    EXPECT_EQ(next_packet(), "uid=0\tmonitor\t0\t" + std::to_string(login_window.pid()) + "\t" +
                                 std::to_string(login_window.pid()));
    child_run lock(MONITOR_CTL, {"0", "lock"}, env(0, false));
    EXPECT_EQ(lock.wait(20000), 0);
    EXPECT_EQ(lock.rest(), "ok\n");
    EXPECT_EQ(read_file(root + "/fake/CGSession.args"), "-suspend\n") << "the tool did not run again";
    // The reply may reach us before the line reaches the log file.
    const std::string log = root + "/Library/QelRuntime/jox_monitor_0.out";
    EXPECT_TRUE(net_test::eventually([&] { return read_file(log).find("already locked") != std::string::npos; }, 10000))
        << read_file(log);
}

// A flag's override in the system store reaches the program, which reads
// it as its library starts: without the improved start "ping" and "lock"
// are unknown words with an empty reply.
TEST_F(MonitorE2e, AStoredFlagOverrideTurnsTheImprovedStartOff)
{
    monitor.reset();
    // Written as the settings window stores it, into this test's root.
    std::filesystem::create_directories(root + "/etc/tevrin");
    setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
    xstd::set_config_string_ex(xstd::system,
                               "Qel Ondurix\\flags/" +
                                   flag::impl::desc_to_key("2018-08-27 improve monitor starting on osx"),
                               "false", xstd::file);
    unsetenv("QEL_SYSTEM_ROOT");
    monitor = std::make_unique<child_run>(root + "/install/Qel Ondurix/QelOndurixMonitor", std::vector<std::string>{},
                                          env(k_user), k_user, root + "/Library/QelRuntime");
    ASSERT_EQ(next_packet(), "uid=4242\tmonitor\t4242\t" + std::to_string(monitor->pid()) + "\t" +
                                 std::to_string(monitor->pid()));
    EXPECT_EQ(ctl({"ping"}), "");
    EXPECT_EQ(ctl({"lock"}), "");
    EXPECT_FALSE(std::filesystem::exists(root + "/fake/CGSession.args")) << "the screen-lock tool did not run";
}

} // namespace
} // namespace monitor_test
