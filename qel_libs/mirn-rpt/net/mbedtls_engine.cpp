/*
 * Wraps Mbed TLS so that one connection can be configured, handshaken, read, written and closed
 * through callbacks its owner installs. Certificate and key holders parse first. The context
 * stores their addresses in its configuration and keeps references to them, and a session then
 * drives that context's state. handshake() comes first, since it ties the configuration to the
 * connection state. A call that returns false is repeated when the callbacks can make progress,
 * because position is kept in the Mbed TLS state and in the session's pending buffer. Fatal
 * results become logged exceptions through make_ssl_exception().
 */
#include "mbedtls_engine.h"

#include "ssl_ciphers.h"

#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/init_hooks.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/crypto_random.h>

#include <mbedtls/dhm.h>
#include <mbedtls/ecdh.h>
#include <mbedtls/error.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/ssl_internal.h>
#include <mbedtls/version.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <vector>

namespace mirn {

// Supplies the class name that fmt_dbg_class_seq uses when the session constructor builds its tag.
template <>
const char *fmt_dbg_class_name<mbedtls>()
{
    return "MBEDTLS";
}

namespace {

// Shared by messages with no session tag; session messages build their own fmt_dbg around m_tag.
const fmt_dbg g_log("mbedTLS");

// SHA-1 and RIPEMD-160 stay allowed and RSA 1024 suffices: relays and peers
// in the field still present such chains.
const mbedtls_x509_crt_profile g_profile = {
    0x1F8,      // SHA-1, SHA-224, SHA-256, SHA-384, SHA-512, RIPEMD-160
    0x0FFFFFFF, // every public-key type
    0x0FFFFFFF, // every curve
    1024,
};

// Mbed TLS error codes are negative, so the sign is flipped before printing: -9984 becomes
// "-0x2700". The longest result, "-0x" plus eight digits and the terminator, takes 12 of the 16
// bytes.
std::string hex_code(int code)
{
    char text[16];
    std::snprintf(text, sizeof text, "-0x%x", unsigned(-code));
    return text;
}

// The buffer starts zeroed, so an Mbed TLS build without error texts yields an empty string.
// Callers test for that and fall back on the number or leave the text out.
std::string strerror_text(int code, size_t size)
{
    std::vector<char> buffer(size, 0);
    mbedtls_strerror(code, buffer.data(), buffer.size());
    return std::string(buffer.data());
}

void log_banner_once()
{
    // Contexts may be created on several threads; call_once lets one of them log while the others
    // wait for it.
    static std::once_flag once;
    std::call_once(once, [] {
        char version[32] = {0};
        mbedtls_version_get_string(version);
        g_log.fmt_verbose("using mbed TLS %1% licensed under the Apache License, Version 2.0 "
                          "(https://www.apache.org/licenses/LICENSE-2.0).",
                          std::string(version));
    });
}

// Logs a certificate's description line by line under a label.
void log_cert(const fmt_dbg &log, const char *label, const mbedtls_x509_crt *crt, size_t size)
{
    // A holder that has parsed nothing has a zeroed structure, so raw.len is 0 and there is
    // nothing to describe. The null test covers a peer that sent no certificate.
    if (!crt || crt->raw.len == 0)
        return;
    std::vector<char> buffer(size, 0);
    if (mbedtls_x509_crt_info(buffer.data(), buffer.size(), "", crt) < 0)
        return;
    std::string text(buffer.data());
    size_t start = 0;
    // Splits at newlines, and a last line without one still counts. For "a\nb\n" the pieces start
    // at 0 and 2, then start reaches 4, the size, and the loop ends without an empty line.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        log.fmt_verbose("(%1%) %2%", std::string(label), text.substr(start, end - start));
        start = end + 1;
    }
}

// "Error in 'parse'" with the library's reason, never the input.
exception parse_error(const char *call, int code)
{
    // The library's reason is formatted by init_mbedtls_exception() in a temporary, and only its
    // description is appended to the "parse" exception.
    exception reason;
    init_mbedtls_exception(reason, call, code);
    exception e = exception::function("parse");
    e.stream() << " " << reason.description();
    return e;
}

} // namespace

// Does nothing and ignores its argument: the banner and the suite list are set up on first use.
void init_ssl(bool) {}

const int *mbedtls_default_ciphersuites()
{
    // Static storage is required, because mbedtls_ssl_conf_ciphersuites() keeps the pointer and
    // does not copy the list. Contexts share this one array, so it must not change after it is
    // filled.
    static int list[openssl_cipher_list_size];
    static std::once_flag once;
    std::call_once(once, [] { mbedtls_openssl_ciphers(list, "HIGH:MEDIUM:!aNULL:!eNULL:!SSLv2:!RC4:!MD5:@STRENGTH"); });
    return list;
}

const std::string &ffdhe2048_pem()
{
    static const std::string pem = [] {
        static const unsigned char p[] = MBEDTLS_DHM_RFC7919_FFDHE2048_P_BIN;
        // The DER lengths below are written out by hand for a 256-byte prime. The sequence holds
        // 264 bytes (0x0108): 4 for the prime's header, 257 for the zero and the prime, and 3 for
        // the base.
        static_assert(sizeof p == 256);
        // DHParameter ::= SEQUENCE { prime INTEGER, base INTEGER (2) }; the
        // prime's top bit is set, so its INTEGER takes a leading zero.
        std::string der = {'\x30', '\x82', '\x01', '\x08', '\x02', '\x82', '\x01', '\x01', '\x00'};
        der.append(reinterpret_cast<const char *>(p), sizeof p);
        der += std::string{'\x02', '\x01', '\x02'};
        const std::string b64 = xstd::encode_base64(der.data(), der.size()).to_string();
        std::string out = "-----BEGIN DH PARAMETERS-----\n";
        // PEM bodies use lines of 64 characters. The 268 DER bytes give 360 characters: five full
        // lines and one of 40.
        for (size_t i = 0; i < b64.size(); i += 64)
            out += b64.substr(i, 64) + "\n";
        return out + "-----END DH PARAMETERS-----\n";
    }();
    return pem;
}

void init_mbedtls_exception(exception &e, const char *name, int code)
{
    // Falls back on the hexadecimal code only when the library has no text, so the message always
    // carries a reason.
    std::string text = strerror_text(code, 1024);
    e = exception(std::string("error from '") + name + "': " + (text.empty() ? hex_code(code) : text));
}

void make_ssl_exception(exception &e, const char *name, int code, mbedtls_ctx *context)
{
    std::string text = "SSL exception " + hex_code(code) + ", caused by '" + name + "'";
    // The context may be null; the host name and the verification details are then left out.
    mbedtls_ssl_context *ssl = context ? context->ssl() : nullptr;
    if (ssl && ssl->hostname && ssl->hostname[0])
        text += std::string(", hostname=[") + ssl->hostname + "]";
    const std::string library = strerror_text(code, 8192);
    if (!library.empty())
        text += ": " + library;
    // The error code says only that verification failed; the reasons are flags kept in the
    // connection state. Mbed TLS prints one reason per line, and the newlines become semicolons so
    // that the message stays on a single log line.
    if (code == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && ssl) {
        std::vector<char> info(8192, 0);
        mbedtls_x509_crt_verify_info(info.data(), info.size(), "", mbedtls_ssl_get_verify_result(ssl));
        std::string details(info.data());
        for (char &c : details)
            if (c == '\n')
                c = ';';
        if (!details.empty())
            text += " (" + details + ")";
    }
    g_log.fmt_verbose("%1%", text);
    e = exception(text);
}

// Returns the following item and hands out the current one's pointers, so a loop can feed the
// result back in until it is null. A null item also sets both outputs to null. The pointers stay
// owned by the configuration's holders.
mbedtls_ssl_key_cert *next(mbedtls_ssl_key_cert *item, mbedtls_x509_crt *&cert, mbedtls_pk_context *&key)
{
    cert = item ? item->cert : nullptr;
    key = item ? item->key : nullptr;
    return item ? item->next : nullptr;
}

size_t dhm_ctx_len(mbedtls_ssl_context *ssl)
{
    // The handshake structure exists only from set-up until the handshake completes, so a later
    // call gives 0. That is why handshake() keeps its own copy in dhm_len.
    if (!ssl || !ssl->handshake)
        return 0;
    return ssl->handshake->dhm_ctx.len;
}

int ecdh_ctx_grp_id(mbedtls_ssl_context *ssl)
{
    // The group id sits in different places in the two ECDH context layouts, so the build option
    // picks the field.
    if (!ssl || !ssl->handshake)
        return 0;
#if defined(MBEDTLS_ECDH_LEGACY_CONTEXT)
    return int(ssl->handshake->ecdh_ctx.grp.id);
#else
    return int(ssl->handshake->ecdh_ctx.grp_id);
#endif
}

// --- certificate and key holders ---

mbedtls_x509::mbedtls_x509() : m_crt(new mbedtls_x509_crt)
{
    // Zeroing gives the empty chain that parsing appends to and that log_cert() recognises by its
    // zero length.
    std::memset(m_crt, 0, sizeof *m_crt);
}

mbedtls_x509::~mbedtls_x509()
{
    if (m_parsed)
        mbedtls_x509_crt_free(m_crt);
    delete m_crt;
}

void mbedtls_x509::parse(const std::string &text)
{
    // The terminating zero is part of the input: Mbed TLS needs it to tell PEM.
    const int rc = mbedtls_x509_crt_parse(m_crt, reinterpret_cast<const unsigned char *>(text.c_str()),
                                          text.size() + 1);
    if (rc != 0) {
        throw parse_error("mbedtls_x509_crt_parse", rc);
    }
    m_parsed = true;
}

mbedtls_rsa::mbedtls_rsa() : m_pk(new mbedtls_pk_context)
{
    // Must run before parse() or the destructor touches the context, because both read its fields.
    mbedtls_pk_init(m_pk);
}

mbedtls_rsa::~mbedtls_rsa()
{
    // pk_free of a never-parsed context is harmless; the flag records intent.
    mbedtls_pk_free(m_pk);
    delete m_pk;
}

void mbedtls_rsa::parse(const std::string &key, const std::string &password)
{
    // The length includes the string's terminating zero, which Mbed TLS needs to recognise PEM. An
    // empty password is passed as null, meaning that none was given.
    const int rc = mbedtls_pk_parse_key(
        m_pk, reinterpret_cast<const unsigned char *>(key.c_str()), key.size() + 1,
        password.empty() ? nullptr : reinterpret_cast<const unsigned char *>(password.data()), password.size());
    if (rc != 0) {
        // The key text and password stay out of the message.
        throw parse_error("mbedtls_pk_parse_key", rc);
    }
    m_parsed = true;
}

// --- context ---

mbedtls_ctx::mbedtls_ctx() : m_conf(new mbedtls_ssl_config), m_ssl(new mbedtls_ssl_context)
{
    // Both structures are initialised before anything can fail, so the error path can free them.
    // The defaults are loaded for the server end; handshake() sets the real endpoint later.
    log_banner_once();
    mbedtls_ssl_config_init(m_conf);
    mbedtls_ssl_init(m_ssl);
    const int rc = mbedtls_ssl_config_defaults(m_conf, MBEDTLS_SSL_IS_SERVER, MBEDTLS_SSL_TRANSPORT_STREAM,
                                               MBEDTLS_SSL_PRESET_DEFAULT);
    if (rc != 0) {
        // A constructor that throws never runs its own destructor, so the raw pointers are
        // released here by hand.
        mbedtls_ssl_free(m_ssl);
        mbedtls_ssl_config_free(m_conf);
        delete m_ssl;
        delete m_conf;
        throw exception::fileline(__FILE__, __LINE__, "mbedtls_ctx");
    }
    // 2.28's default preset starts at TLS 1.2; the field still needs 1.0.
    mbedtls_ssl_conf_min_version(m_conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_1);
    mbedtls_ssl_conf_session_tickets(m_conf, MBEDTLS_SSL_SESSION_TICKETS_ENABLED);
    // The configuration keeps this address, which is why the profile is a namespace constant that
    // outlives the contexts using it.
    mbedtls_ssl_conf_cert_profile(m_conf, &g_profile);
    // Applies when this end is the client: a server offering a DH modulus shorter than 512 bits is
    // refused.
    mbedtls_ssl_conf_dhm_min_bitlen(m_conf, 512);
    // Set explicitly because the server defaults loaded above do not ask the peer for a
    // certificate.
    mbedtls_ssl_conf_authmode(m_conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    mbedtls_ssl_conf_rng(m_conf, &xstd::rnd_f, nullptr);
    mbedtls_ssl_conf_ciphersuites(m_conf, mbedtls_default_ciphersuites());
}

mbedtls_ctx::~mbedtls_ctx()
{
    // The connection state points into the configuration, so it goes first. The certificate and
    // key members are destroyed after this body, so the configuration's pointers to them stay
    // valid until it is freed.
    mbedtls_ssl_free(m_ssl);
    mbedtls_ssl_config_free(m_conf);
    delete m_ssl;
    delete m_conf;
}

void mbedtls_ctx::use_trusted_ca(const std::string &ca_text, const std::string &host)
{
    object<mbedtls_x509> ca(new mbedtls_x509);
    // Parsing comes before any change to the context, so a bad text throws with the earlier CA and
    // host name still in force.
    ca->parse(ca_text);
    use_trusted_ca(ca, host);
}

void mbedtls_ctx::use_trusted_ca(const object<mbedtls_x509> &ca, const std::string &host)
{
    m_host = host;
    // The configuration stores only the chain's address. m_ca is replaced last, so the previous
    // chain is released only after the configuration has stopped pointing to it.
    mbedtls_ssl_conf_ca_chain(m_conf, ca.get()->chain(), nullptr);
    mbedtls_ssl_set_hostname(m_ssl, host.empty() ? nullptr : host.c_str());
    m_ca = ca;
}

void mbedtls_ctx::set_verify_peer(bool verify)
{
    // With verification off, a client accepts whatever certificate the server shows, and a server
    // does not request one.
    mbedtls_ssl_conf_authmode(m_conf, verify ? MBEDTLS_SSL_VERIFY_REQUIRED : MBEDTLS_SSL_VERIFY_NONE);
}

void mbedtls_ctx::use_cert(const std::string &cert_text, const std::string &key_text, const std::string &password)
{
    object<mbedtls_x509> cert(new mbedtls_x509);
    // Both texts are parsed before the configuration is touched, so a bad key does not leave a
    // certificate installed without it.
    cert->parse(cert_text);
    object<mbedtls_rsa> key(new mbedtls_rsa);
    key->parse(key_text, password);
    use_cert(cert, key);
}

void mbedtls_ctx::use_cert(const object<mbedtls_x509> &cert, const object<mbedtls_rsa> &key)
{
    // Mbed TLS appends the pair to a list and keeps the raw addresses. The members set below hold
    // the references that keep those addresses valid.
    const int rc = mbedtls_ssl_conf_own_cert(m_conf, cert.get()->chain(), key.get()->key());
    if (rc != 0)
        throw exception::function("use_cert");
    m_cert = cert;
    m_key = key;
}

void mbedtls_ctx::use_dh(const std::string &pem)
{
    mbedtls_dhm_context dhm;
    mbedtls_dhm_init(&dhm);
    int rc = mbedtls_dhm_parse_dhm(&dhm, reinterpret_cast<const unsigned char *>(pem.c_str()), pem.size() + 1);
    // The configuration copies the prime and the generator, so the local context can be freed on
    // success and on failure alike.
    if (rc == 0)
        rc = mbedtls_ssl_conf_dh_param_ctx(m_conf, &dhm);
    mbedtls_dhm_free(&dhm);
    if (rc != 0)
        throw exception::function("use_dh");
}

void mbedtls_ctx::set_bio(void *arg, mbedtls_send_fn send, mbedtls_recv_fn recv)
{
    // The null is the callback for reads with a time-out; without it Mbed TLS calls recv. The
    // object behind arg must stay alive for as long as the session is driven.
    mbedtls_ssl_set_bio(m_ssl, arg, send, recv, nullptr);
}

// --- session ---

mbedtls::mbedtls(const object<mbedtls_ctx> &context, const std::string &tag)
    : m_ctx(context), m_tag(fmt_dbg_class_seq<mbedtls>(tag).tag())
{
}

// Sends nothing to the peer: close-notify goes out only through shutdown().
mbedtls::~mbedtls() = default;

// Never returns normally; check_fail() relies on the throw to stop its caller.
void mbedtls::closed_error()
{
    fmt_dbg("mbedTLS", true, &m_tag).fmt_verbose("SSL object in closed state");
    throw exception("SSL object in closed state");
}

// Runs first in read(), write() and shutdown(), so a closed session never reaches Mbed TLS through
// them.
void mbedtls::check_fail()
{
    if (m_closed)
        closed_error();
}

// Steps the state machine one state at a time, so the DH length can be picked up midway. False
// means that a callback must make progress first; the next call goes on from ssl->state. Only the
// first successful set-up uses the endpoint to configure; later calls use it just for the log
// line.
bool mbedtls::handshake(int endpoint)
{
    mbedtls_ctx *ctx = m_ctx.get();
    mbedtls_ssl_context *ssl = ctx->ssl();
    if (!m_setup) {
        mbedtls_ssl_conf_endpoint(ctx->conf(), endpoint);
        const int rc = mbedtls_ssl_setup(ssl, ctx->conf());
        if (rc != 0) {
            exception e;
            make_ssl_exception(e, "ssl_handshake", rc, ctx);
            throw e;
        }
        m_setup = true;
        // A name given before set-up was stored on the state already; the
        // set-up keeps it.
    }
    bool stepped = false;
    int rc = 0;
    for (;;) {
        // Reaching this state after a step is success. Finding it at once means that the handshake
        // was already complete before the call, which closes the session and throws.
        if (ssl->state == MBEDTLS_SSL_HANDSHAKE_OVER) {
            if (!stepped) {
                m_closed = true;
                exception e;
                make_ssl_exception(e, "ssl_handshake", MBEDTLS_ERR_SSL_BAD_INPUT_DATA, ctx);
                throw e;
            }
            break;
        }
        const int before = ssl->state;
        rc = mbedtls_ssl_handshake_step(ssl);
        stepped = true;
        // The DH parameters are known once the key-exchange state has been left, and the structure
        // holding them is freed when the handshake ends, so the length is copied here.
        if (before == MBEDTLS_SSL_SERVER_KEY_EXCHANGE && ssl->state != before && ssl->handshake)
            ctx->dhm_len = uint32_t(ssl->handshake->dhm_ctx.len);
        if (rc != 0)
            break;
    }
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE)
        return false;
    if (rc != 0) {
        m_closed = true;
        exception e;
        make_ssl_exception(e, "ssl_handshake", rc, ctx);
        throw e;
    }
    const fmt_dbg log("mbedTLS", true, &m_tag);
    const bool server = endpoint == MBEDTLS_SSL_IS_SERVER;
    // dhm_len is in bytes and is logged in bits: 256 appears as "{len=2048bits}", and 0 as an
    // empty text.
    log.fmt_verbose("endpoint=%1% version=%2% ciphersuite=%3% dhm_ctx=%4%", std::string(server ? "server" : "client"),
                    std::string(mbedtls_ssl_get_version(ssl)), std::string(mbedtls_ssl_get_ciphersuite(ssl)),
                    ctx->dhm_len ? "{len=" + std::to_string(ctx->dhm_len * 8) + "bits}" : std::string());
    const mbedtls_x509_crt *own = nullptr;
    if (ssl->handshake && ssl->handshake->key_cert)
        own = ssl->handshake->key_cert->cert;
    else if (ctx->conf()->key_cert)
        own = ctx->conf()->key_cert->cert;
    log_cert(log, "own_cert", own, 8192);
    log_cert(log, "peer_cert", mbedtls_ssl_get_peer_cert(ssl), 8192);
    return true;
}

// Asks for one byte when nothing is decrypted yet, which makes Mbed TLS process a record, then
// takes what that record left. For a 100-byte record and chunk 40 the reads are 1, 40, 40 and 19
// bytes, followed by another one-byte try.
bool mbedtls::read(netbuf &out, int chunk)
{
    check_fail();
    out.clear();
    mbedtls_ssl_context *ssl = m_ctx.get()->ssl();
    // A chunk of zero or less is treated as 1, so the loop always asks for at least one byte.
    const int limit = chunk > 0 ? chunk : 1;
    int rc = 0;
    for (;;) {
        const size_t avail = mbedtls_ssl_get_bytes_avail(ssl);
        const int want = int(std::min<size_t>(std::max<size_t>(avail, 1), size_t(limit)));
        char *space = out.allocate_back(want);
        rc = mbedtls_ssl_read(ssl, reinterpret_cast<unsigned char *>(space), size_t(want));
        if (rc < 0) {
            out.erase_back(want);
            break;
        }
        // Gives back the unused tail of the reserved space, so out holds exactly the bytes
        // decrypted.
        out.erase_back(want - rc);
        if (rc == 0)
            break;
    }
    // Data already collected is delivered first, even if the loop ended on an error or end of
    // stream; the session then stays open. Only a call that gathered nothing reports the failure
    // below.
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE || !out.empty())
        return !out.empty();
    m_closed = true;
    exception e;
    make_ssl_exception(e, "ssl_read", rc, m_ctx.get());
    throw e;
}

bool mbedtls::write(netbuf *in, int chunk)
{
    check_fail();
    // New bytes join the end of the queue, behind those an earlier call could not send, which
    // keeps the stream in order.
    if (in)
        m_pending.append_move(*in);
    mbedtls_ssl_context *ssl = m_ctx.get()->ssl();
    const int limit = chunk > 0 ? chunk : 1;
    int rc = 0;
    for (;;) {
        if (m_pending.empty())
            return true;
        const char *data = nullptr;
        int length = 0;
        // After a refused write Mbed TLS must see exactly the same bytes again.
        m_pending.front(data, length, m_write_blocked ? 1 : limit);
        length = std::min(length, limit);
        rc = mbedtls_ssl_write(ssl, reinterpret_cast<const unsigned char *>(data), size_t(length));
        m_write_blocked = false;
        if (rc < 0)
            break;
        // Mbed TLS may accept fewer bytes than offered, so only the accepted count leaves the
        // queue.
        m_pending.erase_front(rc);
    }
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE) {
        m_write_blocked = true;
        return false;
    }
    m_closed = true;
    exception e;
    make_ssl_exception(e, "ssl_write", rc, m_ctx.get());
    throw e;
}

// Called again after a false until the alert is out. It does not look at m_pending, so write()
// must have returned true first if those bytes matter. Success also closes the session, and a
// further call then throws.
bool mbedtls::shutdown()
{
    check_fail();
    const int rc = mbedtls_ssl_close_notify(m_ctx.get()->ssl());
    if (rc == 0) {
        m_closed = true;
        return true;
    }
    if (rc == MBEDTLS_ERR_SSL_WANT_READ || rc == MBEDTLS_ERR_SSL_WANT_WRITE)
        return false;
    m_closed = true;
    exception e;
    make_ssl_exception(e, "ssl_close_notify", rc, m_ctx.get());
    throw e;
}

} // namespace mirn
