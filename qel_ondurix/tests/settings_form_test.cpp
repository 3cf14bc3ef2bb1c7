// The settings window's form on a real window of a private X server: every
// object with its class, text and properties against the list the window
// and the style sheet rely on, the buddies, the tab chain, the initial
// states and the form's own connections.
#include "window_process.h"

#include <qel_ondurix/settings/qlabel_ex.h>
#include <qel_ondurix/settings/qline_edit_action.h>
#include <qel_ondurix/settings/ui_connection_info.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTest>
#include <QTranslator>

#include <cstring>
#include <string>

namespace settings_form_test {

using ondurix_test::window_screenshot;

// Marks every text it is asked for under the form's context, so a text
// that bypassed the translator or used another context shows.
class marking_translator : public QTranslator {
public:
    QString translate(const char *context, const char *source, const char *, int) const override
    {
        if (std::strcmp(context, "connectionInfo") != 0)
            return QString();
        return QStringLiteral("~") + QString::fromUtf8(source);
    }
};

struct widget_row {
    const char *name;
    const char *cls;
    const char *text; // null: not a text widget; "" stays empty
};

const widget_row k_widgets[] = {
    {"selector", "QWidget", nullptr},
    {"gradientpane", "QWidget", nullptr},
    {"content", "QFrame", nullptr},
    {"hcontent", "QWidget", nullptr},
    {"sel_settings", "QPushButton", "Settings"},
    {"sel_search", "QLineEditAction", "Search"},
    {"sel_basic", "QPushButton", "Basic"},
    {"sel_desktop_sharing", "QPushButton", "Desktop Sharing"},
    {"sel_file_sharing", "QPushButton", "File Sharing"},
    {"sel_advanced", "QPushButton", "Advanced"},
    {"sel_flags", "QPushButton", "Flags"},
    {"label_sel", "QLabel", "TextLabel"},
    {"help_all", "QLabelEx", nullptr},
    {"scrollArea", "QScrollArea", nullptr},
    {"scrollWidget", "QWidget", nullptr},
    {"buttonBox", "QDialogButtonBox", nullptr},
    // Section headers.
    {"label_134562", "QLabel", "Computer Status"},
    {"label_8", "QLabel", "Authentication"},
    {"label_227", "QLabel", "Remote Users"},
    {"label_13", "QLabel", "Email Notifications"},
    {"label_25", "QLabel", "Computer"},
    {"label_122w_headless", "QLabel", "Tunnel Connections"},
    {"label_122", "QLabel", "Attach Session"},
    {"label_22", "QLabel", "Wake On LAN"},
    {"label_12", "QLabel", "Sleep Mode"},
    {"label_11", "QLabel", "Connection"},
    {"label_14", "QLabel", "Filters"},
    {"label_122wx", "QLabel", "On Demand"},
    {"label_12a", "QLabel", "Show Flags"},
    {"label_23", "QLabel", "History"},
    {"label_134443562", "QLabel", "Computer Status"},
    {"label_26dd", "QLabel", "Session"},
    {"label_122w", "QLabel", "Download Client"},
    {"label_27", "QLabel", "Recording"},
    {"label_1634562", "QLabel", "Computer Status"},
    {"label_26", "QLabel", "File Shares"},
    // Basic page.
    {"overview_basic_1", "QLabel", "Remote Access"},
    {"overview_basic_1v", "QLabel", ""},
    {"overview_basic_3", "QLabel", "Desktop Sharing"},
    {"overview_basic_3v", "QLabel", ""},
    {"overview_basic_4", "QLabel", "File Sharing"},
    {"overview_basic_4v", "QLabel", ""},
    {"ov_change_1", "QPushButton", "Change"},
    {"global", "QCheckBox", "Enable global password"},
    {"change_2", "QPushButton", "Change Password"},
    {"local", "QCheckBox", ""},
    {"change", "QPushButton", "Change Password"},
    {"one_time", "QCheckBox", "Enable one time password(s)"},
    {"generate", "QPushButton", "Generate Passwords"},
    {"native_only", "QCheckBox", "Computer Authentication"},
    {"desktop_add", "QLineEditAction", "Enter username or invitation code"},
    {"label_3", "QLabel", "Receive notification by email when remote user accesses this computer."},
    {"notification_add", "QLineEditAction", "Enter email address"},
    {"notify_desktop_sharing", "QCheckBox", "Successful start of desktop sharing session "},
    {"notify_stop_desktop", "QCheckBox", "Stop of desktop sharing session "},
    {"notify_failed_desktop", "QCheckBox", "Failed start of desktop sharing session"},
    {"notify_file_download", "QCheckBox", "File downloaded"},
    {"notify_conf_change", "QCheckBox", "Configuration changed"},
    {"show_tray", "QCheckBox", "Show tray notifications icon"},
    {"global_protect", "QCheckBox", "Protect computer configuration with global password"},
    {"upgrades", "QCheckBox", "Enable automatic updates"},
    // Advanced page.
    {"headless_mode_def", "QCheckBox", "Use default server settings"},
    {"headless", "QCheckBox", "Allow Tunnel Connections (RDP, SSH)"},
    {"attach_session_def", "QCheckBox", "Use default server settings"},
    {"attach_session", "QCheckBox", "Allow attaching to existing active session (RDP session)"},
    {"sleep_mode_def", "QCheckBox", "Use default server settings"},
    {"sleep_mode", "QCheckBox", "Allow computer to go to sleep"},
    {"use_on_demand_def", "QCheckBox", "Use default server settings"},
    {"use_on_demand", "QCheckBox", "Allow On Demand Mode"},
    {"download_client_def", "QCheckBox", "Use default server settings"},
    {"download_client", "QCheckBox", "Download client"},
    {"auto_wol", "QCheckBox", "Automatic detection of WakeOnLan parameters"},
    {"wol_address_x", "QLabel", "Address"},
    {"wol_address", "QLineEdit", nullptr},
    {"wol_port_x", "QLabel", "Port"},
    {"wol_port", "QLineEdit", nullptr},
    {"secon_x", "QLabel", "SecureON password"},
    {"secureon", "QLineEdit", nullptr},
    {"conn_check", "QCheckBox", "Advanced"},
    {"conn_selector", "QStackedWidget", nullptr},
    {"conn_simple", "QWidget", nullptr},
    {"conn_advanced", "QWidget", nullptr},
    {"port_default", "QRadioButton", "Use default server settings"},
    {"port_80", "QRadioButton", "Use port 80"},
    {"port_443", "QRadioButton", "Use port 443"},
    {"port_7615", "QRadioButton", "Use port 7615"},
    {"force_c", "QComboBox", nullptr},
    {"label_7", "QLabel", "HTTP &proxy"},
    {"http_proxy", "QLineEdit", nullptr},
    {"label_19", "QLabel", "HTTP &User"},
    {"http_proxy_user", "QLineEdit", nullptr},
    {"label_20", "QLabel", "HTTP &password"},
    {"http_proxy_password", "QLineEdit", nullptr},
    {"label_21", "QLabel", "HTTP &pac:"},
    {"http_proxy_pac", "QLineEdit", nullptr},
    {"c_test", "QPushButton", "Test Connection"},
    {"ct_open", "QPushButton", "Open Connection Tester"},
    {"net", "QCheckBox", "Enable access filters"},
    {"net_text", "QTextEdit", nullptr},
    {"show_software_flags", "QCheckBox", "Show Flags"},
    {"log_list", "QPushButton", "Open"},
    // Desktop Sharing page.
    {"label", "QLabel", "Desktop Sharing"},
    {"overview_desktop", "QLabel", ""},
    {"ov_change_2", "QPushButton", "Change"},
    {"user_consent", "QCheckBox", "Allow computer access also with local user consent and no access password"},
    {"notify_show", "QCheckBox", "Show notification of incoming connection"},
    {"notify_timeout_label", "QLabel", "Notification timeout"},
    {"notify_timeout", "QLineEdit", nullptr},
    {"notify_allow_reject", "QCheckBox", "Allow local user to reject connection"},
    {"notify_default_label", "QLabel", "Default"},
    {"notify_allow_default", "QRadioButton", "Allow"},
    {"notify_reject_default", "QRadioButton", "Reject"},
    {"lock_computer", "QCheckBox", "Lock computer when session starts"},
    {"black_screen", "QCheckBox", "Enable black screen when session starts"},
    {"session_recording", "QCheckBox", "Enable session recording"},
    {"recording_path", "QLineEdit", nullptr},
    {"browse", "QPushButton", "..."},
    // File Sharing page.
    {"label_2", "QLabel", "File Sharing"},
    {"overview_file", "QLabel", ""},
    {"ov_change_3", "QPushButton", "Change"},
    {"fileshare_add", "QLineEditAction", "Enter new share location"},
};

struct section_row {
    const char *name;
    const char *search;
    bool skip_connection;
    bool skip_search;
    const char *help;
};

// In the form's list order.
const section_row k_sections[] = {
    {"sel_notifications", "105,basic", false, false, "help_2"},
    {"show_flags", "265,advanced", true, false, "help_1_2b"},
    {"sel_sleep", "205,advanced", true, false, "help_1_2"},
    {"sel_attach_session", "203,advanced", true, false, "help_1_2_2"},
    {"sel_download_client", "305,desktop", true, false, "help_1_2_2s"},
    {"sel_headless_mode", "201,advanced", false, false, "labelEx"},
    {"sel_on_demand_enabled", "208,advanced", true, false, "help_1_2_2sx"},
    {"sel_overview_basic", "100,basic", true, false, "help_10"},
    {"sel_overview_desktop", "301,desktop", true, true, "help_11"},
    {"sel_filters", "207,advanced", false, false, "help_14"},
    {"sel_files", "411,file", true, false, "help_21"},
    {"sel_recording", "311,desktop", false, false, "help_19"},
    {"sel_connections", "102,basic", true, false, "help_20"},
    {"sel_session", "302,desktop", false, false, "help_16"},
    {"sel_computer", "108,basic", true, false, "help_15"},
    {"sel_ports", "206,advanced", true, false, "help_13"},
    {"sel_overview_file", "401,file", true, true, "help_12"},
    {"sel_wakeonlan", "204,advanced", true, false, "help_1_1"},
    {"sel_log", "999,advanced", true, false, "help_3"},
    {"sel_security", "101,basic", false, false, "help_1"},
};

const char *const k_tab_chain[] = {
    "sel_settings", "sel_search", "sel_basic", "sel_advanced", "sel_flags", "global", "change_2", "local", "change",
    "one_time", "generate", "notification_add", "notify_desktop_sharing", "notify_stop_desktop",
    "notify_failed_desktop", "notify_file_download", "notify_conf_change", "log_list", "auto_wol", "wol_address",
    "wol_port", "secureon", "sleep_mode_def", "sleep_mode", "show_software_flags", "attach_session_def",
    "attach_session", "ov_change_1", "ov_change_2", "ov_change_3", "c_test", "ct_open", "net", "net_text",
    "show_tray", "global_protect", "upgrades", "notify_show", "notify_timeout", "notify_allow_reject",
    "notify_allow_default", "notify_reject_default", "lock_computer", "black_screen", "fileshare_add",
    "session_recording", "recording_path", "browse", "desktop_add", "buttonBox"};

QString shown_text(QWidget *w)
{
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        return b->text();
    if (auto *l = qobject_cast<QLabel *>(w))
        return l->text();
    if (auto *e = qobject_cast<QLineEdit *>(w))
        return e->placeholderText();
    return QStringLiteral("<no text>");
}

void objects_texts_and_properties()
{
    marking_translator marks;
    QCoreApplication::installTranslator(&marks);
    QDialog dialog;
    Ui_connectionInfo ui;
    ui.setupUi(&dialog);
    EXPECT_EQ(dialog.objectName(), QStringLiteral("connectionInfo"));
    EXPECT_EQ(dialog.windowTitle(), QString());
    EXPECT_EQ(dialog.minimumSize(), QSize(810, 440));

    for (const widget_row &row : k_widgets) {
        QWidget *w = dialog.findChild<QWidget *>(QString::fromLatin1(row.name));
        ASSERT_NE(w, nullptr) << row.name;
        EXPECT_STREQ(w->metaObject()->className(), row.cls) << row.name;
        if (row.text) {
            const QString want = *row.text ? QStringLiteral("~") + QString::fromUtf8(row.text) : QString();
            EXPECT_EQ(shown_text(w), want) << row.name;
        }
    }
    int help_labels = 0;
    for (const section_row &row : k_sections) {
        QWidget *s = dialog.findChild<QWidget *>(QString::fromLatin1(row.name));
        ASSERT_NE(s, nullptr) << row.name;
        EXPECT_EQ(s->parentWidget(), ui.scrollWidget) << row.name;
        EXPECT_EQ(s->property("sel_search").toString(), QString::fromLatin1(row.search)) << row.name;
        EXPECT_EQ(s->property("skip_connection").toString(), row.skip_connection ? "true" : "") << row.name;
        EXPECT_EQ(s->property("skip_search").toString(), row.skip_search ? "true" : "") << row.name;
        auto *help = s->findChild<QLabelEx *>(QString::fromLatin1(row.help));
        ASSERT_NE(help, nullptr) << row.help;
        ++help_labels;
        EXPECT_EQ(help->type(), -1) << row.help;
        EXPECT_EQ(help->text(), std::string(row.help) == "help_1" ? QString() : QStringLiteral("x")) << row.help;
        // The header carries the style sheet's class.
        int headers = 0;
        for (QLabel *l : s->findChildren<QLabel *>())
            headers += l->property("class").toString() == QLatin1String("pane_header") ? 1 : 0;
        EXPECT_EQ(headers, 1) << row.name;
    }
    EXPECT_EQ(help_labels, 20);
    EXPECT_EQ(dialog.findChildren<QLabelEx *>().size(), 21);
    EXPECT_EQ(dialog.findChildren<QLineEditAction *>().size(), 4);
    for (QLineEditAction *e : dialog.findChildren<QLineEditAction *>())
        EXPECT_EQ(e->kind(), -1) << e->objectName().toStdString();
    // The list order, then the final spacer.
    ASSERT_EQ(ui.verticalLayout_5->count(), 21);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(ui.verticalLayout_5->itemAt(i)->widget()->objectName().toStdString(), k_sections[i].name) << i;
    EXPECT_NE(ui.verticalLayout_5->itemAt(20)->spacerItem(), nullptr);

    // Page words of the selector, platforms, the only skip_remove.
    const std::pair<QWidget *, const char *> pages[] = {
        {ui.sel_settings, "basic"}, {ui.sel_search, "basic"},   {ui.sel_basic, "basic"},
        {ui.sel_desktop_sharing, "desktop"}, {ui.sel_file_sharing, "file"}, {ui.sel_advanced, "advanced"},
        {ui.sel_flags, "flags"}};
    for (const auto &[w, page] : pages) {
        EXPECT_EQ(w->property("sel_search").toString(), QString::fromLatin1(page));
        EXPECT_EQ(w->property("selector").toString(), QStringLiteral("true"));
    }
    EXPECT_EQ(ui.sel_attach_session->property("platform").toString(), QStringLiteral("win32"));
    EXPECT_EQ(ui.lock_computer->property("platform").toString(), QStringLiteral("win32,mac"));
    EXPECT_EQ(ui.black_screen->property("platform").toString(), QStringLiteral("win32"));
    EXPECT_EQ(ui.buttonBox->property("skip_remove").toString(), QStringLiteral("true"));
    EXPECT_EQ(ui.buttonBox->standardButtons(), QDialogButtonBox::Save);
    EXPECT_FALSE(ui.sel_settings->isCheckable());

    // Buddies, masks and limits.
    const std::pair<QLabel *, QWidget *> buddies[] = {
        {ui.notify_default_label, ui.notify_allow_default}, {ui.notify_timeout_label, ui.notify_timeout},
        {ui.label_7, ui.http_proxy}, {ui.label_19, ui.http_proxy_user}, {ui.label_20, ui.http_proxy_password},
        {ui.label_21, ui.http_proxy_pac}, {ui.wol_address_x, ui.wol_address}, {ui.wol_port_x, ui.wol_port},
        {ui.secon_x, ui.secureon}};
    for (const auto &[l, w] : buddies)
        EXPECT_EQ(l->buddy(), w) << l->objectName().toStdString();
    EXPECT_EQ(ui.wol_port->maxLength(), 16);
    EXPECT_EQ(ui.http_proxy_password->echoMode(), QLineEdit::Password);
    EXPECT_EQ(ui.secureon->echoMode(), QLineEdit::Password);

    // The tab chain.
    for (std::size_t i = 1; i < sizeof k_tab_chain / sizeof k_tab_chain[0]; ++i) {
        QWidget *a = dialog.findChild<QWidget *>(QString::fromLatin1(k_tab_chain[i - 1]));
        QWidget *b = dialog.findChild<QWidget *>(QString::fromLatin1(k_tab_chain[i]));
        ASSERT_TRUE(a && b) << k_tab_chain[i];
        // Qt leaves a widget that takes no focus itself (the button box)
        // out of the chain; its buttons keep their place.
        if (b->focusPolicy() == Qt::NoFocus)
            continue;
        // A widget's own inner parts (a text edit's viewport, a button
        // box's buttons) follow it in the chain.
        QWidget *next = a->nextInFocusChain();
        while (next && a->isAncestorOf(next))
            next = next->nextInFocusChain();
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(next == b ? b : next->parentWidget(), b) << k_tab_chain[i - 1] << " -> " << k_tab_chain[i] << " got " << next->objectName().toStdString() << " " << next->metaObject()->className();
    }
    QCoreApplication::removeTranslator(&marks);
}

void initial_states_and_connections()
{
    QDialog dialog;
    Ui_connectionInfo ui;
    ui.setupUi(&dialog);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    EXPECT_TRUE(window_screenshot(&dialog, "settings_form_bare"));

    QList<QAbstractButton *> checked;
    for (QAbstractButton *b : dialog.findChildren<QAbstractButton *>())
        if (b->isChecked())
            checked.append(b);
    EXPECT_EQ(checked.size(), 2);
    EXPECT_TRUE(ui.notify_show->isChecked());
    EXPECT_TRUE(ui.notify_allow_default->isChecked());
    QStringList disabled;
    for (QWidget *w : dialog.findChildren<QWidget *>())
        if (!w->isEnabledTo(&dialog) && !w->objectName().isEmpty() && !w->objectName().startsWith("qt_"))
            disabled.append(w->objectName());
    disabled.sort();
    EXPECT_EQ(disabled, QStringList({"change", "change_2", "generate", "net_text", "recording_path"}));
    EXPECT_EQ(ui.conn_selector->currentWidget(), ui.conn_simple);

    // A set to the state a box already has changes nothing.
    ui.net->setChecked(false);
    EXPECT_FALSE(ui.net_text->isEnabled());
    ui.notify_allow_reject->setChecked(false);
    EXPECT_TRUE(ui.notify_allow_default->isEnabled());

    // Each receiver follows its own sender, and nothing else.
    struct follow {
        QAbstractButton *sender;
        std::vector<QWidget *> receivers;
        bool disables; // checked disables the receivers
    };
    const follow follows[] = {
        {ui.auto_wol, {ui.wol_address, ui.wol_port, ui.wol_port_x, ui.wol_address_x}, true},
        {ui.net, {ui.net_text}, false},
        {ui.one_time, {ui.generate}, false},
        {ui.local, {ui.change}, false},
        {ui.global, {ui.change_2}, false},
        {ui.session_recording, {ui.recording_path, ui.browse}, false},
        {ui.sleep_mode_def, {ui.sleep_mode}, true},
        {ui.attach_session_def, {ui.attach_session}, true},
        {ui.download_client_def, {ui.download_client}, true},
        {ui.use_on_demand_def, {ui.use_on_demand}, true},
        {ui.headless_mode_def, {ui.headless}, true},
        {ui.notify_allow_reject, {ui.notify_default_label, ui.notify_allow_default, ui.notify_reject_default}, false},
    };
    for (const follow &f : follows) {
        const bool start = f.sender->isChecked();
        f.sender->setChecked(!start);
        for (QWidget *r : f.receivers)
            EXPECT_EQ(r->isEnabled(), f.disables ? start : !start) << f.sender->objectName().toStdString() << " "
                                                                   << r->objectName().toStdString();
        f.sender->setChecked(start);
        for (QWidget *r : f.receivers)
            EXPECT_EQ(r->isEnabled(), f.disables ? !start : start) << r->objectName().toStdString();
    }
    ui.auto_wol->setChecked(true);
    EXPECT_TRUE(ui.secon_x->isEnabled());
    EXPECT_TRUE(ui.secureon->isEnabled());
    ui.auto_wol->setChecked(false);

    // notify_show drives its three widgets, not the default choice.
    ui.notify_allow_reject->setChecked(true);
    ui.notify_show->setChecked(false);
    for (QWidget *w : {static_cast<QWidget *>(ui.notify_timeout_label), static_cast<QWidget *>(ui.notify_timeout),
                       static_cast<QWidget *>(ui.notify_allow_reject)})
        EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
    EXPECT_TRUE(ui.notify_allow_default->isEnabled());

    // The Flags button follows "Show Flags"; a checked page stays checked.
    ui.show_software_flags->setChecked(true);
    EXPECT_TRUE(ui.sel_flags->isVisible());
    ui.show_software_flags->setChecked(false);
    EXPECT_FALSE(ui.sel_flags->isVisible());
    ui.sel_advanced->click();
    ui.sel_advanced->click();
    EXPECT_TRUE(ui.sel_advanced->isChecked());
    ui.sel_settings->click();
    EXPECT_FALSE(ui.sel_settings->isChecked());

    bool accepted = false;
    QObject::connect(&dialog, &QDialog::accepted, [&] { accepted = true; });
    ui.buttonBox->button(QDialogButtonBox::Save)->click();
    EXPECT_TRUE(accepted);
}

} // namespace settings_form_test

using namespace settings_form_test;

TEST(SettingsForm, ObjectsTextsAndProperties) { RUN_WITH_WINDOWS(&objects_texts_and_properties); }
TEST(SettingsForm, InitialStatesAndConnections) { RUN_WITH_WINDOWS(&initial_states_and_connections); }
