#include "jox_rpc_resolve.h"
#include "jox_typed_rpc.h"
#include "jox_guarded.h"

#include "jox_connection_srv.h"

#include <qel_ondurix/control/jox_control_internal.h>
#include <qel_ondurix/control/jox_control_rpc.h>

#include <mirn-rpt/data/config_store.h>

namespace qel_jox {

namespace {

const char tag[] = "get_user_token";


} // namespace

void resolve_user_token(QObject *parent, const connection_def &def, const std::string &username,
                        const std::string &password)
{
    new get_user_token(parent, def, username, password, std::string());
}

void resolve_join_token(QObject *parent, const connection_def &def, const std::string &join_token)
{
    new get_user_token(parent, def, std::string(), std::string(), join_token);
}

get_user_token::get_user_token(QObject *parent, const connection_def &def, const std::string &username,
                               const std::string &password, const std::string &join_token)
    : qt_rpc_connection(nullptr), m_def(def), m_join_token(join_token), m_user(username), m_password(password)
{
    std::string key;
    guarded([&] { key = m_def.get_grid_conf(); });
    if (!m_join_token.empty()) {
        jox_log(tag, "get_join_token %1%", key);
    } else {
        jox_log(tag, "get_user_token %1%", key);
        guarded([&] {
            xstd::set_config_string_ex(m_def.location, m_def.get_user_conf() + "\\username", username, xstd::memory);
            m_def.set_user_password(password, xstd::memory);
        });
    }
    startit(parent);
}

get_user_token::~get_user_token()
{
    forget_credentials();
    jox_log("~get_user_token", "end requesting token");
    Q_EMIT got_token(m_result);
}

void get_user_token::startit(QObject *parent)
{
    update_rpc_signals();
    if (parent)
        QObject::connect(this, SIGNAL(got_token(QString)), parent, SLOT(token(QString)));
    try {
        rpc = start_rpc(m_def, bridge, {});
    } catch (const std::exception &e) {
        jox_log(tag, "cannot start the connection: %1%", e.what());
    }
    // Without a connection nothing will break it: the request ends here.
    if (!rpc)
        deleteLater();
}

void get_user_token::forget_credentials()
{
    if (!m_join_token.empty() || m_forgotten)
        return;
    m_forgotten = true;
    // Another login of the same definition may have put its own values
    // there since: those are that request's to remove.
    guarded([&] {
        const std::string key = m_def.get_user_conf() + "\\username";
        if (xstd::get_config_string_ex(m_def.location, key) != m_user || m_def.get_user_password() != m_password)
            return;
        xstd::set_config_string_ex(m_def.location, key, std::string(), xstd::memory);
        m_def.set_user_password(std::string(), xstd::memory);
    });
}

void get_user_token::on_rpc_protocol_ok(const std::string &, const std::string &, const std::string &)
{
    guarded([&] {
        if (!m_join_token.empty())
            rpc->co_resolve_code(m_join_token);
        else
            // This request's own values: another login of the same
            // definition may have replaced those in the store.
            typed(rpc)->send_login(&m_user, &m_password);
    });
}

void get_user_token::on_rpc_login(bool status)
{
    // The credentials did their work; they need not wait for the end.
    forget_credentials();
    guarded([&] {
        if (status)
            rpc->co_get_list(1);
        else
            rpc->co_stop(3);
    });
}

void get_user_token::on_rpc_update_token_list(const std::vector<std::map<std::string, std::string>> &tokens)
{
    if (!tokens.empty()) {
        auto it = tokens.front().find("token");
        m_result = it == tokens.front().end() ? QString() : QString::fromUtf8(it->second.c_str());
    }
    guarded([&] { rpc->co_stop(3); });
}

void get_user_token::on_rpc_broken()
{
    guarded([&] {
        if (rpc)
            rpc->clear_notifications();
    });
    deleteLater();
}

} // namespace qel_jox
