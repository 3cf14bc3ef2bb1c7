#pragma once
// The HTTP connection machine: every relay connection that must speak HTTP
// before it carries the relay protocol (CONNECT through a web proxy, the
// HTTP tunnel's GET and POST, the WebSocket upgrade) opens TCP (or asks a
// connector), lets the proxy authentication engine run the request and its
// challenges, asks the credentials provider when needed and hands the
// established connection to a finisher.
//
// Contract:
// - The caller's connect sink gets exactly one outcome: connected() from the
//   finisher (or the layer the finisher starts, TLS), or failed().
// - Every wait of the handshake is bounded by timeout_ms, re-armed by each
//   piece received; a wait that runs out fails with "timeout". Waiting for
//   the credentials provider does not re-arm it.
// - get_credentials runs on the provider's executor, never on a connection
//   thread; an answer that comes after the attempt ended is ignored.
// - Bytes behind the final response header reach the finisher's next sink
//   before anything later.
// - A handshake that fails disconnects its TCP connection.
// - A request whose target or field values hold CR, LF or NUL (a target also
//   a blank) is refused before anything is written ("bad request").
// - Log lines never show a Proxy-Authorization value, only its scheme and
//   length.
#include "httpt_auth_engine.h"
#include "netmt_transport.h"
#include "syscert.h"

#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/data/http.h>

#include <memory>
#include <string>

namespace mirn {

class i_http_connector;

// One connection attempt; copied when an attempt is repeated.
struct c_http_connection_context {
    qexecutor executor;    // connect time-outs run here
    long long timeout_ms = 0;
    refc_obj<i_netmt_connection_settings> settings;
    std::string host;      // where TCP goes: the proxy for CONNECT, else the relay
    int port = 0;
    bool web_proxy = false; // host and port are a web proxy's: logged as a protected option
    refc_obj<i_http_connector> connector; // set: opens the connection instead of TCP
    xstd::http request;
    std::string tls_host;  // set: the TLS finisher verifies strictly against it
    syscert_ctx syscert;
    refc_obj<httpt_auth_engine::i_httpt_password> password;

    virtual ~c_http_connection_context() = default;
    virtual std::unique_ptr<c_http_connection_context> clone() const
    {
        return std::make_unique<c_http_connection_context>(*this);
    }
};

// Opens a connection and reports it to the sink exactly as a TCP connect.
class i_http_connector : public refc_obj_class {
public:
    virtual void connect(const refc_obj<i_netmt_connect_sink> &sink) = 0;
    virtual ~i_http_connector() = default;
};

// TCP to host:port and a TLS client over it (strict: checked against the
// anchors and host).
class ssl_connector : public i_http_connector {
public:
    ssl_connector(const qexecutor &executor, long long timeout_ms,
                  const refc_obj<i_netmt_connection_settings> &settings, const std::string &host, int port,
                  bool strict, const syscert_ctx &syscert);
    void connect(const refc_obj<i_netmt_connect_sink> &sink) override;

private:
    c_http_connection_context m_head;
    bool m_strict;
};

// A fresh CONNECT through a proxy per connect(); tls_mode 0 gives the plain
// tunnel, 1 TLS without verification over it, 2 strict TLS.
class http_proxy_connector : public i_http_connector {
public:
    http_proxy_connector(std::unique_ptr<c_http_connection_context> proxy_context, int tls_mode);
    void connect(const refc_obj<i_netmt_connect_sink> &sink) override;

private:
    std::unique_ptr<c_http_connection_context> m_proxy_context;
    int m_tls_mode;
};

// What a finisher works with once the handshake is done. It takes over
// caller_sink (the one outcome is then its to deliver) and sets next_sink,
// which hears every later transport callback.
struct http_handover {
    refc_obj<i_netmt_transport> transport;
    c_http_connection_context &context;
    const httpt_auth_engine &engine;
    refc_obj<i_netmt_connect_sink> &caller_sink;
    refc_obj<i_netmt_sink> &next_sink;
};
using http_finisher = void (*)(http_handover &);

// TLS through the tunnel: strict when context.tls_host is set, else without
// verification; bounded by timeout_ms.
void https_proxy_finish_connect(http_handover &h);
// The tunnelled TCP transport itself.
void http_proxy_finish_connect(http_handover &h);

// Starts an attempt: an engine from the context's request (carrying over
// the authentication state of `previous` when given), then the connection.
void start_http_connection(http_finisher finisher, std::unique_ptr<c_http_connection_context> context,
                           const refc_obj<i_netmt_connect_sink> &caller_sink,
                           const httpt_auth_engine *previous = nullptr);

// A CONNECT to `relay` (sent verbatim) through `proxy` (host or host:port,
// port 8080 by default). Throws "bad request" for a relay text with CR, LF,
// NUL or a blank.
std::unique_ptr<c_http_connection_context> prepare_connect_context(
    const qexecutor &executor, long long timeout_ms, const std::string &relay, const std::string &proxy,
    bool strict, syscert_ctx &syscert, const refc_obj<httpt_auth_engine::i_httpt_password> &password,
    const refc_obj<i_netmt_connection_settings> &settings);

// HTTPS to the relay through a web proxy: the sink gets the TLS transport
// or one failure.
void https_proxy_netmt(const qexecutor &executor, long long timeout_ms, const refc_obj<i_netmt_connect_sink> &sink,
                       const std::string &relay, const std::string &proxy, bool strict, syscert_ctx &syscert,
                       const refc_obj<httpt_auth_engine::i_httpt_password> &password,
                       const refc_obj<i_netmt_connection_settings> &settings);

// The request text as it may be logged: a Proxy-Authorization value becomes
// its scheme and the length of its value.
std::string http_loggable_request(const std::string &text);

} // namespace mirn
