// The chat plug-in between a client and a desk session joined back to back:
// the wire form, the stored line records, the recording and live feeds, the
// transcript, and the mends (peer markup escaped, bounds, the transcript
// file written for this user only in the instance folder).
#include "back_to_back.h"

#include <qel_light/plugins/builtin_plugins.h>
#include <qel_light/plugins/chat/chat_plugin.h>
#include <qel_light/tests/support.h>

#include <mirn-rpt/data/files.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace {

using element = qeljson::element;
using string_map = std::map<std::string, std::string>;
using builtin_test::eventually;

const std::string k_bom = "\xEF\xBB\xBF";
const std::string k_client = plugin_chat::k_client_prefix;
const std::string k_desk = plugin_chat::k_desk_prefix;

class ChatTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        builtin_test::start_layer();
        ASSERT_FALSE(folder.path.empty());
        b = std::make_unique<builtin_test::back_to_back>(&plugin_chat::make_session,
                                                          "chat_" + std::string(::testing::UnitTest::GetInstance()
                                                                                    ->current_test_info()
                                                                                    ->name()),
                                                          folder.path);
    }
    void TearDown() override
    {
        b.reset();
        plugin_chat::set_line_limit(10000);
        plugin_chat::set_peer_line_limit(64 * 1024);
    }
    static plugin::state chat_node(builtin_test::program &p) { return plugin::state(p.state().get_state_ifc("chat").raw()); }
    static element lines(builtin_test::program &p)
    {
        element e;
        chat_node(p).state_get("lines", e);
        return e;
    }
    static size_t line_count(builtin_test::program &p)
    {
        const element e = lines(p);
        return e.array_value() ? e.array_value()->size() : 0;
    }
    static element line(builtin_test::program &p, size_t i) { return (*lines(p).array_value())[i]; }
    static std::string member(const element &line, const std::string &key)
    {
        const element *m = line.c_get(key);
        if (!m)
            return "<absent>";
        if (const std::string *s = m->string_value())
            return *s;
        if (const mirn::netbuf *n = m->netbuf_value())
            return n->to_string();
        return "<other>";
    }
    static element option(builtin_test::program &p, const std::string &name, const element &value)
    {
        return chat_node(p).state_callback_invoke(name, value).sync(10000, false);
    }
    static element text(const std::string &s)
    {
        element e;
        e.make_string() = s;
        return e;
    }
    // The recording feed: payload, then origin, source and module.
    static std::vector<std::string> recorded(builtin_test::program &p)
    {
        std::vector<std::string> out;
        for (const auto &[name, bytes] : p.invoked("rec.data")) {
            mirn::netbuf nb = mirn::netbuf::from_string(bytes);
            std::string module, source, stream;
            mirn_packet<std::string>::pop(nb, module);
            mirn_packet<std::string>::pop(nb, source);
            mirn_packet<std::string>::pop(nb, stream);
            out.push_back(stream + "|" + source + "|" + module + "|" + nb.to_string());
        }
        return out;
    }

    qel_light_test::temp_folder folder{"chat"};
    std::unique_ptr<builtin_test::back_to_back> b;
};

TEST_F(ChatTest, TypedLineGoesToThePeerWithItsPrefixAndIsStoredOnBothSides)
{
    ASSERT_TRUE(b->negotiate());
    option(b->client, "send", text("hello"));
    ASSERT_EQ(b->client_out.sent(), std::vector<std::string>{k_bom + k_client + "hello"});
    ASSERT_TRUE(eventually([&] { return line_count(b->desk) == 1; }));

    const element mine = line(b->client, 0);
    EXPECT_EQ(member(mine, "origin"), "client");
    EXPECT_EQ(member(mine, "remote"), "false");
    EXPECT_EQ(member(mine, "text"), "hello");
    EXPECT_EQ(member(mine, "text_all"), k_client + "hello");
    ASSERT_NE(mine.c_get("timestamp"), nullptr);
    EXPECT_NEAR(double(*mine.c_get("timestamp")->number_value()), double(std::time(nullptr)), 60.0);

    const element theirs = line(b->desk, 0);
    EXPECT_EQ(member(theirs, "origin"), "client");
    EXPECT_EQ(member(theirs, "remote"), "true");
    EXPECT_EQ(member(theirs, "text"), "hello");
    // The desk never sends a peer's line back.
    EXPECT_TRUE(b->desk_out.sent().empty());

    EXPECT_EQ(recorded(b->client), std::vector<std::string>{"client|chat|QelLight|" + k_client + "hello"});
    EXPECT_EQ(recorded(b->desk), std::vector<std::string>{"client|chat|QelLight|" + k_client + "hello"});
    ASSERT_EQ(b->desk.invoked("chat.live").size(), 1u);
    EXPECT_EQ(b->desk.invoked("chat.live")[0].second, k_client + "hello");
}

// Lines as the client receives them from the desk.
TEST_F(ChatTest, PeerLinesAreReadBackAndTheirMarkupIsShownAsText)
{
    ASSERT_TRUE(b->negotiate());
    struct row {
        std::string wire, text, header;
    };
    const std::vector<row> rows = {
        {k_bom + "Desk hi", "hi", "false"},
        {k_bom + k_desk + "coloured", "coloured", "<absent>"},
        {"desk lower case prefix", "lower case prefix", "false"},
        // The peer claims the client's prefix: the origin is still the peer's.
        {k_bom + k_client + "claimed", "claimed", "<absent>"},
        {"a\r\nb\nc<br>d", "a<br/>b<br/>c<br/>d", "<absent>"},
        {"<b>x</b> & \"q\"<br/>y", "&lt;b&gt;x&lt;/b&gt; &amp; &quot;q&quot;<br/>y", "<absent>"},
    };
    for (const row &r : rows) {
        mirn::netbuf nb = mirn::netbuf::from_string(r.wire);
        b->desk_out.send(xapi_in<mirn::netbuf>::from(&nb));
    }
    ASSERT_TRUE(b->drained());
    ASSERT_EQ(line_count(b->client), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const element l = line(b->client, i);
        EXPECT_EQ(member(l, "text"), rows[i].text) << i;
        EXPECT_EQ(member(l, "header"), rows[i].header) << i;
        EXPECT_EQ(member(l, "origin"), "desk") << i;
        EXPECT_EQ(member(l, "remote"), "true") << i;
    }
    EXPECT_TRUE(b->client_out.sent().empty());
}

TEST_F(ChatTest, LocalLinesFollowTheirFlags)
{
    ASSERT_TRUE(b->negotiate());
    struct row {
        string_map record;
        bool sent, live;
        std::string text;
    };
    const std::vector<row> rows = {
        {{{"text", "quiet"}, {"send", "false"}}, false, true, "quiet"},
        {{{"text", "Desk old line"}, {"chat_attach", "1"}}, true, false, "old line"},
        {{{"text", "status"}, {"header", "simple"}, {"tag", "t1"}}, true, true, "status"},
        {{{"text", "hello %1"}, {"%1", "world"}, {"translate", "true"}}, true, true, "hello world"},
    };
    for (const row &r : rows)
        b->client.chat_append(xapi_in<string_map>::from(&r.record));
    ASSERT_EQ(line_count(b->client), rows.size());
    EXPECT_EQ(recorded(b->client).size(), rows.size());
    const auto sent = b->client_out.sent();
    const auto live = b->client.invoked("chat.live");
    size_t s = 0, v = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        const element l = line(b->client, i);
        EXPECT_EQ(member(l, "text"), rows[i].text) << i;
        EXPECT_EQ(member(l, "translate"), "<absent>") << i;
        const std::string shown = member(l, "text_all");
        if (rows[i].sent) {
            EXPECT_EQ(s < sent.size() ? sent[s++] : "", k_bom + shown) << i;
        }
        if (rows[i].live) {
            EXPECT_EQ(v < live.size() ? live[v++].second : "", shown) << i;
        }
    }
    EXPECT_EQ(s, sent.size());
    EXPECT_EQ(v, live.size());
    // The attached line is the peer's; the simple header keeps its plain
    // prefix and other keys pass through.
    EXPECT_EQ(member(line(b->client, 1), "remote"), "true");
    EXPECT_EQ(member(line(b->client, 1), "origin"), "desk");
    EXPECT_EQ(member(line(b->client, 2), "text_all"), "Client status");
    EXPECT_EQ(member(line(b->client, 2), "tag"), "t1");
}

TEST_F(ChatTest, LineBeforeTheChannelIsStoredButNeverSentLater)
{
    option(b->client, "send", text("early"));
    ASSERT_TRUE(b->negotiate());
    EXPECT_EQ(line_count(b->client), 1u);
    EXPECT_TRUE(b->client_out.sent().empty());
}

TEST_F(ChatTest, WrongOptionValuesFailAndStoreNothing)
{
    element number;
    number.make_number() = 5;
    for (const char *name : {"send", "append"}) {
        try {
            option(b->client, name, number);
            ADD_FAILURE() << name << " answered";
        } catch (const mirn::exception &e) {
            EXPECT_NE(std::string(e.what()).find("handle_callback_ex"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(line_count(b->client), 0u);
    // A buffer that does not unpack is ignored.
    mirn::netbuf junk = mirn::netbuf::from_string("\x05junk");
    const std::string name = "chat.append";
    b->client.invoke_callback(xapi_in<std::string>::from(&name), junk.get_ptr());
    EXPECT_EQ(line_count(b->client), 0u);
}

TEST_F(ChatTest, TranscriptSkipsEmptyLinesAndStampsInUtc)
{
    element lines_value;
    element::array_t &items = lines_value.make_array();
    element a, empty, c;
    a["timestamp"].make_number() = 86400 + 3661; // 1970-01-02 01:01:01
    a["text_all"].make_netbuf() = mirn::netbuf::from_string("Desk one");
    empty["timestamp"].make_number() = 5;
    empty["text_all"].make_netbuf() = mirn::netbuf();
    c["text_all"].make_netbuf() = mirn::netbuf::from_string("no time");
    items = {a, empty, c};
    chat_node(b->client).state_set("lines", lines_value);
    const element t = option(b->client, "transcript", element());
    ASSERT_NE(t.string_value(), nullptr);
    EXPECT_EQ(*t.string_value(),
              "<cl/><br/><font size=\"89\" color=\"aaaaaa\">1970-01-02 01:01:01 +00:00<cl/> Desk one"
              "<cl/><br/><font size=\"89\" color=\"aaaaaa\">1970-01-01 00:00:00 +00:00<cl/> no time");
}

TEST_F(ChatTest, BoundsDropHugePeerLinesAndKeepTheNewestLines)
{
    qel_light_test::log_capture log;
    ASSERT_TRUE(b->negotiate());
    plugin_chat::set_peer_line_limit(1024);
    plugin_chat::set_line_limit(3);
    mirn::netbuf huge = mirn::netbuf::from_string(std::string(1025, 'S'));
    b->desk_out.send(xapi_in<mirn::netbuf>::from(&huge));
    ASSERT_TRUE(b->drained());
    EXPECT_EQ(line_count(b->client), 0u);
    EXPECT_TRUE(log.has("dropped a peer line of 1025 bytes")) << log.all();
    for (int i = 1; i <= 5; ++i)
        option(b->client, "send", text("line " + std::to_string(i)));
    ASSERT_EQ(line_count(b->client), 3u);
    EXPECT_EQ(member(line(b->client, 0), "text"), "line 3");
    EXPECT_EQ(member(line(b->client, 2), "text"), "line 5");
    // No line of the log carries chat text.
    EXPECT_FALSE(log.has("SSSS"));
    EXPECT_FALSE(log.has("line 4"));
}

TEST_F(ChatTest, OpenWritesTheTranscriptForThisUserInTheInstanceFolder)
{
    // The process's system root (start_layer) gets the stand-in `open`.
    const std::string root = std::getenv("QEL_SYSTEM_ROOT");
    for (const char *d : {"/usr", "/usr/bin", "/var", "/var/log"})
        ::mkdir((root + d).c_str(), 0700);
    ::unlink((root + "/usr/bin/open").c_str());
    ::unlink((root + "/var/log/open.args").c_str());
    ASSERT_EQ(::symlink(FAKE_OPEN, (root + "/usr/bin/open").c_str()), 0);

    // A link planted where the transcript goes must not be written through.
    const std::string victim = folder.path + "/victim";
    { std::ofstream(victim) << "keep"; }
    const std::string target = folder.path + "/chat_transcript.txt";
    ASSERT_EQ(::symlink(victim.c_str(), target.c_str()), 0);

    option(b->client, "send", text("first<br/>second"));
    option(b->client, "open", element());

    struct stat st{};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::getuid());
    std::ifstream in(target);
    const std::string written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(written.find("Client : first\nsecond"), std::string::npos) << written;
    EXPECT_EQ(written.find('<'), std::string::npos) << written;
    std::ifstream v(victim);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(v)), {}), "keep");
    ASSERT_TRUE(eventually([&] { return mirn::file_exists(root + "/var/log/open.args"); }));
    std::ifstream args(root + "/var/log/open.args");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(args)), {}), "--\n" + target + "\n");
}

} // namespace
