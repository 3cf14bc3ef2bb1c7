#pragma once
// The Qt side of a control connection.
//
// qel_jox::qt_rpc_connection_notify, the bridge: implements
// control_rpc_notification, and every notification is a Qt signal of the
// same name and arguments, emitted on the calling (pool) thread. Receivers
// bound with connect_rpc_signals live on the main thread, so their slots run
// there, queued, in the order the notifications were made. Releasing the
// last reference (on any thread) disconnects the bridge and deletes it
// later on its own thread; nothing is delivered after that.
//
// qel_jox::qt_rpc_connection, the owner of one control RPC, one bridge and
// an optional on-demand listener; the base of every Qt-side user of a
// control connection. Its destruction first stops notifications, then
// sends "stop_connection" with a 3 s disconnect (each step guarded).
//
// register_rpc_meta_types() registers the argument types queued delivery
// needs; the application calls it once at start.
#include <qel_ondurix/connection/control_rpc_notification.h>

#include <mirn-rpt/core/refc.h>

#include <QObject>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace jox {
class control_rpc;
}

namespace qel_jox {

class on_demand_rpc;

extern int32_t g_qt_rpc_connection_notify_counter;
extern int32_t g_qt_rpc_connection_counter;

void register_rpc_meta_types();

class qt_rpc_connection_notify : public QObject, public control_rpc_notification {
    Q_OBJECT
public:
    qt_rpc_connection_notify();
    ~qt_rpc_connection_notify() override;

    // Binds the receiver's own on_rpc_<name> slots to the signals: by exact
    // signature, else to the first signal of that name whose arguments the
    // slot can take. An on_ slot that matches nothing gets Qt's warning.
    void connect_rpc_signals(QObject *receiver);

    bool on_refc_delete() override;
    std::string get_current_language() override;
    mirn::executor get_ping_executor() override;

Q_SIGNALS:
    void broken() override;
    void connected() override;
    void pong() override;
    void changed_address(const std::string &address) override;
    void protocol_ok(const std::string &grid_id, const std::string &grid_conf, const std::string &addr) override;
    void restart_con() override;
    void login(bool status) override;
    void registered(bool read_list) override;
    void ping_interval(int ms) override;
    void has_access(bool has_acc, const std::set<std::string> &tc_acc) override;
    void invitation_email(const std::map<std::string, std::string> &mail) override;
    void show_custom_options(bool select_session) override;
    void jox_password(const std::string &conid, const std::map<std::string, std::string> &authenticate) override;
    void handle_error_code(const std::string &err_code, const std::vector<std::string> &items) override;
    void update_srv_list(const std::vector<std::map<std::string, std::string>> &info) override;
    void update_cli_list(const std::vector<std::map<std::string, std::string>> &info) override;
    void update_srv_list2(const std::vector<std::map<std::string, std::string>> &info, qulonglong start,
                          qulonglong total) override;
    void update_token_list(const std::vector<std::map<std::string, std::string>> &tokens) override;
    void update_user_tags(const std::set<std::string> &tags) override;
    void update_settings(const std::map<std::string, std::string> &se) override;
    void update_session_token(bool same, const std::string &token, long valid) override;
    void connect_object(const std::string &rid, bool access) override;
    void connect_info(const std::string &rid, const std::vector<std::map<std::string, std::string>> &info,
                      bool show_options) override;
    void can_start_light(const std::string &rid, const std::map<std::string, std::string> &usr_info,
                         const std::string &start_in) override;
    void get_code(const std::string &rid) override;
    void use_code(const std::string &rid, const std::map<std::string, std::string> &usr_info,
                  const std::string &code, const std::string &link, const std::string &args_old,
                  const std::string &args, const std::string &session_id, const std::string &server_id) override;
    void upgrade_list(const std::vector<std::map<std::string, std::string>> &list,
                      const std::map<std::string, std::string> &filter) override;
    void program_list(const std::vector<std::map<std::string, std::string>> &list,
                      const std::map<std::string, std::string> &filter, const std::string &con_id) override;
    void get_translations(const std::string &data) override;
    void push_upgrade(const std::map<std::string, std::string> &upgrade,
                      const std::map<std::string, std::string> &options) override;
    void download_status(const std::string &file, const std::string &status, const std::string &description,
                         qulonglong len) override;
    void clear_admin_tasks(bool add, const std::string &granted) override;
    void emit_get_list(int flag) override;
    void force_reconnect(int x) override;
    void add_progress(const std::vector<std::string> &args) override;
    void unknown_connections(int uc) override;
    void changed_grid_id() override;
    void on_demand_reset() override;
    void on_demand_connect(bool connect) override;

private Q_SLOTS:
    void on_refc_delete_finish();

private:
    mirn::object_counter<&g_qt_rpc_connection_notify_counter> m_counter;
};

class qt_rpc_connection : public QObject {
    Q_OBJECT
public:
    explicit qt_rpc_connection(QObject *parent = nullptr);
    ~qt_rpc_connection() override;

    void connect_rpc_signals(QObject *receiver);
    // Binds the most derived object's own on_rpc_ slots.
    void update_rpc_signals();
    // Downloadable programs; the filter (may be null) gets "custom" from
    // "customization.txt" in the installation directory unless it has one;
    // an empty "custom" is not sent. Throws "get" without an rpc.
    void co_programs_list(const std::string &name, const std::map<std::string, std::string> *filter);

    mirn::object_counter<&g_qt_rpc_connection_counter> counter;
    mirn::refc_obj<qt_rpc_connection_notify> bridge;
    mirn::refc_obj<jox::control_rpc> rpc;
    mirn::refc_obj<on_demand_rpc> on_demand;
};

} // namespace qel_jox
