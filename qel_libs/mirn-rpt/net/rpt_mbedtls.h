#pragma once
// rptMBEDTLS: a TLS client or server session between a relay transport below
// and a transport sink above. Plaintext sent from above leaves encrypted
// below; records received from below reach the sink above as plaintext.
// mbedtls_create_filter() wraps one in an in-memory SSLFilter for a protocol
// that carries TLS records in its own frames.
//
// Guarantees:
// - Every entry point and both record callbacks run under the library's
//   global lock; the sink above hears received() and queue_empty() under it.
//   broken() above and disconnect() below are called after it is released
//   (unless the caller itself holds it).
// - A client starts its handshake in start(): the client hello goes below at
//   once. A server sends nothing before records arrive.
// - Plaintext sent before the handshake completes waits and leaves, in
//   order, right after it. The sink above hears queue_empty() when the
//   handshake completes with nothing pending, and after each send() once all
//   plaintext has been handed on.
// - Any TLS or I/O failure (a failed verification among them) closes the
//   filter for good: the sink above hears broken() once, the transport below
//   gets disconnect() once. A failing send() throws mirn::exception "flush";
//   a failing received() from below swallows it.
// - The caller makes the transport below report to this filter (its sink).
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/net/mbedtls_engine.h>
#include <mirn-rpt/net/ssl_filter.h>
#include <mirn-rpt/relay/rpt_transport.h>

#include <cstdint>
#include <memory>
#include <string>

namespace mirn {

class rptMBEDTLS : public rptTransport, public rptTransportSink {
public:
    enum state_t : int32_t { client_handshake = 0, server_handshake = 1, established = 2, closed = 3 };

    // The session is tagged with the sink's obj_tag().
    rptMBEDTLS(object<rptTransportSink> sink, object<mbedtls_ctx> context, bool server);
    ~rptMBEDTLS() override;
    rptMBEDTLS(const rptMBEDTLS &) = delete;
    rptMBEDTLS &operator=(const rptMBEDTLS &) = delete;

    void start(object<rptTransport> lower);

    // rptTransport, for the side above.
    void send(const netbuf &plaintext) override;
    // Sends close-notify when it can, then broken() above, disconnect() below.
    // Later calls do nothing more.
    void disconnect() override;
    // Throws "set_sink" for an empty sink or after disconnect().
    void set_sink(object<rptTransportSink> sink) override;
    void no_delay() override;
    // Passed below; throws "get" without a transport.
    int64_t last_received() override;
    void ioctl(const std::string &request, std::string &answer) override;

    // rptTransportSink, for the transport below.
    void received(const netbuf &records) override;
    void broken() override;
    void queue_empty() override;

    // Finished: established, or closed by a failure. Not a success test.
    bool handshake_done();
    state_t state();

private:
    static int bio_send(void *arg, const unsigned char *data, size_t length);
    static int bio_recv(void *arg, unsigned char *data, size_t length);
    void flush();
    void log(const std::string &text);
    object<rptTransport> lower_or_throw();

    object<rptTransportSink> m_sink;
    object<rptTransport> m_lower;
    netbuf m_pending;
    netbuf m_incoming;
    state_t m_state;
    bool m_started = false;
    object<mbedtls_ctx> m_ctx;
    std::unique_ptr<mbedtls> m_session;
};

// A filter whose both sides are one in-memory endpoint, already started
// (a client's hello waits in take_output()). The tag names its log lines.
object<SSLFilter> mbedtls_create_filter(object<mbedtls_ctx> context, bool server, const std::string &tag);

} // namespace mirn
