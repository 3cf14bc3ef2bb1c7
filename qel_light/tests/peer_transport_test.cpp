// The peer channel's TLS: the host checks the desk against the
// client-to-client CA and talks to nobody without one.
#include "session_connected.h"

namespace {

using namespace qel_light_test;

TEST_F(ConnectedSession, DeskOfAnotherCaNeverGetsAByte)
{
    foreign_desk = true;
    connect(false);
    // The failed handshake breaks the transport: the session asks for a new
    // relay connection after its delay. Whether the channel was still being
    // set up or already handed over when the handshake failed depends on
    // timing, so either status stands.
    ASSERT_TRUE(clock->wait_pending(1, false)) << dump();
    const std::string status = config->get("connection.channel_status");
    EXPECT_TRUE(status == "broken" || status == "connect_failed") << status;
    EXPECT_EQ(desk->log.count("version 4.4.0"), 0);
    EXPECT_EQ(desk->log.count("status session_connect"), 0);
    EXPECT_EQ(events.count("continue"), 0);
}

TEST_F(ConnectedSession, NoCaMeansNoChannelAndTheSessionEnds)
{
    install_peer_tls(false);
    log_capture logs;
    connect(false);
    ASSERT_TRUE(events.wait("disconnected")) << dump();
    EXPECT_TRUE(logs.has("get_channel error")) << logs.all();
    EXPECT_EQ(desk->log.count("version 4.4.0"), 0);
    EXPECT_TRUE(clock->pending_delays(false).empty());
}

TEST(PeerTls, HostSettingsComeFromTheSystemStore)
{
    session_layer();
    install_peer_tls(false);
    EXPECT_THROW(qel_light::load_peer_tls(), mirn::exception);
    install_peer_tls(true);
    qel_light::peer_tls t = qel_light::load_peer_tls();
    EXPECT_FALSE(t.server);
    EXPECT_EQ(t.ca, peer_pki::get().ca());
    EXPECT_EQ(t.dh, mirn::ffdhe2048_pem());
    EXPECT_TRUE(t.cert.empty());
    EXPECT_TRUE(t.key.empty());
}

} // namespace
