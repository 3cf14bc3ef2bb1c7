#pragma once
// qel_jox::control_rpc: the control connection to one relay server, one
// object per connection attempt. It is the end of one "QEL_JOX" channel of
// the server's shared relay connection: it says who it is ("language",
// "protocol"), keeps the channel alive with pings, registers the computer,
// obeys the server's commands and reports everything to its notification
// sink (control_rpc_notification).
//
// Guarantees:
// - Threads: connected() runs on a connection-pool thread under the global
//   lock; replies, commands and broken() on the relay's network thread, one
//   packet at a time; the ping and token tasks on the sink's ping executor.
//   `mutex` guards the sink, the domain settings and the session token; the
//   global lock guards last_activity and ping_period_ms.
// - A notification is called with no lock of this object held, on a
//   reference taken under `mutex`. clear_notifications() returns once no
//   call is running (unless it runs inside one), and none starts after it,
//   also for replies already on their way.
// - A silent server is dropped: a ping run that finds ping_period_ms +
//   30000 ms or more since the last pong disconnects the channel, so with
//   the default period 60 to 90 s after the last pong.
// - Input from the server never ends the process: a malformed packet, or a
//   reply the server may send unasked that this kind of connection never
//   asked for, ends this connection ("stop_connection", disconnect 2 s
//   later) with an error line. Only the commands the server is entitled to
//   ("restart_service", "clone") and internal inconsistencies end it.
// - Tokens and passwords reach no log line: masked lines carry a fixed mask
//   and the length. Texts of the server reach the sink byte for byte; the
//   display that puts them into markup escapes them (mirn::tr_format).
// - One missing download channel ends only this connection
//   (missing_channels): the shared relay connection and the process go on.
//
// Time, timers and the ends of the process go through `g_timers` and
// `g_exits`, which tests replace.
#include <qel_ondurix/connection/control_rpc_notification.h>
#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/control/jox_on_demand.h>
#include <qel_ondurix/control/jox_rpc_con.h>
#include <qel_ondurix/control/jox_server_connect.h>
#include <qel_ondurix/shell/jox_file_locker.h>

#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/refc.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class mux_struct;

namespace qel_jox {

// The computer uid, created once (and again after "clone"); in the service
// the one-shot markers "timestamp" and "_ghost_" are handled first.
std::string get_quid();
// Forgets that get_quid ran its marker checks and logged (tests).
void reset_quid_state();

// "<masked:N>": how a token or password appears in a log line.
std::string mask_secret(const std::string &secret);

class control_rpc : public jox::control_rpc {
public:
    using notification_ref = mirn::refc_obj<control_rpc_notification>;

    explicit control_rpc(const connection_def &def);
    ~control_rpc() override;

    // A new connection with its sink (and, in the service, the on-demand
    // listener), its attempt queued on the pool of 20 connection threads.
    static mirn::refc_obj<control_rpc> start_connect_rpc(const connection_def &def, notification_ref sink,
                                                         mirn::refc_obj<on_demand_rpc> listener);

    // The channel.
    void connected() override;
    void broken() override;
    void handler_missing() override;
    void download_status(const std::string &id, const std::string &status, const std::string &text,
                         uint64_t number) override;

    // Replies ("ok", "notify") and failures ("error") of the server.
    void status_ok(const std::string &command, mirn::netbuf &rest) override;
    void status_failed(const std::string &command, mirn::netbuf &rest) override;

    // Relayed client messages, requests and downloads belong to the
    // session-start layer; until it is present they are logged and refused.
    void message(const std::string &source, bool flag, mirn::netbuf &packet, mirn::netbuf &extra,
                 mirn::netbuf &third) override;
    mirn::netbuf rpc_packet(mirn::netbuf &rest) override;
    void co_get_icon(const std::string &co_id, const std::string &name) override;
    void co_programs_start(const std::string &name, const std::string &client, const string_map &options,
                           bool signed_format) override;
    void co_programs_stop(const std::string &name) override;
    bool co_action_start(const std::string &name, const std::string &key) override;

    // "grant" under the grant lock (three tries, 100 ms apart; sent anyway).
    void co_grant_computer(const std::string &client, const string_map &options) override;
    // One history record for something decided outside a handler.
    void co_save_jox_event(const std::string &client, const std::string &kind, const std::string &status) override;

    void clear_notifications() override;
    // "stop_connection" and a disconnect 3 s later; never throws.
    void stop();
    std::string get_domain_setting_item(const std::string &key) const;
    // "<text>(<relay id>)", the tag of reply lines.
    std::string get_log_name(const char *text) const;
    notification_ref notify_object() const;
    void clean_timers();
    void do_ping();
    // A download found no channel on `relay` (may be null): logs, stops this
    // connection and takes it off that relay connection, which goes on.
    void missing_channels(mux_struct *relay);

    // "register" for a system-store definition; null service flag: server
    // mode decides.
    void register_comp(const bool *service);
    static void write_jox_enabled(bool enabled);
    // "login" with the definition's user name and password; either empty:
    // "no password provided" and the sink hears login(false).
    void send_login();
    // The client side of a remote connection: "connect" to that computer.
    void start_light(const std::string &remote_id);
    // Empties the granted clients of these system-store grids, under the
    // grant lock.
    static void deny_all(const string_set &grids);

    // Fields (see the class comment for their guards).
    mutable mirn::rec_mutex mutex;
    string_map domain_settings;
    std::string session_token;
    int32_t ping_period_ms = 30000;
    int64_t last_activity = 0;
    int64_t ping_task = -1;
    int64_t token_task = -1;
    std::string wol_mask;
    std::string wol_group;
    mirn::refc_obj<on_demand_rpc::latch> on_demand_hold;
    mirn::refc_obj<on_demand_rpc> on_demand;
    bool code_sent = false;
    std::string cp_protocol;
    std::string module_protocol;
    jox_utils::file_locker grant_lock;
    bool registered = false;
    std::atomic<bool> online{false};
    connection_def definition;
    notification_ref notify;

    // The one service flag of the process (server_connect_thread's).
    static inline std::atomic<bool> &g_server_mode = server_connect_thread::g_server_mode;

    // The relative clock and the periodic tasks of the connection.
    struct timers_t {
        int64_t (*now)() = nullptr;
        // `task` every `period_ms` (first run one period from now) on
        // `where`; returns the task id.
        int64_t (*every)(int64_t period_ms, const mirn::executor &where, const mirn::runnable &task) = nullptr;
        void (*cancel)(int64_t id) = nullptr;
    };
    static timers_t g_timers;
    // The ends of the process: fatal stop, "restart_service" and "clone".
    struct exits_t {
        std::function<void()> fatal;
        std::function<void()> terminate;
    };
    static exits_t &g_exits();
    static void reset_exits();

    static constexpr int64_t token_period_ms = 600000;

private:
    // Calls `call` on the sink, if any, as the class comment promises.
    template <class F>
    void deliver(F &&call);
    void start_ping_task();
    void on_protocol(mirn::netbuf &rest);
    void on_domain_data(mirn::netbuf &rest);
    void on_get_list(mirn::netbuf &rest);
    void reconcile_clients(const std::vector<string_map> &entries);
    void on_on_demand(mirn::netbuf &rest);
    void on_register(mirn::netbuf &rest);
    void on_grant(mirn::netbuf &rest);
    void on_clone();
    // A reply this kind of connection never asks for: ends this connection.
    void refuse_unasked(const std::string &command);
    void release_on_demand();
    // The sink with one more call counted as running, or none.
    notification_ref begin_call();
    void end_call();

    std::mutex m_calls_mutex;
    std::condition_variable m_calls_done;
    int m_calls = 0;
};

template <class F>
void control_rpc::deliver(F &&call)
{
    notification_ref sink = begin_call();
    if (!sink)
        return;
    struct ender {
        control_rpc *self;
        ~ender() { self->end_call(); }
    } end{this};
    try {
        call(*sink.get());
    } catch (...) {
    }
}

} // namespace qel_jox
