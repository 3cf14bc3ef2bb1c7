#pragma once
// The WebSocket tunnel: a relay connection inside a WebSocket connection to
// the relay's "/webaccess/wstun" (version 13), over plain TCP or TLS, direct
// or through a web proxy's CONNECT.
//
// Contract:
// - The caller's connect sink gets exactly one outcome: connected() with the
//   tunnel (with `strict` over plain WebSocket, with a verified TLS transport
//   inside it), or failed(): "wstun_finish_connect" for an upgrade answer
//   without "websocket", without "upgrade" or with a wrong accept value, or
//   the connection machine's failure.
// - send() (any thread) frames the buffer as unmasked binary frames of at
//   most 1 MiB, the header written in front of the payload, and passes all
//   of them to the connection underneath as one send with the caller's
//   token. The relay takes our frames unmasked.
// - Callbacks reach the caller's data sink on the thread of the connection
//   underneath. Binary messages, masked or not, split or coalesced, and
//   fragmented up to 1 MiB, are delivered whole; pings are answered; pongs
//   and unknown control frames are ignored.
// - The first error (a close frame, a text message, reserved bits,
//   fragments out of order or above 1 MiB, a violation of the frame format,
//   the connection's own end) reaches the data sink once; after a protocol
//   error the connection underneath is disconnected too.
#include "http_connection.h"

#include <string>

namespace mirn {

// The accept value a server answers to a Sec-WebSocket-Key.
std::string websocket_accept_value(const std::string &key);

// The upgrade request for `relay` (host or host:port; the scheme's default
// port stays out of Host and Origin), with a fresh key; the connect address
// goes to host and port when given.
xstd::http wstun_upgrade_request(const std::string &relay, bool secure, std::string *host = nullptr,
                                 int *port = nullptr);

// The finisher of the upgrade request.
void wstun_finish_connect(http_handover &h);

// Plain WebSocket straight to `relay` (host or host:port, port 80).
void wstun_netmt(const qexecutor &executor, long long timeout_ms, const refc_obj<i_netmt_connect_sink> &sink,
                 const std::string &relay, bool strict, syscert_ctx &syscert,
                 const refc_obj<httpt_auth_engine::i_httpt_password> &password,
                 const refc_obj<i_netmt_connection_settings> &settings);
// WebSocket over TLS to `relay` (port 443), verified when `strict`.
void wsstun_netmt(const qexecutor &executor, long long timeout_ms, const refc_obj<i_netmt_connect_sink> &sink,
                  const std::string &relay, bool strict, syscert_ctx &syscert,
                  const refc_obj<httpt_auth_engine::i_httpt_password> &password,
                  const refc_obj<i_netmt_connection_settings> &settings);
// The same through a web proxy (host or host:port, port 8080).
void wstun_proxy_netmt(const qexecutor &executor, long long timeout_ms, const refc_obj<i_netmt_connect_sink> &sink,
                       const std::string &relay, const std::string &proxy, bool strict, syscert_ctx &syscert,
                       const refc_obj<httpt_auth_engine::i_httpt_password> &password,
                       const refc_obj<i_netmt_connection_settings> &settings);
void wsstun_proxy_netmt(const qexecutor &executor, long long timeout_ms, const refc_obj<i_netmt_connect_sink> &sink,
                        const std::string &relay, const std::string &proxy, bool strict, syscert_ctx &syscert,
                        const refc_obj<httpt_auth_engine::i_httpt_password> &password,
                        const refc_obj<i_netmt_connection_settings> &settings);

// Appends `data` (taken) to `out` as unmasked binary frames of at most
// 1 MiB each.
void websocket_binary_frames(netbuf &out, netbuf &data);

} // namespace mirn
