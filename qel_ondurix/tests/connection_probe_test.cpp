// The two probe connections: the connection test through the record
// "Qel Ondurix\test" (request, running, result, display) and the address
// check with its accept and refuse table, on test connections that record
// what they send.
#include "ctrl_connection_support.h"

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>

#include <QPointer>

#include <sys/stat.h>

#include <filesystem>
#include <memory>

namespace {

using namespace ondurix_test;
using qel_jox::check_server_address;
using qel_jox::CtrlConnection;
using qel_jox::test_server_connection;
using maps = std::vector<std::map<std::string, std::string>>;

template <class C>
std::string packed(const C &value)
{
    std::string out;
    mirn_packet<C>::push(out, value);
    return out;
}

std::vector<std::string> unpacked(const std::string &text)
{
    std::string work = text;
    std::vector<std::string> out;
    mirn_packet<std::vector<std::string>>::pop(work, out);
    return out;
}

class ConnectionProbe : public qt_connection_test {
protected:
    void SetUp() override
    {
        qt_connection_test::SetUp();
        qel_jox::control_rpc::g_server_mode = true;
        owner = std::make_unique<QObject>();
    }
    void TearDown() override
    {
        owner.reset();
        qt_connection_test::TearDown();
    }
    std::string record() { return system_value("Qel Ondurix\\test"); }
    // Runs the event loop until the object is gone.
    static bool gone(QPointer<QObject> &p) { return run_until([&] { return p.isNull(); }, 5000); }
    std::string request(const std::map<std::string, std::string> &options)
    {
        return packed(std::map<std::string, std::string>{
            {"server", "relay.example:443"}, {"grid_id", "G1"}, {"grid_conf", "Grid One"}, {"options", packed(options)}});
    }

    std::unique_ptr<QObject> owner;
};

TEST_F(ConnectionProbe, TheTestButtonAsksOnlyWhenTheInstallationNamesAServer)
{
    struct row {
        const char *ini;
        bool asks;
    } rows[] = {
        {"[QelOndurix]\nserver=relay.example:443\ngrid_id=G1\ngrid_conf=Grid One\n", true},
        {"[QelOndurix]\nserver=\ngrid_id=G1\ngrid_conf=Grid One\n", false},
        {"[Other]\nserver=relay.example:443\n", false},
        {nullptr, false},
    };
    for (const row &r : rows) {
        set_system_value("Qel Ondurix\\test", "");
        std::filesystem::remove(install + "/DefaultConfiguration.ini");
        if (r.ini)
            write(install + "/DefaultConfiguration.ini", r.ini);
        ::umask(022);
        CtrlConnection::test_connection_start({{"proxy", "p.example:3128"}, {"noreadopt", "false"}});
        const std::string now = record();
        if (!r.asks) {
            EXPECT_EQ(now, "") << (r.ini ? r.ini : "no file");
            continue;
        }
        ASSERT_EQ(now.rfind("start:", 0), 0u) << now;
        // The request holds the connect options, passwords too: the owner's alone.
        struct stat st {};
        ASSERT_EQ(::stat(xstd::get_config_dir_ex(xstd::system, "Qel Ondurix\\test").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        std::string work = now.substr(6);
        std::map<std::string, std::string> got, options;
        mirn_packet<std::map<std::string, std::string>>::pop(work, got);
        EXPECT_EQ(got["server"], "relay.example:443");
        EXPECT_EQ(got["grid_id"], "G1");
        EXPECT_EQ(got["grid_conf"], "Grid One");
        std::string o = got["options"];
        mirn_packet<std::map<std::string, std::string>>::pop(o, options);
        EXPECT_EQ(options, (std::map<std::string, std::string>{{"proxy", "p.example:3128"}, {"noreadopt", "true"}}));
    }
}

TEST_F(ConnectionProbe, TheTestProbeRunsOnItsOwnInMemoryDefinition)
{
    set_system_value("Qel Ondurix\\test", "start:" + request({{"noreadopt", "true"}, {"proxy_password", "s3cret"}}));
    mirn_test::log_capture log;
    CtrlConnection::test_connection_check(owner.get());
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(record().rfind("running:", 0), 0u) << record();
    EXPECT_GT(std::stoll(record().substr(8)), 0);
    const qel_jox::connection_def &d = last()->definition;
    EXPECT_EQ(d.grid_conf, "__test_server_connection__");
    EXPECT_EQ(d.location, xstd::system);
    EXPECT_EQ(d.temporary, 1);
    const std::string grid = "Grid\\__test_server_connection__\\";
    for (const auto &[name, value] : std::map<std::string, std::string>{
             {"__append__server__", "test_"},
             {"Qel Ondurix::address", "relay.example:443"},
             {"Qel Ondurix::connect_options", packed(std::map<std::string, std::string>{
                                                  {"noreadopt", "true"}, {"proxy_password", "s3cret"}})}}) {
        xstd::StorageType type = xstd::file;
        EXPECT_EQ(xstd::get_config_string_ex(xstd::system, grid + name, &type), value) << name;
        EXPECT_EQ(type, xstd::memory) << name;
    }
    EXPECT_TRUE(log.has("test server connection relay.example:443"));
    for (const std::string &line : log.taken())
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// The probe is made from a Qt slot: a test record it cannot write is only
// logged, and the test runs.
TEST_F(ConnectionProbe, ARecordThatCannotBeWrittenStillRunsTheTest)
{
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\test", "start:" + request({{"noreadopt", "true"}}),
                               xstd::memory);
    // A folder where the record's file goes: no file can replace it.
    std::filesystem::create_directories(xstd::get_config_dir_ex(xstd::system, "Qel Ondurix\\test") + "/x");
    mirn_test::log_capture log;
    EXPECT_NO_THROW(CtrlConnection::test_connection_check(owner.get()));
    EXPECT_EQ(started.size(), 1u);
    EXPECT_TRUE(log.has("cannot store the test record: "));
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\test", "", xstd::memory);
}

TEST_F(ConnectionProbe, TheTestRecordEndsWithTheOutcome)
{
    struct row {
        const char *name;
        std::function<void(test_server_connection &)> drive;
        std::vector<std::string> result; // empty: the record stays "running:"
    } rows[] = {
        {"registered", [](test_server_connection &p) {
             p.on_rpc_protocol_ok("G1", "Grid One", "");
             p.on_rpc_registered(false);
             p.on_rpc_broken();
         },
         {"[]Connection to <_arg _T=\"grid\">%1</_arg> established in <_arg _T=\"sec\">%2</_arg>ms.", "Grid One"}},
        {"unreachable", [](test_server_connection &p) { p.on_rpc_broken(); },
         {"[]Connection to <_arg _T=\"grid\">%1</_arg> failed.", "Grid One"}},
        {"restarted", [](test_server_connection &p) { p.on_rpc_restart_con(); }, {}},
    };
    for (const row &r : rows) {
        started.clear();
        set_system_value("Qel Ondurix\\test", "start:" + request({{"noreadopt", "true"}}));
        CtrlConnection::test_connection_check(owner.get());
        auto *probe = owner->findChild<test_server_connection *>();
        ASSERT_NE(probe, nullptr) << r.name;
        QPointer<QObject> alive(probe);
        r.drive(*probe);
        ASSERT_TRUE(gone(alive)) << r.name;
        const std::string now = record();
        if (r.result.empty()) {
            EXPECT_EQ(now.rfind("running:", 0), 0u) << r.name << now;
            continue;
        }
        ASSERT_EQ(now.rfind("done:", 0), 0u) << r.name << now;
        std::vector<std::string> got = unpacked(now.substr(5));
        if (r.result.size() == 2 && got.size() == 3) {
            EXPECT_NE(got[2].find_first_of("0123456789"), std::string::npos);
            EXPECT_EQ(got[2].find_first_not_of("0123456789"), std::string::npos) << got[2];
            got.pop_back();
            EXPECT_EQ(std::string(r.name), "registered");
        } else {
            EXPECT_EQ(got.size(), 2u) << r.name;
        }
        EXPECT_EQ(got, r.result) << r.name;
        if (std::string(r.name) == "registered") {
            EXPECT_EQ(last()->sent().at(1), "stop_connection");
        }
    }
}

TEST_F(ConnectionProbe, TheRecordIsActedOnByTheRightProcess)
{
    const std::string done = "done:" + packed(std::vector<std::string>{"[]Connection to %1 established in %2ms.",
                                                                       "Grid One", "42"});
    struct row {
        bool service;
        bool window;
        std::string value;
        size_t probes;
        std::string left;
        const char *shown;
    } rows[] = {
        {true, false, "", 0, "", nullptr},
        {true, false, "start:" + std::string("\x01junk"), 0, "start:\x01junk", nullptr},
        {true, false, done, 0, done, nullptr},
        {false, false, done, 0, done, nullptr},
        {false, true, "start:" + request({}), 0, "start:" + request({}), nullptr},
        {false, true, done, 0, "", "[]Connection to Grid One established in 42ms."},
        {false, true, "done:\x01", 0, "", nullptr},
    };
    for (const row &r : rows) {
        started.clear();
        qel_jox::control_rpc::g_server_mode = r.service;
        set_system_value("Qel Ondurix\\test", r.value);
        std::vector<std::pair<QString, QString>> shown;
        CtrlConnection::hooks().settings_window_open = [&] { return r.window; };
        CtrlConnection::hooks().warn = [&](const QString &title, const QString &text) { shown.emplace_back(title, text); };
        CtrlConnection::test_connection_check(owner.get());
        run_until([] { return false; }, 20);
        EXPECT_EQ(started.size(), r.probes) << r.value;
        EXPECT_EQ(record(), r.left) << r.value;
        ASSERT_EQ(shown.size(), r.shown ? 1u : 0u) << r.value;
        if (r.shown) {
            EXPECT_EQ(shown[0].first, "Connection Test");
            EXPECT_EQ(shown[0].second.toStdString(), r.shown);
        }
    }
}

TEST_F(ConnectionProbe, OnlyAnAddressThatStaysInItsOwnEntryIsProbed)
{
    struct row {
        std::string address;
        bool probed;
    } rows[] = {
        {"127.0.0.2:443", true},       {"relay.example", true},  {std::string(255, 'a'), true},
        {std::string(256, 'a'), false}, {"a\\b", false},          {"a/b", false},
        {"..", false},                  {"relay..example", false}, {"relay\nexample", false},
        {std::string("re\x7f"), false}, {std::string("re\0x", 4), false}, {"", false},
    };
    qel_jox::connection_def def = stored_def("Grid One");
    owner.reset();
    auto registry = std::make_unique<registry_recorder>();
    auto *c = new CtrlConnection(registry.get(), def);
    for (const row &r : rows) {
        started.clear();
        mirn_test::log_capture log;
        c->on_rpc_changed_address(r.address);
        ASSERT_EQ(started.size(), r.probed ? 1u : 0u) << r.address;
        if (!r.probed) {
            EXPECT_TRUE(log.has("refusing to check server address")) << r.address;
            continue;
        }
        const qel_jox::connection_def &d = last()->definition;
        std::string safe = r.address;
        mirn::connection_def::fix_reg_conf(safe);
        EXPECT_EQ(d.grid_conf, "__check_server_address__" + safe);
        EXPECT_EQ(d.temporary, 1);
        xstd::StorageType type = xstd::file;
        EXPECT_EQ(xstd::get_config_string_ex(xstd::system, d.get_grid_conf() + "\\Qel Ondurix::address", &type),
                  r.address);
        EXPECT_EQ(type, xstd::memory);
    }
    EXPECT_EQ(stored_def("Grid One").get_grid_setting("Qel Ondurix::address"), "relay.example");
}

TEST_F(ConnectionProbe, TheAddressIsStoredOnlyForTheSameGridWithTheSameClients)
{
    struct row {
        const char *name;
        xstd::StorageLocation where;
        bool service;
        std::string grid_id, grid_conf;
        maps server_list;
        qel_jox::string_set local;
        bool stored;
    } rows[] = {
        {"same", xstd::system, true, "g1", "Grid One", {{{"co_id", "op1"}}, {{"co_id", "op2"}}}, {"op1", "op2"}, true},
        {"both empty", xstd::system, true, "g1", "Grid One", {}, {}, true},
        {"other grid id", xstd::system, true, "g2", "Grid One", {{{"co_id", "op1"}}}, {"op1"}, false},
        {"other name", xstd::system, true, "g1", "Grid Two", {{{"co_id", "op1"}}}, {"op1"}, false},
        {"unknown remote user", xstd::system, true, "g1", "Grid One", {{{"co_id", "op1"}}, {{"co_id", "op9"}}}, {"op1"},
         false},
        {"local user missing", xstd::system, true, "g1", "Grid One", {{{"co_id", "op1"}}}, {"op1", "op2"}, false},
        {"entry without id", xstd::system, true, "g1", "Grid One", {{{"name", "x"}}}, {}, false},
        {"gui", xstd::system, false, "g1", "Grid One", {{{"co_id", "op1"}}}, {"op1"}, false},
        {"user store", xstd::user, false, "g1", "Grid One", {}, {}, true},
    };
    for (const row &r : rows) {
        started.clear();
        qel_jox::control_rpc::g_server_mode = r.service;
        qel_jox::connection_def grid = stored_def("Grid One", r.where);
        if (r.where == xstd::system)
            grid.save_jox_clients(r.local, false);
        auto *probe = new check_server_address(owner.get(), "127.0.0.2:443", grid);
        QPointer<QObject> alive(probe);
        ASSERT_EQ(started.size(), 1u);
        test_connection *rpc = last();
        probe->on_rpc_protocol_ok(r.grid_id, r.grid_conf, "");
        const bool matched = r.grid_id == "g1" && r.grid_conf == std::string("Grid One");
        if (matched && r.where == xstd::system) {
            EXPECT_EQ(rpc->sent(), std::vector<std::string>{"register"}) << r.name;
            probe->on_rpc_registered(false);
            EXPECT_EQ(rpc->sent().back(), "get_list") << r.name;
            probe->on_rpc_update_cli_list(r.server_list);
        }
        EXPECT_EQ(rpc->sent().back(), "stop_connection") << r.name;
        EXPECT_EQ(grid.get_grid_setting("Qel Ondurix::address"), r.stored ? "127.0.0.2:443" : "relay.example")
            << r.name;
        probe->on_rpc_broken();
        EXPECT_TRUE(gone(alive)) << r.name;
    }
}

} // namespace
