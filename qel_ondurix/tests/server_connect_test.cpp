// The server connection task on its hooks: the multiplexer's start, the
// channels and the transport are stand-ins the test scripts, the clock is
// the test's. What a control connection hears goes into one journal.
#include "relay_end_support.h"

#include <qel_ondurix/control/jox_server_connect.h>

#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/relay/connection_def.h>
#include <mirn-rpt/app/secure_value.h>

#include "store_root.h"

#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <future>
#include <thread>

namespace server_connect_test {

using mirn::object;
using qel_jox::connection_def;
using qel_jox::string_map;
using relay_end_test::journal;
using relay_end_test::make_end;

// One try of the scripted multiplexer start: nothing to succeed, else it
// throws (and may move the test clock first).
using try_action = std::function<void()>;

struct seen_connect {
    std::string address;
    string_map options;
    bool redirect;
};

class ServerConnect : public ondurix_test::store_root_test {
protected:
    void SetUp() override
    {
        store_root_test::SetUp();
        {
            mirn::global_lock lock;
            mux_struct::g_server_connections.clear();
            server_connect_thread::failed_rqueue_servers().clear();
        }
        server_connect_thread::g_failed_connects = 0;
        server_connect_thread::g_wait_ms = 10000;
        server_connect_thread::g_server_mode = false;
        connection_def::g_default_connect_options.clear();

        auto &h = server_connect_thread::hooks();
        h.connect = [this](mux_struct &record, object<mirn::AutoTransport> &, const string_map &options,
                           bool redirect, xstd::StorageLocation) {
            try_action next;
            {
                std::lock_guard<std::mutex> l(mutex);
                connects.push_back({record.address, options, redirect});
                if (!script.empty()) {
                    next = script.front();
                    script.pop_front();
                }
            }
            if (next)
                next();
            return object<mirn::rptMux>();
        };
        h.open_channel = [this](mux_struct &record, const std::string &service) {
            int64_t channel = 0;
            bool break_now = false;
            {
                std::lock_guard<std::mutex> l(mutex);
                if (service == channel_failure_service)
                    throw mirn::exception("x");
                int64_t &next = next_channel[&record];
                if (next == 0)
                    next = 2;
                channel = next++;
                break_now = service == break_after_open_service;
            }
            // The relay link breaks once the channel is open, before the
            // connection is entered in it.
            if (break_now)
                record.broken();
            return channel;
        };
        h.disconnect = [](object<mirn::rptMux> &) {};
        h.make_transport = [this](const std::string &address, string_map &options, std::string &) {
            options["connect"] = address;
            std::lock_guard<std::mutex> l(mutex);
            ++transports;
            if (!transport_error.empty())
                throw transport_error;
            return object<mirn::AutoTransport>();
        };
        h.now_ms = [this] {
            std::lock_guard<std::mutex> l(mutex);
            return clock;
        };
        h.sleep_ms = [this](int64_t ms) {
            std::lock_guard<std::mutex> l(mutex);
            sleeps.push_back(ms);
            clock += ms;
        };
    }
    void TearDown() override
    {
        server_connect_thread::reset_hooks();
        server_connect_thread::g_wait_ms = 120000;
        {
            mirn::global_lock lock;
            mux_struct::g_server_connections.clear();
            server_connect_thread::failed_rqueue_servers().clear();
        }
        store_root_test::TearDown();
    }

    connection_def definition(const std::string &name, const std::string &service, const std::string &general = "",
                              const std::string &cp = "25", xstd::StorageLocation where = xstd::system)
    {
        connection_def def(where);
        def.init({{"grid_id", "g1"}, {"grid_conf", name}, {"user_conf", "ann"}});
        def.set_grid_setting("Qel Ondurix::address", service);
        def.set_grid_setting("address", general);
        def.set_grid_setting("cp_protocol", cp);
        return def;
    }
    sink_ref attempt(const connection_def &def, const std::string &name, bool active = true)
    {
        sink_ref end = make_end(name, events);
        end.get()->active = active;
        server_connect_thread task(def, end);
        task.run();
        return end;
    }
    object<mux_struct> registered(const std::string &key)
    {
        mirn::global_lock lock;
        auto it = mux_struct::g_server_connections.find(key);
        return it == mux_struct::g_server_connections.end() ? object<mux_struct>() : it->second;
    }
    bool failed(const std::string &server)
    {
        mirn::global_lock lock;
        return server_connect_thread::failed_rqueue_servers().count(server) != 0;
    }
    static try_action mirn_failure(const std::string &text)
    {
        return [text] { throw mirn::exception(text); };
    }

    journal events;
    std::mutex mutex;
    std::deque<try_action> script;
    std::vector<seen_connect> connects;
    std::map<mux_struct *, int64_t> next_channel;
    std::string channel_failure_service;
    std::string break_after_open_service;
    int transports = 0;
    std::string transport_error;
    int64_t clock = 0;
    std::vector<int64_t> sleeps;
};

TEST_F(ServerConnect, AnAttemptConnectsOrFailsOnce)
{
    mirn_test::log_capture log;
    sink_ref inactive = attempt(definition("off", "a.test"), "off", false);
    sink_ref nameless = attempt(definition("none", ""), "none");
    EXPECT_TRUE(connects.empty());
    EXPECT_TRUE(failed("a.test"));
    EXPECT_TRUE(log.wait("failed to connect: cannot start connection", 5000));
    EXPECT_TRUE(log.wait("failed to connect: empty server name", 5000));

    sink_ref end = attempt(definition("on", "a.test"), "on");
    EXPECT_EQ(events.lines(), (std::vector<std::string>{"off broken", "none broken", "on connected"}));
    object<mux_struct> record = registered("s_a.test");
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->connected);
    EXPECT_EQ(record->programs_channel, 2);
    EXPECT_EQ(record->actions_channel, 3);
    EXPECT_EQ(end.get()->channel, 4);
    EXPECT_EQ(end.get()->relay_id, record->id);
    EXPECT_EQ(record->channels.count(4), 1u);
    EXPECT_FALSE(failed("a.test"));
    EXPECT_EQ(transports, 1);
}

// A link that breaks between the channel's opening and the connection's
// entry in it is still reported to that connection, which would otherwise
// wait for ever.
TEST_F(ServerConnect, ALinkThatBreaksAsTheChannelOpensEndsTheConnection)
{
    break_after_open_service = "QEL_JOX";
    sink_ref end = attempt(definition("on", "a.test"), "on");
    EXPECT_EQ(events.lines(), std::vector<std::string>{"on broken"});
    EXPECT_FALSE(registered("s_a.test"));
}

TEST_F(ServerConnect, DefinitionsOfOneServerShareOneConnectionUntilChannelSix)
{
    std::vector<sink_ref> ends;
    for (int i = 0; i < 3; ++i)
        ends.push_back(attempt(definition("d" + std::to_string(i), "a.test"), "d" + std::to_string(i)));
    // Another append key gets a connection of its own.
    connection_def other = definition("d-other", "a.test");
    other.set_grid_setting("__append__server__", "x");
    attempt(other, "other");
    ASSERT_EQ(connects.size(), 2u);
    object<mux_struct> first = registered("s_a.test");
    ASSERT_TRUE(first);
    EXPECT_EQ(ends[0].get()->channel, 4);
    EXPECT_EQ(ends[1].get()->channel, 5);
    EXPECT_EQ(ends[2].get()->channel, 6);
    EXPECT_TRUE(first->retire);
    EXPECT_TRUE(registered("s_xa.test"));

    // The next attempt retires the shared one: each of its ends hears
    // broken once, and a new connection serves it.
    sink_ref next = attempt(definition("d3", "a.test"), "d3");
    EXPECT_EQ(connects.size(), 3u);
    for (const char *name : {"d0 broken", "d1 broken", "d2 broken"})
        EXPECT_EQ(events.count(name), 1u) << name;
    EXPECT_EQ(events.count("d3 connected"), 1u);
    object<mux_struct> second = registered("s_a.test");
    ASSERT_TRUE(second);
    EXPECT_NE(second.raw(), first.raw());
    EXPECT_EQ(next.get()->channel, 4);
    EXPECT_EQ(next.get()->relay_id, second->id);
    EXPECT_FALSE(first->connected);
}

TEST_F(ServerConnect, TheReconnectQueueNeedsProtocol25AndNoFailedAttempt)
{
    const struct {
        const char *cp;
        bool failed_before;
        bool queue;
    } cases[] = {{"25", false, true},   {"1-9,12-26", false, true}, {"*", false, true}, {"", false, false},
                 {"1-24", false, false}, {"25", true, false}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "cp_protocol [" << c.cp << "] failed " << c.failed_before);
        const std::string server = "q" + std::to_string(n) + ".test";
        if (c.failed_before)
            attempt(definition("qf" + std::to_string(n), server, "", c.cp), "f", false);
        connects.clear();
        attempt(definition("q" + std::to_string(n), server, "", c.cp), "q");
        ASSERT_EQ(connects.size(), 1u);
        EXPECT_EQ(connects[0].options.count("rqueue") == 0, c.queue);
        if (!c.queue) {
            EXPECT_EQ(connects[0].options.at("rqueue"), "false");
        }
        ++n;
    }
    // After a success the queue is allowed again.
    connects.clear();
    connection_def again = definition("qagain", "q5.test");
    again.set_grid_setting("__append__server__", "again");
    attempt(again, "again");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].options.count("rqueue"), 0u);
}

TEST_F(ServerConnect, StoredAndDefaultConnectOptions)
{
    mirn::store_connect_options({{"timeout", "9"}, {"mtu", "1200"}}, "");
    connection_def::g_default_connect_options = {{"mtu", "900"}, {"lang", "en"}};
    const struct {
        const char *what;
        string_map stored;
        string_map expected;
    } cases[] = {
        {"imports the common options",
         {{"mtu", "1000"}},
         {{"mtu", "1000"}, {"timeout", "9"}, {"lang", "en"}, {"noreadopt", "true"}}},
        {"noreadopt keeps what is stored", {{"noreadopt", "true"}}, {{"mtu", "900"}, {"lang", "en"}, {"noreadopt", "true"}}},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        connection_def def = definition("o" + std::to_string(n), "o" + std::to_string(n) + ".test");
        def.set_grid_setting_map("Qel Ondurix::connect_options", c.stored);
        connects.clear();
        attempt(def, "o");
        ASSERT_EQ(connects.size(), 1u);
        string_map got = connects[0].options;
        EXPECT_EQ(got.at("connect"), "o" + std::to_string(n) + ".test");
        got.erase("connect");
        EXPECT_EQ(got, c.expected);
        ++n;
    }
}

TEST_F(ServerConnect, RedirectsReuseOrRebuildAndTheAddressIsKept)
{
    // A service address asks for no redirect.
    attempt(definition("direct", "b.test", "general.test"), "direct");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_FALSE(connects[0].redirect);
    EXPECT_EQ(connects[0].address, "b.test");

    // Only the general address: the relay names b.test, which has a
    // connection already.
    connects.clear();
    script = {[] { throw mirn::rptMux::servicereconnect{"b.test", "443"}; }};
    connection_def reuse = definition("reuse", "", "general.test");
    attempt(reuse, "reuse");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_TRUE(connects[0].redirect);
    EXPECT_EQ(events.count("reuse connected"), 1u);
    EXPECT_EQ(reuse.get_server(), "b.test");
    EXPECT_EQ(registered("s_b.test")->channels.size(), 2u);

    // A target without a connection: a new one is built for it, without a
    // further redirect, and the one for the general address goes.
    connects.clear();
    script = {[] { throw mirn::rptMux::servicereconnect{"c.test", "443"}; }};
    connection_def rebuild = definition("rebuild", "", "general2.test");
    attempt(rebuild, "rebuild");
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[1].address, "c.test");
    EXPECT_FALSE(connects[1].redirect);
    EXPECT_EQ(rebuild.get_server(), "c.test");
    EXPECT_TRUE(registered("s_c.test"));
    EXPECT_FALSE(registered("s_general2.test"));
    EXPECT_EQ(events.count("rebuild connected"), 1u);
}

TEST_F(ServerConnect, FailuresCarryTheirText)
{
    mirn_test::log_capture log;
    channel_failure_service = "QEL_JOX";
    attempt(definition("x", "x.test"), "x");
    ASSERT_TRUE(log.wait("failed to connect: x", 5000));
    bool blank_after = false;
    for (std::string line : log.taken()) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        const std::string tail = "failed to connect: x ";
        blank_after = blank_after || (line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0);
    }
    EXPECT_TRUE(blank_after);
    EXPECT_EQ(events.count("x broken"), 1u);
    EXPECT_TRUE(failed("x.test"));

    channel_failure_service.clear();
    transport_error = "no methods";
    attempt(definition("y", "y.test"), "y");
    EXPECT_TRUE(log.wait("failed to connect: error stringno methods", 5000));
    EXPECT_EQ(events.count("y broken"), 1u);
    // The failed build left nothing to join.
    EXPECT_FALSE(registered("s_y.test"));
}

TEST_F(ServerConnect, QuickFailuresPauseLongerUpToThirtySeconds)
{
    for (int i = 0; i < 8; ++i)
        script.push_back(mirn_failure("refused"));
    // A failure after more than a second is followed by no pause.
    script.push_back([this] {
        {
            std::lock_guard<std::mutex> l(mutex);
            clock += 1500;
        }
        throw mirn::exception("slow");
    });
    // A transport that ran out of methods is replaced.
    script.push_back(mirn_failure(mirn::find_transport_e));
    attempt(definition("p", "p.test"), "p");
    EXPECT_EQ(events.count("p connected"), 1u);
    EXPECT_EQ(connects.size(), 11u);
    EXPECT_EQ(sleeps, (std::vector<int64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000}));
    EXPECT_EQ(transports, 2);

    // A success sets the pause back.
    sleeps.clear();
    script = {mirn_failure("refused"), mirn_failure("refused")};
    attempt(definition("p2", "p2.test"), "p2");
    EXPECT_EQ(sleeps, (std::vector<int64_t>{1000, 2000}));
}

TEST_F(ServerConnect, AWaitThatTimesOutTakesTheBuildingConnectionOut)
{
    server_connect_thread::g_wait_ms = 50;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> building;
    script = {[&] {
        building.set_value();
        released.wait_for(std::chrono::seconds(30));
    }};
    const connection_def def = definition("w", "w.test");
    std::thread builder([&] { attempt(def, "builder"); });
    ASSERT_EQ(building.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    attempt(def, "joiner");
    EXPECT_EQ(events.lines(), std::vector<std::string>{"joiner broken"});
    EXPECT_FALSE(registered("s_w.test"));
    release.set_value();
    builder.join();
    EXPECT_EQ(events.count("builder connected"), 1u);
    EXPECT_FALSE(registered("s_w.test"));
}

TEST_F(ServerConnect, ProxyCredentialsComeOnlyFromWhatWasSaved)
{
    std::string record;
    mirn_packet<bool>::push(record, true);
    mirn_packet<std::string>::push(record, std::string("pat"));
    mirn_packet<std::string>::push(record, std::string("pw"));
    ASSERT_TRUE(xstd::set_secure_value(xstd::system, xstd::hexcode(std::string("proxy.test:3128")),
                                       xstd::hexcode(record), "AutoTransport HTTP proxy passwords"));
    autotransport_http_password provider;
    std::string user, password;
    provider.ask(false, "proxy.test:3128", user, password);
    EXPECT_EQ(user, "pat");
    EXPECT_EQ(password, "pw");
    for (const auto &[again, realm] : std::vector<std::pair<bool, std::string>>{{true, "proxy.test:3128"},
                                                                               {false, "other.test:3128"}}) {
        try {
            provider.ask(again, realm, user, password);
            ADD_FAILURE() << realm << " answered";
        } catch (const mirn::exception &e) {
            EXPECT_NE(e.description().find("httpt_password_event"), std::string::npos) << e.description();
        }
    }
}

using ServerConnectDeathTest = ServerConnect;

TEST_F(ServerConnectDeathTest, TheServiceEndsAfterFiftyOneBuildsWithoutSuccess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto builds = [this](int count) {
        server_connect_thread::g_server_mode = true;
        server_connect_thread::hooks().exit_process = [](int code) { ::_exit(code); };
        transport_error = "unreachable";
        for (int i = 0; i < count; ++i)
            attempt(definition("e", "e.test"), "e");
        ::_exit(0);
    };
    EXPECT_EXIT(builds(51), ::testing::ExitedWithCode(33), "");
    EXPECT_EXIT(builds(50), ::testing::ExitedWithCode(0), "");
    // A success in between starts the count again.
    EXPECT_EXIT(
        {
            server_connect_thread::g_server_mode = true;
            transport_error = "unreachable";
            for (int i = 0; i < 49; ++i)
                attempt(definition("e", "e.test"), "e");
            transport_error.clear();
            attempt(definition("ok", "ok.test"), "ok");
            transport_error = "unreachable";
            for (int i = 0; i < 50; ++i)
                attempt(definition("e", "e.test"), "e");
            ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

} // namespace server_connect_test
