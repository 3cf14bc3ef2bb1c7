// The negotiation messages' bytes, as tables of byte strings.
#include <qel_light/session/plugin_negotiation_msg.h>

#include <gtest/gtest.h>

#include <string>

using namespace qel_light;
using namespace qel_light::negotiation;

namespace {

std::string b(const char *bytes, size_t n) { return std::string(bytes, n); }
#define B(lit) b(lit, sizeof(lit) - 1)

TEST(NegotiationMessages, EncodeInAscendingNameOrderThenCount)
{
    const struct {
        std::string got, want;
    } cases[] = {
        {encode_req({{"sysinfo", 5}, {"desktop", 10}}),
         B("desktop\x07\x01" "\x0a\x01" "sysinfo\x07\x01" "\x05\x01" "\x02\x01")},
        {encode_req({}), B("\x00")},
        {encode_accept({{"desktop", 10, true}, {"chat", 1, false}}),
         B("chat\x04\x01" "\x01\x01" "F" "desktop\x07\x01" "\x0a\x01" "T" "\x02\x01")},
        {encode_channels({{"sysinfo", -1}, {"desktop", 53}}),
         B("desktop\x07\x01" "\x35\x01" "sysinfo\x07\x01" "\x01\x81" "\x02\x01")},
        {message("init_ok", "xy"), "module_plugin_init_ok xy"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(NegotiationMessages, DecodeKeepsWhatWasReadBeforeABadValue)
{
    // The count promises three records; the third is cut off.
    const std::string req3 = B("junk" "desktop\x07\x01" "\x0a\x01" "sysinfo\x07\x01" "\x05\x01" "\x03\x01");
    const auto r = decode_req(req3);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r.begin()->name, "sysinfo"); // descending order
    EXPECT_EQ(r.rbegin()->version, 10);

    // Of two records with one name, the one nearer the end wins.
    const auto dup = decode_req(B("desktop\x07\x01" "\x01\x01" "desktop\x07\x01" "\x02\x01" "\x02\x01"));
    ASSERT_EQ(dup.size(), 1u);
    EXPECT_EQ(dup.begin()->version, 2);

    const auto a = decode_accept(B("desktop\x07\x01" "\x0a\x01" "T" "\x01\x01"));
    ASSERT_EQ(a.size(), 1u);
    EXPECT_TRUE(a.begin()->ok);
    EXPECT_EQ(a.begin()->remote_version, 10);
    EXPECT_TRUE(decode_accept(B("desktop\x07\x01" "\x0a\x01" "X" "\x01\x01")).empty());

    const channel_map ch = decode_channels(B("\xff" "desktop\x07\x01" "\x35\x01" "sysinfo\x07\x01" "\x01\x81" "\x03\x01"));
    EXPECT_EQ(ch, (channel_map{{"desktop", 53}, {"sysinfo", -1}}));
    EXPECT_TRUE(decode_channels("").empty());

    EXPECT_EQ(decode_names(encode_names({"desktop", "sysinfo"})), (std::set<std::string>{"desktop", "sysinfo"}));
    EXPECT_EQ(decode_names(B("desktop\x07\x01" "\x02\x01")), (std::set<std::string>{"desktop"}));
}

TEST(NegotiationMessages, RoundTrips)
{
    const std::set<plugin_accept_struct> accepts{{"a", -3, true}, {"b", 70000, false}};
    const auto back = decode_accept(encode_accept(accepts));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back.begin()->name, "b");
    EXPECT_EQ(back.begin()->remote_version, 70000);
    EXPECT_EQ(back.rbegin()->remote_version, -3);
    const channel_map m{{"x", 0}, {"y", 2147483647}, {"", -2147483647 - 1}};
    EXPECT_EQ(decode_channels(encode_channels(m)), m);
}

} // namespace

#undef B // this file's shorthand only
