// The command words: the grant words in either order with both readings of
// the grant flag, tags, the initial password, cleaning with its quit timers,
// switching off, shares and the settings window's pages.
#include "ctrl_connection_support.h"

#include <qel_ondurix/connection/jox_connection_reg.h>
#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/control/jox_token.h>
#include <qel_ondurix/settings/jox_grant_running.h>
#include <qel_ondurix/shell/jox_main.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/unixtime.h>

#include <QStringList>

#include <filesystem>
#include <fstream>
#include <memory>

namespace command_word_tests {

using namespace ondurix_test;
using qel_jox::Connections;
using qel_jox::grant_definition;
using string_map = std::map<std::string, std::string>;

// The settings window's slots that the words invoke, recorded by name.
class fake_settings_window : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> calls;

public Q_SLOTS:
    void resetItemsInner(QString page, QString label, bool b)
    {
        calls.push_back("reset " + page.toStdString() + "|" + label.toStdString() + (b ? "|true" : "|false"));
    }
    void add_new_share(QString path = QString()) { calls.push_back("add_new_share " + path.toStdString()); }
    void add_new_access() { calls.push_back("add_new_access"); }
    void on_ov_change_1_clicked() { calls.push_back("on_ov_change_1_clicked"); }
    void on_log_list_clicked() { calls.push_back("on_log_list_clicked"); }
    void share_delete(QString v) { calls.push_back("share_delete " + v.toStdString()); }
    void share_edit(QString v) { calls.push_back("share_edit " + v.toStdString()); }
    void user_delete(QString v) { calls.push_back("user_delete " + v.toStdString()); }
    void user_edit(QString v) { calls.push_back("user_edit " + v.toStdString()); }
    void read_overview() {}
};

std::string token(const std::string &gid)
{
    return jox::encode_token_data_url({{"uid", "u1"}, {"gcf", "grid " + gid}, {"gid", gid}, {"s", "relay.example"}, {"u", "anna"}});
}

class CommandWordsTest : public qt_connection_test {
protected:
    void SetUp() override
    {
        qt_connection_test::SetUp();
        saved_watch = qel_jox::SettingsChange::g_may_watch;
        qel_jox::SettingsChange::g_may_watch = [] { return false; };
        qel_jox::g_jox_has_graphic_access = false;
        qel_jox::g_silent_run = false;
        qel_jox::g_start_overview = false;
        Connections::reset_hooks();
        Connections::hooks_t &h = Connections::hooks();
        h.sleep_setmode = [](bool) {};
        h.service_update = [this](bool install) {
            std::lock_guard<std::mutex> l(switch_mutex);
            switches.push_back(install);
            return true;
        };
        h.enter_password = [](const char *, const QString &, const QString &, QString &, int,
                              const QMap<QString, QString> &) { return false; };
        h.settings_window = [this](bool create) -> QObject * {
            if (create && !window_open)
                window_open = true;
            return window_open ? &window : nullptr;
        };
        h.grant_dialog = [this](QWidget *, const grant_definition &g) {
            dialogs.push_back(g);
            return true;
        };
        h.ask = [this](QWidget *, const QString &, const QString &text) {
            questions.push_back(text.toStdString());
            return yes;
        };
        h.later = [this](int ms, std::function<void()> fn) { timers.emplace_back(ms, std::move(fn)); };
        h.quit = [this] { ++quits; };
        h.exit_now = [this](int code) { exits.push_back(code); };
        qel_jox::GlobalGrantRunning::reset();
        unify = mirn_flag_init_system()->find("2018-07-04 unify grant and grant_silent cmd lines");
        ASSERT_NE(unify, nullptr);
        ASSERT_TRUE(unify->enabled()) << "on by default";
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
        unify->set(true, false);
        qel_jox::g_silent_run = false;
        qel_jox::g_start_overview = false;
        qel_jox::GlobalGrantRunning::reset();
        Connections::reset_hooks();
        qel_jox::SettingsChange::g_may_watch = saved_watch;
        qt_connection_test::TearDown();
    }

    void words(std::initializer_list<const char *> list)
    {
        QStringList l;
        for (const char *w : list)
            l << QString::fromUtf8(w);
        registry->ipcCommand(l);
    }
    void words(const QStringList &l) { registry->ipcCommand(l); }
    // The one pending grant of the grid.
    const grant_definition *pending(const std::string &gid)
    {
        auto it = registry->pending_grants.find(gid);
        if (it == registry->pending_grants.end() || it->second.size() != 1)
            return nullptr;
        return &it->second.begin()->second;
    }
    static void grid(const std::string &name, const std::string &gid, bool allow_clean)
    {
        qel_jox::connection_def def(xstd::system);
        def.init({{"grid_id", gid}, {"grid_conf", name}});
        def.set_grid_setting("Qel Ondurix::address", "relay.example");
        def.save_jox_clients({"op1"}, false);
        if (allow_clean)
            def.set_grid_setting_map("Qel Ondurix::srv_settings", {{"clean_connections", "1"}});
    }
    static qel_jox::string_set clients(const std::string &name)
    {
        qel_jox::connection_def def(xstd::system);
        def.grid_conf = name;
        qel_jox::string_set out;
        def.load_jox_clients(out);
        return out;
    }

    bool (*saved_watch)() = nullptr;
    std::unique_ptr<Connections> registry;
    flag::item_api *unify = nullptr;
    fake_settings_window window;
    bool window_open = false;
    std::vector<grant_definition> dialogs;
    std::vector<std::string> questions;
    std::vector<std::pair<int, std::function<void()>>> timers;
    bool yes = true;
    int quits = 0;
    std::vector<int> exits;
    std::mutex switch_mutex;
    std::vector<bool> switches;
};

TEST_F(CommandWordsTest, SilentGrantTakesItsPasswordInEitherOrderWithBothFlagStates)
{
    for (bool flag : {true, false}) {
        for (bool password_first : {true, false}) {
            SCOPED_TRACE(std::to_string(flag) + std::to_string(password_first));
            unify->set(false, flag);
            registry->pending_grants.clear();
            const QString t = QString::fromStdString(token("g1"));
            if (password_first)
                words(QStringList{"grant_password", "pw", "grant_silent", t, "description", "desk"});
            else
                words(QStringList{"grant_silent", t, "description", "desk", "grant_password", "pw"});
            const grant_definition *g = pending("g1");
            ASSERT_NE(g, nullptr);
            EXPECT_TRUE(g->silent);
            EXPECT_EQ(g->password, "pw");
            EXPECT_EQ(g->timeout_ms, 600000);
            EXPECT_EQ(g->options, (string_map{{"description", "desk"}}));
            EXPECT_EQ(g->description, flag ? "desk" : "");
        }
    }
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(CommandWordsTest, GrantWordGrantsAtOnceWithWhatCameBeforeOnlyWhenUnified)
{
    for (bool flag : {true, false}) {
        SCOPED_TRACE(flag);
        unify->set(false, flag);
        registry->pending_grants.clear();
        dialogs.clear();
        qel_jox::g_silent_run = true;
        words(QStringList{"grant_password", "pw", "tags", "a; b,,c", "tag", "", "tag", "d",
                          "grant", QString::fromStdString(token("g2"))});
        ASSERT_EQ(dialogs.size(), 1u) << "an interactive grant asks";
        EXPECT_TRUE(qel_jox::g_start_overview);
        const grant_definition *g = pending("g2");
        ASSERT_NE(g, nullptr);
        EXPECT_FALSE(g->silent);
        EXPECT_EQ(g->password, flag ? "pw" : "");
        EXPECT_EQ(g->tags, (flag ? std::set<std::string>{"a", "b", "c", "d"} : std::set<std::string>{}));
        EXPECT_EQ(registry->pending_grants.size(), 1u) << "no silent grant follows without grant_silent";
        ASSERT_TRUE(registry->wait_switches(10000));
    }
}

TEST_F(CommandWordsTest, PasswordWordSetsOnlyAMissingGlobalPasswordAndIsNeverLogged)
{
    mirn_test::log_capture log;
    words({"password", "first-secret"});
    EXPECT_EQ(system_value("Qel Ondurix\\password"), mirn::get_md5(std::string("first-secret")));
    EXPECT_EQ(std::filesystem::status(xstd::get_config_dir_ex(xstd::system, "Qel Ondurix\\password")).permissions() &
                  std::filesystem::perms::others_read,
              std::filesystem::perms::none);
    words({"password", "second-secret", "manage_password", "third-secret", "grant_password", "fourth-secret"});
    EXPECT_EQ(system_value("Qel Ondurix\\password"), mirn::get_md5(std::string("first-secret")));
    for (const std::string &line : log.taken())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(CommandWordsTest, RecordAndValuesThatLookLikeWords)
{
    words({"record", "/rec/folder", "user_edit", "quit"});
    EXPECT_EQ(system_value("Qel Ondurix\\recording_path"), "/rec/folder");
    EXPECT_EQ(quits, 0) << "a value is never read as a word";
    words({"user_edit"});
    words({"quit"});
    EXPECT_EQ(quits, 1);
}

TEST_F(CommandWordsTest, CleanMarksTheGridsThatAllowItAndQuitsByItsTimer)
{
    struct row {
        const char *word;
        std::set<std::string> marked;
        int delay;
    } rows[] = {{"clean", {}, 1}, {"clean_silent", {"one", "two"}, 10000}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.word);
        grid("one", "g1", false);
        grid("two", "g2", false);
        registry->clean_set.clear();
        timers.clear();
        int checks = 0;
        auto c = QObject::connect(registry.get(), &Connections::sig_check_admin_tasks, [&] { ++checks; });
        words({r.word, "quit"});
        QObject::disconnect(c);
        EXPECT_EQ(registry->clean_set, r.marked);
        EXPECT_GE(checks, 1);
        ASSERT_EQ(timers.size(), 1u);
        EXPECT_EQ(timers[0].first, r.delay);
        EXPECT_EQ(clients("one").empty(), !r.marked.empty()) << "marked grids lose their granted users";
        const int at_once = r.marked.empty() ? 1 : 0;
        EXPECT_EQ(quits, at_once) << "quit waits only for a clean that marked grids";
        timers[0].second();
        EXPECT_EQ(quits, at_once + 1);
        quits = 0;
    }
    words({"clean"});
    EXPECT_EQ(timers.size(), 1u) << "a second clean while one runs is ignored";

    registry->clean_set.clear();
    timers.clear();
    grid("allowed", "g3", true);
    words({"clean"});
    EXPECT_EQ(registry->clean_set, (std::set<std::string>{"allowed"}));
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers[0].first, 10000);
}

TEST_F(CommandWordsTest, ShutdownAsksAndSwitchesOff)
{
    yes = false;
    words({"shutdown"});
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0].rfind("[output=html]If you exit, Qel Ondurix will switch to offline mode.", 0), 0u);
    ASSERT_TRUE(registry->wait_switches(10000));
    EXPECT_TRUE(switches.empty());
    yes = true;
    words({"shutdown"});
    words({"shutdown_silent"});
    ASSERT_TRUE(registry->wait_switches(10000));
    std::lock_guard<std::mutex> l(switch_mutex);
    EXPECT_EQ(switches, (std::vector<bool>{false, false}));
    EXPECT_EQ(system_value("Qel Ondurix\\enabled"), "false");
}

TEST_F(CommandWordsTest, ShareOfAFileSharesItsFolder)
{
    const std::string folder = root + "/docs";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/a.txt") << "x";
    words(QStringList{"share", QString::fromStdString(folder + "/a.txt"), "share", QString::fromStdString(folder)});
    EXPECT_TRUE(window.calls.empty()) << "queued";
    ASSERT_TRUE(run_until([&] { return window.calls.size() == 2; }, 5000));
    EXPECT_EQ(window.calls, (std::vector<std::string>{"add_new_share " + folder, "add_new_share " + folder}));
}

TEST_F(CommandWordsTest, PageWordsOpenTheirPagesUnlessSilent)
{
    struct row {
        bool silent_start, open;
        QStringList list;
        std::vector<std::string> calls;
    } rows[] = {
        {true, false, {"grant_file"}, {}},
        {true, true, {"grant_file"}, {"add_new_share "}},
        {true, false, {"show", "grant_file"}, {"reset file|File Sharing|false", "add_new_share "}},
        {false, true, {"show_history", "user_edit", "bob"},
         {"reset advanced|Advanced|false", "on_log_list_clicked", "reset |Basic|false", "user_edit bob"}},
        {false, true, {"grant_desktop", "change_overview", "share_delete", "s1", "toggle_status"},
         {"reset |Basic|false", "add_new_access", "reset |Basic|false", "on_ov_change_1_clicked",
          "reset file|File Sharing|false", "share_delete s1", "on_ov_change_1_clicked"}},
        {false, false, {"user_edit", "bob", "toggle_status"}, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.list.join(" ").toStdString());
        qel_jox::g_silent_run = r.silent_start;
        window_open = r.open;
        window.calls.clear();
        words(r.list);
        EXPECT_EQ(window.calls, r.calls);
    }
    EXPECT_FALSE(qel_jox::g_silent_run) << "show ends the silent run";
}

} // namespace command_word_tests

#include "command_words_test.moc"
