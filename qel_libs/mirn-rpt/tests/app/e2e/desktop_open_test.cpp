#include "../../e2e/e2e_support.h"

#include <mirn-rpt/app/desktop_links.h>

#include <platform/console/console_user.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using DesktopOpen = e2e::root_test;

TEST_F(DesktopOpen, LinksAndMailGoToTheOpenToolAfterDoubleDash)
{
    ASSERT_EQ(symlink(MIRN_FAKE_OPEN, (root + "/usr/bin/open").c_str()), 0);
    const std::string args = root + "/var/log/open.args";
    mirn::open_link("-n http://example.invalid/a b", true);
    ASSERT_TRUE(e2e::wait_for_file(root + "/var/log", "open.args", 10000));
    EXPECT_EQ(e2e::read_all(args), "--\n-n http://example.invalid/a b\n");
    ASSERT_EQ(::unlink(args.c_str()), 0);
    mirn::send_email("a@b.c", "two words", "x&y", "ignored");
    ASSERT_TRUE(e2e::wait_for_file(root + "/var/log", "open.args", 10000));
    EXPECT_EQ(e2e::read_all(args), "--\nmailto:a@b.c?subject=two%20words&body=x%26y\n");
}

// Without the fixture, xdg-open opens: on a machine without a desktop
// session it hands links to $BROWSER, here argv_recorder, which notes who
// ran it. Root's request runs as the console user (nobody's uid, owner of
// the root's dev/console); anyone else's as themselves.
class DesktopOpenXdg : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access("/usr/bin/xdg-open", X_OK) != 0)
            GTEST_SKIP() << "no xdg-open";
        // Under /tmp itself: the console user must reach the recorder's
        // folder.
        char pattern[] = "/tmp/mirn-xdg-open-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
        for (const char *d : {"/fake", "/dev"})
            ASSERT_EQ(::mkdir((root + d).c_str(), 0777), 0);
        ASSERT_EQ(::chmod((root + "/fake").c_str(), 0777), 0);
        std::ofstream(root + "/dev/console").flush();
        expected_uid = ::geteuid() == 0 ? 65534 : ::getuid();
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown((root + "/dev/console").c_str(), 65534, 65534), 0);
        }
        saved_root = std::getenv("QEL_SYSTEM_ROOT") ? std::getenv("QEL_SYSTEM_ROOT") : "";
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        // A copy beside the fixture: the console user may not reach the
        // build tree (a clone under a private temporary folder).
        const std::string recorder = root + "/fake/argv_recorder";
        std::filesystem::copy_file(ARGV_RECORDER, recorder);
        ASSERT_EQ(::chmod(recorder.c_str(), 0755), 0);
        ::setenv("BROWSER", recorder.c_str(), 1);
        for (const char *v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
                              "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID"})
            ::unsetenv(v);
    }
    void TearDown() override
    {
        ::unsetenv("BROWSER");
        if (!saved_root.empty())
            ::setenv("QEL_SYSTEM_ROOT", saved_root.c_str(), 1);
        if (!root.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(root, ignored);
        }
    }
    // The recorder's run line, once it is whole; "" after 10 s.
    std::string next_run()
    {
        const std::string runs = root + "/fake/argv_recorder.runs";
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            e2e::wait_for_file(root + "/fake", "argv_recorder.runs", 200);
            const std::string text = e2e::read_all(runs);
            if (!text.empty() && text.back() == '\n') {
                ::unlink(runs.c_str());
                return text.substr(0, text.size() - 1);
            }
        }
        return std::string();
    }
    std::string root;
    std::string saved_root;
    uid_t expected_uid = 0;
};

TEST_F(DesktopOpenXdg, LinksAndMailGoToXdgOpenAsTheConsoleUser)
{
    const std::string uid = "uid=" + std::to_string(expected_uid) + "\t";
    mirn::open_link("http://example.invalid/a?b=c d", true);
    std::string run = next_run();
    EXPECT_EQ(run.rfind(uid, 0), 0u) << run;
    EXPECT_EQ(run.substr(run.rfind('\t') + 1), "http://example.invalid/a?b=c d") << run;
    mirn::send_email("a@b.c", "two words", "x&y", "ignored");
    run = next_run();
    EXPECT_EQ(run.rfind(uid, 0), 0u) << run;
    EXPECT_EQ(run.substr(run.rfind('\t') + 1), "mailto:a@b.c?subject=two%20words&body=x%26y") << run;
}

// The console's X server takes only clients with its cookie: root's opener
// is given the one the console login's leader has for that display.
TEST_F(DesktopOpenXdg, RootHandsTheOpenerTheConsoleLoginsCookie)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "only root opens as the console user";
    const std::string cookie = root + "/xauth-c7";
    std::string display = "DISPLAY=:73", authority = "XAUTHORITY=" + cookie;
    int exec_done[2];
    ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
    const pid_t leader = ::fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        char sleep_name[] = "sleep", seconds[] = "60";
        char *const argv[] = {sleep_name, seconds, nullptr};
        char *const env[] = {display.data(), authority.data(), nullptr};
        ::execve("/bin/sleep", argv, env);
        ::_exit(127);
    }
    // The write end closes at the exec: then /proc shows the leader's own
    // environment.
    ::close(exec_done[1]);
    char ignored;
    EXPECT_EQ(::read(exec_done[0], &ignored, 1), 0);
    ::close(exec_done[0]);
    struct ended {
        pid_t pid;
        ~ended()
        {
            platform::console::set_system_root_login(std::nullopt);
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } end_leader{leader};
    platform::console::set_system_root_login(platform::console::login{"c7", 65534, ":73", leader});
    std::ofstream(root + "/fake/argv_recorder.env") << "DISPLAY\nXAUTHORITY\n";

    mirn::open_link("http://example.invalid/x", true);
    const std::string run = next_run();
    EXPECT_EQ(run.rfind("uid=65534\t", 0), 0u) << run;
    EXPECT_EQ(e2e::read_all(root + "/fake/argv_recorder.environ"), "DISPLAY=:73\tXAUTHORITY=" + cookie + "\n");
}

} // namespace
