#pragma once
// The transports of one end of a reliable peer channel across the relay:
// every get_channel is a new relay connection through the automatic
// transport and the service multiplexer, its "QELL2" session service, the
// TLS filter (the desk is the server, the client verifies the desk against
// the CA it knows) and an rptChannel on top. Shared by the stand-in peers.
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/net/mbedtls_engine.h>
#include <mirn-rpt/net/rpt_mbedtls.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/rpc_wrapper.h>
#include <mirn-rpt/relay/rpt_packet.h>
#include <mirn-rpt/relay/rpt_safe_channel.h>
#include <mirn-rpt/relay/rpt_srmux.h>

#include <functional>
#include <string>

namespace relay_peer {

// The relay's control RPC is opened with every connection; a peer that
// neither asks nor answers anything on it uses this sink.
class quiet_rpc : public mirn::rpcWrapperSink {
public:
    void func(const mirn::netbuf &, mirn::object<reply>) override {}
    void rpc_broken() override {}
    void rpc_keepalive() override {}
};

struct options {
    std::string connect;  // "host:port" of the relay
    std::string original; // the request's "Connection-Target-Original"
    std::string target;   // its "Connection-Target": what the relay pairs by
    bool desk = false;
    std::string cert, key; // desk: its certificate and key (PEM)
    std::string ca;        // client: the CA the desk must verify against
    std::string dh;        // desk: DH parameters (PEM), may be empty
    std::string tag = "peer";
    // Optional: a layer between the channel and TLS.
    std::function<mirn::object<rptTransport>(mirn::object<rptTransport>)> wrap;
};

class factory : public mirn::rptChannelFactory {
public:
    explicit factory(options o) : m_o(std::move(o)) {}

    mirn::object<mirn::rptChannelLink> get_channel(mirn::object<mirn::rptChannelSink> sink) override
    {
        mirn::AutoTransport at({{"connect", m_o.connect}, {"force", "direct"}}, m_last_success, {}, m_o.tag);
        mirn::object<mirn::rptSRMux> srmux(new mirn::rptSRMux(m_o.tag));
        if (!srmux->start_and_wait(5, mirn::conn_pool_next_queued(), at,
                                   mirn::object<mirn::rpcWrapperSink>(new quiet_rpc), false, m_o.original,
                                   m_o.target, "", ""))
            throw mirn::repeat_connect();
        mirn::object<mirn::mbedtls_ctx> ctx(new mirn::mbedtls_ctx);
        if (m_o.desk) {
            ctx->set_verify_peer(false);
            ctx->use_cert(m_o.cert, m_o.key, "");
            if (!m_o.dh.empty())
                ctx->use_dh(m_o.dh);
        } else {
            // The client knows the desk's CA: a relay in the middle cannot
            // stand in for the desk with a certificate of its own.
            ctx->set_verify_peer(true);
            ctx->use_trusted_ca(m_o.ca, "");
        }
        mirn::object<mirn::rptChannel> channel(new mirn::rptChannel(sink));
        mirn::object<mirn::rptMBEDTLS> tls(
            new mirn::rptMBEDTLS(mirn::object<rptTransportSink>(channel), ctx, m_o.desk));
        tls->start(srmux->get_session_transport(mirn::object<rptTransportSink>(tls)));
        mirn::object<rptTransport> below(tls);
        if (m_o.wrap)
            below = m_o.wrap(below);
        channel->start(below);
        return channel;
    }

private:
    options m_o;
    std::string m_last_success;
};

} // namespace relay_peer
