// The shared relay connection without a network: the registry, the waits,
// the teardown's order, channel routing and the download events.
#include "relay_end_support.h"

#include <qel_ondurix/control/jox_mux_struct.h>

#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/packet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace mux_struct_test {

using mirn::netbuf;
using mirn::object;
using relay_end_test::journal;
using relay_end_test::make_end;

// PROGRAMS packets as the relay sends them: the fields, the id, the command.
netbuf start_packet(const std::string &id, const std::string &name, unsigned long long size)
{
    netbuf p;
    mirn_packet<unsigned long long>::push(p, 0ull);
    mirn_packet<std::string>::push(p, std::string("\x01\x02"));
    mirn_packet<unsigned long long>::push(p, size);
    mirn_packet<std::string>::push(p, name);
    mirn_packet<std::string>::push(p, id);
    mirn_packet<std::string>::push(p, std::string("start"));
    return p;
}
netbuf data_packet(const std::string &id, const std::string &bytes)
{
    netbuf p;
    mirn_packet<netbuf>::push(p, netbuf::from_string(bytes));
    mirn_packet<std::string>::push(p, id);
    mirn_packet<std::string>::push(p, std::string("data"));
    return p;
}
netbuf id_packet(const std::string &command, const std::string &id)
{
    netbuf p;
    mirn_packet<std::string>::push(p, id);
    mirn_packet<std::string>::push(p, command);
    return p;
}
netbuf error_packet(const std::string &id, const std::string &message)
{
    netbuf p;
    mirn_packet<std::string>::push(p, message);
    mirn_packet<std::string>::push(p, id);
    mirn_packet<std::string>::push(p, std::string("error"));
    return p;
}

journal *g_actions = nullptr;

// A record whose teardown's last step, the disconnect, is journaled.
class watched_record : public mux_struct {
public:
    watched_record(const std::string &append, const std::string &address, journal &j)
        : mux_struct(append, address), m_journal(j)
    {
    }

protected:
    void disconnect_mux(object<mirn::rptMux> &) override { m_journal.add("mux disconnect"); }

private:
    journal &m_journal;
};

class MuxStruct : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            mirn::global_lock lock;
            mux_struct::g_server_connections.clear();
        }
        g_actions = &events;
        mux_struct::g_action_cancel = [](const std::string &key) { g_actions->add("action_cancel " + key); };
        mux_struct::g_action_downloaded = [](const std::string &key, const std::string &bytes) {
            g_actions->add("action_downloaded " + key + " " + bytes);
        };
        record = object<watched_record>(new watched_record("s_", "relay.test", events));
        {
            mirn::global_lock lock;
            mux_struct::g_server_connections[record->key()] = record;
            record->programs_channel = 2;
            record->actions_channel = 3;
            record->connected = true;
        }
    }
    void TearDown() override
    {
        mux_struct::g_action_cancel = nullptr;
        mux_struct::g_action_downloaded = nullptr;
        mux_struct::g_max_download = uint64_t(256) << 20;
        mirn::global_lock lock;
        mux_struct::g_server_connections.clear();
    }
    sink_ref attach(const std::string &name, int64_t channel)
    {
        sink_ref end = make_end(name, events);
        mirn::global_lock lock;
        record->channels[channel] = end;
        return end;
    }
    void route(const std::string &download, int64_t channel)
    {
        mirn::global_lock lock;
        record->download_routes[download] = channel;
    }
    void feed(int64_t channel, netbuf packet) { record->received(channel, packet); }
    bool registered()
    {
        mirn::global_lock lock;
        auto it = mux_struct::g_server_connections.find(record->key());
        return it != mux_struct::g_server_connections.end() && it->second.raw() == record.raw();
    }

    journal events;
    object<watched_record> record;
};

TEST_F(MuxStruct, RegistryKeysIdsAndRemoval)
{
    mirn::global_lock lock;
    mux_struct::g_server_connections.clear();
    mux_struct::g_id = 0;
    object<mux_struct> first = mux_struct::get_mux_server("s_", "a.test", true);
    EXPECT_EQ(first->id, 1);
    EXPECT_EQ(first->programs_channel, -1);
    EXPECT_EQ(first->actions_channel, -1);
    EXPECT_FALSE(first->connected || first->retire || first->signalled);
    EXPECT_EQ(mux_struct::get_mux_server("s_", "a.test", true).raw(), first.raw());
    EXPECT_EQ(mux_struct::get_mux_server("u_", "a.test", true)->id, 2);
    EXPECT_EQ(mux_struct::get_mux_server("s_x", "a.test", true)->id, 3);
    EXPECT_FALSE(mux_struct::get_mux_server("s_", "b.test", false));
    EXPECT_EQ(mux_struct::g_server_connections.size(), 3u);

    qel_jox::connection_def def("g1", "reg", "", xstd::system);
    EXPECT_EQ(mux_struct::get_mux_server_append(def), "s_");
    // No service address yet: a lookup by definition finds nothing.
    EXPECT_FALSE(mux_struct::get_mux_server(def, false));

    // A record that is no longer the registered one removes nothing.
    object<mux_struct> replaced(new mux_struct("s_", "a.test"));
    EXPECT_FALSE(replaced->remove_srv());
    EXPECT_EQ(mux_struct::get_mux_server("s_", "a.test", false).raw(), first.raw());
    EXPECT_EQ(first->remove_srv().raw(), first.raw());
    EXPECT_FALSE(mux_struct::get_mux_server("s_", "a.test", false));
}

TEST_F(MuxStruct, WaitersWakeOnceAndLaterWaitsReturnAtOnce)
{
    object<mux_struct> r(new mux_struct("s_", "wait.test"));
    // A timed wait ends without a signal.
    r->wait_sig(20);
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            r->wait_sig(i == 0 ? -1 : 60000);
            ++woken;
        });
    auto waiting = [&] {
        mirn::global_lock lock;
        return r->waiters.size();
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waiting() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(waiting(), 4u);
    EXPECT_EQ(woken.load(), 0);
    r->signal();
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(woken.load(), 4);
    EXPECT_EQ(waiting(), 0u);
    r->wait_sig(-1);
    EXPECT_TRUE(r->signalled);
}

TEST_F(MuxStruct, BrokenTellsEveryoneOnceInItsOrder)
{
    attach("c4", 4);
    attach("c5", 5);
    route("d4", 4);
    route("d5", 5);
    route("d9", 9);
    {
        mirn::global_lock lock;
        record->action_downloads["a1"] = "key1";
    }
    record->broken();
    EXPECT_EQ(events.lines(), (std::vector<std::string>{"c4 d4 canceled  0", "c5 d5 canceled  0",
                                                         "action_cancel key1", "c4 broken", "c5 broken",
                                                         "mux disconnect"}));
    EXPECT_FALSE(registered());
    EXPECT_FALSE(record->connected);
    EXPECT_TRUE(record->retire);
    EXPECT_TRUE(record->signalled);
    EXPECT_TRUE(record->channels.empty() && record->download_routes.empty() && record->action_downloads.empty());

    // A second break tells nobody again; data for an old channel is dropped.
    events.clear();
    record->broken();
    feed(4, netbuf::from_string("late"));
    EXPECT_EQ(events.lines(), std::vector<std::string>{"mux disconnect"});
}

TEST_F(MuxStruct, ChannelDataReachesItsEndAndDownloadsReachTheirRoute)
{
    auto c4 = attach("c4", 4);
    attach("c5", 5);
    feed(4, netbuf::from_string("to four"));
    feed(5, netbuf::from_string("to five"));
    feed(7, netbuf::from_string("to nobody"));
    route("p", 5);
    // Replies on ACTIONS are read like those on PROGRAMS.
    feed(2, start_packet("p", "prog.bin", 6));
    feed(3, data_packet("p", "abc"));
    feed(2, data_packet("p", "def"));
    feed(2, id_packet("done", "p"));
    // A packet cut short is dropped, the connection stays.
    feed(2, id_packet("data", "q"));
    EXPECT_EQ(events.lines(),
              (std::vector<std::string>{"c4 data to four", "c5 data to five", "c5 p start prog.bin 6", "c5 p data 3 0",
                                        "c5 p data 6 0", "c5 p done 6 0"}));
    EXPECT_TRUE(registered());
    EXPECT_TRUE(record->download_routes.empty());
    EXPECT_TRUE(record->downloads.empty());
    (void)c4;
}

struct event_case {
    const char *what;
    std::vector<std::pair<int, netbuf>> packets; // (channel, packet)
    std::vector<std::string> heard;
    bool route_left;
};

TEST_F(MuxStruct, DownloadEventsBecomeStatusReports)
{
    const event_case cases[] = {
        {"already downloading changes nothing",
         {{2, start_packet("d", "f", 4)},
          {2, error_packet("d", "Already downloading")},
          {2, data_packet("d", "abcd")},
          {2, id_packet("done", "d")}},
         {"c4 d start f 4", "c4 d data 4 0", "c4 d done 4 0", "action_downloaded key abcd"},
         false},
        {"a second start is ignored",
         {{2, start_packet("d", "f", 2)}, {2, data_packet("d", "ab")}, {2, start_packet("d", "g", 9)},
          {2, id_packet("done", "d")}},
         {"c4 d start f 2", "c4 d data 2 0", "c4 d done 2 0", "action_downloaded key ab"},
         false},
        {"done without start reports nothing received and cancels the action",
         {{2, id_packet("done", "d")}},
         {"c4 d done 0 0", "action_cancel key"},
         false},
        {"data for an unknown id is dropped",
         {{2, data_packet("d", "x")}},
         {},
         true},
        {"cancelled", {{2, start_packet("d", "f", 2)}, {2, id_packet("cancelled", "d")}},
         {"c4 d start f 2", "c4 d canceled  0", "action_cancel key"}, false},
        {"an error ends the download",
         {{2, start_packet("d", "f", 2)}, {2, error_packet("d", "no such file")}, {2, data_packet("d", "ab")}},
         {"c4 d start f 2", "c4 d error no such file 0", "action_cancel key"},
         false},
        {"bytes past the announced size end the download",
         {{2, start_packet("d", "f", 3)}, {2, data_packet("d", "ab")}, {2, data_packet("d", "cd")},
          {2, data_packet("d", "e")}, {2, id_packet("done", "d")}},
         {"c4 d start f 3", "c4 d data 2 0", "c4 d error download larger than announced 0", "action_cancel key"},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        {
            mirn::global_lock lock;
            record->channels.clear();
            record->download_routes.clear();
            record->action_downloads.clear();
            record->downloads.clear();
            record->action_downloads["d"] = "key";
        }
        attach("c4", 4);
        route("d", 4);
        events.clear();
        for (const auto &[channel, packet] : c.packets)
            feed(channel, packet);
        EXPECT_EQ(events.lines(), c.heard);
        EXPECT_EQ(record->download_routes.count("d"), c.route_left ? 1u : 0u);
        EXPECT_TRUE(record->downloads.empty());
    }
}

TEST_F(MuxStruct, DownloadsStopAtTheCap)
{
    mux_struct::g_max_download = 4;
    attach("c4", 4);
    route("d", 4);
    feed(2, start_packet("d", "f", 100));
    feed(2, data_packet("d", "abcd"));
    feed(2, data_packet("d", "e"));
    EXPECT_EQ(events.lines(),
              (std::vector<std::string>{"c4 d start f 100", "c4 d data 4 0", "c4 d error download larger than announced 0"}));
    EXPECT_TRUE(record->downloads.empty());
}

TEST_F(MuxStruct, RoutesWhoseEndLeftAreDropped)
{
    route("d", 8);
    feed(2, start_packet("d", "f", 2));
    EXPECT_TRUE(events.lines().empty());
    EXPECT_TRUE(record->download_routes.empty());
}

TEST_F(MuxStruct, ActionsChannelEndingClearsOnlyItsId)
{
    const struct {
        const char *what;
        bool error;
        long long channel;
        bool breaks;
    } cases[] = {{"ACTIONS closed", false, 3, false},  {"ACTIONS error", true, 3, false},
                 {"PROGRAMS closed", false, 2, true},  {"PROGRAMS error", true, 2, true},
                 {"control closed", false, 4, true},   {"control error", true, 4, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        events.clear();
        SetUp();
        attach("c4", 4);
        if (c.error)
            record->channel_error(c.channel, "channel-error");
        else
            record->channel_closed(c.channel);
        EXPECT_EQ(registered(), !c.breaks);
        EXPECT_EQ(record->programs_channel, 2);
        EXPECT_EQ(record->actions_channel, c.breaks ? 3 : -1);
        EXPECT_EQ(events.lines(), c.breaks ? (std::vector<std::string>{"c4 broken", "mux disconnect"})
                                           : std::vector<std::string>{});
    }
}

TEST_F(MuxStruct, AMissingDownloadChannelEndsOnlyTheAskingConnection)
{
    sink_ref c4 = attach("c4", 4);
    attach("c5", 5);
    record->missing_channels(c4);
    EXPECT_EQ(events.lines(), std::vector<std::string>{"c4 broken"});
    EXPECT_TRUE(registered());
    EXPECT_TRUE(record->connected);
    EXPECT_EQ(record->channels.size(), 1u);
    EXPECT_EQ(record->channels.count(5), 1u);
    record->missing_channels(c4);
    EXPECT_EQ(events.count("c4 broken"), 1u);
}

TEST_F(MuxStruct, CollectorBreaksAfterTheLockAndOnlyWhatItHolds)
{
    attach("c4", 4);
    object<mux_struct> other(new mux_struct("s_", "other.test"));
    {
        call_con_broken collector(record);
        collector.add(object<mux_struct>());
        collector.add(collector.origin);
        EXPECT_FALSE(registered());
        EXPECT_TRUE(events.lines().empty());
    }
    EXPECT_EQ(events.lines(), (std::vector<std::string>{"c4 broken", "mux disconnect"}));
    EXPECT_FALSE(other->retire);
}

} // namespace mux_struct_test
