// The command dispatcher: what the peer's "handles" announcements publish,
// the commands that address this side's stream or view, the monitor
// layout, and malformed packets.
#include "pavona_support.h"

namespace pavona_test {
namespace {

std::string key(channel &ch, const std::string &k)
{
    std::string v;
    ch.desk().state_get(k, v);
    return v;
}

TEST(HandleCmds, HandlesAnnouncementsFillTheCapabilities)
{
    struct row {
        const char *name;
        bool value;
        const char *state_key;
        std::atomic<bool> desktop::plugin_caps::*field;
    };
    using C = desktop::plugin_caps;
    const row rows[] = {
        {"unicode_keyboard", true, "remote.can_handle_unicode", &C::can_handle_unicode},
        {"req_control_f12", true, "remote.can_handle_F12", &C::can_handle_f12},
        {"elevated", true, "remote.admin_active", &C::admin_active},
        {"can_handle_restart", false, "remote.can_handle_restart", &C::can_handle_restart},
        {"can_handle_black", true, "remote.can_handle_black", &C::can_handle_black},
        {"is_elevated", true, "remote.is_elevated", &C::is_elevated},
        {"restart_active", true, "remote.restart_active", &C::restart_active},
        {"req_show_control", true, "remote.can_req_show_control", &C::can_req_show_control},
        {"req_show_hi_color", true, "remote.can_req_show_hi_color", &C::can_req_show_hi_color},
        {"clipboard", true, "remote.can_handle_clipboard", &C::can_handle_clipboard},
        {"reboot_norm", true, "remote.can_handle_reboot_norm", &C::can_handle_reboot_norm},
        {"reboot_safe", false, "remote.can_handle_reboot_safe", &C::can_handle_reboot_safe},
    };
    channel ch(5, false);
    for (const row &r : rows) {
        ch.command(enc_bool(r.value) + enc_str(r.name) + enc_str("handles"));
        EXPECT_EQ(key(ch, r.state_key), r.value ? "true" : "false") << r.name;
        EXPECT_EQ((ch.socket->session->caps.get()->*(r.field)).load(), r.value) << r.name;
    }
    // The RFB channel is switched on whatever the value says.
    EXPECT_FALSE(ch.socket->session->rfb_channel);
    ch.command(enc_bool(false) + enc_str("rfb_virtual") + enc_str("handles"));
    EXPECT_TRUE(ch.socket->session->rfb_channel);

    log_capture log;
    ch.command(enc_bool(true) + enc_str("mystery") + enc_str("handles"));
    EXPECT_TRUE(log.has("unknown status mystery"));
}

TEST(HandleCmds, AdminModePublishesTheRestOnlyWhenHandled)
{
    channel ch(10, false);
    ch.desk().state_del("remote.is_admin");
    ch.command(enc_bool(true) + enc_bool(true) + enc_bool(false) + enc_str("admin_mode") + enc_str("handles"));
    auto &caps = *ch.socket->session->caps;
    EXPECT_FALSE(caps.can_handle_admin);
    EXPECT_TRUE(caps.is_admin);
    EXPECT_TRUE(caps.is_vista);
    EXPECT_EQ(key(ch, "remote.can_handle_admin"), "false");
    EXPECT_FALSE(ch.desk().state_exists("remote.is_admin"));
    ch.command(enc_bool(false) + enc_bool(true) + enc_bool(true) + enc_str("admin_mode") + enc_str("handles"));
    EXPECT_EQ(key(ch, "remote.is_admin"), "true");
    EXPECT_EQ(key(ch, "remote.is_vista"), "false");
}

TEST(HandleCmds, DriverMapIsPublishedByIdAndCountsAreChecked)
{
    channel ch(10, false);
    ch.command(enc_int(2) + enc_str("Use hooks") + enc_int(6) + enc_str("Streams") + enc_uint(2) + enc_bool(true) +
               enc_str("desktop_driver") + enc_str("handles"));
    element values;
    ASSERT_TRUE(ch.desk().state_get("remote.desktop_driver.values", values));
    EXPECT_EQ(*values.c_get("2")->string_value(), "Use hooks");
    EXPECT_EQ(*values.c_get("6")->string_value(), "Streams");
    EXPECT_EQ(key(ch, "remote.can_desktop_driver"), "true");
    // A count far beyond the bytes that follow is a malformed packet.
    EXPECT_THROW(ch.command(enc_int(2) + enc_str("x") + enc_uint(0xFFFFFFFFu) + enc_bool(true) +
                            enc_str("desktop_driver") + enc_str("handles")),
                 mirn::exception);
}

TEST(HandleCmds, MyMonitorsPublishesTheLayout)
{
    channel ch(10, false);
    // Ids 0, 1, 2; rectangles for 0 and 2 only (index, top, left, right,
    // bottom pushed per entry).
    const std::string rects = enc_int(0) + enc_int(0) + enc_int(0) + enc_int(800) + enc_int(600) + enc_int(2) +
                              enc_int(10) + enc_int(-1024) + enc_int(0) + enc_int(778) + enc_uint(2);
    const std::string ids = enc_int(2) + enc_int(1) + enc_int(0) + enc_uint(3);
    ch.command(rects + ids + enc_str("my_monitors"));
    element list;
    ASSERT_TRUE(ch.desk().state_get("monitors", list));
    ASSERT_NE(list.array_value(), nullptr);
    ASSERT_EQ(list.array_value()->size(), 3u);
    const element &first = (*list.array_value())[0], &second = (*list.array_value())[1],
                  &third = (*list.array_value())[2];
    EXPECT_EQ(*first.c_get("id")->string_value(), "0");
    EXPECT_EQ(*first.c_get("width")->number_value(), 800);
    EXPECT_EQ(second.object_value()->size(), 1u) << "no rectangle: the id alone";
    EXPECT_EQ(*third.c_get("left")->number_value(), -1024);
    EXPECT_EQ(*third.c_get("top")->number_value(), 10);
    EXPECT_EQ(*third.c_get("width")->number_value(), 1024);
    EXPECT_EQ(*third.c_get("height")->number_value(), 768);

    // Counts are checked against the bytes left before anything is kept.
    EXPECT_THROW(ch.command(enc_int(1) + enc_uint(0x7FFFFFFFu) + enc_str("my_monitors")), mirn::exception);
    {
        mirn::rec_lock l(ch.socket->session->caps->mutex);
        EXPECT_TRUE(ch.socket->session->caps->monitor_ids.empty());
    }
    // A broken rectangle map still publishes the ids.
    ch.command(enc_uint(9) + enc_int(4) + enc_uint(1) + enc_str("my_monitors"));
    ASSERT_TRUE(ch.desk().state_get("monitors", list));
    ASSERT_EQ(list.array_value()->size(), 1u);
    EXPECT_EQ(*(*list.array_value())[0].c_get("id")->string_value(), "4");
}

TEST(HandleCmds, ShortPacketsOfRequiredArgumentsThrow)
{
    stream_capture streams;
    channel ch(10, false);
    desktop::start_streaming(ch.socket, {});
    for (const std::string &packet :
         {enc_str("clipboard"), enc_bool(true) + enc_str("clipboard"), enc_str("desktop_driver_up"),
          enc_str("desktop_driver"), enc_str("handles"), enc_str("x") + enc_str("handles"), enc_str("my_monitors")})
        EXPECT_THROW(ch.command(packet), mirn::exception) << hex(packet);
    EXPECT_THROW(ch.command(std::string()), mirn::exception);
    streams.last()->stop();
}

TEST(HandleCmds, StreamCommandsReachTheCurrentStream)
{
    stream_capture streams;
    channel ch(10, false);
    // Without a stream a command that needs one fails with "get".
    EXPECT_THROW(ch.command(enc_int(3) + enc_str("select_monitor")), mirn::exception);
    desktop::start_streaming(ch.socket, {});
    auto s = streams.last();
    s->ioctls.clear();
    ch.command(enc_bool(true) + enc_bool(true) + enc_str("clipboard"));
    ch.command(enc_int(5) + enc_str("desktop_driver"));
    ch.command(enc_str("select_monitor"));
    ch.command(enc_int(1) + enc_str("select_monitor"));
    ch.command(enc_bool(false) + enc_str("req_black_screen"));
    ch.command(enc_str("WhiteboardTimeout=abc"));
    ch.command(enc_str("WhiteboardTimeout=25"));
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"clipboard", "true"},        {"desktop_driver", "5"},       {"select_monitor", "-1"},
        {"select_monitor", "1"},      {"black_screen", ""},          {"whiteboard_timeout", "abc"},
        {"whiteboard_timeout", "25"},
    };
    EXPECT_EQ(s->ioctls, expected);
    long long timeout = -1;
    ch.desk().state_get("whiteboard_timeout", timeout);
    EXPECT_EQ(timeout, 25);
    ch.command(enc_str("WhiteboardTimeout=abc"));
    ch.desk().state_get("whiteboard_timeout", timeout);
    EXPECT_EQ(timeout, 0);

    // "show_desktop" while sharing does nothing more.
    ch.clear();
    ch.command(enc_str("show_desktop"));
    EXPECT_TRUE(ch.commands().empty());
    s->stop();
}

TEST(HandleCmds, PeerClosingStopsThatStream)
{
    stream_capture streams;
    channel ch(5, false);
    desktop::start_streaming(ch.socket, {});
    ASSERT_EQ(ch.socket->current_stream_id, 1);
    ch.command(enc_str("desk_connection_closed_0"));
    EXPECT_EQ(streams.last()->stops.load(), 0) << "stream 0 is not this one";
    ch.command(enc_str("desk_connection_closed_1"));
    EXPECT_EQ(streams.last()->stops.load(), 1);
    EXPECT_EQ(ch.socket->current_stream_id, -1);
}

TEST(HandleCmds, StageTwoWordsAndIgnoredWords)
{
    for (const bool client : {false, true}) {
        channel ch(10, client);
        ch.command(enc_str("module_whiteboard_new_2"));
        EXPECT_EQ(ch.socket->whiteboard_level.load(), 2u);
        ch.command(enc_str("module_whiteboard_new"));
        EXPECT_EQ(ch.socket->whiteboard_level.load(), 1u);
        ch.clear();
        for (const char *word : {"disable_background_streaming 1", "view_colors 8", "instant_view",
                                 "restart_streaming_view", "something_else"})
            EXPECT_NO_THROW(ch.command(enc_str(word))) << word;
        EXPECT_TRUE(ch.commands().empty());
        // Commands for a view need one.
        EXPECT_THROW(ch.command(enc_str("remote_control_enable")), mirn::exception);
    }
}

} // namespace
} // namespace pavona_test
