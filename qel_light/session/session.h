#pragma once
// qel_light::session: one relay session of the session host, from the first
// connect to the teardown: the relay connection and its services, the
// control RPC client, the reliable peer channel to the operator's side, the
// server's commands and the peer's commands.
//
// The class is abstract: the program's callback object derives from it and
// answers the cb_ operations. Every cb_ call goes through callback(), so once
// clear_callback() switched the callbacks off no further one is made.
//
// Threads and locks:
// - Work runs on the session layer's executors (get_executor): 0 runs peer
//   commands, server commands, channel status handling and the connection
//   check, one at a time in the order queued; 1 runs the connect road.
// - The session lock (recursive) guards the handles, flags, times and timers;
//   handles are copied out under it and used outside it, and no server call,
//   channel call or callback is made while it is held.
// - Tasks hold a mirn::object<session> of the session until they have run,
//   so the object must live in the object registry (mirn::object<session>).
//
// Timers and retry delays go through one clock seam (session_clock), which
// tests replace with a manual clock.
//
// Secrets: channel secrets, the session key and sid never reach a log line.
#include <qel_light/session/configuration.h>
#include <qel_light/session/control_rpc.h>
#include <qel_light/session/downloader.h>
#include <qel_light/session/notification.h>

#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/core/tr_callback.h>
#include <mirn-rpt/relay/rpt_safe_channel.h>
#include <mirn-rpt/relay/rpt_transport.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace mirn {
class fs_notifier_ex;
class lock_file;
} // namespace mirn

namespace qel_light {

class session;

// Takes the session lock "<path>.lock" (mode 0600); none when another
// process holds it, `holder` then receiving that process's id.
std::shared_ptr<mirn::lock_file> lock_session(const std::string &path, std::string *holder);
} // namespace qel_light

namespace mirn {
template <>
inline const char *fmt_dbg_class_name<qel_light::session>() { return "Qel"; }
} // namespace mirn

namespace qel_light {

// The session layer's executors: 0 commands and checks, 1 the connect road,
// 2 plug-in work, 3 runs nothing.
enum class ThreadPool : int { commands = 0, connect = 1, plugins = 2, spare = 3 };

// Empty before session::startup; posting to an empty executor drops the work.
mirn::executor &get_executor(ThreadPool pool);

// The translator the session layer was started with, or, before that, one
// that gives back the source text.
mirn::tr_callback &get_translator();

// The translation of a session text (context "session").
std::string tr_session(const std::string &source);

// The session's one seam for time: the monotonic clock, the wall clock and
// tasks that run once after a delay on an executor. The default is the
// library's scheduler; tests drive a manual one.
class session_clock {
public:
    virtual ~session_clock() = default;
    // mirn::relative_time
    virtual int64_t monotonic_ms();
    // xstd::get_ms_time
    virtual int64_t wall_ms();
    // Runs `task` on `e` once, `delay_ms` from now; the id is stored in *id
    // before the task can run. Ids are never 0.
    virtual void run_after(int64_t *id, int64_t delay_ms, const mirn::executor &e, std::function<void()> task);
    // Runs `task` every `period_ms` on `e` (a null executor: the scheduler's
    // own thread) until cancelled.
    virtual void run_every(int64_t *id, int64_t period_ms, const mirn::executor &e, std::function<void()> task);
    // Unknown and finished ids are ignored.
    virtual void cancel(int64_t id);
    // Blocks the calling thread (the restore's wait for a session lock).
    virtual void sleep(int64_t ms);
};

// What the session asks of the plug-in layer. The plug-in manager answers
// it; until then every operation does nothing, and tests record the calls.
class plugin_hooks {
public:
    virtual ~plugin_hooks() = default;
    virtual void init(bool connection) { (void)connection; }
    virtual void invoke_callback(const std::string &name, const mirn::netbuf &payload)
    {
        (void)name;
        (void)payload;
    }
    virtual void plugins_handle_message(const std::string &text) { (void)text; }
    virtual void forward_to_deskop(const std::string &text) { (void)text; }
    virtual void forward_to_sysinfo(const mirn::netbuf &data) { (void)data; }
    virtual void forward_to_sysinfo_init(const std::string &text) { (void)text; }
    virtual void remote_call(const std::string &text) { (void)text; }
    virtual void received_channel(int channel, const mirn::netbuf &data)
    {
        (void)channel;
        (void)data;
    }
    virtual void connected() {}
    virtual void reconnecting_session() {}
    virtual void query_server_plugins() {}
    virtual void clear() {}
    virtual bool plugin_is_loaded(const std::string &name) { (void)name; return false; }
    // The end-of-download check of a definition, on the plug-in executor.
    virtual void plugins_prepare_download(const mirn::refc_obj<plugin_def> &definition) { (void)definition; }
};

// One open relay connection with the services a session uses. The connect
// road gets it from the relay connector and drops it in brake_sink.
class relay_services {
public:
    virtual ~relay_services() = default;
    // The "QELRPC" wrapper that the control RPC client calls through.
    virtual mirn::object<qel::rpc_link> rpc_link() = 0;
    // A message on "QELMSG": the payload, then the name (rptMsg's call).
    virtual void send_message(const std::string &name, const mirn::netbuf &payload) = 0;
    // A fresh session transport ("QELL2") reporting to `sink`; the peer
    // channel's TLS runs inside it.
    virtual mirn::object<::rptTransport> session_transport(mirn::object<::rptTransportSink> sink) = 0;
    // The relay server's name and the connection's service information.
    virtual std::string server() = 0;
    virtual std::map<std::string, std::string> info() = 0;
    virtual void disconnect() = 0;
    // The relay's address as this connection sees it; "" when unknown.
    virtual std::string remote_address() { return std::string(); }
    // The relay's downloader on "PLUGINS" reporting to `sink`; empty when
    // the connection has none.
    virtual mirn::object<mirn::SRDownloader> plugin_downloader(mirn::object<mirn::SRDownloaderSink> sink)
    {
        (void)sink;
        return mirn::object<mirn::SRDownloader>();
    }
};

// Opens relay connections for a session: transports, the multiplexer
// handshake, redirects and the attempt records. Server calls that arrive on
// the connection's "QELRPC" go to session::func. Throws what the handshake
// throws; a thrown std::string is a user-ready error text.
class relay_connector {
public:
    virtual ~relay_connector() = default;
    virtual mirn::object<relay_services> open(session &owner) = 0;
    // The transport's report lines of the last open, for error texts.
    virtual std::string progress() { return std::string(); }
    // Forgets the transport method that worked, so the next open tries
    // them all again (after a redirect).
    virtual void forget_transport() {}
};

class session : public mirn::rptSafeChannelSink, public downloader {
public:
    using string_map = std::map<std::string, std::string>;

    // One scheduled task's id; clear() cancels it.
    struct timer_strct {
        int64_t id = 0;
        void clear(session_clock &clock);
    };

    // The peer channel's factory. It holds its session by a plain pointer
    // (a counted one would keep the session alive through its own member);
    // the channel holds the session, its sink, for every fetch.
    class connection_factory : public mirn::rptChannelFactory {
    public:
        explicit connection_factory(session *owner) : m_session(owner) {}
        mirn::object<mirn::rptChannelLink> get_channel(mirn::object<mirn::rptChannelSink> sink) override;

    private:
        session *m_session;
    };

    // Once per process, before any session: the four executors and the
    // translator. Throws mirn::exception "startup" the second time.
    static void startup(mirn::tr_callback *translator);

    session();
    ~session() override;
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    void init(configuration_ref configuration, notification_ref notification);
    // Seams: the plug-in layer, the relay connector and the clock. Set
    // before connect.
    void set_plugins(std::shared_ptr<plugin_hooks> hooks);
    void set_relay_connector(std::shared_ptr<relay_connector> connector);
    void set_clock(std::shared_ptr<session_clock> clock);
    // The peer channel's timing options (tests shorten the reconnect pause).
    void set_channel_options(const mirn::rptSafeChannel::options &options);

    // The session's own user and log surface.
    session &callback();
    session &clear_callback();
    int64_t session_duration() const;
    const std::string &dbg_tag() const { return m_tag; }

    mirn::object<mirn::rptSafeChannel> channel();
    mirn::object<qel::control_rpc> rpc();
    mirn::object<relay_services> services();
    string_map features(const std::string &name);
    bool is_connected();
    configuration_ref configuration() const { return m_config; }

    std::string get_lang_description(const qel::control_rpc::exception &e);
    std::string get_lang_description(const mirn::exception &e, bool connecting);
    void append_chat_session(const std::string &text, bool send, const char *sender, bool attach);

    // Whether the configuration names a session to connect: "--connect
    // <code>" becomes session_params.code; true once connect_params and
    // session_params both hold something. `holder` receives the process
    // that holds a session lock this host waited for.
    bool connect_check(std::string *holder);

    // Connect road.
    void connect();
    void start(bool delay);
    void connect_to_server(int unused);
    void establish_mux_channels(bool skip_timers);
    mirn::object<mirn::rptChannelLink> establish_session_channels(mirn::object<mirn::rptChannelSink> sink);
    void brake_sink(bool full);
    void mux_disconnect();
    void stop();
    void force_stop();
    void check_connection();
    void post_running();

    // Server calls (the "QELRPC" wrapper's sink) and their execution.
    void func(const mirn::netbuf &request);
    void func_handle(mirn::netbuf request);
    void rpc_resolve_session(mirn::object<mirn::rptSafeChannel> channel);
    void rpc_closed() {}
    void rpc_keepalive() {}

    // Message channel input ("QELMSG").
    void message(const std::string &name, mirn::netbuf &payload);

    // Peer channel sink.
    const std::string &obj_tag() override { return m_tag; }
    void received(const mirn::netbuf &data) override;
    void received_channel(int channel, const mirn::netbuf &data) override;
    void channel_status(std::string status) override;
    void queue_empty() override {}
    void channel_reinit() override;

    // Peer commands.
    void schedule_handle_command(const std::string &command);
    void handle_command(std::string command);
    void channel_status_handle(std::string status, int dependency);
    void send_remote_state(const string_map &state);
    void send_remote_state(const std::string &key, const std::string &value);
    void clear_plugins();
    void keep_alive_task();

    // Callbacks of the derived object.
    virtual void cb_message(const char *title, const char *text, int flag);
    virtual int cb_message_box(const char *title, const char *text, int flags);
    virtual void cb_canceled() = 0;
    virtual void cb_channel_created(bool created);
    virtual void cb_connected() = 0;
    virtual void cb_running() = 0;
    virtual void cb_continue() = 0;
    virtual void cb_session_connect();
    virtual void cb_disconnected() = 0;
    virtual void cb_restarting() = 0;
    virtual void cb_reconnecting();
    virtual void cb_error(const std::string &text) = 0;
    virtual void cb_rpc(mirn::netbuf &request) = 0;
    virtual bool cb_get_auth(std::string &user, std::string &password) = 0;
    virtual void cb_session_code(const std::string &code, const std::string &sid, int number,
                                 const std::string &on_server, const std::string &dbid) = 0;
    virtual void cb_query_plugins(std::vector<string_map> &plugins);
    virtual void cb_callback_names(string_map &names);
    virtual void cb_attached_sessions(mirn::netbuf &data);
    virtual std::string kvsc_daemon_package_file();
    virtual void cb_client_caps(std::set<std::string> &caps);

    // The peer's last sign of life (wall ms), for the connection check.
    int64_t last_peer_contact_ms();

    // What the plug-in host reads of the session: its side (1 desk, 2
    // client, 0 before the road), its clock seam and launcher notifier.
    int32_t side() const;
    // The server's plug-in list of the last connect.
    std::vector<string_map> plugin_list();
    session_clock &clock_seam() { return *m_clock; }
    notification_ref notification();
    // Connect files: the session's restore record in "<dir>/<hex sid>.dat",
    // locked through "<file>.lock" while this host owns the session. Both
    // are 0600, written under a temporary name without following links and
    // renamed, in a folder of this user or a sticky world-writable one.
    //
    // Writes the file and takes its lock; true without a path when the
    // session owns one already.
    bool connect_file_save(const std::string &directory, std::string &path);
    // Writes the record, takes the lock and fills the restart helper's
    // instruction; true without a change when a file is owned already.
    bool connect_info_create(const std::string &directory, qeljson::element &record);
    // Gives the file up: the watcher stops, the file goes when `erase`, the
    // lock is released.
    void connect_file_clear(bool erase);
    // The restore record of the connected session and its hex sid; false
    // before the peer channel or the sid exist.
    bool connect_info_start(qeljson::element &record, std::string &sid_hex);
    // Makes the file this session's (and, with the restart flags on,
    // publishes restart_enabled and watches the file).
    void connect_file_set_(std::shared_ptr<mirn::lock_file> lock, const std::string &path);
    // The connect file's path ("" when none), for the host's own use.
    std::string connect_file_path();

protected:
    session_clock &clock() { return *m_clock; }
    // The session lock, for a derived object's own handles.
    mirn::rec_mutex &session_lock() const { return m_lock; }

private:
    mirn::object<session> self();
    void reconnect_or_stop();
    // stop() that hands back the relay's close of the session while it is
    // under way (null when there is no relay link). With `answer` (a close
    // that the relay or the peer asked for) the close call already made on
    // this control link is handed back instead of a second one.
    std::shared_ptr<struct close_call> begin_stop(bool answer);
    // A close asked for by the peer or the relay: the session is stopped and
    // the peer's channel after it, once the close call has gone out.
    void stop_and_end_channel();
    void schedule_retry();
    void teardown();
    void version_handshake(const std::string &command);
    void connection_time(const std::string &command);
    void channel_secrets(const std::string &command);
    void notice_map(const mirn::netbuf &request);
    void send_network_interfaces();
    void connection_data(string_map &data);
    void serve_features();
    void after_connect();
    void log(const std::string &text) const;
    void log_tagged(const char *tag, const std::string &text) const;

    mirn::fmt_dbg_class_seq<session> m_seq;
    std::string m_tag;
    mutable mirn::rec_mutex m_lock;
    int32_t m_side = 0;
    timer_strct m_keepalive_timer;
    timer_strct m_check_timer;
    timer_strct m_retry_timer;
    int64_t m_connection_start = 0;
    int64_t m_last_inactivity_report = 0;
    bool m_reconnect_allowed = true;
    bool m_remote_version_seen = false;
    mirn::object<connection_factory> m_factory;
    mirn::object<relay_services> m_services;
    bool m_session_info = true;
    bool m_session_message = true;
    std::atomic<int32_t> m_callback_enabled{0};
    int32_t m_retry_counter = 0;
    mirn::object<qel::control_rpc> m_rpc;
    // The last close call made on m_rpc.
    std::shared_ptr<struct close_call> m_close_call;
    mirn::object<mirn::rptSafeChannel> m_channel;
    std::map<std::string, string_map> m_features;
    bool m_connect_started = false;
    bool m_pending_network_interfaces = false;
    configuration_ref m_config;
    notification_ref m_notification;
    std::string m_remote_version;
    std::atomic<int64_t> m_last_peer_contact{0};
    std::vector<string_map> m_plugin_list;
    std::shared_ptr<plugin_hooks> m_plugins;
    std::shared_ptr<relay_connector> m_connector;
    std::shared_ptr<session_clock> m_clock;
    mirn::rptSafeChannel::options m_channel_options;
    std::string m_connect_file_path;
    std::shared_ptr<mirn::lock_file> m_connect_file_lock;
    mirn::refc_obj<mirn::fs_notifier_ex> m_connect_file_watcher;
    // A restore from the file named by "--connect-restore".
    void connect_restore(const std::string &argument, std::string *holder, bool wait_for_console);
};

} // namespace qel_light
