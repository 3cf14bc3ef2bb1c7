#pragma once
// server_connect_thread: one connection attempt of a control connection.
// It picks the relay address and connect options, gets the server's shared
// relay connection (mux_struct), reusing one another attempt built or
// building it with the automatic transport and the multiplexer, waits until
// it is ready (at most g_wait_ms), opens a control channel on it and hands
// the channel over with the control connection's connected(). When no
// channel can be had, the server is marked in failed_rqueue_servers() and
// the control connection hears broken(). An attempt never retries after
// that: a new attempt is a new task.
//
// Guarantees:
// - The control connection hears exactly one of connected() or broken()
//   per attempt, unless the attempt's tries never end (the relay stays
//   unreachable and never redirects).
// - Tries repeat without limit. A try that fails within a second is
//   followed by a pause of 1 s, doubling up to 30 s, reset by a success;
//   a transport that ran out of methods (find_transport_e) is replaced by a
//   new one before the next try. So a relay that comes back is reached and
//   a dead one costs no busy loop.
// - The reconnect queue ("rqueue") is used only when the server's
//   "cp_protocol" names 25 and the server's last attempt did not fail.
// - In service mode the process ends with exit code 33 once more than 50
//   builds of a relay connection went by without a success.
// - The global lock guards the registry, the record flags and
//   failed_rqueue_servers(); it is not held while connecting, starting,
//   opening channels or waiting.
//
// The hooks are where the attempt meets the network and the clock; the
// defaults are the automatic transport, the multiplexer and the real clock.
#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/control/jox_mux_struct.h>

#include <mirn-rpt/core/object.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/rpt_httpt_password.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>

class server_connect_thread {
public:
    server_connect_thread(const qel_jox::connection_def &def, sink_ref sink);

    // Queues the attempt on the process-wide pool of 20 connection threads.
    static void start(const qel_jox::connection_def &def, sink_ref sink);

    void run();
    // The shared connection for the append key and address, built when new;
    // throws a string when it cannot be had.
    mirn::object<mux_struct> check_new_server(std::string append, std::string address, std::string general,
                                              qel_jox::string_map options);
    // True when `record` now holds a registered connection to reuse; false
    // when it holds a new registered one for the caller to build.
    bool reload_srv(const std::string &append, const std::string &address, mirn::object<mux_struct> &record);
    mirn::object<mirn::AutoTransport> get_autotrans(const std::string &address, qel_jox::string_map &options,
                                                    std::string &last_method);

    qel_jox::connection_def def;
    sink_ref sink;

    struct hooks_t {
        // One try: a started multiplexer whose sink is `record`, over a
        // transport from `transport`; may throw rptMux::servicereconnect.
        std::function<mirn::object<mirn::rptMux>(mux_struct &record, mirn::object<mirn::AutoTransport> &transport,
                                                 const qel_jox::string_map &options, bool ask_redirect,
                                                 xstd::StorageLocation location)>
            connect;
        std::function<int64_t(mux_struct &record, const std::string &service)> open_channel;
        std::function<void(mirn::object<mirn::rptMux> &mux)> disconnect;
        std::function<mirn::object<mirn::AutoTransport>(const std::string &address, qel_jox::string_map &options,
                                                        std::string &last_method)>
            make_transport;
        std::function<int64_t()> now_ms;
        std::function<void(int64_t ms)> sleep_ms;
        std::function<void(int code)> exit_process;
    };
    static hooks_t &hooks();
    // Puts the real network and clock back.
    static void reset_hooks();

    // Server keys whose last attempt failed (under the global lock).
    static std::set<std::string> &failed_rqueue_servers();
    // Builds of a relay connection since the last success.
    static std::atomic<int32_t> g_failed_connects;
    // How long an attempt waits for its shared connection.
    static std::atomic<int64_t> g_wait_ms;
    // True when the program runs as the service.
    static std::atomic<bool> g_server_mode;
};

// The transport's proxy credentials: only those saved earlier, never a
// question to the user; the proxy's "host:port" is the realm.
class autotransport_http_password : public mirn::httpt_password {
public:
    void ask(bool again, std::string proxy, std::string &user, std::string &password) override;
    // Throws mirn::exception "httpt_password_event" when nothing is saved.
    void httpt_password_event(bool again, const std::string &realm, std::string &user, std::string &password);
    static void autotransport_string_return(void *context, const char *text);
};
