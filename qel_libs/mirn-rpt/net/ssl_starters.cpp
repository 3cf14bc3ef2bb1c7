/*
 * Builds the sink chains that place a TLS client session between a lower connector and the
 * caller's final sink. Each starter prepares a context from one shared set of settings and hands
 * it to start_ssl_session(). The timed forms put a time-out layer on both sides of that session,
 * so they build the chain from the final sink outwards.
 */
#include "ssl_starters.h"

#include "netmt_connect_timeout.h"
#include "ssl_session.h"
#include "syscert.h"

#include <mirn-rpt/core/fmt_dbg.h>

#include <cstring>

namespace mirn {
namespace {

const fmt_dbg g_log("mbedTLS");

ssl_configuration_common starter_settings()
{
    ssl_configuration_common settings;
    settings.min_version = 1;
    settings.ciphers = openssl_ciphers_default;
    settings.ciphers_length = std::strlen(openssl_ciphers_default);
    return settings;
}

} // namespace

refc_obj<i_netmt_connect_sink> netmt_fake_ssl_if_available(const refc_obj<i_netmt_connect_sink> &final_sink)
{
    g_log.fmt_verbose("permissive SSL");
    return start_ssl_session(final_sink, create_ssl_context_client_with_no_certificate_checking(starter_settings()),
                             ssl_session_options());
}

refc_obj<i_netmt_connect_sink> netmt_fake_ssl_if_available_timeout_wrapped(
    const executor &timer_executor, long long milliseconds, const refc_obj<i_netmt_connect_sink> &final_sink)
{
    refc_obj<i_netmt_connect_sink_frontend> frontend;
    // This call fills frontend, so it must come before wrap(). The session reports its outcome to
    // timed, which stands in front of final_sink.
    refc_obj<i_netmt_connect_sink> timed =
        create_netmt_connect_timeout_wrapped(frontend, timer_executor, final_sink, milliseconds);
    // The outermost sink sees the raw connect first, which is what lets the time-out start before
    // the handshake does.
    return frontend->wrap(netmt_fake_ssl_if_available(timed));
}

refc_obj<i_netmt_connect_sink> netmt_strict_ssl(const refc_obj<i_netmt_connect_sink> &final_sink,
                                                syscert_ctx &syscert, const std::string &host)
{
    g_log.fmt_verbose("strict SSL for [%1%]", host);
    const ssl_configuration_common settings = starter_settings();
    // Throws straight to the caller, not through failed(), when host is empty or the anchors
    // cannot be read; the first get() also loads them on this thread.
    refc_obj<i_ssl_context> context = syscert.get()->create_context(host.data(), host.size(), settings);
    return start_ssl_session(final_sink, context, ssl_session_options());
}

refc_obj<i_netmt_connect_sink> netmt_strict_ssl_timeout_wrapped(const executor &timer_executor,
                                                                long long milliseconds,
                                                                const refc_obj<i_netmt_connect_sink> &final_sink,
                                                                syscert_ctx &syscert, const std::string &host)
{
    refc_obj<i_netmt_connect_sink_frontend> frontend;
    refc_obj<i_netmt_connect_sink> timed =
        create_netmt_connect_timeout_wrapped(frontend, timer_executor, final_sink, milliseconds);
    return frontend->wrap(netmt_strict_ssl(timed, syscert, host));
}

} // namespace mirn
