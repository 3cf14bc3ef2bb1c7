// The WebSocket tunnel against a scripted relay in this process: the
// accept check, frames in both directions, and the protocol errors that end
// it.
#include "http_peer_support.h"
#include "net_test_support.h"
#include "ssl_test_support.h"
#include "../support/test_helpers.h"

#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/net/wstun.h>

#include <gtest/gtest.h>

namespace {

using mirn::refc_obj;
using ssl_test::recording_sink;

using mirn_test::unhex;

std::string switching(const std::string &request, const std::string &accept_line = "",
                      const std::string &upgrade = "websocket", const std::string &connection = "Upgrade")
{
    const std::string accept = accept_line.empty()
                                   ? "Sec-WebSocket-Accept: " +
                                         mirn::websocket_accept_value(http_peer::field(request, "Sec-WebSocket-Key")) +
                                         "\r\n"
                                   : accept_line;
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + upgrade + "\r\nConnection: " + connection + "\r\n" +
           accept + "\r\n";
}

class Wstun : public net_test::counted {
protected:
    void SetUp() override
    {
        net_test::library();
        counted::SetUp();
    }
    refc_obj<recording_sink> open(http_peer::server &relay)
    {
        refc_obj<recording_sink> sink(new recording_sink);
        mirn::syscert_ctx anchors;
        mirn::wstun_netmt(mirn::qexecutor(mirn::scheduler_pool()), 5000,
                          refc_obj<mirn::i_netmt_connect_sink>(sink.get()), relay.address(), false, anchors, {}, {});
        return sink;
    }
};

TEST_F(Wstun, TheAnswerMustUpgradeToWebsocketWithTheRightAcceptValue)
{
    struct answer_case {
        const char *name;
        std::function<std::string(const std::string &)> answer;
        const char *failure; // "" for a pass
    };
    const answer_case cases[] = {
        {"blanks around the value",
         [](const std::string &r) {
             return switching(r, "Sec-WebSocket-Accept:   " +
                                     mirn::websocket_accept_value(http_peer::field(r, "Sec-WebSocket-Key")) + "  \r\n");
         },
         ""},
        {"letter case and a list", [](const std::string &r) { return switching(r, "", "WebSocket", "keep-alive, Upgrade"); },
         ""},
        {"wrong value", [](const std::string &r) { return switching(r, "Sec-WebSocket-Accept: AAAA\r\n"); },
         "wstun_finish_connect"},
        {"no accept field", [](const std::string &r) { return switching(r, "X: y\r\n"); }, "wstun_finish_connect"},
        {"another protocol", [](const std::string &r) { return switching(r, "", "h2c"); }, "wstun_finish_connect"},
        {"no upgrade in Connection", [](const std::string &r) { return switching(r, "", "websocket", "keep-alive"); },
         "wstun_finish_connect"},
        {"200 for 101", [](const std::string &) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"); },
         "received"},
    };
    for (const answer_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> closed{false};
        std::string request;
        http_peer::server relay([&](http_peer::conn &conn, int) {
            request = conn.read_header();
            conn.write(c.answer(request));
            closed = conn.closed_by_peer();
        });
        auto sink = open(relay);
        ASSERT_TRUE(sink->wait_outcome());
        if (*c.failure) {
            EXPECT_EQ(sink->failures, 1);
            EXPECT_EQ(sink->failure, c.failure);
            EXPECT_TRUE(net_test::eventually([&] { return closed.load(); })) << "a failed handshake closes";
        } else {
            ASSERT_EQ(sink->connects, 1) << sink->failure;
            sink->current()->disconnect();
            EXPECT_TRUE(sink->wait_error());
        }
    }
}

TEST_F(Wstun, FramesTravelBothWaysAndPingsAreAnswered)
{
    std::string seen;
    std::atomic<bool> done{false};
    http_peer::server relay([&](http_peer::conn &conn, int) {
        conn.write(switching(conn.read_header()));
        // Our sends: unmasked binary frames.
        seen = conn.read_exact(2 + 125);
        conn.write(unhex("8903616263") + unhex("8a0178")); // a ping, then a pong to ignore
        seen += conn.read_exact(5);
        const std::string frames = unhex("8202") + "AB" +                  // plain
                                   unhex("8282" "01020304") + "\x43\x46" + // masked "BD"
                                   unhex("0201") + "E" + unhex("0001") + "F" + unhex("8001") + "G" + // fragments
                                   unhex("8203") + "HIJ";
        // Split at every third byte, so frames straddle receptions.
        for (size_t at = 0; at < frames.size(); at += 3) {
            conn.write(frames.substr(at, 3));
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // separate TCP segments
        }
        conn.write(unhex("8201") + "K" + unhex("8201") + "L"); // two in one reception
        done = conn.closed_by_peer();
    });
    auto sink = open(relay);
    ASSERT_TRUE(sink->wait_outcome());
    ASSERT_EQ(sink->connects, 1) << sink->failure;
    mirn::netbuf b = mirn::netbuf::from_string(std::string(125, 'z'));
    sink->current()->send(b);
    ASSERT_TRUE(sink->wait_bytes(12));
    EXPECT_EQ(sink->received_text(), "ABBDEFGHIJKL");
    EXPECT_EQ(seen, unhex("827d") + std::string(125, 'z') + unhex("8a03616263"));
    sink->current()->disconnect();
    EXPECT_TRUE(sink->wait_error());
    EXPECT_TRUE(net_test::eventually([&] { return done.load(); }));
}

TEST_F(Wstun, ProtocolErrorsReachTheSinkOnceAndCloseTheConnection)
{
    struct error_case {
        const char *name;
        std::string bytes;
        const char *text;
    };
    const std::string mib_fragment = unhex("027f0000000000100000") + std::string(1048576, 'f') + unhex("8001") + "g";
    const error_case cases[] = {
        {"close", unhex("8800"), "received"},
        {"text", unhex("8103") + "abc", "received"},
        {"reserved bit", unhex("c203") + "abc", "received"},
        {"continuation without a start", unhex("8001") + "a", "received"},
        {"a new message inside a fragmented one", unhex("0201") + "a" + unhex("8201") + "b", "received"},
        {"fragments above 1 MiB", mib_fragment, "received"},
        {"reserved opcode", unhex("8300"), "parse_websocket_frame"},
        {"fragmented control frame", unhex("0900"), "parse_websocket_frame"},
        {"1048577 bytes announced", unhex("827f0000000000100001"), "parse_websocket_frame"},
    };
    for (const error_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> closed{false};
        http_peer::server relay([&](http_peer::conn &conn, int) {
            conn.write(switching(conn.read_header()));
            conn.write(c.bytes);
            closed = conn.closed_by_peer();
        });
        auto sink = open(relay);
        ASSERT_TRUE(sink->wait_outcome());
        ASSERT_EQ(sink->connects, 1) << sink->failure;
        ASSERT_TRUE(sink->wait_error());
        EXPECT_EQ(sink->error_text, c.text);
        EXPECT_EQ(sink->errors, 1);
        EXPECT_EQ(sink->received_text(), "");
        EXPECT_TRUE(net_test::eventually([&] { return closed.load(); }));
    }
}

} // namespace
