// The relay server's calls into a connected session: plain words, prefixed
// forms, features and notice maps.
#include "session_connected.h"

namespace {

using namespace qel_light_test;

std::string notice(const std::map<std::string, std::string> &m)
{
    std::string b;
    mirn_packet<std::map<std::string, std::string>>::push(b, m);
    return b;
}

const std::string k_label = "<font color=e0137c><b>Qel Rendavo:</b></font><font color=000000> ";

TEST_F(ConnectedSession, WordsAndPrefixes)
{
    connect();
    struct word_case {
        std::string bytes;
        std::string key;   // configuration key to look at
        std::string value; // expected JSON text of it, "" absent
        bool logged;       // reaches cb_rpc
    };
    const word_case cases[] = {
        {"open_at_end /tmp/a b", "options.open_at_end", "\"/tmp/a b\"", true},
        {"open_at_end ", "options.open_at_end", "\"\"", true},
        {"send_chat_transcript", "options.send_chat_transcript", "1", true},
        {"send_chat_live", "options.send_chat_live", "1", true},
        {"send_rec_data", "options.send_rec_data", "1", true},
        // Not the plain words: they fall to the notice map and do nothing.
        {"open_at_end", "options.open_at_end", "", true},
        {std::string("send_rec_data\0", 14), "options.send_rec_data", "", true},
        {"attached_sessions x", "", "", false},
    };
    for (const word_case &c : cases) {
        SCOPED_TRACE(c.bytes);
        config->erase("options");
        events.clear();
        server_call(c.bytes);
        if (!c.key.empty()) {
            qeljson::element e;
            bool found = config->get(c.key, e);
            EXPECT_EQ(found ? e.to_javascript() : "", c.value);
        }
        EXPECT_EQ(events.count("rpc " + c.bytes), c.logged ? 1 : 0);
    }
    // "close_connection" with one more byte is not the word either.
    server_call(std::string("close_connection\0", 17));
    EXPECT_TRUE(s->channel());
    EXPECT_FALSE(relay->last_link().wait_request(41, 100));
}

TEST_F(ConnectedSession, FeaturesFillTheMapAtOnceAndTheTreeInTheTask)
{
    connect();
    std::map<std::string, std::map<std::string, std::string>> features{{"chat", {{"max", "5"}}}, {"files", {}}};
    std::string bytes("features\0", 9);
    mirn_packet<decltype(features)>::push(bytes, features);
    // Hold the command executor so that only the immediate part has run.
    std::mutex gate;
    gate.lock();
    qel_light::get_executor(qel_light::ThreadPool::commands).post([&] { std::lock_guard<std::mutex> l(gate); });
    s->func(netbuf::from_string(bytes));
    EXPECT_EQ(s->features("chat"), (std::map<std::string, std::string>{{"max", "5"}}));
    EXPECT_EQ(config->count("features"), 0u);
    gate.unlock();
    ASSERT_TRUE(drain(qel_light::ThreadPool::commands));
    EXPECT_EQ(config->get("features.chat.max"), "5");
    EXPECT_EQ(config->count("features"), 2u);
    // A malformed map keeps what was read and leaves the tree key erased.
    server_call(std::string("features\0\x07", 10));
    EXPECT_EQ(config->count("features"), 0u);
}

TEST_F(ConnectedSession, NoticeMaps)
{
    connect();
    struct notice_case {
        const char *name;
        std::map<std::string, std::string> map;
        std::vector<std::string> chat; // chat line texts
        std::string box;               // message box text, "" none
        bool stops;
    };
    const std::string in30 = "[output=gui]You will be disconnected in <_arg _T=\"sec\">30</_arg>s.";
    const std::string closed = "The connection was closed by the Proxy.";
    const notice_case cases[] = {
        {"disconnect in 30", {{"disconnect", "30"}}, {k_label + in30 + "</font>"}, in30, false},
        {"only a message", {{"message", "hi"}}, {}, "", false},
        {"message in a box", {{"message", "hi"}, {"msgbox", ""}}, {}, "hi", false},
        {"message in the chat", {{"message", "hi"}, {"chat", ""}}, {k_label + "hi</font>"}, "", false},
        {"message is escaped", {{"message", "<b>&</b>"}, {"chat", ""}}, {k_label + "&lt;b&gt;&amp;&lt;/b&gt;</font>"}, "", false},
        {"labels are escaped", {{"message", "m"}, {"cp_label", "<i>"}, {"chat", ""}}, {"&lt;i&gt;m"}, "", false},
        {"attached label", {{"message", "m"}, {"chat_attach", "A:"}}, {"A:m"}, "", false},
        {"role dialog", {{"desk_dialog", "x"}, {"message", "m"}, {"msgbox", ""}}, {}, "", false},
        {"disconnect value escaped", {{"disconnect", "9<x>"}},
         {k_label + "[output=gui]You will be disconnected in <_arg _T=\"sec\">9&lt;x&gt;</_arg>s.</font>"},
         "[output=gui]You will be disconnected in <_arg _T=\"sec\">9&lt;x&gt;</_arg>s.", false},
        {"disconnect now", {{"disconnect", "0"}, {"message", "m"}}, {k_label + closed + "</font>"}, closed, true},
        {"disconnect not a number", {{"disconnect", "abc"}}, {k_label + closed + "</font>"}, closed, true},
    };
    for (const notice_case &c : cases) {
        SCOPED_TRACE(c.name);
        events.clear();
        size_t before = plugins->chat_lines().size();
        size_t closes = 0;
        for (int64_t n : relay->last_link().numbers())
            closes += n == 41;
        server_call(notice(c.map));
        auto lines = plugins->chat_lines();
        std::vector<std::string> texts;
        for (size_t i = before; i < lines.size(); ++i) {
            texts.push_back(lines[i].at("text"));
            EXPECT_EQ(lines[i].at("tag"), "rendavo");
            EXPECT_EQ(lines[i].count("chat_attach"), c.map.count("chat_attach"));
        }
        EXPECT_EQ(texts, c.chat);
        EXPECT_EQ(events.count_prefix("message "), c.box.empty() ? 0 : 1);
        if (!c.box.empty()) {
            EXPECT_EQ(events.count("message Message from the Rendavo|" + c.box + "|1025"), 1) << dump();
        }
        if (c.stops) {
            EXPECT_TRUE(relay->last_link().wait_for([&] {
                size_t now = 0;
                for (auto &r : relay->last_link().requests)
                    now += r.number == 41;
                return now > closes;
            }));
        }
        EXPECT_EQ(events.count_prefix("rpc "), 1);
    }
    server_call(notice({{"dialog", "bye"}}));
    EXPECT_EQ(config->get("options.eos_dialog"), "bye");
}

TEST_F(ConnectedSession, CloseConnectionStopsOnTheServerAndTearsDownOnce)
{
    connect();
    server_call("close_connection");
    EXPECT_TRUE(relay->last_link().wait_request(41));
    ASSERT_TRUE(events.wait("disconnected")) << dump();
    EXPECT_TRUE(events.wait("notify 0 0"));
    EXPECT_TRUE(events.wait("slot status=stop"));
    EXPECT_FALSE(s->channel());
    ASSERT_TRUE(drain(qel_light::ThreadPool::commands));
    EXPECT_EQ(events.count("disconnected"), 1);
    EXPECT_EQ(events.count("clear"), 1);
}

TEST_F(ConnectedSession, NetworkInterfacesAreSentWithAChannel)
{
    connect();
    flag_on delay(qel_light::flag_delay_network_interfaces);
    ASSERT_TRUE(delay.ok());
    server_call("send_network_interfaces");
    EXPECT_TRUE(relay->last_link().wait_request(42));
    EXPECT_EQ(events.count("rpc send_network_interfaces"), 1);
}

TEST_F(ConnectedSession, DontReconnectTurnsTheNextFailureIntoTheEnd)
{
    connect();
    server_call("dont_reconnect");
    s->channel_status_handle("connect_failed", 0);
    EXPECT_TRUE(clock->pending_delays(false).empty());
    ASSERT_TRUE(events.wait("disconnected")) << dump();
}

} // namespace
