#include "peer_transport.h"

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/net/mbedtls_engine.h>
#include <mirn-rpt/net/rpt_mbedtls.h>
#include <mirn-rpt/relay/rpt_packet.h>

namespace qel_light {

const char *const peer_ca_key = "Qel Light\\peer_channel_ca";
const char *const peer_dh_key = "Qel Light\\peer_channel_dh";

peer_tls load_peer_tls()
{
    peer_tls t;
    t.ca = xstd::get_config_string_ex(xstd::system, peer_ca_key);
    t.dh = xstd::get_config_string_ex(xstd::system, peer_dh_key);
    if (t.ca.empty())
        throw mirn::exception::function("peer_tls");
    return t;
}

namespace {

// The packet channel's callbacks, passed up to the reliable channel.
class link_forwarder : public mirn::rptChannelSink {
public:
    explicit link_forwarder(mirn::object<mirn::rptChannelLinkSink> up) : m_up(std::move(up)) {}
    void received_channel(int channel, const mirn::netbuf &message) override { m_up->received_channel(channel, message); }
    void received(const mirn::netbuf &data) override { m_up->received(data); }
    void broken() override { m_up->broken(); }
    void queue_empty() override { m_up->queue_empty(); }

private:
    mirn::object<mirn::rptChannelLinkSink> m_up;
};

class channel_link : public mirn::rptChannelLink {
public:
    explicit channel_link(mirn::object<mirn::rptChannel> channel) : m_channel(std::move(channel)) {}
    void send(int channel, const mirn::netbuf &data) override { m_channel->send(channel, data); }
    // Disconnects the TLS session and the transport below it.
    void stop() override { m_channel->stop(); }
    void set_vint() override { m_channel->set_vint(); }

private:
    mirn::object<mirn::rptChannel> m_channel;
};

} // namespace

mirn::object<mirn::rptChannelLink> make_peer_link(const peer_tls &tls, const lower_opener &open_lower,
                                                  mirn::object<mirn::rptChannelLinkSink> sink)
{
    mirn::object<mirn::mbedtls_ctx> ctx(new mirn::mbedtls_ctx);
    if (tls.server) {
        ctx->set_verify_peer(false);
        ctx->use_cert(tls.cert, tls.key, "");
    } else {
        if (tls.ca.empty())
            throw mirn::exception::function("peer_tls");
        ctx->use_trusted_ca(tls.ca, "");
        ctx->set_verify_peer(true);
    }
    if (!tls.dh.empty())
        ctx->use_dh(tls.dh);
    mirn::object<mirn::rptChannel> channel(
        new mirn::rptChannel(mirn::object<mirn::rptChannelSink>(new link_forwarder(std::move(sink)))));
    mirn::object<mirn::rptMBEDTLS> session(
        new mirn::rptMBEDTLS(mirn::object<rptTransportSink>(channel), ctx, tls.server));
    mirn::object<rptTransport> lower = open_lower(mirn::object<rptTransportSink>(session));
    session->start(lower);
    channel->start(mirn::object<rptTransport>(session));
    return mirn::object<mirn::rptChannelLink>(new channel_link(channel));
}

} // namespace qel_light
