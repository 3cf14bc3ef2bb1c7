// The settings window's readers: every stored value into its control.
#include "jox_connection_info.h"

#include <qel_ondurix/connection/jox_connection.h>
#include <qel_ondurix/control/jox_shared_files.h>
#include <qel_ondurix/settings/delete_items.h>
#include <qel_ondurix/settings/jox_settings_keys.h>
#include <qel_ondurix/settings/qline_edit_action.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/app/desktop_links.h>
#include <mirn-rpt/app/filter_check.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/connection_def.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QVBoxLayout>

#include <vector>

namespace qel_jox {

// Named, not anonymous: the unity build joins this file with others.
namespace connection_info_read {

namespace keys = settings_keys;

const mirn::fmt_dbg &read_log()
{
    static const mirn::fmt_dbg l("ConnectionInfo");
    return l;
}

QString tr_window(const char *text) { return QCoreApplication::translate("qel_jox::ConnectionInfo", text, nullptr); }
QString utf8(const std::string &text) { return QString::fromUtf8(text.data(), int(text.size())); }

bool on(keys::reading read, const std::string &stored) { return keys::switch_state(read, stored); }

std::string field(const std::map<std::string, std::string> &info, const char *key)
{
    auto f = info.find(key);
    return f == info.end() ? std::string() : f->second;
}

} // namespace connection_info_read

using namespace connection_info_read;

std::vector<std::map<std::string, std::string>> load_granted_records(const connection_def &server)
{
    std::vector<std::map<std::string, std::string>> records;
    std::string packed = server.get_grid_setting(keys::grid_connections);
    if (packed.empty())
        return records;
    try {
        const uint64_t count = mirn::packet_pop_unsigned(packed, int(sizeof(unsigned long)));
        for (uint64_t i = 0; i < count; ++i) {
            std::map<std::string, std::string> record;
            mirn_packet<std::map<std::string, std::string>>::pop(packed, record);
            records.push_back(std::move(record));
        }
    } catch (const std::exception &e) {
        read_log().fmt_verbose("grants of %1% decoded up to record %2%: %3%", server.grid_conf, records.size(),
                               e.what());
    }
    return records;
}

void ConnectionInfo::read_connections()
{
    if (!client_id.empty())
        return;
    setUpdatesEnabled(false);
    {
        delete_items rows("connection", ui.verticalLayout_desktops);
        const auto access = jox_utils::fill_all_access();
        int with_grants = 0;
        for (const auto &entry : access)
            with_grants += entry.second.empty() ? 0 : 1;
        const QString row_format = with_grants > 1
            ? tr_window("[]<_arg _T=\"user\">%1</_arg> (<_arg _T=\"grid\">%2</_arg>)")
            : tr_window("[]<_arg _T=\"user\">%1</_arg>");
        const QString tip_format = tr_window(
            "[]This computer description: <_arg _T=\"description\">%1</_arg><br/>Last Access Time: <_arg "
            "_T=\"time\">%2</_arg><br/>Last ccessed From: <_arg _T=\"acc\">%3</_arg>");
        for (const auto &[grid, clients] : access) {
            connection_def server(xstd::system);
            server.grid_conf = grid;
            for (const std::string &client : clients) {
                const GrantedConn grant = GrantedConn::get(server, client);
                std::string name = field(grant.info, "fullname");
                if (name.empty())
                    name = field(grant.info, "user");
                const std::string addr = field(grant.info, "addr");
                const QString shown = name.empty() ? tr_window("N/A") : utf8(name);
                const QString origin = addr.empty() ? tr_window("N/A") : utf8(addr);
                QString text = row_format;
                text = with_grants > 1 ? text.arg(shown, utf8(mirn::basename(grid))) : text.arg(shown);
                if (rows.keep(text, utf8(client)))
                    continue;
                QLineEditAction *row = add_line_edit("connection", text, ui.sel_connections,
                                                     ui.verticalLayout_desktops, false);
                row->setProperty("value", QVariant(utf8(client)));
                row->setProperty("grid", QVariant(utf8(grid)));
                // The remote side chose these texts: escaped, so they show
                // as text inside the tip's own markup.
                row->setToolTip(tip_format.arg(utf8(field(grant.info, "description")).toHtmlEscaped(),
                                               to_timestamp(utf8(field(grant.info, "ping"))).toHtmlEscaped(),
                                               origin.toHtmlEscaped()));
                connect(row, &QLineEditAction::clicked, this, &ConnectionInfo::con_context);
            }
        }
    }
    setUpdatesEnabled(true);
}

void ConnectionInfo::read_coptions()
{
    coptions.clear();
    mirn::import_connect_options(coptions, "");
    static const char *preset_7615[] = {"httpt_port", "7615", "force", "direct", nullptr, nullptr};
    static const char *preset_80[] = {"httpt_port", "80", "nodirect", "1", nullptr, nullptr};
    static const char *preset_443[] = {"httpt_port", "443", "nodirect", "1", nullptr, nullptr};
    bool matched = true;
    if (_compare_opts(coptions, preset_7615))
        ui.port_7615->setChecked(true);
    else if (_compare_opts(coptions, preset_80))
        ui.port_80->setChecked(true);
    else if (_compare_opts(coptions, preset_443))
        ui.port_443->setChecked(true);
    else {
        ui.port_default->setChecked(true);
        matched = false;
    }

    ui.force_c->clear();
    ui.force_c->addItem(tr_window("(auto-detect)"), QVariant(QString::fromLatin1("$")));
    QStringList methods;
    ::autotransport_list_transports(&add_transport_name, &methods);
    for (const QString &m : methods)
        ui.force_c->addItem(m, QVariant(QLatin1Char('$') + m));
    const auto value = [&](const char *k) { return field(coptions, k); };
    const int chosen = ui.force_c->findData(QVariant(QLatin1Char('$') + utf8(value("force"))));
    ui.force_c->setCurrentIndex(chosen < 0 ? 0 : chosen);

    ui.http_proxy->setText(utf8(value("http_proxy")));
    ui.http_proxy_pac->setText(utf8(value("http_proxy_pac")));
    ui.http_proxy_user->setText(utf8(value("http_proxy_user")));
    ui.http_proxy_password->setText(utf8(value("http_proxy_password")));

    bool advanced = false;
    if (!matched)
        for (const char *k : {"force", "http_proxy", "http_proxy_pac", "http_proxy_user", "http_proxy_password"})
            advanced = advanced || !value(k).empty();
    ui.conn_check->setChecked(advanced);
    ui.conn_selector->setCurrentWidget(advanced ? ui.conn_advanced : ui.conn_simple);
}

void ConnectionInfo::read_info()
{
    const auto get = [&](const char *name) { return conn_def.get_jox_client_option(client_id, name); };
    const auto show = [&](QAbstractButton *box, const char *name) {
        box->setChecked(on(keys::find(name)->read, get(name)));
    };
    show(ui.global, keys::global);
    conn_password_md5 = get(keys::chmd5_conn);
    ui.local->setChecked(!conn_password_md5.empty());
    show(ui.one_time, keys::chmd5_one);
    show(ui.native_only, keys::native_only);

    const std::string filters = get(keys::access_filters);
    ui.net->setChecked(!filters.empty());
    if (filters.empty()) {
        ui.net_text->setPlainText(all_allowed_text);
    } else {
        bool ok = false;
        QString rules = utf8(mirn::validate_custom_filter(filters, ok, true));
        rules.replace(QLatin1Char(';'), QLatin1String("\r\n"));
        ui.net_text->setPlainText(rules);
    }

    if (client_id.empty()) {
        show(ui.upgrades, keys::server_upgrades);
        show(ui.global_protect, keys::global_protect);
    }
    const std::string path = get(keys::recording_path);
    ui.recording_path->setText(utf8(path));
    ui.session_recording->setChecked(!path.empty());

    show(ui.black_screen, keys::black_screen);
    show(ui.lock_computer, keys::lock_computer);
    show(ui.notify_show, keys::notify_show);
    show(ui.notify_allow_reject, keys::notify_allow_reject);
    if (get(keys::notify_reject_default) == "true")
        ui.notify_reject_default->setChecked(true);
    show(ui.user_consent, keys::user_consent);

    if (!ui.notify_show->isChecked())
        on_notify_show_stateChanged(ui.notify_show->checkState());
    else if (!(ui.notify_reject_default->isChecked() && ui.notify_allow_reject->isChecked()))
        on_notify_allow_reject_stateChanged(ui.notify_allow_reject->checkState());

    bool numeric = false;
    int timeout = QString::fromStdString(get(keys::notify_timeout)).trimmed().toInt(&numeric);
    if (!numeric)
        timeout = 0;
    ui.notify_timeout->setText(QString::number(std::min(120, std::max(10, timeout))));

    if (client_id.empty()) {
        show(ui.show_tray, keys::show_tray);
        const auto computer = [](const char *key) { return xstd::get_config_string_ex(xstd::system, key); };
        const bool sleep_def = computer(keys::allow_sleep).empty();
        ui.sleep_mode_def->setChecked(sleep_def);
        update_power(sleep_def);
        const bool attach_def = computer(keys::attach_session).empty();
        ui.attach_session_def->setChecked(attach_def);
        update_attach_session(attach_def);
        const bool download_def = computer(keys::download_client).empty();
        ui.download_client_def->setChecked(download_def);
        update_download_client(download_def);
        if (ui.sel_on_demand_enabled) {
            const bool on_demand_def = computer(keys::use_on_demand).empty();
            ui.use_on_demand_def->setChecked(on_demand_def);
            update_use_on_demand(on_demand_def);
        }
    }
    const bool headless_def = get(keys::allow_headless).empty();
    ui.headless_mode_def->setChecked(headless_def);
    update_headless_mode(headless_def);
}

void ConnectionInfo::update_default_box(QAbstractButton *setting, bool def, bool server_default,
                                        const std::string &stored)
{
    setting->setChecked(def ? server_default : stored == "true");
}

void ConnectionInfo::update_power(bool def)
{
    update_default_box(ui.sleep_mode, def, is_server_settings_all(keys::srv_allow_sleep, "1", false),
                       xstd::get_config_string_ex(xstd::system, keys::allow_sleep));
}

void ConnectionInfo::update_attach_session(bool def)
{
    update_default_box(ui.attach_session, def, is_server_settings(keys::srv_allow_attach_session, "1"),
                       xstd::get_config_string_ex(xstd::system, keys::attach_session));
}

void ConnectionInfo::update_download_client(bool def)
{
    update_default_box(ui.download_client, def, is_server_settings(keys::srv_force_download_client, "1"),
                       xstd::get_config_string_ex(xstd::system, keys::download_client));
}

void ConnectionInfo::update_headless_mode(bool def)
{
    update_default_box(ui.headless, def, is_server_settings(keys::srv_allow_headless, "1"),
                       conn_def.get_jox_client_option(client_id, keys::allow_headless));
}

void ConnectionInfo::update_use_on_demand(bool def)
{
    if (!ui.sel_on_demand_enabled)
        return;
    update_default_box(ui.use_on_demand, def, is_server_settings(keys::srv_use_on_demand, "1"),
                       xstd::get_config_string_ex(xstd::system, keys::use_on_demand));
}

void ConnectionInfo::on_notify_show_stateChanged(int)
{
    const bool shown = ui.notify_show->isChecked();
    ui.notify_timeout_label->setEnabled(shown);
    ui.notify_timeout->setEnabled(shown);
    ui.notify_allow_reject->setEnabled(shown);
    if (!shown)
        ui.notify_allow_reject->setChecked(false);
    on_notify_allow_reject_stateChanged(ui.notify_allow_reject->checkState());
}

void ConnectionInfo::on_notify_allow_reject_stateChanged(int)
{
    const bool reject = ui.notify_allow_reject->isChecked();
    ui.notify_default_label->setEnabled(reject);
    ui.notify_allow_default->setEnabled(reject);
    ui.notify_reject_default->setEnabled(reject);
    if (!reject)
        ui.notify_allow_default->setChecked(true);
}

void ConnectionInfo::netChanged(int state)
{
    if (state == 0 && ui.net_text->toPlainText().isEmpty())
        ui.net_text->setPlainText(all_allowed_text);
}

void ConnectionInfo::read_emails()
{
    string_set addresses;
    string_set events;
    conn_def.get_jox_client_set(client_id, keys::emails, addresses);
    conn_def.get_jox_client_set(client_id, keys::email_options, events);
    if (!conn_def.get_jox_client_option(client_id, keys::emails_all).empty()) {
        conn_def.set_jox_client_option(client_id, keys::emails_all, "");
        events.insert("desktop_sharing");
        events.insert("failed_desktop");
    }
    for (const std::string &address : addresses)
        add_email(utf8(address));
    ui.notify_desktop_sharing->setChecked(events.count("desktop_sharing") != 0);
    ui.notify_stop_desktop->setChecked(events.count("stop_desktop") != 0);
    ui.notify_failed_desktop->setChecked(events.count("failed_desktop") != 0);
    ui.notify_file_download->setChecked(events.count("file_download") != 0);
}

void ConnectionInfo::add_email(const QString &address)
{
    QLineEditAction *row = add_line_edit("emails", address, ui.sel_notifications, ui.verticalLayout_15, true);
    connect(row, &QLineEditAction::clicked, row, &QObject::deleteLater);
}

void ConnectionInfo::add_new_mail()
{
    const QString text = ui.notification_add->text();
    if (text.isEmpty())
        return;
    if (mirn::verify_email(text.toStdString())) {
        add_email(text);
        ui.notification_add->clear();
        return;
    }
    QMessageBox::critical(this, windowTitle(), tr_window("[]Please enter valid e-mail address."), QMessageBox::Ok);
}

QLineEditAction *ConnectionInfo::add_line_edit(const char *marker, const QString &text, QWidget *parent,
                                               QVBoxLayout *layout, bool type)
{
    auto *row = new QLineEditAction(parent, type ? 1 : 0);
    row->setReadOnly(true);
    row->setText(text);
    row->setProperty(marker, QVariant(true));
    layout->insertWidget(1, row);
    return row;
}

std::set<std::string> ConnectionInfo::list_items(const char *marker, QVBoxLayout *layout)
{
    std::set<std::string> out;
    for (int i = 0; i < layout->count(); ++i) {
        auto *row = qobject_cast<QLineEditAction *>(layout->itemAt(i)->widget());
        if (!row || !row->property(marker).toBool())
            continue;
        const QVariant value = row->property("value");
        out.insert((value.type() == QVariant::String ? value.toString() : row->text()).toStdString());
    }
    return out;
}

void ConnectionInfo::read_overview()
{
    const connection_def &d = conn_def;
    const bool remote = d.get_jox_client_option("", keys::enabled) != "false";
    const bool desktop = remote && d.get_jox_client_option("", keys::desktop_sharing) != "false";
    const bool file = remote && d.get_jox_client_option("", keys::file_sharing) != "false";
    ui.overview_basic_1v->setText(ov_desc(remote));
    ui.overview_basic_3v->setText(ov_desc(desktop));
    ui.overview_desktop->setText(ov_desc(desktop));
    ui.overview_basic_4v->setText(ov_desc(file));
    ui.overview_file->setText(ov_desc(file));
}

void ConnectionInfo::read_wol()
{
    if (!ui.sel_wakeonlan)
        return;
    const QStringList parts = utf8(conn_def.get_jox_client_option("", keys::wol_addr)).split(QLatin1Char(':'));
    if (parts.size() < 2) {
        ui.auto_wol->setChecked(true);
    } else {
        ui.wol_address->setText(parts[0]);
        ui.wol_port->setText(parts[1]);
        ui.auto_wol->setChecked(false);
    }
    ui.secureon->setText(utf8(conn_def.get_jox_client_option("", keys::wol_secureon)));
}

void ConnectionInfo::read_shares()
{
    setUpdatesEnabled(false);
    {
        delete_items rows("shares", ui.verticalLayout_files);
        std::vector<std::string> names;
        xstd::list_config_keys_ex(xstd::system, "Qel Ondurix", names);
        for (const std::string &name : names) {
            if (name.rfind("fs_", 0) != 0)
                continue;
            const std::string id = name.substr(3);
            const shared_files share(id);
            if (!share.check())
                continue;
            QString location = utf8(share.desc());
            if (share.share_type() == 2)
                location = tr_window("[]Public folder: <_arg _T=\"users\">%1</_arg>").arg(location);
            else if (share.share_type() == 3)
                location = tr_window("[]Hard disk drives: <_arg _T=\"disks\">%1</_arg>").arg(location);
            const QString rights = share.permission() == jox::share::full ? tr_window("read/write") : tr_window("read");
            const int auth = int(share.authentication());
            const QString how = auth == 0 ? tr_window("public")
                : auth == 1              ? tr_window("private")
                                         : tr_window("private with password");
            const QString text
                = tr_window("[]<_arg _T=\"loc\">%1</_arg> (<_arg _T=\"perm\">%3</_arg>: <_arg _T=\"rights\">%2</_arg>)")
                      .arg(location, rights, how);
            if (rows.keep(text, utf8(id)))
                continue;
            QLineEditAction *row = add_line_edit("shares", text, ui.sel_files, ui.verticalLayout_files, false);
            row->setProperty("value", QVariant(utf8(id)));
            connect(row, &QLineEditAction::clicked, this, &ConnectionInfo::shares_context);
        }
    }
    setUpdatesEnabled(true);
}

} // namespace qel_jox
