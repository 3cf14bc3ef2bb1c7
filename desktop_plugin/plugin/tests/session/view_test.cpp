// The view runner against the host's state tree: its node and the session
// keys, frames, close, messages, options, control commands and the debug
// options.
#include "pavona_support.h"

#include <plugin/view_runner.h>

#include <kvsc/decoder_stats.h>

#include <qel_light/common/init_ifc.h>

namespace pavona_test {
namespace {

using desktop::view_runner;

// The view's transport: what the runner sends, records and whether it
// closed; `fail_close` makes close throw.
class view_transport final : public desktop::transport_rec_i {
public:
    void send(const mirn::netbuf &bytes) override
    {
        std::lock_guard<std::mutex> l(lock);
        sent += bytes.to_string();
    }
    void close() override
    {
        ++closes;
        if (fail_close)
            throw mirn::exception("close");
    }
    void text_message(const std::string &) override {}
    void record(const mirn::netbuf &bytes) override
    {
        std::lock_guard<std::mutex> l(lock);
        recorded += bytes.to_string();
    }
    std::mutex lock;
    std::string sent, recorded;
    std::atomic<int> closes{0};
    bool fail_close = false;
};

// A host frame that only counts its references.
class host_frame final : public mirn_abi::image_frame_ifc {
public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    uint32_t version() override { return 4; }
    void close() override {}
    void fill_rect(const mirn_abi::Rect &, uint32_t) override {}
    void put_pixels(const mirn_abi::Rect &, const uint32_t *, int64_t) override {}
    void copy_rect(const mirn_abi::Rect &, const mirn_abi::Point &) override {}
    void copy_from(const mirn_abi::Rect &, image_frame_ifc *) override {}
    void reserved_slot() override {}
    void get_size(int32_t &w, int32_t &h) override { w = h = 0; }
    void get_pixels(const mirn_abi::Rect &, uint32_t *, int64_t) override {}
    void set_cursor_hidden(bool) override {}
    void set_cursor(int32_t, int32_t, const mirn_abi::Point &, const uint32_t *) override {}
    void present(mirn_abi::image_frame_presented *) override {}
    std::atomic<int32_t> refs{0};
};

// A root-state callback that keeps what it was called with.
class catcher final : public plugin::state_callback_handler {
public:
    element handle_callback(const std::string &name, const element &value) override
    {
        std::lock_guard<std::mutex> l(lock);
        calls.emplace_back(name, value);
        return element();
    }
    std::vector<std::pair<std::string, element>> taken()
    {
        std::lock_guard<std::mutex> l(lock);
        return calls;
    }
    std::mutex lock;
    std::vector<std::pair<std::string, element>> calls;
};

// A host callback (init_ifc) that keeps the packets it was given.
class host_callback final : public plugin_abi::callback_ifc {
public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    int32_t call(xapi_in<std::string>, void *data) override
    {
        std::lock_guard<std::mutex> l(lock);
        packets.push_back(data ? mirn::netbuf(xapi_in<mirn::netbuf>{data}).to_string() : std::string());
        return 0;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> l(lock);
        return packets.size();
    }
    std::mutex lock;
    std::vector<std::string> packets;
    std::atomic<int32_t> refs{0};
};

struct view_fixture {
    channel ch{10, true};
    mirn::refc_obj<view_transport> transport{new view_transport};
    desktop::sink_ref sink;
    view_runner *view = nullptr;

    explicit view_fixture(bool make = true)
    {
        set_permission(ch.program.node, "desktop.view_control", true);
        set_permission(ch.program.node, "desktop.clipboard", true);
        if (make)
            create();
    }
    void create()
    {
        sink = view_runner::create(ch.socket->session, desktop::transport_ref(transport.get()));
        view = dynamic_cast<view_runner *>(sink.get());
    }
    ~view_fixture()
    {
        if (!view)
            return;
        const plugin::state n = node();
        view->close();
        sink.reset();
        // The runner goes once its decoder has closed; the session must
        // still be there then.
        EXPECT_TRUE(wait_deleted(n));
    }
    static bool wait_deleted(const plugin::state &n)
    {
        return wait_for([&] {
            std::string state;
            n.state_get("state", state);
            return state == "deleted";
        });
    }
    plugin::state node() const { return plugin::state(ch.desk().get_state_ifc(view->node_name()).raw()); }
    element key(const std::string &k) const { return node().state_get_raw(k); }
    std::string text(const std::string &k) const
    {
        std::string out;
        node().state_get(k, out);
        return out;
    }
    // Waits until everything posted to the decoder so far has run.
    void drain()
    {
        auto d = view->decoder_ref();
        if (!d)
            return;  // closed: nothing more runs there
        std::atomic<bool> done{false};
        d->run_on_executor([&] { done = true; });
        ASSERT_TRUE(wait_for([&] { return done.load(); }));
    }
    element option(const std::string &name, const element &value)
    {
        element answer = node().state_callback_invoke(name, value, false).sync(5000, true);
        drain();
        return answer;
    }
};

element text_value(const std::string &t)
{
    element e;
    e.make_string() = t;
    return e;
}
element number_value(long long n)
{
    element e;
    e.make_number() = n;
    return e;
}

TEST(ViewRunner, NodesAreNumberedPerProcessAndAliveNamesTheLastView)
{
    uint32_t first;
    {
        view_fixture a;
        first = a.view->view_number();
        EXPECT_EQ(a.view->node_name(), "view.id_" + std::to_string(first));
        EXPECT_EQ(a.text("state"), "created");
        EXPECT_EQ(a.text("type"), "view");
    }
    view_fixture b;
    EXPECT_EQ(b.view->view_number(), first + 1) << "a number is never given twice";

    // Two views alive: "active_view" stays true until both are gone and
    // "last" names the one made current most recently.
    mirn::refc_obj<view_transport> t2(new view_transport);
    desktop::sink_ref second = view_runner::create(b.ch.socket->session, desktop::transport_ref(t2.get()));
    auto *v2 = dynamic_cast<view_runner *>(second.get());
    b.sink->start();
    second->start();
    auto active = [&] { return b.ch.desk().state_get_raw("active_view").to_javascript(); };
    EXPECT_EQ(active(), "1");
    std::string last;
    b.ch.desk().state_get("last", last);
    EXPECT_EQ(last, v2->node_name());
    EXPECT_EQ(b.ch.socket->session->active_views.load(), 2);
    EXPECT_EQ(b.ch.program.status().back(), (std::vector<int32_t>{0, 0, 1}));

    const plugin::state v2_node(b.ch.desk().get_state_ifc(v2->node_name()).raw());
    v2->close();
    second.reset();
    EXPECT_TRUE(view_fixture::wait_deleted(v2_node));
    EXPECT_EQ(b.ch.socket->session->active_views.load(), 1);
    EXPECT_EQ(active(), "1");
    const plugin::state b_node = b.node();
    b.view->close();
    b.sink.reset();
    b.view = nullptr;
    EXPECT_TRUE(view_fixture::wait_deleted(b_node));
    EXPECT_EQ(b.ch.socket->session->active_views.load(), 0);
    EXPECT_EQ(active(), "0");
}

TEST(ViewRunner, FramesAreAnnouncedUnderTheirPathAndKey)
{
    struct row {
        uint32_t picture;
        bool host_frame;
        const char *key;
    };
    const row rows[] = {{0, true, "image"}, {0, false, "image_0"}, {1, true, "image_1"}};
    for (const row &r : rows) {
        view_fixture f;
        host_frame frame;
        std::string asked_path;
        intptr_t asked_input = 0, asked_w = 0, asked_h = 0;
        if (r.host_frame)
            f.ch.program.frames = [&](intptr_t a, intptr_t b, intptr_t c, intptr_t d) -> intptr_t {
                asked_path = *reinterpret_cast<const std::string *>(a);
                asked_w = b;
                asked_h = c;
                asked_input = d;
                frame.AddRef();  // the caller's reference
                return reinterpret_cast<intptr_t>(&frame);
            };
        int input_marker = 0;
        auto *input = reinterpret_cast<mirn_abi::input_event_ifc *>(&input_marker);
        mirn_abi::frame_handle got = f.view->create_frame(640, 480, r.picture, input);
        const std::string path = std::to_string(f.view->view_number()) + "_" + std::to_string(r.picture) + "_1";
        EXPECT_EQ(bool(got), r.host_frame) << r.key;
        if (r.host_frame) {
            EXPECT_EQ(asked_path, path);
            EXPECT_EQ(asked_w, 640);
            EXPECT_EQ(asked_h, 480);
            EXPECT_EQ(asked_input, reinterpret_cast<intptr_t>(input));
            EXPECT_EQ(frame.refs.load(), 1) << "the decoder's handle is the only reference";
        }
        element e = f.key(r.key);
        EXPECT_EQ(e.to_javascript(), "{\"height\":480,\"id\":" + std::to_string(r.picture) + ",\"path\":\"" + path +
                                         "\",\"width\":640}")
            << r.key;
        got.reset();
        // The serial counts every announcement.
        f.ch.program.frames = nullptr;
        f.view->create_frame(8, 8, 0, nullptr);
        const element again = f.key("image_0");
        ASSERT_NE(again.c_get("path"), nullptr);
        EXPECT_EQ(*again.c_get("path")->string_value(), std::to_string(f.view->view_number()) + "_0_2");
    }
}

TEST(ViewRunner, ReportsBecomeKeys)
{
    view_fixture f;
    f.view->desktop_size(800, 600);
    EXPECT_EQ(f.text("state"), "running");
    f.view->desktop_size(1024, 768);
    EXPECT_EQ(f.text("state"), "running");
    EXPECT_EQ(f.key("width").to_javascript(), "1024");
    EXPECT_EQ(f.key("height").to_javascript(), "768");
    f.view->focus_region({1, 2, 3, 4});
    EXPECT_EQ(f.key("focus").to_javascript(), "{\"h\":4,\"w\":3,\"x\":1,\"y\":2}");
    f.view->black_screen(true);
    EXPECT_EQ(f.key("black").to_javascript(), "1");
    f.view->clipboard_state(false);
    EXPECT_EQ(f.key("clipboard").to_javascript(), "0");
    f.view->control_state(true);
    EXPECT_EQ(f.key("control_view").to_javascript(), "1");
    f.view->server_name("box");
    EXPECT_EQ(f.text("server_name"), "box");
    f.view->unicode_state(true, false, 2, true);
    EXPECT_EQ(f.key("unicode").to_javascript(), "{\"clipboard\":0,\"enabled\":1,\"keyboard\":1}");
    set_flag("2018-09-27 use automatic keyboard input mode", true);
    f.view->unicode_state(true, false, 2, true);
    set_flag("2018-09-27 use automatic keyboard input mode", false);
    EXPECT_EQ(f.key("unicode").to_javascript(),
              "{\"clipboard\":0,\"enabled\":1,\"keyboard\":1,\"mode\":\"" +
                  kvsc::keyboard_mode_to_string(kvsc::keyboard_mode(2)) + "\"}");
    // Bytes pass to the transport unchanged.
    f.view->send(mirn::netbuf::from_string("abc"));
    f.view->record(mirn::netbuf::from_string("xyz"));
    EXPECT_EQ(f.transport->sent, "abc");
    EXPECT_EQ(f.transport->recorded, "xyz");
}

TEST(ViewRunner, CloseRunsEveryStepEvenWhenOneFails)
{
    struct row {
        bool fail_close;
        bool debug_gone;
    };
    for (const row r : {row{false, false}, row{true, false}, row{false, true}}) {
        view_fixture f;
        f.transport->fail_close = r.fail_close;
        f.ch.socket->session->caps->can_req_show_hi_color = true;
        f.view->ioctl("remote_stream_pause", enc_int(3));
        ASSERT_EQ(f.key("pause").to_javascript(), "3");
        plugin::state perf(root_state().get_state_ifc("debug.performance.kvsc").raw());
        std::string debug_name = f.view->node_name();
        std::replace(debug_name.begin(), debug_name.end(), '.', '_');
        ASSERT_TRUE(perf.state_exists(debug_name));
        if (r.debug_gone)
            perf.state_del(debug_name);
        const plugin::state node = f.node();
        f.view->close();
        EXPECT_EQ(f.transport->closes.load(), 1);
        EXPECT_FALSE(node.state_exists("pause"));
        EXPECT_FALSE(perf.state_exists(debug_name));
        EXPECT_ANY_THROW(node.state_callback_invoke("quality", text_value("ZRLE_8"), false).sync(5000, true))
            << "the option names are gone";
        // After close: stop and data do nothing, the transport is gone.
        EXPECT_NO_THROW(f.view->stop());
        EXPECT_NO_THROW(f.view->data(mirn::netbuf::from_string("RFB")));
        EXPECT_THROW(f.view->send(mirn::netbuf::from_string("x")), mirn::exception);
        EXPECT_THROW(f.view->ioctl("quality", "ZRLE_8"), mirn::exception);
        // A second close only deletes "pause" again.
        node.state_set("pause", 1);
        f.view->close();
        EXPECT_FALSE(node.state_exists("pause"));
        EXPECT_EQ(f.transport->closes.load(), 1);
    }
}

TEST(ViewRunner, OnlyFullScreenEventZeroAsksTheHost)
{
    view_fixture f;
    mirn::refc_obj<catcher> c(new catcher);
    c->state_init(f.ch.desk().raw());
    c->state_callback_add("fullscreen_event");
    const int32_t other = 1, zero = 0;
    f.view->fullscreen_event(&other);
    f.view->fullscreen_event(nullptr);
    f.view->fullscreen_event(&zero);
    ASSERT_TRUE(wait_for([&] { return c->taken().size() == 1; }));
    EXPECT_TRUE(c->taken()[0].second.is_null());
    c->state_callback_clear();
    EXPECT_EQ(c->taken().size(), 1u);
}

TEST(ViewRunner, TextMessagesAreEscapedAndNeedASession)
{
    view_fixture f;
    mirn::refc_obj<catcher> c(new catcher);
    c->state_init(root_state().raw());
    c->state_callback_add("message.async");
    f.view->message("<b>hi</b> & \"you\"");
    ASSERT_TRUE(wait_for([&] { return c->taken().size() == 1; }));
    const element m = c->taken()[0].second;
    // The host of these tests keeps the translator's raw form.
    EXPECT_EQ(*m.c_get("title")->string_value(), "[]Remote desktop");
    EXPECT_EQ(*m.c_get("text")->string_value(), "[]&lt;b&gt;hi&lt;/b&gt; &amp; &quot;you&quot;");
    EXPECT_EQ(m.c_get("text")->string_value()->find('<'), std::string::npos);
    f.ch.socket->session->detach();
    f.view->message("dropped");
    EXPECT_EQ(c->taken().size(), 1u);
    c->state_callback_clear();
}

TEST(ViewOptions, CommandsToThePeerAreTheBytesOfTheTable)
{
    struct row {
        const char *option;
        element value;
        bool driver_announced;
        bool view_control;
        std::string packet;  // "" when nothing is sent
    };
    const row rows[] = {
        {"monitor", number_value(2), false, true, enc_int(2) + enc_str("select_monitor")},
        {"monitor", text_value("2"), false, true, enc_int(-1) + enc_str("select_monitor")},
        {"monitor", number_value(1ll << 40), false, true, enc_int(-1) + enc_str("select_monitor")},
        {"monitor", number_value(-2147483648ll), false, true, enc_int(-2147483648ll) + enc_str("select_monitor")},
        {"desktop_driver", number_value(3), true, true, enc_int(3) + enc_str("desktop_driver")},
        {"desktop_driver", number_value(0), true, true, enc_int(0) + enc_str("desktop_driver")},
        {"desktop_driver", number_value(9), true, true, enc_int(9) + enc_str("desktop_driver")},
        {"desktop_driver", number_value(10), true, true, ""},
        {"desktop_driver", number_value(-1), true, true, ""},
        {"desktop_driver", text_value("3"), true, true, ""},
        {"desktop_driver", number_value(3), false, true, ""},
        {"request_control", text_value("compatibility"), false, true, enc_str("req_control_f12")},
        {"request_control", text_value("x"), false, true, enc_str("req_control")},
        {"request_control", number_value(1), false, true, enc_str("req_control")},
        {"request_control", text_value("compatibility"), false, false, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.option) + " " + r.value.to_javascript());
        view_fixture f(false);
        set_permission(f.ch.program.node, "desktop.view_control", r.view_control);
        f.create();
        f.ch.socket->session->caps->can_desktop_driver = r.driver_announced;
        log_capture log;
        f.ch.clear();
        EXPECT_TRUE(f.option(r.option, r.value).is_null());
        const std::vector<std::string> sent = f.ch.commands();
        if (r.packet.empty()) {
            EXPECT_TRUE(sent.empty()) << r.option << " " << r.value.to_javascript();
        } else {
            ASSERT_EQ(sent.size(), 1u) << r.option << " " << r.value.to_javascript();
            EXPECT_EQ(hex(sent[0]), hex(r.packet)) << r.option << " " << r.value.to_javascript();
        }
        if (!r.view_control) {
            EXPECT_TRUE(log.has("control not allowed"));
        }
    }
}

TEST(ViewOptions, QualityFollowsThePeersHighColourAnnouncement)
{
    struct row {
        element value;
        bool hi_colour;
        const char *chosen;
    };
    const row rows[] = {
        {text_value("64k"), true, "best_quality"},
        {text_value(""), true, "best_quality"},
        {number_value(5), true, "best_quality"},
        {text_value("64k"), false, "best_quality_ZRLE"},
        {text_value("best_quality"), false, "best_quality_ZRLE"},
        {number_value(5), false, "best_quality_ZRLE"},
        {text_value("ZRLE_16"), false, "ZRLE_16"},
        {text_value("no_such_preset"), true, "no_such_preset"},
    };
    for (const row &r : rows) {
        view_fixture f;
        f.ch.socket->session->caps->can_req_show_hi_color = r.hi_colour;
        f.option("quality", r.value);
        EXPECT_EQ(f.text("quality"), r.chosen) << r.value.to_javascript();
        // The control command takes the same road.
        f.view->ioctl("quality", "");
        EXPECT_EQ(f.text("quality"), r.hi_colour ? "best_quality" : "best_quality_ZRLE");
    }
}

TEST(ViewOptions, FocusTakesDecimalTextsAndRefusesOverflow)
{
    struct row {
        const char *json;
        mirn_abi::Rect rect;
    };
    const row rows[] = {
        {R"({"x":"1","y":"2","w":"30","h":"40"})", {1, 2, 30, 40}},
        {R"({"x":1,"y":2,"w":30,"h":40})", {0, 0, 0, 0}},
        {R"({"x":"-5","y":"2147483647","w":"-2147483648","h":"2147483648"})", {-5, 2147483647, -2147483648, 0}},
        {R"({"x":"99999999999999999999","y":"1x","w":" 3","h":""})", {0, 0, 0, 0}},
        {R"({"y":"7"})", {0, 7, 0, 0}},
    };
    for (const row &r : rows) {
        element e;
        element::parse_json(e, r.json, std::strlen(r.json));
        const mirn_abi::Rect got = desktop::focus_rect(e);
        EXPECT_EQ((std::vector<int32_t>{got.x, got.y, got.width, got.height}),
                  (std::vector<int32_t>{r.rect.x, r.rect.y, r.rect.width, r.rect.height}))
            << r.json;
    }
    // Through the option: a value that is not an object does nothing, and
    // no option lets an error out.
    view_fixture f;
    for (const char *name : {"focus", "unicode", "clipboard", "refresh", "type_clipboard", "stop"})
        EXPECT_TRUE(f.option(name, number_value(1)).is_null()) << name;
}

TEST(ViewOptions, DrawBitsAreTheMagnitudeModuloFour)
{
    const std::pair<long long, uint32_t> rows[] = {{0, 0}, {1, 1}, {3, 3}, {4, 0}, {-6, 2}, {-1, 1}, {7, 3},
                                                   {LLONG_MIN, 0}};
    for (const auto &[value, bits] : rows)
        EXPECT_EQ(desktop::draw_bits(value), bits) << value;
}

TEST(ViewControl, ControlCommandsWriteTheirKeys)
{
    struct row {
        const char *name;
        std::string value;
        const char *key;
        const char *expected;  // JSON; nullptr: the key is absent
    };
    const row rows[] = {
        {"remote_control_enable", "", "control", "1"},
        {"remote_control_disable", "", "control", "0"},
        {"remote_stream_pause", enc_int(3), "pause", "3"},
        {"remote_stream_pause", "", "pause", "0"},
        {"remote_stream_pause", "zz", "pause", "0"},
        {"remote_stream_play", "", "pause", nullptr},
        {"local_user_active", "", "user_active", "1"},
        {"local_user_pasive", "", "user_active", "0"},
        {"desktop_driver_up", "Quartz", "desktop_driver_text", "\"Quartz\""},
        {"res_black_screen", enc_int(-4), "res_black_screen", "-4"},
        {"res_black_screen", enc_int(0), "res_black_screen", nullptr},
        {"res_black_screen", "", "res_black_screen", nullptr},
    };
    for (const row &r : rows) {
        view_fixture f;
        if (std::string(r.name) == "remote_stream_play")
            f.node().state_set("pause", 2);
        EXPECT_EQ(f.view->ioctl(r.name, r.value), "");
        if (r.expected)
            EXPECT_EQ(f.key(r.key).to_javascript(), r.expected) << r.name;
        else
            EXPECT_FALSE(f.node().state_exists(r.key)) << r.name;
    }
    view_fixture f;
    log_capture log;
    EXPECT_EQ(f.view->ioctl("no_such", "1"), "");
    EXPECT_TRUE(log.has("unknown ioctl no_such"));
}

TEST(ViewControl, ClipboardRuleTellsThePeerOnlyFromTheOption)
{
    struct row {
        bool option;         // the option, else the control command
        const char *value;
        bool allowed;        // "desktop.clipboard"
        std::string packet;  // "" when nothing is sent
        const char *chat;
    };
    const row rows[] = {
        {true, "true", false, enc_bool(false) + enc_bool(true) + enc_str("clipboard"), "disabled clipboard."},
        {true, "true", true, enc_bool(true) + enc_bool(true) + enc_str("clipboard"), "enabled clipboard."},
        {true, "false", true, enc_bool(false) + enc_bool(true) + enc_str("clipboard"), "disabled clipboard."},
        {false, "true", true, "", nullptr},
        {false, "false", true, "", nullptr},
    };
    for (const row &r : rows) {
        view_fixture f;
        set_permission(f.ch.program.node, "desktop.clipboard", r.allowed);
        f.ch.clear();
        if (r.option)
            f.option("clipboard", text_value(r.value));
        else
            f.view->ioctl("clipboard", r.value);
        const std::vector<std::string> sent = f.ch.commands();
        if (r.packet.empty()) {
            EXPECT_TRUE(sent.empty());
            EXPECT_TRUE(f.ch.program.chat().empty());
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(hex(sent[0]), hex(r.packet));
        ASSERT_EQ(f.ch.program.chat().size(), 1u);
        EXPECT_EQ(f.ch.program.chat()[0].at("text"), r.chat);
    }
    // A new view applies the rule without telling the peer.
    view_fixture g(false);
    g.ch.clear();
    g.create();
    EXPECT_TRUE(g.ch.commands().empty());
}

// With the automatic keyboard flag the "unicode" option names the mode;
// without it only "enabled" counts. The view starts each row in "remote";
// the decoder reports a change only, and a report made while the flag is
// off carries no "mode".
TEST(ViewOptions, UnicodeOptionFollowsTheAutomaticKeyboardFlag)
{
    struct row {
        bool flag;
        const char *json;
        const char *mode;  // "mode" of the view's "unicode" afterwards; "" when absent
    };
    const row rows[] = {
        {true, R"({"mode":"local"})", "local"},
        {true, R"({"mode":"auto"})", "local"},
        {true, R"({"mode":"nonsense"})", "remote"},
        {true, R"({"enabled":"true"})", "remote"},
        {false, R"({"enabled":"true"})", ""},
        {false, R"({"enabled":"no"})", "remote"},
        {false, R"({"mode":"local"})", "remote"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.json) + (r.flag ? " flag on" : " flag off"));
        set_flag("2018-09-27 use automatic keyboard input mode", true);
        view_fixture f;
        f.view->decoder_ref()->set_keyboard_mode(kvsc::keyboard_mode::remote);
        f.drain();
        ASSERT_EQ(f.key("unicode").c_get("mode") ? *f.key("unicode").c_get("mode")->string_value() : "", "remote");
        set_flag("2018-09-27 use automatic keyboard input mode", r.flag);
        element e;
        element::parse_json(e, r.json, std::strlen(r.json));
        EXPECT_TRUE(f.option("unicode", e).is_null());
        const element u = f.key("unicode");
        EXPECT_EQ(u.c_get("mode") ? *u.c_get("mode")->string_value() : "", r.mode) << u.to_javascript();
    }
    set_flag("2018-09-27 use automatic keyboard input mode", false);
}

TEST(ViewDebug, OneStatisticsSnapshotPerSwitchOn)
{
    view_fixture f;
    std::string name = f.view->node_name();
    std::replace(name.begin(), name.end(), '.', '_');
    host_callback cb;
    plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>::from(&name), &cb, true);
    plugin::state debug(root_state().get_state_ifc("debug").raw());

    // The descriptions are published under the debug name.
    std::map<std::string, std::string> descriptions;
    kvsc::decoder_stats_descriptions(descriptions);
    element published = root_state().state_get_raw("debug.performance.kvsc." + name);
    ASSERT_NE(published.object_value(), nullptr);
    EXPECT_EQ(published.object_value()->size(), descriptions.size());

    debug.state_set("options.statistics", 1);
    ASSERT_TRUE(wait_for([&] { return cb.count() == 1; }));
    debug.state_set("options.statistics", 2);
    debug.state_set("options.draw", -6);
    // Switching off before the snapshot ran cancels it.
    debug.state_set("options.statistics", 0);
    debug.state_set("options.statistics", 1);
    debug.state_set("options.statistics", 0);
    debug.state_set("options.statistics", 1);
    ASSERT_TRUE(wait_for([&] { return cb.count() == 2; }));
    // The 100 ms delay of a third snapshot passes without one.
    std::atomic<bool> later{false};
    int64_t timer = 0;
    mirn::pcall_(
        mirn::scheduler_pool(),
        [&](int) {
            later = true;
            return 0;
        },
        mirn::ptimer(mirn::relative_time_now() + 400, &timer));
    ASSERT_TRUE(wait_for([&] { return later.load(); }));
    EXPECT_EQ(cb.count(), 2u);

    // The packet: each statistic's name and value in name order, then the
    // count. A view that never received anything reports zeros.
    std::string golden;
    for (const auto &[k, v] : descriptions)
        golden += enc_str(k) + enc_int(0);
    golden += enc_uint(descriptions.size());
    EXPECT_EQ(hex(cb.packets[0]), hex(golden));
    plugin_abi::g_init_ifc->callback_manage(xapi_in<std::string>::from(&name), &cb, false);
    debug.state_del("options");
}

TEST(HandleCmds, DisplayDesktopOpensAViewOfTheAnnouncedStream)
{
    struct row {
        bool client;
        std::string packet;
        int32_t id;
        const char *quality;
    };
    const row rows[] = {
        {false, enc_str("display_desktop"), 0, "high_speed"},
        {true, enc_str("display_desktop"), 1, "high_speed"},
        {false, enc_int(6) + enc_int(1) + enc_str("display_desktop"), 6, "best_quality_ZRLE"},
        {false, enc_int(8) + enc_int(2) + enc_str("display_desktop"), 8, "high_speed"},
    };
    for (const row &r : rows) {
        channel ch(10, r.client);
        set_permission(ch.program.node, "desktop.view", true);
        set_setting(ch.program.node, "desktop.view_quality", "high_speed");
        ch.clear();
        ch.command(r.packet);
        EXPECT_EQ(ch.socket->current_view_id, r.id);
        desktop::sink_ref view = ch.socket->current_view();
        ASSERT_TRUE(view);
        std::string last, quality;
        ch.desk().state_get("last", last);
        plugin::state(ch.desk().get_state_ifc(last).raw()).state_get("quality", quality);
        EXPECT_EQ(quality, r.quality);
        EXPECT_EQ(ch.program.chat().empty(), !r.client);
        // Bytes for the stream reach the view behind the recorder.
        ch.program.clear();
        ch.socket->deliver_stream_bytes(uint32_t(r.id), mirn::netbuf::from_string("RFB"));
        ASSERT_EQ(ch.program.invoked().size(), 1u);
        EXPECT_EQ(ch.program.invoked()[0].first, "rec.data");
        // Stopping the view closes the stream towards the peer.
        ch.clear();
        view->stop();
        view.reset();
        ASSERT_TRUE(wait_for([&] { return ch.socket->current_view_id == -1; }));
        EXPECT_EQ(hex(ch.last_command("desk_connection_closed_0")), hex(enc_int(r.id)));
        EXPECT_TRUE(view_fixture::wait_deleted(plugin::state(ch.desk().get_state_ifc(last).raw())));
    }
    // Viewing off: refused with desk-connection-closed.
    channel off(10, false);
    set_permission(off.program.node, "desktop.view", false);
    off.clear();
    off.command(enc_int(4) + enc_int(0) + enc_str("display_desktop"));
    EXPECT_EQ(off.command_words(), std::vector<std::string>{"desk_connection_closed_0"});
    EXPECT_EQ(hex(off.last_command("desk_connection_closed_0")), hex(enc_int(4)));
    EXPECT_EQ(off.socket->current_view_id, -1);
    // While this side shares, the announced stream is closed at once.
    stream_capture streams;
    channel ch(10, false);
    set_permission(ch.program.node, "desktop.view", true);
    desktop::start_streaming(ch.socket, {});
    ch.clear();
    ch.command(enc_int(8) + enc_int(1) + enc_str("display_desktop"));
    EXPECT_EQ(hex(ch.last_command("desk_connection_closed_0")), hex(enc_int(8)));
    EXPECT_EQ(ch.socket->current_view_id, -1);
    EXPECT_EQ(streams.last()->stops.load(), 0);
    streams.last()->stop();
}

} // namespace
} // namespace pavona_test
