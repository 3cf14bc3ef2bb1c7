#pragma once
// The HTTP tunnel: a relay connection carried by a long GET to the relay's
// "/webaccess/" path (relay -> us, its response body) and POSTs with a fixed
// Content-Length (us -> relay, their bodies), presented as one transport.
//
// Contract:
// - The caller's connect sink gets exactly one outcome: connected() with the
//   tunnel (with `strict`, with a verified TLS transport over it) as soon as
//   the first GET's response header arrived, or failed().
// - All tunnel state changes run one at a time on the executor given to the
//   entry, which the tunnel's get_executor() returns; the caller's data sink
//   is called there.
// - A GET whose body is complete is replaced 50 to 99 ms later; a POST whose
//   length is used up is replaced 50 to 99 ms after it ended. Only one piece
//   is ever in flight on a POST; a buffer cut over two POSTs releases its
//   token after both parts.
// - Any failure after the announcement ends the whole tunnel once: both
//   connections are disconnected, queued buffers released, and the data
//   sink hears error() with the failure. ioctl() always throws "ioctl".
#include "http_connection.h"

#include <mirn-rpt/core/refc.h>

#include <string>

namespace mirn {

struct c_http_getpost_context : c_http_connection_context {
    bool via_proxy = false;   // host/port above are then the proxy's
    std::string server_host;  // the relay
    int server_port = 0;      // 0: port 80, left out of the URL and Host
    int lb = 2147483647;      // load-balancer number for "Cookie"; this value: none
    std::string tunnel_id;    // one per tunnel, in every GET and POST
    std::string original;     // the caller's destination text, for retargeting
    bool first = false;       // only the first GET's context
    refc_xptr<long long> content_length; // set: the finisher stores the GET's length here

    std::unique_ptr<c_http_connection_context> clone() const override
    {
        return std::make_unique<c_http_getpost_context>(*this);
    }
};

// 16 random bytes as two unsigned 64-bit decimals, written one after the other.
std::string make_httpt_tunnel_id();

// Sets the connect address (without a proxy), the target, "Host" and
// "Cookie" from the context's relay fields.
void httpt_prepare_request(c_http_getpost_context &context);

// The finisher of every tunnel GET and POST.
void httpt_finish_connect(http_handover &h);

// The tunnel straight to `relay` (host or host:port, port 80 by default).
void httpt_netmt(const qexecutor &executor, long long timeout_ms, const refc_obj<i_netmt_connect_sink> &sink,
                 const std::string &relay, const std::string &original, bool strict, syscert_ctx &syscert,
                 const refc_obj<httpt_auth_engine::i_httpt_password> &password,
                 const refc_obj<i_netmt_connection_settings> &settings);

// The tunnel through a web proxy (host or host:port, port 8080 by default).
void httpt_proxy_netmt(const qexecutor &executor, long long timeout_ms, const refc_obj<i_netmt_connect_sink> &sink,
                       const std::string &relay, const std::string &proxy, const std::string &original, bool strict,
                       syscert_ctx &syscert, const refc_obj<httpt_auth_engine::i_httpt_password> &password,
                       const refc_obj<i_netmt_connection_settings> &settings);

} // namespace mirn
