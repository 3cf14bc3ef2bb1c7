/*
 * Puts a TLS session between a raw transport and its user by driving mbedTLS through memory
 * buffers. A connect sink wraps the caller's; when the raw link is up it creates a session, makes
 * it the link's sink and starts the handshake with an empty arrival. From then on pump moves data
 * both ways on the transport's executor: incoming records are decrypted for the user, plaintext is
 * encrypted and sent. With a separate handshake executor the handshake runs there first, and a
 * handover in steps brings the session back without losing or reordering bytes. The caller sink is
 * replaced by the user sink once connected, and which of them is set tells the session's stage.
 */
#include "ssl_session.h"

#include "mbedtls_engine.h"

#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/data/crypto_random.h>

#include <mbedtls/ecp.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_internal.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <vector>

namespace mirn {

// In the table of this library "!aNULL" and "!SSLv2" match nothing, while "!SSLv3" takes out each
// suite whose name ends in -SHA or -MD5. What remains is 24 AES suites with GCM, SHA256 or SHA384,
// strongest first.
const char *const openssl_ciphers_default = "HIGH:MEDIUM:!aNULL:!eNULL:!SSLv2:!SSLv3:@STRENGTH";

namespace {

class c_ssl_session;

} // namespace

// The unnamed namespace is closed around this because a specialization has to stand in a namespace
// that encloses its template. The class is declared ahead so that it can be named here, before its
// definition uses it.
template <>
const char *fmt_dbg_class_name<c_ssl_session>()
{
    return "MBEDSSL";
}

namespace {

bool copy_obj_tag()
{
    return mirn_rpt_flag_2018_11_12_copy_obj_tag_string && mirn_rpt_flag_2018_11_12_copy_obj_tag_string();
}

// The session error text; certificate failures carry the host name and
// every verification detail.
[[noreturn]] void raise_session_error(const char *call, int code, mbedtls_ssl_context *ssl)
{
    exception e;
    init_mbedtls_exception(e, call, code);
    if (code == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && ssl) {
        std::string text = e.description();
        if (ssl->hostname && ssl->hostname[0])
            text += std::string("; hostname=") + ssl->hostname;
        // Zero-filled, so the text below is a valid, possibly empty, string even if mbedTLS writes
        // nothing.
        std::vector<char> info(16384, 0);
        mbedtls_x509_crt_verify_info(info.data(), info.size(), "", mbedtls_ssl_get_verify_result(ssl));
        const std::string details(info.data());
        size_t start = 0;
        // Joins the lines into the one-line error text: "a\nb\n" adds "; a; b". Empty lines are
        // skipped, and a last line without a newline still counts.
        while (start < details.size()) {
            size_t end = details.find('\n', start);
            if (end == std::string::npos)
                end = details.size();
            if (end > start)
                text += "; " + details.substr(start, end - start);
            start = end + 1;
        }
        e = exception(text);
    }
    throw e;
}

void log_cert_lines(const fmt_dbg &log, const char *label, const mbedtls_x509_crt *crt)
{
    // An mbedTLS certificate object that was initialised but never filled has a raw length of 0;
    // there is nothing to print for it.
    if (!crt || crt->raw.len == 0)
        return;
    std::vector<char> buffer(16384, 0);
    if (mbedtls_x509_crt_info(buffer.data(), buffer.size(), "", crt) < 0)
        return;
    const std::string text(buffer.data());
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        log.fmt_verbose("(%1%) %2%", std::string(label), text.substr(start, end - start));
        start = end + 1;
    }
}

// The handshake-executor record: present only while the handshake runs off
// the transport's executor.
struct handshake_record {
    explicit handshake_record(const executor &underlying) : queue(underlying) {}
    qexecutor queue;
    // Set by arrival_task when the handshake is over. Arrival tasks still queued then just append
    // their bytes for the handover and leave m_ssl alone.
    std::atomic<bool> finished{false};
    // Once set, later arrival tasks drop their data, so a broken handshake is not continued and
    // its failure is posted once.
    std::atomic<bool> failed{false};
    bool buffer_arrivals = false; // transport executor only
    netbuf arrivals;              // transport executor only
};

class c_ssl_session : public i_netmt_transport, public i_netmt_sink {
public:
    c_ssl_session(const refc_obj<i_netmt_transport> &raw, const refc_obj<i_netmt_connect_sink> &caller,
                  const refc_obj<i_ssl_context> &context, const executor &handshake_executor,
                  const std::string &caller_tag)
        : m_raw(raw), m_caller(caller), m_context(context), m_tag(fmt_dbg_class_seq<c_ssl_session>(caller_tag).tag())
    {
        // Comes before anything else touches the context, so that the destructor can free it even
        // when setup() fails or never runs.
        mbedtls_ssl_init(&m_ssl);
        // An executor value without a function means no separate handshake; m_hs then stays empty
        // and pump does the handshake itself.
        if (handshake_executor.execute)
            m_hs = std::make_unique<handshake_record>(handshake_executor);
    }
    // Runs before the members are destroyed, so the configuration that m_ssl points to is still
    // held by m_context.
    ~c_ssl_session() override { mbedtls_ssl_free(&m_ssl); }

    // Set-up inside connected(); failures are thrown to the connector.
    void setup()
    {
        c_ssl_context_mbedtls *ctx = c_ssl_context_mbedtls::cast(m_context);
        int rc = mbedtls_ssl_setup(&m_ssl, ctx->conf());
        if (rc != 0)
            raise_session_error("mbedtls_ssl_setup", rc, &m_ssl);
        // mbedTLS keeps the plain `this` pointer for its callbacks; it stays valid because the
        // context is a member of this object. No timeout variant is given, so reads go through
        // bio_recv.
        mbedtls_ssl_set_bio(&m_ssl, this, &c_ssl_session::bio_send, &c_ssl_session::bio_recv, nullptr);
        if (!ctx->host.empty()) {
            rc = mbedtls_ssl_set_hostname(&m_ssl, ctx->host.c_str());
            if (rc != 0)
                raise_session_error("mbedtls_ssl_set_hostname", rc, &m_ssl);
        }
    }

    // --- transport side ---
    void ioctl(const std::string &request, std::string &answer) override { m_raw->ioctl(request, answer); }
    // Takes over the caller's data and token and does the work in a task on the transport's
    // executor, because m_out_plain and m_ssl are not locked. The task holds a handle on the
    // session, which keeps it alive until the task has run.
    void send(netbuf &data, netmt_packet_handled &token) override
    {
        struct task {
            refc_obj<c_ssl_session> self;
            netbuf data;
            netmt_packet_handled token;
            void run()
            {
                // Checked when the task runs, not when it is posted: if the session failed in
                // between, the plaintext is dropped.
                if (self->user_attached()) {
                    self->m_out_plain.append_move(data);
                    self->pump(token);
                }
            }
        };
        auto *t = new task{refc_obj<c_ssl_session>(this), netbuf(), netmt_packet_handled()};
        t->data.swap(data);
        t->token.adopt(token);
        m_raw->get_executor().post(runnable_f<task>::of(t));
    }
    void disconnect() override { m_raw->disconnect(); }
    executor get_executor() override { return m_raw->get_executor(); }

    // --- sink side ---
    const std::string &obj_tag() override
    {
        if (copy_obj_tag())
            return m_tag;
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_user ? m_user->obj_tag() : g_empty_string;
    }

    // Delivers a failure to at most one receiver and once. The handle is taken out under the lock,
    // so a second failure, such as the one a disconnect may bring, finds nobody left to tell.
    void error(const exception &e) override
    {
        refc_obj<i_netmt_sink> user;
        refc_obj<i_netmt_connect_sink> caller;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_user)
                user = std::move(m_user);
            else
                caller = std::move(m_caller);
        }
        // The call is made after the lock is released, because the receiver may call back into
        // methods that take m_mutex, such as obj_tag(), and the mutex is not recursive.
        try {
            if (user)
                user->error(e);
            else if (caller)
                caller->failed(e);
        } catch (...) {
        }
    }

    void received(netbuf &data, netmt_packet_handled &token) override
    {
        // While m_hs is set, incoming records belong to the handshake queue; this executor must
        // not touch m_in_records or m_ssl.
        if (m_hs) {
            if (!caller_attached())
                return;
            // The handover has begun: a new task on the handshake queue would come too late, so
            // the bytes wait here until handover_phase2 appends them.
            if (m_hs->buffer_arrivals) {
                m_hs->arrivals.append_move(data);
                return;
            }
            struct arrival {
                refc_obj<c_ssl_session> self;
                netbuf data;
                netmt_packet_handled token;
                void run() { self->arrival_task(data, token); }
            };
            auto *a = new arrival{refc_obj<c_ssl_session>(this), netbuf(), netmt_packet_handled()};
            a->data.swap(data);
            a->token.adopt(token);
            m_hs->queue.post(runnable_f<arrival>::of(a));
            return;
        }
        // Neither sink is left once a failure has been reported, and late data is ignored. Empty
        // data is let through, since connected() uses it to start the handshake.
        if (!caller_attached() && !user_attached())
            return;
        m_in_records.append_move(data);
        pump(token);
    }

    void queue_empty() override
    {
        // Without a user, that is during the handshake or after a failure, the notice is dropped.
        refc_obj<i_netmt_sink> user = user_sink();
        if (user) {
            try {
                user->queue_empty();
            } catch (...) {
            }
        }
    }

private:
    // Takes in every byte at once, so mbedTLS never has to wait for the link while writing. The
    // records stay in m_out_records until send_records passes them on.
    static int bio_send(void *arg, const unsigned char *data, size_t length)
    {
        auto *self = static_cast<c_ssl_session *>(arg);
        self->m_out_records.append(reinterpret_cast<const char *>(data), int(length));
        return int(length);
    }
    static int bio_recv(void *arg, unsigned char *data, size_t length)
    {
        auto *self = static_cast<c_ssl_session *>(arg);
        const int have = self->m_in_records.size();
        // Reports "no data yet" rather than 0, which mbedTLS would take for the end of the
        // connection. The interrupted step is repeated when more records arrive.
        if (have == 0)
            return MBEDTLS_ERR_SSL_WANT_READ;
        // The limit is applied before the cast, so that a large size_t cannot turn into a negative
        // int. With 5 bytes held and 3 asked for, n is 3 and 2 bytes stay for the next call.
        const int n = std::min(have, int(std::min<size_t>(length, 1 << 30)));
        self->m_in_records.take_front(reinterpret_cast<char *>(data), n);
        return n;
    }

    bool caller_attached()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return bool(m_caller);
    }
    bool user_attached()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return bool(m_user);
    }
    refc_obj<i_netmt_sink> user_sink()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_user;
    }

    // Handshake steps until the handshake waits for input (false) or is over
    // (true).
    bool handshake_steps()
    {
        for (;;) {
            if (m_ssl.state == MBEDTLS_SSL_HANDSHAKE_OVER)
                return true;
            // Single steps are used instead of one handshake call so that the state change just
            // after the server's key exchange can be seen.
            const int before = m_ssl.state;
            const int rc = mbedtls_ssl_handshake_step(&m_ssl);
            // The key exchange sizes are noted here because mbedTLS frees its handshake data when
            // the handshake ends, before log_handshake runs. If the suite uses neither exchange,
            // both fields keep their empty values.
            if (before == MBEDTLS_SSL_SERVER_KEY_EXCHANGE && m_ssl.state != before) {
                if (size_t len = dhm_ctx_len(&m_ssl))
                    m_dhm_len = uint32_t(len);
                if (int grp = ecdh_ctx_grp_id(&m_ssl))
                    m_curve = mbedtls_ecp_curve_info_from_grp_id(mbedtls_ecp_group_id(grp));
            }
            // Waiting for input is no failure. Records written so far, such as the first hello,
            // are still in m_out_records, and the caller of this method has to send them.
            if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE)
                return false;
            if (rc != 0)
                raise_session_error("mbedtls_ssl_handshake_step", rc, &m_ssl);
        }
    }

    void log_handshake()
    {
        const fmt_dbg log("mbedTLS connection", true, &m_tag);
        // m_dhm_len is in bytes and is logged in bits: 256 is shown as 2048.
        log.fmt_verbose("endpoint=%1% version=%2% ciphersuite=%3%%4%%5%%6%", int(m_ssl.conf->endpoint),
                        std::string(mbedtls_ssl_get_version(&m_ssl)), std::string(mbedtls_ssl_get_ciphersuite(&m_ssl)),
                        m_dhm_len ? " dhm=" + std::to_string(m_dhm_len * 8) : std::string(),
                        std::string(m_curve ? " ecdh=" : ""), std::string(m_curve ? m_curve->name : ""));
        mbedtls_x509_crt *cert = nullptr;
        mbedtls_pk_context *key = nullptr;
        for (mbedtls_ssl_key_cert *item = m_ssl.conf->key_cert; item;) {
            item = next(item, cert, key);
            for (const mbedtls_x509_crt *c = cert; c; c = c->next)
                log_cert_lines(log, "own_cert", c);
        }
        log_cert_lines(log, "peer_cert", mbedtls_ssl_get_peer_cert(&m_ssl));
    }

    void report_connected()
    {
        // Taking the caller out makes this a one-time step and ends the handshake stage, since
        // pump_steps tests caller_attached(). Its connected() runs without the lock, so it may use
        // the new transport at once.
        refc_obj<i_netmt_connect_sink> caller;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            caller = std::move(m_caller);
        }
        if (!caller)
            return;
        refc_obj<i_netmt_sink> out;
        try {
            caller->connected(refc_obj<i_netmt_transport>(this), out);
        } catch (...) {
        }
        // If the caller threw or gave no sink, m_user stays empty, and later plaintext and
        // arrivals are dropped.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_user = out;
    }

    void send_records(netmt_packet_handled &token)
    {
        netbuf records;
        // Leaves m_out_records empty for the next records before the transport is called.
        records.swap(m_out_records);
        // The transport gets a token of its own, made from the caller's, because one pump may send
        // several times with the same token.
        netmt_packet_handled t(token);
        m_raw->send(records, t);
    }

    void fail_and_disconnect(const exception &e)
    {
        // The error goes first, so that the receiver hears the real cause and not a follow-up of
        // the disconnect. Each call has its own guard: a throw from the first must not prevent the
        // second.
        try {
            error(e);
        } catch (...) {
        }
        try {
            disconnect();
        } catch (...) {
        }
    }

    // The one place where failures of the session's work end up: anything thrown is reported to
    // the sink and closes the link. Must run on the transport's executor.
    void pump(netmt_packet_handled &token)
    {
        try {
            pump_steps(token);
        } catch (const exception &e) {
            fail_and_disconnect(e);
        } catch (...) {
            fail_and_disconnect(exception::function("run"));
        }
    }

    void pump_steps(netmt_packet_handled &token)
    {
        // Runs the first stage that has work and starts over: handshake, encrypt, send, read. For
        // a new client the first round writes the hello and sends it; the second finds the
        // handshake still waiting, nothing to send and no user, and returns.
        for (;;) {
            if (caller_attached() && !m_hs) {
                if (handshake_steps()) {
                    log_handshake();
                    report_connected();
                    continue;
                }
            }
            if (!m_out_plain.empty() && user_attached()) {
                while (!m_out_plain.empty()) {
                    const char *data = nullptr;
                    int length = 0;
                    m_out_plain.front(data, length, 1);
                    // mbedTLS may take less than it is offered, so just the accepted bytes are
                    // erased. With a record limit of 16384, a piece of 20000 bytes goes in two
                    // calls, 16384 and 3616.
                    const int rc = mbedtls_ssl_write(&m_ssl, reinterpret_cast<const unsigned char *>(data),
                                                     size_t(length));
                    if (rc < 1)
                        raise_session_error("mbedtls_ssl_write", rc, &m_ssl);
                    m_out_plain.erase_front(rc);
                }
                continue;
            }
            if (!m_out_records.empty()) {
                send_records(token);
                continue;
            }
            // A handle of its own keeps the user alive during its received() call, even if error()
            // clears m_user meanwhile.
            refc_obj<i_netmt_sink> user = user_sink();
            if (!user)
                return;
            netbuf plain;
            int rc = 0;
            for (;;) {
                // Bytes already decrypted plus records not yet read: an upper estimate of the
                // plaintext to come, as decryption does not make data longer.
                const size_t readable = mbedtls_ssl_get_bytes_avail(&m_ssl) + size_t(m_in_records.size());
                unsigned char scratch[128];
                if (readable) {
                    // Kept between 128 and 16384: 40 readable bytes ask for 128, 50000 ask for
                    // 16384, and the loop fetches the rest.
                    const int want = int(std::max<size_t>(std::min<size_t>(readable, 16384), 128));
                    char *space = plain.allocate_back(want);
                    rc = mbedtls_ssl_read(&m_ssl, reinterpret_cast<unsigned char *>(space), size_t(want));
                    // Gives back the unused space. If 100 of 128 bytes were filled, 28 are
                    // removed; on a negative result all 128 go, so `plain` holds nothing but real
                    // data.
                    plain.erase_back(want - std::max(rc, 0));
                } else {
                    // Even with no bytes in sight the read is made for its result code; the small
                    // stack buffer saves an allocation for it.
                    rc = mbedtls_ssl_read(&m_ssl, scratch, sizeof scratch);
                    if (rc > 0)
                        plain.append(reinterpret_cast<const char *>(scratch), rc);
                }
                if (rc < 1)
                    break;
            }
            // Plaintext is delivered before the final result code is examined, so data that came
            // just ahead of a close or an error still reaches the user.
            const bool got = !plain.empty();
            if (got) {
                netmt_packet_handled t(token);
                try {
                    user->received(plain, t);
                } catch (...) {
                }
            }
            // A clean close (close-notify, or 0 from older libraries) is not
            // a protocol failure.
            if (rc == 0 || rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY)
                throw exception("SSL connection closed");
            if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE)
                raise_session_error("mbedtls_ssl_read", rc, &m_ssl);
            // After a delivery another round runs, which also sends records that the reads may
            // have produced.
            if (!got)
                return;
        }
    }

    // --- handshake on its own executor ---
    void arrival_task(netbuf &data, netmt_packet_handled &token)
    {
        // Runs on the handshake queue, which alone uses m_ssl and the record buffers until the
        // handover.
        if (m_hs->failed)
            return;
        // Bytes are kept even when the handshake is already finished: they can be application
        // records, and pump decrypts them after the handover.
        m_in_records.append_move(data);
        if (m_hs->finished)
            return;
        try {
            for (;;) {
                const bool done = handshake_steps();
                // Sent before `done` is looked at, because the last step may have written the
                // closing handshake message that the peer waits for.
                if (!m_out_records.empty())
                    send_records(token);
                if (!done)
                    return;
                m_hs->finished = true;
                refc_obj<c_ssl_session> self(this);
                m_raw->get_executor().post([self] { self->handover_phase0(); });
                return;
            }
        } catch (const exception &e) {
            m_hs->failed = true;
            refc_obj<c_ssl_session> self(this);
            // The task runs after this handler has ended, so it needs a copy and not the
            // reference.
            exception copy(e);
            m_raw->get_executor().post([self, copy] { self->fail_and_disconnect(copy); });
        } catch (...) {
            m_hs->failed = true;
            refc_obj<c_ssl_session> self(this);
            m_raw->get_executor().post([self] { self->fail_and_disconnect(exception::function("run")); });
        }
    }

    void handover_phase0()
    {
        if (!caller_attached())
            return;
        // From here on new arrivals stay on this executor, while older ones may still sit in the
        // handshake queue. The task posted next runs behind those, so phase 2 finds their bytes in
        // m_in_records. If B is still queued when C arrives now, phase 2 puts C behind B.
        m_hs->buffer_arrivals = true;
        refc_obj<c_ssl_session> self(this);
        // After every earlier arrival task, back to the transport's executor.
        m_hs->queue.post([self] { self->m_raw->get_executor().post([self] { self->handover_phase2(); }); });
    }

    void handover_phase2()
    {
        if (!caller_attached())
            return;
        // Has to come before m_hs is given up, and behind the bytes of the queued tasks, or
        // records would be lost or out of order.
        m_in_records.append_move(m_hs->arrivals);
        // The record's queue may still be finishing the task that posted
        // this one, so it lives on with the session.
        m_hs_done_keep.reset(m_hs.release());
        try {
            log_handshake();
        } catch (...) {
        }
        // Once m_hs is empty, received() and pump take the direct path. The user is attached
        // first, so that the pump below can deliver records that came early; no later arrival may
        // come to trigger it.
        report_connected();
        netmt_packet_handled none;
        pump(none);
    }

    refc_obj<i_netmt_transport> m_raw;
    std::mutex m_mutex; // guards m_caller and m_user
    // Set until the outcome of the handshake is known; m_user takes its place afterwards. When
    // neither is set, the session has no one left to report to.
    refc_obj<i_netmt_connect_sink> m_caller;
    refc_obj<i_netmt_sink> m_user;
    // mbedTLS refers to the configuration without copying it, so this handle must last as long as
    // m_ssl.
    refc_obj<i_ssl_context> m_context;
    // In order: records to send, records not yet read by mbedTLS, and plaintext not yet encrypted.
    // None is locked; one executor at a time uses them.
    netbuf m_out_records, m_in_records, m_out_plain;
    mbedtls_ssl_context m_ssl;
    uint32_t m_dhm_len = 0;
    const mbedtls_ecp_curve_info *m_curve = nullptr;
    std::unique_ptr<handshake_record> m_hs;
    std::shared_ptr<handshake_record> m_hs_done_keep;
    std::string m_tag;
};

class c_ssl_session_connect : public i_netmt_connect_sink {
public:
    // The tag is copied now, because the caller handle is given away as soon as an outcome
    // arrives.
    c_ssl_session_connect(const refc_obj<i_netmt_connect_sink> &caller, const refc_obj<i_ssl_context> &context,
                          const executor &handshake_executor)
        : m_caller(caller), m_context(context), m_executor(handshake_executor),
          m_tag(caller ? caller->obj_tag() : std::string())
    {
    }

    void failed(const exception &e) override
    {
        // Whichever of failed() and connected() comes first takes the caller, so it gets one
        // outcome.
        refc_obj<i_netmt_connect_sink> caller = take_caller();
        if (caller)
            caller->failed(e);
    }

    const std::string &obj_tag() override
    {
        if (copy_obj_tag())
            return m_tag;
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_caller ? m_caller->obj_tag() : g_empty_string;
    }

    void connected(const refc_obj<i_netmt_transport> &transport, refc_obj<i_netmt_sink> &sink_out) override
    {
        refc_obj<i_netmt_connect_sink> caller = take_caller();
        refc_obj<i_ssl_context> context;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            context = std::move(m_context);
        }
        // Without a caller, or when an outcome was already delivered, there is nobody to connect
        // for.
        if (!caller)
            throw exception::function("connected");
        refc_obj<c_ssl_session> session(new c_ssl_session(transport, caller, context, m_executor, m_tag));
        try {
            session->setup();
        } catch (const exception &e) {
            // Connectors drop what connected() throws; the caller must
            // still hear its one outcome, and the raw link has no user.
            session->error(e);
            // Guarded on its own, so that a throwing disconnect does not replace the set-up
            // failure that is rethrown below.
            try {
                transport->disconnect();
            } catch (...) {
            }
            throw;
        }
        // Set before the handshake starts; the link then has its sink even if the first step
        // fails.
        sink_out = refc_obj<i_netmt_sink>(session.get());
        netbuf empty;
        netmt_packet_handled none;
        // A TLS client speaks first, so an empty arrival gets the handshake going without waiting
        // for data.
        session->received(empty, none);
    }

private:
    refc_obj<i_netmt_connect_sink> take_caller()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::move(m_caller);
    }

    std::mutex m_mutex;
    refc_obj<i_netmt_connect_sink> m_caller;
    refc_obj<i_ssl_context> m_context;
    executor m_executor;
    std::string m_tag;
};

} // namespace

c_ssl_context_mbedtls::c_ssl_context_mbedtls() : m_conf(new mbedtls_ssl_config)
{
    // Makes the structure valid for the destructor's free, even if init() throws.
    mbedtls_ssl_config_init(m_conf);
}

c_ssl_context_mbedtls::~c_ssl_context_mbedtls()
{
    mbedtls_ssl_config_free(m_conf);
    delete m_conf;
}

void c_ssl_context_mbedtls::init(const ssl_configuration_common &settings, int authmode, int endpoint)
{
    // A refused default would leave a half-made configuration that every
    // session later trips over; say so here.
    const int rc = mbedtls_ssl_config_defaults(m_conf, endpoint, MBEDTLS_SSL_TRANSPORT_STREAM,
                                               MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) {
        exception e;
        init_mbedtls_exception(e, "mbedtls_ssl_config_defaults", rc);
        exception thrown = exception::function("init");
        thrown.stream() << " " << e.description();
        throw thrown;
    }
    // A null pointer gives an empty string whatever the length says.
    m_ciphers.assign(settings.ciphers ? settings.ciphers : "", settings.ciphers ? settings.ciphers_length : 0);
    mbedtls_openssl_ciphers(m_suites, m_ciphers.c_str());
    mbedtls_ssl_conf_authmode(m_conf, authmode);
    // mbedTLS stores the pointer and not the numbers, so the list has to be a member that lives as
    // long as the configuration.
    mbedtls_ssl_conf_ciphersuites(m_conf, m_suites);
    mbedtls_ssl_conf_endpoint(m_conf, endpoint);
    // Minor numbers 0 to 3 stand for SSL 3.0, TLS 1.0, 1.1 and 1.2; a setting above 2 becomes 3.
    const int minor = settings.min_version <= 2 ? int(settings.min_version) : 3;
    mbedtls_ssl_conf_min_version(m_conf, MBEDTLS_SSL_MAJOR_VERSION_3, minor);
    // mbedTLS has no random source by default, and the handshake needs one.
    mbedtls_ssl_conf_rng(m_conf, &xstd::rnd_f, nullptr);
}

c_ssl_context_mbedtls *c_ssl_context_mbedtls::cast(const refc_obj<i_ssl_context> &context)
{
    return context->get_internal();
}

refc_obj<i_ssl_context> create_ssl_context_client_with_no_certificate_checking(const ssl_configuration_common &settings)
{
    refc_obj<c_ssl_context_mbedtls> context(new c_ssl_context_mbedtls);
    context->init(settings, MBEDTLS_SSL_VERIFY_NONE, MBEDTLS_SSL_IS_CLIENT);
    return refc_obj<i_ssl_context>(context.get());
}

// The returned sink is to be given to a connector in place of `sink`, which then hears of the
// connection when the TLS handshake is over, not when the raw link is up.
refc_obj<i_netmt_connect_sink> start_ssl_session(const refc_obj<i_netmt_connect_sink> &sink,
                                                 const refc_obj<i_ssl_context> &context,
                                                 const ssl_session_options &options)
{
    return refc_obj<i_netmt_connect_sink>(new c_ssl_session_connect(sink, context, options.handshake_executor));
}

} // namespace mirn
