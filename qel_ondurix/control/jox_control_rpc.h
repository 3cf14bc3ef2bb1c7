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
#include <map>
#include <string>
#include <vector>

class mux_struct;

namespace qel_jox {

class save_event;
using string_list = std::vector<std::string>;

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

    // ---- Remote clients (jox_client_object.h has the object itself) ----
    //
    // One object per peer id and grid, in a process-wide registry under the
    // global lock; a lookup keeps an object 10 minutes longer, a sweep every
    // 10 s (on g_timers, ending itself when the registry is empty) drops the
    // expired ones outside the lock.
    class connection_object;
    using client_ref = mirn::refc_obj<connection_object>;

    // Which roads an authentication check may let a client in on.
    enum class auth_roads {
        // "connect" and "get_connect_info": the password roads, and for
        // interactive objects the consent and native roads they were offered.
        session_start,
        // "rpc2" "auth": the password roads alone. A client let in by consent
        // or native entry is asked for a password here.
        password_only,
    };

    // The access decision (remote access on, attempt limit, access filters,
    // the roads in order). Reads the authentication map, protocol list and
    // scope from `request`; on refusal writes "disabled", [text, "message"]
    // or [challenge, "password"] into `reply`; writes "status"/"reason" (and
    // "MAC", "auth_type") into `record`. A wrong answer and a filter refusal
    // wait g_auth_delay(500) on this thread. Fails closed: an exception
    // anywhere in the decision answers "disabled" (recorded "failed").
    bool check_authentication(connection_object &client, mirn::netbuf &request, mirn::netbuf &reply,
                              save_event &record, auth_roads roads = auth_roads::session_start);
    // Creates and registers the object of `peer` (replacing an older one),
    // with a 10 s on-demand hold and a 10-minute life.
    client_ref add_client_object(const std::string &peer, const string_map &info, bool interactive);
    // The object of `peer` in this connection's grid, or an empty reference.
    client_ref get_client_object(const std::string &peer);
    // connect_object(peer, false) on the sink, then unregisters the object.
    void remove_client_object(const std::string &peer);

    // Relayed client messages ("data"): from a client (from_client true)
    // the session-start road with one history record per decision; from a
    // remote computer that this program is a client of, its answers become
    // notifications (jox_password, get_code, handle_error_code, ...). Peer
    // texts reach the sink byte for byte; a display that puts them into
    // markup escapes them (mirn::tr_format).
    void message(const std::string &peer, bool from_client, mirn::netbuf &body, mirn::netbuf &info_packet,
                 mirn::netbuf &extra_packet) override;
    // "rpc2" requests: the reply packet (payload, status, id, "rpc2"), or
    // empty when the handler answers later (rpc_send_later).
    mirn::netbuf rpc_packet(mirn::netbuf &rest) override;

    // [list, text, "status"] to a client whose "client_version" includes 4;
    // errors ignored.
    void send_progress(const std::string &peer, const std::string &text, const string_list *list);

    // ---- Session start, called by the Qt side (the sink's receiver) ----
    //
    // The road on the service, as a sink drives it:
    //   can_start_light(peer, info, session)  -> the console user agrees
    //                                            -> send_get_code(peer)
    //                                            (refuses -> send_light_start
    //                                             (peer, "<why>"))
    //   use_code(peer, info, code, ...)       -> start the session program
    //                                            -> send_light_start(peer, "")
    //                                               or (peer, "<error>")
    // Consent counts only through send_get_code: "code" before it is a
    // protocol error. Each call may run on any thread.

    // Clears the consent wait and `consent_pending`, sends "getcode".
    // Throws mirn::exception when the client is unknown.
    void send_get_code(const std::string &client);
    // "send_start" "ok"/"failed" (or "message" with the error to protocol-2
    // clients), the history record "light", then forgets the client. Never
    // throws.
    void send_light_start(const std::string &client, const std::string &error);
    // "login" with the record's (or the given) user and password; false and
    // status_failed("login") when either is empty or the send fails.
    bool send_login(const std::string *user, const std::string *password);
    // This program as an operator: "connect" to a remote computer (after a
    // "disconnect" when a code was sent since the last start).
    void start_light(const std::string &remote);
    void send_code(const std::string &remote, const std::string &code, const std::string &session_value,
                   const std::string &client_arg1, const std::string &client_arg2,
                   const std::string &server_address);

    // Downloads on the shared relay connection's PROGRAMS and ACTIONS
    // channels; progress comes back as download_status. A missing PROGRAMS
    // channel (or relay connection for an action) ends only this connection
    // (missing_channels), a program start's client hearing
    // "Failed to download Qel Light program." first.
    void co_get_icon(const std::string &co_id, const std::string &name) override;
    void co_programs_start(const std::string &name, const std::string &client, const string_map &options,
                           bool signed_format) override;
    void co_programs_stop(const std::string &name) override;
    bool co_action_start(const std::string &name, const std::string &key) override;

    // ---- The file and action modules' request handlers ----
    //
    // The rpc2 dispatcher hands "file", "share_list", "exec", and the
    // "cancel"/"auth" continuations to these hooks, which the modules set
    // once at start-up (tests set them per test). Each runs on the
    // connection's dispatch thread. file_packet and action_packet get the
    // connection, the stream's client object (null only for a "file"
    // without a stream id), the rest of the request and the stream id, and
    // return the reply payload or throw:
    //   jox::control_rpc::rpc_request_failure  - a refusal (see there);
    //   jox::control_rpc::rpc_send_later       - the reply comes later;
    //   mirn::exception                        - status 1 and its text.
    // A client counts as authenticated for a module only by
    // connection_object::password_authenticated() (consent and native entry
    // never do). An empty hook answers its command as unknown
    // ("Unknown command."); empty continuations do nothing.
    struct request_modules {
        std::function<mirn::netbuf(control_rpc &rpc, connection_object *client, mirn::netbuf request,
                                   const std::string &stream)>
            file_packet;
        // The share list for "share_list" (packed map token -> info).
        std::function<mirn::netbuf(const std::string &stream)> file_shares;
        std::function<mirn::netbuf(control_rpc &rpc, connection_object *client, mirn::netbuf request,
                                   const std::string &stream)>
            action_packet;
        // "cancel" of a stream (after its client object was removed).
        std::function<void(const std::string &stream)> action_cancel;
        // A successful "auth" of a client whose scope is "exec".
        std::function<void(const std::string &stream)> action_continue;
    };
    static request_modules g_request_modules;

    // ---- Remote actions (jox_rpc_con_action.h has the action itself) ----
    //
    // "exec": the reply map packed ("status" "Running ..." or
    // "Downloading ...", or "error"); a client that may not start the action
    // gets the authentication request thrown (rpc_request_failure, scope
    // "exec", the per-connection password withdrawn for "superuser").
    mirn::netbuf action_packet(connection_object *client, mirn::netbuf request, const std::string &stream);
    // The continuations of a pending action; each does nothing when none
    // is pending under the stream.
    static void action_cancel(const std::string &stream);
    static void action_continue(const std::string &stream);
    static void action_downloaded(const std::string &stream, const mirn::netbuf &data);
    static void notify_error(const std::string &stream, const std::string &text);
    // One access-history record of type "exec" (see the action).
    void save_action_event(const std::string &stream, const std::string &result, const std::string &error,
                           const std::string &action_name, const std::string &version);
    // Sets the action hooks of the dispatcher and of the ACTIONS channel.
    static void install_action_module();

    // How the authentication check waits after a wrong answer or a filter
    // refusal (500 ms on the dispatch thread); tests and benchmarks replace
    // it.
    static void (*g_auth_delay)(int64_t ms);
    // One run of the registry's sweep (the scheduled task calls it).
    static void sweep_clients();
    // The number of registered objects in all grids, and whether a sweep is
    // scheduled (tests).
    static size_t client_count();
    static bool sweep_scheduled();
    // consent_waits: co_id -> time(nullptr) when a consent question for it
    // was last outstanding or refused. Only under the global lock.
    static std::map<std::string, int64_t> &consent_waits();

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

// The file name of a program's icon, from its description; "" when it has
// none.
std::string icon_file_name(const string_map &info);

} // namespace qel_jox
