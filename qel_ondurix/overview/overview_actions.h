#pragma once
// The overview window's helpers: the context menus of its file-share and
// remote-user rows, the short control connection that asks the server for
// an invitation mail, and the thread that reads the access history.
//
// ShareActionOv and ConnectionsActionOv are children of the window and pop
// their menu up at the cursor at once; each deletes itself (deferred) once
// an entry ran, and a menu closed without a choice leaves the object to the
// window. send_email_connections lives until its connection breaks or the
// window goes. history_read has no parent and deletes itself when its
// thread has finished; its run() touches nothing but the history it makes,
// which done() hands to the receiver on the GUI thread, who owns it from
// then on; when no receiver is left by then (the window closed during the
// read) the history is freed instead.
#include <qel_ondurix/connection/qt_rpc_connection.h>

#include <QObject>
#include <QString>
#include <QThread>

#include <map>
#include <string>

class QMenu;

namespace qel_jox {

class OverView;

class ShareActionOv : public QObject {
    Q_OBJECT
public:
    ShareActionOv(OverView *overview, QString share_id);
    ~ShareActionOv() override;

    QString id;
    std::string link;
    OverView *overview;
    QMenu *menu;

public Q_SLOTS:
    void invite();
    void copy_link();
    void open_win();
    void open_win2();
    void open_www();
    void edit();
    void remove();
};

class ConnectionsActionOv : public QObject {
    Q_OBJECT
public:
    ConnectionsActionOv(OverView *overview, QString connection_id);
    ~ConnectionsActionOv() override;

    QString id;
    OverView *overview;
    QMenu *menu;

public Q_SLOTS:
    void clicked();
};

class send_email_connections : public qt_rpc_connection {
    Q_OBJECT
public:
    send_email_connections(OverView *overview, std::map<std::string, std::string> mail);

    OverView *overview;
    std::map<std::string, std::string> mail;

public Q_SLOTS:
    void on_rpc_protocol_ok(std::string grid_id, std::string grid_conf, std::string _addr);
    void on_rpc_invitation_email(std::map<std::string, std::string> mail);
    void on_rpc_broken();
};

class history_read : public QThread {
    Q_OBJECT
public:
    history_read();
    ~history_read() override;

Q_SIGNALS:
    void done(void *result);

protected:
    void run() override;
};

} // namespace qel_jox
