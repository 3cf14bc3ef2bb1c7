// The helper's launchd jobs: their labels, the installation through the
// installer job when not root (authorization and job records from the
// stand-in fixtures), the direct removal, the session information, and
// the root-ownership test the root installation makes.
#include <daemon/daemon_package.h>
#include <daemon/installation.h>
#include <daemon/launchd_install.h>

#include <osx/launchd.h>
#include <platform/launchd/jobs.h>

#include "../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <mirn-rpt/app/plist.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string &path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::vector<int> g_pauses;
void record_pause(int ms)
{
    g_pauses.push_back(ms);
}

class LaunchdInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("launchd-install");
        ASSERT_FALSE(root.empty());
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        std::filesystem::create_directories(root + "/etc/security");
        std::filesystem::create_directories(root + "/fake");
        std::filesystem::create_directories(root + "/Library");
        g_pauses.clear();
        previous = osx::set_pause(&record_pause);
    }
    void TearDown() override
    {
        osx::set_pause(previous);
        mirn_test::remove_temp_dir(root);
    }
    std::string root;
    osx::pause_fn previous = nullptr;
};

TEST_F(LaunchdInstall, LabelsComeFromServiceNamesOfOneTo99Characters)
{
    const struct {
        std::string name, service, agent;
    } cases[] = {
        {"kvsc_daemon_jox", "com.kvsc_daemon_jox.helper_service", "com.kvsc_daemon_jox.helper_agent"},
        {std::string(99, 'n'), "com." + std::string(99, 'n') + ".helper_service",
         "com." + std::string(99, 'n') + ".helper_agent"},
        {std::string(100, 'n'), "com.kvsc_daemon.helper_service", "com.kvsc_daemon.helper_agent"},
        {"", "com.kvsc_daemon.helper_service", "com.kvsc_daemon.helper_agent"},
    };
    for (const auto &c : cases) {
        std::string service, agent;
        daemon_impl::labels_for(c.name, service, agent);
        EXPECT_EQ(service, c.service) << c.name.size();
        EXPECT_EQ(agent, c.agent) << c.name.size();
    }
    EXPECT_EQ(daemon_impl::service_label(), "com.kvsc_daemon_jox.helper_service");
    EXPECT_EQ(daemon_impl::agent_label(), "com.kvsc_daemon_jox.helper_agent");
}

TEST_F(LaunchdInstall, WithoutRootTheInstallerJobIsSubmittedAfterTheAuthorization)
{
    const std::string job = platform::launchd::submitted_path(daemon_impl::installer_label);
    const struct {
        const char *status;
        bool launchd_running;
        int result;
        bool submitted;
        bool job_left;
    } cases[] = {
        {"-60006", true, -60006, false, true}, // the user cancelled: nothing touched
        {"0", false, daemon_impl::submit_failed, false, false},
        {"0", true, 0, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        std::filesystem::remove_all(root + "/var/db/launchd");
        if (c.launchd_running) {
            std::filesystem::create_directories(platform::launchd::submitted_dir());
            std::ofstream(job) << "stale job";
        }
        std::ofstream(root + "/etc/security/authorization") << c.status;
        g_pauses.clear();
        EXPECT_EQ(daemon_impl::launchd_install_service(false), c.result);
        ASSERT_EQ(exists(job), c.job_left);
        if (c.job_left) {
            EXPECT_EQ(read_file(job) == "stale job", !c.submitted);
        }
        EXPECT_EQ(g_pauses, c.submitted ? std::vector<int>{5000} : std::vector<int>{});
    }
    const std::string launcher = daemon_impl::helper_source_path(daemon_service::installation::get());
    EXPECT_EQ(read_file(job),
              mirn::get_plist({{"Label", "com.kvsc_daemon.installer"},
                               {"RunAtLoad", true},
                               {"LaunchOnlyOnce", true},
                               {"Program", launcher},
                               {"ProgramArguments", std::vector<std::string>{launcher, "--service-install"}}}));
}

TEST_F(LaunchdInstall, SessionInformationHasItsThreeKeys)
{
    std::ofstream(root + "/etc/security/session") << "100016 48";
    EXPECT_EQ(daemon_impl::launchd_session_info(),
              (std::map<std::string, std::string>{
                  {"session", "100016"}, {"gui", "48"}, {"system", ::geteuid() == 0 ? "true" : "false"}}));
    std::filesystem::remove(root + "/etc/security/session");
    EXPECT_THROW(daemon_impl::launchd_session_info(), mirn::exception);
}

TEST_F(LaunchdInstall, RootRunsOnlyWhatRootAloneMayChange)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the files must be root's: run as root";
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    const std::string app = root + "/app";
    ASSERT_EQ(::mkdir(app.c_str(), 0755), 0);
    std::ofstream(app + "/kvsc_daemon") << "x";
    ASSERT_EQ(::symlink((app + "/kvsc_daemon").c_str(), (app + "/link").c_str()), 0);
    const struct {
        std::string path;
        mode_t dir_mode, file_mode;
        uid_t owner;
        bool trusted;
    } cases[] = {
        {app + "/kvsc_daemon", 0755, 0755, 0, true},
        {app + "/kvsc_daemon", 01777, 0755, 0, true},
        {app + "/kvsc_daemon", 0775, 0755, 0, false},
        {app + "/kvsc_daemon", 0755, 0757, 0, false},
        {app + "/kvsc_daemon", 0755, 0755, 4242, false},
        {app + "/link", 0755, 0755, 0, false},
        {"relative/kvsc_daemon", 0755, 0755, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path + " " + std::to_string(c.dir_mode) + " " + std::to_string(c.file_mode));
        ASSERT_EQ(::chmod(app.c_str(), c.dir_mode), 0);
        ASSERT_EQ(::chmod((app + "/kvsc_daemon").c_str(), c.file_mode), 0);
        ASSERT_EQ(::chown((app + "/kvsc_daemon").c_str(), c.owner, 0), 0);
        EXPECT_EQ(daemon_impl::root_owned_chain(c.path), c.trusted);
    }
}

TEST_F(LaunchdInstall, DirectRemovalUnloadsBothJobsAndReportsAFailedOne)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the job files are root's: run as root";
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::copy_file(FAKE_LAUNCHCTL, root + "/bin/launchctl");
    std::filesystem::copy_file("/bin/rm", root + "/bin/rm");
    osx::launchd_daemon_install(daemon_impl::service_label(), {"/a/kvsc_daemon", "--service"});
    osx::launchd_agent_install_only(daemon_impl::agent_label(), {"/a/kvsc_daemon", "--service-agent"}, "");
    const std::string daemon = osx::launchd_daemon_path(daemon_impl::service_label());
    const std::string agent = osx::launchd_agent_path(daemon_impl::agent_label());
    EXPECT_EQ(daemon_impl::launchd_remove_service(false), 0);
    EXPECT_FALSE(exists(daemon));
    EXPECT_FALSE(exists(agent));
    EXPECT_NE(read_file(root + "/fake/launchctl.args").find("unload\t-w\t" + daemon + "\n"), std::string::npos);

    // Without rm neither list goes: the agent's removal is still tried.
    osx::launchd_daemon_install(daemon_impl::service_label(), {"/a/kvsc_daemon", "--service"});
    osx::launchd_agent_install_only(daemon_impl::agent_label(), {"/a/kvsc_daemon", "--service-agent"}, "");
    std::filesystem::remove(root + "/bin/rm");
    g_pauses.clear();
    EXPECT_EQ(daemon_impl::launchd_remove_service(false), daemon_impl::remove_failed);
    EXPECT_EQ(g_pauses, (std::vector<int>{100, 100, 3000, 100}));
}

} // namespace
