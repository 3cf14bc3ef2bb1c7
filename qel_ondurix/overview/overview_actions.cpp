// The process header goes before any Qt header: it uses a name that Qt
// defines as a keyword.
#include <mirn-rpt/data/process.h>

#include <qel_ondurix/overview/overview_actions.h>

#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/control/jox_shared_files.h>
#include <qel_ondurix/gui/jox_main_gui.h>
#include <qel_ondurix/overview/overview.h>
#include <qel_ondurix/settings/jox_gui.h>
#include <qel_ondurix/settings/jox_history.h>
#include <qel_ondurix/shell/jox_mail.h>
#include <qel_ondurix/shell/jox_flags.h>

#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/core/errlog.h>

#include <QAction>
#include <QClipboard>
#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>
#include <QMetaMethod>

#include <memory>

namespace qel_jox {

namespace {

QString tr_share(const char *text) { return QCoreApplication::translate("ShareActionOv", text); }

} // namespace

ShareActionOv::ShareActionOv(OverView *window, QString share_id)
    : QObject(window), id(std::move(share_id)), overview(window), menu(new QMenu(window))
{
    const shared_files share(QtUtils::toUtf8(id));
    if (flag_mail_template_customization.enabled()) {
        link = share.url_link();
    } else if (share.check()) {
        link = share.url_link();
        if (link.empty())
            QMessageBox(QMessageBox::Information, QCoreApplication::applicationName(),
                        tr_share("This action is not supported in your current installation."), QMessageBox::Cancel,
                        gui(false))
                .exec();
    }
    const auto add = [this](const char *text, const char *icon, void (ShareActionOv::*slot)()) {
        QAction *action = menu->addAction(QIcon(icon), tr_share(text));
        connect(action, &QAction::triggered, this, slot);
    };
    add("&Email Share URL", ":/jox_icons/mail-icon.png", &ShareActionOv::invite);
    if (!link.empty())
        add("&Copy Share URL", ":/jox_icons/clipboard-text-icon.png", &ShareActionOv::copy_link);
    const int type = share.share_type();
    add("Locate on &Disk", ":/jox_icons/win.png",
        type == 0 || type == 2 ? &ShareActionOv::open_win : &ShareActionOv::open_win2);
    if (!link.empty())
        add("View &Online", ":/jox_icons/www.png", &ShareActionOv::open_www);
    add("E&dit Share", ":/jox_icons/change.png", &ShareActionOv::edit);
    add("&Stop Share", ":/jox_icons/stop_share.png", &ShareActionOv::remove);
    menu->popup(QCursor::pos());
}

ShareActionOv::~ShareActionOv() { menu->deleteLater(); }

void ShareActionOv::invite()
{
    overview->file_invitation(QtUtils::toUtf8(id));
    deleteLater();
}

void ShareActionOv::copy_link()
{
    if (!link.empty())
        QGuiApplication::clipboard()->setText(QtUtils::fromUtf8(link));
    deleteLater();
}

void ShareActionOv::open_win()
{
    const shared_files share(QtUtils::toUtf8(id));
    if (share.check())
        jox_main::open_location(share.base());
    deleteLater();
}

void ShareActionOv::open_win2()
{
    jox_main::open_location("c:\\");
    deleteLater();
}

void ShareActionOv::open_www()
{
    if (!link.empty()) {
        try {
            mirn::generic_open(link);
        } catch (...) {
            // A link the system cannot open is ignored.
        }
    }
    deleteLater();
}

void ShareActionOv::edit()
{
    overview->start_settings({"share_edit", id});
    deleteLater();
}

void ShareActionOv::remove()
{
    overview->start_settings({"share_delete", id});
    deleteLater();
}

ConnectionsActionOv::ConnectionsActionOv(OverView *window, QString connection_id)
    : QObject(window), id(std::move(connection_id)), overview(window), menu(new QMenu(window))
{
    QList<QAction *> shared = connections()->actions();
    for (const char *name : {"change_info", "remove"})
        for (QAction *action : shared)
            if (action->objectName() == name) {
                menu->addAction(action);
                connect(action, &QAction::triggered, this, &ConnectionsActionOv::clicked);
            }
    menu->popup(QCursor::pos());
}

ConnectionsActionOv::~ConnectionsActionOv() { menu->deleteLater(); }

void ConnectionsActionOv::clicked()
{
    const QObject *from = sender();
    const QString word = from && from->objectName() == "remove" ? "user_delete" : "user_edit";
    overview->start_settings({word, id});
    // The registry's actions outlive this menu: they must not call back.
    for (QAction *action : menu->actions())
        disconnect(action, nullptr, this, nullptr);
    deleteLater();
}

send_email_connections::send_email_connections(OverView *window, std::map<std::string, std::string> request)
    : qt_rpc_connection(window), overview(window), mail(std::move(request))
{
    update_rpc_signals();
    mirn::errlog("send_email_connections")
        .log(1, "send_email_connections " + [&] {
            try {
                return overview->def.get_grid_conf();
            } catch (const std::exception &) {
                return std::string();
            }
        }());
    rpc = control_rpc::start_connect_rpc(overview->def, bridge, {});
}

void send_email_connections::on_rpc_protocol_ok(std::string, std::string, std::string)
{
    // The invitation needs no account login on this connection.
    if (rpc)
        rpc->co_invitation_email(mail);
}

void send_email_connections::on_rpc_invitation_email(std::map<std::string, std::string> answer)
{
    if (!answer.empty())
        mail_send(answer);
}

void send_email_connections::on_rpc_broken()
{
    if (rpc)
        rpc->clear_notifications();
    deleteLater();
}

history_read::history_read() { connect(this, &QThread::finished, this, &QObject::deleteLater); }

history_read::~history_read() { wait(); }

void history_read::run()
{
    auto result = std::make_shared<std::unique_ptr<history>>(std::make_unique<history>());
    try {
        (*result)->read_history("overview");
    } catch (...) {
        // What was read before the failure is still handed over.
    }
    // Handed over on this object's (the GUI) thread, and only to a receiver
    // that is still there: a window closed during the read leaves the
    // result to the holder, which frees it, also when the call never runs.
    QMetaObject::invokeMethod(
        this,
        [this, result] {
            if (isSignalConnected(QMetaMethod::fromSignal(&history_read::done)))
                Q_EMIT done(result->release());
        },
        Qt::QueuedConnection);
}

} // namespace qel_jox
