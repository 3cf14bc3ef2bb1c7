// The settings window on real windows of a private X server, over a store
// under the test's own system root: what every reader shows for the stored
// values, the page and search navigation, the remote-user window, the
// Remote Users rows and the Flags page.
#include <QtUtils/qtutils_util.h>

#include <QDialogButtonBox>
#include <QScreen>
#include <QWindow>
#include "store_root.h"
#include "window_process.h"

#include <qel_ondurix/connection/jox_connection.h>
#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/control/jox_shared_files.h>
#include <qel_ondurix/settings/jox_connection_info.h>
#include <qel_ondurix/settings/jox_settings_keys.h>
#include <qel_ondurix/settings/qline_edit_action.h>

#include <QtUtils/qtutils_timers.h>

#include <mirn-rpt/core/init_hooks.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/connection_def.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTest>
#include <QTextEdit>
#include <QVBoxLayout>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace settings_window_test {

using ondurix_test::window_screenshot;
using ondurix_test::window_wait;
using qel_jox::ConnectionInfo;
using string_map = std::map<std::string, std::string>;

void put(const std::string &key, const std::string &value)
{
    xstd::set_config_string_ex(xstd::system, key, value, xstd::file);
}
void put_option(const std::string &name, const std::string &value) { put("Qel Ondurix\\" + name, value); }

std::string packed_set(const std::set<std::string> &values)
{
    std::string p;
    mirn_packet<std::set<std::string>>::push(p, values);
    return p;
}

// A grid entry with its grants and their records.
void put_grid(const std::string &key, const std::string &grid_id, const std::set<std::string> &clients,
              const std::vector<string_map> &records)
{
    const std::string base = "Grid\\" + key + "\\";
    put(base + "grid_id", grid_id);
    put(base + "address", "relay.example:443");
    put(base + "Qel Ondurix::access", packed_set(clients));
    std::string list;
    mirn_packet<std::vector<string_map>>::push(list, records);
    put(base + "Qel Ondurix::connections", list);
}

std::unique_ptr<ConnectionInfo> computer_window()
{
    auto w = std::make_unique<ConnectionInfo>(nullptr, qel_jox::connection_def(xstd::system), std::string());
    w->ok_to_run();
    return w;
}

// The sections the scroll list shows, in their order.
QStringList shown_sections(ConnectionInfo &w)
{
    QStringList names;
    QVBoxLayout *list = w.ui.verticalLayout_5;
    for (int i = 0; i < list->count(); ++i)
        if (QWidget *s = list->itemAt(i)->widget())
            names.append(s->objectName());
    return names;
}

// The marked rows of a list layout, top to bottom.
std::vector<QLineEditAction *> rows(QVBoxLayout *layout, const char *marker)
{
    std::vector<QLineEditAction *> out;
    for (int i = 0; i < layout->count(); ++i)
        if (auto *r = qobject_cast<QLineEditAction *>(layout->itemAt(i)->widget()))
            if (r->property(marker).toBool())
                out.push_back(r);
    return out;
}

struct reading_case {
    const char *what;
    std::vector<std::pair<std::string, std::string>> options; // "Qel Ondurix\<name>"
    string_map connect_options;
    std::function<void(ConnectionInfo &)> check;
};

void readers_show_the_stored_values()
{
    // A server without settings: Wake On LAN and On Demand stay.
    put_grid("srv", "G0", {}, {});
    QStringList methods;
    autotransport_list_transports(&qel_jox::add_transport_name, &methods);
    ASSERT_FALSE(methods.isEmpty());

    const reading_case cases[] = {
        {"port 80 preset", {}, {{"httpt_port", "80"}, {"nodirect", "1"}},
         [](ConnectionInfo &w) {
             EXPECT_TRUE(w.ui.port_80->isChecked());
             EXPECT_FALSE(w.ui.conn_check->isChecked());
             EXPECT_EQ(w.ui.conn_selector->currentWidget(), w.ui.conn_simple);
         }},
        {"preset plus a proxy", {}, {{"httpt_port", "80"}, {"nodirect", "1"}, {"http_proxy", "proxy.example:3128"}},
         [](ConnectionInfo &w) {
             EXPECT_TRUE(w.ui.port_default->isChecked());
             EXPECT_TRUE(w.ui.conn_check->isChecked());
             EXPECT_EQ(w.ui.conn_selector->currentWidget(), w.ui.conn_advanced);
             EXPECT_EQ(w.ui.http_proxy->text(), QStringLiteral("proxy.example:3128"));
         }},
        {"no connect options", {}, {},
         [&](ConnectionInfo &w) {
             EXPECT_TRUE(w.ui.port_default->isChecked());
             EXPECT_EQ(w.ui.conn_selector->currentWidget(), w.ui.conn_simple);
             ASSERT_EQ(w.ui.force_c->count(), 1 + methods.size());
             EXPECT_EQ(w.ui.force_c->itemData(0).toString(), QStringLiteral("$"));
             for (int i = 0; i < methods.size(); ++i)
                 EXPECT_EQ(w.ui.force_c->itemData(i + 1).toString(), "$" + methods[i]);
             EXPECT_EQ(w.ui.force_c->currentIndex(), 0);
         }},
        {"unknown method", {}, {{"force", "carrier-pigeon"}},
         [](ConnectionInfo &w) {
             EXPECT_EQ(w.ui.force_c->currentIndex(), 0);
             EXPECT_TRUE(w.ui.conn_check->isChecked());
         }},
        {"known method", {}, {{"force", "FORCED"}},
         [&](ConnectionInfo &w) { EXPECT_EQ(w.ui.force_c->currentIndex(), 1 + int(methods.indexOf("FORCED"))); }},
        {"timeout below", {{"notify_timeout", "5"}, {"notify_show", "true"}}, {},
         [](ConnectionInfo &w) { EXPECT_EQ(w.ui.notify_timeout->text(), QStringLiteral("10")); }},
        {"timeout above", {{"notify_timeout", "300"}, {"notify_show", "true"}}, {},
         [](ConnectionInfo &w) { EXPECT_EQ(w.ui.notify_timeout->text(), QStringLiteral("120")); }},
        {"timeout absent", {}, {},
         [](ConnectionInfo &w) { EXPECT_EQ(w.ui.notify_timeout->text(), QStringLiteral("10")); }},
        {"no notification", {{"notify_show", ""}, {"notify_allow_reject", "true"}}, {},
         [](ConnectionInfo &w) {
             EXPECT_FALSE(w.ui.notify_show->isChecked());
             EXPECT_FALSE(w.ui.notify_timeout->isEnabled());
             EXPECT_FALSE(w.ui.notify_allow_reject->isEnabled());
             EXPECT_FALSE(w.ui.notify_allow_reject->isChecked());
             EXPECT_FALSE(w.ui.notify_allow_default->isEnabled());
             EXPECT_FALSE(w.ui.notify_reject_default->isEnabled());
             EXPECT_TRUE(w.ui.notify_allow_default->isChecked());
         }},
        {"reject by default",
         {{"notify_show", "true"}, {"notify_allow_reject", "true"}, {"notify_reject_default", "true"}}, {},
         [](ConnectionInfo &w) {
             EXPECT_TRUE(w.ui.notify_reject_default->isChecked());
             EXPECT_TRUE(w.ui.notify_reject_default->isEnabled());
         }},
        {"older emails_all", {{"emails_all", "true"}, {"emails", packed_set({"a@example.com", "b@example.com"})}}, {},
         [](ConnectionInfo &w) {
             EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\emails_all"), "");
             EXPECT_TRUE(w.ui.notify_desktop_sharing->isChecked());
             EXPECT_TRUE(w.ui.notify_failed_desktop->isChecked());
             EXPECT_FALSE(w.ui.notify_stop_desktop->isChecked());
             EXPECT_EQ(w.list_items("emails", w.ui.verticalLayout_15),
                       (std::set<std::string>{"a@example.com", "b@example.com"}));
             // Rows sit between the explanation and the add-line.
             EXPECT_EQ(w.ui.verticalLayout_15->indexOf(w.ui.label_3), 0);
             EXPECT_EQ(w.ui.verticalLayout_15->indexOf(w.ui.notification_add), 3);
         }},
        {"wake-on-LAN address", {{"wol_addr", "10.0.0.1:9"}, {"wol_secureon", "s3cr"}}, {},
         [](ConnectionInfo &w) {
             ASSERT_NE(w.ui.sel_wakeonlan, nullptr);
             EXPECT_EQ(w.ui.wol_address->text(), QStringLiteral("10.0.0.1"));
             EXPECT_EQ(w.ui.wol_port->text(), QStringLiteral("9"));
             EXPECT_FALSE(w.ui.auto_wol->isChecked());
             EXPECT_EQ(w.ui.secureon->text(), QStringLiteral("s3cr"));
         }},
        {"wake-on-LAN without port", {{"wol_addr", "10.0.0.1"}}, {},
         [](ConnectionInfo &w) { EXPECT_TRUE(w.ui.auto_wol->isChecked()); }},
        {"switches", {{"global", "false"}, {"show_tray", "false"}, {"server_upgrades", ""}, {"black_screen", "true"},
                      {"user_consent", "yes"}, {"chmd5_one", "x"}, {"recording_path", "/rec"}},
         {},
         [](ConnectionInfo &w) {
             EXPECT_FALSE(w.ui.global->isChecked());
             EXPECT_FALSE(w.ui.global->isEnabled());
             EXPECT_FALSE(w.ui.show_tray->isChecked());
             EXPECT_TRUE(w.ui.upgrades->isChecked());
             EXPECT_TRUE(w.ui.black_screen->isChecked());
             EXPECT_FALSE(w.ui.user_consent->isChecked());
             EXPECT_TRUE(w.ui.one_time->isChecked());
             EXPECT_TRUE(w.ui.session_recording->isChecked());
             EXPECT_EQ(w.ui.recording_path->text(), QStringLiteral("/rec"));
         }},
        {"filters", {{"access_filters", "allow_ip 10.1.1.1;deny_all"}}, {},
         [](ConnectionInfo &w) {
             EXPECT_TRUE(w.ui.net->isChecked());
             EXPECT_TRUE(w.ui.net_text->toPlainText().contains(QStringLiteral("\n")));
             EXPECT_FALSE(w.ui.net_text->toPlainText().contains(QStringLiteral(";")));
         }},
        {"no filters", {}, {},
         [](ConnectionInfo &w) {
             EXPECT_FALSE(w.ui.net->isChecked());
             EXPECT_EQ(w.ui.net_text->toPlainText(), w.all_allowed_text);
         }},
        {"server defaults", {{"allow_sleep", "false"}, {"allow_headless", "true"}}, {},
         [](ConnectionInfo &w) {
             EXPECT_FALSE(w.ui.sleep_mode_def->isChecked());
             EXPECT_FALSE(w.ui.sleep_mode->isChecked());
             EXPECT_TRUE(w.ui.sleep_mode->isEnabled());
             EXPECT_TRUE(w.ui.attach_session_def->isChecked());
             EXPECT_FALSE(w.ui.attach_session->isEnabled());
             EXPECT_FALSE(w.ui.headless_mode_def->isChecked());
             EXPECT_TRUE(w.ui.headless->isChecked());
             // The server default: the one server has no "allow_sleep",
             // which counts as not allowing it.
             w.ui.sleep_mode->setChecked(true);
             w.ui.sleep_mode_def->setChecked(true);
             EXPECT_FALSE(w.ui.sleep_mode->isChecked());
             EXPECT_FALSE(w.ui.sleep_mode->isEnabled());
         }},
        {"overview", {{"enabled", ""}, {"desktop_sharing", "false"}}, {},
         [](ConnectionInfo &w) {
             EXPECT_EQ(w.ui.overview_basic_1v->text(), qel_jox::ov_desc(true));
             EXPECT_EQ(w.ui.overview_basic_3v->text(), qel_jox::ov_desc(false));
             EXPECT_EQ(w.ui.overview_desktop->text(), qel_jox::ov_desc(false));
             EXPECT_EQ(w.ui.overview_file->text(), qel_jox::ov_desc(true));
         }},
        {"remote access off", {{"enabled", "false"}}, {},
         [](ConnectionInfo &w) { EXPECT_EQ(w.ui.overview_basic_4v->text(), qel_jox::ov_desc(false)); }},
    };
    for (const reading_case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &[name, value] : c.options)
            put_option(name, value);
        mirn::store_connect_options(c.connect_options, "");
        {
            auto w = computer_window();
            c.check(*w);
        }
        for (const auto &[name, value] : c.options)
            put_option(name, "");
        mirn::store_connect_options({}, "");
    }
}

void shares_are_listed_with_their_access()
{
    const std::string folder = std::string(getenv("QEL_SYSTEM_ROOT")) + "/shared";
    std::filesystem::create_directories(folder);
    qel_jox::shared_files open("pub");
    open.write_share(0, folder);
    open.set_authentication(jox::share::anonymous);
    open.set_permission(jox::share::full);
    qel_jox::shared_files closed("priv");
    closed.write_share(0, folder);
    closed.set_authentication(jox::share::by_password);
    closed.set_permission(jox::share::read_only);
    qel_jox::shared_files("gone").write_share(0, folder + "/missing");
    put("Qel Ondurix\\fs_broken\\type", "-1");

    auto w = computer_window();
    const auto listed = rows(w->ui.verticalLayout_files, "shares");
    ASSERT_EQ(listed.size(), 2u);
    std::map<QString, QString> by_id;
    for (QLineEditAction *r : listed)
        by_id[r->property("value").toString()] = r->text();
    // The texts untranslated: location, then access and rights.
    const QString desc = QString::fromStdString(qel_jox::shared_files("pub").desc());
    const QString row = QStringLiteral("[]<_arg _T=\"loc\">%1</_arg> (<_arg _T=\"perm\">%2</_arg>: <_arg _T=\"rights\">%3</_arg>)");
    EXPECT_EQ(by_id["pub"], row.arg(desc, "public", "read/write"));
    EXPECT_EQ(by_id["priv"], row.arg(desc, "private with password", "read"));
    EXPECT_EQ(w->ui.verticalLayout_files->indexOf(w->ui.fileshare_add), 0);

    // A second reading keeps the rows it already has.
    w->read_shares();
    EXPECT_EQ(rows(w->ui.verticalLayout_files, "shares"), listed);
}

void pages_and_search()
{
    put_grid("srv", "G0", {}, {});
    auto w = computer_window();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    EXPECT_EQ(w->windowTitle(), QStringLiteral("[]Qel Ondurix Settings"));
    EXPECT_TRUE(w->ui.sel_basic->isChecked());
    EXPECT_FALSE(w->ui.hcontent->isVisible());
    EXPECT_FALSE(w->ui.sel_flags->isVisible());
    EXPECT_FALSE(w->ui.local->isVisible());
    EXPECT_EQ(w->ui.sel_search->kind(), 2);
    EXPECT_EQ(w->ui.fileshare_add->kind(), 4);

    struct page {
        QPushButton *button;
        QStringList sections;
        const char *shot;
    };
    // The win32-only sections stay out on this platform.
    const page pages[] = {
        {w->ui.sel_desktop_sharing, {"sel_overview_desktop", "sel_session", "sel_download_client", "sel_recording"},
         "settings_desktop"},
        {w->ui.sel_file_sharing, {"sel_overview_file", "sel_files"}, "settings_file"},
        {w->ui.sel_advanced,
         {"sel_headless_mode", "sel_wakeonlan", "sel_sleep", "sel_ports", "sel_filters", "sel_on_demand_enabled",
          "show_flags", "sel_log"},
         "settings_advanced"},
        {w->ui.sel_basic, {"sel_overview_basic", "sel_security", "sel_connections", "sel_notifications", "sel_computer"},
         "settings_basic"},
    };
    for (const page &p : pages) {
        QTest::mouseClick(p.button, Qt::LeftButton);
        EXPECT_EQ(shown_sections(*w), p.sections) << p.shot;
        EXPECT_EQ(w->ui.label_sel->text(), p.button->text());
        EXPECT_EQ(w->ui.help_all->property("help").toString(), p.button->objectName().mid(4));
        EXPECT_TRUE(window_screenshot(w.get(), p.shot));
    }
    EXPECT_FALSE(w->ui.black_screen->isVisibleTo(w.get()));

    // A search: every section with "port" in a button or label, in key
    // order, never the overview sections; the page buttons go unchecked.
    QTest::keyClicks(w->ui.sel_search, QStringLiteral("PoRt"));
    // Flags whose texts hold the word follow, on their own page's keys.
    const QStringList found = shown_sections(*w);
    ASSERT_GE(found.size(), 2);
    EXPECT_EQ(found.mid(0, 2), QStringList({"sel_wakeonlan", "sel_ports"}));
    for (const QString &name : found.mid(2))
        EXPECT_EQ(name, QStringLiteral("help_all"));
    EXPECT_EQ(w->ui.label_sel->text(), QStringLiteral("PoRt"));
    EXPECT_EQ(w->ui.help_all->property("help").toString(), QStringLiteral("search"));
    for (QPushButton *b : {w->ui.sel_basic, w->ui.sel_desktop_sharing, w->ui.sel_file_sharing, w->ui.sel_advanced})
        EXPECT_FALSE(b->isChecked()) << b->objectName().toStdString();
    EXPECT_TRUE(window_screenshot(w.get(), "settings_search_port"));

    QTest::keyClicks(w->ui.sel_search, QString());
    w->ui.sel_search->clear();
    EXPECT_EQ(shown_sections(*w),
              QStringList({"sel_overview_basic", "sel_security", "sel_connections", "sel_notifications", "sel_computer"}));
    EXPECT_EQ(w->ui.label_sel->text(), QString());

    // "Sharing" is in the overview sections' texts, which a search skips.
    w->ui.sel_search->setText(QStringLiteral("sharing"));
    EXPECT_FALSE(shown_sections(*w).contains(QStringLiteral("sel_overview_desktop")));
    EXPECT_FALSE(shown_sections(*w).contains(QStringLiteral("sel_overview_file")));
    EXPECT_TRUE(shown_sections(*w).contains(QStringLiteral("sel_notifications")));

    // A search that matches everything stops past 499 pixels.
    w->ui.sel_search->setText(QStringLiteral("e"));
    int total = 0;
    const QStringList hits = shown_sections(*w);
    ASSERT_GE(hits.size(), 2);
    for (int i = 0; i + 1 < hits.size(); ++i)
        total += w->findChild<QWidget *>(hits[i])->sizeHint().height() + 18;
    EXPECT_LE(total, 499);
    EXPECT_LT(hits.size(), 16);
}

void remote_user_window()
{
    put_grid("one", "G1", {"cid1"}, {});
    qel_jox::connection_def server(xstd::system);
    server.grid_conf = "one";
    qel_jox::GrantedConn::add(server, {{"co_id", "cid1"}, {"user", "ann"}, {"fullname", "Ann Example"}});
    server.set_jox_client_option("cid1", "notify_show", "true");
    server.set_jox_client_option("cid1", "notify_timeout", "42");
    server.set_jox_client_option("cid1", "chmd5_conn", std::string(16, '\x01'));

    ConnectionInfo w(nullptr, server, "cid1");
    w.ok_to_run();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.windowTitle(), QStringLiteral("[]Settings for Remote User <_arg _T=\"user\">Ann Example</_arg>"));
    EXPECT_EQ(w.ui.local->text(), QStringLiteral("[]This remote user password"));
    EXPECT_TRUE(w.ui.local->isChecked());
    EXPECT_EQ(w.ui.notify_timeout->text(), QStringLiteral("42"));
    EXPECT_FALSE(w.ui.sel_file_sharing->isVisible());
    EXPECT_EQ(w.ui.sel_wakeonlan, nullptr);
    EXPECT_EQ(w.ui.sel_on_demand_enabled, nullptr);
    QStringList all;
    for (QPushButton *b : {w.ui.sel_basic, w.ui.sel_desktop_sharing, w.ui.sel_advanced}) {
        b->click();
        all += shown_sections(w);
    }
    EXPECT_EQ(all, QStringList({"sel_security", "sel_notifications", "sel_session", "sel_recording",
                                "sel_headless_mode", "sel_filters"}));
    w.ui.sel_basic->click();
    EXPECT_TRUE(window_screenshot(&w, "settings_remote_user"));
    // The digest stays in memory, never in a control.
    for (QLineEdit *e : w.findChildren<QLineEdit *>())
        EXPECT_FALSE(e->text().contains(QChar(1))) << e->objectName().toStdString();
}

void remote_users_rows()
{
    const std::vector<string_map> one = {
        {{"co_id", "c1"}, {"fullname", "<b>Ann</b>"}, {"description", "<img src=x>desk"}, {"addr", "1.2.3.4"}},
        {{"co_id", "c2"}, {"user", "bob"}}};
    put_grid("alpha", "GA", {"c1", "c2"}, one);
    put_grid("beta", "GB", {"c3"}, {{{"co_id", "c3"}}});
    // A record list cut short: the records before the fault still count.
    std::string cut;
    mirn_packet<std::vector<string_map>>::push(cut, {{{"co_id", "c4"}, {"user", "carol"}}, {{"co_id", "c5"}}});
    cut.erase(0, 3);
    put("Grid\\beta\\Qel Ondurix::connections", cut);

    auto w = computer_window();
    auto listed = rows(w->ui.verticalLayout_desktops, "connection");
    std::map<QString, QLineEditAction *> by_id;
    for (QLineEditAction *r : listed)
        by_id[r->property("value").toString()] = r;
    ASSERT_EQ(by_id.size(), 3u);
    EXPECT_EQ(by_id["c1"]->text(), QStringLiteral("[]<_arg _T=\"user\"><b>Ann</b></_arg> (<_arg _T=\"grid\">alpha</_arg>)"));
    EXPECT_EQ(by_id["c2"]->text(), QStringLiteral("[]<_arg _T=\"user\">bob</_arg> (<_arg _T=\"grid\">alpha</_arg>)"));
    EXPECT_EQ(by_id["c3"]->text(), QStringLiteral("[]<_arg _T=\"user\">N/A</_arg> (<_arg _T=\"grid\">beta</_arg>)"));
    EXPECT_EQ(by_id["c1"]->property("grid").toString(), QStringLiteral("alpha"));
    // The remote side's texts are escaped inside the tip's markup.
    const QString tip = by_id["c1"]->toolTip();
    EXPECT_TRUE(tip.contains(QStringLiteral("&lt;img src=x&gt;desk"))) << tip.toStdString();
    EXPECT_FALSE(tip.contains(QStringLiteral("<img"))) << tip.toStdString();
    EXPECT_TRUE(tip.contains(QStringLiteral("<br/>")));

    // The cut list gave the record before the fault, and only that one.
    qel_jox::connection_def beta(xstd::system);
    beta.grid_conf = "beta";
    const auto decoded = qel_jox::load_granted_records(beta);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].at("co_id"), "c4");
    EXPECT_EQ(qel_jox::GrantedConn::get(beta, "c4").info.at("user"), "carol");

    // A changed client list: the registry's throttled signal rebuilds the
    // rows, keeping those still granted.
    put_grid("alpha", "GA", {"c1"}, one);
    QtUtils::ThrottledSignal *throttle = qel_jox::connections()->client_throttle();
    ASSERT_NE(throttle, nullptr);
    throttle->emitSignal();
    ASSERT_TRUE(window_wait([&] { return rows(w->ui.verticalLayout_desktops, "connection").size() == 2; }));
    auto after = rows(w->ui.verticalLayout_desktops, "connection");
    bool kept = false;
    for (QLineEditAction *r : after)
        kept = kept || r == by_id["c1"];
    EXPECT_TRUE(kept);
}

void flags_page()
{
    flag::init_item_api *registry = mirn_flag_init_system();
    ASSERT_NE(registry, nullptr);
    std::set<std::string> versions;
    std::map<std::string, flag::item_api *> flags;
    registry->enumerate(&versions, &qel_jox::add_flag_version);
    registry->enumerate(&flags, &qel_jox::add_flag_item);
    ASSERT_FALSE(flags.empty());

    auto w = computer_window();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    w->ui.show_software_flags->setChecked(true);
    QTest::mouseClick(w->ui.sel_flags, Qt::LeftButton);
    const QStringList shown = shown_sections(*w);
    ASSERT_EQ(shown.size(), int(versions.size()));
    int order = 601;
    auto version = versions.begin();
    for (int i = 0; i < shown.size(); ++i, ++version) {
        EXPECT_EQ(shown[i], QStringLiteral("help_all"));
        QWidget *section = w->ui.verticalLayout_5->itemAt(i)->widget();
        EXPECT_EQ(section->property("sel_search").toString(), QStringLiteral("%1,flags").arg(order++));
        EXPECT_EQ(section->property("skip_connection").toString(), QStringLiteral("true"));
        bool header = false;
        for (QLabel *l : section->findChildren<QLabel *>())
            header = header || l->text() == QString::fromStdString(*version);
        EXPECT_TRUE(header) << *version;
    }
    EXPECT_TRUE(window_screenshot(w.get(), "settings_flags"));

    // Each flag's value box and default box.
    int boxes = 0;
    QCheckBox *value = nullptr;
    for (QCheckBox *b : w->findChildren<QCheckBox *>()) {
        if (!b->property("flagPtr").isValid() || b->property("chkVal").value<QObject *>() != b)
            continue;
        ++boxes;
        auto *item = static_cast<flag::item_api *>(b->property("flagPtr").value<void *>());
        auto *def = qobject_cast<QCheckBox *>(b->property("chkDef").value<QObject *>());
        ASSERT_NE(def, nullptr);
        EXPECT_EQ(b->isChecked(), item->enabled());
        EXPECT_EQ(def->isChecked(), item->is_default());
        EXPECT_EQ(def->property("defVal").toBool(), item->enabled());
        EXPECT_EQ(b->isEnabled(), !def->isChecked());
        if (!value && def->isChecked())
            value = b;
    }
    EXPECT_EQ(boxes, int(flags.size()));
    ASSERT_NE(value, nullptr);
    auto *def = qobject_cast<QCheckBox *>(value->property("chkDef").value<QObject *>());
    const bool start = value->isChecked();
    def->setChecked(false);
    EXPECT_TRUE(value->isEnabled());
    EXPECT_TRUE(def->property("flgCh").isValid());
    value->setChecked(!start);
    // Back to the default: the value returns to the flag's default state.
    def->setChecked(true);
    EXPECT_EQ(value->isChecked(), start);
    EXPECT_FALSE(value->isEnabled());
}

class SettingsWindow : public ondurix_test::store_root_test {};

} // namespace settings_window_test

using namespace settings_window_test;

TEST(SettingsWindowHelpers, PresetComparison)
{
    const char *preset[] = {"httpt_port", "80", "nodirect", "1", nullptr, nullptr};
    const char *empty[] = {"httpt_port", nullptr};
    const char *twice[] = {"a", "1", "a", "2", nullptr, nullptr};
    struct row {
        string_map opts;
        const char **pairs;
        bool equal;
    };
    const row rows_[] = {
        {{{"httpt_port", "80"}, {"nodirect", "1"}}, preset, true},
        {{{"httpt_port", "80"}, {"nodirect", "1"}, {"x", ""}}, preset, false},
        {{{"httpt_port", "80"}}, preset, false},
        {{{"httpt_port", "80"}, {"nodirect", "2"}}, preset, false},
        {{}, empty, true},
        {{{"httpt_port", "80"}}, empty, false},
        {{{"a", "2"}}, twice, true},
    };
    for (const row &r : rows_)
        EXPECT_EQ(qel_jox::_compare_opts(r.opts, r.pairs), r.equal);
    EXPECT_EQ(qel_jox::ov_desc(true).toStdString(), "<span style=\"font-weight:600; color:green;\">ENABLED</span>");
    EXPECT_EQ(qel_jox::ov_desc(false).toStdString(), "<span style=\"font-weight:600; color:red;\">DISABLED</span>");
}

TEST(SettingsWindowHelpers, KeysReadAsTheirSwitches)
{
    namespace k = qel_jox::settings_keys;
    struct row {
        const char *key;
        const char *stored;
        bool on;
    };
    const row rows_[] = {
        {k::global, "", true},           {k::global, "false", false},       {k::show_tray, "", true},
        {k::black_screen, "", false},    {k::black_screen, "true", true},   {k::black_screen, "1", false},
        {k::native_only, "x", true},     {k::chmd5_conn, "", false},        {k::allow_sleep, "", false},
        {k::allow_sleep, "true", true},  {k::notify_show, "yes", false},    {k::enabled, "no", true},
    };
    for (const row &r : rows_) {
        const k::key *entry = k::find(r.key);
        ASSERT_NE(entry, nullptr) << r.key;
        EXPECT_EQ(k::switch_state(entry->read, r.stored), r.on) << r.key << " " << r.stored;
    }
    EXPECT_EQ(k::find("nonsense"), nullptr);
    EXPECT_EQ(k::find(k::allow_sleep)->where, k::place::computer_key);
    EXPECT_EQ(k::find(k::emails)->where, k::place::set_option);
}

// The whole computer's window on a small screen: it fits the available
// area, and the Save button lies wholly on the screen.
void window_fits_the_screen()
{
    std::unique_ptr<ConnectionInfo> w = computer_window();
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    const QRect area = w->windowHandle()->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(w->frameGeometry())) << w->frameGeometry().width() << "x" << w->frameGeometry().height();
    QPushButton *save = w->ui.buttonBox->button(QDialogButtonBox::Save);
    if (!save)
        save = w->ui.buttonBox->findChildren<QPushButton *>().value(0);
    ASSERT_NE(save, nullptr);
    const QRect on_screen(save->mapToGlobal(QPoint(0, 0)), save->size());
    EXPECT_TRUE(area.contains(on_screen));
    EXPECT_TRUE(window_screenshot(w.get(), "settings_fits_" + std::to_string(area.width()) + "x" +
                                              std::to_string(area.height())));
}

TEST_F(SettingsWindow, FitsA1280x800Screen) { RUN_WITH_WINDOWS_AT(1280, 800, &window_fits_the_screen); }
TEST_F(SettingsWindow, FitsA1024x768Screen) { RUN_WITH_WINDOWS_AT(1024, 768, &window_fits_the_screen); }

TEST(ScreenFit, AFrameIsShrunkAndMovedOntoTheArea)
{
    const QRect area(0, 0, 1280, 800);
    const struct {
        QRect frame, fitted;
    } rows[] = {
        {{100, 100, 400, 300}, {100, 100, 400, 300}},
        {{0, 0, 1375, 498}, {0, 0, 1280, 498}},
        {{1000, 700, 318, 166}, {962, 634, 318, 166}},
        {{-20, -30, 300, 200}, {0, 0, 300, 200}},
        {{50, 780, 2000, 2000}, {0, 0, 1280, 800}},
    };
    for (const auto &r : rows)
        EXPECT_EQ(QtUtils::fittedFrame(r.frame, area), r.fitted) << r.frame.x() << "," << r.frame.y();
}

TEST_F(SettingsWindow, ReadersShowTheStoredValues) { RUN_WITH_WINDOWS(&readers_show_the_stored_values); }
TEST_F(SettingsWindow, SharesAreListedWithTheirAccess) { RUN_WITH_WINDOWS(&shares_are_listed_with_their_access); }
TEST_F(SettingsWindow, PagesAndSearch) { RUN_WITH_WINDOWS(&pages_and_search); }
TEST_F(SettingsWindow, RemoteUserWindowShowsItsSections) { RUN_WITH_WINDOWS(&remote_user_window); }
TEST_F(SettingsWindow, RemoteUsersRowsFollowTheClientList) { RUN_WITH_WINDOWS(&remote_users_rows); }
TEST_F(SettingsWindow, FlagsPageListsTheRegistry) { RUN_WITH_WINDOWS(&flags_page); }
