// The session program interface plug-ins reach the host through: its fixed
// slots, the session callbacks, chat lines, the launcher status, socket
// binding and transports, the shutdown and the handler proxy.
#include "session_connected.h"
#include "support.h"

#include <qel_light/common/plugin_counters.h>
#include <qel_light/common/qel_light_plugin_v4_impl.h>
#include <qel_light/session/session_program.h>

#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

using namespace qel_light;
using qel_light_test::log_capture;
using qeljson::element;

namespace {

using string_map = std::map<std::string, std::string>;
using program_ref = mirn_abi::refc_obj<session_program_ifc_imp>;

void plugin_layer()
{
    qel_light_test::session_layer();
    if (!plugin::started())
        plugin_def::startup(qel_light_test::test_library(), false);
}

using qel_light_test::v;

class counted_callback : public plugin_abi::callback_ifc {
public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    int32_t call(xapi_in<std::string> name, void *data) override
    {
        calls.push_back(name.str() + ":" + xapi_in<mirn::netbuf>{data}.operator mirn::netbuf().to_string());
        if (fail)
            throw mirn::exception("handler failed");
        return 0;
    }
    std::atomic<int32_t> refs{0};
    std::vector<std::string> calls;
    bool fail = false;
};

class test_sink : public plugin_abi::socket_sink {
public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    int32_t version() override { return 1; }
    void closed() override { ++closes; }
    void opened() override {}
    void nop() override {}
    void received(void *) override {}
    void command(void *) override {}
    std::atomic<int32_t> refs{0};
    std::atomic<int> closes{0};
};

// A plug-in session that hands out its sink (or none) and keeps the
// transport it was given.
class test_plugin : public plugin_abi::session_plugin_ifc_v2 {
public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    void close() override {}
    int32_t start() override { return 2; }
    int32_t set_remote_version(int32_t) override { return 1; }
    plugin_abi::socket_sink *attach_socket(plugin_abi::socket_trans *t) override
    {
        transport = mirn_abi::refc_obj<plugin_abi::socket_trans>(t);
        if (fail)
            throw mirn::exception("attach failed");
        return give_sink ? &sink : nullptr;
    }
    void started() override {}
    std::atomic<int32_t> refs{0};
    test_sink sink;
    bool give_sink = true;
    bool fail = false;
    mirn_abi::refc_obj<plugin_abi::socket_trans> transport;
};

// The host's callback object answers the daemon package with "!".
class host_session : public qel_light_test::recording_session {
public:
    using recording_session::recording_session;
    std::string kvsc_daemon_package_file() override { return "!"; }
};

struct ProgramOnConnectedSession : qel_light_test::ConnectedSession {
    void SetUp() override
    {
        ConnectedSession::SetUp();
        plugin_layer();
    }
    void TearDown() override
    {
        if (program)
            program->shutdown();
        program.reset();
        ConnectedSession::TearDown();
    }
    program_ref make_program()
    {
        program = program_ref(new session_program_ifc_imp(s, "sess" + std::to_string(++g_names)));
        return program;
    }
    void pin(const std::string &name, test_plugin &p)
    {
        mirn::rec_lock l(program->lock());
        program->pin_table[name].plugin = session_program_ifc_imp::plugin_ref(&p);
    }
    static inline int g_names = 0;
    program_ref program;
};

TEST(SessionProgram, FixedSlotsAndStateNodes)
{
    plugin_layer();
    program_ref p(new session_program_ifc_imp(nullptr, "fixed"));
    EXPECT_EQ(p->version(), 7);
    EXPECT_EQ(p->reserved_7(), 0);
    EXPECT_EQ(p->is_client(), 0);
    EXPECT_EQ(p->is_desk(), 0);
    EXPECT_EQ(p->frame_alloc(1, 2, 3, 4), 0);
    EXPECT_EQ(p->file_select(1, 2, 3, 4), 0);
    std::string text = "old";
    EXPECT_EQ(p->reserved_text(xapi_out<std::string>::from(&text)), 0);
    EXPECT_EQ(text, "");

    std::string path;
    plugin_abi::state_ifc *own = p->get_state(v(""));
    ASSERT_NE(own, nullptr);
    own->AddRef();
    own->get_path(xapi_out<std::string>::from(&path));
    own->Release();
    EXPECT_EQ(path, "fixed");
    plugin_abi::state_ifc *child = p->get_state(v("a.b"));
    ASSERT_NE(child, nullptr);
    child->AddRef();
    child->get_path(xapi_out<std::string>::from(&path));
    child->Release();
    EXPECT_EQ(path, "fixed.a.b");

    // Without a session the session-bound slots fail rather than crash.
    std::string out = "kept";
    EXPECT_EQ(p->daemon_package_file(xapi_out<std::string>::from(&out)), 1);
    EXPECT_EQ(p->connect_file_save(v("/tmp"), xapi_out<std::string>::from(&out)), 1);
    EXPECT_EQ(out, "kept");
    EXPECT_EQ(p->send_raw(xapi_in<mirn::netbuf>{mirn::netbuf::from_string("x").get_ptr()}), 1);
}

TEST(SessionProgram, CountsLiveObjects)
{
    plugin_layer();
    const int32_t before = g_session_program_ifc_count.load();
    {
        program_ref p(new session_program_ifc_imp(nullptr, "counted"));
        EXPECT_EQ(g_session_program_ifc_count.load(), before + 1);
    }
    EXPECT_EQ(g_session_program_ifc_count.load(), before);
}

TEST(SessionProgram, SessionCallbackListRules)
{
    plugin_layer();
    program_ref p(new session_program_ifc_imp(nullptr, "callbacks"));
    counted_callback a, b;
    // {handler, register, expected answer}, applied in order.
    const struct {
        counted_callback *h;
        bool add;
        int32_t answer;
    } steps[] = {
        {&a, true, 0}, {&a, true, 1}, {&b, true, 0}, {&b, false, 0}, {&b, false, 1}, {&b, true, 0},
    };
    for (const auto &st : steps)
        EXPECT_EQ(p->callback_manage(v("n"), st.h, st.add), st.answer);
    p->invoke("n", mirn::netbuf::from_string("d"));
    EXPECT_EQ(a.calls, std::vector<std::string>{"n:d"});
    EXPECT_EQ(b.calls, std::vector<std::string>{"n:d"});
    p->invoke("nobody", mirn::netbuf::from_string("d"));

    // A failing handler stops the round and reaches the caller.
    a.fail = true;
    {
        log_capture logs;
        EXPECT_THROW(p->invoke("n", mirn::netbuf::from_string("e")), mirn::exception);
        EXPECT_TRUE(logs.has("bug in common: handler failed line:")) << logs.all();
    }
    EXPECT_EQ(b.calls.size(), 1u);
    EXPECT_EQ(p->callback_manage(v("n"), &a, false), 0);
    EXPECT_EQ(p->callback_manage(v("n"), &b, false), 0);
    EXPECT_EQ(a.refs.load(), 0);
    EXPECT_EQ(b.refs.load(), 0);
}

TEST(SessionProgram, ChatLinesReachChatAppend)
{
    plugin_layer();
    program_ref p(new session_program_ifc_imp(nullptr, "chat"));
    counted_callback chat;
    ASSERT_EQ(p->callback_manage(v("chat.append"), &chat, true), 0);
    plugin_abi::session_program_ifc *ifc = p.raw();
    ifc->chat_line("hi");
    ifc->chat_line_status("up");
    ASSERT_EQ(chat.calls.size(), 2u);
    const string_map expected[] = {{{"text", "hi"}}, {{"text", "up"}, {"header", "simple"}, {"translate", "true"}}};
    for (size_t i = 0; i < 2; ++i) {
        std::string bytes = chat.calls[i].substr(std::string("chat.append:").size());
        string_map line;
        mirn_packet<string_map>::pop(bytes, line);
        EXPECT_EQ(line, expected[i]);
    }
    p->callback_manage(v("chat.append"), &chat, false);
}

TEST_F(ProgramOnConnectedSession, ClientSideSlots)
{
    connect();
    auto p = make_program();
    EXPECT_EQ(p->is_client(), 1);
    EXPECT_EQ(p->is_desk(), 0);
    {
        log_capture logs;
        p->socket_enable("recording", 1);
        EXPECT_TRUE(logs.has("socket_enable recording: 1"));
        EXPECT_TRUE(logs.has("possible bug: calling socket_enable from client"));
    }
    mirn::rec_lock l(p->lock());
    EXPECT_TRUE(p->socket_enable_table.empty());
}

TEST_F(ProgramOnConnectedSession, DaemonPackageAndConnectFiles)
{
    connect();
    {
        auto p = make_program();
        std::string out;
        EXPECT_EQ(p->daemon_package_file(xapi_out<std::string>::from(&out)), 1);
        element record;
        EXPECT_EQ(p->connect_info_create(v("/x"), xapi_out<element>::from(&record)), 1);
        EXPECT_EQ(p->connect_file_clear(), 0);
    }
    host_session host(events);
    program_ref p(new session_program_ifc_imp(&host, "host"));
    std::string out;
    EXPECT_EQ(p->daemon_package_file(xapi_out<std::string>::from(&out)), 0);
    EXPECT_EQ(out, "!");
}

TEST_F(ProgramOnConnectedSession, StatusWordsAndMaps)
{
    connect();
    auto p = make_program();
    const struct {
        int32_t streaming, control, viewing;
        std::string word, slot;
    } cases[] = {
        {1, 1, 0, "notify 70 0", "slot control=true status=connected streaming=true"},
        {0, 1, 1, "notify 74 0", "slot status=connected viewing=true"},
        {0, 0, 0, "notify 2 0", "slot status=connected"},
    };
    for (const auto &c : cases) {
        events.clear();
        EXPECT_EQ(p->set_status(c.streaming, c.control, c.viewing), 0);
        EXPECT_EQ(events.taken(), (std::vector<std::string>{c.word, c.slot}));
    }
}

TEST_F(ProgramOnConnectedSession, StatusOnUnconnectedSessionWritesNothing)
{
    // A desk of another CA never completes the handshake, so the session
    // never sees its peer. Once the road has asked for its retry it writes
    // nothing more: its own "connecting" notice came before the clear.
    foreign_desk = true;
    connect(false);
    ASSERT_TRUE(clock->wait_pending(1, false)) << dump();
    ASSERT_TRUE(drain(qel_light::ThreadPool::connect));
    ASSERT_FALSE(s->is_connected());
    auto p = make_program();
    events.clear();
    EXPECT_EQ(p->set_status(1, 1, 1), 0);
    EXPECT_EQ(events.count_prefix("notify "), 0);
}

TEST_F(ProgramOnConnectedSession, ConnectSocketFailures)
{
    connect();
    auto p = make_program();
    test_plugin bound, failing;
    pin("bound", bound);
    pin("failing", failing);
    failing.fail = true;
    ASSERT_EQ(p->connect_socket("bound", 5), 0);
    const struct {
        const char *name;
        int32_t channel;
        const char *line;
    } cases[] = {
        {"nobody", 7, " no plugin"},
        {"bound", 9, " already connected"},
        {"failing", 11, "bug in common: attach failed"},
    };
    for (const auto &c : cases) {
        log_capture logs;
        EXPECT_EQ(p->connect_socket(c.name, c.channel), 1) << c.name;
        EXPECT_TRUE(logs.has(c.line)) << logs.all();
        EXPECT_TRUE(logs.has(std::string("cannot connect ") + c.name + ", chan " + std::to_string(c.channel)))
            << logs.all();
    }
    // The first binding stays.
    mirn::rec_lock l(p->lock());
    EXPECT_EQ(p->pin_table["bound"].channel, 5);
    EXPECT_EQ(p->pin_table["failing"].channel, -1);
    ASSERT_EQ(p->bound_sinks.size(), 1u);
    EXPECT_EQ(p->bound_sinks[5].raw(), &bound.sink);
    l.unlock();
    // The shutdown tells the bound sink and closes the plug-in sessions
    // while they still live.
    p->shutdown();
    EXPECT_EQ(bound.sink.closes.load(), 1);
}

TEST_F(ProgramOnConnectedSession, ConnectSocketWithoutPeerChannel)
{
    plugin_layer();
    auto *lone = new qel_light_test::recording_session(events);
    mirn::object<qel_light::session> keep(lone);
    program_ref p(new session_program_ifc_imp(lone, "lone"));
    test_plugin pl;
    p->pin_table["x"].plugin = session_program_ifc_imp::plugin_ref(&pl);
    EXPECT_EQ(p->connect_socket("x", 3), 1);
    p->shutdown();
}

TEST_F(ProgramOnConnectedSession, BoundSocketSendsUntilShutdown)
{
    desk->log_channels = true;
    connect();
    auto p = make_program();
    test_plugin withsink, nosink;
    nosink.give_sink = false;
    pin("desktop", withsink);
    pin("quiet", nosink);
    const int32_t transports = g_socket_trans_ifc_count.load();
    ASSERT_EQ(p->connect_socket("desktop", 53), 0);
    // No sink from the plug-in still binds the channel, with an empty sink.
    ASSERT_EQ(p->connect_socket("quiet", 55), 0);
    std::string status;
    EXPECT_TRUE(p->state().state_get("plugins.desktop.status", status));
    EXPECT_EQ(status, "connected");
    {
        mirn::rec_lock l(p->lock());
        EXPECT_EQ(p->bound_sinks.count(55), 1u);
        EXPECT_FALSE(p->bound_sinks[55]);
    }
    EXPECT_EQ(g_socket_trans_ifc_count.load(), transports + 2);
    ASSERT_TRUE(withsink.transport);
    mirn::netbuf data = mirn::netbuf::from_string("frame-1");
    EXPECT_EQ(withsink.transport->send(xapi_in<mirn::netbuf>{data.get_ptr()}), 0);
    ASSERT_TRUE(desk->log.wait("chan 53 frame-1")) << dump();
    mirn::netbuf raw = mirn::netbuf::from_string("raw-cmd");
    EXPECT_EQ(p->send_raw(xapi_in<mirn::netbuf>{raw.get_ptr()}), 0);
    ASSERT_TRUE(desk->log.wait("raw-cmd")) << dump();

    // After the shutdown neither the object nor its transports send: the
    // next object reuses these channel numbers.
    p->shutdown();
    EXPECT_EQ(withsink.transport->send(xapi_in<mirn::netbuf>{data.get_ptr()}), 1);
    EXPECT_EQ(nosink.transport->send(xapi_in<mirn::netbuf>{data.get_ptr()}), 1);
    EXPECT_EQ(p->send_raw(xapi_in<mirn::netbuf>{raw.get_ptr()}), 1);
    withsink.transport.reset();
    nosink.transport.reset();
    program.reset();
    p.reset();
    EXPECT_EQ(g_socket_trans_ifc_count.load(), transports);
    EXPECT_EQ(withsink.refs.load(), 0);
    EXPECT_EQ(withsink.sink.refs.load(), 0);
}

struct done_handler : plugin::state_callback_handler {
    element handle_callback(const std::string &, const element &) override
    {
        element e;
        e.make_string() = "done";
        return e;
    }
};

// The proxy holds back calls to plug-ins behind it until they are ready.
struct HandlerProxy : ProgramOnConnectedSession {
    void SetUp() override
    {
        ProgramOnConnectedSession::SetUp();
        plugin_abi::g_not_running_handlers = names;
    }
    void TearDown() override
    {
        ProgramOnConnectedSession::TearDown();
        plugin_abi::g_not_running_handlers = nullptr;
    }
    mirn::fut<element> call(const std::string &name)
    {
        return program->state().state_callback_invoke(name, element(), false);
    }
    static std::string outcome(const mirn::fut<element> &f)
    {
        try {
            return "value " + f.sync(10000, true).to_javascript();
        } catch (const mirn::exception &e) {
            return std::string("failed ") + e.what();
        }
    }
    const char *names[2] = {"late", nullptr};
};

TEST_F(HandlerProxy, PluginNotAllowed)
{
    connect();
    auto p = make_program();
    p->register_handler_proxy(true);
    EXPECT_EQ(outcome(call("late.go")), "failed no handler");
    p->register_handler_proxy(false);
}

TEST_F(HandlerProxy, ReadyPluginGetsTheHeldCall)
{
    connect();
    auto p = make_program();
    int loads = 0;
    p->schedule_loader = [&] { ++loads; };
    {
        mirn::rec_lock l(p->lock());
        p->app_run["late"] = false;
    }
    p->register_handler_proxy(true);
    mirn::fut<element> held = call("late.go");
    EXPECT_EQ(loads, 1);
    EXPECT_TRUE(held.pending());
    // The plug-in starts and registers its own handler.
    mirn_abi::refc_obj<plugin::state_callback_handler> handler(new done_handler);
    handler->state_init(p->state().raw());
    ASSERT_TRUE(handler->state_callback_add("late.go"));
    p->plugin_ready("late");
    EXPECT_EQ(outcome(held), "value \"done\"");
    EXPECT_EQ(outcome(call("late.go")), "value \"done\"");
    handler->state_callback_clear();
}

TEST_F(HandlerProxy, LoadTimesOutOnTheClock)
{
    connect();
    auto p = make_program();
    {
        mirn::rec_lock l(p->lock());
        p->app_run["late"] = false;
    }
    p->register_handler_proxy(true);
    clock->tasks.clear();
    mirn::fut<element> held = call("late.go");
    ASSERT_TRUE(clock->wait_pending(1, false));
    EXPECT_EQ(clock->pending_delays(false), std::vector<int64_t>{60000});
    ASSERT_TRUE(clock->fire_oneshot());
    EXPECT_EQ(outcome(held), "failed timeout in loading");
    EXPECT_EQ(outcome(call("late.other")), "failed timeout in loading");
    p->register_handler_proxy(false);
}

TEST_F(HandlerProxy, ShutdownFailsWaitingCalls)
{
    connect();
    auto p = make_program();
    {
        mirn::rec_lock l(p->lock());
        p->app_run["late"] = true;
    }
    p->register_handler_proxy(true);
    mirn::fut<element> held = call("late.go");
    p->shutdown();
    EXPECT_EQ(outcome(held), "failed closing");
    EXPECT_EQ(outcome(call("late.go")), "failed no handler");
    p->register_handler_proxy(false);
}

} // namespace
