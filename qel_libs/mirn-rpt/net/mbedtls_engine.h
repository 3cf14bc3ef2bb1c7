#pragma once
// The library's thin layer over Mbed TLS for TLS inside relay streams and the
// session host's peer channel: certificate and key holders, a context that
// owns the configuration and the state of ONE connection, and a session that
// drives the handshake and moves records through the owner's I/O callbacks.
//
// Contract:
// - No I/O and no locks of its own: the owner installs the record callbacks
//   (set_bio) and calls handshake/read/write/shutdown when bytes arrive or
//   must leave, one owner at a time (the relay filter does so under the
//   global lock).
// - Every failure is a mirn::exception. Configuring calls that fail to parse
//   ("parse", "use_dh") leave the context usable with its earlier settings.
//   A failing handshake, read, write or close-notify (other than "call me
//   again") closes the session for good; a closed session answers every
//   later call with "SSL object in closed state".
// - Fresh contexts require a verified peer (authmode required), offer the
//   process-wide default suites, accept TLS 1.0 to 1.2, a 512-bit DH floor
//   and a profile that still allows SHA-1 and RSA 1024: relays and peers of
//   the field depend on them.
// - Key texts and passwords never reach a log line or an exception text.
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/object.h>

#include <cstddef>
#include <cstdint>
#include <string>

struct mbedtls_x509_crt;
struct mbedtls_pk_context;
struct mbedtls_ssl_config;
struct mbedtls_ssl_context;
struct mbedtls_ssl_key_cert;

namespace mirn {

// One X.509 certificate chain.
class mbedtls_x509 {
public:
    mbedtls_x509();
    ~mbedtls_x509();
    mbedtls_x509(const mbedtls_x509 &) = delete;
    mbedtls_x509 &operator=(const mbedtls_x509 &) = delete;

    // Adds the certificate(s) of a PEM or DER text; throws "parse".
    void parse(const std::string &text);
    mbedtls_x509_crt *chain() { return m_crt; }

private:
    mbedtls_x509_crt *m_crt;
    bool m_parsed = false;
};

// One private key (any type Mbed TLS parses).
class mbedtls_rsa {
public:
    mbedtls_rsa();
    ~mbedtls_rsa();
    mbedtls_rsa(const mbedtls_rsa &) = delete;
    mbedtls_rsa &operator=(const mbedtls_rsa &) = delete;

    // A PEM or DER key; an empty password means none. Throws "parse".
    void parse(const std::string &key, const std::string &password);
    mbedtls_pk_context *key() { return m_pk; }

private:
    mbedtls_pk_context *m_pk;
    bool m_parsed = false;
};

// Record callbacks in Mbed TLS's shape: bytes taken / read, or a negative
// Mbed TLS code (WANT_READ -0x6900, WANT_WRITE -0x6880).
using mbedtls_send_fn = int (*)(void *arg, const unsigned char *data, size_t length);
using mbedtls_recv_fn = int (*)(void *arg, unsigned char *data, size_t length);

// The configuration of one TLS connection; serves exactly one session.
class mbedtls_ctx {
public:
    // Throws "mbedtls_ctx" when Mbed TLS refuses the defaults.
    mbedtls_ctx();
    ~mbedtls_ctx();
    mbedtls_ctx(const mbedtls_ctx &) = delete;
    mbedtls_ctx &operator=(const mbedtls_ctx &) = delete;

    // Trust exactly this CA; an empty host name checks no name.
    void use_trusted_ca(const std::string &ca_text, const std::string &host);
    void use_trusted_ca(const object<mbedtls_x509> &ca, const std::string &host);
    void set_verify_peer(bool verify);
    // At most once per context.
    void use_cert(const std::string &cert_text, const std::string &key_text, const std::string &password);
    void use_cert(const object<mbedtls_x509> &cert, const object<mbedtls_rsa> &key);
    // PEM Diffie-Hellman parameters; throws "use_dh".
    void use_dh(const std::string &pem);
    // The record callbacks of the connection.
    void set_bio(void *arg, mbedtls_send_fn send, mbedtls_recv_fn recv);

    mbedtls_ssl_config *conf() { return m_conf; }
    mbedtls_ssl_context *ssl() { return m_ssl; }
    const std::string &host() const { return m_host; }
    // Bytes of the negotiated DH modulus (0: none), set by the handshake.
    uint32_t dhm_len = 0;

private:
    mbedtls_ssl_config *m_conf;
    mbedtls_ssl_context *m_ssl;
    object<mbedtls_x509> m_cert, m_ca;
    object<mbedtls_rsa> m_key;
    std::string m_host;
};

// One TLS session over a context.
class mbedtls {
public:
    mbedtls(const object<mbedtls_ctx> &context, const std::string &tag);
    ~mbedtls();
    mbedtls(const mbedtls &) = delete;
    mbedtls &operator=(const mbedtls &) = delete;

    // endpoint 0 client, 1 server. True on the call that completes.
    bool handshake(int endpoint);
    // Replaces `out` with what can be decrypted now; true when not empty.
    bool read(netbuf &out, int chunk);
    // Queues `in` (may be null) and hands Mbed TLS what its callback takes;
    // true when nothing is left pending. After a false the same bytes are
    // offered again.
    bool write(netbuf *in, int chunk);
    // Sends close-notify; true when done.
    bool shutdown();
    void check_fail();
    bool closed() const { return m_closed; }
    const std::string &tag() const { return m_tag; }

private:
    void closed_error();

    object<mbedtls_ctx> m_ctx;
    std::string m_tag;
    netbuf m_pending;
    bool m_closed = false;
    bool m_write_blocked = false;
    bool m_setup = false;
};

// "error from '<name>': <Mbed TLS text>" (or "-0x<code>" when it has none).
void init_mbedtls_exception(exception &e, const char *name, int code);
// The session failure text: code, call, host name, library text and, for a
// failed verification, its details in parentheses; logged.
void make_ssl_exception(exception &e, const char *name, int code, mbedtls_ctx *context);

// Walks a configuration's own-certificate list.
mbedtls_ssl_key_cert *next(mbedtls_ssl_key_cert *item, mbedtls_x509_crt *&cert, mbedtls_pk_context *&key);
// The handshake's DH modulus length in bytes / ECDH group id; 0 when none.
size_t dhm_ctx_len(mbedtls_ssl_context *ssl);
int ecdh_ctx_grp_id(mbedtls_ssl_context *ssl);

// The public RFC 7919 ffdhe2048 group as PEM parameters, for use_dh:
// parameters are never generated at run time.
const std::string &ffdhe2048_pem();

// The process-wide default suite list (zero-terminated), computed once.
const int *mbedtls_default_ciphersuites();

} // namespace mirn
