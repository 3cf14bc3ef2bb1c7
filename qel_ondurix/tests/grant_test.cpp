// Grant tokens and grants: the token map and its display text, what a
// grant writes to the grid and the pending grants, the connect options a
// token's ports give, the default share, the silent run's exits, and the
// settings window's actions on a connection and on a remote user.
#include "ctrl_connection_support.h"

#include <qel_ondurix/connection/jox_connection_reg.h>
#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/control/jox_shared_files.h>
#include <qel_ondurix/control/jox_token.h>
#include <qel_ondurix/settings/jox_grant_running.h>
#include <qel_ondurix/shell/jox_main.h>

#include <QtUtils/qtutils_timers.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/unixtime.h>

#include <memory>
#include <optional>

namespace grant_tests {

using namespace ondurix_test;
using qel_jox::Connections;
using qel_jox::grant_definition;
using string_map = std::map<std::string, std::string>;

std::string token_of(const string_map &m) { return jox::encode_token_data_url(m); }

const string_map full_token = {{"uid", "u1"}, {"gcf", "Relay One"}, {"gid", "g1"}, {"s", "relay.example:443"},
                               {"u", "anna"}, {"p", "80,443,7615"}, {"f", "Anna B"}, {"x", "kept"}};

class GrantTest : public qt_connection_test {
protected:
    void SetUp() override
    {
        qt_connection_test::SetUp();
        saved_watch = qel_jox::SettingsChange::g_may_watch;
        qel_jox::SettingsChange::g_may_watch = [] { return false; };
        qel_jox::g_jox_has_graphic_access = false;
        qel_jox::g_silent_run = false;
        Connections::reset_hooks();
        Connections::hooks_t &h = Connections::hooks();
        h.sleep_setmode = [](bool) {};
        h.service_update = [](bool) { return true; };
        h.enter_password = [](const char *, const QString &, const QString &, QString &, int,
                              const QMap<QString, QString> &) { return false; };
        h.grant_dialog = [this](QWidget *, const grant_definition &g) {
            dialogs.push_back(g);
            return accept;
        };
        h.ask = [this](QWidget *, const QString &title, const QString &text) {
            questions.push_back((title + "|" + text).toStdString());
            return yes;
        };
        h.edit_description = [this](QWidget *, QString &text) {
            questions.push_back("description|" + text.toStdString());
            text = "edited";
            return yes;
        };
        h.connection_info = [this](QWidget *, const qel_jox::connection_def &def, const QString &id) {
            questions.push_back("info|" + def.grid_conf + "|" + id.toStdString());
        };
        h.set_clipboard = [this](const QString &text) { clipboard = text.toStdString(); };
        h.later = [this](int ms, std::function<void()> fn) { timers.emplace_back(ms, std::move(fn)); };
        h.quit = [this] { ++quits; };
        h.exit_now = [this](int code) { exits.push_back(code); };
        h.drop_dead = [this] { ++drops; };
        qel_jox::GlobalGrantRunning::reset();
        connect_flag = mirn_flag_init_system()->find("2018-11-15 http https conenct opts from grant");
        ASSERT_NE(connect_flag, nullptr);
        ASSERT_FALSE(connect_flag->enabled()) << "off by default";
        qel_jox::control_rpc::g_server_mode = false;
        registry = std::make_unique<Connections>();
    }
    void TearDown() override
    {
        if (registry) {
            EXPECT_TRUE(registry->wait_switches(10000));
        }
        registry.reset();
        run_until([] { return false; }, 20);
        connect_flag->set(true, false);
        qel_jox::g_silent_run = false;
        qel_jox::GlobalGrantRunning::reset();
        Connections::reset_hooks();
        qel_jox::SettingsChange::g_may_watch = saved_watch;
        qt_connection_test::TearDown();
    }

    static std::string grid_value(const std::string &grid, const std::string &key)
    {
        return system_value("Grid\\" + grid + "\\" + key);
    }
    static string_map stored_options(const std::string &grid)
    {
        qel_jox::connection_def def(xstd::system);
        def.grid_conf = grid;
        string_map out;
        def.get_grid_setting_map("Qel Ondurix::connect_options", out);
        return out;
    }
    static bool timer_pending(QObject *receiver, const char *slot)
    {
        const auto it = QSingleShotTimerMerge::m_timers.find(receiver);
        return it != QSingleShotTimerMerge::m_timers.end() && it->contains(QString::fromLatin1(slot));
    }
    grant_definition silent_grant(const std::string &token)
    {
        grant_definition g;
        g.silent = true;
        g.token = token;
        return g;
    }
    static std::vector<std::string> share_ids()
    {
        std::vector<std::string> keys, out;
        xstd::list_config_keys_ex(xstd::system, "Qel Ondurix", keys);
        for (const std::string &k : keys)
            if (k.rfind("fs_", 0) == 0)
                out.push_back(k.substr(3));
        return out;
    }

    bool (*saved_watch)() = nullptr;
    std::unique_ptr<Connections> registry;
    flag::item_api *connect_flag = nullptr;
    std::vector<grant_definition> dialogs;
    std::vector<std::string> questions;
    std::vector<std::pair<int, std::function<void()>>> timers;
    std::string clipboard;
    bool accept = true;
    bool yes = true;
    int quits = 0;
    int drops = 0;
    std::vector<int> exits;
};

TEST_F(GrantTest, TokenInfoNamesTheKeysAndRefusesIncompleteTokens)
{
    const string_map info = Connections::get_token_info(" \t" + token_of(full_token) + "\r\n");
    EXPECT_EQ(info, (string_map{{"uid", "u1"},
                                {"grid_conf", "Relay One"},
                                {"grid_id", "g1"},
                                {"server", "relay.example:443"},
                                {"username", "anna"},
                                {"ports", "80,443,7615"},
                                {"fullname", "Anna B"},
                                {"x", "kept"},
                                {"__solid__", ""}}));

    string_map bare = {{"uid", "u1"}, {"gcf", "c"}, {"gid", "g"}, {"s", "a"}, {"u", "n"}, {"p", ""}};
    EXPECT_EQ(Connections::get_token_info(token_of(bare)).count("ports"), 0u) << "an empty port list is no list";
    for (const char *key : {"uid", "gcf", "gid", "s", "u"}) {
        SCOPED_TRACE(key);
        string_map t = full_token;
        t.erase(key);
        EXPECT_TRUE(Connections::get_token_info(token_of(t)).empty());
        t[key] = "";
        EXPECT_TRUE(Connections::get_token_info(token_of(t)).empty());
    }
    EXPECT_TRUE(Connections::get_token_info("znot a token").empty());
    EXPECT_TRUE(Connections::get_token_info("").empty());
}

TEST_F(GrantTest, DisplayTextEscapesEveryValue)
{
    EXPECT_EQ(Connections::get_token_description({{"username", "a<b"}, {"grid_conf", "R&D"}, {"fullname", "<i>Ann"}}),
              "[output=html]User: <b><_arg _T=\"realname\">&lt;i&gt;Ann</_arg> (<_arg _T=\"username\">a&lt;b</_arg> "
              "at <_arg _T=\"grid_conf\">R&amp;D</_arg>)</b>");
    EXPECT_EQ(Connections::get_token_description({{"username", "anna"}}),
              "[output=html]User: <b><_arg _T=\"username\">anna</_arg> (at <_arg _T=\"grid_conf\"></_arg>)</b>");
}

TEST_F(GrantTest, SilentGrantWritesTheGridAndRecordsOneGrantPerToken)
{
    qel_jox::g_silent_run = true;
    grant_definition g = silent_grant("  " + token_of(full_token) + "\n");
    g.password = "pw";
    g.tags = {"a", "b"};
    g.timeout_ms = 1234;
    registry->grant_access(g);
    g.description = "second";
    registry->grant_access(g);

    EXPECT_TRUE(dialogs.empty());
    EXPECT_EQ(qel_jox::GlobalGrantRunning::count(), 0);
    EXPECT_EQ(grid_value("Relay One", "Qel Ondurix::enabled"), "true");
    EXPECT_EQ(grid_value("Relay One", "Qel Ondurix::address"), "relay.example:443");
    EXPECT_EQ(grid_value("Relay One", "grid_id"), "g1");
    EXPECT_TRUE(stored_options("Relay One").empty());
    ASSERT_EQ(registry->pending_grants.size(), 1u);
    const auto &grants = registry->pending_grants.at("g1");
    ASSERT_EQ(grants.size(), 1u);
    const grant_definition &kept = grants.begin()->second;
    EXPECT_EQ(grants.begin()->first, token_of(full_token));
    EXPECT_EQ(kept.token, token_of(full_token));
    EXPECT_TRUE(kept.silent);
    EXPECT_EQ(kept.password, "pw");
    EXPECT_EQ(kept.description, "second") << "the later grant replaces the earlier";
    EXPECT_EQ(kept.tags, (std::set<std::string>{"a", "b"}));
    EXPECT_TRUE(timer_pending(registry.get(), SLOT(rebuild_sys_connections())));
    EXPECT_TRUE(timer_pending(registry.get(), SLOT(grant_timeout())));
    ASSERT_TRUE(registry->wait_switches(10000));
    EXPECT_EQ(system_value("Qel Ondurix\\enabled"), "true") << "remote access is switched on";
    EXPECT_TRUE(share_ids().empty()) << "a silent grant makes no default share";

    registry->grant_timeout();
    EXPECT_EQ(exits, std::vector<int>{68});
}

TEST_F(GrantTest, InvalidTokenEndsOnlyASilentGrantOfASilentRun)
{
    struct row {
        bool silent_run, silent_grant;
        std::vector<int> exits;
    } rows[] = {{true, true, {64}}, {false, true, {}}, {true, false, {}}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.silent_run) + std::to_string(r.silent_grant));
        exits.clear();
        qel_jox::g_silent_run = r.silent_run;
        string_map t = full_token;
        t.erase("gid");
        grant_definition g = silent_grant(token_of(t));
        g.silent = r.silent_grant;
        registry->grant_access(g);
        EXPECT_EQ(exits, r.exits);
        EXPECT_TRUE(registry->pending_grants.empty());
        EXPECT_FALSE(timer_pending(registry.get(), SLOT(rebuild_sys_connections())));
    }
}

TEST_F(GrantTest, ExistingGridOfTheSameIdKeepsItsNameAddressAndOptions)
{
    qel_jox::connection_def def(xstd::system);
    def.init({{"grid_id", "g1"}, {"grid_conf", "mine"}});
    def.set_grid_setting("Qel Ondurix::address", "kept.example");
    def.set_grid_setting_map("Qel Ondurix::connect_options", {{"httpt_port", "99"}});
    string_map t = full_token;
    t["p"] = "443";
    registry->grant_access(silent_grant(token_of(t)));
    EXPECT_EQ(grid_value("mine", "Qel Ondurix::address"), "kept.example");
    EXPECT_EQ(stored_options("mine"), (string_map{{"httpt_port", "99"}}));
    EXPECT_EQ(grid_value("mine", "Qel Ondurix::enabled"), "true");
    EXPECT_FALSE(xstd::exists_config_storage(xstd::system, "Grid\\Relay One"));
    EXPECT_EQ(registry->pending_grants.count("g1"), 1u);
}

TEST_F(GrantTest, PortsOfTheTokenGiveConnectOptions)
{
    struct row {
        const char *ports;
        bool flag;
        string_map options;
    } rows[] = {
        {"80,443,7615", false, {}},
        {"7615,80,443", true, {}},
        {"443", false, {{"http", "false"}, {"https", "true"}, {"httpt_port", "443"}}},
        {"80,7615", false, {{"http", "true"}, {"https", "false"}, {"httpt_port", "7615"}}},
        {"80,443", false, {{"httpt_port", "443"}}},
        {"80,443", true, {{"http", "1"}, {"https", "1"}, {"httpt_port", "443"}}},
        {"8080", false, {{"http", "false"}, {"https", "false"}, {"httpt_port", "8080"}}},
        {"80", true, {{"http", "1"}, {"httpt_port", "80"}}},
        {"9000,8080,443", true, {{"https", "1"}, {"httpt_port", "8080"}}},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.ports) + (r.flag ? " on" : " off"));
        connect_flag->set(false, r.flag);
        string_map t = full_token;
        t["p"] = r.ports;
        t["gid"] = "g" + std::to_string(++n);
        t["gcf"] = "grid" + std::to_string(n);
        registry->grant_access(silent_grant(token_of(t)));
        EXPECT_EQ(stored_options(t["gcf"]), r.options);
    }
}

TEST_F(GrantTest, InteractiveGrantAsksAndMakesTheDefaultShareOnlyWhenNothingProtects)
{
    struct row {
        const char *name;
        bool accept, password, usable_share;
        bool recorded, new_share;
    } rows[] = {
        {"declined", false, false, false, false, false},
        {"first", true, false, false, true, true},
        {"password", true, true, false, true, false},
        {"share", true, false, true, true, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        xstd::delete_config_storage(xstd::system, "Qel Ondurix");
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\password", r.password ? "0123456789abcdef" : "",
                                   xstd::file);
        if (r.usable_share)
            qel_jox::shared_files("own").write_share(1, root);
        const std::vector<std::string> before = share_ids();
        registry->pending_grants.clear();
        dialogs.clear();
        qel_jox::GlobalGrantRunning::running(false);
        accept = r.accept;
        grant_definition g;
        g.token = token_of(full_token);
        registry->grant_access(g);
        ASSERT_EQ(dialogs.size(), 1u);
        EXPECT_EQ(dialogs[0].token, token_of(full_token));
        EXPECT_EQ(registry->pending_grants.size(), r.recorded ? 1u : 0u);
        EXPECT_EQ(qel_jox::GlobalGrantRunning::count(), r.recorded ? 1 : 0) << "the grant-in-progress window";
        EXPECT_FALSE(timer_pending(registry.get(), SLOT(grant_timeout())));
        const std::vector<std::string> after = share_ids();
        ASSERT_EQ(after.size(), before.size() + (r.new_share ? 1 : 0));
        if (r.new_share) {
            qel_jox::shared_files made(after[0] == "own" ? after[1] : after[0]);
            EXPECT_EQ(made.share_type(), 2);
            EXPECT_EQ(made.base(), qel_jox::shared_files::prepare_public(true) + "/");
            EXPECT_EQ(made.permission(), jox::share::full);
            EXPECT_EQ(made.authentication(), jox::share::by_grant);
        }
        ASSERT_TRUE(registry->wait_switches(10000));
    }
    EXPECT_EQ(quits, 0) << "a declined grant quits only a silent run";
    qel_jox::g_silent_run = true;
    accept = false;
    grant_definition g;
    g.token = token_of(full_token);
    registry->grant_access(g);
    EXPECT_EQ(quits, 1);
}

// One granted remote user on a live connection of the registry.
class GrantItemTest : public GrantTest {
protected:
    qel_jox::CtrlConnection *connection()
    {
        qel_jox::connection_def def(xstd::system);
        def.init({{"grid_id", "g1"}, {"grid_conf", "granted"}});
        def.set_grid_setting("Qel Ondurix::address", "relay.example");
        def.save_jox_clients({"op1", "op2"}, false);
        def.set_jox_client_option("op1", "description", "x");
        registry->rebuild_sys_connections();
        qel_jox::CtrlConnection *c = registry->connection_map().value("g1_granted_");
        if (c)
            qel_jox::GrantedConn::add(c->definition(), {{"co_id", "op1"}, {"fullname", "<b>Bob</b>"}});
        return c;
    }
    static qel_jox::string_set clients()
    {
        qel_jox::connection_def def(xstd::system);
        def.grid_conf = "granted";
        qel_jox::string_set out;
        def.load_jox_clients(out);
        return out;
    }
};

TEST_F(GrantItemTest, RemovingARemoteUserAsksWithTheEscapedNameAndRevokes)
{
    qel_jox::g_silent_run = true;
    yes = false;
    QPointer<qel_jox::CtrlConnection> c = connection();
    ASSERT_FALSE(c.isNull());
    c->invoke_item("remove", "op1");
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].substr(0, questions[0].find('|')),
              "[output=html]Remove Remote User <_arg _T=\"user name\">&lt;b&gt;Bob&lt;/b&gt;</_arg>?");
    EXPECT_EQ(quits, 1) << "declined in a silent run: quit at once";
    EXPECT_EQ(clients(), (qel_jox::string_set{"op1", "op2"}));

    yes = true;
    c->invoke_item("remove", "op1");
    EXPECT_EQ(clients(), qel_jox::string_set{"op2"});
    EXPECT_EQ(registry->pending_removals["granted"], qel_jox::string_set{"op1"});
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, 10000);
    EXPECT_EQ(quits, 1);
    timers[0].second();
    EXPECT_EQ(quits, 2);
    EXPECT_TRUE(run_until([&] { return c.isNull(); }, 5000)) << "the connection object goes";
}

TEST_F(GrantItemTest, OtherRemoteUserActions)
{
    qel_jox::CtrlConnection *c = connection();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(run_until([&] { return last() != nullptr; }, 5000));
    c->invoke_item("copy", "op1");
    EXPECT_EQ(clipboard, "op1");
    c->invoke_item("description", "op1");
    EXPECT_EQ(questions.back(), "description|<b>Bob</b>");
    ASSERT_TRUE(last()->wait_sent("update_connection", 1, 5000));
    mirn::netbuf p = last()->packet("update_connection");
    std::string id;
    string_map options;
    mirn_packet<std::string>::pop(p, id);
    mirn_packet<string_map>::pop(p, options);
    EXPECT_EQ(id, "op1");
    EXPECT_EQ(options, (string_map{{"description", "edited"}}));
    yes = false;
    c->invoke_item("description", "op1");
    const auto sent = last()->sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "update_connection"), 1) << "a declined edit sends nothing";
    c->invoke_item("change_info", "op1");
    EXPECT_EQ(questions.back(), "info|granted|op1");
    EXPECT_EQ(quits, 0);
    EXPECT_EQ(drops, 0);
    c->invoke_item("Copy", "op1");
    EXPECT_EQ(drops, 1) << "an unknown action is a programming fault";
}

TEST_F(GrantItemTest, RemovingAConnectionCleansSystemGridsAndDeletesUserOnes)
{
    qel_jox::CtrlConnection *c = connection();
    ASSERT_NE(c, nullptr);
    int checks = 0;
    QObject::connect(registry.get(), &Connections::sig_check_admin_tasks, [&] { ++checks; });
    registry->invoke_item("remove", xstd::system, "unknown");
    EXPECT_TRUE(questions.empty()) << "no connection, no question";
    yes = false;
    registry->invoke_item("remove", xstd::system, "g1");
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_NE(questions[0].find("You will remove all computer connections.\nDo you really"), std::string::npos);
    EXPECT_TRUE(registry->clean_set.empty());
    yes = true;
    registry->invoke_item("remove", xstd::system, "g1");
    EXPECT_EQ(registry->clean_set, (std::set<std::string>{"granted"}));
    EXPECT_EQ(checks, 1);

    registry->invoke_item("change_info", xstd::system, "g1");
    EXPECT_EQ(questions.back(), "info|granted|server");
    registry->invoke_item("rename", xstd::system, "g1");
    EXPECT_EQ(drops, 1);
}

} // namespace grant_tests
