// The desktop session and its peer socket: framing by peer level, the
// attach sequence, routing of received packets, the recording copy and
// the close order.
#include "pavona_support.h"

#include <plugin/plugin_globals.h>

namespace pavona_test {
namespace {

const std::string fwd = "fwd_cmd ";

TEST(DesktopSession, AnnouncesLevel10AndKeepsThePeersLevel)
{
    env();
    fake_program program(false);
    const int32_t before = desktop::g_session_count.load();
    {
        mirn_abi::refc_obj<plugin_abi::session_plugin_ifc> s(desktop::make_session(&program));
        auto *v1 = static_cast<plugin_abi::session_plugin_ifc_v1 *>(s.get());
        EXPECT_EQ(s->version(), 2);
        EXPECT_EQ(v1->start(), 10);
        EXPECT_EQ(v1->set_remote_version(7), 1);
        EXPECT_EQ(static_cast<desktop::desktop_session *>(v1)->remote_version(), 7);
        EXPECT_EQ(desktop::g_session_count.load(), before + 1);
        v1->close();
        EXPECT_EQ(program.m_refs.load(), 0) << "close lets go of the host session";
    }
    EXPECT_EQ(desktop::g_session_count.load(), before);
}

// What goes on the wire for a command, a text command and screen bytes at
// each peer level, before and after "ready".
TEST(DesktopSocket, FramingFollowsThePeersLevel)
{
    struct row {
        int32_t level;
        const char *ready_raw;      // the "ready" command, raw through the host
        const char *text_after;     // a text command "xyz" after ready: channel packet, else raw
        bool text_on_channel;
        const char *screen;         // screen bytes "AB" of stream 3
    };
    const char *ready_fwd = "667764" "5f636d6420" "7265616479" "0501" "6465736b746f70" "0701";
    const row rows[] = {
        {0, ready_fwd, "78797a", false, "4142"},
        {1, ready_fwd, "78797a", false, "4142"},
        {2, ready_fwd, "78797a", false, "4142" "726662" "0301"},
        {9, ready_fwd, "78797a", false, "4142" "726662" "0301"},
        {10, ready_fwd, "78797a0301" "63" "0101", true, "4142" "0301" "72" "0101"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.level);
        channel ch(r.level, true);
        const std::vector<std::string> raw = ch.program.raw();
        ASSERT_FALSE(raw.empty());
        EXPECT_EQ(raw.front(), "module_whiteboard") << "a text command before ready is the raw text";
        EXPECT_EQ(hex(raw.back()), r.ready_raw);
        ch.clear();
        ch.socket->session->send_text_command("xyz");
        if (r.text_on_channel) {
            ASSERT_EQ(ch.transport.sent().size(), 1u);
            EXPECT_EQ(hex(ch.transport.sent()[0]), r.text_after);
        } else {
            ASSERT_EQ(ch.program.raw().size(), 1u);
            EXPECT_EQ(hex(ch.program.raw()[0]), r.text_after);
        }
        ch.clear();
        mirn::refc_obj<desktop::kvsc_transport> t(new desktop::kvsc_transport(ch.socket, 3));
        t->send(mirn::netbuf::from_string("AB"));
        ASSERT_EQ(ch.transport.sent().size(), 1u);
        EXPECT_EQ(hex(ch.transport.sent()[0]), r.screen);
        ch.transport.fail = true;
        EXPECT_THROW(t->send(mirn::netbuf::from_string("AB")), mirn::exception);
        ch.transport.fail = false;
    }
}

TEST(DesktopSocket, AttachSendsTheInitialCommandsInOrder)
{
    env();
    for (const bool drivers_flag : {true, false}) {
        SCOPED_TRACE(drivers_flag);
        set_flag("2018-03-22 desktop plugin sends empty desktop drivers", drivers_flag);
        // The schema the host made of the description, with one item of
        // each kind the list must skip.
        element schema;
        element::array_t values;
        for (const auto &[id, text] : std::vector<std::pair<std::string, std::string>>{
                 {"2", "Use hooks"}, {"5", "Use desktop streams"}, {"0", "Automatic"}, {"3", ""}}) {
            element v;
            v["id"].make_string() = id;
            v["text"].make_string() = text;
            values.push_back(v);
        }
        schema["values"].set(values);
        fake_program program(true);
        program.node.state_set("settings.schema.desktop.desktop_driver", schema);
        fake_transport transport;
        mirn_abi::refc_obj<plugin_abi::session_plugin_ifc> s(desktop::make_session(&program));
        auto *v1 = static_cast<plugin_abi::session_plugin_ifc_v1 *>(s.get());
        v1->set_remote_version(10);
        mirn_abi::refc_obj<plugin_abi::socket_sink> sink(v1->attach_socket(&transport));
        ASSERT_TRUE(sink);

        std::vector<std::string> words;
        std::string admin, drivers;
        for (std::string p : program.raw()) {
            if (p.rfind(fwd, 0) != 0) {
                words.push_back(p);
                continue;
            }
            p = p.substr(fwd.size());
            EXPECT_EQ(take_str(p), "desktop");
            const std::string word = take_str(p);
            std::string name;
            if (word == "handles") {
                name = p;
                name = take_str(name);
            }
            words.push_back(word + " " + (word == "handles" ? name : ""));
            if (name == "admin_mode")
                admin = p;
            if (name == "desktop_driver")
                drivers = p;
        }
        const std::vector<std::string> expected = {
            "module_whiteboard", "module_whiteboard_new", "module_whiteboard_new_2",
            "handles rfb_virtual", "handles req_control_f12", "handles unicode_keyboard", "handles admin_mode",
            "handles elevated", "handles is_elevated", "handles can_handle_restart", "handles req_show_control",
            "handles req_show_hi_color", "handles clipboard", "handles desktop_driver", "remote_stream_play",
            "ready ",
        };
        EXPECT_EQ(words, expected);
        EXPECT_EQ(hex(admin), hex(enc_bool(false) + enc_bool(true) + enc_bool(true) + enc_str("admin_mode")));
        // A flag command on the wire: the flag, the argument, the name.
        const std::string first_flag = program.raw()[3];
        EXPECT_EQ(hex(first_flag), hex(fwd + enc_bool(true) + enc_str("rfb_virtual") + enc_str("handles") +
                                       enc_str("desktop")));
        const std::string map = drivers_flag ? enc_int(2) + enc_str("Use hooks") + enc_uint(1)
                                             : enc_int(0) + enc_str("Automatic") + enc_int(2) + enc_str("Use hooks") +
                                                   enc_uint(2);
        EXPECT_EQ(hex(drivers), hex(map + enc_bool(true) + enc_str("desktop_driver")));
        EXPECT_TRUE(static_cast<desktop::desktop_socket *>(sink.get())->session->ready);
        element presets;
        EXPECT_TRUE(program.node.state_get("desktop.local.view_quality", presets));
        EXPECT_NE(presets.array_value(), nullptr);
        long long timeout = 0;
        EXPECT_TRUE(program.node.state_get("desktop.whiteboard_timeout", timeout));
        EXPECT_EQ(timeout, 10);
        EXPECT_TRUE(program.has_callback("rec.init"));
        sink->closed();
    }
    set_flag("2018-03-22 desktop plugin sends empty desktop drivers", true);
}

TEST(DesktopSocket, RoutesReceivedPacketsByTag)
{
    stream_capture streams;
    log_capture log;
    channel ch(10, false);
    desktop::start_streaming(ch.socket, {});
    ASSERT_EQ(streams.count(), 1u);
    const int32_t id = ch.socket->current_stream_id;
    ASSERT_GE(id, 3);

    ch.receive("AB" + enc_int(id) + enc_str("r"));
    EXPECT_EQ(streams.last()->received, "AB");
    ch.receive("CD" + enc_int(id + 40) + enc_str("r"));
    EXPECT_TRUE(log.has("unknown stream:" + std::to_string(id + 40) + ", size:2"));
    ch.receive(enc_bool(true) + enc_str("clipboard") + enc_str("handles") + enc_str("c"));
    std::string value;
    EXPECT_TRUE(ch.desk().state_get("remote.can_handle_clipboard", value));
    EXPECT_EQ(value, "true");
    ch.receive("EF" + enc_str("zz"));  // an unknown tag: dropped
    ch.receive("\x05");                // not even a tag: dropped, nothing escapes
    EXPECT_EQ(streams.last()->received, "AB");
}

// Bytes from a peer below level 10 carry no stream id; the desk side files
// its stream under 1, so they must reach the current stream, not id 0.
TEST(DesktopSocket, UntaggedBytesReachTheCurrentStream)
{
    for (const int32_t level : {0, 5}) {
        SCOPED_TRACE(level);
        stream_capture streams;
        channel ch(level, false);
        desktop::start_streaming(ch.socket, {});
        ASSERT_EQ(streams.count(), 1u);
        EXPECT_EQ(ch.socket->current_stream_id, 1);
        ch.receive(level == 0 ? std::string("KEY") : "KEY" + enc_str("rfb"));
        EXPECT_EQ(streams.last()->received, "KEY");
    }
}

TEST(DesktopSocket, StreamChunksAreCopiedToTheRecorderWithTheirHeader)
{
    for (const bool client : {false, true}) {
        channel ch(10, client);
        mirn::refc_obj<desktop::kvsc_transport_rec_fwd> t(new desktop::kvsc_transport_rec_fwd(ch.socket, 4));
        t->send(mirn::netbuf::from_string("PIX"));
        const auto invoked = ch.program.invoked();
        ASSERT_EQ(invoked.size(), 1u);
        EXPECT_EQ(invoked[0].first, "rec.data");
        std::string chunk = invoked[0].second;
        EXPECT_EQ(take_str(chunk), client ? "client" : "desk");
        EXPECT_EQ(take_str(chunk), "vnc");
        const std::string number = take_str(chunk);
        EXPECT_GT(std::stoi(number), 0);
        EXPECT_EQ(chunk, "PIX");
        ASSERT_EQ(ch.transport.sent().size(), 1u);
        EXPECT_EQ(hex(ch.transport.sent()[0]), hex("PIX" + enc_int(4) + enc_str("r")));
    }
}

TEST(DesktopSocket, CloseFailsTheReleaseStopsSinksAndLetsGo)
{
    stream_capture streams;
    const int32_t sockets = desktop::g_socket_count.load(), options = desktop::g_socket_options_count.load();
    {
        channel ch(10, true);
        desktop::start_streaming(ch.socket, {});
        ASSERT_EQ(streams.count(), 1u);
        EXPECT_EQ(desktop::g_socket_count.load(), sockets + 1);
        EXPECT_EQ(desktop::g_socket_options_count.load(), options + 1);
        ch.clear();
        ch.sink->closed();
        EXPECT_THROW(ch.socket->release.get(), mirn::exception);
        EXPECT_EQ(streams.last()->stops.load(), 1);
        EXPECT_TRUE(ch.socket->sinks.empty());
        EXPECT_FALSE(ch.program.has_callback("rec.init"));
        EXPECT_FALSE(ch.socket->session->host()) << "detached";
        // Nothing goes out any more, and the options callbacks are gone.
        ch.socket->session->send_text_command("late");
        EXPECT_TRUE(ch.commands().empty());
        mirn::fut<element> f = ch.desk().state_callback_invoke("restart_enable", element());
        EXPECT_THROW(f.sync(5000, true), mirn::exception);
        EXPECT_EQ(desktop::g_socket_options_count.load(), options);
        streams.made.clear();
    }
    EXPECT_TRUE(wait_for([&] { return desktop::g_socket_count.load() == sockets; }));
}

// A recording that starts restarts this side's stream, or asks the peer to
// restart the one viewed here.
TEST(DesktopSocket, RecordingStartRestartsTheStreamOrTheView)
{
    stream_capture streams;
    channel ch(10, false);
    auto rec_init = [&] {
        auto cb = ch.program.callback("rec.init");
        ASSERT_TRUE(cb);
        const std::string name = "rec.init";
        cb->call(xapi_in<std::string>::from(&name), nullptr);
    };
    ch.clear();
    rec_init();
    EXPECT_TRUE(ch.commands().empty()) << "nothing streams, nothing is viewed";
    ch.socket->session->active_views = 1;
    rec_init();
    EXPECT_EQ(ch.command_words(), std::vector<std::string>{"restart_streaming"});
    ch.socket->session->active_views = 0;

    desktop::start_streaming(ch.socket, {});
    ch.socket->session->active_streams = 1;
    ch.clear();
    rec_init();
    EXPECT_EQ(streams.last()->stops.load(), 1);
    const auto words = ch.command_words();
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words[0], "restart_streaming_view");
    ch.socket->session->active_streams = 0;
}

// A forwarded command that fails is logged by its word and size: its bytes
// may hold a password.
TEST(DesktopSocket, FailedForwardedCommandKeepsItsBytesOutOfTheLog)
{
    log_capture log;
    channel ch(10, false);
    const std::string password = "pw-s3cr3t-4711";
    // "admin_pwd" without its last field: the pop fails after the password.
    ch.forwarded(enc_str(password) + enc_str("DOMAIN") + enc_str("someone") + enc_str("admin_pwd"));
    EXPECT_TRUE(log.has("err: "));
    EXPECT_TRUE(log.has("admin_pwd"));
    EXPECT_EQ(log.all().find(password), std::string::npos) << log.all();
}

} // namespace
} // namespace pavona_test
