#pragma once
// A session connected through the stand-in relay to an in-process desk: the
// fixture of the road, server-command and peer-command tests.
#include "session_support.h"

#include <qel_light/session/session_flags.h>

#include <mirn-rpt/core/flag.h>

namespace qel_light_test {

class recording_notifier : public qel_light::notification_i {
public:
    explicit recording_notifier(event_log &log) : log(log) {}
    void notify(uint64_t a, uint64_t b) override { log.add("notify " + std::to_string(a) + " " + std::to_string(b)); }
    bool has_slot() override { return true; }
    void write_status(const string_map &entries) override
    {
        std::string line = "slot";
        for (const auto &[k, v] : entries)
            line += " " + k + "=" + v;
        log.add(line);
    }
    event_log &log;
};

// Turns a feature flag on for one test.
class flag_on {
public:
    explicit flag_on(flag::item &item) : m_item(mirn_flag_init_system()->find(item.description()))
    {
        if (m_item)
            m_item->set(false, true);
    }
    ~flag_on()
    {
        if (m_item)
            m_item->set(true, false);
    }
    bool ok() const { return m_item != nullptr; }

private:
    flag::item_api *m_item;
};

struct ConnectedSession : ::testing::Test {
    void SetUp() override
    {
        // Nothing of a test reaches the real stores: flags, pinned relay
        // keys and grid settings land under a fresh root and home.
        root = mirn_test::make_temp_dir("session-root");
        ASSERT_FALSE(root.empty());
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", root.c_str(), 1);
        session_layer();
        qel_light::configuration_reset_tree();
        config = qel_light::configuration_simple("");
        config->set("connect_params.original", "relay.test:443");
        config->set("session_params.code", "123456");
        config->set_map("platform_info", {{"os", "linux"}});
        relay->script = standard_script;
        notifier = new recording_notifier(events);
        ASSERT_TRUE(peer_pki::get().ok);
        install_peer_tls(true);
        desk_sink_obj = object<mirn::rptSafeChannelSink>(desk);
    }

    // The session and the desk, until the desk has the host's version.
    void connect(bool wait_version = true)
    {
        s = new recording_session(events);
        handle = object<qel_light::session>(s);
        if (make_plugins)
            s->set_plugins(make_plugins(s));
        else
            s->set_plugins(plugins);
        s->set_clock(clock);
        s->set_relay_connector(relay);
        mirn::rptSafeChannel::options o;
        o.reconnect_pause_ms = 10;
        s->set_channel_options(o);
        s->init(config, notifier);
        desk_channel = object<mirn::rptSafeChannel>(new mirn::rptSafeChannel(false, -2, desk_sink_obj, o));
        desk->sc = desk_channel.raw();
        desk_channel->secret_set({});
        desk_channel->start(object<mirn::rptChannelFactory>(new meeting_factory(relay->mt, peer_pki::get().desk(foreign_desk))), -1,
                            netbuf::from_string(desk_version));
        s->connect();
        if (wait_version) {
            ASSERT_TRUE(desk->log.wait("version 4.4.0")) << dump();
            ASSERT_TRUE(events.wait("continue")) << dump();
            ASSERT_TRUE(drain(qel_light::ThreadPool::commands));
        }
    }

    void TearDown() override
    {
        if (desk_channel) {
            desk->sc = nullptr;
            desk_channel->stop(0, true);
            desk->log.wait("status stopped", 5000);
        }
        // A session that was not waited for may still be making its channel:
        // let the road finish first, so the channel found below is the last.
        drain(qel_light::ThreadPool::connect);
        if (handle) {
            auto ch = s->channel();
            if (ch)
                ch->stop(0, true);
            if (ch)
                events.wait("disconnected", 5000);
        }
        drain(qel_light::ThreadPool::connect);
        drain(qel_light::ThreadPool::commands);
        // The plug-in manager's queries and loader passes run on their own
        // pool and reach the manager and its session by plain pointers:
        // they run out before either goes.
        drain(qel_light::ThreadPool::plugins);
        relay->mt->close();
        desk_channel.reset();
        desk_sink_obj.reset();
        handle.reset();
        drain(qel_light::ThreadPool::commands);
        drain(qel_light::ThreadPool::plugins);
        unsetenv("QEL_SYSTEM_ROOT");
        setenv("HOME", old_home.c_str(), 1);
        mirn_test::remove_temp_dir(root);
    }
    std::string root, old_home;

    std::string dump()
    {
        std::string out = "session:";
        for (auto &e : events.taken())
            out += "\n  " + e;
        out += "\ndesk:";
        for (auto &e : desk->log.taken())
            out += "\n  " + e;
        return out;
    }

    // A server call as the relay makes it, run to its end.
    void server_call(const std::string &bytes)
    {
        s->func(netbuf::from_string(bytes));
        ASSERT_TRUE(drain(qel_light::ThreadPool::commands));
    }

    // Sends from the desk on the main stream and waits until the session
    // handled it: a marker behind it is routed on the channel's thread, and
    // then the command executor has run what the bytes queued.
    void desk_send(const std::string &bytes)
    {
        const std::string marker = "fwd_cmd sync " + std::to_string(++syncs);
        desk_channel->send(-1, netbuf::from_string(bytes));
        desk_channel->send(-1, netbuf::from_string(marker));
        ASSERT_TRUE(events.wait("desktop " + marker)) << dump();
        ASSERT_TRUE(drain(qel_light::ThreadPool::commands));
        events.erase_prefix("desktop fwd_cmd sync ");
    }
    int syncs = 0;

    event_log events;
    std::shared_ptr<recording_plugins> plugins = std::make_shared<recording_plugins>(events);
    // Another plug-in layer for the session, made once it exists.
    std::function<std::shared_ptr<qel_light::plugin_hooks>(recording_session *)> make_plugins;
    std::shared_ptr<manual_clock> clock = std::make_shared<manual_clock>();
    std::shared_ptr<fake_relay> relay = std::make_shared<fake_relay>();
    qel_light::configuration_ref config;
    qel_light::notification_ref notifier;
    recording_session *s = nullptr;
    object<qel_light::session> handle;
    desk_sink *desk = new desk_sink;
    object<mirn::rptSafeChannelSink> desk_sink_obj;
    object<mirn::rptSafeChannel> desk_channel;
    std::string desk_version = "version 5.0.0";
    bool foreign_desk = false;
};

} // namespace qel_light_test
