#include "connections_action.h"

#include <qel_ondurix/connection/jox_connection.h>
#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/control/jox_connection_def.h>

#include <QtUtils/qtutils_util.h>

#include <QAction>
#include <QCursor>
#include <QMenu>

ConnectionsAction::ConnectionsAction(QWidget *window, const std::string &grid_key, const QString &value)
    : QObject(window), m_grid(grid_key), m_value(value), m_window(window), m_menu(new QMenu(window))
{
    QList<QPointer<QAction>> used;
    const QList<QAction *> actions = qel_jox::connections()->actions();
    for (const char *name : {"change_info", "remove"})
        for (QAction *action : actions)
            if (action->objectName() == name) {
                m_menu->addAction(action);
                connect(action, &QAction::triggered, this, &ConnectionsAction::clicked);
                used.append(action);
                break;
            }
    m_menu->exec(QCursor::pos());
    for (const QPointer<QAction> &action : used)
        if (action)
            disconnect(action.data(), &QAction::triggered, this, &ConnectionsAction::clicked);
}

ConnectionsAction::~ConnectionsAction()
{
    if (m_menu)
        m_menu->deleteLater();
}

void ConnectionsAction::clicked()
{
    qel_jox::connection_def def(xstd::system);
    def.grid_conf = m_grid;
    const QString grid_id = QtUtils::fromUtf8(def.get_grid_id());
    QAction *action = qobject_cast<QAction *>(sender());
    const QString name = action ? action->objectName() : QString();
    qel_jox::CtrlConnection *server = qel_jox::connections()->find_server(xstd::system, def.get_grid_id());
    if (server && !m_value.isEmpty())
        server->invoke_item(name, m_value);
    else
        qel_jox::connections()->invoke_item(name, xstd::system, grid_id);
    deleteLater();
}
