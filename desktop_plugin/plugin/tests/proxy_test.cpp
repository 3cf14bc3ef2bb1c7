// The encoder channel's messages as bytes, and both dispatchers.
#include <plugin/encoder_proxy.h>
#include <plugin/kvsc_proxy.h>

#include "../../ipc2/tests/ipc2_test_support.h"
#include "../../kvsc/tests/hex.h"

#include "../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <kvsc/encoder_settings.h>
#include <kvsc/tests/support/quiet_transport.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>

namespace {

using kvsc_test::hex;
using kvsc_test::unhex;

// Both stubs, keeping each message as its bytes with the tag on the end.
struct wire_log {
    std::vector<std::string> sent;
    void keep(uint64_t tag, const mirn::netbuf &m)
    {
        mirn::netbuf copy(m);
        mirn::packet_push_unsigned(copy, tag);
        sent.push_back(hex(copy.to_string()));
    }
};

class wire_ifc : public kvsc::proxy::ifc, public wire_log {
public:
    void call_proxy_function(mirn::netbuf &) override {}
    void send(uint64_t tag, const mirn::netbuf &m) override { keep(tag, m); }
};

class wire_transport : public kvsc::proxy::transport, public wire_log {
public:
    void send(uint64_t tag, const mirn::netbuf &m) override { keep(tag, m); }
};

TEST(ProxyMessages, EncoderCallsAreTheTaggedBytesOfTheTable)
{
    mirn::refc_obj<wire_ifc> w(new wire_ifc);
    const struct {
        std::function<void(kvsc::proxy::ifc &)> call;
        const char *bytes;
    } cases[] = {
        {[](kvsc::proxy::ifc &i) { i.start(); }, "0501"},
        {[](kvsc::proxy::ifc &i) { i.data(mirn::netbuf::from_string("RFB")); }, "524642 0a01"},
        {[](kvsc::proxy::ifc &i) { i.stop(); }, "1401"},
        {[](kvsc::proxy::ifc &i) { i.freeze(); }, "2301"},
        {[](kvsc::proxy::ifc &i) { i.set_annotation_mode(0); }, "00 2801"},
        {[](kvsc::proxy::ifc &i) { i.set_annotation_mode(200); }, "c801 2801"},
    };
    for (const auto &c : cases) {
        w->sent.clear();
        c.call(*w);
        ASSERT_EQ(w->sent.size(), 1u);
        EXPECT_EQ(w->sent[0], hex(unhex(c.bytes)));
    }
}

TEST(ProxyMessages, TransportCallbacksAreTheTaggedBytesOfTheTable)
{
    mirn::refc_obj<wire_transport> w(new wire_transport);
    const struct {
        std::function<void(kvsc::proxy::transport &)> call;
        const char *bytes;
    } cases[] = {
        {[](kvsc::proxy::transport &t) { t.send(mirn::netbuf::from_string("ab")); }, "6162 0a01"},
        {[](kvsc::proxy::transport &t) { t.close(); }, "1401"},
        {[](kvsc::proxy::transport &t) { t.user_active(true); }, "54 1e01"},
        {[](kvsc::proxy::transport &t) { t.user_active(false); }, "46 1e01"},
        {[](kvsc::proxy::transport &t) { t.notify(); }, "2801"},
        {[](kvsc::proxy::transport &t) { t.black_screen_end(5); }, "0501 2901"},
        {[](kvsc::proxy::transport &t) { t.desktop_driver_up(3); }, "0301 3201"},
        {[](kvsc::proxy::transport &t) { t.text_message("hi"); }, "6869 0201 3c01"},
        {[](kvsc::proxy::transport &t) { t.elevated(); }, "4601"},
        {[](kvsc::proxy::transport &t) { t.region(1, 2, 3, -4); }, "0101 0201 0301 0481 5001"},
        {[](kvsc::proxy::transport &t) { t.pause(-1); }, "0181 5a01"},
        {[](kvsc::proxy::transport &t) { t.pause(0); }, "00 5a01"},
    };
    for (const auto &c : cases) {
        w->sent.clear();
        c.call(*w);
        ASSERT_EQ(w->sent.size(), 1u);
        EXPECT_EQ(w->sent[0], hex(unhex(c.bytes)));
    }
}

// Where a chunk of a buffer starts.
const char *first_chunk(const mirn::netbuf &b)
{
    mirn::netbuf::iterator it(b);
    const char *data = nullptr;
    int length = 0;
    if (it.valid())
        it.get(data, length);
    return data;
}

// Keeps the messages themselves, not their bytes.
class sharing_ifc : public kvsc::proxy::ifc {
public:
    void call_proxy_function(mirn::netbuf &) override {}
    void send(uint64_t, const mirn::netbuf &m) override
    {
        mirn::netbuf framed(m);
        mirn::packet_push_unsigned(framed, 10);
        kept = framed;
    }
    mirn::netbuf kept;
};

TEST(ProxyMessages, ProtocolBytesTravelInTheCallersChunks)
{
    const mirn::netbuf bytes = mirn::netbuf::from_string(std::string(64 << 10, 'p'));
    mirn::refc_obj<sharing_ifc> w(new sharing_ifc);
    w->data(bytes);
    EXPECT_EQ(bytes.size(), 64 << 10);
    EXPECT_EQ(first_chunk(w->kept), first_chunk(bytes));
    // The receiving end hands on the rest of the message itself.
    class keeping_runner : public kvsc_test::quiet_transport {
    public:
        void send(const mirn::netbuf &b) override { got = b; }
        mirn::netbuf got;
    };
    mirn::refc_obj<keeping_runner> r(new keeping_runner);
    mirn::netbuf m(w->kept);
    kvsc::proxy::dispatch_to_transport(kvsc::proxy::pop_tag(m), m, *r, mirn::fmt_dbg("ipc_share"));
    EXPECT_EQ(r->got.size(), 64 << 10);
    EXPECT_EQ(first_chunk(r->got), first_chunk(bytes));
}

TEST(ProxyMessages, KeepAliveAndAnEmptyCallEndAsTheTableSays)
{
    mirn::netbuf keep = kvsc::proxy::keep_alive_message(1234);
    mirn::packet_push_unsigned(keep, 0);
    EXPECT_EQ(hex(keep.to_string()), hex(unhex("d2040200")));
    mirn::netbuf call;
    mirn::packet_push_unsigned(call, kvsc::proxy::to_streamer::call);
    EXPECT_EQ(hex(call.to_string()), hex(unhex("6e01")));
    // A tag of up to 8 bytes is read; a ninth byte is refused.
    mirn::netbuf wide = mirn::netbuf::from_string(unhex("ffffffffffffffff08"));
    EXPECT_EQ(kvsc::proxy::pop_tag(wide), ~uint64_t(0));
    mirn::netbuf too_wide = mirn::netbuf::from_string(unhex("010000000000000000 09"));
    EXPECT_THROW(kvsc::proxy::pop_tag(too_wide), mirn::exception);
}

// The stream runner's side, recording what reaches it.
class runner_calls : public kvsc::encoder_ifc::transport {
public:
    void send(const mirn::netbuf &b) override { calls.push_back("send " + b.to_string()); }
    void close() override { calls.push_back("close"); }
    void text_message(const std::string &t) override { calls.push_back("text " + t); }
    void user_active(bool a) override { calls.push_back(std::string("user_active ") + (a ? "1" : "0")); }
    void notify() override { calls.push_back("notify"); }
    void black_screen_end(uint64_t v) override { calls.push_back("black " + std::to_string(v)); }
    void desktop_driver_up(uint32_t id) override { calls.push_back("driver " + std::to_string(id)); }
    void elevated() override { calls.push_back("elevated"); }
    void region(int32_t x, int32_t y, int32_t w, int32_t h) override
    {
        calls.push_back("region " + std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " +
                        std::to_string(h));
    }
    void pause(int32_t t) override { calls.push_back("pause " + std::to_string(t)); }
    std::vector<std::string> calls;
};

const mirn::fmt_dbg g_test_log("ipc_test");

// Runs one message (payload hex, then the tag) on the plug-in dispatcher;
// the calls it made, or "fail" after them when it failed.
std::string to_runner(const std::string &hex_message)
{
    mirn::refc_obj<runner_calls> r(new runner_calls);
    mirn::netbuf m = mirn::netbuf::from_string(unhex(hex_message));
    std::string out;
    try {
        const uint64_t tag = kvsc::proxy::pop_tag(m);
        kvsc::proxy::dispatch_to_transport(tag, m, *r, g_test_log);
    } catch (const mirn::exception &) {
        r->calls.push_back("fail");
    }
    for (const auto &c : r->calls)
        out += (out.empty() ? "" : ", ") + c;
    return out;
}

TEST(ProxyDispatch, StreamerMessagesReachTheRunnerOrEndTheLink)
{
    const struct {
        const char *message;
        const char *outcome;
    } cases[] = {
        {"6162 0a01", "send ab"},
        {"54 1e01", "user_active 1"},
        {"2801", "notify"},
        {"0701 2901", "black 7"},
        {"ffffffff04 3201", "driver 4294967295"},
        {"6e6f7465 0401 3c01", "text note"},
        {"4601", "elevated"},
        {"0101 0201 0301 0481 5001", "region 1 2 3 -4"},
        {"0181 5a01", "pause -1"},
        {"00 5a01", "pause 0"},
        {"0101 5a01", "pause 1"},
        {"0201 5a01", "pause 2"},
        {"0301 5a01", "fail"},
        {"0281 5a01", "fail"},
        {"1401", "close, fail"},
        {"6301", "fail"},     // unknown tag 99
        {"1e01", "fail"},     // user active without its bool
        {"3301 1e01", "fail"}, // not a bool
        {"0101 0201 0301 5001", "fail"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(to_runner(c.message), c.outcome) << c.message;
}

// The real encoder's side, recording what reaches it.
class encoder_calls : public kvsc::encoder_ifc {
public:
    void stop() override { calls.push_back("stop"); }
    void data(const mirn::netbuf &b) override { calls.push_back("data " + b.to_string()); }
    void settings(const kvsc::encoder_settings &s) override { calls.push_back("settings " + std::to_string(s.select_monitor)); }
    void start() override { calls.push_back("start"); }
    void freeze() override { calls.push_back("freeze"); }
    void set_annotation_mode(uint8_t m) override { calls.push_back("whiteboard " + std::to_string(m)); }
    void call_proxy_function(mirn::netbuf &args) override
    {
        std::string name;
        mirn_packet<std::string>::pop(args, name);
        if (name == "fail")
            throw mirn::exception("no such function");
        calls.push_back("call " + name);
    }
    std::vector<std::string> calls;
};

std::string to_encoder(const std::string &message_bytes, std::string *reply_hex = nullptr)
{
    mirn::refc_obj<encoder_calls> e(new encoder_calls);
    mirn::netbuf m = mirn::netbuf::from_string(message_bytes);
    mirn::netbuf reply;
    try {
        const uint64_t tag = kvsc::proxy::pop_tag(m);
        if (kvsc::proxy::dispatch_to_encoder(tag, m, *e, reply, g_test_log) && reply_hex)
            *reply_hex = hex(reply.to_string());
    } catch (const mirn::exception &) {
        e->calls.push_back("fail");
    }
    std::string out;
    for (const auto &c : e->calls)
        out += (out.empty() ? "" : ", ") + c;
    return out;
}

std::string settings_message(const std::string &extra)
{
    kvsc::encoder_settings s;
    s.select_monitor = 2;
    // Fields pop from the end: what is left over sits in front.
    mirn::netbuf m = mirn::netbuf::from_string(extra);
    kvsc::encoder_settings_push(m, s);
    mirn::packet_push_unsigned(m, 30);
    return m.to_string();
}

TEST(ProxyDispatch, PlugInMessagesReachTheEncoderOrEndTheLink)
{
    ipc2_test::log_capture log;
    const struct {
        std::string message;
        const char *outcome;
    } cases[] = {
        {unhex("0501"), "start"},
        {unhex("524642 0a01"), "data RFB"},
        {unhex("2301"), "freeze"},
        {unhex("00 2801"), "whiteboard 0"},
        {unhex("c801 2801"), "whiteboard 200"},
        {unhex("0001 0002 2801"), "fail"}, // wider than one byte
        {unhex("1401"), "stop, fail"},
        {unhex("6301"), "fail"},
        {settings_message(""), "settings 2"},
        {settings_message("x"), "fail"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(to_encoder(c.message), c.outcome) << hex(c.message);
    EXPECT_EQ(log.count("ipc_test: encoder settings not empty"), 1);
    EXPECT_EQ(log.count("ipc_test: broken"), 1);
    EXPECT_EQ(log.count("ipc_test: unknown tag 99"), 1);
}

TEST(ProxyDispatch, ACallRepliesWithItsResultTextThenItsId)
{
    auto call = [](const std::string &name, unsigned long long id) {
        mirn::netbuf m;
        mirn_packet<std::string>::push(m, name);
        mirn::packet_push_unsigned(m, id);
        mirn::packet_push_unsigned(m, 110);
        return m.to_string();
    };
    std::string reply;
    EXPECT_EQ(to_encoder(call("reboot", 3), &reply), "call reboot");
    EXPECT_EQ(reply, hex(unhex("00 0301"))); // empty text: success
    reply.clear();
    EXPECT_EQ(to_encoder(call("fail", 4), &reply), "");
    mirn::netbuf r = mirn::netbuf::from_string(unhex(reply));
    unsigned long long id = 0;
    std::string text;
    mirn_packet<unsigned long long>::pop(r, id);
    mirn_packet<std::string>::pop(r, text);
    EXPECT_EQ(id, 4u);
    EXPECT_EQ(text, "no such function");
}

TEST(ProxyEndpoint, NamesCountFromOneAndTheCallWaitsTenSeconds)
{
    mirn::refc_obj<desktop::encoder_proxy_server> a(new desktop::encoder_proxy_server);
    mirn::refc_obj<desktop::encoder_proxy_server> b(new desktop::encoder_proxy_server);
    const int first = std::stoi(a->name().substr(4));
    EXPECT_EQ(a->name().substr(0, 4), "ipc_");
    EXPECT_GE(first, 1);
    EXPECT_EQ(b->name(), "ipc_" + std::to_string(first + 1));
    EXPECT_EQ(desktop::encoder_proxy_client::call_timeout_ms(), 10000);
}

TEST(ProxyEndpoint, WithoutAChannelASendSaysSoAndKillsTheLink)
{
    ipc2_test::log_capture log;
    mirn::refc_obj<desktop::encoder_proxy_server> s(new desktop::encoder_proxy_server);
    ASSERT_TRUE(s->link_alive());
    s->keep_alive();
    EXPECT_FALSE(s->link_alive());
    EXPECT_EQ(log.count(s->name() + ": no connection established"), 1);
}

// A raw listener in place of the plug-in: what the streamer's end writes,
// byte for byte.
TEST(ProxyEndpoint, MessagesGoOutFramedWithTheirLength)
{
    const std::string root = mirn_test::make_temp_dir("proxy-frame");
    ASSERT_EQ(::mkdir((root + "/tmp").c_str(), 0755), 0);
    setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
    const std::string path = root + "/tmp/kvsc_proxy_frame_0.ipc";
    const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 1), 0);
    mirn::refc_obj<desktop::encoder_proxy_server> s(new desktop::encoder_proxy_server);
    auto link = mirn::ipc2::connect(mirn::refc_obj<mirn::ipc2::receiver>(s.raw()), "kvsc_proxy_frame_0", 0);
    const int c = ::accept(l, nullptr, nullptr);
    ASSERT_GE(c, 0);
    s->send(0, kvsc::proxy::keep_alive_message(1234));
    std::string got(12, '\0');
    size_t have = 0;
    while (have < got.size()) {
        const ssize_t n = ::recv(c, got.data() + have, got.size() - have, 0);
        ASSERT_GT(n, 0);
        have += size_t(n);
    }
    EXPECT_EQ(hex(got), hex(unhex("04 00 00 00 00 00 00 00 d2 04 02 00")));
    ::close(c);
    ::close(l);
    link->close();
    mirn_test::remove_temp_dir(root);
}

} // namespace
