// The session host's plug-in layer with the desktop plug-in's test double
// (Pavona.so) loaded from its own folder, against an in-process desk that
// speaks the negotiation from the tables: linking, numbered packets across
// a link kill, forwarded commands, remote calls, "down" and a request
// again, the restart of the plug-in sessions and headless mode.
#include "../session_connected.h"

#include <qel_light/common/qel_light_plugin_v4_impl.h>
#include <qel_light/session/plugin_negotiation_msg.h>
#include <qel_light/session/plugins.h>

#include <mirn-rpt/core/packet.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

using namespace qel_light;
using namespace qel_light::negotiation;
using qeljson::element;

namespace {

void plugin_layer()
{
    qel_light_test::session_layer();
    static std::once_flag once;
    std::call_once(once, [] {
        if (!plugin::started())
            plugin_def::startup(qel_light_test::test_library(), false);
        // No built-in plug-ins here: the double's "sysinfo" stands in.
        ::setenv("QEL_FX_SYSINFO", "1", 1);
        plugin::load_static_path(QEL_FX_PAVONA);
    });
}

// Waits for a state value of a session node to satisfy a condition, woken
// by the node's change notifications.
class state_wait final : public plugin_abi::state_notify_ifc {
public:
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }
    void changed(xapi_in<std::string>) override
    {
        std::lock_guard<std::mutex> l(m_mutex);
        ++m_changes;
        m_cv.notify_all();
    }
    bool until(const plugin::state &node, const std::string &key, const std::function<bool(const element &)> &ok,
               int ms = 20000)
    {
        mirn_abi::refc_obj<plugin_abi::state_notify_ifc> self(this);
        node.state_notify_add(key, self, false);
        auto test = [&] {
            element e;
            return node.state_get(key, e) && ok(e);
        };
        bool done = test();
        std::unique_lock<std::mutex> l(m_mutex);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done) {
            const int seen = m_changes;
            l.unlock();
            done = test();
            l.lock();
            if (done || !m_cv.wait_until(l, end, [&] { return m_changes != seen; }))
                break;
        }
        l.unlock();
        done = done || test();
        node.state_notify_del(key, self);
        return done;
    }

private:
    std::atomic<int32_t> m_refs{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_changes = 0;
};

long long number(const element &e)
{
    long long v = 0;
    qeljson::simplify<long long>(&e, v);
    return v;
}

struct PavonaSession : qel_light_test::ConnectedSession {
    void SetUp() override
    {
        ConnectedSession::SetUp();
        plugin_layer();
        ASSERT_TRUE(plugin::init_impl()->plugin_is_loaded("desktop"));
        ASSERT_TRUE(plugin::init_impl()->plugin_is_loaded("sysinfo"));
        config->set("this", "pav" + std::to_string(++g_names));
        desk->log_channels = true;
        make_plugins = [this](qel_light_test::recording_session *rs) {
            rs->plugin_list = {{{"name", "desktop"}}, {{"name", "sysinfo"}}};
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
    plugin::state node() { return manager->current()->state(); }
    void desk_negotiate(const std::string &kind, const std::string &payload)
    {
        desk_channel->send(-1, mirn::netbuf::from_string(message(kind, payload)));
    }
    std::string host_sent(const std::string &kind)
    {
        const std::string head = std::string(prefix) + kind + " ";
        EXPECT_TRUE(desk->log.wait_prefix(head)) << dump();
        std::string out;
        for (const std::string &e : desk->log.taken())
            if (e.rfind(head, 0) == 0 && out.empty())
                out = e.substr(head.size());
        desk->log.erase_prefix(head);
        return out;
    }
    bool value_at_least(const std::string &key, long long n)
    {
        state_wait w;
        return w.until(node(), key, [n](const element &e) { return number(e) >= n; });
    }
    channel_map link()
    {
        EXPECT_EQ(host_sent("req"), encode_req({{"desktop", 10}, {"sysinfo", 5}}));
        desk_negotiate("accept", encode_accept({{"desktop", 10, true}, {"sysinfo", 5, true}}));
        const std::string raw = host_sent("channels");
        desk_negotiate("init_ok", raw);
        EXPECT_TRUE(value_at_least("desktop.opened", 1)) << dump();
        EXPECT_TRUE(value_at_least("sysinfo.opened", 1)) << dump();
        return decode_channels(raw);
    }
    std::shared_ptr<qel_light::plugins> manager;
    static inline int g_names = 0;
};

TEST_F(PavonaSession, NumberedPacketsArriveOnceAndInOrderAcrossALinkKill)
{
    connect();
    const int32_t c = link().at("desktop");
    ASSERT_GE(c, 53);
    const int n = 10000;
    const std::string prefix_c = "chan " + std::to_string(c) + " ";
    for (int i = 0; i < n; ++i) {
        if (i == n / 2) {
            // Half of them are on their way when the link goes; the session
            // reconnects the relay after its start delay.
            relay->mt->kill_current();
            ASSERT_TRUE(clock->wait_pending(1, false)) << dump();
            ASSERT_TRUE(clock->fire_oneshot());
            ASSERT_TRUE(desk->log.wait_for_count("status session_connect", 2)) << dump();
        }
        desk_channel->send(c, mirn::netbuf::from_string(std::to_string(i)));
    }
    ASSERT_TRUE(desk->log.wait_for_count(prefix_c + std::to_string(n - 1), 1, 60000))
        << desk->log.count_prefix(prefix_c) << " echoes";
    std::vector<int> seen;
    for (const std::string &e : desk->log.taken())
        if (e.rfind(prefix_c, 0) == 0)
            seen.push_back(std::stoi(e.substr(prefix_c.size())));
    ASSERT_EQ(seen.size(), size_t(n));
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(seen[i], i);
}

TEST_F(PavonaSession, ForwardedCommandsAndRemoteCallsReachTheLibrary)
{
    connect();
    link();
    std::string fwd = "fwd_cmd cmd";
    mirn_packet<std::string>::push(fwd, std::string("desktop"));
    for (int i = 0; i < 3; ++i)
        desk_channel->send(-1, mirn::netbuf::from_string(fwd));
    EXPECT_TRUE(value_at_least("desktop.commands", 3)) << dump();

    element arg;
    arg["n"].make_number() = 7;
    mirn::netbuf q;
    arg.push(q);
    mirn_packet<std::string>::push(q, std::string("message.remote"));
    mirn_packet<unsigned long long>::push(q, 42ull);
    mirn_packet<std::string>::push(q, std::string("q"));
    desk_channel->send(-1, mirn::netbuf::from_string("remote_call" + q.to_string()));
    element result;
    result["echo"] = arg;
    mirn::netbuf r;
    result.push(r);
    mirn_packet<unsigned long long>::push(r, 42ull);
    mirn_packet<std::string>::push(r, std::string("r"));
    EXPECT_TRUE(desk->log.wait("remote_call" + r.to_string())) << dump();
}

TEST_F(PavonaSession, DownAndRequestAgain)
{
    connect();
    link();
    desk_negotiate("down", encode_channels({{"desktop", 0}}));
    EXPECT_TRUE(value_at_least("desktop.closed", 1)) << dump();
    node().state_del("desktop.opened");
    desk_negotiate("req", encode_req({{"desktop", 10}}));
    EXPECT_EQ(host_sent("accept"), encode_accept({{"desktop", 10, true}}));
    desk_negotiate("channels", encode_channels({{"desktop", 56}}));
    host_sent("init_ok");
    EXPECT_TRUE(value_at_least("desktop.opened", 1)) << dump();
}

TEST_F(PavonaSession, RestartRebuildsThePluginSessions)
{
    connect();
    link();
    const plugin::state old = node();
    desk->log.clear();
    desk_channel->send(-1, mirn::netbuf::from_string("my_intern_reconnect"));
    ASSERT_TRUE(desk->log.wait("version 4.4.0")) << dump();
    state_wait w;
    EXPECT_TRUE(w.until(old, "desktop.session_closed", [](const element &) { return true; })) << dump();
}

TEST_F(PavonaSession, HeadlessLeavesOnlySysinfoStartable)
{
    qel_light_test::flag_on on(flag_headless_support);
    ASSERT_TRUE(on.ok());
    // The launcher's settings for this session's node.
    config->set_map(config->get("this") + ".app_on.connect.main", {{"headless", "true"}});
    connect();
    EXPECT_EQ(host_sent("req"), encode_req({{"sysinfo", 5}}));
    auto p = manager->current();
    mirn::rec_lock l(p->lock());
    EXPECT_FALSE(p->pin_table["desktop"].plugin);
    EXPECT_TRUE(p->pin_table["sysinfo"].plugin);
    std::string control;
    EXPECT_TRUE(p->state().state_get("app_on.connect.desktop.control", control));
    EXPECT_EQ(control, "disable");
}

} // namespace
