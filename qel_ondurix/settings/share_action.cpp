/*
 * Turns a share id into a popup menu whose entries are one-shot slots. The constructor settles the
 * link and the mail route first, because they decide which entries appear, and then blocks while
 * the menu is open. The slots work from the stored id and link, reach the window by slot name, and
 * finish with deleteLater().
 */
#include "share_action.h"

#include <qel_ondurix/connection/jox_connection.h>
#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/control/jox_shared_files.h>
#include <qel_ondurix/control/jox_token.h>
#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_mail.h>
#include <qel_ondurix/gui/jox_main_gui.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/core/custom_filter.h>
#include <mirn-rpt/app/desktop_links.h>
#include <mirn-rpt/app/signed_parts.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QMessageBox>

namespace {

QString tr_share(const char *text) { return QCoreApplication::translate("ShareAction", text); }

// The first registered connection, in key order, whose control connection
// exists and whose server announced control protocol 18; null when none.
qel_jox::CtrlConnection *invitation_server()
{
    const auto &map = qel_jox::connections()->connection_map();
    for (auto it = map.begin(); it != map.end(); ++it) {
        qel_jox::CtrlConnection *connection = it.value().data();
        if (!connection)
            continue;
        // A connection that throws while it is examined is passed over, and the search goes on
        // with the next one.
        try {
            mirn::refc_obj<jox::control_rpc> rpc = connection->rpc;
            auto *control = dynamic_cast<qel_jox::control_rpc *>(rpc.get());
            if (!control)
                continue;
            std::string protocols;
            {
                // The list is copied under the control's mutex and tested after the lock is
                // released.
                std::lock_guard<mirn::rec_mutex> l(control->mutex);
                protocols = control->cp_protocol;
            }
            if (mirn::supports_protocol(protocols, "18"))
                return connection;
        } catch (...) {
        }
    }
    return nullptr;
}

std::string link_base()
{
    mirn::ini_sections sections;
    try {
        mirn::kvs_load_file(jox_utils::get_path_install("DefaultConfiguration.ini"), sections);
    } catch (...) {
        // An unreadable file, a missing section and a missing key all give an empty base.
        return "";
    }
    const auto s = sections.find("QelOndurix");
    if (s == sections.end())
        return "";
    const auto k = s->second.find("link");
    return k == s->second.end() ? "" : k->second;
}

} // namespace

std::string ShareAction::get_fid(const QString &share_id)
{
    return jox::encode_token_data_url({{"id", qel_jox::get_quid()}, {"s", QtUtils::toUtf8(share_id)}});
}

std::string ShareAction::deprecated_url_link(const QString &share_id)
{
    if (!qel_jox::shared_files(QtUtils::toUtf8(share_id)).check())
        return "";
    const std::string base = link_base();
    if (base.empty()) {
        QMessageBox::information(nullptr, QtUtils::applicationName(),
                                 tr_share("This action is not supported in your current installation."),
                                 QMessageBox::Cancel);
        return "";
    }
    return base + "/users/qelondurix/files.html?fid=" + get_fid(share_id);
}

ShareAction::ShareAction(QWidget *window, const QString &share_id)
    : QObject(window), m_id(share_id), m_window(window), m_menu(new QMenu(window))
{
    const std::string id = QtUtils::toUtf8(share_id);
    const bool templates = qel_jox::flag_mail_template_customization.enabled();
    m_link = templates ? qel_jox::shared_files(id).url_link() : deprecated_url_link(share_id);
    const auto add = [&](const char *icon, const char *text, void (ShareAction::*slot)()) {
        QAction *action = m_menu->addAction(QIcon(icon), tr_share(text));
        connect(action, &QAction::triggered, this, slot);
    };
    bool mail = false;
    // With the flag off no template is looked up, so the mail entry depends on finding a server
    // alone.
    if (templates) {
        jox::string_map info;
        mail = qel_jox::shared_files(id).invitation_info(info);
    }
    if (mail || invitation_server())
        add(":/jox_icons/mail-icon.png", "&Email Share URL", &ShareAction::invite);
    if (!m_link.empty())
        add(":/jox_icons/clipboard-text-icon.png", "&Copy Share URL", &ShareAction::copy_link);
    // Types 0 and 2 use open_win(). The others go to open_win2(), which handles 1 and 3 and opens
    // nothing for a further type.
    const int type = qel_jox::shared_files(id).share_type();
    add(":/jox_icons/win.png", "Locate on &Disk",
        type == 0 || type == 2 ? &ShareAction::open_win : &ShareAction::open_win2);
    if (!m_link.empty())
        add(":/jox_icons/www.png", "View &Online", &ShareAction::open_www);
    add(":/jox_icons/change.png", "E&dit Share", &ShareAction::edit);
    add(":/jox_icons/stop_share.png", "&Stop Share", &ShareAction::remove);
    // exec() runs its own event loop, so a chosen slot runs before this constructor has returned.
    // The slots must therefore use deleteLater(), not delete.
    m_menu->exec(QCursor::pos());
}

ShareAction::~ShareAction()
{
    // The window owns the menu too and may have destroyed it already; the QPointer is null then.
    if (m_menu)
        m_menu->deleteLater();
}

void ShareAction::remove()
{
    // A queued call copies its argument, so the id outlives this object, and the window's slot
    // runs only after control is back in an event loop.
    if (m_window)
        QMetaObject::invokeMethod(m_window.data(), "share_delete", Qt::QueuedConnection, Q_ARG(QString, m_id));
    deleteLater();
}

void ShareAction::edit()
{
    if (m_window)
        QMetaObject::invokeMethod(m_window.data(), "share_edit", Qt::QueuedConnection, Q_ARG(QString, m_id));
    deleteLater();
}

void ShareAction::open_win2()
{
    // The all-disks share lies at the root; the built-in runtime share in
    // its base folder.
    const qel_jox::shared_files share(QtUtils::toUtf8(m_id));
    if (share.share_type() == 3)
        jox_main::open_location("/");
    else if (share.share_type() == 1 && share.check())
        jox_main::open_location(share.base());
    deleteLater();
}

void ShareAction::open_win()
{
    const qel_jox::shared_files share(QtUtils::toUtf8(m_id));
    if (share.check())
        jox_main::open_location(share.base());
    deleteLater();
}

void ShareAction::open_www()
{
    if (!m_link.empty()) {
        try {
            mirn::open_link(m_link);
        } catch (...) {
        }
    }
    deleteLater();
}

void ShareAction::copy_link()
{
    if (!m_link.empty())
        QApplication::clipboard()->setText(QtUtils::fromUtf8(m_link));
    deleteLater();
}

void ShareAction::invite()
{
    jox::string_map info;
    const bool custom = qel_jox::shared_files(QtUtils::toUtf8(m_id)).invitation_info(info);
    const bool templates = qel_jox::flag_mail_template_customization.enabled();
    if (templates && custom) {
        qel_jox::mail_translate_send(info);
        deleteLater();
        return;
    }
    // The flag is on and the lookup gave neither a usable template nor any data, so there is
    // nothing to ask a server for. With partial data, or with the flag off, the request goes to
    // the server below.
    if (templates && info.empty()) {
        deleteLater();
        return;
    }
    if (qel_jox::CtrlConnection *server = invitation_server()) {
        // Connected before the request is sent, so that the answer finds its receiver. This route
        // returns without deleteLater(); on_rpc_invitation_email() does that once the mail has
        // arrived.
        server->connect_rpc_signals(this);
        try {
            mirn::refc_obj<jox::control_rpc> rpc = server->rpc;
            rpc->co_invitation_email(info);
        } catch (...) {
        }
        return;
    }
    deleteLater();
}

void ShareAction::on_rpc_invitation_email(const std::map<std::string, std::string> &mail)
{
    qel_jox::mail_send(mail);
    deleteLater();
}
