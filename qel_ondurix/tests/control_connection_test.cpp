// The control connection's life: what connected() sends and starts, the
// keep-alive that drops a silent server, broken, stop, the end of
// notifications, a missing download channel and the start-up defaults.
#include "control_conn_support.h"

#include <qel_ondurix/control/jox_mux_struct.h>
#include <qel_ondurix/shell/jox_startup.h>

#include <mirn-rpt/core/signals.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace ondurix_test;

class ControlConnection : public control_conn_test {};

int g_executor_marker;
void run_here(void *, mirn_run_fn run, mirn_free_fn del, void *data)
{
    run(data);
    del(data);
}

TEST_F(ControlConnection, ConnectedSendsLanguageThenProtocolAndPingsOnTheSinksExecutor)
{
    auto c = make(stored_def("gridA"));
    c.sink->ping_executor = mirn::executor{&run_here, &g_executor_marker};
    c.rpc->connected();

    EXPECT_EQ(c.rpc->sent(), (std::vector<std::string>{"language", "protocol"}));
    mirn::netbuf language = c.rpc->packet("language");
    std::string l;
    mirn_packet<std::string>::pop(language, l);
    EXPECT_EQ(l, "de");
    // "mac", "4.4.1823.32", "1-9", "5-9,12-26,28", "protocol", framed.
    EXPECT_EQ(hex(c.rpc->raw_frames().at(1)),
              "0000002f6d61630301342e342e313832332e33320b01312d390301352d392c31322d32362c32380c01"
              "70726f746f636f6c0801");
    EXPECT_EQ(c.sink->lines(), (std::vector<std::string>{"connected()"}));
    EXPECT_TRUE(c.rpc->online);
    auto tasks = fake_timers::running();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].period, 30000);
    EXPECT_EQ(tasks[0].where.context, &g_executor_marker);
    EXPECT_EQ(c.rpc->ping_task, tasks[0].id);
}

TEST_F(ControlConnection, WithoutASinkTheLanguageIsEnglishAndNothingPings)
{
    auto c = make(stored_def("gridA"), false);
    c.rpc->connected();
    mirn::netbuf language = c.rpc->packet("language");
    std::string l;
    mirn_packet<std::string>::pop(language, l);
    EXPECT_EQ(l, "en");
    EXPECT_TRUE(fake_timers::running().empty());
    EXPECT_EQ(c.rpc->ping_task, -1);
}

TEST_F(ControlConnection, ASilentServerIsDroppedSixtyToNinetySecondsAfterItsLastPong)
{
    const struct {
        int interval_s; // 0: the default period
        int64_t pong_at;
        int64_t dropped_at;
    } rows[] = {
        {0, 0, 60000}, {0, 1, 90000}, {0, 29999, 90000}, {0, 30001, 120000}, {45, 0, 90000},
    };
    for (const auto &r : rows) {
        fake_timers::reset();
        auto c = make(stored_def("gridA"));
        mirn_test::log_capture log;
        c.rpc->connected();
        if (r.interval_s)
            feed(*c.rpc, server_packet("ok", "protocol",
                                       {f("g1"), f("1-9"), f(""), f("gridA"), f("relay.example"),
                                        f(std::vector<std::string>()), f(""), f(r.interval_s)}));
        fake_timers::advance(r.pong_at);
        feed(*c.rpc, server_packet("ok", "ping", {}));
        int64_t dropped = -1;
        while (fake_timers::now() < 200000 && dropped < 0) {
            fake_timers::advance(1);
            if (c.rpc->disconnects() > 0)
                dropped = fake_timers::now();
        }
        EXPECT_EQ(dropped, r.dropped_at) << r.pong_at << " " << r.interval_s;
        EXPECT_TRUE(log.has("ping is missing: ")) << r.pong_at;
        // A ping went out at every run before the drop.
        const auto sent = c.rpc->sent();
        const int64_t period = r.interval_s ? r.interval_s * 1000 : 30000;
        EXPECT_EQ(std::count(sent.begin(), sent.end(), "ping"), r.dropped_at / period - 1) << r.pong_at;
        c.rpc->broken();
    }
}

TEST_F(ControlConnection, BrokenEndsTheTimersAndTellsTheSinkOnce)
{
    auto c = make(stored_def("gridA"));
    c.rpc->connected();
    c.rpc->registered = true;
    c.sink->clear();
    c.rpc->broken();
    EXPECT_TRUE(fake_timers::running().empty());
    EXPECT_EQ(c.rpc->ping_task, -1);
    EXPECT_FALSE(c.rpc->online);
    EXPECT_TRUE(c.rpc->registered);
    EXPECT_EQ(c.sink->lines(), (std::vector<std::string>{"broken()"}));
}

TEST_F(ControlConnection, AMissingHandlerIsOneLoginError)
{
    auto c = make(stored_def("gridA"));
    c.rpc->handler_missing();
    EXPECT_EQ(c.sink->lines(),
              (std::vector<std::string>{
                  "handle_error_code(login,[qel_jox,Qel Ondurix module is not present on this server.])"}));
}

TEST_F(ControlConnection, StopSendsStopConnectionAndDisconnectsThreeSecondsLater)
{
    auto c = make(stored_def("gridA"));
    c.rpc->stop();
    EXPECT_EQ(c.rpc->sent(), (std::vector<std::string>{"stop_connection"}));
    fake_clock::advance(2999);
    EXPECT_EQ(c.rpc->disconnects(), 0);
    fake_clock::advance(1);
    EXPECT_EQ(c.rpc->disconnects(), 1);
}

TEST_F(ControlConnection, NothingIsDeliveredAfterClearNotificationsAlsoForAReplyUnderWay)
{
    auto c = make(stored_def("gridA"));
    std::atomic<bool> inside{false}, call_ended{false}, cleared{false};
    bool clear_returned_before_call_ended = false;
    c.sink->inside_srv_list = [&] {
        inside = true;
        // Hold the call until the clear has taken the sink away.
        for (int i = 0; i < 10000 && c.rpc->notify_object(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        clear_returned_before_call_ended = cleared.load();
        call_ended = true;
    };
    std::thread reply([&] {
        feed(*c.rpc, server_packet("ok", "get_list",
                                   {f("srv_list"), f(map_list{{{"a", "1"}}}), f("token_list"), f(map_list{})}));
    });
    for (int i = 0; i < 10000 && !inside; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(inside.load());
    c.rpc->clear_notifications();
    cleared = true;
    EXPECT_TRUE(call_ended.load());
    reply.join();
    EXPECT_FALSE(clear_returned_before_call_ended);
    EXPECT_EQ(c.sink->lines(), (std::vector<std::string>{"update_srv_list([{a=1}])"}));
    c.rpc->handler_missing();
    EXPECT_EQ(c.sink->lines().size(), 1u);
}

TEST_F(ControlConnection, AMissingDownloadChannelEndsOnlyThatConnection)
{
    mux_struct relay("s_", "relay.example");
    relay.programs_channel = 1;
    relay.actions_channel = -1;
    auto first = make(stored_def("gridA"));
    auto second = make(stored_def("gridB"));
    first.rpc->channel = 3;
    second.rpc->channel = 4;
    relay.channels[3] = sink_ref(first.rpc);
    relay.channels[4] = sink_ref(second.rpc);
    first.rpc->online = second.rpc->online = true;
    mirn_test::log_capture log;

    first.rpc->missing_channels(&relay);

    EXPECT_TRUE(log.has("no download channel established prog=1,act=-1,ch=3"));
    EXPECT_FALSE(log.has("crashing"));
    EXPECT_EQ(first.rpc->sent(), (std::vector<std::string>{"stop_connection"}));
    EXPECT_EQ(first.sink->lines(), (std::vector<std::string>{"broken()"}));
    EXPECT_FALSE(first.rpc->online);
    EXPECT_EQ(relay.channels.count(3), 0u);
    ASSERT_EQ(relay.channels.count(4), 1u);
    EXPECT_TRUE(second.rpc->online);
    EXPECT_TRUE(second.sink->lines().empty());
    EXPECT_TRUE(second.rpc->sent().empty());

    // Without a relay record the line carries -1 for both channels.
    second.rpc->missing_channels(nullptr);
    EXPECT_TRUE(log.has("no download channel established prog=-1,act=-1,ch=4"));
    relay.channels.clear();
}

TEST_F(ControlConnection, NamesAndDomainSettings)
{
    auto c = make(stored_def("gridA"));
    EXPECT_EQ(c.rpc->get_log_name("control_rpc: err"), "control_rpc: err(7)");
    feed(*c.rpc, server_packet("notify", "domain_data", {f(string_map{{"k", "v"}})}));
    EXPECT_EQ(c.rpc->get_domain_setting_item("k"), "v");
    EXPECT_EQ(c.rpc->get_domain_setting_item("absent"), "");
}

TEST_F(ControlConnection, StartupFillsTheDefaultConnectOptionsAndLimitsCrashReports)
{
    qel_jox::connection_def::g_default_connect_options.clear();
    mirn::g_limit_debug_dumps = false;
    qel_jox::startup();
    EXPECT_TRUE(mirn::g_limit_debug_dumps);
    EXPECT_EQ(qel_jox::connection_def::g_default_connect_options,
              (string_map{{"additional", ""}, {"httpt_port", "7615"}, {"http", "true"}, {"https", "true"}}));
}

} // namespace
