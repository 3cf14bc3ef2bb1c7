#pragma once
// The computer's end of the control channel "QEL_JOX" on the shared relay
// multiplexer, and the control protocol spoken over it.
//
// jox::mux_transport_sink, the channel end:
// - _send frames a packet (4-byte big-endian length) and hands it to the
//   multiplexer under the library's global lock, so packets sent from many
//   threads never interleave. An empty multiplexer handle throws "get".
// - disconnect() clears the may-connect flag (`active`), cancels a pending
//   delayed disconnect and disconnects the multiplexer; never throws.
//   disconnect(seconds) clears the flag and schedules one disconnect() that
//   many seconds later on a process-wide pool of 2 threads; while one is
//   pending further calls only clear the flag. Either is final: the
//   connection task never starts an end whose flag is cleared.
// - The scheduled task holds a counted reference: the end lives until it ran.
//   An end is made with new and held by refc_obj handles only (the delayed
//   disconnect and co_start_qellight take references of their own).
//
// jox::control_rpc, the protocol:
// - received() is called by the connection task with each piece of channel
//   data, one call at a time; complete packets are dispatched in arrival
//   order, each handler returning before the next packet is read.
// - A frame length above max_packet is a protocol error: logged, nothing
//   allocated, "stop_connection" and a disconnect 2 s later. So is an
//   unknown kind or an exception from a handler. After a protocol error
//   received data is dropped.
// - The request stubs (co_*) build one packet each (the command name read
//   first, the fields in the order the tables of the tests list them), send
//   it and return; replies arrive later as "ok"/"error" carrying the
//   request's name. Exceptions of _send reach the caller, except from
//   co_stop, which never throws.
// - pending_requests counts requests in flight: +1 per stub that expects an
//   answer, -1 per "ok" or "error" other than the server's own
//   "notify_change" and "domain_data", never below 0.
//
// Log lines never carry a packet's content: a control packet may hold a
// password ("login") or a token; they name the command and its length.
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/core/refc.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>

namespace mirn {
class rptMux;
}

namespace jox {

using string_map = std::map<std::string, std::string>;
using string_set = std::set<std::string>;

class mux_transport_sink : public virtual mirn::refc_obj_class {
public:
    mux_transport_sink();
    ~mux_transport_sink() override;
    mux_transport_sink(const mux_transport_sink &) = delete;
    mux_transport_sink &operator=(const mux_transport_sink &) = delete;

    // The service under which the connection task opens this end's channel,
    // as a secure channel.
    virtual const std::string &module_name() = 0;
    virtual void connected() = 0;
    virtual void broken() = 0;
    virtual void handler_missing() = 0;
    virtual void received(const mirn::netbuf &data) = 0;
    virtual void download_status(const std::string &id, const std::string &status, const std::string &text,
                                 uint64_t number) = 0;

    void _send(const mirn::netbuf &packet);
    void disconnect();
    void disconnect(long seconds);
    void ioctl(const std::string &command, std::string &inout);

    // Set by the connection task (under the global lock).
    int64_t channel = -1;
    // The sequence number of the shared relay connection that carries it.
    int32_t relay_id = 0;
    // May-connect flag: true at creation, cleared by both disconnects.
    bool active = true;
    int64_t disconnect_task = -1;
    mirn::object<mirn::rptMux> mux;

    // Where the delayed disconnect runs: a task due `ms` from now, returning
    // its id, and its cancellation. Tests replace both.
    struct disconnect_clock {
        int64_t (*schedule)(int64_t ms, const mirn::runnable &task) = nullptr;
        void (*cancel)(int64_t id) = nullptr;
    };
    static disconnect_clock g_clock;

protected:
    // The hand-over to the multiplexer; tests of the wire format override it.
    virtual void mux_send(int64_t channel, const mirn::netbuf &frame);
    virtual void mux_disconnect();
    virtual void mux_ioctl(const std::string &request, std::string &answer);
};

// The computer-to-computer connect messages, relayed by the server inside
// "data_2_srv"; an implementation sends one (message, extra) pair.
class rpc_connect_light {
public:
    virtual ~rpc_connect_light() = default;
    virtual void send(const mirn::netbuf &message, const mirn::netbuf &extra) = 0;

    void co_authenticate(const string_map &options, bool flag);
    void co_send_code(const std::string &code, const std::string &word2, const std::string &client_arguments,
                      const std::string &session_id, const std::string &server_address, const std::string &boot,
                      const std::string &boot_custom);
    void co_clean_connect(bool flag);
};

class control_rpc : public mux_transport_sink {
public:
    // The receive buffer's bound on one packet.
    static constexpr uint32_t default_max_packet = 64u << 20;

    // What a handler of an "rpc2" request throws to refuse it; the
    // dispatcher (qel_jox::control_rpc::rpc_packet) turns it into the
    // failure reply "jox_rpc_error#" + Base64 of the refusal packet:
    // - auth_failure: the client must authenticate; the refusal is the
    //   client's challenge map and "password". When the handler holds no
    //   client object (or clear_client removed it) a fresh one is made from
    //   the request's info map and takes `scope` when that is not empty.
    // - otherwise a non-empty `message` refuses with [message, "message"],
    //   else with "disabled".
    // - clear_client: the stream's client object is removed first (a new
    //   one starts with a new challenge and no attempts).
    // - forget_conn_password: "chmd5_conn" leaves the client's challenge, so
    //   the per-connection password is neither offered nor accepted again.
    // A history record "failed" (reason "auth" or "disabled") is written.
    struct rpc_request_failure {
        std::string scope;
        std::string message;
        bool auth_failure = false;
        bool clear_client = false;
        bool forget_conn_password = false;
    };
    // What a handler throws when it answers later: nothing is sent now; when
    // the future completes its payload (status 0) or its exception's
    // description (status 1) goes out as the reply, from the completing
    // thread (rpc_packet_forward).
    struct rpc_send_later {
        mirn::fut<mirn::netbuf> payload;
    };
    using rpc_result = mirn::svar2<mirn::netbuf, mirn::exception>;
    // Sends the reply of request `id` answered later on `rpc`: the result's
    // payload, or its failure's description with status 1, then the status,
    // the id and "rpc2". Uncounted; every error (a closed connection
    // included) is swallowed.
    static void rpc_packet_forward(mirn::refc_obj<control_rpc> rpc, uint64_t id, const rpc_result &result);

    control_rpc();
    ~control_rpc() override;

    const std::string &module_name() override;
    void received(const mirn::netbuf &data) override;

    virtual void status_ok(const std::string &command, mirn::netbuf &rest) = 0;
    virtual void status_failed(const std::string &command, mirn::netbuf &rest) = 0;
    virtual void message(const std::string &source, bool flag, mirn::netbuf &packet, mirn::netbuf &extra,
                         mirn::netbuf &third) = 0;
    virtual mirn::netbuf rpc_packet(mirn::netbuf &rest) = 0;
    virtual void co_grant_computer(const std::string &grantee, const string_map &options);
    virtual void co_save_jox_event(const std::string &client, const std::string &kind, const std::string &status) = 0;
    virtual void co_get_icon(const std::string &co_id, const std::string &name) = 0;
    virtual void co_programs_start(const std::string &name, const std::string &client, const string_map &options,
                                   bool signed_format) = 0;
    virtual void co_programs_stop(const std::string &name) = 0;
    virtual bool co_action_start(const std::string &name, const std::string &key) = 0;
    // Drops the notification sink so that no callback follows; the
    // notifying subclass overrides it.
    virtual void clear_notifications() {}

    // One received packet, dispatched by its kind.
    void recv(mirn::netbuf packet);
    // An already built packet; `count` counts one more request in flight.
    void send(const mirn::netbuf &packet, bool count = false);

    // Requests (see the byte tables of the tests).
    void co_ping();
    void co_login_plaintext(const std::string &server, const std::string &user, const std::string &password);
    void co_send_protocol(const std::string &version);
    void co_set_language(const std::string &language);
    void co_update_session_token(const std::string &token);
    void co_register_computer(const std::string &id, const string_map &info, bool service_mode,
                              const string_set &clients, bool reassign);
    void co_request_new(int n);
    // Bits 1 "token_list", 2 "srv_list", 4 "cli_list", 8 "user_tags".
    void co_get_list(int mask);
    void co_get_list_srv(const string_map &options);
    void co_update_grant_list(const string_set &grants);
    void co_update_connection(const std::string &id, const string_map &options);
    void co_revoke_grant_list(const string_set &grants);
    // "stop_connection", then disconnect(seconds); disconnect() at once when
    // that fails. Never throws.
    void co_stop(long seconds);
    void co_get_translations(const std::string &format_version, const std::string &sequence);
    void co_send_session_start(const std::string &client, const std::string &word2, const std::string &word3);
    void co_send_2_jox_srv(const std::string &id, const mirn::netbuf &message, const mirn::netbuf &extra);
    void co_send_2_jox_cli(const std::string &id, const mirn::netbuf &message, const mirn::netbuf &extra);
    void notify_session_email(const string_set &kinds, const string_map &options, const string_set &events);
    void notify_action_status(const std::string &id, const string_map &status);
    void co_resolve_code(const std::string &code);
    void co_invitation_email(const string_map &fields);
    void co_has_access(const std::string &id);
    // Pushes the sub-command and "on_demand" onto the caller's packet.
    void co_on_demand(const std::string &subcommand, mirn::netbuf packet);
    void co_programs_list(const std::string &name, const string_map &options, const std::string &tag);
    void ico_programs_start(const std::string &name, int64_t channel, const std::string &client,
                            const string_map &query);
    void ico_get_icon(const std::string &name, int64_t channel);
    // "connect" with the options and flag true to a remote computer.
    void co_start_qellight(const std::string &remote_id, const string_map &options);

    std::atomic<int32_t> pending_requests{0};
    uint32_t max_packet = default_max_packet;

protected:
    mirn::netbuf recv_buffer;

private:
    void request(const mirn::netbuf &packet);
    void answered(const std::string &command);
    bool m_failed = false;
};

// One remote computer reached through a control connection: its connect
// messages go out as "data_2_srv" to that computer.
class control_rpc_client_imp : public rpc_connect_light {
public:
    control_rpc_client_imp(std::string remote_id, mirn::refc_obj<control_rpc> rpc);
    void send(const mirn::netbuf &message, const mirn::netbuf &extra) override;

private:
    std::string m_remote_id;
    mirn::refc_obj<control_rpc> m_rpc;
};

} // namespace jox
