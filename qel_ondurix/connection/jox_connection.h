#pragma once
// qel_jox::CtrlConnection: the Qt-side life of one configured grid. It
// decides whether to connect, registers the computer (system store) or logs
// the user in (user store), watches the link and reconnects, and follows
// changes of the grid's settings.
//
// - The service connects a system-store grid only while "Qel Ondurix\enabled"
//   is exactly "true" and at least one remote client is granted; the GUI
//   always connects.
// - The watchdog treats a link as lost when no pong came for the ping
//   interval plus a margin, and a connection attempt as failed after 300 s.
// - A lost link is followed by a scheduled check_connect (10 s, or 30 to
//   299 s with the flag "2017-11-17 remove test code"), except in on-demand
//   mode while nobody holds the listener.
// - The owner (a QObject parent) is told of the object through its methods
//   "register_connection(qel_jox::CtrlConnection*, bool)" and
//   "rebuild_sys_connections()"; an object without a parent tells nobody.
// - Every request on the control RPC made from a slot is guarded: a missing
//   control RPC or a failing request is swallowed.
// - Nothing of the grid's connect options or the user's password reaches a
//   log line.
//
// Everything runs on the Qt main thread.
#include <qel_ondurix/connection/qt_rpc_connection.h>
#include <qel_ondurix/control/jox_connection_def.h>

#include <mirn-rpt/core/flag.h>

#include <QDateTime>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace QtUtils {
class ThrottledSignal;
}

namespace qel_jox {

extern int32_t g_ctrl_connection_counter;
// "2017-08-09 rebuild connections on cli list empty" and "2018-07-04 accept
// tags from cmd line": on by default through the product's flag table.
extern flag::item flag_rebuild_on_empty_list;
extern flag::item flag_accept_tags;

using map_list = std::vector<std::map<std::string, std::string>>;

// The process's table of the clients and computers the servers listed:
// grid key ("user_" or "system_" + grid id) -> co_id -> record. Entries are
// added or replaced, never removed; any thread may read it.
struct GrantedConn {
    std::map<std::string, std::string> info;
    std::string co_id;

    static std::string get_grid(const connection_def &def);
    static std::string add(const connection_def &def, const std::map<std::string, std::string> &entry);
    static GrantedConn get(const connection_def &def, const std::string &co_id);
    static QMap<QString, QString> get_qt(const connection_def &def, const QString &co_id);
};

// The time of a client-list entry for the windows: "never" for an empty
// text, else the local date and time of those decimal Unix seconds in the
// locale's short form, the time alone when `now` is on the same day.
QString to_timestamp(const QString &seconds, const QDateTime &now = QDateTime::currentDateTime());
// "2017-11-17 remove test code": on by default through the product's flag
// table; chooses the random reconnect delay over the fixed one.
extern flag::item flag_remove_test_code;

class CtrlConnection : public qt_rpc_connection {
    Q_OBJECT
public:
    CtrlConnection(QObject *parent, const connection_def &def);
    ~CtrlConnection() override;

    bool is_connected() const;
    bool is_on_demand() const;
    bool is_disabled() const;
    const connection_def &definition() const { return m_def; }
    bool is_registered() const { return m_registered; }
    bool is_logged_in() const { return m_logged_in; }
    const QStringList &pending_queries() const { return m_pending_queries; }
    const QStringList &pending_starts() const { return m_pending_starts; }
    const QTimer &watchdog() const { return m_watchdog; }

    // The connection test between the settings window and the service,
    // through the record "Qel Ondurix\test" of the system store.
    static void test_connection_start(std::map<std::string, std::string> options);
    static void test_connection_check(QObject *parent);

    // Whether the command words and the settings watcher check the store
    // location of a connection; the GUI mode clears it before any
    // connection object exists. Main thread only.
    static bool g_check_location;

    // Where the object meets parts of the application that are not always
    // there; tests and the windows replace them.
    struct hooks_t {
        // Whether the settings window is open and the run is not silent.
        std::function<bool()> settings_window_open;
        // A Yes/No question over the settings window (No is the Escape
        // button).
        std::function<bool(const QString &title, const QString &text)> ask;
        // A warning with an OK button over the settings window.
        std::function<void(const QString &title, const QString &text)> warn;
        // The client list's 2 s throttle runs its delay here; null: a Qt
        // timer.
        std::function<void(int ms, std::function<void()> fn)> list_timer;
        // The on-demand option; null: the owning registry's "use_on_demand"
        // (off without a registry).
        std::function<bool()> on_demand_option;
        // The margin over the ping interval after which a link without a
        // pong counts as lost, and the watchdog of an attempt, in ms.
        int watchdog_margin_ms = 60000;
        int watchdog_idle_ms = 300000;
        // Unix seconds, for the client list's refresh window.
        std::function<int64_t()> now_s;
        // The run was started silent (installer scripts); default
        // qel_jox::g_silent_run.
        std::function<bool()> silent_run;
        // Quits the application normally; ends the process at once.
        std::function<void()> quit;
        std::function<void(int code)> exit_now;
        // The pause before a silent run ends, in ms (100, then 10 before
        // the exit code).
        std::function<void(int ms)> pause;
        // A password dialog over the settings window: `text` is plain, or
        // markup after "[output=html]" (its arguments escaped by the
        // caller); flags as QtUtils::enterPassword's. True when accepted.
        std::function<bool(const char *context, const QString &title, const QString &text, QString &user,
                            QString &password, int flags)>
            enter_password;
    };
    static hooks_t &hooks();
    static void reset_hooks();

Q_SIGNALS:
    void sig_repeatConnection(int ms);
    void sig_changedSrvConnections();
    void sig_changedCliConnections();
    void sig_changedTokens();
    void sig_changedSettings();
    void sig_notifyStatus();
    void sig_loginStatus(QString str);

public Q_SLOTS:
    void on_rpc_broken();
    void on_rpc_connected();
    void on_rpc_pong();
    void on_rpc_changed_address(const std::string &address);
    void on_rpc_restart_con();
    void on_rpc_protocol_ok(const std::string &grid_id, const std::string &grid_conf, const std::string &address);
    void on_rpc_ping_interval(int ms);
    void on_rpc_registered(bool read_list);
    void on_rpc_login(bool status);
    void on_rpc_connect_object(const std::string &rid, bool access);
    void on_rpc_force_reconnect(int x);
    void on_rpc_emit_get_list(int flags);
    void on_rpc_unknown_connections(int uc);
    void on_rpc_on_demand_reset();
    void on_rpc_on_demand_connect(bool connect);
    // The service's translation round: newer data a server sends is
    // installed, and the round ends 5 s after the first answer.
    void on_rpc_get_translations(const std::string &data);

    // Operator access and consent. Accessed side: the service asks the
    // local user when the client or the computer wants it, then asks the
    // client for its code, starts the session program and reports back.
    // Accessing side: the password answer, the viewer start and the
    // servers' and remote computers' errors.
    void on_rpc_can_start_light(const std::string &rid, const std::map<std::string, std::string> &usr_info,
                                const std::string &start_in);
    void on_rpc_use_code(const std::string &rid, const std::map<std::string, std::string> &usr_info,
                         const std::string &code, const std::string &client_link, const std::string &client_args_old,
                         const std::string &client_args, const std::string &sid, const std::string &server_id);
    void on_rpc_jox_password(const std::string &conid, const std::map<std::string, std::string> &authenticate);
    void on_rpc_get_code(const std::string &rid);
    void on_rpc_handle_error_code(const std::string &err_code, const std::vector<std::string> &error_message);
    void continue_start_light(const std::string &con_id, const QString &status);
    void send_start(const std::string &con, const std::string &status);
    void send_jox_password(std::map<std::string, std::string> data);
    void handle_error_code_inner(const std::string &err_code, const QString &message);

    void update_connection_list();
    void check_connected_status();
    void repeat_connection(int ms);
    void check_connect();
    void connect();
    void access_computer(const QString &name, bool query = false);
    void changed_settings(long location, const std::string &key);
    void get_list();

    void on_rpc_update_srv_list(const std::vector<std::map<std::string, std::string>> &info);
    void on_rpc_update_cli_list(const std::vector<std::map<std::string, std::string>> &info);
    void on_rpc_update_token_list(const std::vector<std::map<std::string, std::string>> &tokens);
    void on_rpc_update_settings(const std::map<std::string, std::string> &se);
    void on_rpc_clear_admin_tasks(bool add, const std::string &granted);
    // A connection tester named first in an upgrade list is downloaded and
    // started; a pushed upgrade of this product is downloaded and started
    // unless the computer's "server_upgrades" option is "false".
    void on_rpc_upgrade_list(const std::vector<std::map<std::string, std::string>> &list,
                             const std::map<std::string, std::string> &filter);
    void on_rpc_push_upgrade(const std::map<std::string, std::string> &upgrade,
                             const std::map<std::string, std::string> &options);
    bool check_admin_tasks();
    // The settings window's actions on one granted remote user of this
    // connection: "remove", "copy", "description", "change_info"; any other
    // word is a programming fault (drop dead).
    void invoke_item(const QString &action, const QString &client_id);
    // Saves a downloaded program icon as icon_folder()/<name>; a name that is empty or more than one file-name
    // component writes nothing.
    void dumpIconFile(const std::map<std::string, std::string> &info, const std::string &data);

public:
    QString get_setting(const QString &key) const;
    bool should_update_connections();
    void save_connection_info(const map_list &records);
    const std::set<QString> &tokens() const { return m_tokens; }
    // The runtime folder of the program icons.
    static std::string icon_folder();

private:
    void register_connection(bool check);
    void emit_changed();
    // True when the cached settings were already current.
    bool check_settings();
    void rebuild_later();

    mirn::object_counter<&g_ctrl_connection_counter> m_counter;
    std::shared_ptr<QtUtils::ThrottledSignal> m_list_throttle;
    connection_def m_def;
    std::set<QString> m_tokens;
    QTimer m_watchdog;
    QStringList m_pending_queries;
    QStringList m_pending_starts;
    std::map<std::string, std::string> m_user_settings;
    std::map<std::string, std::string> m_grid_settings;
    // The last "enabled" value of neither allowed form that was logged.
    std::string m_reported_enabled;
    bool m_registered = false;
    bool m_logged_in = false;
    // -1 before the first refresh decision, 0 for none, else its start.
    int64_t m_refresh_mark = -1;
};

} // namespace qel_jox
