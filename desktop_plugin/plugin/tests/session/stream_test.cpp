// Starting a stream: permission, ids, the monitor and display commands,
// the settings fed to the new stream, the broadcast group and the
// restart handshake for a recording.
#include "pavona_support.h"

#include <kvsc/desktop_driver.h>

namespace pavona_test {
namespace {

struct monitors_fixture {
    explicit monitors_fixture(std::vector<kvsc::monitor_info> list)
    {
        kvsc::set_monitor_list_factory([list] { return list; });
    }
    ~monitors_fixture() { kvsc::set_monitor_list_factory({}); }
};

// Ends the current stream as its encoder would: its transport closes.
void end_stream(stream_capture &streams) { streams.last()->stop(); }

TEST(StartStreaming, StreamIdsFollowTheSideAndTheChannel)
{
    stream_capture streams;
    {
        channel desk(10, false), client(10, true);
        desktop::start_streaming(desk.socket, {});
        const int32_t first = desk.socket->current_stream_id;
        end_stream(streams);
        desktop::start_streaming(client.socket, {});
        const int32_t on_client = client.socket->current_stream_id;
        end_stream(streams);
        desktop::start_streaming(desk.socket, {});
        const int32_t second = desk.socket->current_stream_id;
        // The counter is shared by the process: 3 and 5 (2 for the client
        // between them) when these are its first streams.
        EXPECT_EQ(first % 2, 1);
        EXPECT_GE(first, 3);
        EXPECT_EQ(on_client, first + 1);
        EXPECT_EQ(second, first + 4);
        end_stream(streams);
    }
    struct row {
        int32_t level;
        bool client;
        int32_t id;
        std::vector<std::string> words;
    };
    const row rows[] = {
        {5, false, 1, {"my_monitors", "res_black_screen", "display_desktop"}},
        {5, true, 0, {"my_monitors", "res_black_screen", "display_desktop"}},
        {0, false, 1, {"my_monitors", "display_desktop"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.level * 10 + r.client);
        channel ch(r.level, r.client);
        ch.clear();
        desktop::start_streaming(ch.socket, {});
        EXPECT_EQ(ch.socket->current_stream_id, r.id);
        EXPECT_EQ(ch.command_words(), r.words);
        end_stream(streams);
    }
    channel old(0, false);
    old.clear();
    desktop::start_streaming(old.socket, {});
    EXPECT_EQ(old.program.raw().back(), "display_desktop") << "a peer below level 2 gets the bare text";
    end_stream(streams);
}

TEST(StartStreaming, DisplayDesktopCarriesIdAndQuality)
{
    stream_capture streams;
    struct row {
        bool client;
        string_map options;
        int32_t quality;
    };
    const row rows[] = {
        {false, {{"best_quality", "true"}}, 1},
        {false, {{"best_quality", "false"}}, 2},
        {false, {}, 2},
        {true, {{"best_quality", "true"}}, 0},
    };
    for (const row &r : rows) {
        channel ch(10, r.client);
        ch.clear();
        desktop::start_streaming(ch.socket, r.options);
        const int32_t id = ch.socket->current_stream_id;
        EXPECT_EQ(hex(ch.last_command("display_desktop")), hex(enc_int(id) + enc_int(r.quality)));
        EXPECT_EQ(hex(ch.last_command("res_black_screen")), hex(enc_int(0)));
        end_stream(streams);
    }
}

TEST(StartStreaming, MonitorListIsEmptyForOneMonitor)
{
    stream_capture streams;
    log_capture log;
    {
        monitors_fixture one({{"monitor:0", {0, 0, 800, 600}}});
        channel ch(10, false);
        ch.clear();
        desktop::start_streaming(ch.socket, {});
        EXPECT_EQ(hex(ch.last_command("my_monitors")), "0000");
        EXPECT_TRUE(log.has("sending 0 monitors"));
        end_stream(streams);
    }
    monitors_fixture three({{"monitor:0", {0, 0, 800, 600}},
                            {"monitor:1", {800, 0, 1024, 768}},
                            {"monitor:2", {-640, 100, 640, 480}}});
    channel ch(10, false);
    ch.clear();
    desktop::start_streaming(ch.socket, {});
    // Per monitor: index, top, left, right, bottom; the count; the index
    // list from the last; its count.
    const std::string expected = enc_int(0) + enc_int(0) + enc_int(0) + enc_int(800) + enc_int(600) + enc_int(1) +
                                 enc_int(0) + enc_int(800) + enc_int(1824) + enc_int(768) + enc_int(2) +
                                 enc_int(100) + enc_int(-640) + enc_int(0) + enc_int(580) + enc_uint(3) +
                                 enc_int(2) + enc_int(1) + enc_int(0) + enc_uint(3);
    EXPECT_EQ(hex(ch.last_command("my_monitors")), hex(expected));
    EXPECT_TRUE(log.has("sending 3 monitors"));
    end_stream(streams);
}

TEST(StartStreaming, FeedsSettingsThenOptionsThenStarts)
{
    stream_capture streams;
    channel ch(10, false);
    set_setting(ch.program.node, "desktop.leave_background", "true");
    ch.program.node.state_set("whiteboard_timeout", 30);
    desktop::start_streaming(ch.socket, {{"best_quality", "true"}, {"select_monitor", "1"}, {"control", "true"}});
    ASSERT_EQ(streams.count(), 1u);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"desktop_driver", "0"},
        {"clipboard_notify", "true"},
        {"clipboard_accept", "true"},
        {"disable_background", "false"},
        {"disable_effects", "true"},
        {"swap_mouse23_buttons", "false"},
        {"whiteboard_timeout", "30"},
        {"control", "true"},
        {"select_monitor", "1"},
        {"<start>", ""},
    };
    EXPECT_EQ(streams.last()->ioctls, expected);
    EXPECT_EQ(streams.last()->options.size(), 3u) << "the runner keeps the request options";
    ch.program.node.state_del("whiteboard_timeout");
    set_setting(ch.program.node, "desktop.leave_background", "false");
    end_stream(streams);
}

TEST(StartStreaming, RefusesWhenDisabledOrAlreadyStreaming)
{
    stream_capture streams;
    log_capture log;
    channel ch(10, false);
    set_permission(ch.program.node, "desktop.stream", false);
    ch.clear();
    desktop::start_streaming(ch.socket, {});
    EXPECT_TRUE(log.has("streaming is disabled"));
    EXPECT_TRUE(ch.commands().empty());
    EXPECT_EQ(streams.count(), 0u);
    set_permission(ch.program.node, "desktop.stream", true);

    desktop::start_streaming(ch.socket, {});
    ASSERT_EQ(streams.count(), 1u);
    ch.clear();
    desktop::start_streaming(ch.socket, {});
    EXPECT_TRUE(log.has("already streaming"));
    EXPECT_TRUE(ch.commands().empty());
    EXPECT_EQ(streams.count(), 1u);
    end_stream(streams);
}

TEST(StartStreaming, BroadcastGroupStartsTogetherOnce)
{
    stream_capture streams;
    channel a(10, false, "group7"), b(10, false, "group7");
    desktop::start_streaming(a.socket, {{"control", "true"}});
    EXPECT_EQ(streams.count(), 2u) << "the other socket of the group started too";
    EXPECT_GE(b.socket->current_stream_id, 0);
    ASSERT_EQ(streams.made.size(), 2u);
    EXPECT_EQ(streams.made[1]->options, (string_map{{"control", "true"}}));
    streams.made[0]->stop();
    streams.made[1]->stop();
}

// A recording restarts the stream: its control state is kept, the peer's
// view closes, and the stream starts again with that state.
TEST(StartStreaming, RestartHandshakeRestoresControl)
{
    stream_capture streams;
    log_capture log;
    channel ch(10, false);
    desktop::start_streaming(ch.socket, {{"best_quality", "true"}});
    streams.last()->control = true;
    const int32_t id = ch.socket->current_stream_id;
    ch.clear();
    desktop::restart_streaming_view(ch.socket);
    EXPECT_EQ(streams.last()->stops.load(), 1);
    const std::vector<std::string> words = ch.command_words();
    ASSERT_GE(words.size(), 2u);
    EXPECT_EQ(words[0], "restart_streaming_view");
    EXPECT_EQ(words[1], "desk_connection_closed_0");
    EXPECT_EQ(hex(ch.last_command("desk_connection_closed_0")), hex(enc_int(id)));
    EXPECT_EQ(ch.socket->current_stream_id, -1);

    // The peer's view closes its end of the same stream.
    ch.command(enc_int(id) + enc_str("desk_connection_closed_0"));
    EXPECT_TRUE(log.has("restarting stream"));
    ASSERT_EQ(streams.count(), 2u);
    EXPECT_EQ(streams.last()->options, (string_map{{"best_quality", "true"}, {"control", "true"}}));
    EXPECT_EQ(ch.socket->restore_id, -1);
    // A later close of another id restarts nothing.
    end_stream(streams);
    ch.command(enc_int(id + 2) + enc_str("desk_connection_closed_0"));
    EXPECT_EQ(streams.count(), 2u);
}

} // namespace
} // namespace pavona_test
