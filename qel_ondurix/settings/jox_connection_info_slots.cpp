// The settings window's slots that act at once: the remote-user actions
// through the registry, the resolved invitation token, the access history,
// the remote-access switch, online help, the two connection-test tools,
// stopping a share, outside changes and the "overview" marker.
#include "jox_connection_info.h"

#include "jox_enabler.h"
#include "jox_history_window.h"
#include "modal_in_front.h"
#include "qline_edit_action.h"

#include <qel_ondurix/connection/jox_connection.h>
#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/connection/jox_status_files.h>
#include <qel_ondurix/control/jox_shared_files.h>
#include <qel_ondurix/shell/jox_main.h>
#include <qel_ondurix/shell/jox_translator.h>

#include <QtUtils/qtutils_ipc.h>
#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/hex.h>

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QStackedWidget>
#include <QTimer>
#include <QVariant>

#include <exception>

namespace qel_jox {

namespace {

const mirn::fmt_dbg &slots_log()
{
    static const mirn::fmt_dbg l("connectionInfo");
    return l;
}

} // namespace

void ConnectionInfo::update_shares()
{
    read_shares();
    update_change();
}

void ConnectionInfo::share_delete(QString id)
{
    const shared_files share(QtUtils::toUtf8(id));
    if (!share.check())
        return;
    const QString title = QCoreApplication::translate("connectionInfo", "[output=html]Stop Share <_arg _T=\"desc\">%1</_arg>")
                              .arg(QString::fromStdString(share.desc()).toHtmlEscaped());
    const QString text = QCoreApplication::translate(
        "connectionInfo", "[output=html]If you proceed, shared location will not be available to remote users "
                          "anymore.<br/><br/>Are you sure you want to stop share?");
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, nullptr);
    box.setDefaultButton(QMessageBox::No);
    if (box.exec() != QMessageBox::Yes)
        return;
    share.delete_share();
    read_shares();
    update_change();
}

void ConnectionInfo::user_edit(QString packet) { connection_invoke("change_info", packet); }

void ConnectionInfo::user_delete(QString packet) { connection_invoke("remove", packet); }

void ConnectionInfo::connection_invoke(QString item, QString packet)
{
    std::string user_id, grid_conf;
    CtrlConnection *server = nullptr;
    try {
        std::string bytes = QtUtils::toUtf8(packet);
        xstd::dehexcode(bytes);
        mirn_packet<std::string>::pop(bytes, user_id);
        mirn_packet<std::string>::pop(bytes, grid_conf);
        connection_def def(xstd::system);
        def.grid_conf = grid_conf;
        if (Connections *registry = connections())
            server = registry->find_server(xstd::system, def.get_grid_id());
    } catch (const std::exception &e) {
        slots_log().fmt_verbose("connection_invoke: bad user packet: %1%", e.what());
        server = nullptr;
    }
    if (!server) {
        if (g_silent_run)
            QCoreApplication::quit();
        return;
    }
    server->invoke_item(item, QString::fromStdString(user_id));
}

void ConnectionInfo::token(QString token)
{
    ui.desktop_add->setEnabled(true);
    if (!token.isEmpty()) {
        ui.desktop_add->clear();
        QtUtils::InstanceIPC::sendCommand({"grant", token}, true);
        return;
    }
    QMessageBox::critical(this, windowTitle(), QCoreApplication::translate("connectionInfo", "Invalid code was specified."),
                          QMessageBox::Ok);
}

void ConnectionInfo::on_log_list_clicked()
{
    SessionHistoryDialog dialog(g_silent_run ? nullptr : this);
    run_in_front(dialog);
}

void ConnectionInfo::on_ov_change_1_clicked()
{
    GlobalEnabler dialog(g_silent_run ? nullptr : this);
    if (run_in_front(dialog) == QDialog::Accepted) {
        read_overview();
        update_change();
    }
}

void ConnectionInfo::on_ov_change_2_clicked() { on_ov_change_1_clicked(); }

void ConnectionInfo::on_ov_change_3_clicked() { on_ov_change_1_clicked(); }

QString help_topic_of(const QObject *sender)
{
    QString topic;
    const QVariant help = sender ? sender->property("help") : QVariant();
    if (help.type() == QVariant::String)
        topic = help.toString();
    else if (sender && sender->parent())
        topic = sender->parent()->objectName().mid(4);
    topic.replace(" ", "-");
    topic.replace("_", "-");
    topic.replace("--", "-");
    return "settings-global-" + topic;
}

void ConnectionInfo::show_help() { jox_main::show_help(QtUtils::toUtf8(help_topic_of(sender()))); }

void ConnectionInfo::on_ct_open_clicked()
{
    Connections *registry = connections();
    if (!registry)
        return;
    const QMap<QString, QPointer<CtrlConnection>> &servers = registry->connection_map();
    for (auto it = servers.cbegin(); it != servers.cend(); ++it) {
        CtrlConnection *server = it.value().data();
        if (!server)
            continue;
        try {
            server->co_programs_list("Connection Tester", nullptr);
            return;
        } catch (const std::exception &e) {
            slots_log().fmt_verbose("connection tester: %1%", e.what());
        }
    }
}

void ConnectionInfo::on_c_test_clicked() { CtrlConnection::test_connection_start(get_coptions()); }

void ConnectionInfo::on_conn_check_toggled(bool checked)
{
    ui.conn_selector->setCurrentWidget(checked ? ui.conn_advanced : ui.conn_simple);
}

void ConnectionInfo::changed_all_settings(long, std::string key)
{
    if (key == "Grid")
        return;
    QTimer::singleShot(100, this, &ConnectionInfo::read_overview);
}

void ConnectionInfo::update_change() { qel_jox::update_change("overview"); }

} // namespace qel_jox
