#pragma once
// Token resolution: a short-lived control connection that turns an
// account's user name and password, or a join token the account's owner
// handed out, into the account's user token.
//
// - The parent receives exactly one call of its slot token(QString) per
//   request: the "token" of the first entry of the server's token list, or
//   an empty text when none was obtained (server unreachable, login
//   refused, credentials missing, unknown join token, empty list). The
//   parent must outlive the request, or the call is dropped with it.
// - The user name and password live only in the store's memory overlay of
//   the definition's location, are removed when the request ends and never
//   reach a log line. The login is sent in plain text: only over the relay
//   connection's TLS channel.
// - The object owns itself: it is deleted after its connection broke, and
//   its destructor makes the call.
//
// Everything runs on the Qt main thread; the control RPC's notifications
// reach the slots queued.
#include <qel_ondurix/connection/qt_rpc_connection.h>
#include <qel_ondurix/control/jox_connection_def.h>

#include <QObject>
#include <QString>

#include <map>
#include <string>
#include <vector>

namespace qel_jox {

// Starts a login with the user name and password on the server of `def`,
// a user-store definition with a user configuration name.
void resolve_user_token(QObject *parent, const connection_def &def, const std::string &username,
                        const std::string &password);
// Starts the resolution of a join token on the server of `def`.
void resolve_join_token(QObject *parent, const connection_def &def, const std::string &join_token);

class get_user_token : public qt_rpc_connection {
    Q_OBJECT
public:
    // A login (empty join token) or a join token's resolution.
    get_user_token(QObject *parent, const connection_def &def, const std::string &username,
                   const std::string &password, const std::string &join_token);
    ~get_user_token() override;

Q_SIGNALS:
    void got_token(QString token);

public Q_SLOTS:
    void on_rpc_broken();
    void on_rpc_protocol_ok(const std::string &grid_id, const std::string &grid_conf, const std::string &address);
    void on_rpc_login(bool status);
    void on_rpc_update_token_list(const std::vector<std::map<std::string, std::string>> &tokens);

private:
    void startit(QObject *parent);
    void forget_credentials();

    connection_def m_def;
    std::string m_join_token;
    std::string m_user;
    std::string m_password;
    bool m_forgotten = false;
    QString m_result;
};

} // namespace qel_jox
