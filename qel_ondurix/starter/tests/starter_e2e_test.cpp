// The built starter: as root it runs the program itself; as a user without
// sudo it says that rights cannot be had; as a user with the sudo stand-in
// it shows its password window on a private X server (xdotool types the
// password or cancels), and only the right password runs the program, with
// every word in order. Each test has its own system root and X server.
#include "monitor_support.h"

#include <platform/display/testing/xvfb.h>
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
    std::vector<std::string> env() const
    {
        std::vector<std::string> e{"QEL_SYSTEM_ROOT=" + root, "TMPDIR=" + root + "/tmp", "HOME=" + root + "/home",
                                   "PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=xcb", "XDG_RUNTIME_DIR=" + root + "/tmp",
                                   // No polkit authority: the bus does not exist.
                                   "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + root + "/no-bus", "LSAN_OPTIONS=exitcode=0"};
        if (!x.display().empty())
            e.push_back("DISPLAY=" + x.display());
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
        setenv("DISPLAY", x.display().c_str(), 1);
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
        child_run starter(STARTER_PROGRAM, words(), env(), k_user);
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
    child_run starter(STARTER_PROGRAM, words(), env(), k_user);
    EXPECT_EQ(starter.wait(20000), 1);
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
    EXPECT_NE(asked.find(std::string("\t") + ARGV_RECORDER + k_words_tail), std::string::npos) << asked;
    EXPECT_EQ(asked.find("hunter2"), std::string::npos) << "no password on a command line";
    EXPECT_EQ(read_file(root + "/fake/sudo.asked"), std::string("askpass=") + STARTER_PROGRAM + "\n");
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

} // namespace
