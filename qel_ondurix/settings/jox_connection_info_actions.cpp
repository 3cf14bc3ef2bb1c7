// The settings window's Save, the connect options of its Connection
// section, the password and folder actions of its Authentication and
// Recording sections, and the offer to switch the service on.
//
// Save either stops before its first write (a bad address or filter, No to
// the disable-access question, a cancelled password prompt) and leaves the
// window open, or writes every key and closes. A store failure half-way
// is told in a critical box and the window stays open, so that the user
// can save again once the store is writable.
//
// Passwords and their digests reach no log: the "save" log names steps
// only, and the typed password is overwritten as soon as its digest exists.
#include "jox_connection_info.h"

#include "jox_one_time_passwords.h"
#include "modal_in_front.h"

#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/settings/jox_settings_keys.h>
#include <qel_ondurix/settings/qline_edit_action.h>
#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_main.h>

#include <QtUtils/qtutils_password.h>

#include <mirn-rpt/app/desktop_links.h>
#include <mirn-rpt/app/filter_check.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/unixtime.h>
#include <mirn-rpt/net/util_sock.h>
#include <mirn-rpt/relay/connection_def.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTextEdit>

#include <exception>

namespace qel_jox {

// Named, not anonymous: the unity build joins this file with others.
namespace connection_info_save {

namespace keys = settings_keys;

const mirn::fmt_dbg &save_log()
{
    static const mirn::fmt_dbg l("save");
    return l;
}

QString tr_window(const char *text) { return QCoreApplication::translate("qel_jox::ConnectionInfo", text, nullptr); }
std::string utf8_of(const QString &text) { return text.toUtf8().toStdString(); }

// An empty set is stored as no value, which every reader takes for the
// empty set, so that saving an untouched window adds no key.
std::string packed_set(const std::set<std::string> &values)
{
    std::string out;
    if (!values.empty())
        mirn_packet<std::set<std::string>>::push(out, values);
    return out;
}

// The option name of a "Qel Ondurix\<name>" computer key.
std::string computer_name(const char *key)
{
    static const std::string prefix = "Qel Ondurix\\";
    const std::string k = key;
    return k.rfind(prefix, 0) == 0 ? k.substr(prefix.size()) : k;
}

// Overwrites a typed password in place before it is let go.
void wipe(QString &text)
{
    text.fill(QChar(u'\0'));
    text.clear();
}

// A Yes/No box, No the default and the escape; true for Yes.
bool ask(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text)
{
    QMessageBox box(icon, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

} // namespace connection_info_save

using namespace connection_info_save;

std::map<std::string, std::string> ConnectionInfo::get_coptions()
{
    std::map<std::string, std::string> options;
    mirn::import_connect_options(options, "");
    for (const char *k : {"force", "httpt_port", "nodirect"})
        options.erase(k);
    if (ui.conn_check->isChecked()) {
        // The entries' data are "$" and the method: "$" alone is auto-detect.
        options["force"] = utf8_of(ui.force_c->currentData().toString().mid(1));
        options["http_proxy"] = utf8_of(ui.http_proxy->text());
        options["http_proxy_pac"] = utf8_of(ui.http_proxy_pac->text());
        options["http_proxy_user"] = utf8_of(ui.http_proxy_user->text());
        options["http_proxy_password"] = utf8_of(ui.http_proxy_password->text());
        for (const char *k : {"force", "http_proxy", "http_proxy_pac", "http_proxy_user", "http_proxy_password"})
            if (options[k].empty())
                options.erase(k);
    } else if (ui.port_7615->isChecked()) {
        options["httpt_port"] = "7615";
        options["force"] = "direct";
    } else if (ui.port_80->isChecked()) {
        options["httpt_port"] = "80";
        options["nodirect"] = "1";
    } else if (ui.port_443->isChecked()) {
        options["httpt_port"] = "443";
        options["nodirect"] = "1";
    }
    return options;
}

void ConnectionInfo::accept()
{
    const auto step = [](const char *name) { save_log().fmt_verbose(name); };
    const auto set = [this](const std::string &name, const std::string &value) {
        conn_def.set_jox_client_option(client_id, name, value);
    };
    // A switch key, in the form the keys table gives it.
    const auto set_switch = [&set](const char *name, const QAbstractButton *box) {
        set(name, keys::switch_text(keys::find(name)->save, box->isChecked()));
    };
    const auto three_state = [](const QAbstractButton *def, const QAbstractButton *setting) {
        return keys::three_state_text(def->isChecked(), setting->isChecked());
    };
    const bool computer = client_id.empty();

    try {
        step("single email");
        if (!ui.notification_add->text().isEmpty()) {
            add_new_mail();
            // An address that was not taken stays in the field.
            if (!ui.notification_add->text().isEmpty())
                return;
        }

        step("filter");
        QString filter_text = ui.net_text->toPlainText();
        if (!ui.net->isChecked() || filter_text == all_allowed_text)
            filter_text.clear();
        bool filters_ok = false;
        const std::string filters = mirn::validate_custom_filter(utf8_of(filter_text), filters_ok, true);
        if (!filters_ok) {
            QString shown = QString::fromStdString(filters);
            shown.replace(QLatin1Char(';'), QLatin1String("\r\n"));
            ui.net_text->setPlainText(shown);
            QMessageBox::critical(this, windowTitle(),
                                  tr_window("[]Failed to set access filters.") + QLatin1String("<br>")
                                      + filter_syntax_help(),
                                  QMessageBox::Ok);
            return;
        }

        step("pwds");
        if (!ui.global->isChecked() && !ui.local->isChecked() && !ui.one_time->isChecked()
            && !ui.native_only->isChecked()
            && !ask(this, QMessageBox::Critical, windowTitle(),
                    tr_window("[]By not selecting an access password the access for this user will be disabled. Are "
                              "you sure to disable access?")))
            return;

        // The per-connection password is asked for before anything is
        // written: a cancelled prompt leaves every stored value as it was.
        if (ui.local->isChecked() && conn_password_md5.empty()) {
            on_change_clicked();
            if (conn_password_md5.empty())
                return;
        }

        step("email");
        set(keys::emails, packed_set(list_items("emails", ui.verticalLayout_15)));
        const QCheckBox *event_boxes[] = {ui.notify_desktop_sharing, ui.notify_stop_desktop, ui.notify_failed_desktop,
                                          ui.notify_file_download};
        std::set<std::string> events;
        for (size_t i = 0; i < std::size(event_boxes); ++i)
            if (event_boxes[i]->isChecked())
                events.insert(keys::email_words[i]);
        set(keys::email_options, packed_set(events));

        step("connect opts");
        if (!ui.one_time->isChecked())
            set(keys::chmd5_one, "");
        set_switch(keys::global, ui.global);
        set(keys::chmd5_conn, ui.local->isChecked() ? conn_password_md5 : std::string());
        if (flag_enable_native_authentication.enabled())
            set_switch(keys::native_only, ui.native_only);
        set(keys::access_filters, filters);
        if (computer) {
            set_switch(keys::server_upgrades, ui.upgrades);
            set_switch(keys::global_protect, ui.global_protect);
        }

        step("recording");
        set(keys::recording_path, ui.session_recording->isChecked() ? utf8_of(ui.recording_path->text()) : "");

        step("notify");
        set_switch(keys::black_screen, ui.black_screen);
        set_switch(keys::lock_computer, ui.lock_computer);
        set_switch(keys::notify_show, ui.notify_show);
        const bool shown = ui.notify_show->isChecked();
        const bool reject = shown && ui.notify_allow_reject->isChecked();
        set(keys::notify_timeout, shown ? utf8_of(ui.notify_timeout->text()) : "");
        set(keys::notify_allow_reject, reject ? "true" : "");
        set(keys::notify_reject_default, !reject ? "" : ui.notify_reject_default->isChecked() ? "true" : "false");

        if (flag_enable_headless_mode.enabled()) {
            step("headless");
            set(keys::allow_headless, three_state(ui.headless_mode_def, ui.headless));
        }

        if (computer) {
            if (ui.sel_wakeonlan) {
                step("wol");
                std::string wol;
                if (!ui.auto_wol->isChecked()) {
                    int port = ui.wol_port->text().toInt();
                    if (port < 0 || port > 65535)
                        port = 0;
                    wol = utf8_of(ui.wol_address->text()) + ":" + std::to_string(port);
                    try {
                        mirn::get_hostport(wol, 0);
                    } catch (const std::exception &) {
                        save_log().fmt_verbose("cannot resolve host %1% for wol", wol);
                        wol.clear();
                    }
                }
                set(keys::wol_addr, wol);
                set(keys::wol_secureon, utf8_of(ui.secureon->text()));
            }
            set_switch(keys::show_tray, ui.show_tray);

            step("sleep");
            set(computer_name(keys::allow_sleep), three_state(ui.sleep_mode_def, ui.sleep_mode));
            set(computer_name(keys::attach_session), three_state(ui.attach_session_def, ui.attach_session));
            set(computer_name(keys::download_client), three_state(ui.download_client_def, ui.download_client));
            if (ui.sel_on_demand_enabled)
                set(computer_name(keys::use_on_demand), three_state(ui.use_on_demand_def, ui.use_on_demand));

            step("connect options");
            mirn::store_connect_options(get_coptions(), "");
        }

        step("consent");
        set_switch(keys::user_consent, ui.user_consent);

        for (QCheckBox *box : findChildren<QCheckBox *>()) {
            if (!box->property("flgCh").toBool())
                continue;
            auto *item = static_cast<flag::item_api *>(box->property("flagPtr").value<void *>());
            auto *def = qobject_cast<QCheckBox *>(box->property("chkDef").value<QObject *>());
            auto *value = qobject_cast<QCheckBox *>(box->property("chkVal").value<QObject *>());
            if (item && def && value)
                item->set(def->isChecked(), value->isChecked());
        }
    } catch (const mirn::exception &e) {
        save_log().fmt_verbose("cannot save: %1%", e.description());
        QMessageBox::critical(this, windowTitle(), tr_window("cannot save"), QMessageBox::Ok);
        return;
    } catch (...) {
        save_log().fmt_verbose("cannot save: NA");
        QMessageBox::critical(this, windowTitle(), tr_window("cannot save"), QMessageBox::Ok);
        return;
    }
    QDialog::accept();
}

void ConnectionInfo::on_change_clicked()
{
    const std::string stored = conn_def.get_jox_client_option(client_id, keys::chmd5_conn);
    const bool has_password = stored.size() >= 9 || !conn_password_md5.empty();
    QString entry = has_password ? QString::fromLatin1(Connections::password_placeholder) : QString();
    QString user;
    const QString title = QCoreApplication::translate("Access Password", "Enter password");
    const QString text = QCoreApplication::translate(
        "Access Password", "Please set an access password for this user. As it is an important part of security, "
                           "please select a strong access password that is at least 8 characters long.");
    const bool accepted = QtUtils::enterPassword("Access Password", title, QtUtils::label_text(text), user, entry,
                                                 nullptr, 1 | 2 | 8, nullptr, this);
    if (accepted && entry != QLatin1String(Connections::password_placeholder)) {
        QByteArray bytes = entry.toUtf8();
        conn_password_md5 = mirn::get_md5(std::string(bytes.constData(), size_t(bytes.size())));
        bytes.fill('\0');
    }
    wipe(entry);
}

void ConnectionInfo::on_change_2_clicked()
{
    if (Connections *registry = connections())
        registry->change_jox_password();
}

void ConnectionInfo::on_generate_clicked()
{
    if (!conn_def.get_jox_client_option(client_id, keys::chmd5_one).empty()
        && !ask(this, QMessageBox::Question, QCoreApplication::applicationName(),
                tr_window("This action will generate new passwords.\nWould you like to proceed?")))
        return;
    std::string list;
    {
        OneTimePasswords dialog(this);
        run_in_front(dialog);
        // However the dialog ended, the list it showed is the one in force.
        list = dialog.finalize();
    }
    if (!list.empty())
        conn_def.set_jox_client_option(client_id, keys::chmd5_one, list);
}

void ConnectionInfo::on_browse_clicked()
{
    const QString start = QString::fromStdString(conn_def.get_jox_client_option(client_id, keys::recording_path));
    const QString folder = QFileDialog::getExistingDirectory(
        this, tr_window("Select folder in which Qel Light session recordings will be stored."), start,
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    if (!folder.isEmpty())
        ui.recording_path->setText(folder);
}

void ConnectionInfo::check_enabled()
{
    if (g_silent_run)
        return;
    Connections *registry = connections();
    if (!registry || !registry->is_disabled())
        return;
    if (ask(this, QMessageBox::Question, QCoreApplication::applicationName(),
            tr_window("Qel Ondurix service is disabled. Would you like to enable the service?")))
        registry->enable_jox();
}

} // namespace qel_jox
