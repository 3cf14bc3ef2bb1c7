#pragma once
// desktop_socket: the receiving side of one session's desktop peer
// channel (the host's plugin_abi::socket_sink), with the transports its
// streams send on and the operations the commands and callbacks run.
//
// Guarantees:
// - Received channel packets are routed by tag: "r" + stream id to the
//   sink of that id, "c" to the command dispatcher; untagged bytes (peers
//   below level 10) reach the current stream, else the current view. A
//   malformed packet is dropped with a log line and never escapes.
// - The socket session's mutex guards the sink map, the current ids, the
//   saved control state and the closed flag; sinks are called outside it.
// - Ordered socket work (the consent answers, connected-and-running) runs
//   on the socket executor, one task at a time; anything that may block
//   (reboot and control requests) runs on the scheduler pool.
// - closed(): the release signal fails with "release", registrations go,
//   every sink is stopped and the session is detached; afterwards nothing
//   is sent and delayed steps do nothing.
#include "plugin_globals.h"
#include "socket_session.h"

#include <qel_light/common/init_ifc.h>
#include <qel_light/common/session_plugin_ifc.h>

#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/fut.h>

#include <functional>
#include <mutex>

namespace desktop {

class desktop_socket;
using socket_ref = mirn::refc_obj<desktop_socket>;

// The transport of one stream or view: tags the protocol bytes for the
// peer's plug-in; `record` adds bytes to the session recording.
class transport_rec_i : public kvsc::transport_i {
public:
    virtual void record(const mirn::netbuf &) {}
};
using transport_ref = mirn::refc_obj<transport_rec_i>;

// The recording header of one transport: a process-wide number, "vnc" and
// the side.
mirn::netbuf recording_header(bool desk_side);
// Posts bytes followed by the header to the session recorder ("rec.data").
void post_recording(plugin_abi::session_program_ifc *host, const mirn::netbuf &bytes, const mirn::netbuf &header);

class kvsc_transport : public transport_rec_i {
public:
    kvsc_transport(const socket_ref &socket, uint32_t stream_id);
    // Throws mirn::exception "send" when the peer transport refuses.
    void send(const mirn::netbuf &bytes) override;
    // Once: the stream leaves the socket and the peer hears
    // desk-connection-closed for the id.
    void close() override;
    void text_message(const std::string &) override {}
    uint32_t stream_id() const { return m_id; }

protected:
    std::mutex m_lock;  // the three references: the encoder sends while a socket close may end them
    socket_ref m_socket;
    mirn_abi::refc_obj<plugin_abi::socket_trans> m_peer;
    socket_session_ref m_session;
    uint32_t m_id;
    std::atomic<bool> m_closed{false};

private:
    instance_count<&g_kvsc_trans_count> m_count;
};

// A stream's transport: every chunk is first posted to the recorder.
class kvsc_transport_rec_fwd : public kvsc_transport {
public:
    kvsc_transport_rec_fwd(const socket_ref &socket, uint32_t stream_id);
    void send(const mirn::netbuf &bytes) override;
    void close() override;

private:
    mirn::netbuf m_header;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> m_host;
};

// A view's transport: received protocol bytes the decoder hands back with
// record() go to the session recorder behind the recording header.
class kvsc_transport_rec_rev : public kvsc_transport {
public:
    kvsc_transport_rec_rev(const socket_ref &socket, uint32_t stream_id);
    void record(const mirn::netbuf &bytes) override;
    void close() override;
    const mirn::netbuf &header() const { return m_header; }

private:
    mirn::netbuf m_header;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> m_host;
};

// The sink a view is registered under: every chunk from the peer is posted
// to the recorder, then handed to the view. The older form (the "simplify
// view rec ifc" flag off) lets go of the host and of the view before
// stopping it.
class kvsc_sink_rec final : public sink {
public:
    kvsc_sink_rec(const sink_ref &view, plugin_abi::session_program_ifc *host, const mirn::netbuf &header,
                  bool deprecated);
    void stop() override;
    void data(const mirn::netbuf &bytes) override;
    std::string ioctl(const std::string &name, const std::string &value) override;
    void start() override;
    sink_ref wrapped();

private:
    std::mutex m_lock;  // the two references
    sink_ref m_view;
    mirn_abi::refc_obj<plugin_abi::session_program_ifc> m_host;
    mirn::netbuf m_header;
    const bool m_deprecated;
    instance_count<&g_kvsc_sink_count> m_count;
};

class desktop_socket final : public plugin_abi::socket_sink,
                             public plugin_abi::callback_ifc,
                             public mirn::refc_obj_class {
public:
    class options_state_callback;
    class restart_enabled_changed;

    desktop_socket(const socket_session_ref &session, bool client_side);
    ~desktop_socket() override;

    // socket_sink and callback_ifc
    int32_t AddRef() override { return add_reference(); }
    int32_t Release() override;
    int32_t version() override { return 1; }
    void closed() override;
    void opened() override;
    void nop() override {}
    void received(void *netbuf_handle) override;
    void command(void *netbuf_handle) override;
    int32_t call(xapi_in<std::string> name, void *data) override;

    // Runs the attach steps after the socket's construction; the caller
    // hands the socket to the host.
    void attach();

    void on_received(mirn::netbuf packet);
    void on_forwarded(mirn::netbuf packet);

    // The sink of an id, or null; with remove the entry goes, the current
    // ids that named it are reset and a stream being restored saves its
    // state.
    sink_ref take_sink(uint32_t id, bool remove);
    sink_ref current_stream();
    sink_ref current_view();
    void desk_connection_closed(uint32_t id);
    void deliver_stream_bytes(uint32_t id, const mirn::netbuf &bytes);
    // Bytes that carry no stream id: the current stream, else the view.
    void deliver_untagged(const mirn::netbuf &bytes);

    socket_session_ref session;
    const bool client_side;
    std::atomic<bool> closed_flag{false};
    int32_t current_view_id = -1, current_stream_id = -1;
    std::map<uint32_t, sink_ref> sinks;
    mirn::fut<int> release;
    std::string broadcast_path;
    mirn::qexecutor executor;
    string_map saved_control;
    int32_t restore_id = -1;
    std::atomic<uint32_t> whiteboard_level{0};
    bool restart_enabled = false, restart_allowed = true;
    // While enabled with the root-watch flag on: the host's
    // "restart_enabled" watch (a restart_enabled_changed); under the
    // session's mutex.
    mirn_abi::refc_obj<plugin_abi::state_notify_ifc> restart_watcher;

private:
    void clear_options();

    mirn::refc_obj<options_state_callback> m_options;
    instance_count<&g_socket_count> m_count;
};

// Starting and restarting this side's stream.
void start_streaming(const socket_ref &socket, const string_map &options);
void restart_streaming_view(const socket_ref &socket);

// The command dispatcher; throws for a malformed or unserviceable command.
void handle_cmds(const socket_ref &socket, mirn::netbuf packet);

// Consent and the start options.
void ask_streaming_consent(const socket_ref &socket, const std::string &request);
void handle_streaming_request_response(const socket_ref &socket, const qeljson::element *answer);
void connected_and_running(const socket_ref &socket);

// Restart and resume and admin mode as the dispatcher and the start options
// reach them: restart_resume.h's by default, tests put their own in place.
struct socket_hooks {
    std::function<void(const socket_ref &)> enable_restart;
    std::function<void(const socket_ref &, bool tell_peer)> disable_restart;
    std::function<void(const socket_ref &, const std::string &user, const std::string &domain,
                       const std::string &password, bool no_credentials)>
        admin_mode;
};
socket_hooks &hooks();

// Makes the sink that runs this side's stream (the stream runner by
// default; tests put their own in place).
using stream_factory = std::function<sink_ref(const socket_session_ref &, const transport_ref &)>;
void set_stream_factory(stream_factory factory);
sink_ref make_stream(const socket_session_ref &session, const transport_ref &transport);
// The same for the view of a peer's stream (the view runner by default).
void set_view_factory(stream_factory factory);
sink_ref make_view(const socket_session_ref &session, const transport_ref &transport);

} // namespace desktop
