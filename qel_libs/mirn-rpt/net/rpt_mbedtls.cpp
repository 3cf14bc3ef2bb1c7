/*
 * Runs a TLS session as a filter between a transport below and a sink above. send() queues
 * plaintext in m_pending and received() queues records in m_incoming; both then call flush(),
 * which advances the handshake, writes what is pending and reads until no more plaintext comes
 * out. During that work the session calls back into bio_send() and bio_recv(), so the global lock
 * is taken again on the same thread. start() must supply the lower transport before records can
 * leave. mbedtls_create_filter() puts one in-memory object on both sides.
 */
#include "rpt_mbedtls.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/data/compress.h>

#include <mbedtls/net_sockets.h>
#include <mbedtls/ssl.h>

#include <algorithm>
#include <exception>

namespace mirn {

namespace {

constexpr int chunk = int(network_chunk);

} // namespace

rptMBEDTLS::rptMBEDTLS(object<rptTransportSink> sink, object<mbedtls_ctx> context, bool server)
    : m_sink(sink), m_state(server ? server_handshake : client_handshake), m_ctx(context)
{
    const std::string tag = sink.raw() ? sink->obj_tag() : std::string();
    m_session = std::make_unique<mbedtls>(m_ctx, tag);
    m_ctx->set_bio(this, &rptMBEDTLS::bio_send, &rptMBEDTLS::bio_recv);
}

rptMBEDTLS::~rptMBEDTLS()
{
    // The context may outlive the filter; its callbacks must not find us.
    try {
        global_lock l;
        m_ctx->set_bio(nullptr, &rptMBEDTLS::bio_send, &rptMBEDTLS::bio_recv);
    } catch (...) {
    }
}

void rptMBEDTLS::log(const std::string &text)
{
    fmt_dbg("mbedTLS", true, &m_session->tag()).fmt_verbose(text);
}

int rptMBEDTLS::bio_send(void *arg, const unsigned char *data, size_t length)
{
    global_lock l;
    auto *self = static_cast<rptMBEDTLS *>(arg);
    if (!self || self->m_state == closed)
        return MBEDTLS_ERR_NET_SEND_FAILED;
    // Before start() there is no transport; the want-write code tells the session to try again
    // later, where an error would end it.
    if (!self->m_lower.raw())
        return MBEDTLS_ERR_SSL_WANT_WRITE;
    try {
        netbuf out;
        out.append(reinterpret_cast<const char *>(data), int(length));
        object<rptTransport> lower = self->m_lower;
        lower->send(out);
    } catch (...) {
        return MBEDTLS_ERR_NET_SEND_FAILED;
    }
    return int(length);
}

int rptMBEDTLS::bio_recv(void *arg, unsigned char *data, size_t length)
{
    global_lock l;
    auto *self = static_cast<rptMBEDTLS *>(arg);
    if (!self || self->m_state == closed)
        return MBEDTLS_ERR_NET_RECV_FAILED;
    // Having no records is a wait, not an end: mbedTLS would read a return of 0 as end of stream.
    if (self->m_incoming.empty())
        return MBEDTLS_ERR_SSL_WANT_READ;
    // Hands out at most what is queued: with 300 bytes held, a request for 5 leaves 295, and a
    // request for 500 gets 300.
    const int n = int(std::min<size_t>(length, size_t(self->m_incoming.size())));
    self->m_incoming.take_front(reinterpret_cast<char *>(data), n);
    return n;
}

void rptMBEDTLS::flush()
{
    try {
        if (m_state == client_handshake || m_state == server_handshake) {
            m_session->check_fail();
            m_started = true;
            if (m_session->handshake(m_state == server_handshake ? 1 : 0)) {
                m_state = established;
                object<rptTransportSink> keep = m_sink;
                queue_empty();
            }
        }
        // Each pass writes first, so plaintext held back during the handshake leaves before
        // anything is read. The state is tested again each time because the sink may call
        // disconnect() from received().
        while (m_state == established) {
            if (!m_pending.empty()) {
                m_session->write(&m_pending, chunk);
                m_pending.clear();
            }
            netbuf plain;
            if (!m_session->read(plain, chunk))
                break;
            object<rptTransportSink> sink = m_sink;
            if (sink.raw()) {
                // A sink's exception stops at this inner handler; if it reached the outer one it
                // would close the session.
                try {
                    sink->received(plain);
                } catch (...) {
                }
            }
        }
    } catch (const std::exception &e) {
        m_state = closed;
        const std::string what = e.what();
        log("error " + (what.empty() ? std::string("NA") : what));
    } catch (...) {
        m_state = closed;
        log("error NA");
    }
    // Also reached by a send() after closing: neither step above runs, disconnect() finds both
    // handles empty, and the throw tells the caller. The callers of flush() hold the global lock,
    // so broken() above and disconnect() below run under it on this path.
    if (m_state == closed) {
        disconnect();
        throw exception::function("flush");
    }
}

void rptMBEDTLS::start(object<rptTransport> lower)
{
    global_lock l;
    m_lower = lower;
    flush();
}

void rptMBEDTLS::send(const netbuf &plaintext)
{
    global_lock l;
    m_pending.append(plaintext);
    flush();
    // Ten bytes sent during an unfinished handshake stay in m_pending, so this call returns
    // without telling the sink; once established, flush() has emptied the buffer and the sink is
    // told.
    queue_empty();
}

void rptMBEDTLS::received(const netbuf &records)
{
    global_lock l;
    m_incoming.append(records);
    try {
        flush();
    } catch (...) {
        // The failure has closed the filter and told both sides.
    }
}

void rptMBEDTLS::broken()
{
    disconnect();
}

void rptMBEDTLS::queue_empty()
{
    global_lock l;
    if (m_state != established || !m_pending.empty())
        return;
    object<rptTransportSink> sink = m_sink;
    if (sink.raw()) {
        try {
            sink->queue_empty();
        } catch (...) {
        }
    }
}

void rptMBEDTLS::disconnect()
{
    object<rptTransportSink> sink;
    object<rptTransport> lower;
    {
        global_lock l;
        if (m_sink.raw())
            log("disconnect");
        // A session that never began its handshake has nothing to close, and
        // one that failed is closed already.
        if (m_started && !m_session->closed()) {
            try {
                m_session->shutdown();
            } catch (...) {
            }
        }
        // Set only now, because bio_send() refuses once the state is closed and the close-notify
        // from shutdown() has to pass through it.
        m_state = closed;
        // Emptying both members under the lock is what limits broken() and the lower disconnect()
        // to one call each: a repeated or nested disconnect() swaps out empty handles.
        sink.swap(m_sink);
        lower.swap(m_lower);
    }
    if (sink.raw()) {
        try {
            sink->broken();
        } catch (...) {
        }
    }
    if (lower.raw()) {
        try {
            lower->disconnect();
        } catch (...) {
        }
    }
}

void rptMBEDTLS::set_sink(object<rptTransportSink> sink)
{
    global_lock l;
    if (!sink.raw() || !m_sink.raw())
        throw exception::function("set_sink");
    m_sink = sink;
}

// Copies the handle under the lock so that callers can use the transport after the lock is
// released, even if disconnect() empties m_lower meanwhile.
object<rptTransport> rptMBEDTLS::lower_or_throw()
{
    object<rptTransport> lower;
    {
        global_lock l;
        lower = m_lower;
    }
    // Called for its throw on an empty handle; the result is not used.
    lower.get();
    return lower;
}

void rptMBEDTLS::no_delay()
{
    try {
        lower_or_throw()->no_delay();
    } catch (...) {
    }
}

int64_t rptMBEDTLS::last_received()
{
    return lower_or_throw()->last_received();
}

void rptMBEDTLS::ioctl(const std::string &request, std::string &answer)
{
    lower_or_throw()->ioctl(request, answer);
}

bool rptMBEDTLS::handshake_done()
{
    global_lock l;
    return m_state == established || m_state == closed;
}

rptMBEDTLS::state_t rptMBEDTLS::state()
{
    global_lock l;
    return m_state;
}

namespace {

// Both ends of the filter: what it sends below collects as records, what it
// delivers above collects as plaintext. Touched only under the global lock.
class ssl_filter_sink : public rptTransportSink, public rptTransport {
public:
    explicit ssl_filter_sink(const std::string &tag) : m_tag(tag) {}

    const std::string &obj_tag() override { return m_tag; }
    void received(const netbuf &plaintext) override { incoming.append(plaintext); }
    void broken() override { broken_flag = 1; }
    void queue_empty() override {}

    void send(const netbuf &records) override { outgoing.append(records); }
    void disconnect() override {}
    void set_sink(object<rptTransportSink>) override {}
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string &, std::string &) override {}

    int32_t broken_flag = 0;
    netbuf outgoing;
    netbuf incoming;

private:
    std::string m_tag;
};

class ssl_filter : public SSLFilter {
public:
    ssl_filter(object<ssl_filter_sink> end, object<rptMBEDTLS> tls) : m_end(end), m_tls(tls) {}
    ~ssl_filter() override
    {
        try {
            m_tls->disconnect();
        } catch (...) {
        }
    }

    netbuf send(const netbuf &plaintext) override
    {
        global_lock l;
        check_error();
        m_tls->send(plaintext);
        check_error();
        return take(m_end->outgoing);
    }
    netbuf received(const netbuf &records) override
    {
        global_lock l;
        check_error();
        m_tls->received(records);
        // The session's received() swallows a TLS failure, so the flag set through broken() is
        // what reveals it here.
        check_error();
        // Returns plaintext only; records made in reply, such as handshake messages, stay in
        // outgoing until take_output() or the next send().
        return take(m_end->incoming);
    }
    netbuf take_output() override
    {
        global_lock l;
        return take(m_end->outgoing);
    }
    bool handshake_done() override { return m_tls->handshake_done(); }

private:
    void check_error()
    {
        if (m_end->broken_flag)
            throw exception::function("check_error");
    }
    static netbuf take(netbuf &from)
    {
        netbuf out;
        out.swap(from);
        return out;
    }

    object<ssl_filter_sink> m_end;
    object<rptMBEDTLS> m_tls;
};

} // namespace

object<SSLFilter> mbedtls_create_filter(object<mbedtls_ctx> context, bool server, const std::string &tag)
{
    object<ssl_filter_sink> end(new ssl_filter_sink(tag));
    object<rptMBEDTLS> tls(new rptMBEDTLS(object<rptTransportSink>(end), context, server));
    object<SSLFilter> filter(new ssl_filter(end, tls));
    // Started last, when the filter already holds the session: if start() throws, the filter's
    // destructor disconnects it. A client hello lands in the outgoing buffer of end.
    tls->start(object<rptTransport>(end));
    return filter;
}

} // namespace mirn
