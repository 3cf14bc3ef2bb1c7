// The application's paths, grids, monitor requests, file lock, log header
// and feature flags.
#include "shell_root.h"

#include <qel_ondurix/shell/jox_file_locker.h>
#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_utils.h>
#include <qel_ondurix/shell/jox_version.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/ipc.h>
#include <mirn-rpt/data/lock_file.h>
#include <support/log_capture.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

using ondurix_test::shell_root;
using Paths = shell_root;

TEST_F(Paths, ProductNameAndShippedProgramsFollowTheInstallDirectory)
{
    const struct {
        const char *directory, *product;
        bool custom;
        const char *program, *found;
    } cases[] = {
        {"/opt/Qel Ondurix", "QelOndurix", false, "QelOndurixTray.app", "/opt/Qel Ondurix/QelOndurixTray.app"},
        {"/opt/Rave Dezare", "RaveDezare", true, "QelOndurixTray.app", "/opt/Rave Dezare/RaveDezareTray.app"},
        {"/opt/Rave Dezare", "RaveDezare", true, "QelOndurixQelOndurix", "/opt/Rave Dezare/RaveDezareRaveDezare"},
        {"/opt/Rave Dezare", "RaveDezare", true, "TheQelOndurix", "/opt/Rave Dezare/TheQelOndurix"},
        {"/opt/Rave Dezare", "RaveDezare", true, "translations", "/opt/Rave Dezare/translations"},
        {"/opt/MacOS", "MacOS", true, "QelOndurixStarter", "/opt/MacOS/MacOSStarter"},
    };
    for (const auto &c : cases) {
        jox_utils::set_path_install(c.directory);
        EXPECT_EQ(jox_utils::get_product_name(), c.product) << c.directory;
        EXPECT_EQ(jox_utils::is_custom_name(), c.custom) << c.directory;
        EXPECT_EQ(jox_utils::get_path_install_exe(c.program), c.found) << c.directory << " " << c.program;
        EXPECT_EQ(jox_utils::get_path_install("x.ini"), std::string(c.directory) + "/x.ini");
    }
}

TEST_F(Paths, WithoutOverrideTheInstallDirectoryHoldsTheRunningExecutable)
{
    jox_utils::set_path_install("");
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    const std::string path(exe, size_t(n));
    EXPECT_EQ(jox_utils::get_path_install(), path.substr(0, path.rfind('/')));
}

TEST_F(Paths, RuntimePathsLieUnderTheSystemRoot)
{
    EXPECT_EQ(jox_utils::get_path(""), root + "/Library/QelRuntime/");
    EXPECT_EQ(jox_utils::get_path("status"), root + "/Library/QelRuntime/status");
    EXPECT_EQ(jox_utils::grant_lock_name(), install + "/grant_in_progress");
    EXPECT_EQ(jox_utils::monitor_pipe_name(501), "qel_ondurix_monitor_501");
}

TEST(Versions, StringsAndBuildCommandForm)
{
    EXPECT_STREQ(qel_jox::jox_version(), "4.4.1823.32");
    EXPECT_STREQ(qel_jox::jox_release_date(), "2019-01-22");
    EXPECT_STREQ(qel_jox::jox_trans_version(), "2");
    std::vector<std::string> fields;
    ::tokenize(&fields, qel_jox::jox_build_command(), ' ');
    ASSERT_EQ(fields.size(), 6u) << qel_jox::jox_build_command();
    EXPECT_EQ(fields[1].size(), 40u);
    EXPECT_EQ(fields[1].find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(fields[4], "mac");
    for (const std::string &f : fields)
        EXPECT_FALSE(f.empty()) << qel_jox::jox_build_command();
}

// One "Grid" entry of the configuration store.
struct grid_entry {
    const char *key;
    const char *grid_id;
    const char *enabled;
    const char *jox_address;
    const char *address;
    std::string access; // the packet stored as "Qel Ondurix::access"
};

std::string access_packet(const std::set<std::string> &entries)
{
    std::string p;
    mirn_packet<std::set<std::string>>::push(p, entries);
    return p;
}

void store(xstd::StorageLocation location, const grid_entry &e)
{
    const std::string base = std::string("Grid\\") + e.key + "\\";
    const std::pair<const char *, std::string> settings[] = {{"grid_id", e.grid_id ? e.grid_id : ""},
                                                             {"Qel Ondurix::enabled", e.enabled ? e.enabled : ""},
                                                             {"Qel Ondurix::address", e.jox_address ? e.jox_address : ""},
                                                             {"address", e.address ? e.address : ""},
                                                             {"Qel Ondurix::access", e.access},
                                                             {"marker", "1"}};
    for (const auto &[name, value] : settings)
        if (!value.empty())
            xstd::set_config_string_ex(location, base + name, value, xstd::file);
}

TEST_F(Paths, GridsNeedAnIdAnAddressAndNoSwitchOff)
{
    const grid_entry entries[] = {
        {"plain", "G1", nullptr, nullptr, "relay.example:443", access_packet({"ann", "bob"})},
        {"own address", "G2", "true", "jox.example", nullptr, access_packet({"cid"})},
        {"switched off", "G3", "false", nullptr, "relay.example", access_packet({"x"})},
        {"no id", nullptr, nullptr, nullptr, "relay.example", access_packet({"x"})},
        {"no address", "G5", nullptr, nullptr, nullptr, access_packet({"x"})},
        {"empty access", "G6", nullptr, nullptr, "relay.example", access_packet({})},
        {"bad access", "G7", nullptr, nullptr, "relay.example", "\x01garbage"},
        {"no access", "G8", nullptr, nullptr, "relay.example", ""},
    };
    for (const grid_entry &e : entries)
        store(xstd::system, e);

    const std::map<std::string, std::string> expected = {
        {"G1", "plain"}, {"G2", "own address"}, {"G6", "empty access"}, {"G7", "bad access"}, {"G8", "no access"}};
    EXPECT_EQ(jox_utils::list_grids(xstd::system), expected);
    for (const char *gone : {"G3", "G5", ""})
        EXPECT_EQ(jox_utils::find_grid(xstd::system, gone), "") << gone;
    EXPECT_EQ(jox_utils::find_grid(xstd::system, "G2"), "own address");
    const std::map<std::string, std::set<std::string>> access = {{"plain", {"ann", "bob"}}, {"own address", {"cid"}}};
    EXPECT_EQ(jox_utils::fill_all_access(), access);
}

TEST_F(Paths, OfEntriesSharingAGridIdTheFirstListedWins)
{
    store(xstd::system, {"one", "G1", nullptr, nullptr, "a", ""});
    store(xstd::system, {"two", "G1", nullptr, nullptr, "b", ""});
    std::vector<std::string> listed;
    xstd::list_config_keys_ex(xstd::system, "Grid", listed);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(jox_utils::find_grid(xstd::system, "G1"), listed.front());
}

TEST_F(Paths, UserLocationReadsTheSystemListInTheUserStore)
{
    // Only the system store's keys are listed; their settings come from the
    // location asked for.
    store(xstd::system, {"shared", "G1", nullptr, nullptr, "a", ""});
    store(xstd::user, {"shared", "U1", nullptr, nullptr, "b", ""});
    store(xstd::user, {"user only", "U2", nullptr, nullptr, "c", ""});
    EXPECT_EQ(jox_utils::list_grids(xstd::user), (std::map<std::string, std::string>{{"U1", "shared"}}));
}

class monitor_endpoint : public mirn::ipc {
public:
    explicit monitor_endpoint(const std::string &name) : mirn::ipc(none, name) {}
    std::string commandReceived(const std::string &request) override
    {
        std::string copy = request, word;
        mirn_packet<std::string>::pop(copy, word);
        std::lock_guard<std::mutex> l(m_mutex);
        m_words.push_back(word);
        return std::string();
    }
    std::vector<std::string> words()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_words;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_words;
};

TEST_F(Paths, MonitorRegisterRequestReachesTheListeningMonitorOnly)
{
    const unsigned long uid = ::getuid();
    mirn_test::log_capture log;
    EXPECT_FALSE(jox_utils::request_monitor_register(uid));
    EXPECT_FALSE(log.has("old monitor already running"));
    {
        auto monitor = mirn::ipc::create<monitor_endpoint>(jox_utils::monitor_pipe_name(uid));
        ASSERT_TRUE(monitor->running());
        EXPECT_TRUE(jox_utils::request_monitor_register(uid));
        EXPECT_TRUE(net_test::eventually([&] { return monitor->words() == std::vector<std::string>{"register"}; }));
        EXPECT_TRUE(log.has("old monitor already running"));
    }
    EXPECT_FALSE(jox_utils::request_monitor_register(uid));
}

// Another user takes the name of 4242's monitor first, so that the monitor
// cannot bind it (the shared folder is sticky: only root removes another
// user's file there). The service's request clears it; a file of 4242's own
// stays.
TEST_F(Paths, RootClearsAnotherUsersFileAtAMonitorsName)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give files to uids 65534 and 4242";
    const std::string name = mirn::system_path("/tmp") + "/" + jox_utils::monitor_pipe_name(4242) + ".ipc";
    std::filesystem::create_directories(mirn::system_path("/tmp"));
    const struct {
        uid_t owner;
        bool stays;
    } rows[] = {{65534, false}, {4242, true}};
    for (const auto &r : rows) {
        std::ofstream(name) << "";
        ASSERT_EQ(::chown(name.c_str(), r.owner, r.owner), 0);
        EXPECT_FALSE(jox_utils::request_monitor_register(4242)) << r.owner;
        EXPECT_EQ(std::filesystem::exists(name), r.stays) << r.owner;
        std::filesystem::remove(name);
    }
}

using FileLocker = shell_root;

TEST_F(FileLocker, FirstUserTakesTheLockAndTheLastReleasesIt)
{
    const std::string path = root + "/grant_in_progress";
    jox_utils::file_locker locker(path);
    EXPECT_FALSE(locker.holds_lock());
    locker.inc();
    locker.inc();
    EXPECT_FALSE(mirn::lock_file(path).locked());
    locker.dec();
    EXPECT_EQ(locker.users(), 1);
    EXPECT_FALSE(mirn::lock_file(path).locked());
    locker.dec();
    EXPECT_FALSE(locker.holds_lock());
    EXPECT_TRUE(mirn::lock_file(path).locked());
}

TEST_F(FileLocker, AFailedFirstIncLeavesNothingAndTheNextOneRetries)
{
    const std::string path = root + "/grant_in_progress";
    jox_utils::file_locker locker(path);
    auto other = std::make_unique<mirn::lock_file>(path);
    ASSERT_TRUE(other->locked());
    {
        mirn_test::log_capture log;
        EXPECT_THROW(locker.inc(), mirn::exception);
        EXPECT_TRUE(log.has("failed to lock file " + path));
    }
    EXPECT_EQ(locker.users(), 0);
    EXPECT_FALSE(locker.holds_lock());
    other.reset();
    locker.inc();
    EXPECT_EQ(locker.users(), 1);
    EXPECT_TRUE(locker.holds_lock());
    EXPECT_FALSE(mirn::lock_file(path).locked());
}

TEST_F(FileLocker, UsersOnManyThreadsKeepOneLockWhileAnyIsIn)
{
    const std::string path = root + "/grant_in_progress";
    jox_utils::file_locker locker(path);
    locker.inc(); // keeps it held throughout
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                locker.inc();
                locker.dec();
            }
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(locker.users(), 1);
    EXPECT_TRUE(locker.holds_lock());
    locker.dec();
    EXPECT_FALSE(locker.holds_lock());
}

TEST_F(Paths, TraceHeaderLinesComeInOrderBeforeTheFlags)
{
    mirn_test::log_capture log;
    jox_utils::dump_trace_header();
    const std::vector<std::string> lines = log.taken();
    const std::string expected[] = {"jox: --START--",
                                    "jox:   os: ",
                                    std::string("jox:   version: ") + qel_jox::jox_version(),
                                    std::string("jox:   released: ") + qel_jox::jox_release_date(),
                                    std::string("jox:   build command: ") + qel_jox::jox_build_command(),
                                    "jox:   cwd: " + mirn::get_current_dir(),
                                    "jox:   pid: " + std::to_string(::getpid())};
    size_t at = 0;
    for (const std::string &want : expected) {
        while (at < lines.size() && lines[at].find(want) == std::string::npos)
            ++at;
        ASSERT_LT(at, lines.size()) << "missing or out of order: " << want;
        ++at;
    }
    // The flags follow the header.
    bool flag_after = false;
    for (size_t i = at; i < lines.size(); ++i)
        flag_after = flag_after || lines[i].find("2017-11-02 change launchd agent start procedure") != std::string::npos;
    EXPECT_TRUE(flag_after);
}

void collect_product_row(void *context, const char *, const char *description)
{
    static_cast<std::set<std::string> *>(context)->insert(description);
}

TEST(JoxFlags, EveryFlagIsAProductRowAndOnByDefault)
{
    net_test::library();
    std::set<std::string> rows;
    qel_jox::jox_flags(&rows, &collect_product_row);
    ASSERT_EQ(qel_jox::all_flags_count, 19);
    mirn_flag_init_system();
    for (int i = 0; i < qel_jox::all_flags_count; ++i) {
        const flag::item *f = qel_jox::all_flags[i];
        EXPECT_EQ(rows.count(f->description()), 1u) << f->description();
        EXPECT_TRUE(f->enabled()) << f->description();
    }
}

using LaunchdFlag = shell_root;

TEST_F(LaunchdFlag, NeedsTheFlagAndMacOs1010)
{
    EXPECT_TRUE(qel_jox::flag_QELONDURIX_1246_change_launchd_agent_start_procedure());
    write(root + "/System/Library/CoreServices/SystemVersion.plist",
          "<plist><dict><key>ProductVersion</key><string>10.9.5</string></dict></plist>");
    EXPECT_FALSE(qel_jox::flag_QELONDURIX_1246_change_launchd_agent_start_procedure());
    std::filesystem::remove(root + "/System/Library/CoreServices/SystemVersion.plist");
    flag::item_api *record = mirn_flag_init_system()->find(qel_jox::flag_launchd_agent_start_procedure.description());
    ASSERT_NE(record, nullptr);
    record->set(false, false);
    EXPECT_FALSE(qel_jox::flag_QELONDURIX_1246_change_launchd_agent_start_procedure());
    record->set(true, false);
    EXPECT_TRUE(qel_jox::flag_QELONDURIX_1246_change_launchd_agent_start_procedure());
}

} // namespace
