// The session object itself: executors, the callback gate, error texts,
// chat lines and message-channel input.
#include "session_support.h"

#include <mirn-rpt/relay/auto_transport.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

using namespace qel_light_test;
using qel::control_rpc;

struct SessionCore : ::testing::Test {
    void SetUp() override
    {
        session_layer();
        qel_light::configuration_reset_tree();
        config = qel_light::configuration_simple("");
        s = new recording_session(events);
        handle = object<qel_light::session>(s);
        s->set_plugins(plugins);
        s->init(config, qel_light::notification_ref());
    }
    void TearDown() override
    {
        translator().blank_headers = false;
        handle.reset();
    }
    event_log events;
    std::shared_ptr<recording_plugins> plugins = std::make_shared<recording_plugins>(events);
    qel_light::configuration_ref config;
    recording_session *s = nullptr;
    object<qel_light::session> handle;
};

TEST_F(SessionCore, StartupOnceAndExecutorsRunInOrderOnOneThread)
{
    EXPECT_THROW(qel_light::session::startup(nullptr), mirn::exception);
    for (auto pool : {qel_light::ThreadPool::commands, qel_light::ThreadPool::connect, qel_light::ThreadPool::plugins}) {
        std::mutex m;
        std::vector<int> order;
        std::set<std::thread::id> threads;
        for (int i = 0; i < 50; ++i)
            qel_light::get_executor(pool).post([&, i] {
                std::lock_guard<std::mutex> l(m);
                order.push_back(i);
                threads.insert(std::this_thread::get_id());
            });
        ASSERT_TRUE(drain(pool));
        std::lock_guard<std::mutex> l(m);
        ASSERT_EQ(order.size(), 50u);
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
        EXPECT_EQ(threads.size(), 1u);
    }
}

TEST_F(SessionCore, InitWritesTheStartStateAndCallbacksStayOffUntilConnect)
{
    EXPECT_EQ(config->get("connection.status"), "down");
    EXPECT_EQ(config->get("connection.channel_status"), "init");
    EXPECT_EQ(events.count("init 0"), 1);
    EXPECT_THROW(s->callback(), mirn::exception);
    // Off already: stop still runs, then the call fails.
    EXPECT_THROW(s->clear_callback(), mirn::exception);
    EXPECT_EQ(s->session_duration(), 0);
    EXPECT_FALSE(s->is_connected());
    EXPECT_FALSE(s->channel());
    EXPECT_FALSE(s->rpc());
    EXPECT_TRUE(s->features("x").empty());
    std::set<std::string> caps;
    s->cb_client_caps(caps);
    EXPECT_TRUE(caps.empty());
    s->attached = true;
    s->cb_client_caps(caps);
    EXPECT_EQ(caps, (std::set<std::string>{"rattach", "rsess"}));
    EXPECT_THROW(s->kvsc_daemon_package_file(), mirn::exception);
}

TEST_F(SessionCore, ServerErrorTexts)
{
    config->set("connect_params.original", "relay.example:443");
    const std::string head = "[output=html]Server <_arg _T=\"srv\">relay.example:443</_arg> reported error: <br/><br/>";
    const std::pair<int32_t, std::string> cases[] = {
        {control_rpc::E_PROTOCOL, "Protocol/network error."},
        {control_rpc::E_ERROR, "General/server error."},
        {control_rpc::E_NOT_EXISTING, "User or host does not exist."},
        {control_rpc::E_RESOLVE, "Error resolving hostname."},
        {control_rpc::E_NOT_ALLOWED, "Only privileged users are allowed to log into proxy."},
        {control_rpc::E_ALREADY, "Privileged user with provided username already exists, password is needed."},
        {control_rpc::E_PASSWORD,
         "Provided username/password is wrong.\nNote that the username/password is case sensitive."},
        {control_rpc::E_WANT_TUNNEL, "Only tunneled connections are available."},
        {control_rpc::E_NO_H225, "No local H.225 channel available."},
        {control_rpc::E_UNAVAILABLE, "Service unavailable."},
        {control_rpc::E_DISABLED, "Your account is disabled. Please contact administrator."},
        {control_rpc::E_NO_SESSION, "Session does not exist or not in session."},
        {control_rpc::E_NO_ADMIN, "User 'admin' is not allowed to get the code. Please use valid user."},
        {control_rpc::E_MUST_LOGIN, "You must login first."},
        {control_rpc::E_PAUSE_SESSION, "General/server error."},
        {99, "General/server error."},
    };
    for (const auto &[code, line] : cases) {
        SCOPED_TRACE(code);
        EXPECT_EQ(s->get_lang_description(control_rpc::exception(code, "ignored text")),
                  head + "[output=html]" + line);
    }
    translator().blank_headers = true;
    EXPECT_EQ(s->get_lang_description(control_rpc::exception(2, "")), "-[output=html]General/server error.");
}

TEST_F(SessionCore, LibraryErrorTextsEscapeWhatLandsInMarkup)
{
    config->set("connect_params.original", "<img src=x>&co");
    const std::string escaped = "&lt;img src=x&gt;&amp;co";
    const std::string connecting = "[output=html]Error connecting to server <_arg _T=\"srv\">" + escaped +
                                   "</_arg>!<br/><br/>";
    EXPECT_EQ(s->get_lang_description(mirn::exception(mirn::find_transport_e), true),
              connecting + "[output=html]" + mirn::find_transport_e);
    EXPECT_EQ(s->get_lang_description(mirn::exception("line one\r\n<b>two</b>"), true),
              connecting + "line one<br/>&lt;b&gt;two&lt;/b&gt;");
    EXPECT_EQ(s->get_lang_description(mirn::exception("not shown"), false),
              "[output=html]Server <_arg _T=\"srv\">" + escaped + "</_arg> reported error: <br/><br/>");
}

TEST_F(SessionCore, ChatLinesAndMessageChannelInput)
{
    s->append_chat_session("hello", true, "client", true);
    s->append_chat_session("plain", false, nullptr, false);
    auto lines = plugins->chat_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], (std::map<std::string, std::string>{{"tag", "client"}, {"send", "true"}, {"text", "hello"},
                                                            {"translate", "false"}, {"header", "simple"},
                                                            {"chat_attach", "true"}}));
    EXPECT_EQ(lines[1], (std::map<std::string, std::string>{
                            {"send", "false"}, {"text", "plain"}, {"translate", "false"}, {"header", "simple"}}));

    log_capture logs;
    netbuf empty;
    s->message("rec", empty);
    EXPECT_EQ(events.count("callback rec.clear"), 1);
    EXPECT_EQ(plugins->payloads["rec.clear"].at(0), "");
    netbuf payload;
    mirn_packet<std::string>::push(payload, std::string("first"));
    mirn_packet<std::string>::push(payload, std::string("second"));
    payload.append("\x05", 1); // a broken tail ends the list
    s->message("notice", payload);
    netbuf two;
    mirn_packet<std::string>::push(two, std::string("a"));
    mirn_packet<std::string>::push(two, std::string("b"));
    s->message("notice", two);
    EXPECT_TRUE(logs.has("Post message function [notice]: [b] [a]")) << logs.all();
    EXPECT_TRUE(logs.has("Post message function [notice]:")) << logs.all();
}

} // namespace
