#pragma once
// TLS client sessions between a raw network transport and its user.
//
// start_ssl_session() wraps the caller's connect sink; give the result to any
// connector (TCP, HTTP CONNECT, tunnels). When the raw connection is up the
// session runs the handshake and only then reports itself, a transport that
// carries plaintext, to the caller.
//
// Contract:
// - The caller hears exactly one outcome: connected() once the handshake is
//   over, or failed() once (connect failure, handshake or verification
//   failure, the peer closing mid-handshake). Afterwards failures reach the
//   user's sink as one error(); a clean close by the peer is "SSL connection
//   closed".
// - Without a handshake executor everything runs on the raw transport's
//   executor: its callbacks, and the user's send(), which is posted there,
//   so buffers and Mbed TLS state are touched on one serial path. With one,
//   the handshake's arithmetic runs on a queued executor over it and the
//   hand-back loses and reorders no record.
// - Records that arrive together with the server's last handshake message
//   are decrypted and delivered right after connected().
// - disconnect() closes the raw transport without a close-notify alert;
//   ioctl() and get_executor() are the raw transport's.
// - A context is shared read-only by every session started with it.
#include "netmt_transport.h"
#include "ssl_ciphers.h"

#include <cstddef>
#include <cstdint>
#include <string>

struct mbedtls_ssl_config;

namespace mirn {

// Settings of a network TLS context.
struct ssl_configuration_common {
    // 0 SSL 3.0, 1 TLS 1.0, 2 TLS 1.1, anything else TLS 1.2.
    uint32_t min_version = 1;
    const char *ciphers = nullptr;
    size_t ciphers_length = 0;
};

// "HIGH:MEDIUM:!aNULL:!eNULL:!SSLv2:!SSLv3:@STRENGTH": the TLS 1.2 suites.
extern const char *const openssl_ciphers_default;

struct ssl_session_options {
    // Where the handshake runs; empty: on the raw transport's executor.
    executor handshake_executor;
};

class c_ssl_context_mbedtls;

class i_ssl_context : public virtual refc_obj_class {
public:
    virtual c_ssl_context_mbedtls *get_internal() = 0;
    virtual ~i_ssl_context() = default;
};

// A network TLS context: configuration, suites and the expected host name.
class c_ssl_context_mbedtls : public i_ssl_context {
public:
    c_ssl_context_mbedtls();
    ~c_ssl_context_mbedtls() override;
    c_ssl_context_mbedtls(const c_ssl_context_mbedtls &) = delete;
    c_ssl_context_mbedtls &operator=(const c_ssl_context_mbedtls &) = delete;

    c_ssl_context_mbedtls *get_internal() override { return this; }

    // authmode: 0 none, 2 required; endpoint: 0 client, 1 server. Throws
    // "init" when Mbed TLS refuses the defaults.
    void init(const ssl_configuration_common &settings, int authmode, int endpoint);
    static c_ssl_context_mbedtls *cast(const refc_obj<i_ssl_context> &context);

    mbedtls_ssl_config *conf() { return m_conf; }
    const int *suites() const { return m_suites; }
    std::string host;

private:
    int m_suites[openssl_cipher_list_size] = {0};
    std::string m_ciphers;
    mbedtls_ssl_config *m_conf;
};

// The permissive context: no anchors, no host name, any certificate passes.
// For connections that are checked otherwise (a pinned certificate inside).
refc_obj<i_ssl_context> create_ssl_context_client_with_no_certificate_checking(
    const ssl_configuration_common &settings);

refc_obj<i_netmt_connect_sink> start_ssl_session(const refc_obj<i_netmt_connect_sink> &sink,
                                                 const refc_obj<i_ssl_context> &context,
                                                 const ssl_session_options &options);

} // namespace mirn
