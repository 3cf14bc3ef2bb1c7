#pragma once
// ConnectionsAction: the context menu of one granted remote user's row of
// the settings window: the registry's "&Change" and "&Remove" actions (by
// object name "change_info" and "remove"). The chosen one acts on that
// remote user through the grid's registered connection, or, when the grid
// has no registered connection (or the row names no user), on the server
// connection itself.
//
// - The constructor builds the menu and runs it at the cursor at once. The
//   registry's actions are shared by every menu, so this object listens to
//   them only while its own menu is open: a menu closed without a choice
//   leaves the object to its window, deaf to later menus.
// - A chosen action ends with a deferred delete of the object and its menu.
// GUI thread only.
#include <QObject>
#include <QPointer>
#include <QString>

#include <string>

class QMenu;
class QWidget;

class ConnectionsAction : public QObject {
    Q_OBJECT
public:
    ConnectionsAction(QWidget *window, const std::string &grid_key, const QString &value);
    ~ConnectionsAction() override;

public Q_SLOTS:
    void clicked();

private:
    std::string m_grid;
    QString m_value;
    QPointer<QWidget> m_window;
    QPointer<QMenu> m_menu;
};
