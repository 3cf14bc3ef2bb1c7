// The connections registry: which grids get a connection, registering and
// unregistering, reactions to store changes, the global options, the tray
// status files read back in their readers' pop order, the remote access
// switch and the global password.
#include "ctrl_connection_support.h"

#include <qel_ondurix/connection/jox_connection_reg.h>
#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/connection/jox_status_files.h>
#include <qel_ondurix/settings/jox_grant_running.h>
#include <qel_ondurix/shell/jox_main.h>

#include <QtUtils/qtutils_timers.h>

#include <QLocale>

#include <qel_ondurix/control/jox_token.h>
#include <qel_ondurix/shell/jox_identity.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/config_store.h>
#include <support/log_capture.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/unixtime.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace ondurix_test;
using qel_jox::Connections;

// The readers' side of the tray files, from their layouts.
struct tray_element {
    std::string grid_conf;
    bool reserved, has_clients, disabled, connected, on_demand;
};
struct tray_file {
    bool all_disabled = false;
    std::vector<tray_element> connections;
};

tray_file read_tray(std::string p)
{
    tray_file out;
    unsigned long count = 0;
    mirn_packet<unsigned long>::pop(p, count);
    for (unsigned long i = 0; i < count; ++i) {
        std::string e;
        mirn_packet<std::string>::pop(p, e);
        tray_element t;
        mirn_packet<bool>::pop(e, t.on_demand);
        mirn_packet<bool>::pop(e, t.connected);
        mirn_packet<bool>::pop(e, t.disabled);
        mirn_packet<bool>::pop(e, t.has_clients);
        mirn_packet<bool>::pop(e, t.reserved);
        mirn_packet<std::string>::pop(e, t.grid_conf);
        EXPECT_TRUE(e.empty());
        out.connections.push_back(t);
    }
    mirn_packet<bool>::pop(p, out.all_disabled);
    EXPECT_TRUE(p.empty());
    return out;
}

std::string file_bytes(const std::string &path)
{
    std::string out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f)
        return "<missing>";
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    std::fclose(f);
    return out;
}

class ConnectionsTest : public qt_connection_test {
protected:
    void SetUp() override
    {
        qt_connection_test::SetUp();
        saved_watch = qel_jox::SettingsChange::g_may_watch;
        qel_jox::SettingsChange::g_may_watch = [] { return false; };
        qel_jox::g_jox_has_graphic_access = false;
        Connections::reset_hooks();
        Connections::hooks().sleep_setmode = [this](bool allow) { sleeps.push_back(allow); };
        Connections::hooks().service_update = [this](bool install) {
            std::lock_guard<std::mutex> l(updates_mutex);
            updates.push_back(install);
            return true;
        };
        Connections::hooks().enter_password = [this](const char *context, const QString &, const QString &,
                                                     QString &password, int flags, const QMap<QString, QString> &labels) {
            dialogs.push_back({context, password.toStdString(), flags, labels.value("label_p").toStdString()});
            if (!answer)
                return false;
            password = QString::fromStdString(*answer);
            return true;
        };
        qel_jox::control_rpc::g_server_mode = true;
        set_system_value("Qel Ondurix\\enabled", "true");
    }
    void TearDown() override
    {
        if (registry) {
            ASSERT_TRUE(registry->wait_switches(10000));
        }
        registry.reset();
        run_until([] { return false; }, 20);
        Connections::reset_hooks();
        qel_jox::SettingsChange::g_may_watch = saved_watch;
        qel_jox::control_rpc::g_server_mode = false;
        qt_connection_test::TearDown();
    }
    Connections &make()
    {
        registry = std::make_unique<Connections>();
        return *registry;
    }
    static void grid(const std::string &name, const std::string &grid_id, const char *enabled,
                     const qel_jox::string_set &clients)
    {
        qel_jox::connection_def def(xstd::system);
        def.init({{"grid_id", grid_id}, {"grid_conf", name}});
        def.set_grid_setting("Qel Ondurix::address", "relay.example");
        if (enabled)
            def.set_grid_setting("Qel Ondurix::enabled", enabled);
        def.save_jox_clients(clients, false);
    }
    std::vector<std::string> keys() const
    {
        std::vector<std::string> out;
        for (const QString &k : registry->connection_map().keys())
            out.push_back(k.toStdString());
        return out;
    }
    static bool merge_pending(QObject *receiver)
    {
        const auto it = QSingleShotTimerMerge::m_timers.find(receiver);
        return it != QSingleShotTimerMerge::m_timers.end() &&
               it->contains(QString::fromLatin1(SLOT(rebuild_sys_connections())));
    }
    std::string status(const std::string &name) const { return file_bytes(qel_jox::status_path(name)); }

    struct dialog {
        std::string context, initial;
        int flags;
        std::string label;
    };
    bool (*saved_watch)() = nullptr;
    std::unique_ptr<Connections> registry;
    std::vector<bool> sleeps;
    std::mutex updates_mutex;
    std::vector<bool> updates;
    std::vector<dialog> dialogs;
    std::optional<std::string> answer;
};

TEST_F(ConnectionsTest, RebuildKeepsOneConnectionPerUsableGrid)
{
    struct row {
        bool service;
        std::vector<std::string> expected;
    } rows[] = {
        {true, {"g3_granted_"}},
        {false, {"g2_no clients_", "g3_granted_"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.service);
        qel_jox::control_rpc::g_server_mode = r.service;
        grid("disabled", "g1", "false", {"op1"});
        grid("no clients", "g2", nullptr, {});
        grid("granted", "g3", "true", {"op1"});
        make().rebuild_sys_connections();
        EXPECT_EQ(keys(), r.expected);
        registry.reset();
    }
}

// A folder standing where a value's file belongs: the store reads it as
// no value.
void folder_in_place_of(const std::string &key)
{
    const std::string path = xstd::get_config_dir_ex(xstd::system, key);
    std::filesystem::remove(path);
    std::filesystem::create_directories(path);
}

TEST_F(ConnectionsTest, EachGridLeftOutIsLoggedWithItsReason)
{
    qel_jox::control_rpc::g_server_mode = true;
    grid("off", "g1", "false", {"op1"});
    grid("nobody", "g2", nullptr, {});
    grid("broken access", "g3", nullptr, {"op1"});
    folder_in_place_of("Grid\\broken access\\Qel Ondurix::access");
    grid("no id", "", nullptr, {"op1"});
    grid("broken id", "g5", nullptr, {"op1"});
    folder_in_place_of("Grid\\broken id\\grid_id");
    grid("good", "g6", nullptr, {"op1"});
    mirn_test::log_capture log;
    make().rebuild_sys_connections();
    EXPECT_EQ(keys(), (std::vector<std::string>{"g6_good_"}));
    mirn::errlog::wait_for_flush();
    const struct {
        const char *grid;
        std::string why;
    } rows[] = {
        {"off", "switched off"},
        {"nobody", "no granted clients"},
        {"broken access",
         "cannot read " + xstd::get_config_dir_ex(xstd::system, "Grid\\broken access\\Qel Ondurix::access") +
             ": not a file"},
        {"no id", "no grid id"},
        {"broken id", "cannot read " + xstd::get_config_dir_ex(xstd::system, "Grid\\broken id\\grid_id") +
                          ": not a file"},
    };
    for (const auto &r : rows)
        EXPECT_TRUE(log.has(std::string("skipping grid ") + r.grid + ": " + r.why)) << r.grid << "\n" << log.all();
    EXPECT_FALSE(log.has("skipping grid good")) << log.all();
}

TEST_F(ConnectionsTest, RebuildDropsGoneGridsAndRetriesUnregisteredOnesOnOneTimer)
{
    grid("first", "g1", nullptr, {"op1"});
    grid("second", "g2", nullptr, {"op1"});
    Connections &r = make();
    r.rebuild_sys_connections();
    ASSERT_EQ(keys(), (std::vector<std::string>{"g1_first_", "g2_second_"}));
    QPointer<qel_jox::CtrlConnection> second = r.connection_map().value("g2_second_");

    qel_jox::connection_def def(xstd::system);
    def.grid_conf = "second";
    def.set_grid_setting("Qel Ondurix::enabled", "false");
    grid("later", "", nullptr, {"op1"});
    grid("later too", "", nullptr, {"op1"});
    r.rebuild_sys_connections();
    EXPECT_EQ(keys(), (std::vector<std::string>{"g1_first_"}));
    ASSERT_TRUE(run_until([&] { return second.isNull(); }, 5000));
    // Both grids without an id wait on the same merged call.
    EXPECT_TRUE(merge_pending(&r));
    EXPECT_EQ(QSingleShotTimerMerge::m_timers.value(&r).size(), 1);
}

TEST_F(ConnectionsTest, UnregisteringUnderAnotherConnectionsKeyLeavesTheMap)
{
    grid("first", "g1", nullptr, {"op1"});
    Connections &r = make();
    r.rebuild_sys_connections();
    qel_jox::CtrlConnection *held = r.connection_map().value("g1_first_");
    ASSERT_NE(held, nullptr);
    qel_jox::connection_def def(xstd::system);
    def.grid_conf = "first";
    registry_recorder other;
    qel_jox::CtrlConnection stranger(&other, def);
    mirn_test::log_capture log;
    r.register_connection(&stranger, false);
    EXPECT_EQ(r.connection_map().value("g1_first_").data(), held);
    EXPECT_TRUE(log.has("trying to unregister connection that is not my"));
    r.register_connection(held, false);
    EXPECT_TRUE(r.connection_map().isEmpty());
}

TEST_F(ConnectionsTest, AChangedOnDemandOptionDropsEveryConnectionAndRebuildsLater)
{
    grid("first", "g1", nullptr, {"op1"});
    Connections &r = make();
    r.update_global_options();
    r.rebuild_sys_connections();
    ASSERT_EQ(keys().size(), 1u);
    set_system_value("Qel Ondurix\\show_tray", "false");
    r.changed_all_settings(long(xstd::system), "Qel Ondurix");
    EXPECT_EQ(keys().size(), 1u) << "an option other than on demand keeps the connections";
    EXPECT_FALSE(merge_pending(&r));
    set_system_value("Qel Ondurix\\use_on_demand", "false");
    r.changed_all_settings(long(xstd::system), "Qel Ondurix");
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(merge_pending(&r));
}

TEST_F(ConnectionsTest, SleepFollowsTheOptionOrTheServers)
{
    struct row {
        const char *value;
        const char *server_says;
        bool allow;
    } rows[] = {
        {"true", "0", true}, {"false", "1", false}, {"", nullptr, true}, {"", "0", false}, {"servers", "1", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.value) + "/" + (r.server_says ? r.server_says : "none"));
        sleeps.clear();
        xstd::delete_config_storage(xstd::system, "Grid");
        if (r.server_says) {
            grid("first", "g1", nullptr, {"op1"});
            qel_jox::connection_def def(xstd::system);
            def.grid_conf = "first";
            def.set_grid_setting_map("Qel Ondurix::srv_settings", {{"allow_sleep", r.server_says}});
        }
        set_system_value("Qel Ondurix\\allow_sleep", r.value);
        make().update_global_options();
        EXPECT_EQ(sleeps, std::vector<bool>{r.allow});
        registry.reset();
    }
}

TEST_F(ConnectionsTest, TrayStatusIsWrittenFirstAndThenOnlyOnChange)
{
    set_system_value("Qel Ondurix\\show_tray", "false");
    Connections &r = make();
    r.update_global_options();
    std::string expected;
    mirn_packet<int>::push(expected, int(::getpid()));
    expected += "F";
    EXPECT_EQ(status("tray_status"), expected);
    std::filesystem::remove(qel_jox::status_path("tray_status"));
    r.update_global_options();
    EXPECT_EQ(status("tray_status"), "<missing>");
    set_system_value("Qel Ondurix\\show_tray", "true");
    r.update_global_options();
    EXPECT_EQ(status("tray_status").back(), 'T');
}

TEST_F(ConnectionsTest, TrayFileWithoutConnectionsSaysAllIsOff)
{
    make().notify_jox_status();
    EXPECT_EQ(status("tray"), std::string("T\0", 2));
    const tray_file t = read_tray(status("tray"));
    EXPECT_TRUE(t.all_disabled);
    EXPECT_TRUE(t.connections.empty());
}

TEST_F(ConnectionsTest, TrayFileDescribesEachConnectionAndIsRewrittenOnlyOnChange)
{
    grid("first", "g1", nullptr, {"op1"});
    grid("second", "g2", nullptr, {"op2"});
    Connections &r = make();
    r.ok_to_run();
    r.rebuild_sys_connections();
    ASSERT_TRUE(run_until([&] { return started.size() == 2; }, 5000));
    // One of the two links comes up.
    test_connection *up = started[0];
    up->online = true;
    const std::string up_grid = up->definition.grid_conf;
    Q_EMIT r.connection_map().value(QString::fromStdString("g" + std::string(up_grid == "first" ? "1" : "2") +
                                                           "_" + up_grid + "_"))
        ->sig_notifyStatus();
    ASSERT_TRUE(run_until(
        [&] {
            try {
                const tray_file t = read_tray(status("tray"));
                return t.connections.size() == 2 &&
                       (t.connections[0].connected || t.connections[1].connected);
            } catch (...) {
                return false;
            }
        },
        5000));
    const tray_file t = read_tray(status("tray"));
    EXPECT_FALSE(t.all_disabled);
    for (const tray_element &e : t.connections) {
        SCOPED_TRACE(e.grid_conf);
        EXPECT_FALSE(e.reserved);
        EXPECT_TRUE(e.has_clients);
        EXPECT_FALSE(e.disabled);
        EXPECT_EQ(e.connected, e.grid_conf == up_grid);
    }
    std::filesystem::remove(qel_jox::status_path("tray"));
    r.notify_jox_status();
    EXPECT_EQ(status("tray"), "<missing>") << "the same content is not written again";
    set_system_value("Qel Ondurix\\enabled", "false");
    r.notify_jox_status();
    EXPECT_TRUE(read_tray(status("tray")).all_disabled);
}

TEST(StatusFiles, RecordsHaveTheirReadersLayout)
{
    EXPECT_EQ(qel_jox::tray_connections_record(true, {}), std::string("T\0", 2));
    EXPECT_EQ(qel_jox::tray_options_record(0x1234, true), std::string("\x34\x12\x02T"));
    qel_jox::tray_connection c{"grid", true, false, true, false};
    EXPECT_EQ(qel_jox::tray_connection_packet(c), std::string("grid\x04\x01" "FTFTF"));
    const tray_file t = read_tray(qel_jox::tray_connections_record(false, {c, {"b", false, true, false, true}}));
    ASSERT_EQ(t.connections.size(), 2u);
    EXPECT_EQ(t.connections[0].grid_conf, "grid");
    EXPECT_TRUE(t.connections[0].connected);
    EXPECT_EQ(t.connections[1].grid_conf, "b");
    EXPECT_TRUE(t.connections[1].disabled);
    EXPECT_TRUE(t.connections[1].on_demand);
}

class StatusFilesTest : public store_root_test {};

TEST_F(StatusFilesTest, ReplacementIsAtomicOwnedAndNeverFollowsALink)
{
    ASSERT_TRUE(qel_jox::update_change("overview"));
    struct stat dir {};
    ASSERT_EQ(::stat(qel_jox::status_path().c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 07777, 01777u);
    const std::string digits = file_bytes(qel_jox::status_path("overview"));
    EXPECT_FALSE(digits.empty());
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);

    const std::string victim = root + "/victim";
    { FILE *f = std::fopen(victim.c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
    ASSERT_EQ(::symlink(victim.c_str(), qel_jox::status_path("tray").c_str()), 0);
    ASSERT_TRUE(qel_jox::replace_status_file("tray", "new bytes"));
    EXPECT_EQ(file_bytes(victim), "keep");
    struct stat st {};
    ASSERT_EQ(::lstat(qel_jox::status_path("tray").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(file_bytes(qel_jox::status_path("tray")), "new bytes");
    int entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(qel_jox::status_path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2) << "no temporary file is left behind";

    for (const char *bad : {"", "..", "a/b", "../x", "line\nbreak"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(qel_jox::update_change(bad));
    }
}

TEST_F(StatusFilesTest, NamesPlantedInTheDirectoryDoNotStopTheReplacement)
{
    // Another user plants links under every temporary name a writer of this
    // process could be expected to pick.
    ASSERT_TRUE(qel_jox::make_status_dir());
    const std::string victim = root + "/victim";
    { FILE *f = std::fopen(victim.c_str(), "w"); std::fputs("keep", f); std::fclose(f); }
    for (int n = 0; n < 256; ++n) {
        const std::string planted = qel_jox::status_path(".tray." + std::to_string(::getpid()) + "." + std::to_string(n));
        ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
    }
    ASSERT_TRUE(qel_jox::replace_status_file("tray", "bytes"));
    EXPECT_EQ(file_bytes(qel_jox::status_path("tray")), "bytes");
    EXPECT_EQ(file_bytes(victim), "keep");
}

TEST_F(StatusFilesTest, AStatusFolderAnotherUserMadeFirstIsNotUsed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root, to give the folder to uid 65534";
    const std::string dir = qel_jox::status_path();
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    EXPECT_FALSE(qel_jox::make_status_dir());
    EXPECT_FALSE(qel_jox::replace_status_file("tray", "bytes"));
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << "nothing of root's in the other user's folder";
    // Root's own folder with another mode is made the shared sticky one.
    ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
    ASSERT_TRUE(qel_jox::make_status_dir());
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    EXPECT_TRUE(qel_jox::replace_status_file("tray", "bytes"));
}

TEST_F(ConnectionsTest, SwitchesRunOneAtATimeInRequestOrder)
{
    Connections &r = make();
    const std::vector<bool> asked{true, false, true, false, false, true, false, true};
    for (bool b : asked)
        r.set_jox_status(b);
    ASSERT_TRUE(r.wait_switches(10000));
    {
        std::lock_guard<std::mutex> l(updates_mutex);
        EXPECT_EQ(updates, asked);
    }
    EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\enabled"), "true");
    EXPECT_FALSE(r.is_disabled());
    EXPECT_NE(status("overview"), "<missing>");
    EXPECT_FALSE(xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\changed").empty());
}

TEST_F(ConnectionsTest, EnablingAsksForAPasswordOnlyWhenNoneIsStored)
{
    Connections &r = make();
    answer = "first secret";
    r.enable_jox();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].context, "Access Password");
    EXPECT_EQ(dialogs[0].flags, 1 | 2 | 8);
    EXPECT_EQ(dialogs[0].initial, "");
    const std::string key_path = xstd::get_config_dir_ex(xstd::system, "Qel Ondurix\\password");
    EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\password"), mirn::get_md5("first secret"));
    struct stat st {};
    ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    r.enable_jox();
    EXPECT_EQ(dialogs.size(), 1u) << "a stored password asks for nothing";

    // Accepting with the placeholder left in place keeps the old password.
    answer = Connections::password_placeholder;
    r.change_jox_password();
    ASSERT_EQ(dialogs.size(), 2u);
    EXPECT_EQ(dialogs[1].initial, Connections::password_placeholder);
    EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\password"), mirn::get_md5("first secret"));
    answer.reset();
    r.change_jox_password();
    EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\password"), mirn::get_md5("first secret"));
}

TEST_F(ConnectionsTest, GlobalPasswordCheck)
{
    struct row {
        const char *name;
        const char *global_protect;
        bool conf_protect;
        const char *stored;
        QStringList words;
        std::optional<std::string> answer;
        bool allowed;
        size_t dialogs;
    } rows[] = {
        {"protection off", "false", false, "Zq9-secret", {}, std::nullopt, true, 0},
        {"no password stored", "true", false, nullptr, {}, std::nullopt, true, 0},
        {"manage_password right", "true", false, "Zq9-secret", {"manage_password", "Zq9-secret"}, std::nullopt, true, 0},
        {"server asks, word right", "", true, "Zq9-secret", {"manage_password", "Zq9-secret"}, std::nullopt, true, 0},
        {"last word ignored", "true", false, "Zq9-secret", {"x", "manage_password"}, std::string("Zq9-secret"), true, 1},
        {"only the first tried", "true", false, "Zq9-secret", {"manage_password", "no", "manage_password", "Zq9-secret"},
         std::nullopt, false, 1},
        {"dialog wrong", "true", false, "Zq9-secret", {}, std::string("nope"), false, 1},
        {"dialog right", "true", false, "Zq9-secret", {}, std::string("Zq9-secret"), true, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        dialogs.clear();
        answer = r.answer;
        xstd::delete_config_storage(xstd::system, "Grid");
        if (r.conf_protect) {
            grid("first", "g1", nullptr, {"op1"});
            qel_jox::connection_def def(xstd::system);
            def.grid_conf = "first";
            def.set_grid_setting_map("Qel Ondurix::srv_settings", {{"conf_protect", "1"}});
        }
        set_system_value("Qel Ondurix\\global_protect", r.global_protect);
        if (r.stored)
            xstd::set_config_secret_ex(xstd::system, "Qel Ondurix\\password", mirn::get_md5(r.stored));
        else
            xstd::delete_config_storage(xstd::system, "Qel Ondurix\\password");
        mirn_test::log_capture log;
        EXPECT_EQ(make().check_global_password(r.words), r.allowed);
        ASSERT_EQ(dialogs.size(), r.dialogs);
        if (r.dialogs) {
            EXPECT_EQ(dialogs[0].context, "Manage Password");
            EXPECT_EQ(dialogs[0].flags, 1);
            EXPECT_EQ(dialogs[0].label, "Global &Password");
        }
        for (const std::string &line : log.taken())
            EXPECT_EQ(line.find("Zq9"), std::string::npos) << line;
        registry.reset();
    }
}

// The lists a connection receives and the grant tasks it carries out.
class ConnectionListsTest : public ConnectionsTest {
protected:
    void SetUp() override
    {
        ConnectionsTest::SetUp();
        qel_jox::CtrlConnection::hooks().now_s = [this] { return clock_s; };
        qel_jox::CtrlConnection::hooks().silent_run = [this] { return silent; };
        qel_jox::CtrlConnection::hooks().quit = [this] { ++quits; };
        qel_jox::CtrlConnection::hooks().exit_now = [this](int code) { exits.push_back(code); };
        qel_jox::CtrlConnection::hooks().pause = [this](int ms) { pauses.push_back(ms); };
        saved_overview = jox_main::hooks().start_overview;
        jox_main::hooks().start_overview = [this] { ++overviews; };
        qel_jox::GlobalGrantRunning::reset();
        qel_jox::GlobalGrantRunning::hooks().show = [this](bool focusable) { window.push_back(focusable ? "show focusable" : "show"); };
        qel_jox::GlobalGrantRunning::hooks().remove = [this] { window.push_back("remove"); };
        qel_jox::GlobalGrantRunning::hooks().set_form = [this](bool focusable) { window.push_back(focusable ? "focusable" : "unfocused"); };
        for (const char *name : {"2017-08-09 rebuild connections on cli list empty", "2018-07-04 accept tags from cmd line"}) {
            flag::item_api *f = mirn_flag_init_system()->find(name);
            ASSERT_NE(f, nullptr) << name;
            EXPECT_TRUE(f->enabled()) << name << " is on by default";
            flags.push_back(f);
        }
    }
    void TearDown() override
    {
        for (flag::item_api *f : flags)
            f->set(true, false);
        jox_main::hooks().start_overview = saved_overview;
        qel_jox::g_start_overview = false;
        qel_jox::GlobalGrantRunning::reset();
        ConnectionsTest::TearDown();
    }
    // The granted grid's live connection, its control RPC registered.
    qel_jox::CtrlConnection *granted(bool service)
    {
        qel_jox::control_rpc::g_server_mode = service;
        grid("granted", "g3", nullptr, {"op1"});
        Connections &r = make();
        r.rebuild_sys_connections();
        qel_jox::CtrlConnection *c = r.connection_map().value("g3_granted_");
        if (c && run_until([&] { return !started.empty(); }, 5000))
            QMetaObject::invokeMethod(c, "on_rpc_registered", Qt::DirectConnection, Q_ARG(bool, false));
        return c;
    }
    std::vector<flag::item_api *> flags;
    int64_t clock_s = 1000;
    bool silent = false;
    int quits = 0;
    std::vector<int> exits;
    std::vector<int> pauses;
    int overviews = 0;
    std::function<void()> saved_overview;
    std::vector<std::string> window;
};

TEST_F(ConnectionListsTest, AnEmptyClientListInTheServiceDropsTheConnection)
{
    struct row {
        bool flag, local_grants, rebuild;
    } rows[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.flag) + std::to_string(r.local_grants));
        flags[0]->set(r.flag, false);
        QPointer<qel_jox::CtrlConnection> c = granted(true);
        ASSERT_FALSE(c.isNull());
        if (!r.local_grants) {
            qel_jox::connection_def def(xstd::system);
            def.grid_conf = "granted";
            def.save_jox_clients({}, false);
        }
        c->on_rpc_update_cli_list({});
        EXPECT_EQ(merge_pending(registry.get()), r.rebuild);
        ASSERT_TRUE(run_until([&] { return c.isNull(); }, 5000));
        registry.reset();
        xstd::delete_config_storage(xstd::system, "Grid");
    }
}

TEST_F(ConnectionListsTest, ClientListFillsTheTableAndIsStoredWithinTheRefreshWindow)
{
    qel_jox::CtrlConnection *c = granted(true);
    ASSERT_NE(c, nullptr);
    // The stored list came from an older version: no "user", no "fullname".
    qel_jox::connection_def def(xstd::system);
    def.grid_conf = "granted";
    std::string old;
    mirn_packet<qel_jox::map_list>::push(old, qel_jox::map_list{{{"co_id", "op1"}}});
    def.set_grid_setting("Qel Ondurix::connections", old);
    EXPECT_TRUE(c->should_update_connections());
    clock_s += 10;
    c->on_rpc_update_cli_list({{{"co_id", "op1"}, {"name", "Bob"}, {"description", ""}, {"user", "bob"}},
                               {{"co_id", "op1"}, {"name", "Bob"}, {"description", "later"}}});
    EXPECT_EQ(qel_jox::GrantedConn::get(c->definition(), "op1").info["description"], "later");
    qel_jox::map_list stored;
    std::string packed = def.get_grid_setting("Qel Ondurix::connections");
    mirn_packet<qel_jox::map_list>::pop(packed, stored);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].at("user"), "bob");
    EXPECT_EQ(stored[0].size(), 7u) << "every record key is stored, missing ones empty";

    c->on_rpc_update_cli_list({{{"co_id", "op2"}, {"name", "Bob"}}});
    EXPECT_EQ(qel_jox::GrantedConn::get(c->definition(), "op2").info["description"], "Bob");
    packed = def.get_grid_setting("Qel Ondurix::connections");
    mirn_packet<qel_jox::map_list>::pop(packed, stored);
    EXPECT_EQ(stored.size(), 2u) << "outside the refresh window nothing is stored";
    EXPECT_FALSE(c->should_update_connections());
}

TEST_F(ConnectionListsTest, RefreshWindowClosesAfterThirtySeconds)
{
    // Registration asks first: no list is stored, so the window opens then.
    clock_s = 2000;
    qel_jox::CtrlConnection *c = granted(true);
    ASSERT_NE(c, nullptr);
    clock_s = 2030;
    EXPECT_TRUE(c->should_update_connections());
    clock_s = 2031;
    EXPECT_FALSE(c->should_update_connections());
    clock_s = 2032;
    EXPECT_FALSE(c->should_update_connections());
}

TEST_F(ConnectionListsTest, RegistrationSendsTheAdminTasksWithPlaceholdersFilled)
{
    for (bool tags : {true, false}) {
        SCOPED_TRACE(tags);
        flags[1]->set(tags, false);
        started.clear();
        qel_jox::control_rpc::g_server_mode = false;
        grid("granted", "g3", nullptr, {"op1"});
        Connections &r = make();
        r.clean_set.insert("granted");
        r.pending_removals["granted"] = {"op9"};
        qel_jox::grant_definition g;
        g.token = "tok";
        g.description = "seen at $[nifs] as $[name], $[not collected]";
        g.tags = {"a", "b"};
        g.options = {{"opt", "1"}};
        r.pending_grants["g3"]["tok"] = g;
        r.rebuild_sys_connections();
        qel_jox::CtrlConnection *c = r.connection_map().value("g3_granted_");
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(run_until([&] { return !started.empty(); }, 5000));
        EXPECT_FALSE(c->check_admin_tasks()) << "nothing goes out before registration";
        QMetaObject::invokeMethod(c, "on_rpc_registered", Qt::DirectConnection, Q_ARG(bool, false));
        const std::vector<std::string> sent = last()->sent();
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "update_grant_list"), 1);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "remove_grant_list"), 1);
        EXPECT_TRUE(r.pending_grants["g3"]["tok"].sent);
        const auto frames = last()->raw_frames();
        std::string all;
        for (const std::string &f : frames)
            all += f;
        std::map<std::string, std::string> info;
        jox_utils::get_computer_info(info);
        if (tags) {
            EXPECT_NE(all.find("as " + info["name"] + ", $[not collected]"), std::string::npos);
            EXPECT_EQ(all.find("$[nifs]"), std::string::npos);
            EXPECT_EQ(all.find("opt"), std::string::npos);
        } else {
            EXPECT_NE(all.find("opt"), std::string::npos);
            EXPECT_EQ(all.find("seen at"), std::string::npos);
        }
        // A second registration does not send the grant again.
        QMetaObject::invokeMethod(c, "on_rpc_registered", Qt::DirectConnection, Q_ARG(bool, false));
        EXPECT_EQ(last()->raw_frames().size(), frames.size() + 2) << "only clean and removal again";
        registry.reset();
        xstd::delete_config_storage(xstd::system, "Grid");
    }
}

TEST_F(ConnectionListsTest, AConfirmedGrantStoresTheVerifierAndTheClientRecord)
{
    qel_jox::CtrlConnection *c = granted(false);
    ASSERT_NE(c, nullptr);
    qel_jox::grant_definition g;
    g.token = " " + jox::encode_token_data({{"u", "anna"}, {"f", "Anna A"}, {"gid", "g3"}}) + " ";
    g.password = "grant secret";
    g.description = "desk";
    registry->pending_grants["g3"]["t"] = g;
    mirn_test::log_capture log;
    c->on_rpc_clear_admin_tasks(true, "newclient");
    EXPECT_TRUE(registry->pending_grants.empty());
    EXPECT_EQ(c->definition().get_jox_client_option("newclient", "chmd5_conn"), mirn::get_md5("grant secret"));
    const std::string verifier = xstd::get_config_dir_ex(
        xstd::system, c->definition().get_grid_conf() + "\\" + qel_jox::connection_def::client_option("newclient", "chmd5_conn"));
    struct stat st {};
    ASSERT_EQ(::stat(verifier.c_str(), &st), 0) << verifier;
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    qel_jox::map_list stored;
    std::string packed = c->definition().get_grid_setting("Qel Ondurix::connections");
    mirn_packet<qel_jox::map_list>::pop(packed, stored);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].at("co_id"), "newclient");
    EXPECT_EQ(stored[0].at("description"), "desk");
    EXPECT_EQ(stored[0].at("user"), "anna");
    EXPECT_EQ(stored[0].at("fullname"), "Anna A");
    EXPECT_EQ(c->definition().get_grid_setting("Qel Ondurix::check"), "_");
    for (const std::string &line : log.taken())
        EXPECT_EQ(line.find("grant secret"), std::string::npos) << line;
    EXPECT_TRUE(exits.empty());
    EXPECT_EQ(quits, 0);
}

TEST_F(ConnectionListsTest, SilentRunsEndWhenTheLastTaskIsConfirmed)
{
    struct row {
        bool add;
        std::vector<int> exits;
        int quits;
        bool overview;
        std::vector<int> pauses;
    } rows[] = {{false, {64}, 0, true, {100, 10}}, {true, {}, 1, false, {100}}, {true, {}, 1, true, {100}}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.add) + std::to_string(r.overview));
        exits.clear();
        quits = 0;
        pauses.clear();
        overviews = 0;
        qel_jox::g_start_overview = r.overview;
        silent = true;
        qel_jox::CtrlConnection *c = granted(false);
        ASSERT_NE(c, nullptr);
        qel_jox::grant_definition g;
        g.silent = true;
        registry->pending_grants["g3"]["t"] = g;
        c->on_rpc_clear_admin_tasks(r.add, "");
        EXPECT_EQ(exits, r.exits);
        EXPECT_EQ(quits, r.quits);
        EXPECT_EQ(overviews, r.overview ? 1 : 0) << "the overview follows only when it is asked for";
        EXPECT_EQ(pauses, r.pauses);
        registry.reset();
        xstd::delete_config_storage(xstd::system, "Grid");
    }
}

TEST_F(ConnectionListsTest, ASilentCleanRunQuitsOnceTheServerListsNoClient)
{
    silent = true;
    qel_jox::CtrlConnection *c = granted(false);
    ASSERT_NE(c, nullptr);
    registry->clean_set.insert("granted");
    c->on_rpc_update_cli_list({{{"co_id", "op1"}}});
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(registry->clean_set.size(), 1u);
    c->on_rpc_update_cli_list({});
    EXPECT_EQ(quits, 1);
    EXPECT_TRUE(registry->clean_set.empty());
    EXPECT_FALSE(qel_jox::connection_def(c->definition()).exists()) << "the grid is removed";
}

TEST_F(ConnectionListsTest, ComputerAndTokenListsOfAUserAccount)
{
    qel_jox::control_rpc::g_server_mode = false;
    registry_recorder owner;
    qel_jox::connection_def def = stored_def("Account", xstd::user);
    qel_jox::CtrlConnection c(&owner, def);
    int srv_signals = 0;
    QObject::connect(&c, &qel_jox::CtrlConnection::sig_changedSrvConnections, [&] { ++srv_signals; });
    c.on_rpc_update_srv_list({{{"co_id", "pc1"}, {"del", "1"}}, {{"co_id", "pc2"}, {"name", "Two"}}});
    EXPECT_EQ(srv_signals, 1);
    EXPECT_TRUE(qel_jox::GrantedConn::get(def, "pc1").co_id.empty());
    EXPECT_EQ(qel_jox::GrantedConn::get(def, "pc2").info["description"], "Two");
    xstd::set_config_string_ex(xstd::user, def.get_user_conf() + "\\username", "anna", xstd::file);
    EXPECT_EQ(c.get_setting("username").toStdString(), "anna");
    EXPECT_TRUE(c.get_setting("other").isEmpty());
    c.connect();
    ASSERT_NE(last(), nullptr);
    c.on_rpc_update_token_list({{{"token", "t1"}}, {{"token", ""}}});
    EXPECT_EQ(c.tokens(), (std::set<QString>{"t1"}));
    EXPECT_TRUE(last()->sent().empty());
    c.on_rpc_update_token_list({});
    EXPECT_EQ(last()->sent(), std::vector<std::string>{"request_new"});
}

TEST_F(ConnectionListsTest, AnIconWithoutAFileNameTouchesNothing)
{
    // A program description names no icon file, whatever its fields say,
    // so no delivered icon is written anywhere.
    struct row {
        std::map<std::string, std::string> info;
        std::string data;
    } rows[] = {
        {{{"name", "Viewer"}, {"icon", "viewer.png"}, {"file_name", "viewer.png"}, {"co_id", "42"}}, "png bytes"},
        {{{"name", "../../etc/passwd"}, {"icon", "../x.png"}}, "png bytes"},
        {{{"icon", "viewer.png"}}, ""},
    };
    qel_jox::CtrlConnection *c = granted(false);
    ASSERT_NE(c, nullptr);
    for (const row &r : rows) {
        SCOPED_TRACE(r.info.begin()->second);
        mirn_test::log_capture log;
        c->dumpIconFile(r.info, r.data);
        EXPECT_TRUE(log.has("empty icon"));
        EXPECT_FALSE(log.has("saving icon file"));
        EXPECT_FALSE(std::filesystem::exists(qel_jox::CtrlConnection::icon_folder()));
    }
}

} // namespace

namespace {

TEST_F(ConnectionListsTest, TheGrantWindowFollowsTheLinkAndGoesWithTheLastGrant)
{
    qel_jox::CtrlConnection *c = granted(false);
    ASSERT_NE(c, nullptr);
    qel_jox::GlobalGrantRunning::running(true);
    qel_jox::GlobalGrantRunning::running(true);
    EXPECT_EQ(qel_jox::GlobalGrantRunning::count(), 2);
    c->on_rpc_connected();
    c->on_rpc_broken();
    registry->pending_grants["g3"]["t"] = qel_jox::grant_definition{};
    registry->pending_grants["other grid"]["t"] = qel_jox::grant_definition{};
    c->on_rpc_clear_admin_tasks(true, "");
    EXPECT_TRUE(qel_jox::GlobalGrantRunning::shown()) << "a grant of another grid still runs";
    registry->pending_grants.clear();
    c->on_rpc_clear_admin_tasks(true, "");
    EXPECT_EQ(window, (std::vector<std::string>{"show", "focusable", "unfocused", "remove"}));
    EXPECT_EQ(qel_jox::GlobalGrantRunning::count(), 0);
}

TEST_F(ConnectionsTest, ConnectingWaitsOnDemandOnlyWhileTheRegistrysOptionIsOn)
{
    struct row {
        const char *use_on_demand;
        size_t connects;
    } rows[] = {{"", 0}, {"true", 0}, {"false", 1}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.use_on_demand);
        grid("first", "g1", nullptr, {"op1"});
        set_system_value("Qel Ondurix\\use_on_demand", r.use_on_demand);
        Connections &reg = make();
        reg.update_global_options();
        reg.rebuild_sys_connections();
        qel_jox::CtrlConnection *c = reg.connection_map().value("g1_first_");
        ASSERT_NE(c, nullptr);
        // The first link goes up while the listener's first hold lasts.
        ASSERT_TRUE(run_until([&] { return !started.empty(); }, 5000));
        ASSERT_TRUE(c->on_demand);
        c->on_demand->enable_on_demand();
        c->on_rpc_on_demand_connect(false);
        started.clear();
        mirn_test::log_capture log;
        c->connect();
        EXPECT_EQ(started.size(), r.connects);
        EXPECT_EQ(log.has("on demand enabled - not connecting"), r.connects == 0);
        registry.reset();
        run_until([] { return false; }, 20);
        xstd::delete_config_storage(xstd::system, "Grid");
    }
}

TEST(ClientListTimes, NeverTodayOrTheDate)
{
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const QDateTime now(QDate(2024, 3, 5), QTime(12, 0));
    const auto at = [](int day, int hour, int minute) {
        return QString::number(QDateTime(QDate(2024, 3, day), QTime(hour, minute)).toSecsSinceEpoch());
    };
    struct row {
        QString seconds;
        std::string shown;
    } rows[] = {
        {"", "never"},
        {at(5, 8, 30), "8:30 AM"},
        {at(4, 23, 59), "3/4/24 11:59 PM"},
        {at(6, 0, 1), "3/6/24 12:01 AM"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.shown);
        EXPECT_EQ(qel_jox::to_timestamp(r.seconds, now).toStdString(), r.shown);
    }
    QLocale::setDefault(saved);
}

TEST_F(ConnectionListsTest, TheTableReadsBackForTheWindowsInUtf8)
{
    qel_jox::CtrlConnection *c = granted(true);
    ASSERT_NE(c, nullptr);
    c->on_rpc_update_cli_list({{{"co_id", "zoë"}, {"name", "Zoë Ö"}, {"user", "zoe"}}});
    const QMap<QString, QString> info = qel_jox::GrantedConn::get_qt(c->definition(), QString::fromUtf8("zoë"));
    EXPECT_EQ(info.value("description"), QString::fromUtf8("Zoë Ö"));
    EXPECT_EQ(info.value("user"), "zoe");
    EXPECT_TRUE(qel_jox::GrantedConn::get_qt(c->definition(), "nobody").isEmpty());
}

} // namespace
