#pragma once
// qel_light::connect_mux: the session's relay connector over the service
// multiplexer. Each open runs the automatic transport and the multiplexer
// handshake with the connect parameters of the configuration, follows the
// relay's redirects (rewriting the parameters), records every attempt in the
// configuration tree under "transport", and then opens the message service.
//
// Guarantees:
// - The protected connect options ("http_proxy", "http_proxy_user",
//   "http_proxy_password") reach neither the log nor the attempt records:
//   both show "... NA ..." in their place, for the connect parameters and
//   for the multiplexer's service information alike.
// - The records stay bounded: about 30 with the simplified form, at most 30
//   array entries after a success without it.
// - Redirects restart the sequence with the rewritten parameters, as often
//   as the relay sends them; other failures leave open() as the handshake
//   threw them, the record finished as "failed".
//
// Threads: open() runs on the connect road's executor; the sinks it makes
// are called on the relay library's threads and only forward.
#include <qel_light/session/session.h>

#include <cstdint>
#include <map>
#include <string>

namespace mirn {
class rpcWrapper;
class rptSRMux;
} // namespace mirn

namespace qel {
// A new client bound to the multiplexer's RPC wrapper; unbound (its calls
// throw "get") when the multiplexer has none.
mirn::object<control_rpc> get_control_rpc(mirn::object<mirn::rptSRMux> mux);
} // namespace qel

namespace qel_light {

// The control RPC's link over a relay RPC wrapper: the wait is bounded in
// whole seconds, and its expiry is reported as "timeout".
mirn::object<qel::rpc_link> rpc_link_over(mirn::object<mirn::rpcWrapper> wrapper);

class connect_mux : public relay_connector {
public:
    using string_map = std::map<std::string, std::string>;

    explicit connect_mux(configuration_ref config);

    mirn::object<relay_services> open(session &owner) override;
    std::string progress() override;
    void forget_transport() override { m_transport_memory.clear(); }

    // Rewrites the connect parameters after a redirect to `address` (with
    // `info` the relay's tunnel port, or empty to keep the old port).
    void update_original(const std::string &address, const std::string &info);

    // The handshake's wait value (seconds) and the geo flag; tests shorten.
    long handshake_wait = 5;

private:
    class record;

    configuration_ref m_config;
    std::string m_transport_memory;
    std::string m_progress;
    bool m_geo = false;
};

} // namespace qel_light
