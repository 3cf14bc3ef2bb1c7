#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/ntlm.h>

#include <gtest/gtest.h>

#include <random>

namespace {

std::string unhex(std::string text)
{
    xstd::dehexcode(text);
    return text;
}

uint32_t le32(const std::string &m, size_t at)
{
    return uint32_t((unsigned char)m[at]) | uint32_t((unsigned char)m[at + 1]) << 8 |
           uint32_t((unsigned char)m[at + 2]) << 16 | uint32_t((unsigned char)m[at + 3]) << 24;
}

uint16_t le16(const std::string &m, size_t at)
{
    return uint16_t((unsigned char)m[at] | (unsigned char)m[at + 1] << 8);
}

// The bytes a security buffer of the type 3 message points at.
std::string field_of(const std::string &m, size_t at)
{
    EXPECT_EQ(le16(m, at), le16(m, at + 2));
    return m.substr(le32(m, at + 4), le16(m, at));
}

// A type 2 message with the flags and the server challenge 0123456789abcdef.
std::string challenge(uint32_t flags, size_t size = 32)
{
    std::string m = unhex("4e544c4d53535000" "02000000" "0000000000000000") + std::string(4, '\0') +
                    unhex("0123456789abcdef") + std::string(8, '\0');
    for (int i = 0; i < 4; ++i)
        m[20 + size_t(i)] = char((flags >> (8 * i)) & 0xff);
    m.resize(size, '\0');
    return m;
}

xstd::http proxy_challenge(const std::string &value)
{
    xstd::http h;
    h.request = false;
    h.fields["Proxy-Authenticate"].push_back(value);
    return h;
}

std::string b64(const std::string &bytes)
{
    return xstd::encode_base64(bytes.data(), bytes.size()).to_string();
}

const unsigned char client_challenge[8] = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};

} // namespace

TEST(Ntlm, NegotiateMessageIsFixed)
{
    const std::string expected = unhex("4e544c4d53535000" "01000000" "07820800" "0000000000000000" "0000000000000000");
    EXPECT_EQ(xnet::ntlm_type1_message(), expected);
    xstd::http a, b;
    xnet::set_ntlm_ff_auth1(a, true);
    xnet::set_ntlm_ff_auth1(b, true);
    EXPECT_EQ(a.get_field("Proxy-Authorization"), "NTLM " + b64(expected));
    EXPECT_EQ(a.get_field("Proxy-Authorization"), b.get_field("Proxy-Authorization"));
}

// MS-NLMP 4.2.2: user "User", domain "Domain", password "Password",
// workstation "COMPUTER", server challenge 0123456789abcdef.
TEST(Ntlm, PublishedVectorsForTheNtlmResponse)
{
    EXPECT_EQ(xstd::hexcode(xstd::get_md4(std::string("P\0a\0s\0s\0w\0o\0r\0d\0", 16))),
              "a4f49c406510bdcab6824ee7c30fd852");
    EXPECT_EQ(xstd::hexcode(xnet::ntlm_desl(unhex("a4f49c406510bdcab6824ee7c30fd852"), unhex("0123456789abcdef"))),
              "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");

    std::string m = xnet::ntlm_type3_message(challenge(0x00000201), "Domain", "User", "Password", "COMPUTER");
    ASSERT_EQ(m.size(), 112u + 12 + 8 + 16);
    EXPECT_EQ(m.substr(0, 12), unhex("4e544c4d53535000" "03000000"));
    EXPECT_EQ(field_of(m, 28), std::string("D\0o\0m\0a\0i\0n\0", 12));
    EXPECT_EQ(field_of(m, 36), std::string("U\0s\0e\0r\0", 8));
    EXPECT_EQ(field_of(m, 44), std::string("C\0O\0M\0P\0U\0T\0E\0R\0", 16));
    EXPECT_EQ(le32(m, 28 + 4), 64u);
    EXPECT_EQ(xstd::hexcode(field_of(m, 20)), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    // Without the NTLM2 key flag the LM slot repeats the NTLM response.
    EXPECT_EQ(field_of(m, 12), field_of(m, 20));
    EXPECT_EQ(m.substr(52, 8), std::string(8, '\0'));
    EXPECT_EQ(le32(m, 60), 0x00000201u);
}

// MS-NLMP 4.2.3: NTLMv1 with the client challenge aaaaaaaaaaaaaaaa.
TEST(Ntlm, PublishedVectorsForTheNtlm2SessionResponse)
{
    std::string m = xnet::ntlm_type3_message(challenge(0xe28a8233 | 0x80000), "Domain", "User", "Password",
                                             "COMPUTER", client_challenge);
    EXPECT_EQ(xstd::hexcode(field_of(m, 12)), "aaaaaaaaaaaaaaaa00000000000000000000000000000000");
    EXPECT_EQ(xstd::hexcode(field_of(m, 20)), "7537f803ae367128ca458204bde7caf81e97ed2683267232");
    // Only the bits we negotiated come back, whatever the challenge offers.
    EXPECT_EQ(le32(m, 60), (0xe28a8233u | 0x80000u) & 0x00088207u);

    std::string random1 = xnet::ntlm_type3_message(challenge(0x80201), "D", "U", "P", "H");
    std::string random2 = xnet::ntlm_type3_message(challenge(0x80201), "D", "U", "P", "H");
    EXPECT_EQ(field_of(random1, 12).substr(8), std::string(16, '\0'));
    EXPECT_NE(field_of(random1, 12).substr(0, 8), field_of(random2, 12).substr(0, 8));
}

TEST(Ntlm, TextsFollowTheUnicodeFlag)
{
    const std::string user = "J\xc3\xbcrgen"; // 7 UTF-8 bytes, 6 UTF-16 units
    std::string wide = xnet::ntlm_type3_message(challenge(0x201), "dom", user, "pw", "host");
    EXPECT_EQ(le16(wide, 36), 12u);
    EXPECT_EQ(le16(wide, 28), 6u);
    EXPECT_EQ(le16(wide, 44), 8u);
    std::string narrow = xnet::ntlm_type3_message(challenge(0x200), "dom", user, "pw", "host");
    EXPECT_EQ(field_of(narrow, 36), user);
    EXPECT_EQ(field_of(narrow, 28), "dom");
    EXPECT_EQ(field_of(narrow, 44), "host");
    EXPECT_EQ(narrow.size(), 112u + 3 + 7 + 4);
}

TEST(Ntlm, ChallengeHeaderIsCheckedAndBadChallengesYieldNoMessage)
{
    xstd::http request;
    const std::string good = b64(challenge(0x201));
    xnet::set_ntlm_ff_auth3(request, true, proxy_challenge("NTLM " + good), "", "u", "p");
    std::string field = request.get_field("Proxy-Authorization");
    ASSERT_EQ(field.substr(0, 5), "NTLM ");
    std::string message = field.substr(5);
    xstd::decode_base64(message);
    EXPECT_EQ(le32(message, 8), 3u);

    for (const std::string &value : {"Negotiate " + good, "NTLM " + good + " extra", std::string("NTLM")}) {
        SCOPED_TRACE(value);
        try {
            xnet::set_ntlm_ff_auth3(request, true, proxy_challenge(value), "", "u", "p");
            ADD_FAILURE() << "no exception";
        } catch (const mirn::exception &e) {
            EXPECT_STREQ(e.what(), "/xnet/set_ntlm_ff_auth3:No message type 2 response found");
        }
    }
    // Only the first authenticate value counts.
    xstd::http two = proxy_challenge("Basic realm=\"x\"");
    two.fields["Proxy-Authenticate"].push_back("NTLM " + good);
    EXPECT_THROW(xnet::set_ntlm_ff_auth3(request, true, two, "", "u", "p"), mirn::exception);
    EXPECT_THROW(xnet::set_ntlm_ff_auth3(request, true, proxy_challenge("NTLM !!!!"), "", "u", "p"), mirn::exception);

    std::string wrong_type = challenge(0x201);
    wrong_type[8] = 3;
    std::string wrong_signature = challenge(0x201);
    wrong_signature[0] = 'X';
    for (const std::string &bad : {challenge(0x201, 31), wrong_type, wrong_signature}) {
        xnet::set_ntlm_ff_auth3(request, true, proxy_challenge("ntlm " + b64(bad)), "", "u", "p");
        EXPECT_EQ(request.get_field("Proxy-Authorization"), "NTLM ");
    }
}

TEST(Ntlm, GarbledChallengesNeverBreakTheBuilder)
{
    // Challenges cut short or with random bytes behind a valid start must
    // give a message or nothing, never a read past the end.
    std::mt19937 random(7);
    for (int i = 0; i < 2000; ++i) {
        std::string c = challenge(random());
        c.resize(random() % 48, char(random()));
        for (char &b : c)
            if (random() % 8 == 0)
                b = char(random());
        std::string m = xnet::ntlm_type3_message(c, "d", "u", "p", "h", client_challenge);
        EXPECT_TRUE(m.empty() || m.size() == 112u + (le32(c, 20) & 1 ? 6 : 3));
    }
}
