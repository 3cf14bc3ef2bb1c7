// The overview window's weekly upgrade check on an injected clock, its
// program and translation offers, and the logo menu: its entries, what each
// one starts, and the language change.
#include "control_conn_support.h"
#include "test_connections.h"
#include "window_process.h"

#include <qel_ondurix/connection/jox_connection_srv.h>
#include <qel_ondurix/connection/jox_download.h>
#include <qel_ondurix/connection/jox_upgrade.h>
#include <qel_ondurix/overview/computer_list.h>
#include <qel_ondurix/overview/overview.h>
#include <qel_ondurix/overview/overview_clock.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <QtUtils/qtutils_translator.h>

#include <mirn-rpt/data/config_store.h>
#include <support/test_helpers.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include <filesystem>
#include <fstream>

namespace ondurix_test {
namespace {

using qel_jox::OverView;

constexpr int64_t k_now = 1800000000;

struct logo_rig {
    logo_rig()
    {
        root = mirn_test::make_temp_dir("jox-logo");
        for (const char *d : {"/etc/tevrin", "/home/user", "/tmp", "/fake", "/Library/QelRuntime/status",
                              "/install/Qel Ondurix/translations"})
            std::filesystem::create_directories(root + d);
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", (root + "/home/user").c_str(), 1);
        setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        jox_utils::set_path_install(root + "/install/Qel Ondurix");
        qel_jox::register_rpc_meta_types();
        qel_jox::overview_clock() = [] { return k_now; };
        qel_jox::download::reset_hooks();
        qel_jox::download::hooks().temp_dir = root + "/tmp";
        qel_jox::download::hooks().run = [this](const std::string &, const std::vector<std::string> &args) {
            runs.push_back(args.empty() ? "" : args.back());
        };
        start_test_connections(kept);
    }
    ~logo_rig()
    {
        QApplication::closeAllWindows();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        kept.clear();
        qel_jox::reset_rpc_start_hook();
        qel_jox::download::reset_hooks();
        qel_jox::reset_overview_clock();
        jox_utils::set_path_install("");
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }
    // The window reads the access history on a thread at once; its result
    // is taken before the window goes.
    void open()
    {
        window = std::make_unique<OverView>(nullptr, nullptr);
        EXPECT_TRUE(window_wait([&] { return !window->history_reading; }));
    }
    static std::string user_value(const char *key) { return xstd::get_config_string_ex(xstd::user, key); }
    static void set_user_value(const char *key, const std::string &v)
    {
        xstd::set_config_string_ex(xstd::user, key, v, xstd::file);
    }
    // Answers the next modal box: its check box as given, then the button.
    void answer_next_box(QMessageBox::StandardButton button, bool check, std::string *text)
    {
        QTimer::singleShot(0, [=] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            *text = box->text().toStdString();
            if (auto *c = box->findChild<QCheckBox *>())
                c->setChecked(check);
            box->button(button)->click();
        });
    }

    std::string root;
    std::vector<std::string> runs;
    std::vector<mirn::refc_obj<test_connection>> kept;
    std::unique_ptr<OverView> window;
};

void weekly_check()
{
    struct row {
        const char *what;
        std::string stored_time;
        std::string ok;
        bool checks;
    } rows[] = {
        {"exactly a week ago", std::to_string(k_now - 604800), "", false},
        {"a week and a second ago", std::to_string(k_now - 604801), "", true},
        {"a clock set back by more than a week", std::to_string(k_now + 604801), "", true},
        {"never", "", "", true},
        {"not a number", "12x", "", true},
        {"offers switched off", "", "false", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        logo_rig rig;
        logo_rig::set_user_value("Qel Ondurix\\upgrade_time", r.stored_time);
        logo_rig::set_user_value("Qel Ondurix\\upgrade_ok", r.ok);
        rig.open();
        EXPECT_EQ(rig.window->findChild<qel_jox::upgrade_checker *>() != nullptr, r.checks);
        EXPECT_EQ(logo_rig::user_value("Qel Ondurix\\upgrade_time"), r.checks ? std::to_string(k_now) : r.stored_time);
    }
}

TEST(OverviewLogo, TheUpgradeCheckRunsOnlyAfterMoreThanAWeek) { RUN_WITH_WINDOWS(weekly_check); }

void program_offer()
{
    logo_rig rig;
    logo_rig::set_user_value("Qel Ondurix\\upgrade_ok", "false");
    rig.open();
    rig.window->show();
    struct row {
        const char *what;
        std::map<std::string, std::string> info;
        QMessageBox::StandardButton answer;
        bool check;
        const char *text_part;
        const char *stored_ok;
        size_t runs;
    } rows[] = {
        {"no with the box checked", {{"package", "4.5"}}, QMessageBox::No, true,
         "4.5</_arg> is available.\n<_arg _T=\"fail\"></_arg>Do you want to upgrade?", "", 0},
        {"yes with notes", {{"package", "4.5"}, {"servers", "relay <b>one</b>"}}, QMessageBox::Yes, false,
         "<_arg _T=\"fail\">\nrelay <b>one</b>\n\n</_arg>Do you want", "", 1},
        {"yes with the box checked", {{"package", "4.6"}}, QMessageBox::Yes, true, "4.6", "false", 2},
    };
    logo_rig::set_user_value("Qel Ondurix\\upgrade_ok", "");
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string text;
        rig.answer_next_box(r.answer, r.check, &text);
        rig.window->resume_upgrade(r.info, QByteArray("package-bytes"));
        EXPECT_NE(text.find(r.text_part), std::string::npos) << text;
        EXPECT_EQ(logo_rig::user_value("Qel Ondurix\\upgrade_ok"), r.stored_ok);
        EXPECT_EQ(rig.runs.size(), r.runs);
    }
    ASSERT_FALSE(rig.runs.empty());
    EXPECT_NE(rig.runs.back().find("JOXUpgrade"), std::string::npos) << rig.runs.back();
}

TEST(OverviewLogo, TheProgramOfferStoresNothingOnNo) { RUN_WITH_WINDOWS(program_offer); }

void translations_offer_and_language()
{
    logo_rig rig;
    logo_rig::set_user_value("Qel Ondurix\\upgrade_ok", "false");
    std::filesystem::copy_file(ARGV_RECORDER, jox_utils::get_path_install_exe("QelOndurixStarter"));
    rig.open();
    rig.window->show();
    std::string text;
    rig.answer_next_box(QMessageBox::Yes, true, &text);
    rig.window->resume_translations("/tmp/tr.dat");
    EXPECT_NE(text.find("New translations are available."), std::string::npos) << text;
    const std::string runs = rig.root + "/fake/argv_recorder.runs";
    ASSERT_TRUE(window_wait([&] { return std::filesystem::exists(runs); }));
    std::ifstream in(runs);
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.find("\ttranslations\t/tmp/tr.dat\ttrue"), std::string::npos) << line;

    // A language change with an account connection on the list page.
    rig.window->def = qel_jox::connection_def(xstd::user);
    rig.window->def.init({{"grid_id", "g1"}, {"grid_conf", "Account"}, {"user_conf", "overview"}});
    rig.window->computer_list_start();
    rig.window->comp_list->bridge->login(true);
    rig.window->comp_list->bridge->update_srv_list2({}, 0, 0); // the last-used list
    rig.window->comp_list->bridge->update_srv_list2({}, 0, 0); // the count
    ASSERT_EQ(rig.window->ui.widget_selector->currentWidget(), rig.window->ui.sel_computers_widget_list);
    rig.window->ui.sel_overview_widget->setProperty("started", true);
    QAction action("Deutsch", nullptr);
    action.setProperty("lang", "de");
    const std::vector<std::string> before = rig.kept.back()->sent();
    rig.window->logoMenuChangeLanguage(&action);
    EXPECT_EQ(logo_rig::user_value("Language"), "de");
    EXPECT_FALSE(rig.window->ui.sel_overview_widget->property("started").toBool());
    const std::vector<std::string> after = rig.kept.back()->sent();
    const std::vector<std::string> added(after.begin() + before.size(), after.end());
    EXPECT_NE(std::find(added.begin(), added.end(), "language"), added.end());
    EXPECT_NE(std::find(added.begin(), added.end(), "get_list_srv"), added.end()) << "a new search at once";
    rig.window->logoMenuChangeLanguage(nullptr);
}

TEST(OverviewLogo, TranslationsOfferAndLanguageChange) { RUN_WITH_WINDOWS(translations_offer_and_language); }

// The logo menu's entries top to bottom ("-" a separator, a submenu's
// entries after its title and ">"), read while the menu is open; then the
// entry named `pick` (a submenu entry as "title>entry") is triggered.
struct logo_menu_pick {
    QStringList entries;
    bool done = false;
    void start(OverView &window, const QString &pick)
    {
        QTimer::singleShot(0, [this, pick] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            if (!menu)
                return;
            QAction *chosen = nullptr;
            for (QAction *a : menu->actions()) {
                if (a->isSeparator()) {
                    entries << "-";
                    continue;
                }
                entries << a->text();
                if (a->text() == pick)
                    chosen = a;
                if (QMenu *sub = a->menu())
                    for (QAction *s : sub->actions()) {
                        entries << a->text() + ">" + s->text();
                        if (a->text() + ">" + s->text() == pick) {
                            // A submenu's entry reports through its menu.
                            menu->close();
                            Q_EMIT sub->triggered(s);
                            done = true;
                            return;
                        }
                    }
            }
            menu->close();
            if (chosen)
                chosen->trigger();
            done = true;
        });
        window.showLogoMenu(window.mapToGlobal(QPoint(10, 10)));
    }
};

void logo_menu()
{
    logo_rig rig;
    std::filesystem::copy_file(ARGV_RECORDER, jox_utils::get_path_install_exe("QelOndurixStarter"));
    std::filesystem::create_directories(rig.root + "/usr/bin");
    std::filesystem::create_directories(rig.root + "/var/log");
    std::filesystem::copy_file(FAKE_OPEN, rig.root + "/usr/bin/open");
    // Two languages to choose from.
    mirn::tr_engine engine;
    engine.sequence = "logo-menu-1";
    engine.languages = {{"de", {{"NAME", "German"}, {"MATCH_MAC", "de"}}}, {"en", {{"NAME", "English"}}}};
    engine.tables["gui"]["main"]["Hello"]["de"] = "Hallo";
    QtUtils::useTrEngine(engine, false);
    rig.open();
    rig.window->show();
    ASSERT_TRUE(window_wait([&] { return rig.window->isVisible(); }));

    // "&Settings" starts the settings instance through the starter, with
    // the language and no word.
    logo_menu_pick settings;
    settings.start(*rig.window, "&Settings");
    ASSERT_TRUE(settings.done);
    QStringList top;
    QStringList languages;
    for (const QString &e : settings.entries)
        (e.startsWith("&Language>") ? languages : top) << e;
    EXPECT_EQ(top, (QStringList{"&Language", "&Settings", "-", "&Help", "&About", "&Close"}));
    const std::string runs = rig.root + "/fake/argv_recorder.runs";
    ASSERT_TRUE(window_wait([&] { return std::filesystem::exists(runs); }));
    std::string line;
    {
        std::ifstream in(runs);
        std::getline(in, line);
    }
    const std::string program = jox_utils::get_path_install_exe("QelOndurix");
    const size_t at = line.find("\t" + program + "\tlang=");
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_EQ(line.find('\t', at + program.size() + 2), std::string::npos) << "no word after the language: " << line;

    // "&Help" opens the overview's help page.
    logo_menu_pick help;
    help.start(*rig.window, "&Help");
    ASSERT_TRUE(help.done);
    const std::string opened = rig.root + "/var/log/open.args";
    ASSERT_TRUE(window_wait([&] { return std::filesystem::exists(opened); }));
    EXPECT_NE(mirn_test::read_file(opened).find("overview-main"), std::string::npos) << mirn_test::read_file(opened);

    // A language of the submenu is stored as the user's language.
    ASSERT_EQ(languages.size(), 2) << languages.join(",").toStdString();
    const QString german = languages.filter("German").value(0);
    ASSERT_FALSE(german.isEmpty()) << languages.join(",").toStdString();
    logo_menu_pick language;
    language.start(*rig.window, german);
    ASSERT_TRUE(language.done);
    EXPECT_EQ(logo_rig::user_value("Language"), "de");

    // "&Close" closes the window.
    logo_menu_pick close;
    close.start(*rig.window, "&Close");
    ASSERT_TRUE(close.done);
    EXPECT_TRUE(window_wait([&] { return !rig.window->isVisible(); }));
}

TEST(OverviewLogo, LogoMenuEntriesStartSettingsHelpAndClose) { RUN_WITH_WINDOWS(logo_menu); }

} // namespace
} // namespace ondurix_test
