#pragma once
// rptMux: many logical channels over one relay transport.
//
// The connection opens with a one-shot "MUXV2" text request and an HTTP
// style reply that names the grid, the computer's public address, where the
// asked-for service runs and where UDP goes; then both ends exchange frames
// (varint length of channel plus payload, varint channel, payload). Channel
// 0 carries control messages in the packet encoding, channel 1 the inner TLS
// session of the internal mode, channels from 2 up the services opened by
// name.
//
// Threads and locks: received() runs on the transport's executor and holds
// the library's global lock for its whole run; every sink callback comes from
// there. start_and_wait() blocks its caller on two semaphores. A failure
// inside received() is logged ("mux error: ...") and disconnects; it never
// reaches the transport.
//
// Bounds: the reply header is limited by xstd::http (64 KiB); a frame length
// of 0x1000000 or more disconnects.
//
// A failed start keeps why it failed (start_failure()): the first reason
// found before start_and_wait returned, one line for a user to act on.
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/data/http.h>
#include <mirn-rpt/net/ssl_filter.h>
#include <mirn-rpt/relay/key_cs.h>
#include <mirn-rpt/relay/rpt_transport.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace mirn {

class connection_def;
class mbedtls_ctx;

// Why a multiplexer's start failed: a code to branch on and a line a user can
// act on ("protocol MUXV1 is not supported"). `none` while nothing failed.
struct mux_start_failure {
    enum code_t {
        none = 0,
        refused,        // the relay answered with a failure status
        protocol,       // it answered with another protocol, or none
        bad_reply,      // its reply could not be read
        no_answer,      // no reply within the time-out
        closed,         // the connection ended during the start
        no_pinned_cert, // internal mode with no relay certificate to trust
        cert_mismatch,  // the inner TLS server is not the pinned certificate
        tls_failed,     // the inner TLS session failed otherwise
        key_timeout,    // the key exchange stalled or took too long
        other,
    };
    code_t code = none;
    std::string text;
};

using at_ssl_mode = int;
inline constexpr at_ssl_mode at_ssl_internal = 0;
inline constexpr at_ssl_mode at_ssl_strict = 1;

class rptMuxSink {
public:
    virtual ~rptMuxSink() = default;
    virtual const std::string &obj_tag() = 0;
    virtual void queue_empty() = 0;
    virtual void broken() = 0;
    virtual void received(long long channel, netbuf &data) = 0;
    virtual void channel_error(long long channel, std::string text) = 0;
    virtual void channel_closed(long long channel) = 0;
    virtual void pong(const netbuf &payload) = 0;
    // The payload size as it came on the wire and the ms it took to arrive.
    virtual void frame_received(int bytes, long long ms) = 0;
    virtual void service_address(const std::string &address, const std::string &ports, int &service_here) = 0;
};

class rptMux : public rptTransportSink {
public:
    struct servicereconnect {
        std::string address;
        std::string ports;
    };
    struct georeconnect {};

    static constexpr unsigned long long max_frame = 0x1000000;

    rptMux(object<rptMuxSink> sink, std::string original, std::string target, std::string additional,
           std::string packed_keys, int location, std::string connection_service);
    ~rptMux() override;

    void allow_georeconnect();
    void allow_servicereconnect(const std::string &service, bool no_reverse_proxy);
    // Throws mirn::exception "start_and_wait" on failure (its reason in
    // start_failure()), servicereconnect or georeconnect on a redirect.
    void start_and_wait(object<rptTransport> transport, long timeout, at_ssl_mode mode);
    // Why the start failed; code none after a successful start.
    mux_start_failure start_failure() const;
    // Asks the relay to open a channel to `service` and returns its id.
    // `before_open`, when given, is called with that id before the request
    // goes out: the relay may send on the channel at once, so whoever reads
    // it must be registered by then.
    int64_t open_channel(std::string service, bool secure,
                         const std::function<void(int64_t channel)> &before_open = {});
    void send(long long channel, const netbuf &data, bool raw);
    void disconnect();
    std::string get_server();
    int64_t last_received();
    void no_delay();
    void ioctl(const std::string &request, std::string &answer);

    // What the reply told, for the owner and for tests.
    std::string udp_destination();
    std::map<std::string, std::string> grid();

    // rptTransportSink
    const std::string &obj_tag() override { return m_tag; }
    void received(const netbuf &data) override;
    void broken() override;
    void queue_empty() override;

    // The clock of frame timing and of the key exchange's limits (ms);
    // tests replace it.
    int64_t (*clock)() = nullptr;
    // The inner TLS client of the internal mode. None set: a client that
    // trusts the pinned server certificate alone (no certificate: the start
    // fails with "get_ssl_filter"); tests replace it. How long the key
    // exchange waits between checks.
    std::function<object<SSLFilter>()> make_ssl_filter;
    int64_t key_poll_ms = 7000;
    // The connection keys as settled (never logged).
    std::map<std::string, std::string> keys();
    // How the pinned certificate is settled; none set: the feature flags.
    std::function<key_cs_policy()> pin_policy;
    // The grid named in the reply's connection data; null before it, or when
    // its settings cannot be stored.
    connection_def *grid_def();

private:
    void log(const std::string &text) const;
    object<rptTransport> transport_or_throw();
    void handle_reply(netbuf &rest);
    void take_frames(netbuf &buffer, bool secure);
    void handle_frame(long long channel, netbuf &payload, bool secure);
    void handle_control(netbuf &payload, bool secure);
    void key_exchange();
    int64_t now();
    object<SSLFilter> filter();
    object<SSLFilter> pinned_filter();
    key_cs_policy policy() const;
    void handle_keys(const std::string &command, netbuf &payload);
    // Keeps the first reason of a start that has not succeeded yet; under
    // the global lock.
    void fail_start(mux_start_failure::code_t code, const std::string &text);
    std::string grid_text() const;
    // The inner TLS client failed while starting: records why.
    void inner_failed(const exception &e);

    std::string m_tag;
    object<rptMuxSink> m_sink;
    object<rptTransport> m_transport;
    int64_t m_last_channel = 1;
    semaphore m_reply_wait;
    semaphore m_keys_wait;
    bool m_reply_received = false;
    bool m_reply_ok = false;
    bool m_keys_ready = false;
    bool m_georeconnect_allowed = false;
    bool m_georeconnect_signalled = false;
    std::string m_service;
    std::string m_redirect_address;
    std::string m_redirect_ports;
    bool m_no_reverse_proxy = false;
    xstd::http m_reply;
    netbuf m_frames;
    netbuf m_inner;
    object<SSLFilter> m_filter;
    // The inner client's context, asked why its handshake failed.
    object<mbedtls_ctx> m_inner_ctx;
    std::string m_pinned_id;
    mux_start_failure m_failure;
    bool m_started = false;
    std::string m_original;
    std::string m_target;
    std::string m_additional;
    std::string m_server;
    std::string m_connection_service;
    int m_location;
    std::map<std::string, std::string> m_grid;
    std::unique_ptr<connection_def> m_grid_def;
    std::map<std::string, std::string> m_keys;
    std::set<int64_t> m_secure;
    at_ssl_mode m_mode = at_ssl_strict;
    bool m_frame_pending = false;
    int64_t m_frame_start = 0;
    std::string m_udp;
};

} // namespace mirn
