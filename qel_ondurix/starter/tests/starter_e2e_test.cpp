// The built starter: as root it runs the program itself; as a user without
// sudo it says that rights cannot be had, and a sudo under the caller's
// system root is never run. The tests' own starter, which takes its sudo
// from under the system root, shows its password window on a private X
// server (xdotool types the password or cancels), and only the right
// password runs the program, with every word in order and none of the
// caller's variables that move paths or load code. Each test has its own
// system root and X server.
#include "monitor_support.h"

#include <platform/display/testing/xvfb.h>
#include <platform/logind/testing/private_logind.h>
#include <net/net_test_support.h>
#include <support/run_as.h>
#include <support/temp_dir.h>

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <filesystem>
#include <fstream>

namespace {

using monitor_test::child_run;
namespace fs = std::filesystem;

constexpr uid_t k_user = 4242;

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class StarterE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root, to run the starter as root and as uid 4242";
        if (!mirn_test::reachable_by(k_user, {STARTER_PROGRAM, ARGV_RECORDER}))
            GTEST_SKIP() << "uid 4242 cannot run programs of this build tree: " << STARTER_PROGRAM;
        root = mirn_test::make_temp_dir("qel-starter-e2e");
        ASSERT_FALSE(root.empty());
        fs::permissions(root, fs::perms(0755));
        for (const char *d : {"/tmp", "/fake", "/home"}) {
            fs::create_directories(root + d);
            fs::permissions(root + d, fs::perms(01777));
        }
        fs::create_directories(root + "/usr/bin");
    }
    void TearDown() override
    {
        if (!root.empty())
            mirn_test::remove_temp_dir(root);
    }
    void with_sudo(const std::string &password)
    {
        fs::copy_file(FAKE_SUDO, root + "/usr/bin/sudo");
        std::ofstream(root + "/fake/sudo.password") << password << "\n";
    }
    // The environment of a child run as `as`; with the X server up, its
    // display and the cookie as a file of that user's own.
    std::vector<std::string> env(uid_t as = 0) const
    {
        std::vector<std::string> e{"QEL_SYSTEM_ROOT=" + root, "TMPDIR=" + root + "/tmp", "HOME=" + root + "/home",
                                   "PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + root + "/tmp",
                                   // No polkit authority: the bus does not exist.
                                   "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root + "/no-bus", "LSAN_OPTIONS=exitcode=0",
                                   // What a caller could use to move root's files or load code into root.
                                   "LD_LIBRARY_PATH=" + root + "/lib", "QT_PLUGIN_PATH=" + root + "/plugins",
                                   "LANG=../../" + root.substr(1) + "/locale"};
        if (!x.display().empty()) {
            std::string why;
            const std::vector<std::string> x_vars = x.client_variables(as != 0 ? as : ::geteuid(), &why);
            EXPECT_FALSE(x_vars.empty()) << why;
            e.insert(e.end(), x_vars.begin(), x_vars.end());
        }
        return e;
    }
    std::vector<std::string> words() const
    {
        return {"--ac=Qel Ondurix", "--at=A notice", ARGV_RECORDER, "lang=en", "-h", "show_history", "two words"};
    }
    // The recorder's runs: "uid=.. cwd=.. pid=.. words..." lines.
    std::string runs() const { return read_file(root + "/fake/argv_recorder.runs"); }
    std::string window_named(const std::string &name)
    {
        child_run search("/usr/bin/xdotool", {"search", "--sync", "--onlyvisible", "--name", name}, env());
        if (search.wait(20000) != 0)
            return std::string();
        const std::string id = search.rest();
        return id.substr(0, id.find('\n'));
    }
    int xdotool(const std::vector<std::string> &args)
    {
        child_run run("/usr/bin/xdotool", args, env());
        return run.wait(20000);
    }
    bool screenshot(const std::string &window, const std::string &name)
    {
        static int argc = 1;
        static char program[] = "qel-starter-e2e-tests";
        static char *argv[] = {program, nullptr};
        x.export_display();
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        static QGuiApplication *app = new QGuiApplication(argc, argv);
        (void)app;
        fs::create_directories(QEL_ONDURIX_SCREENSHOT_DIR);
        const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(WId(std::stoul(window)));
        return !shot.isNull() &&
               shot.save(QString::fromStdString(std::string(QEL_ONDURIX_SCREENSHOT_DIR) + "/" + name + ".png"));
    }
    // Runs the starter as uid 4242 and answers its password window.
    // Each command is one xdotool run ("type" takes every word after it).
    int answer_as_user(const std::vector<std::vector<std::string>> &commands, const std::string &shot = "")
    {
        child_run starter(TEST_STARTER_PROGRAM, words(), env(k_user), k_user);
        const std::string window = window_named("Qel Ondurix");
        EXPECT_FALSE(window.empty()) << "the password window shows";
        if (window.empty())
            return -1;
        if (!shot.empty()) {
            EXPECT_TRUE(screenshot(window, shot));
        }
        // No window manager runs: the window takes the input focus itself;
        // the keys then go to the focused window as typed ones.
        EXPECT_EQ(xdotool({"windowfocus", "--sync", window}), 0);
        for (const auto &command : commands)
            EXPECT_EQ(xdotool(command), 0);
        return starter.wait(30000);
    }

    platform::testing::xvfb x;
    std::string root;
};

const char *const k_words_tail = "\tlang=en\t-h\tshow_history\ttwo words\n";

TEST_F(StarterE2e, AsRootRunsTheProgramWithEveryWordItself)
{
    child_run starter(STARTER_PROGRAM, words(), env());
    ASSERT_EQ(starter.wait(20000), 0);
    const std::string r = runs();
    EXPECT_EQ(r.rfind("uid=0\t", 0), 0u) << r;
    EXPECT_NE(r.find(k_words_tail), std::string::npos) << r;
}

TEST_F(StarterE2e, AsAUserWithoutAnyRoadRunsNothingAndFails)
{
    child_run starter(STARTER_PROGRAM, words(), env(k_user), k_user);
    EXPECT_EQ(starter.wait(20000), 1);
    EXPECT_EQ(runs(), "");
}

TEST_F(StarterE2e, TheInstalledStarterNeverRunsASudoOfTheCallersSystemRoot)
{
    with_sudo("hunter2");
    child_run starter(STARTER_PROGRAM, words(), env(k_user), k_user);
    ASSERT_NE(starter.wait(20000), -1) << "the starter ends";
    EXPECT_FALSE(fs::exists(root + "/fake/sudo.args")) << read_file(root + "/fake/sudo.args");
    EXPECT_EQ(runs(), "");
}

TEST_F(StarterE2e, AUserWhoTypesThePasswordRunsTheProgramThroughSudo)
{
    XVFB_START_OR_SKIP(x, 1280, 800);
    with_sudo("hunter2");
    ASSERT_EQ(answer_as_user({{"type", "--delay", "20", "hunter2"}, {"key", "Return"}}, "starter-password"), 0);
    const std::string asked = read_file(root + "/fake/sudo.args");
    EXPECT_EQ(asked.rfind("-A\t--\t/usr/bin/env\t--\t", 0), 0u) << asked;
    EXPECT_NE(asked.find("\tDISPLAY=" + x.display() + "\t"), std::string::npos) << asked;
    // The user's own cookie file goes with it, so that root's program
    // reaches the user's X server.
    EXPECT_NE(asked.find("\tXAUTHORITY=" + x.authority_for(k_user) + "\t"), std::string::npos) << asked;
    EXPECT_NE(asked.find(std::string("\t") + ARGV_RECORDER + k_words_tail), std::string::npos) << asked;
    EXPECT_EQ(asked.find("hunter2"), std::string::npos) << "no password on a command line";
    for (const char *moved : {"QEL_SYSTEM_ROOT=", "LD_LIBRARY_PATH=", "QT_PLUGIN_PATH=", "LANG="})
        EXPECT_EQ(asked.find(moved), std::string::npos) << moved << " reached the elevated program: " << asked;
    EXPECT_EQ(read_file(root + "/fake/sudo.asked"), std::string("askpass=") + TEST_STARTER_PROGRAM + "\n");
    const std::string r = runs();
    EXPECT_NE(r.find(k_words_tail), std::string::npos) << r;
}

TEST_F(StarterE2e, ARefusedOrCancelledPasswordRunsNothing)
{
    XVFB_START_OR_SKIP(x, 1280, 800);
    with_sudo("hunter2");
    const std::vector<std::vector<std::vector<std::string>>> answers{
        {{"type", "--delay", "20", "wrong"}, {"key", "Return"}}, {{"key", "Escape"}}};
    for (const auto &commands : answers) {
        EXPECT_EQ(answer_as_user(commands), 1) << commands.front().back();
        EXPECT_EQ(runs(), "") << commands.front().back();
    }
}

// A user whose pkexec prompt is dismissed or refused gets 1, with pkexec's
// own status named; one that is allowed runs the program with every word.
TEST_F(StarterE2e, ThroughPkexecARefusalIsOneAndAnAllowedRunIsTheProgramsOwn)
{
    platform::logind::testing::private_logind bus{FAKE_POLKIT};
    // The bus's folder goes where the user reaches it.
    const char *saved_tmp = std::getenv("TMPDIR");
    const std::string tmp = saved_tmp ? saved_tmp : "";
    ::setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    const bool up = bus.start({k_user});
    if (saved_tmp)
        ::setenv("TMPDIR", tmp.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    ASSERT_TRUE(up) << bus.error();
    fs::copy_file(FAKE_PKEXEC, root + "/usr/bin/pkexec");
    with_sudo("hunter2");
    std::vector<std::string> e = env(k_user);
    for (std::string &v : e)
        if (v.rfind("DBUS_SYSTEM_BUS_ADDRESS=", 0) == 0)
            v = "DBUS_SYSTEM_BUS_ADDRESS=" + bus.address();
    const struct {
        const char *pkexec_exit; // "" runs the program
        int status;
        const char *said;
    } rows[] = {
        {"126", 1, "QelOndurixStarter: no administrator rights for argv_recorder -h: pkexec ended with "
                   "status 126 (the prompt was dismissed)\n"},
        {"127", 1, "QelOndurixStarter: no administrator rights for argv_recorder -h: pkexec ended with "
                   "status 127 (not authorized, or authentication failed)\n"},
        {"", 0, ""},
    };
    for (const auto &r : rows) {
        fs::remove(root + "/fake/pkexec.exit");
        fs::remove(root + "/fake/argv_recorder.runs");
        if (*r.pkexec_exit)
            std::ofstream(root + "/fake/pkexec.exit") << r.pkexec_exit << "\n";
        child_run starter(TEST_STARTER_PROGRAM, words(), e, k_user, "", true);
        EXPECT_EQ(starter.wait(20000), r.status) << r.pkexec_exit;
        EXPECT_EQ(starter.rest(), r.said) << r.pkexec_exit;
        const std::string ran = runs();
        if (*r.pkexec_exit)
            EXPECT_EQ(ran, "") << r.pkexec_exit;
        else
            EXPECT_NE(ran.find(k_words_tail), std::string::npos) << ran;
    }
    EXPECT_FALSE(fs::exists(root + "/fake/sudo.args")) << "a polkit authority answers: sudo is not asked";
}

// sudo refusing the user outright, as for a user it may not serve, is 1
// with sudo's status named, and nothing runs.
TEST_F(StarterE2e, ThroughSudoARefusalIsOneWithSudosStatus)
{
    with_sudo("hunter2");
    std::ofstream(root + "/fake/sudo.refuse") << "\n";
    child_run starter(TEST_STARTER_PROGRAM, words(), env(k_user), k_user, "", true);
    EXPECT_EQ(starter.wait(20000), 1);
    EXPECT_NE(starter.rest().find("QelOndurixStarter: no administrator rights for argv_recorder -h: sudo "
                                  "ended with status 1"),
              std::string::npos);
    EXPECT_EQ(runs(), "");
}

} // namespace
