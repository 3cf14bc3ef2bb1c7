// The relay connector over the service multiplexer, against the in-process
// loopback relay: the whole road to a desk, the attempt records and their
// bounds, masked proxy options, and the rewriting of a redirect.
#include "session_connected.h"

#include <qel_light/session/connect_mux.h>

#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/rpt_srmux.h>

#include <loopback_relay.h>

#include <cstdlib>
#include <optional>

namespace {

using namespace qel_light_test;
using mirn_test::loopback_relay;

// The relay's answers to the session's calls, by call number.
std::optional<std::string> answer(const std::string &payload)
{
    netbuf p = netbuf::from_string(payload);
    long long n = 0;
    try {
        mirn_packet<long long>::pop(p, n);
    } catch (...) {
        return std::nullopt;
    }
    mirn::netbuf info;
    switch (n) {
    case 51: return reply_buffer(resolve_value("sid-9", "key-9", 0, "")).to_string();
    case 57: return reply_buffer(string_value("")).to_string();
    case 49:
        mirn_packet<std::map<std::string, std::string>>::push(info, {{"username", "bob"}});
        return reply_buffer(info).to_string();
    case 41: return reply_status(2).to_string();
    default: return reply_status(2).to_string();
    }
}

// The desk over its own relay connections: every transport a new service
// multiplexer with "QELL2", TLS server inside.
class desk_over_relay : public mirn::rptChannelFactory {
public:
    struct opened {
        std::mutex m;
        std::vector<object<mirn::rptSRMux>> muxes;
    };
    desk_over_relay(int port, std::shared_ptr<opened> seen) : port(port), seen(std::move(seen)) {}
    object<mirn::rptChannelLink> get_channel(object<mirn::rptChannelSink> sink) override
    {
        object<mirn::rptSRMux> mux(new mirn::rptSRMux("desk"));
        mirn::AutoTransport at({{"connect", "127.0.0.1:" + std::to_string(port)}, {"force", "direct"}}, last, {},
                               "desk");
        object<mirn::rpcWrapperSink> none;
        if (!mux->start_and_wait(5, mirn::conn_pool_next_queued(), at, none, false, "relay.test", "relay.test", "", ""))
            throw mirn::repeat_connect();
        {
            std::lock_guard<std::mutex> l(seen->m);
            seen->muxes.push_back(mux);
        }
        return qel_light::make_peer_link(
            peer_pki::get().desk(false), [mux](object<rptTransportSink> upper) { return mux->get_session_transport(upper); },
            sink);
    }
    int port;
    std::string last;
    // Outlives the factory, which the desk's channel drops when it stops.
    std::shared_ptr<opened> seen;
};

struct ConnectMux : ConnectedSession {
    void SetUp() override
    {
        ConnectedSession::SetUp();
        relay_server = std::make_unique<loopback_relay>();
        ASSERT_GT(relay_server->port(), 0);
        relay_server->responder = answer;
        config->set_map("connect_params", {{"connect", "127.0.0.1:" + std::to_string(relay_server->port())},
                                           {"original", "relay.test"},
                                           {"force", "direct"},
                                           {"retry", "1"},
                                           {"http_proxy_user", "proxy-user-secret"},
                                           {"http_proxy_password", "proxy-pw-secret"}});
        connector = std::make_shared<qel_light::connect_mux>(config);
    }
    void TearDown() override
    {
        // Both channels end before their relay connections go, so the relay
        // carries no session frames while it closes connections.
        if (desk_channel) {
            desk->sc = nullptr;
            desk_channel->stop(0, true);
            desk->log.wait("status stopped", 5000);
        }
        if (s) {
            if (auto ch = s->channel()) {
                ch->stop(0, true);
                events.wait("disconnected", 5000);
            }
            s->mux_disconnect();
        }
        for (auto &m : desk_factory_muxes())
            try {
                m->disconnect();
            } catch (mirn::exception &) {
            }
        ConnectedSession::TearDown();
        relay_server.reset();
    }
    std::vector<object<mirn::rptSRMux>> desk_factory_muxes()
    {
        std::lock_guard<std::mutex> l(desk_opened->m);
        return desk_opened->muxes;
    }

    std::unique_ptr<loopback_relay> relay_server;
    std::shared_ptr<qel_light::connect_mux> connector;
    std::shared_ptr<desk_over_relay::opened> desk_opened = std::make_shared<desk_over_relay::opened>();
};

TEST_F(ConnectMux, SessionReachesTheDeskThroughTheRelayAndHidesProxySecrets)
{
    log_capture logs;
    s = new recording_session(events);
    handle = object<qel_light::session>(s);
    s->set_plugins(plugins);
    s->set_clock(clock);
    s->set_relay_connector(connector);
    s->init(config, notifier);
    auto *desk_factory = new desk_over_relay(relay_server->port(), desk_opened);
    desk_channel = object<mirn::rptSafeChannel>(new mirn::rptSafeChannel(false, -2, desk_sink_obj));
    desk->sc = desk_channel.raw();
    desk_channel->secret_set({});
    desk_channel->start(object<mirn::rptChannelFactory>(desk_factory), -1, netbuf::from_string("version 5.0.0"));
    s->connect();
    ASSERT_TRUE(desk->log.wait("version 4.4.0", 20000)) << dump();
    ASSERT_TRUE(events.wait("running")) << dump();
    // The announcement leaves after the handshake's state writes.
    ASSERT_TRUE(desk->log.wait_prefix("remote_call")) << dump();
    EXPECT_EQ(config->get("session_params.sid_string"), "sid-9");
    EXPECT_EQ(config->get("session_params.username"), "bob");
    EXPECT_EQ(config->get("connection.status"), "up");
    // The attempt record holds the connection, with the proxy account masked.
    qeljson::element tree;
    ASSERT_TRUE(config->get("transport", tree));
    const std::string all = tree.to_javascript();
    EXPECT_NE(all.find("\"http_proxy_password\":\"... NA ...\""), std::string::npos) << all;
    EXPECT_EQ(all.find("proxy-pw-secret"), std::string::npos);
    EXPECT_EQ(all.find("proxy-user-secret"), std::string::npos);
    EXPECT_TRUE(logs.has("in: {")) << logs.all();
    EXPECT_FALSE(logs.has("proxy-pw-secret"));
    EXPECT_FALSE(logs.has("proxy-user-secret"));
    // The calls in their order on the relay.
    EXPECT_TRUE(relay_server->wait_for([&] { return relay_server->rpc_calls() >= 5; }));
}

TEST_F(ConnectMux, RecordsStayBoundedInBothForms)
{
    s = new recording_session(events);
    handle = object<qel_light::session>(s);
    s->init(config, notifier);
    // Without the simplified form: an array cut to its last 30 on success.
    for (int i = 0; i < 17; ++i)
        connector->open(*s)->disconnect();
    EXPECT_EQ(config->count("transport"), 30u);
    qeljson::element array;
    ASSERT_TRUE(config->get("transport", array));
    ASSERT_TRUE(array.array_value());
    const auto &items = *array.array_value();
    EXPECT_TRUE(items.back().c_get("done"));
    const qeljson::element &pass = items[items.size() - 2];
    EXPECT_TRUE(pass.c_get("try"));
    EXPECT_EQ(pass.c_get_value_auto("http_proxy_password", nullptr, std::string()), "... NA ...");
    EXPECT_EQ(array.to_javascript().find("proxy-pw-secret"), std::string::npos);

    config->erase("transport");
    flag_on simple(qel_light::flag_simplify_state_transport);
    ASSERT_TRUE(simple.ok());
    std::vector<std::string> keys;
    for (int i = 0; i < 33; ++i) {
        connector->open(*s)->disconnect();
        qeljson::element t;
        ASSERT_TRUE(config->get("transport", t));
        for (const auto &[k, v] : *t.object_value())
            if (std::find(keys.begin(), keys.end(), k) == keys.end())
                keys.push_back(k);
    }
    ASSERT_EQ(keys.size(), 33u);
    // The three oldest are gone after the 33rd; the rest carry their fields.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(config->count("transport." + keys[i]), 0u) << keys[i];
    EXPECT_EQ(config->count("transport"), 30u);
    const std::string k = "transport." + keys.back();
    EXPECT_EQ(config->get(k + ".status"), "ok");
    EXPECT_EQ(config->get(k + ".http_proxy_user"), "... NA ...");
    EXPECT_EQ(config->get(k + ".type"), "direct");
    qeljson::element tries;
    ASSERT_TRUE(config->get(k + ".tries", tries));
    EXPECT_EQ(tries.to_javascript(), "1");
}

TEST_F(ConnectMux, RedirectRewritesTheConnectParameters)
{
    struct redirect_case {
        std::string original, address, info;
        std::string connect, port;
        bool http_kept;
    };
    const redirect_case cases[] = {
        {"host-a:7615", "host-b", "", "host-b:7615", "", true},
        {"host-a", "host-b", "", "host-b", "", true},
        {"host-a:7615", "host-b", "8080", "host-b", "8080", false},
    };
    for (const redirect_case &c : cases) {
        SCOPED_TRACE(c.original + " -> " + c.address);
        config->erase("connect_params");
        config->set_map("connect_params", {{"original", c.original}, {"http", "1"}, {"https", "1"},
                                           {"additional", "x"}, {"query_address", "q"}});
        connector->update_original(c.address, c.info);
        EXPECT_EQ(config->get("connect_params.connect"), c.connect);
        EXPECT_EQ(config->get("connect_params.original"), c.address);
        EXPECT_EQ(config->get("connect_params.httpt_port"), c.port);
        EXPECT_EQ(config->get("connect_params.http").empty(), !c.http_kept);
        EXPECT_EQ(config->get("connect_params.additional"), "");
        EXPECT_EQ(config->get("connect_params.query_address"), "");
    }
}

} // namespace

namespace {

using namespace qel_light_test;

// A relay that never answers a waiting call: the bound ends it as a broken
// transport, and a multiplexer without a wrapper gives an unbound client.
TEST_F(ConnectMux, UnansweredCallThroughTheWrapperEndsAsBrokenTransport)
{
    relay_server->responder = [](const std::string &) { return std::optional<std::string>(); };
    s = new recording_session(events);
    handle = object<qel_light::session>(s);
    s->init(config, notifier);
    object<qel_light::relay_services> services = connector->open(*s);
    qel::control_rpc rpc(services->rpc_link());
    rpc.set_call_timeout_ms(1000);
    try {
        rpc.co_close_session();
        ADD_FAILURE() << "answered";
    } catch (mirn::exception &e) {
        EXPECT_EQ(e.description(), "cleared");
    }
    // The break reaches the wrapper through the multiplexer's threads, so a
    // later send is not checked here.
    services->disconnect();

    object<qel::control_rpc> unbound = qel::get_control_rpc(object<mirn::rptSRMux>(new mirn::rptSRMux("none")));
    EXPECT_THROW(unbound->co_check_graceful(), mirn::exception);
}

} // namespace
