// The stream runner over a recording encoder: the option vocabulary, when
// settings reach the encoder, control and its permission, the control
// request, the encoder's events and the runner's life.
#include "pavona_support.h"

#include <plugin/stream_runner.h>

#include <future>

namespace pavona_test {
namespace {

class fake_encoder final : public kvsc::encoder_ifc {
public:
    explicit fake_encoder(kvsc::encoder_ifc::transport *t) : transport(t) {}
    void stop() override
    {
        ++stops;
        if (auto *t = transport.exchange(nullptr))
            t->close();
    }
    void data(const mirn::netbuf &bytes) override { received += bytes.to_string(); }
    void settings(const kvsc::encoder_settings &s) override
    {
        std::lock_guard<std::mutex> l(lock);
        sent.push_back(s);
    }
    void start() override { ++starts; }
    void freeze() override { ++freezes; }
    void set_annotation_mode(uint8_t mode) override { annotation = mode; }
    void call_proxy_function(mirn::netbuf &args) override { proxy_calls.push_back(args.to_string()); }

    std::vector<kvsc::encoder_settings> settings_sent()
    {
        std::lock_guard<std::mutex> l(lock);
        return sent;
    }

    std::atomic<kvsc::encoder_ifc::transport *> transport;
    std::mutex lock;
    std::vector<kvsc::encoder_settings> sent;
    std::string received;
    std::atomic<int> stops{0}, starts{0}, freezes{0};
    int annotation = 0;
    std::vector<std::string> proxy_calls;
};

// A channel with one runner on a recording encoder.
struct runner_fixture {
    channel ch{10, false};
    mirn::refc_obj<fake_encoder> encoder;
    desktop::sink_ref sink;
    desktop::stream_runner *runner = nullptr;

    runner_fixture()
    {
        desktop::set_encoder_maker([this](kvsc::encoder_ifc::transport *t) {
            encoder = mirn::refc_obj<fake_encoder>(new fake_encoder(t));
            return mirn::refc_obj<kvsc::encoder_ifc>(encoder.get());
        });
        desktop::transport_ref t(new desktop::kvsc_transport_rec_fwd(ch.socket, 3));
        sink = desktop::stream_runner::create(ch.socket->session, t);
        runner = dynamic_cast<desktop::stream_runner *>(sink.get());
        desktop::set_encoder_maker({});
    }
    ~runner_fixture()
    {
        if (encoder && encoder->transport)
            sink->stop();
    }
    plugin::state stream_state() const
    {
        return plugin::state(ch.desk().get_state_ifc("stream.id_" + std::to_string(runner->id())).raw());
    }
};

TEST(StreamRunner, OptionVocabularyStoresTheSettings)
{
    using S = kvsc::encoder_settings;
    struct row {
        const char *name, *value;
        std::function<bool(const S &)> check;
    };
    const row rows[] = {
        {"control_keyboard", "true", [](const S &s) { return s.control_keyboard; }},
        {"control_mouse", "yes", [](const S &s) { return !s.control_mouse; }},
        {"disable_background", "false", [](const S &s) { return !s.disable_background; }},
        {"swap_mouse23_buttons", "true", [](const S &s) { return s.swap_mouse23_buttons; }},
        {"disable_local", "true", [](const S &s) { return s.disable_local; }},
        {"desktop_driver", "Desktop Stream", [](const S &s) {
             return s.desktop_driver == kvsc::desktop_driver_type_from_string("Desktop Stream");
         }},
        {"whiteboard_timeout", "15s", [](const S &s) { return s.whiteboard_timeout == 15; }},
        {"select_monitor", "2", [](const S &s) { return s.select_monitor == 2; }},
        {"select_window", "123456789012", [](const S &s) { return s.select_window == 123456789012ull; }},
        {"whiteboard_file", "/tmp/board", [](const S &s) { return s.whiteboard_file == "/tmp/board"; }},
        {"black_screen", "Away", [](const S &s) { return s.black_screen == "Away"; }},
        {"select_region", "x=-5&y=7&w=100&h=50", [](const S &s) {
             return s.select_region == (uint64_t(0xFFFB) | uint64_t(7) << 16 | uint64_t(100) << 32 | uint64_t(50) << 48);
         }},
    };
    log_capture log;
    runner_fixture f;
    for (const row &r : rows) {
        EXPECT_EQ(f.runner->ioctl(r.name, r.value), "");
        EXPECT_TRUE(r.check(f.runner->settings_copy())) << r.name;
        EXPECT_TRUE(log.has(std::string("setting ") + r.name + ":" + r.value)) << r.name;
    }
    EXPECT_EQ(f.runner->ioctl("no_such_option", "1"), "");
    EXPECT_TRUE(log.has("unknown ioctl no_such_option"));
    f.runner->ioctl("freeze", "");
    EXPECT_EQ(f.encoder->freezes.load(), 1);
}

TEST(StreamRunner, SelectRegionIsParsedStrictly)
{
    struct row {
        const char *value;
        const char *log;  // empty: accepted
    };
    const row rows[] = {
        {"x=32767&y=-32767&w=32767&h=32767", ""},
        {"x=-32768&y=0&w=1&h=1", " - pos"},
        {"x=0&y=32768&w=1&h=1", " - pos"},
        {"x=0&y=0&w=32768&h=1", " - size"},
        {"x=0&y=0&w=1", ""},  // no h: the plain format error
        {"x=4294967301&y=0&w=1&h=1", ""},
        {"x=0&y=0&w=-1&h=1", ""},
        {"x=1&y=2&w=3&h=4junk", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        uint64_t packed = 0;
        std::string why;
        const bool ok = desktop::parse_select_region(r.value, packed, why);
        const bool accepted = std::string(r.value) == rows[0].value;
        EXPECT_EQ(ok, accepted);
        if (!accepted) {
            EXPECT_EQ(why, std::string("invalid format ") + r.value + r.log);
        }
    }
    uint64_t packed = 0;
    std::string why;
    ASSERT_TRUE(desktop::parse_select_region("x=32767&y=-32767&w=32767&h=32767", packed, why));
    EXPECT_EQ(packed, 0x7FFFull | 0x8001ull << 16 | 0x7FFFull << 32 | 0x7FFFull << 48);

    log_capture log;
    runner_fixture f;
    f.runner->ioctl("select_region", "x=-32768&y=0&w=1&h=1");
    EXPECT_TRUE(log.has("invalid format x=-32768&y=0&w=1&h=1 - pos"));
    EXPECT_EQ(f.runner->settings_copy().select_region, 0u);
}

TEST(StreamRunner, SettingsReachTheEncoderOnceStartedAndOnlyWhenChanged)
{
    runner_fixture f;
    f.runner->ioctl("control_keyboard", "true");
    f.runner->ioctl("whiteboard_timeout", "20");
    EXPECT_TRUE(f.encoder->settings_sent().empty()) << "nothing before start";
    f.runner->start();
    ASSERT_EQ(f.encoder->settings_sent().size(), 1u);
    EXPECT_EQ(f.encoder->starts.load(), 1);
    EXPECT_TRUE(f.encoder->settings_sent()[0].control_keyboard);
    EXPECT_EQ(f.encoder->settings_sent()[0].whiteboard_timeout, 20);
    f.runner->ioctl("whiteboard_timeout", "20");
    EXPECT_EQ(f.encoder->settings_sent().size(), 1u) << "the same value again sends nothing";
    f.runner->ioctl("whiteboard_timeout", "25");
    EXPECT_EQ(f.encoder->settings_sent().size(), 2u);

    element options;
    ASSERT_TRUE(f.stream_state().state_get("options", options));
    EXPECT_EQ(*options.c_get("control_keyboard")->number_value(), 1);
    EXPECT_EQ(*options.c_get("whiteboard_timeout")->number_value(), 25);
    EXPECT_EQ(*options.c_get("select_region")->string_value(), "x=0&y=0&w=0&h=0");
    EXPECT_EQ(*options.c_get("black_screen")->number_value(), 0);
}

// The session losing its relay connection, and getting it back, reaches
// the encoder as a change of the record.
TEST(StreamRunner, AConnectionStatusChangeReachesTheEncoder)
{
    runner_fixture f;
    f.runner->start();
    ASSERT_EQ(f.encoder->settings_sent().size(), 1u);
    EXPECT_TRUE(f.encoder->settings_sent().back().flag14);
    f.ch.socket->session->root.state_set("connection.status", std::string("down"));
    ASSERT_EQ(f.encoder->settings_sent().size(), 2u);
    EXPECT_FALSE(f.encoder->settings_sent().back().flag14);
    f.ch.socket->session->root.state_set("connection.status", std::string("down"));
    EXPECT_EQ(f.encoder->settings_sent().size(), 2u) << "the same status again sends nothing";
    f.ch.socket->session->root.state_set("connection.status", std::string("up"));
    ASSERT_EQ(f.encoder->settings_sent().size(), 3u);
    EXPECT_TRUE(f.encoder->settings_sent().back().flag14);
}

TEST(StreamRunner, ControlNeedsTheStreamControlPermission)
{
    runner_fixture f;
    f.runner->start();
    for (const bool permitted : {false, true}) {
        SCOPED_TRACE(permitted);
        set_permission(f.ch.program.node, "desktop.stream_control", permitted);
        f.ch.clear();
        f.runner->ioctl("control", "true");
        const kvsc::encoder_settings s = f.runner->settings_copy();
        EXPECT_EQ(s.control_keyboard, permitted);
        EXPECT_EQ(s.control_mouse, permitted);
        EXPECT_EQ(s.accept_whiteboard, !permitted);
        EXPECT_EQ(f.ch.command_words(),
                  std::vector<std::string>{permitted ? "remote_control_enable" : "remote_control_disable"});
        string_map saved;
        f.runner->save_state(saved);
        EXPECT_EQ(saved.count("control"), permitted ? 1u : 0u);
    }
}

// The local user's answer to a control request: its future, completed by
// the test.
class pending_answer final : public plugin::state_callback_proxy {
public:
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    element handle_callback(const std::string &, const element &) override { return element(); }
    mirn::fut<element> handle_callback_ex(const std::string &, const element &argument) override
    {
        std::lock_guard<std::mutex> l(lock);
        questions.push_back(argument);
        return answer;
    }
    std::mutex lock;
    std::vector<element> questions;
    mirn::fut<element> answer;
};

// The request must not hold the thread that brought it until the user
// answers; control switches when "ok" comes, and only then.
TEST(StreamRunner, ControlRequestWaitsForTheAnswerOffTheCallersThread)
{
    for (const char *action : {"ok", "never"}) {
        SCOPED_TRACE(action);
        runner_fixture f;
        f.runner->start();
        set_permission(f.ch.program.node, "desktop.stream_control", true);
        mirn::refc_obj<pending_answer> gui(new pending_answer);
        gui->state_init(f.ch.desk().raw());
        ASSERT_TRUE(gui->state_callback_add("req_control"));

        auto call = std::async(std::launch::async, [&] { return f.runner->ioctl("req_control", ""); });
        const bool returned = call.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
        EXPECT_TRUE(returned) << "the control request blocked its caller";
        ASSERT_TRUE(wait_for([&] {
            std::lock_guard<std::mutex> l(gui->lock);
            return !gui->questions.empty();
        }));
        {
            std::lock_guard<std::mutex> l(gui->lock);
            EXPECT_EQ(*gui->questions[0].c_get("expecting")->string_value(), "ok");
            EXPECT_EQ(*gui->questions[0].c_get("title")->string_value(), "Request for control");
        }
        EXPECT_FALSE(f.runner->settings_copy().control_keyboard);
        element a;
        a["action"].make_string() = action;
        gui->answer.set(a);
        call.wait();
        if (std::string(action) == "ok") {
            EXPECT_TRUE(wait_for([&] { return f.runner->settings_copy().control_keyboard; }));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(f.runner->settings_copy().control_keyboard, std::string(action) == "ok");
        gui->state_callback_clear();
    }
}

TEST(StreamRunner, EncoderEventsBecomeCommandsAndState)
{
    runner_fixture f;
    f.ch.clear();
    f.runner->elevated();
    f.runner->elevated();
    f.runner->desktop_driver_up(6);
    f.runner->black_screen_end(0);
    f.runner->user_active(true);
    f.runner->pause(2);
    long long paused = 0;
    EXPECT_TRUE(f.stream_state().state_get("pause", paused));
    EXPECT_EQ(paused, 2);
    f.runner->pause(-1);
    EXPECT_FALSE(f.stream_state().state_exists("pause"));
    f.runner->region(1, 2, 30, 40);
    element region;
    ASSERT_TRUE(f.stream_state().state_get("region", region));
    EXPECT_EQ(*region.c_get("w")->number_value(), 30);

    const std::vector<std::string> words = {"handles", "desktop_driver_up", "res_black_screen", "local_user_active",
                                            "remote_stream_pause", "remote_stream_play"};
    EXPECT_EQ(f.ch.command_words(), words) << "a second elevation sends nothing";
    EXPECT_EQ(hex(f.ch.last_command("desktop_driver_up")), hex(enc_int(6) + enc_str("Desktop Stream")));
    EXPECT_EQ(hex(f.ch.last_command("remote_stream_pause")), hex(enc_int(2)));
    EXPECT_EQ(hex(f.ch.last_command("res_black_screen")), hex(enc_int(0)));
    int switched = 0;
    for (const string_map &line : f.ch.program.chat())
        switched += line.at("text") == "desktop streaming switched to administrative mode.";
    EXPECT_EQ(switched, 1);
}

TEST(StreamRunner, RebootRequestsNeedAdministrativeMode)
{
    runner_fixture f;
    EXPECT_THROW(f.runner->ioctl("req_reboot", "x"), mirn::exception);
    EXPECT_THROW(f.runner->ioctl("proxy_reboot_init", ""), mirn::exception);
    f.runner->elevated();
    EXPECT_EQ(f.runner->ioctl("req_reboot", "XY"), "ok");
    ASSERT_EQ(f.encoder->proxy_calls.size(), 1u);
    std::string call = f.encoder->proxy_calls[0];
    EXPECT_EQ(take_str(call), "req_reboot");
    EXPECT_EQ(call.substr(call.size() - 2), "XY");
    EXPECT_EQ(f.runner->ioctl("proxy_reboot_init", ""), "ok");
    EXPECT_EQ(f.encoder->proxy_calls[1], enc_str("proxy_reboot_init"));
}

TEST(StreamRunner, LifeIsPublishedAndCloseEndsTheStreamOnce)
{
    plugin::state desk;
    std::string path;
    auto active = [&] {
        long long v = -1;
        desk.state_get("active_stream", v);
        return v;
    };
    {
        runner_fixture f;
        desk = f.ch.desk();
        path = "stream.id_" + std::to_string(f.runner->id());
        std::string state;
        EXPECT_TRUE(f.stream_state().state_get("state", state));
        EXPECT_EQ(state, "created");
        EXPECT_EQ(active(), 1);
        {
            // A second runner on the same socket.
            mirn::refc_obj<fake_encoder> other;
            desktop::set_encoder_maker([&](kvsc::encoder_ifc::transport *t) {
                other = mirn::refc_obj<fake_encoder>(new fake_encoder(t));
                return mirn::refc_obj<kvsc::encoder_ifc>(other.get());
            });
            desktop::transport_ref t(new desktop::kvsc_transport_rec_fwd(f.ch.socket, 5));
            desktop::sink_ref second = desktop::stream_runner::create(f.ch.socket->session, t);
            desktop::set_encoder_maker({});
            EXPECT_EQ(active(), 1);
            second->stop();
            other.reset();
        }
        EXPECT_EQ(active(), 1) << "one runner is still alive";
        f.ch.clear();
        f.sink->stop();  // the encoder ends the stream: close
        EXPECT_EQ(f.ch.command_words(), std::vector<std::string>{"desk_connection_closed_0"});
        EXPECT_THROW(f.runner->close(), mirn::exception);
        f.encoder.reset();
    }
    EXPECT_EQ(active(), 0);
    std::string state;
    EXPECT_TRUE(desk.state_get(path + ".state", state));
    EXPECT_EQ(state, "deleted");
}

} // namespace
} // namespace pavona_test
