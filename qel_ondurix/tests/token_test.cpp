// Tokens and share information: round trips in both forms, the first
// letter rule, trimming, damaged and hostile input, and the share fields'
// bytes.
#include <qel_ondurix/control/jox_token.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/compress.h>

#include <gtest/gtest.h>

namespace {

using jox::string_map;

const string_map k_grant = {{"grid_id", "G1"}, {"token", "t+/=?&"}, {"user", "anna"}, {"", "empty key"}};

// "z" and Base64 of the zlib stream of `bytes`, as a token of other bytes.
std::string token_of_bytes(const std::string &bytes)
{
    mirn::zlib_compress deflate(false);
    mirn::netbuf out;
    deflate.push(out, bytes.data(), (unsigned long)bytes.size());
    deflate.finish(out);
    return "z" + xstd::encode_base64(out).to_string();
}

TEST(Token, RoundTripsInBothForms)
{
    for (const string_map &m : {k_grant, string_map{}, string_map{{"big", std::string(100000, 'x')}}}) {
        const std::string plain = jox::encode_token_data(m);
        const std::string url = jox::encode_token_data_url(m);
        ASSERT_EQ(plain[0], 'z');
        EXPECT_EQ(jox::decode_token_data(plain), m);
        EXPECT_EQ(jox::decode_token_data(url), m);
        EXPECT_EQ(url.find_first_of("+/="), std::string::npos) << url;
    }
}

TEST(Token, PlainFormIsBase64OfTheZlibStreamOfThePackedMap)
{
    const std::string token = jox::encode_token_data(k_grant);
    std::string bytes = token.substr(1);
    xstd::decode_base64(bytes);
    ASSERT_GE(bytes.size(), 2u);
    // RFC 1950 header: deflate, 32 KiB window, default level.
    EXPECT_EQ((unsigned char)bytes[0], 0x78);
    EXPECT_EQ((unsigned char)bytes[1], 0x9c);
    mirn::zlib_decompress inflate(false);
    mirn::netbuf packet;
    inflate.push(packet, bytes.data(), (unsigned long)bytes.size());
    mirn::netbuf expected;
    mirn_packet<string_map>::push(expected, k_grant);
    EXPECT_EQ(packet.to_string(), expected.to_string());
}

TEST(Token, DecodingTable)
{
    const std::string good = jox::encode_token_data(k_grant);
    mirn::netbuf two_entries;
    mirn_packet<string_map>::push(two_entries, string_map{{"a", "1"}, {"b", "2"}});
    // The count says three, two entries follow: the two that are there.
    std::string short_map = two_entries.to_string();
    short_map[short_map.size() - 2] = '\x03';
    struct row {
        const char *name;
        std::string text;
        string_map want;
    } rows[] = {
        {"blanks and line breaks around", " \t\r\n" + good + "\r\n ", k_grant},
        {"capital Z", "Z" + good.substr(1), {}},
        {"other letter", "y" + good.substr(1), {}},
        {"empty", "", {}},
        {"only blanks", "   ", {}},
        {"only z", "z", {}},
        {"not Base64", "z!!!!****", {}},
        {"not zlib", "z" + xstd::encode_base64(std::string("plain bytes").data(), 11).to_string(), {}},
        {"stream cut short", good.substr(0, good.size() / 2), {}},
        {"count larger than the entries", token_of_bytes(short_map),
         string_map{{"a", "1"}, {"b", "2"}}},
    };
    for (const row &r : rows)
        EXPECT_EQ(jox::decode_token_data(r.text), r.want) << r.name;
}

TEST(Token, InflatedSizeAndEntryCountAreCapped)
{
    // A small token that inflates past the cap reads nothing.
    const std::string bomb = token_of_bytes(std::string(jox::token_max_inflated + 4096, 'a'));
    EXPECT_LT(bomb.size(), 10000u);
    EXPECT_TRUE(jox::decode_token_data(bomb).empty());
    string_map many;
    for (size_t i = 0; i < jox::token_max_entries + 10; ++i)
        many["k" + std::to_string(i)] = "v";
    EXPECT_EQ(jox::decode_token_data(jox::encode_token_data(many)).size(), jox::token_max_entries);
}

TEST(ShareInfo, FieldsInReadingOrder)
{
    struct row {
        jox::share::access access;
        jox::share::auth auth;
        std::string name;
        std::string bytes;
    } rows[] = {
        {jox::share::read_only, jox::share::anonymous, "", std::string("ro\x02\x01T", 5)},
        {jox::share::drop, jox::share::by_grant, "", std::string("drop\x04\x01" "F", 7)},
        {jox::share::full, jox::share::by_grant, "docs", std::string("docs\x04\x01" "full\x04\x01" "F", 13)},
    };
    for (const row &r : rows) {
        mirn::netbuf p;
        jox::share::push_share_info(p, r.access, r.auth, r.name);
        EXPECT_EQ(p.to_string(), r.bytes) << r.name;
    }
}

} // namespace
