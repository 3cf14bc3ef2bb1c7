// Saving the settings window on real windows of a private X server, over a
// store under the test's own system root: a read and an unchanged Save
// leave the store as it was, each stop point of Save leaves it untouched,
// every control reaches its key in the stored form, the password dialog's
// rule decides the per-connection password, Generate writes its list at
// once, Browse fills the folder, and the offer to switch the service on.
#include "store_root.h"
#include "window_process.h"

#include <qel_ondurix/connection/jox_connection.h>
#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/settings/jox_connection_info.h>
#include <qel_ondurix/settings/jox_one_time_passwords.h>
#include <qel_ondurix/settings/qline_edit_action.h>
#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_main.h>

#include <QtUtils/qtutils_password.h>

#include <mirn-rpt/app/filter_check.h>
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/unixtime.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/connection_def.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace settings_save_test {

using ondurix_test::on_next_modal;
using ondurix_test::window_screenshot;
using ondurix_test::window_wait;
using qel_jox::ConnectionInfo;
using string_map = std::map<std::string, std::string>;
using password_dialog = qt_utils_pwd_private::enter_password;

void put(const std::string &key, const std::string &value)
{
    xstd::set_config_string_ex(xstd::system, key, value, xstd::file);
}
std::string get(const std::string &key) { return xstd::get_config_string_ex(xstd::system, key); }
std::string option(const std::string &name) { return get("Qel Ondurix\\" + name); }

std::string packed_set(const std::set<std::string> &values)
{
    std::string p;
    mirn_packet<std::set<std::string>>::push(p, values);
    return p;
}

mode_t mode_of(const std::string &key)
{
    struct stat st {};
    if (::stat(xstd::get_config_dir_ex(xstd::system, key).c_str(), &st) != 0)
        return 0;
    return st.st_mode & 0777;
}

// Every value file of the system store: its path under the store and its
// bytes.
string_map dump_store()
{
    string_map out;
    const std::filesystem::path base = xstd::get_config_dir_ex(xstd::system);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(base, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file())
            continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        out[std::filesystem::relative(it->path(), base).string()] = bytes.str();
    }
    return out;
}

// The entries that differ between two dumps: path -> (before, after), a
// missing file as "<none>".
std::map<std::string, std::pair<std::string, std::string>> changes(const string_map &before, const string_map &after)
{
    std::map<std::string, std::pair<std::string, std::string>> out;
    const std::string none = "<none>";
    for (const auto &[k, v] : before) {
        auto a = after.find(k);
        if (a == after.end())
            out[k] = {v, none};
        else if (a->second != v)
            out[k] = {v, a->second};
    }
    for (const auto &[k, v] : after)
        if (!before.count(k))
            out[k] = {none, v};
    return out;
}

std::string store_path(const std::string &key)
{
    return std::filesystem::relative(xstd::get_config_dir_ex(xstd::system, key), xstd::get_config_dir_ex(xstd::system))
        .string();
}

// Answers the next message box with `button`, keeping its text.
void answer_box(QMessageBox::StandardButton button, QString *text = nullptr, QString *title = nullptr)
{
    on_next_modal<QMessageBox>([=](QMessageBox *box) {
        if (text)
            *text = box->text();
        if (title)
            *title = box->windowTitle();
        box->button(button)->click();
    });
}

// Types into the password dialog (a null text leaves the field as it is)
// and presses OK; `look` sees the dialog first. A refused entry shows the
// dialog's warning: its text goes into `refused`, the warning is closed and
// the dialog cancelled.
void enter_password(const QString &password, const QString &repeat, QString *refused = nullptr,
                    std::function<void(password_dialog *)> look = nullptr)
{
    on_next_modal<password_dialog>([=](password_dialog *d) {
        if (look)
            look(d);
        // Lives with the dialog: an accepted entry leaves no warning to find.
        auto *warning = new QTimer(d);
        QObject::connect(warning, &QTimer::timeout, [d, refused, warning] {
            auto *box = d->findChild<QMessageBox *>(QStringLiteral("passwordWarning"));
            if (!box || !box->isVisible())
                return;
            warning->stop();
            if (refused)
                *refused = box->text();
            box->button(QMessageBox::Ok)->click();
            QTimer::singleShot(0, d, [d] { d->reject(); });
        });
        warning->start(20);
        if (!password.isNull())
            d->password->setText(password);
        if (!repeat.isNull())
            d->repeat_password->setText(repeat);
        d->buttonBox->button(QDialogButtonBox::Ok)->click();
    });
}

// A computer window over the current store, shown.
std::unique_ptr<ConnectionInfo> computer_window()
{
    auto w = std::make_unique<ConnectionInfo>(nullptr, qel_jox::connection_def(xstd::system), std::string());
    w->ok_to_run();
    w->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    return w;
}

qel_jox::connection_def server_one()
{
    qel_jox::connection_def server(xstd::system);
    server.grid_conf = "one";
    return server;
}

void put_grid_one()
{
    put("Grid\\one\\grid_id", "G1");
    put("Grid\\one\\address", "relay.example:443");
    put("Grid\\one\\Qel Ondurix::access", packed_set({"cid1"}));
    qel_jox::GrantedConn::add(server_one(), {{"co_id", "cid1"}, {"user", "ann"}});
}

std::string client_key(const std::string &name) { return "Grid\\one\\Qel Ondurix::access::cid1\\" + name; }

// Clicks Save; true when the window closed as accepted.
bool save(ConnectionInfo &w)
{
    w.ui.buttonBox->button(QDialogButtonBox::Save)->click();
    return w.result() == QDialog::Accepted && !w.isVisible();
}

// The "save" log lines and every line, taken while a test runs.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
int keep_line(const char *line, size_t n)
{
    std::lock_guard<std::mutex> l(g_lines_mutex);
    g_lines.emplace_back(line, n);
    return 0;
}
std::vector<std::string> taken_lines()
{
    std::lock_guard<std::mutex> l(g_lines_mutex);
    return g_lines;
}

const std::string digest_a(16, '\x0a');
const std::string digest_b(16, '\x0b');

// The store of a configured computer: every key the window saves holds a
// value the window shows as it is.
void configured_computer()
{
    bool ok = false;
    const std::string filters = mirn::validate_custom_filter("allow_ip 10.1.0.0/16; deny_all", ok, false);
    ASSERT_TRUE(ok);
    const string_map options = {
        {"global", "false"},
        {"access_filters", filters},
        {"server_upgrades", "false"},
        {"global_protect", "true"},
        {"recording_path", "/var/rec"},
        {"black_screen", "true"},
        {"lock_computer", "true"},
        {"notify_show", "true"},
        {"notify_timeout", "30"},
        {"notify_allow_reject", "true"},
        {"notify_reject_default", "false"},
        {"user_consent", "true"},
        {"allow_headless", "false"},
        {"emails", packed_set({"a@example.com", "b@example.com"})},
        {"email_options", packed_set({"stop_desktop", "file_download"})},
        {"emails_all", "true"},
        {"show_tray", "false"},
        {"wol_addr", "10.0.0.1:9"},
        {"wol_secureon", "00:11:22:33:44:55"},
        {"allow_sleep", "true"},
        {"attach_session", "false"},
        {"enabled", "true"},
    };
    for (const auto &[k, v] : options)
        put("Qel Ondurix\\" + k, v);
    qel_jox::connection_def(xstd::system).set_jox_client_option("", "chmd5_conn", digest_a);
    qel_jox::connection_def(xstd::system).set_jox_client_option("", "chmd5_one", packed_set({"x"}));
    xstd::set_config_secret_ex(xstd::system, "Qel Ondurix\\password", digest_b);
    mirn::store_connect_options({{"httpt_port", "443"}, {"nodirect", "1"}}, "");
}

void round_trip_keeps_every_key()
{
    mirn::errlog::set_vlevel(1);
    mirn::errlog::set_log_filter(&keep_line);
    configured_computer();
    put_grid_one();
    qel_jox::connection_def one = server_one();
    one.set_jox_client_option("cid1", "notify_show", "true");
    one.set_jox_client_option("cid1", "chmd5_conn", digest_b);
    one.set_jox_client_option("cid1", "access_filters", option("access_filters"));
    one.set_jox_client_option("cid1", "emails", packed_set({"c@example.com"}));

    // The computer window: the older "emails_all" is emptied on reading,
    // its two words join "email_options"; nothing else changes.
    const string_map before = dump_store();
    {
        auto w = computer_window();
        EXPECT_TRUE(save(*w));
    }
    const string_map after = dump_store();
    using change = std::pair<std::string, std::string>;
    std::map<std::string, change> wanted = {
        {store_path("Qel Ondurix\\emails_all"), {"true", "<none>"}},
        {store_path("Qel Ondurix\\email_options"),
         {packed_set({"stop_desktop", "file_download"}),
          packed_set({"desktop_sharing", "stop_desktop", "failed_desktop", "file_download"})}},
    };
    EXPECT_EQ(changes(before, after), wanted);
    // The verifiers stay readable by their owner alone.
    for (const char *key : {"Qel Ondurix\\chmd5_conn", "Qel Ondurix\\chmd5_one", "Qel Ondurix\\password"})
        EXPECT_EQ(mode_of(key), 0600u) << key;

    // The remote-user window: notifications are on without a stored
    // timeout, so the shown 10 seconds are saved; nothing else changes.
    {
        ConnectionInfo w(nullptr, one, "cid1");
        w.ok_to_run();
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        EXPECT_TRUE(save(w));
    }
    EXPECT_EQ(changes(after, dump_store()),
              (std::map<std::string, change>{{store_path(client_key("notify_timeout")), {"<none>", "10"}}}));
    EXPECT_EQ(mode_of(client_key("chmd5_conn")), 0600u);

    // The log names the steps, and shows no digest.
    std::vector<std::string> steps;
    for (const std::string &line : taken_lines()) {
        if (line.rfind("save: ", 0) == 0)
            steps.push_back(line.substr(6));
        for (const std::string &digest : {digest_a, digest_b}) {
            std::string hex = digest;
            xstd::hexcode(hex);
            EXPECT_EQ(line.find(digest), std::string::npos) << line;
            EXPECT_EQ(line.find(hex), std::string::npos) << line;
        }
    }
    const std::vector<std::string> computer_steps = {"single email", "filter", "pwds", "email", "connect opts",
                                                     "recording", "notify", "headless", "wol", "sleep",
                                                     "connect options", "consent"};
    std::vector<std::string> wanted_steps = computer_steps;
    for (const char *s : {"single email", "filter", "pwds", "email", "connect opts", "recording", "notify",
                          "headless", "consent"})
        wanted_steps.push_back(s);
    if (!qel_jox::flag_enable_headless_mode.enabled())
        std::erase(wanted_steps, std::string("headless"));
    EXPECT_EQ(steps, wanted_steps);
    mirn::errlog::set_log_filter(nullptr);
}

// One Save from a fresh store: the stored values before the window opens,
// what the user does, how Save ends, and the values it leaves.
struct save_case {
    const char *what;
    string_map stored; // "Qel Ondurix\<name>" before
    std::function<void(ConnectionInfo &)> act;
    bool closes;
    string_map expect; // "Qel Ondurix\<name>" after Save (or after the stop)
    std::function<void(ConnectionInfo &)> check = nullptr;
};

QString g_box_text;

void save_edge_cases()
{
    const std::string md5_8 = mirn::get_md5("abcde123");
    bool ok = false;
    const std::string normal = mirn::validate_custom_filter("allow_ip 10.1.0.0/16", ok, false);
    ASSERT_TRUE(ok);
    const save_case cases[] = {
        {"invalid address typed", {{"emails", packed_set({"a@example.com"})}},
         [](ConnectionInfo &w) {
             w.ui.notification_add->setText("not-an-address");
             answer_box(QMessageBox::Ok, &g_box_text);
         },
         false, {},
         [](ConnectionInfo &w) {
             EXPECT_TRUE(g_box_text.contains("Please enter valid e-mail address.")) << g_box_text.toStdString();
             EXPECT_EQ(w.ui.notification_add->text(), QStringLiteral("not-an-address"));
         }},
        {"valid address typed", {{"emails", packed_set({"a@example.com"})}},
         [](ConnectionInfo &w) { w.ui.notification_add->setText("new@example.org"); }, true,
         {{"emails", packed_set({"a@example.com", "new@example.org"})}}},
        {"filters on with the all-allowed text", {{"access_filters", normal}},
         [](ConnectionInfo &w) { w.ui.net_text->setPlainText(w.all_allowed_text); }, true, {{"access_filters", ""}}},
        {"filters off", {{"access_filters", normal}}, [](ConnectionInfo &w) { w.ui.net->setChecked(false); }, true,
         {{"access_filters", ""}}},
        {"filter typed in the library's form", {},
         [](ConnectionInfo &w) {
             w.ui.net->setChecked(true);
             w.ui.net_text->setPlainText("allow_ip 10.1.0.0/16\r\ndeny_all");
         },
         true, {{"access_filters", mirn::validate_custom_filter("allow_ip 10.1.0.0/16; deny_all", ok, false)}}},
        {"unreadable filter rule", {{"access_filters", normal}},
         [](ConnectionInfo &w) {
             w.ui.net_text->setPlainText("allow_ip 10.1.0.0/16\r\nallow_bogus 1");
             answer_box(QMessageBox::Ok, &g_box_text);
         },
         false, {{"access_filters", normal}},
         [](ConnectionInfo &w) {
             EXPECT_EQ(g_box_text, "[]Failed to set access filters.<br>" + qel_jox::filter_syntax_help());
             EXPECT_TRUE(
                 qel_jox::filter_syntax_help().startsWith("[output=html]Each filter definition consists of pairs"));
             bool fine = false;
             QString shown = QString::fromStdString(
                 mirn::validate_custom_filter("allow_ip 10.1.0.0/16; allow_bogus 1", fine, true));
             shown.replace(";", "\r\n");
             EXPECT_EQ(w.ui.net_text->toPlainText().toStdString(), QString(shown).replace("\r\n", "\n").toStdString());
         }},
        {"no password box, No", {{"chmd5_one", packed_set({"x"})}, {"native_only", "true"}},
         [](ConnectionInfo &w) {
             for (QCheckBox *b : {w.ui.global, w.ui.local, w.ui.one_time, w.ui.native_only})
                 b->setChecked(false);
             answer_box(QMessageBox::No, &g_box_text);
         },
         false, {{"chmd5_one", packed_set({"x"})}, {"global", ""}, {"native_only", "true"}},
         [](ConnectionInfo &) {
             EXPECT_TRUE(g_box_text.contains("access for this user will be disabled")) << g_box_text.toStdString();
         }},
        {"no password box, Yes", {{"chmd5_one", packed_set({"x"})}, {"native_only", "true"}},
         [](ConnectionInfo &w) {
             for (QCheckBox *b : {w.ui.global, w.ui.local, w.ui.one_time, w.ui.native_only})
                 b->setChecked(false);
             answer_box(QMessageBox::Yes);
         },
         true,
         {{"chmd5_one", ""},
          {"global", "false"},
          {"chmd5_conn", ""},
          {"native_only", qel_jox::flag_enable_native_authentication.enabled() ? "" : "true"}}},
        {"local checked without a password: the prompt's entry", {},
         [](ConnectionInfo &w) {
             w.ui.local->setChecked(true);
             enter_password("abcde123", "abcde123");
         },
         true, {{"chmd5_conn", md5_8}}},
        {"local checked, an entry of 7 characters refused: Save stops", {{"recording_path", "/old"}},
         [](ConnectionInfo &w) {
             w.ui.local->setChecked(true);
             w.ui.recording_path->setText("/new");
             enter_password("abcde12", "abcde12");
         },
         false, {{"chmd5_conn", ""}, {"recording_path", "/old"}}},
        {"local checked, the prompt cancelled: Save stops", {{"recording_path", "/old"}},
         [](ConnectionInfo &w) {
             w.ui.local->setChecked(true);
             w.ui.recording_path->setText("/new");
             on_next_modal<password_dialog>([](password_dialog *d) { d->reject(); });
         },
         false, {{"chmd5_conn", ""}, {"recording_path", "/old"}}},
        {"notifications off empty their details",
         {{"notify_show", "true"}, {"notify_timeout", "40"}, {"notify_allow_reject", "true"},
          {"notify_reject_default", "true"}},
         [](ConnectionInfo &w) {
             w.ui.notify_show->setChecked(false);
             w.ui.notify_timeout->setText("99");
         },
         true,
         {{"notify_show", ""}, {"notify_timeout", ""}, {"notify_allow_reject", ""}, {"notify_reject_default", ""}}},
        {"notifications with reject allowed, allow by default", {},
         [](ConnectionInfo &w) {
             w.ui.notify_show->setChecked(true);
             w.ui.notify_timeout->setText("25");
             w.ui.notify_allow_reject->setChecked(true);
             w.ui.notify_allow_default->setChecked(true);
         },
         true,
         {{"notify_show", "true"}, {"notify_timeout", "25"}, {"notify_allow_reject", "true"},
          {"notify_reject_default", "false"}}},
        {"two rows of one address are saved once; a removed row stays until Save",
         {{"emails", packed_set({"a@example.com", "b@example.com"})}},
         [](ConnectionInfo &w) {
             w.add_email("a@example.com");
             for (int i = 0; i < w.ui.verticalLayout_15->count(); ++i)
                 if (auto *r = qobject_cast<QLineEditAction *>(w.ui.verticalLayout_15->itemAt(i)->widget()))
                     if (r->text() == "b@example.com")
                         r->clicked();
             EXPECT_TRUE(window_wait([&] { return w.list_items("emails", w.ui.verticalLayout_15).size() == 1; }));
             EXPECT_EQ(option("emails"), packed_set({"a@example.com", "b@example.com"}));
         },
         true, {{"emails", packed_set({"a@example.com"})}}},
        {"event words", {},
         [](ConnectionInfo &w) {
             w.ui.notify_desktop_sharing->setChecked(true);
             w.ui.notify_failed_desktop->setChecked(true);
         },
         true, {{"email_options", packed_set({"desktop_sharing", "failed_desktop"})}}},
        {"recording off empties the path", {{"recording_path", "/var/rec"}},
         [](ConnectionInfo &w) { w.ui.session_recording->setChecked(false); }, true, {{"recording_path", ""}}},
        {"wake-on-LAN port 70000 is port 0", {},
         [](ConnectionInfo &w) {
             w.ui.auto_wol->setChecked(false);
             w.ui.wol_address->setText("10.0.0.7");
             w.ui.wol_port->setText("70000");
             w.ui.secureon->setText("s3");
         },
         true, {{"wol_addr", "10.0.0.7:0"}, {"wol_secureon", "s3"}}},
        {"wake-on-LAN negative and wordy ports", {},
         [](ConnectionInfo &w) {
             w.ui.auto_wol->setChecked(false);
             w.ui.wol_address->setText("10.0.0.7");
             w.ui.wol_port->setText("-4");
         },
         true, {{"wol_addr", "10.0.0.7:0"}}},
        {"wake-on-LAN address that does not resolve", {{"wol_addr", "10.0.0.1:9"}},
         [](ConnectionInfo &w) { w.ui.wol_address->setText("no such host"); }, true, {{"wol_addr", ""}}},
        {"automatic wake-on-LAN", {{"wol_addr", "10.0.0.1:9"}},
         [](ConnectionInfo &w) { w.ui.auto_wol->setChecked(true); }, true, {{"wol_addr", ""}}},
        {"server defaults and own choices", {{"allow_sleep", "true"}},
         [](ConnectionInfo &w) {
             w.ui.sleep_mode_def->setChecked(true);
             w.ui.attach_session_def->setChecked(false);
             w.ui.attach_session->setChecked(true);
             w.ui.download_client_def->setChecked(false);
             w.ui.download_client->setChecked(false);
             w.ui.show_tray->setChecked(false);
             w.ui.upgrades->setChecked(false);
             w.ui.global_protect->setChecked(true);
             w.ui.user_consent->setChecked(true);
             w.ui.black_screen->setChecked(true);
         },
         true,
         {{"allow_sleep", ""},
          {"attach_session", "true"},
          {"download_client", "false"},
          {"show_tray", "false"},
          {"server_upgrades", "false"},
          {"global_protect", "true"},
          {"user_consent", "true"},
          {"black_screen", "true"},
          {"lock_computer", ""}}},
        {"own headless choice", {},
         [](ConnectionInfo &w) {
             w.ui.headless_mode_def->setChecked(false);
             w.ui.headless->setChecked(true);
         },
         true, {{"allow_headless", qel_jox::flag_enable_headless_mode.enabled() ? "true" : ""}}},
    };
    for (const save_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(xstd::get_config_dir_ex(xstd::system));
        // A server without settings keeps the Wake On LAN section.
        put_grid_one();
        for (const auto &[k, v] : c.stored)
            put("Qel Ondurix\\" + k, v);
        g_box_text.clear();
        auto w = computer_window();
        const string_map before = dump_store();
        c.act(*w);
        EXPECT_EQ(save(*w), c.closes);
        if (!c.closes) {
            EXPECT_TRUE(w->isVisible());
            EXPECT_EQ(changes(before, dump_store()), (std::map<std::string, std::pair<std::string, std::string>>{}));
        }
        for (const auto &[k, v] : c.expect)
            EXPECT_EQ(option(k), v) << k;
        if (c.check)
            c.check(*w);
    }
}

// The connect options that the Connection section saves.
void connect_options_cases()
{
    QStringList methods;
    autotransport_list_transports(&qel_jox::add_transport_name, &methods);
    ASSERT_FALSE(methods.isEmpty());
    const std::string method = methods.front().toStdString();
    const string_map proxies = {{"http_proxy", "p:1"}, {"http_proxy_pac", "http://pac"}, {"http_proxy_user", "u"},
                                {"http_proxy_password", "pw"}};
    struct options_case {
        const char *what;
        string_map stored;
        std::function<void(ConnectionInfo &)> act;
        string_map expect;
    } cases[] = {
        {"advanced, auto-detect and no proxy keep only what the section does not edit",
         {{"force", method}, {"http_proxy", "p:1"}, {"httpt_port", "80"}, {"nodirect", "1"}, {"keep", "me"}},
         [](ConnectionInfo &w) {
             w.ui.conn_check->setChecked(true);
             w.ui.force_c->setCurrentIndex(0);
             w.ui.http_proxy->clear();
         },
         {{"keep", "me"}}},
        {"advanced with a method and proxies", {},
         [&](ConnectionInfo &w) {
             w.ui.conn_check->setChecked(true);
             w.ui.force_c->setCurrentIndex(1);
             w.ui.http_proxy->setText("p:1");
             w.ui.http_proxy_pac->setText("http://pac");
             w.ui.http_proxy_user->setText("u");
             w.ui.http_proxy_password->setText("pw");
         },
         [&] {
             string_map m = proxies;
             m["force"] = method;
             return m;
         }()},
        {"port 443 keeps the stored proxies", proxies,
         [](ConnectionInfo &w) {
             w.ui.conn_check->setChecked(false);
             w.ui.port_443->setChecked(true);
         },
         [&] {
             string_map m = proxies;
             m["httpt_port"] = "443";
             m["nodirect"] = "1";
             return m;
         }()},
        {"port 7615 is direct", {{"nodirect", "1"}},
         [](ConnectionInfo &w) { w.ui.port_7615->setChecked(true); }, {{"httpt_port", "7615"}, {"force", "direct"}}},
        {"port 80", {}, [](ConnectionInfo &w) { w.ui.port_80->setChecked(true); },
         {{"httpt_port", "80"}, {"nodirect", "1"}}},
        {"default port drops the port entries", {{"httpt_port", "80"}, {"nodirect", "1"}},
         [](ConnectionInfo &w) { w.ui.port_default->setChecked(true); }, {}},
    };
    for (const options_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(xstd::get_config_dir_ex(xstd::system));
        mirn::store_connect_options(c.stored, "");
        auto w = computer_window();
        c.act(*w);
        // The connection test shows the same map, unstored.
        EXPECT_EQ(w->get_coptions(), c.expect);
        string_map unsaved;
        mirn::import_connect_options(unsaved, "");
        EXPECT_EQ(unsaved, c.stored);
        EXPECT_TRUE(save(*w));
        string_map saved;
        mirn::import_connect_options(saved, "");
        EXPECT_EQ(saved, c.expect);
    }
}

// The remote-user window writes that user's options only; the flags page
// writes only the rows the user touched; a store failure half-way keeps
// the window open.
void remote_user_flags_and_failure()
{
    put_grid_one();
    mirn::store_connect_options({{"httpt_port", "80"}, {"nodirect", "1"}}, "");
    put("Qel Ondurix\\allow_sleep", "true");
    qel_jox::connection_def one = server_one();
    {
        ConnectionInfo w(nullptr, one, "cid1");
        w.ok_to_run();
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        const string_map before = dump_store();
        w.ui.black_screen->setChecked(true);
        w.ui.notify_show->setChecked(true);
        w.ui.notify_timeout->setText("15");
        EXPECT_TRUE(save(w));
        std::set<std::string> written;
        for (const auto &[path, change] : changes(before, dump_store()))
            written.insert(path);
        EXPECT_EQ(written, (std::set<std::string>{store_path(client_key("black_screen")),
                                                   store_path(client_key("notify_show")),
                                                   store_path(client_key("notify_timeout"))}));
        EXPECT_EQ(get(client_key("notify_timeout")), "15");
    }

    // Flags: one row's default box unchecked and its value set; the others
    // keep their state.
    {
        std::filesystem::remove_all(xstd::get_config_dir_ex(xstd::system));
        auto w = computer_window();
        std::vector<QCheckBox *> values;
        for (QCheckBox *b : w->findChildren<QCheckBox *>())
            if (b->property("flagPtr").isValid() && b->property("chkVal").value<QObject *>() == b)
                values.push_back(b);
        ASSERT_GE(values.size(), 2u);
        auto item_of = [](QCheckBox *b) {
            return static_cast<flag::item_api *>(b->property("flagPtr").value<void *>());
        };
        auto def_of = [](QCheckBox *b) { return qobject_cast<QCheckBox *>(b->property("chkDef").value<QObject *>()); };
        QCheckBox *touched = values[0];
        flag::item_api *touched_item = item_of(touched);
        ASSERT_TRUE(touched_item->is_default());
        const bool wanted = !touched_item->enabled();
        def_of(touched)->setChecked(false);
        touched->setChecked(wanted);
        std::vector<std::pair<flag::item_api *, bool>> untouched;
        for (size_t i = 1; i < values.size(); ++i)
            untouched.emplace_back(item_of(values[i]), item_of(values[i])->is_default());
        // Before Save nothing is overridden.
        EXPECT_TRUE(touched_item->is_default());
        EXPECT_TRUE(save(*w));
        EXPECT_FALSE(touched_item->is_default());
        EXPECT_EQ(touched_item->enabled(), wanted);
        for (const auto &[item, was_default] : untouched)
            EXPECT_EQ(item->is_default(), was_default);
        touched_item->set(true, false);
    }

    // A value that cannot be written (a folder in its place): the keys
    // before it hold their new values, the later ones their old, and the
    // window says so and stays open.
    {
        std::filesystem::remove_all(xstd::get_config_dir_ex(xstd::system));
        put("Qel Ondurix\\user_consent", "true");
        auto w = computer_window();
        const std::string blocked = xstd::get_config_dir_ex(xstd::system, "Qel Ondurix\\recording_path");
        std::filesystem::create_directories(blocked + "/inside");
        w->ui.session_recording->setChecked(true);
        w->ui.recording_path->setText("/var/rec");
        w->ui.notification_add->setText("new@example.org");
        w->ui.user_consent->setChecked(false);
        QString text, title;
        on_next_modal<QMessageBox>([&](QMessageBox *box) {
            text = box->text();
            title = box->windowTitle();
            EXPECT_EQ(box->icon(), QMessageBox::Critical);
            box->button(QMessageBox::Ok)->click();
        });
        EXPECT_FALSE(save(*w));
        EXPECT_TRUE(w->isVisible());
        EXPECT_EQ(text, QStringLiteral("cannot save"));
        EXPECT_EQ(title, w->windowTitle());
        EXPECT_EQ(option("emails"), packed_set({"new@example.org"}));
        EXPECT_TRUE(std::filesystem::is_directory(blocked));
        std::ifstream consent(xstd::get_config_dir_ex(xstd::system, "Qel Ondurix\\user_consent"));
        std::string stored_consent;
        consent >> stored_consent;
        EXPECT_EQ(stored_consent, "true");
    }
}

// The per-connection password: the rule its text states (at least 8
// characters, both entries equal) decides, the placeholder stands for a
// stored password and can be accepted as it stands, and nothing is written
// before Save.
void per_connection_password()
{
    mirn::errlog::set_vlevel(1);
    mirn::errlog::set_log_filter(&keep_line);
    struct password_case {
        const char *what;
        QString password, repeat;
        bool accepted;
        const char *warning;
    } cases[] = {
        {"eight letters", "abcdefgh", "abcdefgh", true, nullptr},
        {"seven characters", "abcd123", "abcd123", false, "at least 8 characters"},
        {"entries differ", "abcd1234", "abcd1235", false, "Passwords should match."},
        {"non-ASCII letters", QString::fromUtf8("pässwört"), QString::fromUtf8("pässwört"), true, nullptr},
    };
    for (const password_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(xstd::get_config_dir_ex(xstd::system));
        auto w = computer_window();
        ASSERT_TRUE(w->conn_password_md5.empty());
        QString warning;
        enter_password(c.password, c.repeat, &warning);
        w->on_change_clicked();
        if (c.accepted) {
            EXPECT_EQ(w->conn_password_md5, mirn::get_md5(c.password.toUtf8().toStdString()));
            EXPECT_TRUE(warning.isEmpty());
        } else {
            EXPECT_TRUE(w->conn_password_md5.empty());
            EXPECT_TRUE(warning.contains(c.warning)) << warning.toStdString();
        }
        EXPECT_EQ(option("chmd5_conn"), "") << "written before Save";
    }

    // A stored digest: the dialog starts with the placeholder; accepted as
    // it stands, the stored digest stays.
    std::filesystem::remove_all(xstd::get_config_dir_ex(xstd::system));
    qel_jox::connection_def(xstd::system).set_jox_client_option("", "chmd5_conn", digest_a);
    ConnectionInfo w(nullptr, qel_jox::connection_def(xstd::system), std::string());
    w.ok_to_run();
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QString shown, repeated, title, warning;
    enter_password(QString(), QString(), &warning, [&](password_dialog *d) {
        shown = d->password->text();
        repeated = d->repeat_password->text();
        title = d->windowTitle();
        EXPECT_EQ(d->parentWidget(), &w);
        EXPECT_TRUE(window_screenshot(d, "settings_connection_password"));
    });
    w.on_change_clicked();
    EXPECT_EQ(shown, QString::fromLatin1(qel_jox::Connections::password_placeholder));
    EXPECT_EQ(repeated, shown);
    EXPECT_EQ(title, QStringLiteral("Enter password"));
    EXPECT_TRUE(warning.isEmpty()) << warning.toStdString();
    EXPECT_EQ(w.conn_password_md5, digest_a);
    // Cancelled: the digest stays as well.
    on_next_modal<password_dialog>([](password_dialog *d) { d->reject(); });
    w.on_change_clicked();
    EXPECT_EQ(w.conn_password_md5, digest_a);
    // A new one is pending until Save, and a closed window drops it.
    enter_password("new pass 42", "new pass 42");
    w.on_change_clicked();
    EXPECT_EQ(option("chmd5_conn"), digest_a);
    EXPECT_TRUE(save(w));
    EXPECT_EQ(option("chmd5_conn"), mirn::get_md5("new pass 42"));
    EXPECT_EQ(mode_of("Qel Ondurix\\chmd5_conn"), 0600u);
    for (const std::string &line : taken_lines())
        for (const char *typed : {"abcdefgh", "new pass 42", "abcd123"})
            EXPECT_EQ(line.find(typed), std::string::npos) << line;
    mirn::errlog::set_log_filter(nullptr);
}

// The global password goes through the registry at once; Generate asks
// first when a list exists and writes the list however its dialog ended;
// Browse fills the folder field only.
void immediate_actions()
{
    auto w = computer_window();
    qel_jox::Connections::hooks().enter_password = [](const char *, const QString &, const QString &,
                                                      QString &password, int flags, const QMap<QString, QString> &) {
        EXPECT_EQ(flags, 1 | 2 | 8);
        password = "global 12";
        return true;
    };
    w->ui.change_2->setEnabled(true);
    w->ui.change_2->click();
    EXPECT_EQ(option("password"), mirn::get_md5("global 12"));
    EXPECT_EQ(mode_of("Qel Ondurix\\password"), 0600u);
    qel_jox::Connections::reset_hooks();

    w->ui.one_time->setChecked(true);
    std::vector<std::string> shown;
    on_next_modal<qel_jox::OneTimePasswords>([&](qel_jox::OneTimePasswords *d) {
        shown = d->passwords();
        EXPECT_EQ(d->parentWidget(), w.get());
        d->reject();
    });
    w->ui.generate->click();
    ASSERT_EQ(shown.size(), 50u);
    EXPECT_EQ(option("chmd5_one"), qel_jox::pack_password_digests(shown));
    EXPECT_EQ(mode_of("Qel Ondurix\\chmd5_one"), 0600u);

    // A list exists: No keeps it and opens no dialog; Yes replaces it.
    const std::string first = option("chmd5_one");
    QString text, title;
    answer_box(QMessageBox::No, &text, &title);
    w->ui.generate->click();
    EXPECT_EQ(text, QStringLiteral("This action will generate new passwords.\nWould you like to proceed?"));
    EXPECT_EQ(title, QCoreApplication::applicationName());
    EXPECT_EQ(option("chmd5_one"), first);
    on_next_modal<QMessageBox>([&](QMessageBox *box) {
        on_next_modal<qel_jox::OneTimePasswords>([&](qel_jox::OneTimePasswords *d) {
            shown = d->passwords();
            d->accept();
        });
        box->button(QMessageBox::Yes)->click();
    });
    w->ui.generate->click();
    EXPECT_NE(option("chmd5_one"), first);
    EXPECT_EQ(option("chmd5_one"), qel_jox::pack_password_digests(shown));

    // Browse starts at the stored folder; the choice waits for Save.
    const std::string stored = std::filesystem::path(xstd::get_config_dir_ex(xstd::system)).parent_path().string();
    const std::string chosen = stored + "/recordings";
    std::filesystem::create_directories(chosen);
    put("Qel Ondurix\\recording_path", stored);
    QString caption, start;
    bool folders_only = false;
    on_next_modal<QFileDialog>([&](QFileDialog *d) {
        caption = d->windowTitle();
        start = d->directory().absolutePath();
        folders_only = d->testOption(QFileDialog::ShowDirsOnly) && d->testOption(QFileDialog::DontResolveSymlinks);
        d->setDirectory(QString::fromStdString(chosen));
        QMetaObject::invokeMethod(d, "accept");
    });
    w->ui.session_recording->setChecked(true);
    w->ui.browse->click();
    EXPECT_EQ(caption, QStringLiteral("Select folder in which Qel Light session recordings will be stored."));
    EXPECT_EQ(start, QDir(QString::fromStdString(stored)).absolutePath());
    EXPECT_TRUE(folders_only);
    EXPECT_EQ(w->ui.recording_path->text().toStdString(), chosen);
    EXPECT_EQ(option("recording_path"), stored);
    on_next_modal<QFileDialog>([](QFileDialog *d) { d->reject(); });
    w->ui.browse->click();
    EXPECT_EQ(w->ui.recording_path->text().toStdString(), chosen);
}

// The offer to switch the service on: silent runs and an enabled service
// ask nothing; No leaves it off; Yes switches it on.
void service_switch_offer()
{
    auto w = computer_window();
    qel_jox::Connections::hooks().service_update = [](bool) { return true; };
    xstd::set_config_secret_ex(xstd::system, "Qel Ondurix\\password", digest_a);
    struct offer_case {
        const char *what;
        const char *enabled;
        bool silent;
        std::optional<QMessageBox::StandardButton> answer;
        const char *after;
    } cases[] = {
        {"enabled", "true", false, std::nullopt, "true"},
        {"silent run", "false", true, std::nullopt, "false"},
        {"disabled, No", "false", false, QMessageBox::No, "false"},
        {"disabled, Yes", "false", false, QMessageBox::Yes, "true"},
    };
    for (const offer_case &c : cases) {
        SCOPED_TRACE(c.what);
        put("Qel Ondurix\\enabled", c.enabled);
        qel_jox::g_silent_run = c.silent;
        QString text, title;
        if (c.answer)
            answer_box(*c.answer, &text, &title);
        // A box where none belongs is noted and closed, so the call returns.
        bool asked = false;
        QTimer guard;
        if (!c.answer) {
            QObject::connect(&guard, &QTimer::timeout, [&] {
                if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                    asked = true;
                    box->button(QMessageBox::No)->click();
                }
            });
            guard.start(20);
        }
        w->check_enabled();
        guard.stop();
        ASSERT_TRUE(qel_jox::connections()->wait_switches(10000));
        qel_jox::g_silent_run = false;
        EXPECT_EQ(option("enabled"), c.after);
        if (c.answer) {
            EXPECT_EQ(text, QStringLiteral("Qel Ondurix service is disabled. Would you like to enable the service?"));
            EXPECT_EQ(title, QCoreApplication::applicationName());
        } else {
            EXPECT_FALSE(asked);
        }
    }
    qel_jox::Connections::reset_hooks();
}

class SettingsSave : public ondurix_test::store_root_test {};

TEST_F(SettingsSave, ReadThenSaveKeepsEveryKey) { RUN_WITH_WINDOWS(&round_trip_keeps_every_key); }
TEST_F(SettingsSave, EdgeCases) { RUN_WITH_WINDOWS(&save_edge_cases); }
TEST_F(SettingsSave, ConnectOptions) { RUN_WITH_WINDOWS(&connect_options_cases); }
TEST_F(SettingsSave, RemoteUserFlagsAndStoreFailure) { RUN_WITH_WINDOWS(&remote_user_flags_and_failure); }
TEST_F(SettingsSave, PerConnectionPassword) { RUN_WITH_WINDOWS(&per_connection_password); }
TEST_F(SettingsSave, GlobalPasswordGenerateAndBrowse) { RUN_WITH_WINDOWS(&immediate_actions); }
TEST_F(SettingsSave, ServiceSwitchOffer) { RUN_WITH_WINDOWS(&service_switch_offer); }

} // namespace settings_save_test
