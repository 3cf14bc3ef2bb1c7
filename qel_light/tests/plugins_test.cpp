// The plug-in manager of a session against an in-process desk that speaks
// the negotiation, the routing and the remote calls from the tables here:
// linking both ways, queued data, forwarded commands, remote calls, "down",
// the restart of the session's plug-ins and the bounds on what a peer can
// make the host keep.
#include "session_connected.h"
#include "support.h"

#include <qel_light/common/qel_light_plugin_v4_impl.h>
#include <qel_light/session/plugin_negotiation_msg.h>
#include <qel_light/session/plugins.h>

#include <mirn-rpt/core/packet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

using namespace qel_light;
using namespace qel_light::negotiation;
using qel_light_test::event_log;
using qel_light_test::log_capture;
using qeljson::element;

namespace {

// What every fixture plug-in did, as lines "<name> <event> [bytes]".
event_log &plugin_events()
{
    static event_log *e = new event_log;
    return *e;
}

class fixture_sink final : public plugin_abi::socket_sink {
public:
    explicit fixture_sink(std::string name) : m_name(std::move(name)) {}
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override
    {
        const int32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    int32_t version() override { return 1; }
    void closed() override { plugin_events().add(m_name + " closed"); }
    void opened() override { plugin_events().add(m_name + " opened"); }
    void nop() override {}
    void received(void *h) override
    {
        const std::string data = mirn::netbuf(xapi_in<mirn::netbuf>{h}).to_string();
        plugin_events().add(m_name + " received " + data);
        // The desktop double echoes its channel's packets.
        if (m_name == "desktop" && transport) {
            mirn::netbuf echo = mirn::netbuf::from_string("echo " + data);
            transport->send(xapi_in<mirn::netbuf>{echo.get_ptr()});
        }
    }
    void command(void *h) override
    {
        plugin_events().add(m_name + " command " + mirn::netbuf(xapi_in<mirn::netbuf>{h}).to_string());
    }
    mirn_abi::refc_obj<plugin_abi::socket_trans> transport;

private:
    std::string m_name;
    std::atomic<int32_t> m_refs{0};
};

// A plug-in session: levels from the table below; accepts a remote level
// equal to its own or higher.
class fixture_plugin final : public plugin_abi::session_plugin_ifc_v2 {
public:
    fixture_plugin(std::string name, int32_t level) : m_name(std::move(name)), m_level(level) {}
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override
    {
        const int32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    void close() override { plugin_events().add(m_name + " close"); }
    int32_t start() override { return m_level; }
    int32_t set_remote_version(int32_t level) override { return level >= m_level ? 1 : 0; }
    plugin_abi::socket_sink *attach_socket(plugin_abi::socket_trans *t) override
    {
        auto *sink = new fixture_sink(m_name);
        sink->transport = mirn_abi::refc_obj<plugin_abi::socket_trans>(t);
        plugin_events().add(m_name + " attached");
        return sink;
    }
    void started() override { plugin_events().add(m_name + " started"); }

private:
    std::string m_name;
    int32_t m_level;
    std::atomic<int32_t> m_refs{0};
};

plugin_abi::session_plugin_ifc *make_desktop(plugin_abi::session_program_ifc *) { return new fixture_plugin("desktop", 10); }
plugin_abi::session_plugin_ifc *make_sysinfo(plugin_abi::session_program_ifc *) { return new fixture_plugin("sysinfo", 5); }

void fixture_plugin_layer()
{
    qel_light_test::session_layer();
    static std::once_flag once;
    std::call_once(once, [] {
        if (!plugin::started())
            plugin_def::startup(qel_light_test::test_library(), false);
        plugin_abi::g_init_ifc->register_plugin("desktop", make_desktop, nullptr);
        plugin_abi::g_init_ifc->register_plugin("sysinfo", make_sysinfo, nullptr);
    });
}

using qel_light_test::packet_string;

struct PluginSession : qel_light_test::ConnectedSession {
    void SetUp() override
    {
        ConnectedSession::SetUp();
        fixture_plugin_layer();
        plugin_events().clear();
        config->set("this", "sess" + std::to_string(++g_names));
        desk->log_channels = true;
        make_plugins = [this](qel_light_test::recording_session *rs) {
            rs->plugin_list = server_list;
            // As the host's callback object names it.
            rs->callback_names = {{"message.remote", "message.async"}};
            manager = std::make_shared<qel_light::plugins>(rs);
            return manager;
        };
    }
    void TearDown() override
    {
        ConnectedSession::TearDown();
        manager.reset();
    }
    program_ref program() { return manager->current(); }

    void desk_negotiate(const std::string &kind, const std::string &payload)
    {
        desk_channel->send(-1, mirn::netbuf::from_string(message(kind, payload)));
    }
    // The payload of the next host message of the kind.
    std::string host_sent(const std::string &kind)
    {
        const std::string head = std::string(prefix) + kind + " ";
        EXPECT_TRUE(desk->log.wait_prefix(head)) << dump();
        for (const std::string &e : desk->log.taken())
            if (e.rfind(head, 0) == 0) {
                desk->log.erase_prefix(head);
                return e.substr(head.size());
            }
        return std::string();
    }
    bool plugin_saw(const std::string &line) { return plugin_events().wait(line); }

    // Host asks, the desk accepts both, the host assigns and the desk acks.
    channel_map link_host_first()
    {
        EXPECT_EQ(host_sent("req"), encode_req({{"desktop", 10}, {"sysinfo", 5}}));
        desk_negotiate("accept", encode_accept({{"desktop", 10, true}, {"sysinfo", 5, true}}));
        const std::string raw = host_sent("channels");
        const channel_map ch = decode_channels(raw);
        desk_negotiate("init_ok", raw);
        EXPECT_TRUE(plugin_saw("desktop opened")) << dump();
        EXPECT_TRUE(plugin_saw("sysinfo opened")) << dump();
        return ch;
    }

    std::vector<std::map<std::string, std::string>> server_list{{{"name", "desktop"}, {"version", "1.0"}},
                                        {{"name", "sysinfo"}, {"auto_start", "false"}}};
    std::shared_ptr<qel_light::plugins> manager;
    static inline int g_names = 0;
};

TEST_F(PluginSession, HostAsksFirstAndLinksOnOddChannels)
{
    connect();
    EXPECT_TRUE(plugin_saw("desktop started"));
    // Data for the desktop before its link waits, and is handed over
    // before it is told it is open.
    desk_channel->send(-1, mirn::netbuf::from_string("remote_control_enable"));
    const channel_map ch = link_host_first();
    ASSERT_EQ(ch.size(), 2u);
    for (const auto &[name, c] : ch) {
        EXPECT_GE(c, 53) << name;
        EXPECT_EQ(c % 2, 1) << name;
    }
    EXPECT_NE(ch.at("desktop"), ch.at("sysinfo"));
    const auto events = plugin_events().taken();
    const auto cmd = std::find(events.begin(), events.end(),
                               "desktop command remote_control_enable" + std::string(1, char(21)) + "\x01");
    const auto opened = std::find(events.begin(), events.end(), "desktop opened");
    ASSERT_NE(cmd, events.end()) << dump();
    EXPECT_LT(cmd - events.begin(), opened - events.begin());

    // Numbered packets both ways on the linked channel.
    const int32_t c = ch.at("desktop");
    for (int i = 0; i < 5; ++i)
        desk_channel->send(c, mirn::netbuf::from_string("p" + std::to_string(i)));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(desk->log.wait("chan " + std::to_string(c) + " echo p" + std::to_string(i))) << dump();
    std::string status;
    EXPECT_TRUE(program()->state().state_get("plugins.desktop.status", status));
    EXPECT_EQ(status, "connected");
}

TEST_F(PluginSession, DeskAsksAndLinksItsOwnChannels)
{
    connect();
    host_sent("req");
    // The desk asks for the desktop at level 12 (accepted) and for the
    // sysinfo at level 3 (refused: the host's verdict is false).
    desk_negotiate("req", encode_req({{"desktop", 12}, {"sysinfo", 3}}));
    EXPECT_EQ(host_sent("accept"), encode_accept({{"desktop", 10, true}, {"sysinfo", 5, false}}));
    // The desk links with even numbers; -1 is not linked, and the whole
    // payload comes back unchanged.
    const std::string raw = encode_channels({{"desktop", 54}, {"sysinfo", -1}});
    desk_negotiate("channels", raw);
    EXPECT_EQ(host_sent("init_ok"), raw);
    ASSERT_TRUE(plugin_saw("desktop opened")) << dump();
    desk_channel->send(54, mirn::netbuf::from_string("x"));
    ASSERT_TRUE(desk->log.wait("chan 54 echo x")) << dump();
    mirn::rec_lock l(program()->lock());
    EXPECT_EQ(program()->pin_table["desktop"].channel, 54);
    EXPECT_EQ(program()->pin_table["sysinfo"].channel, -1);
}

TEST_F(PluginSession, AcceptVerdicts)
{
    connect();
    host_sent("req");
    // ok false and a level the host refuses: -1; ok true wins over a
    // refusing host.
    desk_negotiate("accept", encode_accept({{"desktop", 3, false}, {"sysinfo", 1, true}, {"nothere", 1, true}}));
    const channel_map ch = decode_channels(host_sent("channels"));
    EXPECT_EQ(ch.at("desktop"), -1);
    EXPECT_EQ(ch.at("nothere"), -1);
    EXPECT_GE(ch.at("sysinfo"), 53);
}

TEST_F(PluginSession, DownClosesAndALaterRequestLinksAgain)
{
    connect();
    const channel_map ch = link_host_first();
    desk_negotiate("down", encode_channels({{"desktop", 0}, {"never", 0}}));
    ASSERT_TRUE(plugin_saw("desktop closed")) << dump();
    {
        mirn::rec_lock l(program()->lock());
        EXPECT_EQ(program()->bound_sinks.count(ch.at("desktop")), 0u);
        EXPECT_EQ(program()->pin_table["desktop"].channel, -1);
    }
    desk_negotiate("req", encode_req({{"desktop", 10}}));
    EXPECT_EQ(host_sent("accept"), encode_accept({{"desktop", 10, true}}));
    desk_negotiate("channels", encode_channels({{"desktop", 60}}));
    host_sent("init_ok");
    ASSERT_TRUE(plugin_events().wait_for_count("desktop opened", 2)) << dump();
}

TEST_F(PluginSession, UnlinkedChannelDataIsDroppedAndCounted)
{
    log_capture logs;
    connect();
    link_host_first();
    for (int i = 0; i < 3; ++i)
        desk_channel->send(91, mirn::netbuf::from_string("lost"));
    // A marker behind the data: once the desktop saw it, the host has
    // handled what came before.
    desk_channel->send(-1, mirn::netbuf::from_string("remote_stream_play"));
    ASSERT_TRUE(plugin_events().wait_prefix("desktop command remote_stream_play")) << dump();
    mirn::rec_lock l(program()->lock());
    EXPECT_EQ(program()->dropped_channel_data[91], 3u);
    EXPECT_EQ(program()->bound_sinks.count(91), 0u);
    size_t lines = 0;
    for (const std::string &line : logs.taken())
        lines += line.find("dropping data on unlinked channel 91") != std::string::npos;
    EXPECT_EQ(lines, 1u);
}

TEST_F(PluginSession, DataByNameIsCappedPerSession)
{
    connect();
    manager->set_name_queue_cap(100);
    log_capture logs;
    auto p = program();
    const std::string big(60, 'x');
    plugin_routing::deliver_by_name(*p.get(), "late", mirn::netbuf::from_string(big));
    plugin_routing::deliver_by_name(*p.get(), "late", mirn::netbuf::from_string(big));
    plugin_routing::deliver_by_name(*p.get(), "other", mirn::netbuf::from_string("small"));
    mirn::rec_lock l(p->lock());
    EXPECT_EQ(p->queued_by_name["late"].size(), 1u);
    EXPECT_EQ(p->queued_by_name["other"].size(), 1u);
    EXPECT_EQ(p->queued_by_name_bytes, 65u);
    EXPECT_TRUE(logs.has("error: queue for late full, dropping 60 bytes")) << logs.all();
    EXPECT_EQ(qel_light::plugins::default_name_queue_cap, 16u * 1024u * 1024u);
}

TEST_F(PluginSession, ForwardedCommandsReachTheirTarget)
{
    connect();
    link_host_first();
    const struct {
        std::string sent, event;
    } cases[] = {
        {"fwd_cmd payload" + packet_string("sysinfo"), "sysinfo command payload"},
        {"fwd_cmd " + std::string("abc") + packet_string("desktop"), "desktop command abc"},
        {"show_desktop", "desktop command show_desktop" + std::string("\x0c\x01")},
    };
    for (const auto &c : cases) {
        desk_channel->send(-1, mirn::netbuf::from_string(c.sent));
        EXPECT_TRUE(plugin_saw(c.event)) << c.event << "\n" << dump();
    }
    // Legacy sysinfo commands go by name to "sysinfo" without their word.
    std::string legacy = "data";
    mirn_packet<std::string>::push(legacy, std::string("remote_info"));
    desk_channel->send(-1, mirn::netbuf::from_string(legacy));
    EXPECT_TRUE(plugin_saw("sysinfo command data")) << dump();
}

TEST_F(PluginSession, SysinfoInitLinksChannel23)
{
    connect();
    host_sent("req");
    desk_channel->send(-1, mirn::netbuf::from_string("remote_info_start"));
    EXPECT_TRUE(plugin_saw("sysinfo opened")) << dump();
    EXPECT_TRUE(plugin_saw("sysinfo command remote_info_start" + packet_string("init"))) << dump();
    desk_channel->send(sysinfo_channel, mirn::netbuf::from_string("si"));
    EXPECT_TRUE(plugin_saw("sysinfo received si")) << dump();
}

TEST_F(PluginSession, RemoteCallsBothWays)
{
    connect();
    auto p = program();
    // A local "message.async" handler: the target of "message.remote".
    struct async_handler : plugin::state_callback_handler {
        element handle_callback(const std::string &, const element &argument) override
        {
            plugin_events().add("message.async " + argument.to_javascript());
            element e;
            e.make_string() = "got it";
            return e;
        }
    };
    mirn_abi::refc_obj<async_handler> handler(new async_handler);
    handler->state_init(p->state().raw());
    ASSERT_TRUE(handler->state_callback_add("message.async"));

    // The desk calls "message.remote": the host calls its target and
    // replies "r" with the result and the call id.
    element arg;
    arg.make_string() = "hello";
    mirn::netbuf q;
    arg.push(q);
    mirn_packet<std::string>::push(q, std::string("message.remote"));
    mirn_packet<unsigned long long>::push(q, 7ull);
    mirn_packet<std::string>::push(q, std::string("q"));
    desk_channel->send(-1, mirn::netbuf::from_string("remote_call" + q.to_string()));
    ASSERT_TRUE(plugin_saw("message.async \"hello\"")) << dump();
    mirn::netbuf r;
    element result;
    result.make_string() = "got it";
    result.push(r);
    mirn_packet<unsigned long long>::push(r, 7ull);
    mirn_packet<std::string>::push(r, std::string("r"));
    EXPECT_TRUE(desk->log.wait("remote_call" + r.to_string())) << dump();

    // A name outside the handler table fails at once with an empty reply;
    // it cannot reach other named callbacks of the tree.
    mirn::netbuf bad;
    arg.push(bad);
    mirn_packet<std::string>::push(bad, std::string("message.async"));
    mirn_packet<unsigned long long>::push(bad, 8ull);
    mirn_packet<std::string>::push(bad, std::string("q"));
    desk_channel->send(-1, mirn::netbuf::from_string("remote_call" + bad.to_string()));
    std::string empty_reply;
    mirn_packet<unsigned long long>::push(empty_reply, 8ull);
    mirn_packet<std::string>::push(empty_reply, std::string("r"));
    EXPECT_TRUE(desk->log.wait("remote_call" + empty_reply)) << dump();
    EXPECT_EQ(plugin_events().count_prefix("message.async"), 1);

    // The desk offers "message.remote": the host's call goes to the desk
    // with "q", and the desk's "r" completes it.
    std::string c;
    mirn_packet<std::set<std::string>>::push(c, std::set<std::string>{"message.remote"});
    mirn_packet<std::string>::push(c, std::string("c"));
    desk_channel->send(-1, mirn::netbuf::from_string("remote_call" + c));
    // Handled in order on the command worker: once the sysinfo command
    // behind it arrived, the offer is known.
    desk_channel->send(-1, mirn::netbuf::from_string("remote_info_marker"));
    ASSERT_TRUE(plugin_events().wait_prefix("sysinfo command remote_info_marker")) << dump();
    {
        mirn::rec_lock l(p->lock());
        EXPECT_EQ(p->peer_remote_calls, std::set<std::string>{"message.remote"});
    }
    mirn::fut<element> out = p->state().state_callback_invoke("message.remote", arg, false);
    mirn::netbuf want_q;
    arg.push(want_q);
    mirn_packet<std::string>::push(want_q, std::string("message.remote"));
    ASSERT_TRUE(desk->log.wait_prefix("remote_call" + want_q.to_string())) << dump();
    std::string sent;
    for (const std::string &e : desk->log.taken())
        if (e.rfind("remote_call" + want_q.to_string(), 0) == 0)
            sent = e;
    mirn::netbuf tail = mirn::netbuf::from_string(sent.substr(11));
    std::string kind;
    mirn_packet<std::string>::pop(tail, kind);
    EXPECT_EQ(kind, "q");
    unsigned long long id = 0;
    mirn::rpc_call::pop(tail, id);
    mirn::netbuf reply;
    result.push(reply);
    mirn_packet<unsigned long long>::push(reply, id);
    mirn_packet<std::string>::push(reply, std::string("r"));
    desk_channel->send(-1, mirn::netbuf::from_string("remote_call" + reply.to_string()));
    EXPECT_EQ(out.sync(10000, true).to_javascript(), "\"got it\"");
    handler->state_callback_clear();
}

TEST_F(PluginSession, RestartRebuildsThePluginSessions)
{
    connect();
    link_host_first();
    auto old = program();
    desk->log.clear();
    s->schedule_handle_command("my_intern_reconnect");
    ASSERT_TRUE(desk->log.wait("version 4.4.0")) << dump();
    ASSERT_TRUE(plugin_saw("desktop close")) << dump();
    EXPECT_TRUE(old->closed());
    EXPECT_NE(program().raw(), old.raw());
    EXPECT_EQ(program()->session_name(), old->session_name());
}

TEST_F(PluginSession, QueryReadsTheServerList)
{
    connect();
    auto p = program();
    // The query was posted when the channel came up, before the handshake.
    ASSERT_TRUE(qel_light_test::drain(ThreadPool::plugins));
    mirn::rec_lock l(p->lock());
    ASSERT_TRUE(p->queried);
    ASSERT_EQ(p->available.size(), 2u);
    // Without "auto_start" a listed plug-in starts by itself.
    EXPECT_TRUE(p->available[0]->auto_start());
    EXPECT_TRUE(p->available[0]->auto_dl());
    EXPECT_EQ(p->available[0]->state, plugin_def::plg_loaded);
    EXPECT_FALSE(p->available[1]->auto_start());
    EXPECT_EQ(p->channel_names["desktop"], "desktop");
}

TEST_F(PluginSession, CheckDisablesWhatThePeerLacks)
{
    connect();
    auto p = program();
    ASSERT_TRUE(qel_light_test::drain(ThreadPool::plugins));
    desk_negotiate("check", encode_names({"desktop"}));
    // Negotiation runs on the channel's thread in order: the accept behind
    // the check is answered once the check was handled.
    desk_negotiate("accept", encode_accept({{"desktop", 10, true}}));
    host_sent("channels");
    mirn::rec_lock l(p->lock());
    EXPECT_EQ(p->available[0]->state, plugin_def::plg_loaded);
    EXPECT_EQ(p->available[1]->state, plugin_def::plg_invalid);
    EXPECT_EQ(p->available[1]->value("_r_missing_"), "true");
}

} // namespace

namespace {

TEST_F(PluginSession, UnknownFeaturesAreReportedToTheServer)
{
    connect();
    // The server's feature table for the desktop; the plug-in declared none.
    std::string features("features\0", 9);
    mirn_packet<std::map<std::string, std::map<std::string, std::string>>>::push(
        features, {{"desktop", {{"stream", "1"}, {"zoom", "1"}}}});
    server_call(features);
    config->set("options.features", "basic");
    log_capture logs;
    program_ref p(new session_program_ifc_imp(s, "features"));
    plugin_negotiation::plugin_init(*p.get());
    auto &link = relay->last_link();
    ASSERT_TRUE(link.wait_request(59)) << dump() << logs.all();
    std::string sent;
    for (const auto &r : link.taken())
        if (r.number == 59)
            sent = r.fields;
    std::set<std::string> names;
    mirn_packet<std::set<std::string>>::pop(sent, names);
    EXPECT_EQ(names, (std::set<std::string>{"stream", "zoom"}));
    p->shutdown();
}

TEST_F(PluginSession, QueueHoldsMessagesUntilTheQueryAndSurvivesAFailedPass)
{
    connect();
    host_sent("req");
    program_ref p(new session_program_ifc_imp(s, "queue"));
    log_capture logs;
    // Before the query nothing is handled, and the order is kept.
    plugin_negotiation::handle_message(*p.get(), "init_ok " + encode_channels({{"a", 1}}));
    plugin_negotiation::handle_message(*p.get(), "accept " + encode_accept({{"nothere", 1, true}}));
    EXPECT_TRUE(logs.has("plugins not ready - delaying"));
    {
        mirn::rec_lock l(p->lock());
        EXPECT_EQ(p->pending_messages.size(), 2u);
        p->queried = true;
    }
    plugin_negotiation::handle_message(*p.get(), std::string());
    EXPECT_EQ(decode_channels(host_sent("channels")), (channel_map{{"nothere", -1}}));
    {
        mirn::rec_lock l(p->lock());
        EXPECT_TRUE(p->pending_messages.empty());
        EXPECT_FALSE(p->pumping);
    }

    // A plug-in that fails while it is told it is open ends that pass; the
    // next message is still handled.
    struct throwing_sink final : plugin_abi::socket_sink {
        int32_t AddRef() override { return 1; }
        int32_t Release() override { return 1; }
        int32_t version() override { return 1; }
        void closed() override {}
        void opened() override { throw mirn::exception("sink failed"); }
        void nop() override {}
        void received(void *) override {}
        void command(void *) override {}
    } bad;
    struct bad_plugin final : plugin_abi::session_plugin_ifc_v2 {
        explicit bad_plugin(plugin_abi::socket_sink *s) : sink(s) {}
        int32_t AddRef() override { return 1; }
        int32_t Release() override { return 1; }
        void close() override {}
        int32_t start() override { return 1; }
        int32_t set_remote_version(int32_t) override { return 1; }
        plugin_abi::socket_sink *attach_socket(plugin_abi::socket_trans *) override { return sink; }
        void started() override {}
        plugin_abi::socket_sink *sink;
    } plugin(&bad);
    {
        mirn::rec_lock l(p->lock());
        p->pin_table["bad"].plugin = session_program_ifc_imp::plugin_ref(&plugin);
    }
    EXPECT_THROW(plugin_negotiation::handle_message(*p.get(), "channels " + encode_channels({{"bad", 71}})),
                 mirn::exception);
    EXPECT_TRUE(logs.has("bug in common: sink failed line:")) << logs.all();
    plugin_negotiation::handle_message(*p.get(), "accept " + encode_accept({{"other", 1, true}}));
    EXPECT_EQ(decode_channels(host_sent("channels")), (channel_map{{"other", -1}}));
    {
        mirn::rec_lock l(p->lock());
        p->pin_table.clear();
        p->bound_sinks.clear();
    }
    p->shutdown();
}

} // namespace

namespace {

TEST_F(PluginSession, MalformedForwardAndRemoteCallsEndOnlyThatMessage)
{
    connect();
    const int32_t c = link_host_first().at("desktop");
    const std::string bad[] = {"fwd_cmd ", "fwd_cmd \x05\x01", std::string("remote_call", 11),
                               "remote_call\x01\x01", "remote_callq\x01\x01"};
    for (const std::string &b : bad)
        desk_channel->send(-1, mirn::netbuf::from_string(b));
    desk_channel->send(-1, mirn::netbuf::from_string("remote_stream_play"));
    EXPECT_TRUE(plugin_events().wait_prefix("desktop command remote_stream_play")) << dump();
    // The link still carries data.
    desk_channel->send(c, mirn::netbuf::from_string("after"));
    EXPECT_TRUE(desk->log.wait("chan " + std::to_string(c) + " echo after")) << dump();
}

TEST_F(PluginSession, RemoteCallToThePeerFailsOnAnEmptyOrUnreadableReply)
{
    connect();
    auto p = program();
    std::string c;
    mirn_packet<std::set<std::string>>::push(c, std::set<std::string>{"message.remote"});
    mirn_packet<std::string>::push(c, std::string("c"));
    desk_channel->send(-1, mirn::netbuf::from_string("remote_call" + c));
    desk_channel->send(-1, mirn::netbuf::from_string("remote_info_marker"));
    ASSERT_TRUE(plugin_events().wait_prefix("sysinfo command remote_info_marker")) << dump();
    std::string names;
    {
        element list;
        ASSERT_TRUE(p->state().state_get("remote_calls", list));
        names = list.to_javascript();
    }
    EXPECT_EQ(names, "[\"message.remote\"]");

    const struct {
        std::string tail; // what follows the call id in the reply
        std::string failure;
    } cases[] = {
        {"", "failed"},
        {"\x07", "failed"},
    };
    unsigned long long expected_id = 0;
    for (const auto &cs : cases) {
        desk->log.erase_prefix("remote_call");
        mirn::fut<element> out = p->state().state_callback_invoke("message.remote", element(), false);
        ASSERT_TRUE(desk->log.wait_prefix("remote_call")) << dump();
        std::string sent;
        for (const std::string &e : desk->log.taken())
            if (e.rfind("remote_call", 0) == 0)
                sent = e;
        mirn::netbuf tail = mirn::netbuf::from_string(sent.substr(11));
        std::string kind;
        mirn_packet<std::string>::pop(tail, kind);
        ASSERT_EQ(kind, "q");
        unsigned long long id = 0;
        mirn::rpc_call::pop(tail, id);
        EXPECT_GT(id, expected_id);
        expected_id = id;
        std::string reply = cs.tail;
        mirn_packet<unsigned long long>::push(reply, id);
        mirn_packet<std::string>::push(reply, std::string("r"));
        desk_channel->send(-1, mirn::netbuf::from_string("remote_call" + reply));
        EXPECT_THROW(out.sync(10000, true), mirn::exception);
    }

    // Pending calls fail with "clearing" when the session's plug-ins go.
    mirn::fut<element> pending = p->state().state_callback_invoke("message.remote", element(), false);
    manager->clear();
    try {
        pending.sync(10000, true);
        ADD_FAILURE() << "completed";
    } catch (const mirn::exception &e) {
        EXPECT_NE(std::string(e.what()).find("clearing"), std::string::npos) << e.what();
    }
}

TEST_F(PluginSession, RemoteOnlyFlagRefusesAnUnavailableLocalHandler)
{
    qel_light_test::flag_on on(flag_remote_call_remote_only);
    ASSERT_TRUE(on.ok());
    auto base = make_plugins;
    make_plugins = [base](qel_light_test::recording_session *rs) {
        auto m = base(rs);
        rs->callback_names = {{"message.remote", ""}};
        return m;
    };
    log_capture logs;
    connect();
    mirn::fut<element> out = program()->state().state_callback_invoke("message.remote", element(), false);
    EXPECT_THROW(out.sync(10000, true), mirn::exception);
    EXPECT_TRUE(logs.has("remote handler is not available: message.remote")) << logs.all();
}

// The plug-in pool, held by a task until the test opens it (bounded: it
// opens by itself after a minute, so a failing test still ends).
class pool_gate {
public:
    pool_gate()
    {
        auto st = m_state;
        qel_light::get_executor(ThreadPool::plugins).post([st] {
            std::unique_lock<std::mutex> l(st->m);
            st->running = true;
            st->cv.notify_all();
            st->cv.wait_for(l, std::chrono::seconds(60), [&] { return st->open; });
        });
        std::unique_lock<std::mutex> l(st->m);
        m_held = st->cv.wait_for(l, std::chrono::seconds(60), [&] { return st->running; });
    }
    ~pool_gate() { open(); }
    bool held() const { return m_held; }
    void open()
    {
        std::lock_guard<std::mutex> l(m_state->m);
        m_state->open = true;
        m_state->cv.notify_all();
    }

private:
    struct state {
        std::mutex m;
        std::condition_variable cv;
        bool running = false;
        bool open = false;
    };
    std::shared_ptr<state> m_state = std::make_shared<state>();
    bool m_held = false;
};

// A query or loader pass queued on the plug-in pool when the manager goes
// finds it gone and does nothing (it used to run on the freed manager:
// AddressSanitizer reports a heap-use-after-free, and the query logs its
// start from the freed object).
TEST(PluginManager, PassesQueuedBeforeTheManagerWentDoNothing)
{
    fixture_plugin_layer();
    const struct {
        const char *name;
        std::function<void(qel_light::plugins &)> queue;
    } rows[] = {
        {"query", [](qel_light::plugins &m) { m.query_server_plugins(); }},
        {"loader pass", [](qel_light::plugins &m) { m.current()->schedule_loader(); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        log_capture logs;
        std::atomic<int> loads{0};
        auto manager = std::make_shared<qel_light::plugins>(nullptr);
        manager->set_loader([&loads](const program_ref &) { ++loads; });
        manager->init(false);
        program_ref p = manager->current();
        ASSERT_TRUE(p);
        {
            pool_gate gate;
            ASSERT_TRUE(gate.held());
            row.queue(*manager);
            manager.reset();
            EXPECT_TRUE(p->closed());
        }
        ASSERT_TRUE(qel_light_test::drain(ThreadPool::plugins));
        EXPECT_FALSE(logs.has("query plugins start")) << logs.all();
        EXPECT_EQ(loads.load(), 0);
    }
}

} // namespace
