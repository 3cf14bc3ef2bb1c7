// WebSocket frames as byte tables: the headers we write, the frames we read,
// and what the reader refuses.
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/net/websocket_frame.h>
#include <mirn-rpt/net/wstun.h>

#include <gtest/gtest.h>

#include "../support/test_helpers.h"

#include <cstring>
#include <string>

namespace {

std::string hex(const std::string &bytes)
{
    static const char *digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

using mirn_test::unhex;

TEST(WebsocketFrame, SendsGetTheShortestHeaderInFrontOfThePayload)
{
    struct header_case {
        int size;
        const char *header;
    };
    const header_case cases[] = {
        {0, "8200"}, {125, "827d"}, {126, "827e007e"}, {65535, "827effff"}, {65536, "827f0000000000010000"},
    };
    for (const header_case &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string payload(size_t(c.size), 'p');
        mirn::netbuf data = mirn::netbuf::from_string(payload), out;
        mirn::websocket_binary_frames(out, data);
        const std::string wire = out.to_string();
        EXPECT_EQ(hex(wire.substr(0, wire.size() - payload.size())), c.header);
        EXPECT_EQ(wire.substr(wire.size() - payload.size()), payload);
    }
}

TEST(WebsocketFrame, SendsAboveOneMebibyteAreWholeBinaryFrames)
{
    const int mib = 1048576;
    std::string payload(size_t(2 * mib + 1), '\0');
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = char(i * 7);
    mirn::netbuf data = mirn::netbuf::from_string(payload), out;
    mirn::websocket_binary_frames(out, data);
    ASSERT_EQ(out.size(), 2 * (10 + mib) + 2 + 1);
    std::string joined;
    int frames = 0;
    for (;;) {
        mirn::websocket_frame_header_13 h;
        mirn::netbuf p;
        if (!mirn::parse_websocket_frame(h, p, out, uint64_t(mib)))
            break;
        ++frames;
        EXPECT_EQ(h.fin, 1);
        EXPECT_EQ(h.opcode, 2);
        EXPECT_FALSE(h.masking_key);
        joined += p.to_string();
    }
    EXPECT_EQ(frames, 3);
    EXPECT_TRUE(joined == payload);
    EXPECT_TRUE(out.empty());
}

TEST(WebsocketFrame, HeaderWithKeyRoundTripsAndMaskingIsAnInvolution)
{
    mirn::websocket_frame_header_13 h;
    h.opcode = 9;
    h.payload_length = 3;
    const std::string key_bytes = unhex("01020304");
    uint32_t key = 0;
    std::memcpy(&key, key_bytes.data(), 4);
    h.masking_key = key;
    ASSERT_EQ(h.size_in_bytes(), 6);
    char buf[6];
    char *p = buf;
    h.dump(p);
    EXPECT_EQ(p, buf + 6);
    EXPECT_EQ(hex(std::string(buf, 6)), "898301020304");
    mirn::netbuf masked, plain, empty;
    mirn::websocket_frame_header_13::apply_masking_key(masked, mirn::netbuf::from_string("abcde"), key);
    EXPECT_EQ(hex(masked.to_string()), "6060606064");
    mirn::websocket_frame_header_13::apply_masking_key(plain, masked, key);
    EXPECT_EQ(plain.to_string(), "abcde");
    mirn::websocket_frame_header_13::apply_masking_key(empty, mirn::netbuf(), key);
    EXPECT_TRUE(empty.empty());
}

TEST(WebsocketFrame, ReaderTakesWholeFramesMaskedOrNot)
{
    struct read_case {
        const char *wire;      // hex
        int opcode, fin;
        const char *payload;   // text
    };
    const read_case cases[] = {
        {"8203616263", 2, 1, "abc"},
        {"8283010203046060" "60", 2, 1, "abc"}, // masked, the key in wire order
        {"0203616263", 2, 0, "abc"},
        {"8a00", 10, 1, ""},
        {"827e0003616263", 2, 1, "abc"},            // a longer length form than needed
        {"827f0000000000000003616263", 2, 1, "abc"},
    };
    for (const read_case &c : cases) {
        SCOPED_TRACE(c.wire);
        const std::string wire = unhex(c.wire);
        // Every proper prefix waits and takes nothing.
        for (size_t n = 0; n < wire.size(); ++n) {
            mirn::netbuf in = mirn::netbuf::from_string(wire.substr(0, n)), out;
            mirn::websocket_frame_header_13 h;
            EXPECT_FALSE(mirn::parse_websocket_frame(h, out, in, 1 << 20));
            EXPECT_EQ(in.size(), int(n));
        }
        mirn::netbuf in = mirn::netbuf::from_string(wire + "NEXT"), out;
        mirn::websocket_frame_header_13 h;
        ASSERT_TRUE(mirn::parse_websocket_frame(h, out, in, 1 << 20));
        EXPECT_EQ(h.opcode, c.opcode);
        EXPECT_EQ(h.fin, c.fin);
        EXPECT_EQ(out.to_string(), c.payload);
        EXPECT_EQ(in.to_string(), "NEXT");
    }
}

TEST(WebsocketFrame, ReaderRefusesViolationsAsSoonAsTheHeaderIsComplete)
{
    const char *cases[] = {
        "83", "8700", "8b00", "8f00",   // reserved opcodes
        "0900",                         // a fragmented control frame
        "897e0002",                     // a control frame with an extended length
        "827f0000000000100001",         // 1048577 bytes announced, no payload yet
    };
    for (const char *c : cases) {
        SCOPED_TRACE(c);
        mirn::netbuf in = mirn::netbuf::from_string(unhex(std::string(c) + (std::string(c).size() == 2 ? "00" : ""))),
                     out;
        mirn::websocket_frame_header_13 h;
        try {
            mirn::parse_websocket_frame(h, out, in, 1048576);
            ADD_FAILURE() << "accepted";
        } catch (const mirn::exception &e) {
            EXPECT_EQ(e.description(), "parse_websocket_frame");
        }
    }
}

TEST(WebsocketFrame, AcceptValueIsTheOneOfTheProtocolsExample)
{
    EXPECT_EQ(mirn::websocket_accept_value("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WstunRequest, HostAndOriginCarryOnlyPortsOtherThanTheSchemesDefault)
{
    struct request_case {
        const char *relay;
        bool secure;
        const char *host, *origin;
        int port;
    };
    const request_case cases[] = {
        {"relay", false, "relay", "http://relay", 80},
        {"relay:80", false, "relay", "http://relay", 80},
        {"relay:8080", false, "relay:8080", "http://relay:8080", 8080},
        {"relay:443", true, "relay", "https://relay", 443},
        {"relay", true, "relay", "https://relay", 443},
        {"relay:8443", true, "relay:8443", "https://relay:8443", 8443},
    };
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.relay);
        std::string host;
        int port = 0;
        const xstd::http r = mirn::wstun_upgrade_request(c.relay, c.secure, &host, &port);
        EXPECT_EQ(host, "relay");
        EXPECT_EQ(port, c.port);
        const std::string key = r.get_field("Sec-WebSocket-Key");
        EXPECT_EQ(key.size(), 24u);
        mirn::netbuf wire;
        r.pop(wire);
        EXPECT_EQ(wire.to_string(), std::string("GET /webaccess/wstun HTTP/1.1\r\nConnection: Upgrade\r\nHost: ") +
                                        c.host + "\r\nOrigin: " + c.origin + "\r\nSec-WebSocket-Key: " + key +
                                        "\r\nSec-WebSocket-Version: 13\r\nUpgrade: websocket\r\nUser-Agent: Qel\r\n\r\n");
    }
    EXPECT_NE(mirn::wstun_upgrade_request("relay", false).get_field("Sec-WebSocket-Key"),
              mirn::wstun_upgrade_request("relay", false).get_field("Sec-WebSocket-Key"));
}

} // namespace
