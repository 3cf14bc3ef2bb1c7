#include <qel_light/plugins/port_forward/pf_packets.h>

#include <mirn-rpt/core/exception.h>

#include <gtest/gtest.h>

#include <string>

namespace pf_packets_test {

using namespace plugin_port_forward;
using mirn::netbuf;

std::string bytes(const netbuf &b) { return b.to_string(); }

TEST(PortForwardPackets, BuiltAsTheirByteTables)
{
    netbuf data = netbuf::from_string("ab");
    qeljson::element rule;
    rule["url"].make_string() = "ssh://localhost";
    const std::pair<netbuf, std::string> cases[] = {
        {make_use_acks(), std::string("use_acks\x08\x01", 10)},
        {make_ready(true, false, true), std::string("TFTready\x05\x01", 10)},
        {make_connect(22, "localhost", 3), std::string("\x16\x01localhost\x09\x01\x03\x01" "connect\x07\x01", 24)},
        {make_relay(data, 5), std::string("ab\x05\x01r\x01\x01", 7)},
        {make_ack(3, 4), std::string("\x03\x01\x04\x01" "a\x01\x01", 7)},
        {make_close(7, "gone"), std::string("gone\x04\x01\x07\x01" "close\x05\x01", 15)},
        {make_close(7, ""), std::string("\x07\x01" "close\x05\x01", 9)},
        {make_connect(-1, "", 0), std::string("\x01\x81\x00\x00" "connect\x07\x01", 13)},
    };
    for (const auto &[packet, expected] : cases)
        EXPECT_EQ(bytes(packet), expected);
    // "start" carries the packed rule below its sub-command.
    netbuf start = make_start_rule(rule);
    const std::string s = bytes(start);
    EXPECT_EQ(s.substr(s.size() - 13), std::string("rule\x04\x01start\x05\x01", 13));
}

TEST(PortForwardPackets, DecodedFieldByField)
{
    netbuf data = netbuf::from_string("payload");
    netbuf r = make_relay(data, 9);
    pf_packet p = decode(r);
    EXPECT_EQ(p.command, "r");
    EXPECT_EQ(p.id, 9u);
    EXPECT_EQ(p.data.to_string(), "payload");

    netbuf c = make_connect(3389, "10.0.0.1", 12);
    p = decode(c);
    EXPECT_EQ(p.command, "connect");
    EXPECT_EQ(p.id, 12u);
    EXPECT_EQ(p.text, "10.0.0.1");
    EXPECT_EQ(p.port, 3389);

    netbuf ready = make_ready(true, false, false);
    p = decode(ready);
    // Popped last first: allow_remote_address, connect, listen.
    EXPECT_FALSE(p.flags[0]);
    EXPECT_FALSE(p.flags[1]);
    EXPECT_TRUE(p.flags[2]);

    netbuf bare = make_close(4, "");
    p = decode(bare);
    EXPECT_EQ(p.id, 4u);
    EXPECT_EQ(p.text, "");

    netbuf a = make_ack(1000, 6);
    p = decode(a);
    EXPECT_EQ(p.count, 1000u);
    EXPECT_EQ(p.id, 6u);

    qeljson::element rule;
    rule["url"].make_string() = "ssh://alice@localhost";
    netbuf start = make_start_rule(rule);
    p = decode(start);
    EXPECT_EQ(p.text, "rule");
    EXPECT_EQ(p.rule.to_javascript(), R"({"url":"ssh://alice@localhost"})");
}

TEST(PortForwardPackets, MalformedOnesThrow)
{
    const std::string cases[] = {
        std::string(""),
        std::string("r\x01\x01", 3),                        // no identifier
        std::string("\x01\x01" "a\x01\x01", 5),             // no count
        std::string("\x03\x01" "connect\x07\x01", 10),      // no address
        std::string("Tready\x05\x01", 8),                   // two flags short
        std::string("\x09\x01\x03\x01" "close\x05\x01", 11), // reason longer than the packet
        std::string("x\xff", 2),                            // a length past the packet
        std::string("\x00rule\x04\x01start\x05\x01", 13),   // no rule element
    };
    for (const std::string &c : cases) {
        netbuf b = netbuf::from_string(c);
        EXPECT_THROW(decode(b), mirn::exception) << testing::PrintToString(c);
    }
}

TEST(PortForwardPackets, IgnoredCommandsComeBackByName)
{
    netbuf b = netbuf::from_string(std::string("\x00" "my_ports\x08\x01", 11));
    EXPECT_EQ(decode(b).command, "my_ports");
    netbuf other = netbuf::from_string(std::string("whatever\x08\x01", 10));
    EXPECT_EQ(decode(other).command, "whatever");
}

} // namespace pf_packets_test
