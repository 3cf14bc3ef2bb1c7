#include "jox_connection_info.h"

#include <qel_ondurix/connection/jox_connection.h>
#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/connection/jox_status_files.h>
#include <qel_ondurix/settings/jox_settings_keys.h>
#include <qel_ondurix/settings/qlabel_ex.h>
#include <qel_ondurix/settings/qline_edit_action.h>
#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <QtUtils/qtutils_timers.h>
#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/init_hooks.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/platform.h>
#include <osx/osx_utils.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <map>
#include <set>

namespace qel_jox {

// Named, not anonymous: the unity build joins this file with others.
namespace connection_info_impl {

const mirn::fmt_dbg &info_log()
{
    static const mirn::fmt_dbg l("ConnectionInfo");
    return l;
}

QString tr_form(const char *text) { return QCoreApplication::translate("connectionInfo", text, nullptr); }
QString tr_window(const char *text) { return QCoreApplication::translate("qel_jox::ConnectionInfo", text, nullptr); }

QString prop(const QObject *object, const char *name) { return object->property(name).toString(); }
bool prop_true(const QObject *object, const char *name) { return prop(object, name) == QLatin1String("true"); }

// The style sheet moves to the application once per process.
bool g_style_moved = false;

// Every direct item widget of a layout, taken out of it.
void take_widgets(QLayout *layout, std::multimap<QString, QWidget *> &sections, bool keep_marked)
{
    for (int i = layout->count() - 1; i >= 0; --i) {
        QWidget *w = layout->itemAt(i)->widget();
        if (!w)
            continue;
        if (keep_marked && prop_true(w, "skip_remove"))
            continue;
        delete layout->takeAt(i);
        sections.emplace(prop(w, "sel_search"), w);
    }
}

// The lower-cased texts of a section's buttons, then of its labels.
bool section_matches(QWidget *section, const QString &filter)
{
    for (QAbstractButton *b : section->findChildren<QAbstractButton *>())
        if (b->text().toCaseFolded().contains(filter))
            return true;
    for (QLabel *l : section->findChildren<QLabel *>())
        if (l->text().toCaseFolded().contains(filter))
            return true;
    return false;
}

} // namespace connection_info_impl

using namespace connection_info_impl;

QString ov_desc(bool on)
{
    return QString::fromLatin1("<span style=\"font-weight:600; color:%1;\">%2</span>")
        .arg(QLatin1String(on ? "green" : "red"),
             QCoreApplication::translate("settings", on ? "ENABLED" : "DISABLED"));
}

bool _compare_opts(const std::map<std::string, std::string> &opts, const char **pairs)
{
    std::map<std::string, std::string> want;
    for (const char **p = pairs; p && p[0] && p[1]; p += 2)
        want[p[0]] = p[1];
    return opts == want;
}

void add_transport_name(void *context, const char *name)
{
    static_cast<QStringList *>(context)->append(QString::fromUtf8(name));
}

void add_flag_item(void *context, const char *key, flag::item_api *item)
{
    (*static_cast<std::map<std::string, flag::item_api *> *>(context))[key] = item;
}

void add_flag_version(void *context, const char *, flag::item_api *item)
{
    const char *version = item->version();
    static_cast<std::set<std::string> *>(context)->insert(version && *version ? version : "resolved");
}

void uncheck_fix(QPushButton *button)
{
    button->setAutoExclusive(false);
    button->setChecked(false);
    button->setAutoExclusive(true);
}

ConnectionInfo::ConnectionInfo(QWidget *parent, const connection_def &def, const std::string &client)
    : QDialog(parent), conn_def(def), client_id(client)
{
    ui.setupUi(this);
    setAttribute(Qt::WA_QuitOnClose, false);
    QtUtils::fixMacLayout(ui.selector);

    if (!flag_enable_native_authentication.enabled()) {
        ui.native_only->hide();
    } else if (flag_native_authentication_server.enabled()) {
        const bool allowed = client_id.empty() ? is_server_settings("allow_native_only", "1")
                                               : conn_def.get_server_setting("allow_native_only") == "1";
        if (!allowed)
            ui.native_only->hide();
    }
    if (!flag_enable_headless_mode.enabled())
        ui.sel_headless_mode->setProperty("sel_search", QVariant(QString::fromLatin1("__")));

    ui.hcontent->hide();
    ui.notify_conf_change->hide();
    ui.fileshare_add->setKind(4);
    ui.desktop_add->setKind(4);
    ui.sel_search->setKind(2);
    ui.sel_search->always_show = true;

    if (flag_disable_recording_browse.enabled())
        ui.browse->setEnabled(false);

    if (!g_style_moved) {
        g_style_moved = true;
        qApp->setStyleSheet(styleSheet());
        setStyleSheet(QString());
    }

    const QString platform_word = QString::fromStdString(mirn::platform());
    for (QWidget *w : findChildren<QWidget *>()) {
        const QVariant p = w->property("platform");
        if (p.isValid() && !p.toString().split(QLatin1Char(',')).contains(platform_word))
            w->hide();
    }
    if (flag_disable_lock_and_native_old.enabled() && !osx::is_os_version_or_later(10, 10)) {
        ui.lock_computer->hide();
        ui.native_only->hide();
    }

    connect(ui.sel_settings, &QPushButton::clicked, ui.sel_basic, &QPushButton::click);
    for (QPushButton *b : {ui.sel_basic, ui.sel_advanced, ui.sel_flags, ui.sel_file_sharing, ui.sel_desktop_sharing})
        connect(b, SIGNAL(clicked()), this, SLOT(resetItems()));
    connect(ui.sel_search, SIGNAL(textChanged(const QString &)), this, SLOT(resetItems(QString)));
    connect(ui.net, &QCheckBox::stateChanged, this, &ConnectionInfo::netChanged);
    connect(ui.notification_add, &QLineEditAction::returnPressed, this, &ConnectionInfo::add_new_mail);
    connect(ui.fileshare_add, SIGNAL(returnPressed()), this, SLOT(add_new_share()));
    connect(ui.fileshare_add, SIGNAL(clicked()), this, SLOT(add_new_share()));
    connect(ui.desktop_add, &QLineEditAction::returnPressed, this, &ConnectionInfo::add_new_access);
    connect(ui.desktop_add, &QLineEditAction::clicked, this, &ConnectionInfo::add_new_access);
    connect(ui.sleep_mode_def, &QCheckBox::toggled, this, &ConnectionInfo::update_power);
    connect(ui.attach_session_def, &QCheckBox::toggled, this, &ConnectionInfo::update_attach_session);
    connect(ui.download_client_def, &QCheckBox::toggled, this, &ConnectionInfo::update_download_client);
    connect(ui.headless_mode_def, &QCheckBox::toggled, this, &ConnectionInfo::update_headless_mode);
    connect(ui.use_on_demand_def, &QCheckBox::toggled, this, &ConnectionInfo::update_use_on_demand);

    ui.sel_flags->hide();
    build_flags_page();

    for (QLabelEx *help : ui.scrollWidget->findChildren<QLabelEx *>()) {
        help->setType(3);
        connect(help, &QLabelEx::clicked, this, &ConnectionInfo::show_help);
    }

    retranslateUi();
    if (flag_enable_native_authentication.enabled())
        ui.native_only->setText(tr_form("Enable macOS user password"));

    ui.sel_basic->click();
    resize(width(), minimumSizeHint().height());
    QtUtils::fitOnScreen(this);
}

ConnectionInfo::~ConnectionInfo()
{
    if (!testAttribute(Qt::WA_QuitOnClose))
        return;
    // The application ends with its last such window: another top-level
    // window that is open and would end it as well keeps it running.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        const Qt::WindowType type = w->windowType();
        if (w != this && w->isVisible() && !w->parentWidget() && w->testAttribute(Qt::WA_QuitOnClose) &&
            type != Qt::Popup && type != Qt::ToolTip && type != Qt::Desktop)
            return;
    }
    QCoreApplication::quit();
}

void ConnectionInfo::build_flags_page()
{
    flag::init_item_api *registry = mirn_flag_init_system();
    if (!registry)
        return;
    std::set<std::string> versions;
    std::map<std::string, flag::item_api *> flags;
    registry->enumerate(&versions, &add_flag_version);
    registry->enumerate(&flags, &add_flag_item);
    int order = 601;
    for (const std::string &version : versions) {
        QWidget *section = new QWidget(ui.scrollWidget);
        section->setObjectName(QString::fromLatin1("help_all"));
        section->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        section->setProperty("sel_search", QVariant(QString::fromLatin1("%1,flags").arg(order++)));
        section->setProperty("skip_connection", QVariant(QString::fromLatin1("true")));
        QVBoxLayout *outer = new QVBoxLayout(section);
        outer->setContentsMargins(0, -1, 0, 0);
        QFrame *line = new QFrame(section);
        line->setFrameShape(QFrame::HLine);
        line->setFrameShadow(QFrame::Sunken);
        outer->addWidget(line);
        QHBoxLayout *row = new QHBoxLayout();
        QVBoxLayout *head = new QVBoxLayout();
        QLabel *header = new QLabel(section);
        header->setProperty("class", QVariant(QString::fromLatin1("pane_header")));
        header->setText(tr_form(version.c_str()));
        head->addWidget(header);
        head->addItem(new QSpacerItem(20, 20, QSizePolicy::Minimum, QSizePolicy::MinimumExpanding));
        row->addLayout(head);
        QVBoxLayout *rows = new QVBoxLayout();
        for (const auto &[text, item] : flags) {
            const char *v = item->version();
            if ((v && *v ? std::string(v) : std::string("resolved")) != version)
                continue;
            QHBoxLayout *line_layout = new QHBoxLayout();
            QCheckBox *value = new QCheckBox(section);
            value->setText(tr_form(text.c_str()));
            value->setChecked(item->enabled());
            QCheckBox *def = new QCheckBox(section);
            def->setChecked(item->is_default());
            const QVariant ptr = QVariant::fromValue(static_cast<void *>(item));
            value->setProperty("flagPtr", ptr);
            value->setProperty("chkDef", QVariant::fromValue(static_cast<QObject *>(def)));
            value->setProperty("chkVal", QVariant::fromValue(static_cast<QObject *>(value)));
            def->setProperty("flagPtr", ptr);
            def->setProperty("chkDef", QVariant::fromValue(static_cast<QObject *>(def)));
            def->setProperty("chkVal", QVariant::fromValue(static_cast<QObject *>(value)));
            def->setProperty("defVal", QVariant(item->enabled()));
            value->setDisabled(def->isChecked());
            connect(def, &QCheckBox::toggled, value, &QCheckBox::setDisabled);
            connect(def, &QCheckBox::toggled, this, &ConnectionInfo::update_flag);
            connect(value, &QCheckBox::toggled, this, &ConnectionInfo::update_flag);
            line_layout->addWidget(value);
            line_layout->addItem(new QSpacerItem(20, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
            line_layout->addWidget(def);
            rows->addLayout(line_layout);
        }
        row->addLayout(rows);
        row->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        QLabelEx *help = new QLabelEx(section, -1);
        help->setAlignment(Qt::AlignRight | Qt::AlignTop);
        row->addWidget(help);
        outer->addLayout(row);
        ui.verticalLayout_5->insertWidget(ui.verticalLayout_5->count() - 1, section);
    }
}

void ConnectionInfo::update_flag()
{
    QObject *box = sender();
    if (!box)
        return;
    auto *def = qobject_cast<QCheckBox *>(box->property("chkDef").value<QObject *>());
    auto *value = qobject_cast<QCheckBox *>(box->property("chkVal").value<QObject *>());
    if (!box->property("flagPtr").isValid() || !def || !value)
        return;
    def->setProperty("flgCh", QVariant(true));
    if (def->isChecked()) {
        const bool d = def->property("defVal").toBool();
        if (value->isChecked() != d)
            value->setChecked(d);
    }
}

QString filter_syntax_help()
{
    return tr_window("[output=html]Each filter definition consists of pairs of filter name and filter descriptions. "
                     "Pairs are delimited with new line or character \";\".<br/>Filter syntax:<br/><_arg "
                     "_T=\"syntax\">(allow_|deny_)(all|ip|mac) &lt;filter_description&gt; [; (allow_|deny_)(ip|mac) "
                     "&lt;filter_description1&gt; ...]</_arg><br/><br/>Examples:<br/><_arg _T=\"example\">deny_ip "
                     "12.13.14.5; allow_ip 13.1.1.0/16; allow_all<br/>allow_ip 12.13.14.5; deny_all<br/>allow_mac "
                     "01:02:03:04:05:06; deny_all<br/></_arg>");
}

void ConnectionInfo::retranslateUi()
{
    ui.local->setText(client_id.empty() ? tr_window("[]This server password") : tr_window("[]This remote user password"));
    ui.net_text->setToolTip(QString::fromLatin1("<html>") + filter_syntax_help() + QString::fromLatin1("</html>"));
}

void ConnectionInfo::ok_to_run()
{
    if (SettingsChange *watcher = connections()->watcher())
        connect(watcher, &SettingsChange::sig_settings, this, &ConnectionInfo::changed_all_settings,
                Qt::UniqueConnection);

    if (!client_id.empty()) {
        ui.sel_file_sharing->hide();
        ui.global_protect->hide();
        ui.change_2->hide();
        const GrantedConn grant = GrantedConn::get(conn_def, client_id);
        auto field = [&](const char *key) {
            auto f = grant.info.find(key);
            return f == grant.info.end() ? std::string() : f->second;
        };
        std::string name = field("fullname");
        if (name.empty())
            name = field("user");
        const QString shown = name.empty() ? tr_window("N/A") : QString::fromStdString(name);
        setWindowTitle(tr_window("[]Settings for Remote User <_arg _T=\"user\">%1</_arg>").arg(shown));
    } else {
        ui.local->hide();
        ui.change->hide();
        ui.global->setEnabled(false);
        setWindowTitle(tr_window("[]Qel Ondurix Settings"));
        bool any = false;
        for (const auto &[grid, clients] : jox_utils::fill_all_access()) {
            any = any || !clients.empty();
            connection_def server(xstd::system);
            server.grid_conf = grid;
            for (const auto &record : load_granted_records(server))
                GrantedConn::add(server, record);
        }
        if (any)
            QTimer::singleShot(2000, this, &ConnectionInfo::check_enabled);
        if (QtUtils::ThrottledSignal *throttle = connections()->client_throttle()) {
            throttle->connectOutput(this, SLOT(read_connections()));
            throttle->connectOutput(this, SLOT(changed_connections()));
        }
        read_connections();
        read_coptions();
    }

    const bool drop_wol = !client_id.empty() || is_server_settings_all("hide_wakeonlan", "1", false);
    if (drop_wol && ui.sel_wakeonlan) {
        ui.sel_wakeonlan->deleteLater();
        ui.sel_wakeonlan = nullptr;
    }
    const bool drop_on_demand = !client_id.empty() || is_server_settings_all("use_on_demand", "0", false);
    if (drop_on_demand && ui.sel_on_demand_enabled) {
        ui.sel_on_demand_enabled->deleteLater();
        ui.sel_on_demand_enabled = nullptr;
    }

    all_allowed_text = tr_window("All allowed");
    read_info();
    read_emails();
    read_overview();
    read_wol();
    read_shares();
    ui.sel_basic->click();
    resize(width(), minimumSizeHint().height());
    QtUtils::fitOnScreen(this);
    QtUtils::singleShotMergeTest();
}

void ConnectionInfo::resetItems(QString text)
{
    QString title = text;
    QString help = QString::fromLatin1("search");
    const bool search = !text.isEmpty();
    if (!search) {
        {
            const QSignalBlocker quiet(ui.sel_search);
            ui.sel_search->clear();
        }
        QObject *from = sender();
        text = from ? prop(from, "sel_search") : QString();
        if (auto *button = qobject_cast<QPushButton *>(from)) {
            title = button->text();
            help = button->objectName().mid(4);
        }
    }
    ui.help_all->setProperty("help", QVariant(help));
    resetItemsInner(text, title, search);
}

void ConnectionInfo::resetItemsInner(QString filter, QString title, bool search)
{
    if (search) {
        for (QPushButton *b : {ui.sel_basic, ui.sel_desktop_sharing, ui.sel_file_sharing, ui.sel_advanced})
            uncheck_fix(b);
    } else {
        const QSignalBlocker quiet(ui.sel_search);
        ui.sel_search->clear();
    }
    ui.label_sel->setText(title);
    if (filter.isEmpty())
        filter = QString::fromLatin1("basic");
    filter = filter.toCaseFolded();

    std::multimap<QString, QWidget *> sections;
    take_widgets(ui.verticalLayout_21, sections, false);
    take_widgets(ui.verticalLayout_5, sections, true);

    int total = 0;
    for (const auto &[key, section] : sections) {
        bool shown = false;
        const QVariant platform = section->property("platform");
        const bool left_out = (!client_id.empty() && prop_true(section, "skip_connection"))
            || (platform.isValid()
                && !platform.toString().split(QLatin1Char(',')).contains(QString::fromStdString(mirn::platform())));
        if (!left_out) {
            if (!search) {
                shown = key.contains(filter);
            } else if (!prop_true(section, "skip_search") && total <= 499) {
                shown = section_matches(section, filter);
            }
        }
        if (shown) {
            ui.verticalLayout_5->insertWidget(ui.verticalLayout_5->count() - 1, section);
            section->show();
            if (search)
                total += section->sizeHint().height() + 18;
        } else {
            ui.verticalLayout_21->addWidget(section);
        }
    }
}

void ConnectionInfo::changed_connections() { qel_jox::update_change("connections"); }

} // namespace qel_jox
