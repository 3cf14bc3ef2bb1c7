#pragma once
// The TLS starters that connectors put between themselves and the final
// connect sink: each returns the sink to hand the lower connector (TCP, a
// proxy tunnel); when that connects, a TLS client session runs over it and
// the final sink receives the TLS transport, or one failure.
//
// - netmt_fake_ssl_if_available: no certificate check at all. Only for
//   connections whose peer is checked otherwise (the relay's pinned
//   certificate inside the multiplexer); every use logs "permissive SSL".
// - netmt_strict_ssl: the chain must lead to a system anchor and name `host`.
// - The _timeout_wrapped forms add a connect time-out that is armed when the
//   lower connector connects, so it bounds the TLS handshake alone.
// All offer the TLS 1.2 default suites from TLS 1.0 upwards.
#include "netmt_transport.h"

#include <string>

namespace mirn {

class syscert_ctx;

refc_obj<i_netmt_connect_sink> netmt_fake_ssl_if_available(const refc_obj<i_netmt_connect_sink> &final_sink);
refc_obj<i_netmt_connect_sink> netmt_fake_ssl_if_available_timeout_wrapped(
    const executor &timer_executor, long long milliseconds, const refc_obj<i_netmt_connect_sink> &final_sink);

refc_obj<i_netmt_connect_sink> netmt_strict_ssl(const refc_obj<i_netmt_connect_sink> &final_sink,
                                                syscert_ctx &syscert, const std::string &host);
refc_obj<i_netmt_connect_sink> netmt_strict_ssl_timeout_wrapped(const executor &timer_executor,
                                                                long long milliseconds,
                                                                const refc_obj<i_netmt_connect_sink> &final_sink,
                                                                syscert_ctx &syscert, const std::string &host);

} // namespace mirn
