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

mirn::object<mirn::rptChannelLink> make_peer_link(const peer_tls &tls, const lower_opener &open_lower,
                                                  mirn::object<mirn::rptChannelSink> sink)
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
    mirn::object<mirn::rptChannel> channel(new mirn::rptChannel(std::move(sink)));
    mirn::object<mirn::rptMBEDTLS> session(
        new mirn::rptMBEDTLS(mirn::object<rptTransportSink>(channel), ctx, tls.server));
    mirn::object<rptTransport> lower = open_lower(mirn::object<rptTransportSink>(session));
    session->start(lower);
    channel->start(mirn::object<rptTransport>(session));
    return mirn::object<mirn::rptChannelLink>(channel);
}

} // namespace qel_light
