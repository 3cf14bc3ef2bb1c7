#pragma once
// qel_jox::control_rpc_notification: everything a control connection tells
// the rest of the application, one virtual operation per notification.
//
// Guarantees the control connection gives an implementation: the calls of
// one connection come one at a time, in order, on its pool threads; calls of
// different connections may run at the same time. An implementation returns
// promptly and never calls back into the connection from inside a call.
// command_failed is the only operation with a body (it does nothing).
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/refc.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qel_jox {

class control_rpc_notification : public mirn::refc_obj_class {
public:
    using string_map = std::map<std::string, std::string>;
    using map_list = std::vector<string_map>;
    using string_set = std::set<std::string>;
    using string_list = std::vector<std::string>;

    ~control_rpc_notification() override = default;

    // Called when the last reference goes; true: the object ends itself.
    virtual bool on_refc_delete() = 0;
    bool release_hook() override { return on_refc_delete(); }

    virtual void broken() = 0;
    virtual void connected() = 0;
    virtual void pong() = 0;
    virtual void changed_address(const std::string &address) = 0;
    virtual void protocol_ok(const std::string &grid_id, const std::string &grid_conf, const std::string &addr) = 0;
    virtual void restart_con() = 0;
    virtual void login(bool status) = 0;
    virtual void registered(bool read_list) = 0;
    virtual void ping_interval(int ms) = 0;
    virtual void has_access(bool has_acc, const string_set &tc_acc) = 0;
    virtual void invitation_email(const string_map &mail) = 0;
    virtual void show_custom_options(bool select_session) = 0;
    virtual void jox_password(const std::string &conid, const string_map &authenticate) = 0;
    virtual void handle_error_code(const std::string &err_code, const string_list &items) = 0;
    virtual void update_srv_list(const map_list &info) = 0;
    virtual void update_cli_list(const map_list &info) = 0;
    virtual void update_srv_list2(const map_list &info, unsigned long long start, unsigned long long total) = 0;
    virtual void update_token_list(const map_list &tokens) = 0;
    virtual void update_user_tags(const string_set &tags) = 0;
    virtual void update_settings(const string_map &se) = 0;
    virtual void connect_object(const std::string &rid, bool access) = 0;
    virtual void connect_info(const std::string &rid, const map_list &info, bool show_options) = 0;
    virtual void can_start_light(const std::string &rid, const string_map &usr_info, const std::string &start_in) = 0;
    virtual void get_code(const std::string &rid) = 0;
    virtual void use_code(const std::string &rid, const string_map &usr_info, const std::string &code,
                          const std::string &link, const std::string &args_old, const std::string &args,
                          const std::string &session_id, const std::string &server_id) = 0;
    virtual void upgrade_list(const map_list &list, const string_map &filter) = 0;
    virtual void program_list(const map_list &list, const string_map &filter, const std::string &con_id) = 0;
    virtual void get_translations(const std::string &data) = 0;
    virtual void push_upgrade(const string_map &upgrade, const string_map &options) = 0;
    virtual void download_status(const std::string &file, const std::string &status, const std::string &description,
                                 unsigned long long len) = 0;
    virtual void clear_admin_tasks(bool add, const std::string &granted) = 0;
    virtual void emit_get_list(int flag) = 0;
    virtual void force_reconnect(int x) = 0;
    virtual void add_progress(const string_list &args) = 0;
    virtual std::string get_current_language() = 0;
    virtual void update_session_token(bool same, const std::string &token, long valid) = 0;
    virtual void unknown_connections(int uc) = 0;
    virtual void changed_grid_id() = 0;
    virtual void on_demand_reset() = 0;
    virtual void on_demand_connect(bool connect) = 0;
    virtual void command_failed(const std::string &command);
    // Where the connection schedules its pings.
    virtual mirn::executor get_ping_executor() = 0;
};

} // namespace qel_jox
