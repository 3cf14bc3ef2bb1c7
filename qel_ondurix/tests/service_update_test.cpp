// Installing and removing the service under a temporary system root: the
// runtime folders and links as root leaves them, who may act, and the
// removal's tools and pauses (tools/fake_launchctl, fake_rm, fake_killall
// at their fixed paths).
#include "shell_root.h"

#include <qel_ondurix/shell/jox_service_update.h>

#include <qel_ondurix/control/jox_control_rpc.h>

#include <osx/launchd.h>
#include <platform/launchd/testing/recording_systemd.h>

#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <vector>

namespace {

std::vector<int> g_pauses;
void record_pause(int ms)
{
    g_pauses.push_back(ms);
}

class ServiceUpdate : public ondurix_test::shell_root {
protected:
    void SetUp() override
    {
        shell_root::SetUp();
        if (::geteuid() != 0)
            GTEST_SKIP() << "the runtime folders are root's: run as root";
        namespace fs = std::filesystem;
        fs::create_directories(root + "/bin");
        fs::copy_file(FAKE_LAUNCHCTL, root + "/bin/launchctl");
        fs::copy_file(FAKE_RM, root + "/bin/rm");
        fs::copy_file(FAKE_KILLALL, root + "/usr/bin/killall");
        g_pauses.clear();
        previous = osx::set_pause(&record_pause);
    }
    void TearDown() override
    {
        if (previous)
            osx::set_pause(previous);
        shell_root::TearDown();
    }
    static struct stat info(const std::string &path)
    {
        struct stat st{};
        ::lstat(path.c_str(), &st);
        return st;
    }
    size_t moved_away(const std::string &dir, const std::string &name)
    {
        size_t n = 0;
        for (const auto &e : std::filesystem::directory_iterator(dir))
            n += e.path().filename().string().rfind(name + ".moved-", 0) == 0;
        return n;
    }
    osx::pause_fn previous = nullptr;
};

TEST_F(ServiceUpdate, RuntimeFoldersEndRootsAndStickyWhatEverStoodThere)
{
    const std::string victim = root + "/victim";
    ASSERT_EQ(::mkdir(victim.c_str(), 0755), 0);
    enum class before { missing, open_folder, planted_link, users_folder };
    const struct {
        const char *name;
        before state;
        size_t moved;
    } cases[] = {
        {"missing", before::missing, 0},
        {"0777 folder of root's", before::open_folder, 0},
        {"link to another folder", before::planted_link, 1},
        {"a user's folder", before::users_folder, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = root + "/Library/QelRuntime/" + c.name;
        if (c.state == before::open_folder || c.state == before::users_folder) {
            ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
            ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
        }
        if (c.state == before::users_folder) {
            ASSERT_EQ(::chown(dir.c_str(), 4242, 4242), 0);
        }
        if (c.state == before::planted_link) {
            ASSERT_EQ(::symlink(victim.c_str(), dir.c_str()), 0);
        }
        EXPECT_TRUE(jox_main::prepare_runtime_dir(dir + "/"));
        const struct stat st = info(dir);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 01777u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(moved_away(root + "/Library/QelRuntime", c.name), c.moved);
        EXPECT_EQ(info(victim).st_mode & 07777, 0755u);
    }
}

TEST_F(ServiceUpdate, LinksPointAtTheInstallationAndOnlyARightOneOfRootsStays)
{
    const std::string dir = root + "/Library/QelRuntime";
    const std::string link = dir + "/actions";
    const std::string target = install + "/actions";
    enum class before { missing, right, wrong, users_right, folder };
    const struct {
        const char *name;
        before state;
        bool kept;
        size_t moved;
    } cases[] = {
        {"missing", before::missing, false, 0}, {"right link", before::right, true, 0},
        {"wrong target", before::wrong, false, 0}, {"a user's right link", before::users_right, false, 0},
        {"a folder in its place", before::folder, false, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(link);
        for (const auto &e : std::filesystem::directory_iterator(dir))
            if (e.path().filename().string().rfind("actions.moved-", 0) == 0)
                std::filesystem::remove_all(e.path());
        if (c.state == before::right || c.state == before::users_right) {
            ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
        }
        if (c.state == before::users_right) {
            ASSERT_EQ(::lchown(link.c_str(), 4242, 4242), 0);
        }
        if (c.state == before::wrong) {
            ASSERT_EQ(::symlink("/etc", link.c_str()), 0);
        }
        if (c.state == before::folder) {
            ASSERT_EQ(::mkdir(link.c_str(), 0755), 0);
        }
        const ino_t was = info(link).st_ino;
        EXPECT_TRUE(jox_main::place_link(target, link));
        const struct stat st = info(link);
        ASSERT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), target);
        EXPECT_EQ(st.st_ino == was, c.kept);
        EXPECT_EQ(moved_away(dir, "actions"), c.moved);
    }
}

TEST_F(ServiceUpdate, SomeoneElseGetsFalseWithNothingTouched)
{
    std::filesystem::remove_all(root + "/Library/QelRuntime");
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only this process's ids change: the raw call, as in a thread.
        if (::syscall(SYS_setresuid, 4242, 4242, 4242) != 0)
            ::_exit(3);
        ::_exit(jox_main::service_update(true) ? 1 : jox_main::service_update(false) ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(std::filesystem::exists(root + "/Library/QelRuntime"));
    EXPECT_FALSE(std::filesystem::exists(root + "/fake/launchctl.args"));
    EXPECT_FALSE(std::filesystem::exists(root + "/fake/killall.args"));
}

TEST_F(ServiceUpdate, RemovalUnloadsBothJobsThenEndsTheProductsProcesses)
{
    EXPECT_TRUE(jox_main::service_update(false));
    const std::string daemon = osx::launchd_daemon_path(jox_main::service_label);
    const std::string agent = osx::launchd_agent_path(jox_main::monitor_label);
    EXPECT_EQ(daemon, root + "/Library/LaunchDaemons/net.dravo.qelondurix.service.plist");
    EXPECT_EQ(agent, root + "/Library/LaunchAgents/net.dravo.qelondurix.agent.plist");
    EXPECT_EQ(read(root + "/fake/launchctl.args"), "unload\t-w\t" + daemon + "\n");
    EXPECT_EQ(read(root + "/fake/rm.args"), "-fr\t--\t" + daemon + "\n-fr\t--\t" + agent + "\n");
    EXPECT_EQ(read(root + "/fake/killall.args"), "--\tQelOndurix\n");
    EXPECT_EQ(g_pauses, (std::vector<int>{100, 100, 3000, 100, 200, 500}));
}

TEST_F(ServiceUpdate, AMonitorOthersMayChangeIsNotInstalled)
{
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    write(install + "/QelOndurixMonitor", "x");
    ASSERT_EQ(::chmod((install + "/QelOndurixMonitor").c_str(), 0775), 0);
    EXPECT_TRUE(jox_main::service_update(true));
    EXPECT_FALSE(std::filesystem::exists(osx::launchd_agent_path(jox_main::monitor_label)));
    // The runtime folders and links are in place all the same.
    for (const char *d : {"", "/sessions", "/status"})
        EXPECT_EQ(info(root + "/Library/QelRuntime" + d).st_mode & 07777, 01777u) << d;
    EXPECT_EQ(std::filesystem::read_symlink(root + "/Library/QelRuntime/install").string(), install);
    EXPECT_EQ(std::filesystem::read_symlink(root + "/Library/QelRuntime/actions").string(), install + "/actions");

    ASSERT_EQ(::chmod((install + "/QelOndurixMonitor").c_str(), 0755), 0);
    EXPECT_TRUE(jox_main::service_update(true));
    EXPECT_EQ(read(osx::launchd_agent_path(jox_main::monitor_label)),
              osx::launchd_agent_plist(jox_main::monitor_label, {install + "/QelOndurixMonitor"},
                                       root + "/Library/QelRuntime/status/monitor"));
}

// On a real machine the jobs are systemd's: two installs in a row leave one
// set of units, each restarts the enabled service once (an upgrade runs the
// new program) and the computer's state stays; a removal leaves no unit.
TEST_F(ServiceUpdate, UnderSystemdInstallsLeaveOneSetOfUnitsAndRestartTheServiceOnceEach)
{
    platform::launchd::testing::recording_systemd systemd(root);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    write(install + "/QelOndurixMonitor", "x");
    ASSERT_EQ(::chmod((install + "/QelOndurixMonitor").c_str(), 0755), 0);

    EXPECT_EQ(jox_main::service_update_status(true), jox_main::update_status::done);
    const std::string quid = qel_jox::get_quid();
    EXPECT_EQ(jox_main::service_update_status(true), jox_main::update_status::done);
    EXPECT_EQ(qel_jox::get_quid(), quid);
    const auto units = [&](const char *sub) {
        std::set<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(root + sub))
            out.insert(e.path().filename().string());
        return out;
    };
    EXPECT_EQ(units("/usr/local/lib/systemd/system"), (std::set<std::string>{"net.dravo.qelondurix.service.service"}));
    EXPECT_EQ(units("/usr/local/lib/systemd/user"), (std::set<std::string>{"net.dravo.qelondurix.agent.service", "net.dravo.qelondurix.agent.path"}));
    const std::vector<std::string> calls = systemd.calls();
    const auto count = [&](const std::string &line) { return std::count(calls.begin(), calls.end(), line); };
    EXPECT_EQ(count("systemctl restart net.dravo.qelondurix.service.service"), 2);
    // Enabled by the first install only: a later one keeps what the
    // administrator decided since.
    EXPECT_EQ(count("systemctl enable net.dravo.qelondurix.service.service"), 1);
    EXPECT_EQ(count("systemctl --global enable net.dravo.qelondurix.agent.path"), 1);
    for (const std::string &c : calls)
        EXPECT_EQ(c.find("stop"), std::string::npos) << c;

    systemd.clear();
    EXPECT_EQ(jox_main::service_update_status(false), jox_main::update_status::done);
    EXPECT_TRUE(units("/usr/local/lib/systemd/system").empty());
    EXPECT_TRUE(units("/usr/local/lib/systemd/user").empty());
    EXPECT_FALSE(std::filesystem::exists(osx::launchd_daemon_path(jox_main::service_label)));
    EXPECT_FALSE(std::filesystem::exists(osx::launchd_agent_path(jox_main::monitor_label)));
    EXPECT_EQ(systemd.calls(), (std::vector<std::string>{
                                   "systemctl disable --now net.dravo.qelondurix.service.service",
                                   "systemctl is-failed --quiet net.dravo.qelondurix.service.service",
                                   "systemctl reset-failed net.dravo.qelondurix.service.service",
                                   "systemctl daemon-reload",
                                   "systemctl --global disable net.dravo.qelondurix.agent.path net.dravo.qelondurix.agent.service",
                               }));
}

// A Linux machine has no /Library: the installation makes the folders the
// jobs and the runtime live in, root's and 0755 (the runtime ones 1777).
TEST_F(ServiceUpdate, WithoutLibraryTheInstallationMakesItsFolders)
{
    platform::launchd::testing::recording_systemd systemd(root);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    write(install + "/QelOndurixMonitor", "x");
    ASSERT_EQ(::chmod((install + "/QelOndurixMonitor").c_str(), 0755), 0);
    std::filesystem::remove_all(root + "/Library");

    EXPECT_EQ(jox_main::service_update_status(true), jox_main::update_status::done);
    for (const char *d : {"/Library", "/Library/LaunchDaemons", "/Library/LaunchAgents"}) {
        EXPECT_EQ(info(root + d).st_mode & 07777, 0755u) << d;
        EXPECT_EQ(info(root + d).st_uid, 0u) << d;
    }
    EXPECT_EQ(info(root + "/Library/QelRuntime").st_mode & 07777, 01777u);
    EXPECT_TRUE(std::filesystem::exists(osx::launchd_daemon_path(jox_main::service_label)));
    EXPECT_TRUE(std::filesystem::exists(osx::launchd_agent_path(jox_main::monitor_label)));
}

// A step that fails says which and why, on standard error and in the log,
// and the run's status tells it from a whole one; the other steps still run.
TEST_F(ServiceUpdate, AFailedStepIsNamedOnStderrAndInTheLogAndInTheStatus)
{
    platform::launchd::testing::recording_systemd systemd(root, false);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    write(install + "/QelOndurixMonitor", "x");
    ASSERT_EQ(::chmod((install + "/QelOndurixMonitor").c_str(), 0755), 0);
    const std::string why = "systemd is not running here (no " + root + "/run/systemd/system), so no job can be loaded";

    mirn_test::log_capture log;
    ::testing::internal::CaptureStderr();
    const jox_main::update_status status = jox_main::service_update_status(true);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, jox_main::update_status::step_failed);
    EXPECT_EQ(err, "QelOndurix install: the service: the service cannot be started: " + why +
                       "\nQelOndurix install: the session monitor: the agent cannot be installed: " + why + "\n");
    EXPECT_TRUE(log.has("failed service update true")) << log.all();
    EXPECT_TRUE(log.has("failed agent update true")) << log.all();
    EXPECT_TRUE(log.has("step failed: the service: the service cannot be started: " + why)) << log.all();
    EXPECT_TRUE(systemd.calls().empty());
    // The yes-or-no answer is unchanged: the run happened.
    EXPECT_TRUE(jox_main::service_update(true));
}

// Under the stand-in launchd a missing launchctl is seen too.
TEST_F(ServiceUpdate, WithoutLaunchctlTheServiceStepFails)
{
    std::filesystem::remove(root + "/bin/launchctl");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(jox_main::service_update_status(true), jox_main::update_status::step_failed);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("QelOndurix install: the service: the service cannot be started: no launchctl at " + root +
                       "/bin/launchctl"),
              std::string::npos)
        << err;
}

} // namespace
