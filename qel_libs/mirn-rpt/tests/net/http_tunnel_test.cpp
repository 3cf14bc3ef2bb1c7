// The HTTP tunnel against a scripted echo relay in this process: request
// bytes, POST lengths, a buffer cut over two POSTs, bytes beyond a GET's
// length, and the ways the tunnel ends.
#include "http_peer_support.h"
#include "net_test_support.h"
#include "ssl_test_support.h"
#include "../support/test_helpers.h"

#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/net/http_tunnel.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

namespace {

using mirn::refc_obj;
using ssl_test::recording_sink;

using net_test::released_flag;

using mirn_test::pattern;

// An echo relay: POST bodies come back in the bodies of the GETs.
struct echo_relay {
    enum fault { none, zero_length, post_answered_early, get_closed_mid_body };
    long long get_length = 1000;
    fault knob = none;
    std::string beyond; // written after every GET body

    std::mutex m;
    std::condition_variable cv;
    std::string pending;
    std::vector<std::string> requests;
    std::vector<long long> post_lengths;
    bool stopping = false;

    void record(const std::string &h)
    {
        std::lock_guard<std::mutex> lock(m);
        requests.push_back(h);
    }
    void stop()
    {
        std::lock_guard<std::mutex> lock(m);
        stopping = true;
        cv.notify_all();
    }

    void serve(http_peer::conn &c)
    {
        const std::string h = c.read_header();
        if (h.empty())
            return;
        record(h);
        if (h.rfind("GET ", 0) == 0)
            serve_get(c);
        else if (h.rfind("POST ", 0) == 0)
            serve_post(c, std::stoll(http_peer::field(h, "Content-Length")));
    }
    void serve_get(http_peer::conn &c)
    {
        const long long length = knob == zero_length ? 0 : get_length;
        c.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(length) + "\r\n\r\n");
        long long left = length;
        while (left > 0) {
            std::string piece;
            {
                std::unique_lock<std::mutex> lock(m);
                if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return stopping || !pending.empty(); }) ||
                    stopping)
                    return;
                piece = pending.substr(0, size_t(left));
                pending.erase(0, piece.size());
            }
            if (knob == get_closed_mid_body)
                return c.write(piece.substr(0, piece.size() / 2)), void();
            left -= static_cast<long long>(piece.size());
            if (left == 0)
                piece += beyond;
            if (!c.write(piece))
                return;
        }
        c.closed_by_peer();
    }
    void serve_post(http_peer::conn &c, long long length)
    {
        {
            std::lock_guard<std::mutex> lock(m);
            post_lengths.push_back(length);
        }
        long long left = length;
        while (left > 0) {
            if (knob == post_answered_early && left < length)
                break;
            if (c.in.empty() && !c.fill())
                return;
            const std::string piece = c.in.substr(0, size_t(std::min<long long>(left, c.in.size())));
            c.in.erase(0, piece.size());
            left -= static_cast<long long>(piece.size());
            std::lock_guard<std::mutex> lock(m);
            pending += piece;
            cv.notify_all();
        }
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        c.closed_by_peer();
    }
};

class HttpTunnel : public net_test::counted {
protected:
    void SetUp() override
    {
        net_test::library();
        counted::SetUp();
    }
    refc_obj<recording_sink> open(http_peer::server &relay, recording_sink *fresh = nullptr)
    {
        refc_obj<recording_sink> sink(fresh ? fresh : new recording_sink);
        mirn::syscert_ctx anchors;
        mirn::httpt_netmt(mirn::qexecutor(mirn::scheduler_pool()), 5000, refc_obj<mirn::i_netmt_connect_sink>(sink.get()),
                          relay.address(), relay.address(), false, anchors, {}, {});
        return sink;
    }
    static void close(const refc_obj<recording_sink> &sink)
    {
        if (auto t = sink->current()) {
            t->disconnect();
            EXPECT_TRUE(sink->wait_error());
        }
    }
};

TEST(HttpTunnelRequest, TargetHostAndConnectAddressFollowTheRelayAndProxy)
{
    struct request_case {
        const char *relay_host;
        int relay_port; // as the entry stores it: 0 for 80
        bool via_proxy;
        const char *target, *host_field;
        int connect_port;
    };
    const request_case cases[] = {
        {"relay", 0, false, "/webaccess/69643d3132", "relay", 80},
        {"relay", 7615, false, "/webaccess/69643d3132", "relay:7615", 7615},
        {"relay", 0, true, "http://relay/webaccess/69643d3132", "relay", 8080},
        {"relay", 7615, true, "http://relay:7615/webaccess/69643d3132", "relay:7615", 8080},
    };
    for (const request_case &rc : cases) {
        SCOPED_TRACE(rc.target);
        mirn::c_http_getpost_context c;
        c.request = xstd::get_http_request("GET", "", 1, 1);
        c.request.set_field("User-Agent", "Qel");
        c.request.set_field("Connection", "keep-alive");
        c.via_proxy = rc.via_proxy;
        c.server_host = rc.relay_host;
        c.server_port = rc.relay_port;
        c.tunnel_id = "12";
        if (rc.via_proxy) {
            c.host = "proxy";
            c.port = 8080;
        }
        mirn::httpt_prepare_request(c);
        EXPECT_EQ(c.host, rc.via_proxy ? "proxy" : rc.relay_host);
        EXPECT_EQ(c.port, rc.connect_port);
        mirn::netbuf wire;
        c.request.pop(wire);
        EXPECT_EQ(wire.to_string(), std::string("GET ") + rc.target + " HTTP/1.1\r\nConnection: keep-alive\r\nHost: " +
                                        rc.host_field + "\r\nUser-Agent: Qel\r\n\r\n");
    }
    // A load-balancer number travels as a cookie, in field order.
    mirn::c_http_getpost_context c;
    c.request = xstd::get_http_request("POST", "", 1, 1);
    for (const char *f : {"User-Agent", "Content-Type", "Cache-Control", "Content-Length", "Connection"})
        c.request.set_field(f, "v");
    c.server_host = "relay";
    c.tunnel_id = "12";
    c.lb = 3;
    mirn::httpt_prepare_request(c);
    mirn::netbuf wire;
    c.request.pop(wire);
    EXPECT_EQ(wire.to_string(), "POST /webaccess/69643d3132 HTTP/1.1\r\nCache-Control: v\r\nConnection: v\r\n"
                                "Content-Length: v\r\nContent-Type: v\r\nCookie: CPLBF=3\r\nHost: relay\r\n"
                                "User-Agent: v\r\n\r\n");
}

TEST(HttpTunnelRequest, TunnelIdentifiersAreTwoDecimalsAndFresh)
{
    const std::string a = mirn::make_httpt_tunnel_id(), b = mirn::make_httpt_tunnel_id();
    EXPECT_NE(a, b);
    for (const std::string &id : {a, b}) {
        EXPECT_GE(id.size(), 2u);
        EXPECT_LE(id.size(), 40u);
        EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
    }
}

TEST_F(HttpTunnel, EchoCrossesGetsAndPostsAndCutBuffersCompleteAfterBothParts)
{
    echo_relay logic;
    logic.get_length = 1000;
    logic.beyond = "JUNK";
    http_peer::server relay([&](http_peer::conn &c, int) { logic.serve(c); });
    auto sink = open(relay);
    ASSERT_TRUE(sink->wait_outcome());
    ASSERT_EQ(sink->connects, 1) << sink->failure;
    std::atomic<int> released{0};
    const std::string data = pattern(3000);
    mirn::netbuf b = mirn::netbuf::from_string(data);
    mirn::netmt_packet_handled token = released_flag(&released);
    sink->current()->send(b, token);
    ASSERT_TRUE(sink->wait_bytes(3000));
    EXPECT_EQ(sink->received_text(), data);
    EXPECT_TRUE(net_test::eventually([&] { return released == 1; }));
    {
        std::lock_guard<std::mutex> lock(logic.m);
        ASSERT_GE(logic.post_lengths.size(), 3u);
        for (long long l : logic.post_lengths)
            EXPECT_EQ(l, 1000);
        const std::string &get = logic.requests[0];
        const std::string id_path = get.substr(4, get.find(' ', 4) - 4);
        EXPECT_EQ(id_path.rfind("/webaccess/69643d", 0), 0u) << get;
        EXPECT_EQ(get, "GET " + id_path + " HTTP/1.1\r\nConnection: keep-alive\r\nHost: " + relay.address() +
                           "\r\nUser-Agent: Qel\r\n\r\n");
        for (const std::string &r : logic.requests) {
            EXPECT_NE(r.find(" " + id_path + " "), std::string::npos) << "one tunnel id for all: " << r;
            if (r.rfind("POST", 0) == 0) {
                EXPECT_EQ(r, "POST " + id_path + " HTTP/1.1\r\nCache-Control: private,max-age=0\r\n"
                                 "Connection: keep-alive\r\nContent-Length: 1000\r\n"
                                 "Content-Type: application/octet-stream\r\nHost: " + relay.address() +
                                 "\r\nUser-Agent: Qel\r\n\r\n");
            }
        }
    }
    close(sink);
    EXPECT_EQ(sink->error_text, "disconnect");
    logic.stop();
}

TEST_F(HttpTunnel, LargeFirstLengthGivesEveryPostItsOwnRandomLength)
{
    echo_relay logic;
    logic.get_length = 5000000;
    http_peer::server relay([&](http_peer::conn &c, int) { logic.serve(c); });
    auto sink = open(relay);
    ASSERT_TRUE(sink->wait_outcome());
    ASSERT_EQ(sink->connects, 1) << sink->failure;
    const std::string data = pattern(1200000, 7);
    mirn::netbuf b = mirn::netbuf::from_string(data);
    sink->current()->send(b);
    ASSERT_TRUE(sink->wait_bytes(data.size(), 20000));
    EXPECT_TRUE(sink->received_text() == data);
    {
        std::lock_guard<std::mutex> lock(logic.m);
        ASSERT_GE(logic.post_lengths.size(), 2u);
        for (long long l : logic.post_lengths) {
            EXPECT_GE(l, 500000);
            EXPECT_LE(l, 999999);
        }
    }
    close(sink);
    logic.stop();
}

// Bytes sent from the connected callback itself, before the tunnel has
// even started its first POST connection, wait for it and go out in its
// body, in order.
TEST_F(HttpTunnel, SendsBeforeTheFirstPostWaitForIt)
{
    struct early_sender : recording_sink {
        std::string early;
        void connected(const refc_obj<mirn::i_netmt_transport> &transport,
                       refc_obj<mirn::i_netmt_sink> &sink_out) override
        {
            recording_sink::connected(transport, sink_out);
            for (size_t at = 0; at < early.size(); at += 500) {
                mirn::netbuf b = mirn::netbuf::from_string(early.substr(at, 500));
                transport->send(b);
            }
        }
    };
    echo_relay logic;
    logic.get_length = 1000;
    http_peer::server relay([&](http_peer::conn &c, int) { logic.serve(c); });
    auto *sender = new early_sender;
    sender->early = pattern(2500, 3);
    auto sink = open(relay, sender);
    ASSERT_TRUE(sink->wait_outcome());
    ASSERT_EQ(sink->connects, 1) << sink->failure;
    ASSERT_TRUE(sink->wait_bytes(2500));
    EXPECT_EQ(sink->received_text(), pattern(2500, 3));
    {
        std::lock_guard<std::mutex> lock(logic.m);
        EXPECT_GE(logic.post_lengths.size(), 3u);
    }
    close(sink);
    logic.stop();
}

TEST_F(HttpTunnel, FailuresEndTheTunnelWithTheirTexts)
{
    struct failure_case {
        echo_relay::fault knob;
        bool at_connect;
        const char *text_prefix;
    };
    const failure_case cases[] = {
        {echo_relay::zero_length, true, "httpt_finish_connect"},
        {echo_relay::post_answered_early, false,
         "HTTP POST sender broke before all data was sent: HTTP POST sender broken: response received"},
        {echo_relay::get_closed_mid_body, false, "HTTP GET receiver broken: "},
    };
    for (const failure_case &fc : cases) {
        SCOPED_TRACE(fc.text_prefix);
        echo_relay logic;
        logic.knob = fc.knob;
        http_peer::server relay([&](http_peer::conn &c, int) { logic.serve(c); });
        auto sink = open(relay);
        ASSERT_TRUE(sink->wait_outcome());
        if (fc.at_connect) {
            EXPECT_EQ(sink->failures, 1);
            EXPECT_EQ(sink->failure, fc.text_prefix);
            continue;
        }
        ASSERT_EQ(sink->connects, 1) << sink->failure;
        mirn::netbuf b = mirn::netbuf::from_string(pattern(600));
        sink->current()->send(b);
        ASSERT_TRUE(sink->wait_error());
        EXPECT_EQ(sink->error_text.rfind(fc.text_prefix, 0), 0u) << sink->error_text;
        logic.stop();
    }
}

TEST_F(HttpTunnel, IoctlIsRefusedAndDisconnectClosesBothConnections)
{
    echo_relay logic;
    std::atomic<int> closed{0};
    http_peer::server relay([&](http_peer::conn &c, int) {
        const std::string h = c.read_header();
        logic.record(h);
        c.write(h.rfind("GET", 0) == 0
                    ? "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 5000\r\n\r\n"
                    : "");
        if (c.closed_by_peer())
            ++closed;
    });
    auto sink = open(relay);
    ASSERT_TRUE(sink->wait_outcome());
    ASSERT_EQ(sink->connects, 1) << sink->failure;
    ASSERT_TRUE(net_test::eventually([&] { return relay.accepted() == 2; }));
    std::string answer;
    try {
        sink->current()->ioctl("anything", answer);
        ADD_FAILURE() << "ioctl answered";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), "ioctl");
    }
    close(sink);
    EXPECT_TRUE(net_test::eventually([&] { return closed == 2; }));
}

} // namespace
