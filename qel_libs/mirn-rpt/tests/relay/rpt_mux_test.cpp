// The multiplexer over a scripted in-memory transport: the handshake, the
// reply's outcomes, frames and control messages.
#include "../support/temp_dir.h"
#include "../net/ssl_test_support.h"
#include "relay_test_support.h"

#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/relay/destination.h>
#include <mirn-rpt/relay/connection_def.h>
#include <mirn-rpt/relay/rpt_mux.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using mirn::netbuf;
using mirn::object;

// Records what the multiplexer sends; the first send (the request) may be
// answered at once by `on_request`.
class script_transport : public rptTransport {
public:
    void send(const netbuf &data) override
    {
        if (before_send)
            before_send(data.to_string());
        size_t n;
        {
            std::lock_guard<std::mutex> l(m);
            sent.push_back(data.to_string());
            n = sent.size();
        }
        cv.notify_all();
        if (n == 1 && on_request)
            on_request();
    }
    void disconnect() override { ++disconnects; }
    void set_sink(object<rptTransportSink>) override {}
    void no_delay() override {}
    int64_t last_received() override { return last; }
    void ioctl(const std::string &, std::string &answer) override { answer = "ok"; }

    std::vector<std::string> sent;
    std::mutex m;
    std::condition_variable cv;
    std::function<void()> on_request;
    // Runs at the start of every send, on the sender's thread.
    std::function<void(const std::string &)> before_send;
    int disconnects = 0;
    std::atomic<int64_t> last{0};
};

class mux_sink : public mirn::rptMuxSink {
public:
    const std::string &obj_tag() override { return tag; }
    void queue_empty() override {}
    void broken() override { ++broken_count; }
    void received(long long channel, netbuf &data) override { events.push_back("data " + std::to_string(channel) + " " + data.to_string()); }
    void channel_error(long long channel, std::string text) override { events.push_back("error " + std::to_string(channel) + " " + text); }
    void channel_closed(long long channel) override { events.push_back("closed " + std::to_string(channel)); }
    void pong(const netbuf &payload) override { events.push_back("pong " + payload.to_string()); }
    void frame_received(int bytes, long long ms) override { frames.push_back({bytes, ms}); }
    void service_address(const std::string &address, const std::string &ports, int &service_here) override
    {
        events.push_back("service " + address + " " + ports + " " + std::to_string(service_here));
        if (stay_here)
            service_here = 1;
    }
    std::string tag = "test";
    std::vector<std::string> events;
    std::vector<std::pair<int, long long>> frames;
    int broken_count = 0;
    bool stay_here = false;
};

// Independent varint writer, so that a mistake in the library's cannot hide.
std::string varint(unsigned long long v)
{
    std::string out;
    do {
        unsigned char b = v & 0x7f;
        v >>= 7;
        out += char(v ? b | 0x80 : b);
    } while (v);
    return out;
}
std::string wire_frame(unsigned long long channel, const std::string &payload)
{
    const std::string ch = varint(channel);
    return varint(ch.size() + payload.size()) + ch + payload;
}
std::string control(const std::string &command, const std::function<void(netbuf &)> &fields = {})
{
    netbuf p;
    if (fields)
        fields(p);
    mirn_packet<std::string>::push(p, command);
    return p.to_string();
}

std::atomic<int64_t> g_test_now{0};
int64_t test_clock() { return g_test_now; }

class Mux : public ::testing::Test {
protected:
    void SetUp() override
    {
        mirn::init_mirnlock();
        xstd::init_storage();
        home = mirn_test::make_temp_dir("relay-mux");
        const char *old = std::getenv("HOME");
        had_home = old != nullptr;
        if (old)
            old_home = old;
        setenv("HOME", home.c_str(), 1);
        sink_raw = new mux_sink;
        sink = object<mux_sink>(sink_raw);
        transport_raw = new script_transport;
        transport = object<script_transport>(transport_raw);
        g_test_now = 1000;
    }
    void TearDown() override
    {
        if (mux.raw())
            mux->disconnect();
        if (had_home)
            setenv("HOME", old_home.c_str(), 1);
        else
            unsetenv("HOME");
        mirn_test::remove_temp_dir(home);
    }
    void make(const std::string &original = "geo*.relay.test", const std::string &target = "geo*.relay.test",
              const std::string &additional = "", const std::string &service_name = "")
    {
        mux = object<mirn::rptMux>(new mirn::rptMux(object<mirn::rptMuxSink>(sink), original, target, additional, "",
                                                    1, service_name));
        mux->clock = test_clock;
    }
    // Starts with `reply` delivered as the answer to the request.
    void start(const std::string &reply, mirn::at_ssl_mode mode = mirn::at_ssl_strict, long timeout = 5)
    {
        transport_raw->sent.clear();
        transport_raw->on_request = [this, reply] {
            if (!reply.empty())
                mux->received(netbuf::from_string(reply));
        };
        mux->start_and_wait(object<rptTransport>(transport), timeout, mode);
    }
    static std::string ok_reply(const std::string &fields = "")
    {
        return "HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\n" + fields + "\r\n";
    }
    void feed(const std::string &bytes) { mux->received(netbuf::from_string(bytes)); }

    std::string home, old_home;
    bool had_home = false;
    mux_sink *sink_raw = nullptr;
    object<mux_sink> sink;
    script_transport *transport_raw = nullptr;
    object<script_transport> transport;
    object<mirn::rptMux> mux;
};

TEST_F(Mux, RequestIsByteExact)
{
    make("geo*.relay.test", "geo*.relay.test", "7:svc-text/rest", "Qel Light");
    mux->allow_georeconnect();
    mux->allow_servicereconnect("Qel Light", false);
    start(ok_reply());
    ASSERT_FALSE(transport_raw->sent.empty());
    EXPECT_EQ(transport_raw->sent[0], "MUXV2 / HTTP/1.0\r\n"
                                      "Connection-Data: SSL\r\n"
                                      "Udp-Service-Access: 1\r\n"
                                      "Check-Last-Public-Ip: ?\r\n"
                                      "Service-Address: Qel Light\r\n"
                                      "Service: svc-text\r\n"
                                      "Connection-Target-Original: geo*.relay.test\r\n"
                                      "Connection-Target: geo*.relay.test\r\n"
                                      "Connection-Service: Qel Light\r\n"
                                      "Connection-No-Reverse-Proxy: 1\r\n"
                                      "Lb-Support: 1\r\n\r\n");
}

TEST_F(Mux, GeoreconnectChecksDecideTheLastPublicIpLine)
{
    mirn::save_my_ip("geo*.relay.test", "5.6.7.8");
    struct row {
        std::string target;
        bool allowed;
        std::string line; // expected Check-Last-Public-Ip line, or empty
    } rows[] = {
        {"geo*.relay.test", true, "Check-Last-Public-Ip: 5.6.7.8\r\n"},
        {"geo*.relay.test", false, ""},
        {"relay.test", true, ""},             // no wildcard
        {"server1*.relay.test", true, ""},    // a server address
        {"serverX*.relay.test", true, "Check-Last-Public-Ip: 5.6.7.8\r\n"},
        {"-3-.geo*.relay.test", true, ""},    // load-balancer prefix
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.target);
        transport_raw->sent.clear();
        make("geo*.relay.test", r.target);
        if (r.allowed)
            mux->allow_georeconnect();
        start(ok_reply());
        const std::string &req = transport_raw->sent.at(0);
        if (r.line.empty())
            EXPECT_EQ(req.find("Check-Last-Public-Ip"), std::string::npos);
        else
            EXPECT_NE(req.find(r.line), std::string::npos);
        mux->disconnect();
    }
}

// Each way the reply can fail ends the start with its own reason, one
// line for the user; a start that works keeps none.
TEST_F(Mux, ReplyOutcomes)
{
    using F = mirn::mux_start_failure;
    const std::string closes = "(closes)";
    struct row {
        std::string reply;
        F::code_t code;
        std::string text;
    } rows[] = {
        {ok_reply(), F::none, ""},
        {"HTTP/1.0 200 OK\r\nProtocol: MUXV1\r\n\r\n", F::protocol, "protocol MUXV1 is not supported"},
        {"HTTP/1.0 302 Found\r\nProtocol: MUXV2\r\n\r\n", F::refused, "the relay refused the request: HTTP/1.0 302 Found"},
        {"HTTP/1.0 200 OK\r\n\r\n", F::protocol, "the relay's reply names no protocol (MUXV2 expected)"},
        {"garbage\r\n\r\n", F::bad_reply, "the relay's reply could not be read: /xstd/http/parse:HTTP header parse error"},
        {"", F::no_answer, "no answer within 1 s"}, // silence: the time-out
        {closes, F::closed, "relay closed the connection during the handshake"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.reply);
        make();
        bool threw = false;
        try {
            if (r.reply == closes) {
                transport_raw->sent.clear();
                transport_raw->on_request = [this] { mux->broken(); };
                mux->start_and_wait(object<rptTransport>(transport), 1, mirn::at_ssl_strict);
            } else {
                start(r.reply, mirn::at_ssl_strict, 1);
            }
        } catch (const mirn::exception &e) {
            threw = true;
            EXPECT_NE(std::string(e.what()).find("start_and_wait"), std::string::npos);
        }
        EXPECT_EQ(threw, r.code != F::none);
        EXPECT_EQ(mux->start_failure().code, r.code);
        EXPECT_EQ(mux->start_failure().text, r.text);
        mux->disconnect();
        // What happens after the start is not a reason for it.
        EXPECT_EQ(mux->start_failure().code, r.code);
    }
}

TEST_F(Mux, AnEndlessHeaderDisconnects)
{
    make();
    transport_raw->on_request = [this] {
        feed("HTTP/1.0 200 OK\r\n");
        for (int i = 0; i < 100 && transport_raw->disconnects == 0; ++i)
            feed("X-Fill: " + std::string(1000, 'a') + "\r\n");
    };
    EXPECT_THROW(mux->start_and_wait(object<rptTransport>(transport), 5, mirn::at_ssl_strict), mirn::exception);
    EXPECT_EQ(transport_raw->disconnects, 1);
    EXPECT_EQ(sink_raw->broken_count, 1);
}

TEST_F(Mux, ConnectionDataServerAndUdp)
{
    std::map<std::string, std::string> cd{{"grid_id", "g1"}, {"grid_name", "Grid One"}, {"cp_protocol", "2"}};
    std::string packed;
    mirn_packet<std::map<std::string, std::string>>::push(packed, cd);
    const std::string b64 = xstd::encode_base64(packed.data(), packed.size()).to_string();
    make();
    start(ok_reply("Connection-Data: " + b64 + "\r\nServer: relay v1 srv9.relay.test\r\n"
                   "Udp-Service-Address: 10.0.0.9\r\nUdp-Service-Ports: 4500,4501\r\n"));
    EXPECT_EQ(mux->grid(), cd);
    EXPECT_EQ(mux->get_server(), mirn::get_server_from_serverfield("relay v1 srv9.relay.test", false));
    EXPECT_EQ(mux->udp_destination(), "10.0.0.9:4500");
}

TEST_F(Mux, PublicAddressAndGeoreconnect)
{
    // A new address is saved; with georeconnect allowed the suggestion redirects.
    make();
    mux->allow_georeconnect();
    EXPECT_THROW(start(ok_reply("Public-Ip: 9.8.7.6\r\nGeoreconnect: yes\r\n")), mirn::rptMux::georeconnect);
    EXPECT_EQ(mirn::my_saved_ip("geo*.relay.test"), "9.8.7.6");
    mux->disconnect();
    // The same address again never signals.
    make();
    mux->allow_georeconnect();
    EXPECT_NO_THROW(start(ok_reply("Public-Ip: 9.8.7.6\r\nGeoreconnect: yes\r\n")));
    mux->disconnect();
    // Not allowed: ignored, and a non-address is not saved.
    make();
    EXPECT_NO_THROW(start(ok_reply("Public-Ip: 1.1.1.1\r\nGeoreconnect: yes\r\n")));
    mux->disconnect();
    make();
    EXPECT_NO_THROW(start(ok_reply("Public-Ip: not-an-ip\r\n")));
    EXPECT_EQ(mirn::my_saved_ip("geo*.relay.test"), "1.1.1.1");
}

TEST_F(Mux, ServiceReconnect)
{
    struct row {
        std::string here;
        bool stay;           // the sink keeps the service here
        std::string event;   // what the sink heard
        bool redirect;
    } rows[] = {
        {"0", false, "service other.test 443,80 0", true},
        {"1", false, "service other.test 443,80 1", false},
        {"2", false, "service other.test 443,80 -1", true},
        {"-3", false, "service other.test 443,80 -1", true},
        {"x", false, "service other.test 443,80 -1", true},
        {"0", true, "service other.test 443,80 0", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.here);
        sink_raw->events.clear();
        sink_raw->stay_here = r.stay;
        make("geo*.relay.test:443");
        mux->allow_servicereconnect("Qel Light", true);
        bool redirected = false;
        try {
            start(ok_reply("Service-Address: other.test\r\nService-Ports: 443,80\r\nService-Here: " + r.here + "\r\n"));
        } catch (const mirn::rptMux::servicereconnect &e) {
            redirected = true;
            EXPECT_EQ(e.address, "other.test");
            EXPECT_EQ(e.ports, "443,80");
        }
        EXPECT_EQ(redirected, r.redirect);
        ASSERT_EQ(sink_raw->events.size(), 1u);
        EXPECT_EQ(sink_raw->events[0], r.event);
        mux->disconnect();
        sink = object<mux_sink>(sink_raw = new mux_sink);
    }
    // The service address equal to the original's host: no redirect, no report.
    make("geo*.relay.test:443");
    mux->allow_servicereconnect("Qel Light", true);
    EXPECT_NO_THROW(start(ok_reply("Service-Address: geo*.relay.test\r\nService-Here: 0\r\n")));
    EXPECT_TRUE(sink_raw->events.empty());
}

TEST_F(Mux, HostileServiceAddressesStayInsideTheSavedAddressFolder)
{
    for (const std::string address : {"../../../../escape-probe", "..\\..\\escape-probe", "*/../../escape-probe",
                                      "a/../../../escape-probe"}) {
        SCOPED_TRACE(address);
        make("geo*.relay.test:443");
        mux->allow_servicereconnect("Qel Light", true);
        try {
            start(ok_reply("Public-Ip: 10.9.8.7\r\nService-Address: " + address + "\r\nService-Here: 1\r\n"));
        } catch (const mirn::exception &) {
        }
        mux->disconnect();
        sink = object<mux_sink>(sink_raw = new mux_sink);
    }
    const std::string folder = home + "/.tevrin/AutoTransport/Last+public+IP";
    int files = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(home)) {
        if (!e.is_regular_file())
            continue;
        ++files;
        EXPECT_EQ(e.path().string().rfind(folder + "/", 0), 0u) << e.path();
    }
    EXPECT_GT(files, 0);
    for (const char *up : {"/..", "/../..", "/.tevrin/.."})
        EXPECT_FALSE(std::filesystem::exists(home + up + "/escape-probe")) << up;
}

TEST_F(Mux, FramesAndControlMessages)
{
    make();
    start(ok_reply());
    netbuf pong_payload = netbuf::from_string("ping-data");
    feed(wire_frame(5, "hello") + wire_frame(0, control("channel-error", [](netbuf &p) {
             mirn_packet<int64_t>::push(p, 5);
             mirn_packet<std::string>::push(p, std::string("no such service"));
         })) +
         wire_frame(0, control("pong", [&](netbuf &p) { mirn_packet<netbuf>::push(p, pong_payload); })) +
         wire_frame(0, control("pong-stealth")) + wire_frame(0, control("something-new")) +
         wire_frame(0, control("channel-closed", [](netbuf &p) { mirn_packet<int64_t>::push(p, 7); })));
    EXPECT_EQ(sink_raw->events, (std::vector<std::string>{"data 5 hello", "error 5 no such service",
                                                          "pong ping-data", "closed 7"}));
    EXPECT_EQ(sink_raw->frames.size(), 6u);
    EXPECT_EQ(sink_raw->frames[0].first, 5);
    EXPECT_EQ(sink_raw->broken_count, 0);
}

TEST_F(Mux, AFrameSplitByteByByteArrivesOnceWithItsTime)
{
    make();
    start(ok_reply());
    const std::string f = wire_frame(300, std::string(200, 'z'));
    for (size_t i = 0; i < f.size(); ++i) {
        EXPECT_TRUE(sink_raw->events.empty());
        feed(f.substr(i, 1));
        g_test_now += 2;
    }
    ASSERT_EQ(sink_raw->events.size(), 1u);
    EXPECT_EQ(sink_raw->events[0], "data 300 " + std::string(200, 'z'));
    ASSERT_EQ(sink_raw->frames.size(), 1u);
    EXPECT_EQ(sink_raw->frames[0], (std::pair<int, long long>{200, 2 * (long long)(f.size() - 1)}));
}

TEST_F(Mux, AFrameThatCameWithTheReplyIsHandledAtOnce)
{
    make();
    start(ok_reply() + wire_frame(2, "first"));
    EXPECT_EQ(sink_raw->events, std::vector<std::string>{"data 2 first"});
}

TEST_F(Mux, FrameLengthBound)
{
    make();
    start(ok_reply());
    // 0xFFFFFF is taken once complete.
    const std::string big(0xFFFFFF - 1, 'b');
    feed(wire_frame(2, big));
    ASSERT_EQ(sink_raw->events.size(), 1u);
    EXPECT_EQ(sink_raw->events[0].size(), std::string("data 2 ").size() + big.size());
    // 0x1000000 disconnects before any payload.
    feed(varint(0x1000000) + varint(2));
    EXPECT_EQ(sink_raw->broken_count, 1);
    EXPECT_EQ(transport_raw->disconnects, 1);
    EXPECT_THROW(mux->send(2, netbuf::from_string("x"), false), mirn::exception);
}

TEST_F(Mux, StrictModeRefusesChannelOne)
{
    make();
    start(ok_reply());
    feed(wire_frame(1, "tls record"));
    EXPECT_EQ(sink_raw->broken_count, 1);
}

TEST_F(Mux, ChannelsAndTheirOpenMessages)
{
    make();
    start(ok_reply());
    transport_raw->sent.clear();
    EXPECT_EQ(mux->open_channel("ECHO", true), 2);
    EXPECT_EQ(mux->open_channel("QELL2", false), 3);
    ASSERT_EQ(transport_raw->sent.size(), 2u);
    // Strict mode: the secure flag goes out as "F".
    netbuf expect;
    mirn_packet<bool>::push(expect, false);
    mirn_packet<std::string>::push(expect, std::string("ECHO"));
    mirn_packet<int64_t>::push(expect, 2);
    mirn_packet<std::string>::push(expect, std::string("open"));
    EXPECT_EQ(transport_raw->sent[0], wire_frame(0, expect.to_string()));
    EXPECT_EQ(transport_raw->sent[0].find('F') != std::string::npos, true);
    mux->send(3, netbuf::from_string(std::string(200, 'q')), false);
    EXPECT_EQ(transport_raw->sent[2], wire_frame(3, std::string(200, 'q')));
    std::string answer;
    mux->ioctl("x", answer);
    EXPECT_EQ(answer, "ok");
}

TEST_F(Mux, InternalModeWithoutAPinFailsAndKeysOutsideTlsDisconnect)
{
    make();
    EXPECT_THROW(start(ok_reply(), mirn::at_ssl_internal), mirn::exception);
    EXPECT_EQ(mux->start_failure().code, mirn::mux_start_failure::no_pinned_cert);
    EXPECT_EQ(mux->start_failure().text, "no relay certificate is pinned for grid [] (id ) and the relay sent none");
    EXPECT_EQ(transport_raw->sent.at(0).find("Connection-Data: 1\r\n"), std::string("MUXV2 / HTTP/1.0\r\n").size());
    EXPECT_EQ(sink_raw->broken_count, 0);
    feed(wire_frame(0, control("connection-keys-cached")));
    EXPECT_EQ(sink_raw->broken_count, 1);
}

TEST_F(Mux, DisconnectTellsTheSinkOnceAndLaterCallsThrow)
{
    make();
    start(ok_reply());
    mux->disconnect();
    mux->disconnect();
    EXPECT_EQ(sink_raw->broken_count, 1);
    EXPECT_EQ(transport_raw->disconnects, 1);
    EXPECT_THROW(mux->last_received(), mirn::exception);
    EXPECT_THROW(mux->no_delay(), mirn::exception);
    feed(wire_frame(2, "late"));
    EXPECT_TRUE(sink_raw->events.empty());
}

// Plaintext passes as its own "records"; the first output is a hello.
class clear_filter : public mirn::SSLFilter {
public:
    netbuf send(const netbuf &plaintext) override { return plaintext; }
    netbuf received(const netbuf &records) override { return records; }
    netbuf take_output() override
    {
        netbuf out;
        if (!hello_taken)
            out = netbuf::from_string("HELLO");
        hello_taken = true;
        return out;
    }
    bool handshake_done() override { return hello_taken; }
    bool hello_taken = false;
};

// Like clear_filter, but numbers every record it seals ("<n>:"), as a TLS
// session numbers its records.
class numbering_filter : public clear_filter {
public:
    netbuf send(const netbuf &plaintext) override
    {
        return netbuf::from_string(std::to_string(++sealed) + ":" + plaintext.to_string());
    }
    int sealed = 0;
};

class MuxInternal : public Mux {
protected:
    // Starts the internal mode on its own thread; the result is what it threw.
    std::future<std::string> start_internal(
        mirn::key_cs_policy policy = {},
        std::function<object<mirn::SSLFilter>()> filter = [] { return object<mirn::SSLFilter>(new clear_filter); })
    {
        make();
        mux->make_ssl_filter = std::move(filter);
        mux->pin_policy = [policy] { return policy; };
        mux->key_poll_ms = 1;
        transport_raw->sent.clear();
        transport_raw->on_request = [this] { mux->received(netbuf::from_string(ok_reply())); };
        return std::async(std::launch::async, [this]() -> std::string {
            try {
                mux->start_and_wait(object<rptTransport>(transport), 5, mirn::at_ssl_internal);
            } catch (const mirn::exception &e) {
                return e.description();
            }
            return "started";
        });
    }
    std::vector<std::string> sent()
    {
        std::lock_guard<std::mutex> l(transport_raw->m);
        return transport_raw->sent;
    }
    bool wait_sent(size_t n)
    {
        std::unique_lock<std::mutex> l(transport_raw->m);
        return transport_raw->cv.wait_for(l, std::chrono::seconds(20), [&] { return transport_raw->sent.size() >= n; });
    }
};

TEST_F(MuxInternal, KeyExchangeInsideTheInnerSession)
{
    auto result = start_internal();
    ASSERT_TRUE(wait_sent(2));
    // "connection-keys" with an empty hash, framed on channel 0 inside channel 1.
    netbuf keys_request;
    mirn_packet<std::string>::push(keys_request, std::string());
    mirn_packet<std::string>::push(keys_request, std::string("connection-keys"));
    EXPECT_EQ(sent()[1], wire_frame(1, wire_frame(0, keys_request.to_string())));
    std::map<std::string, std::string> offered{{"key_hash", "h1"}, {"key_cs", "pinned"}, {"key_../x", "evil"},
                                               {"key_a/b", "evil"}, {"other", "o"}};
    std::string packed_map;
    mirn_packet<std::map<std::string, std::string>>::push(packed_map, offered);
    const std::string keys = control("connection-keys", [&](netbuf &p) {
        mirn_packet<netbuf>::push(p, netbuf::from_string(packed_map));
    });
    feed(wire_frame(1, wire_frame(0, keys) + wire_frame(4, "secret data")));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), "started");
    // Without a certificate in the connection data nothing is pinned.
    EXPECT_EQ(mux->keys(), (std::map<std::string, std::string>{{"key_cs", ""}, {"key_hash", "h1"}, {"other", "o"}}));
    // The relay's keys are saved for the grid, owner-only; unsafe names
    // reach neither the store nor the log.
    ASSERT_NE(mux->grid_def(), nullptr);
    EXPECT_EQ(mux->grid_def()->get_grid_setting("key_hash"), "h1");
    EXPECT_EQ(mux->grid_def()->get_grid_setting("other"), "");
    EXPECT_EQ(sink_raw->events, std::vector<std::string>{"data 4 secret data"});
    // The filter's hello went out as its own channel-1 frame.
    const std::vector<std::string> out = sent();
    EXPECT_NE(std::find(out.begin(), out.end(), wire_frame(1, "HELLO")), out.end());
    // A secure channel's data travels inside channel 1; a plain one does not.
    const int64_t secure = mux->open_channel("ECHO", true);
    mux->send(secure, netbuf::from_string("s"), false);
    mux->send(secure + 1, netbuf::from_string("p"), false);
    EXPECT_EQ(sent().back(), wire_frame(secure + 1, "p"));
    EXPECT_EQ(sent()[sent().size() - 2], wire_frame(1, wire_frame(secure, "s")));
    // Keys outside the inner session end the connection.
    feed(wire_frame(0, control("connection-keys-cached")));
    EXPECT_EQ(sink_raw->broken_count, 1);
}

// Two threads sending on secure channels: the records reach the transport in
// the order they were sealed, or the relay could not open them. The first
// sender is held inside the transport until the second one's record arrives
// there or a moment passes; the second must not overtake it meanwhile.
TEST_F(MuxInternal, ConcurrentSecureSendsReachTheTransportInSealOrder)
{
    numbering_filter *filter = new numbering_filter;
    object<mirn::SSLFilter> held_filter(filter);
    auto result = start_internal({}, [held_filter] { return held_filter; });
    ASSERT_TRUE(wait_sent(2));
    std::string no_keys;
    mirn_packet<std::map<std::string, std::string>>::push(no_keys, std::map<std::string, std::string>{});
    feed(wire_frame(1, wire_frame(0, control("connection-keys", [&](netbuf &p) {
                                         mirn_packet<netbuf>::push(p, netbuf::from_string(no_keys));
                                     }))));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    ASSERT_EQ(result.get(), "started");
    const int64_t secure = mux->open_channel("ECHO", true);
    const size_t before = sent().size();
    const int sealed_before = filter->sealed;

    std::promise<void> first_inside;
    std::atomic<bool> held{false};
    transport_raw->before_send = [&](const std::string &data) {
        if (data.find(wire_frame(secure, "first")) == std::string::npos || held.exchange(true))
            return;
        first_inside.set_value();
        std::unique_lock<std::mutex> l(transport_raw->m);
        transport_raw->cv.wait_for(l, std::chrono::milliseconds(300),
                                   [&] { return transport_raw->sent.size() > before; });
    };
    std::thread first([&] { mux->send(secure, netbuf::from_string("first"), false); });
    ASSERT_EQ(first_inside.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::thread second([&] { mux->send(secure, netbuf::from_string("second"), false); });
    first.join();
    second.join();
    transport_raw->before_send = nullptr;

    // Sealed as records n+1 and n+2 (the first sender sealed before the
    // second started), and queued in that order.
    const std::vector<std::string> out = sent();
    ASSERT_EQ(out.size(), before + 2);
    EXPECT_EQ(out[before], wire_frame(1, std::to_string(sealed_before + 1) + ":" + wire_frame(secure, "first")));
    EXPECT_EQ(out[before + 1], wire_frame(1, std::to_string(sealed_before + 2) + ":" + wire_frame(secure, "second")));
}

// The relay's connection keys are secrets: log lines name them, never show
// their values. A store that cannot be written costs the next connection
// the saved keys, not this one its start.
TEST_F(MuxInternal, KeyValuesStayOutOfTheLogAndAnUnwritableStoreKeepsTheStart)
{
    for (bool writable : {true, false}) {
        SCOPED_TRACE(writable);
        // HOME below a regular file: no folder of the store can be made.
        const std::string blocker = home + "/blocker";
        { std::ofstream(blocker) << "x"; }
        setenv("HOME", writable ? home.c_str() : (blocker + "/home").c_str(), 1);
        mirn::key_cs_policy policy;
        policy.upgrade = !writable; // the upgrade names each key it takes
        relay_test::log_capture log;
        auto result = start_internal(policy);
        ASSERT_TRUE(wait_sent(2));
        const std::map<std::string, std::string> offered{
            {"key_hash", "hash-value-in-clear"}, {"key_session", "session-value-in-clear"},
            {"key_../x", "unsafe-value-in-clear"}, {"other", "other-value-in-clear"}};
        std::string packed_map;
        mirn_packet<std::map<std::string, std::string>>::push(packed_map, offered);
        feed(wire_frame(1, wire_frame(0, control("connection-keys", [&](netbuf &p) {
                                             mirn_packet<netbuf>::push(p, netbuf::from_string(packed_map));
                                         }))));
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(result.get(), "started");
        EXPECT_EQ(mux->keys()["key_session"], "session-value-in-clear");
        ASSERT_NE(mux->grid_def(), nullptr);
        EXPECT_EQ(mux->grid_def()->get_grid_setting("key_session"), writable ? "session-value-in-clear" : "");
        EXPECT_TRUE(log.has(writable ? "saving key [key_session]" : "cannot save key [key_session]"));
        if (!writable) {
            EXPECT_TRUE(log.has("using server provided connection key [key_session]"));
        }
        EXPECT_TRUE(log.has("ignoring connection key with an unsafe name"));
        for (const std::string &line : log.taken())
            EXPECT_EQ(line.find("-value-in-clear"), std::string::npos) << line;
        mux->disconnect();
        mux = object<mirn::rptMux>();
    }
}

TEST_F(MuxInternal, PinnedClientAnnouncesItsCertificateFirst)
{
    ASSERT_TRUE(ssl_test::pki::ec().ok());
    const std::string pin = ssl_test::pki::ec().cert("selfsigned");
    std::string packed;
    mirn_packet<std::map<std::string, std::string>>::push(packed,
                                                          std::map<std::string, std::string>{{"key_cs", pin}});
    const std::string data = xstd::encode_base64(packed.data(), packed.size()).to_string();
    make();
    mirn::key_cs_policy upgrade;
    upgrade.upgrade = true;
    mux->pin_policy = [upgrade] { return upgrade; };
    mux->key_poll_ms = 1;
    transport_raw->on_request = [&] { feed(ok_reply("Connection-Data: " + data + "\r\n")); };
    auto result = std::async(std::launch::async, [this]() -> std::string {
        try {
            mux->start_and_wait(object<rptTransport>(transport), 5, mirn::at_ssl_internal);
        } catch (const mirn::exception &e) {
            return e.description();
        }
        return "started";
    });
    ASSERT_TRUE(wait_sent(3));
    // "key-cs-id" raw on channel 0, then the inner client hello on channel 1.
    const std::string id = mirn::rptMux_get_key_cs_id(pin);
    EXPECT_EQ(sent()[1], wire_frame(0, control("key-cs-id", [&](netbuf &p) { mirn_packet<std::string>::push(p, id); })));
    const std::string hello = sent()[2];
    size_t at = 0;
    while (at < hello.size() && (hello[at] & 0x80))
        ++at; // the length's varint
    EXPECT_EQ(hello.substr(at + 1, 2), "\x01\x16"); // channel 1, a handshake record
    EXPECT_EQ(mux->keys().at("key_cs"), pin);
    mux->disconnect();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(result.get(), ":Error in 'start_and_wait'");
}

TEST_F(MuxInternal, KeyExchangeLimits)
{
    // Silence from the relay for 15 s, or 120 s in all, ends the start.
    struct row {
        const char *name;
        bool keep_fresh;
        int64_t advance;
        const char *why;
    } rows[] = {{"15 s of silence", false, 15001, "no answer to the key exchange within 15 s"},
                {"120 s in all", true, 120001, "the relay's key exchange did not finish within 120 s"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        g_test_now = 1000;
        transport_raw->last = 1000;
        auto result = start_internal();
        ASSERT_TRUE(wait_sent(3)); // request, keys, at least one ping-stealth
        EXPECT_EQ(sent()[2], wire_frame(0, control("ping-stealth")));
        EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        if (r.keep_fresh)
            transport_raw->last = 1000 + r.advance;
        g_test_now = 1000 + r.advance;
        ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        EXPECT_EQ(result.get(), ":Error in 'start_and_wait'");
        EXPECT_EQ(mux->start_failure().code, mirn::mux_start_failure::key_timeout);
        EXPECT_EQ(mux->start_failure().text, r.why);
        mux->disconnect();
    }
}

} // namespace
