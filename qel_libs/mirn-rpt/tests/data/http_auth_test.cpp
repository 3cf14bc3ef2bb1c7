#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/http_auth.h>

#include <gtest/gtest.h>

#include "../support/test_helpers.h"

#include <functional>
#include <random>

namespace {

xstd::http challenge_response(const std::vector<std::string> &values, const char *field = "Proxy-Authenticate")
{
    xstd::http h;
    h.request = false;
    for (const std::string &v : values)
        h.fields[field].push_back(v);
    return h;
}

using mirn_test::what_of;

// name -> value of a Digest answer, quotes removed.
std::map<std::string, std::string> digest_parts(const std::string &field)
{
    xstd::http h = challenge_response({field}, "WWW-Authenticate");
    return xnet::get_http_auth(h, false).at("digest");
}

} // namespace

TEST(HttpAuth, ChallengesAreParsedPerScheme)
{
    xstd::http h = challenge_response({"Basic realm=\"a, b\"", "NTLM",
                                       "Digest realm=\"r\", qop=\"auth,auth-int\", nonce=abc, stale=",
                                       "digest opaque=\"o\""});
    xnet::http_challenges c = xnet::get_http_auth(h, true);
    EXPECT_EQ(c.at("basic").at("realm"), "a, b");
    EXPECT_TRUE(c.at("ntlm").empty());
    EXPECT_EQ(c.at("digest"), (std::map<std::string, std::string>{
                                  {"realm", "r"}, {"qop", "auth,auth-int"}, {"nonce", "abc"}, {"stale", ""}, {"opaque", "o"}}));
    EXPECT_TRUE(xnet::get_http_auth(h, false).empty());

    for (const char *bad : {"NTLM TlRMTVNTUAACAAAA", "Digest realm=\"open", "Digest realm=\"x\"y"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(what_of([&] { xnet::get_http_auth(challenge_response({bad}), true); }),
                  "/xnet/http_auth/parse:Parse error");
    }
}

TEST(HttpAuth, BasicCredentials)
{
    xstd::http r;
    xnet::set_basic_auth(r, true, "Aladdin", "open sesame");
    EXPECT_EQ(r.get_field("Proxy-Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    xnet::set_basic_auth(r, false, "u", "");
    EXPECT_EQ(r.get_field("Authorization"), "Basic dTo=");
    EXPECT_EQ(what_of([&] { xnet::set_basic_auth(r, true, "a:b", "p"); }),
              "/xnet/set_basic_auth:Username cannot contain ':'");
}

TEST(HttpAuth, DigestWorkedExample)
{
    // The worked example of RFC 2617, section 3.5.
    xstd::http challenge = challenge_response(
        {"Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
         "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""},
        "WWW-Authenticate");
    auto params = xnet::get_http_auth(challenge, false).at("digest");
    ASSERT_TRUE(xnet::can_digest_auth(params, false));
    xstd::http request = xstd::get_http_request("GET", "/dir/index.html", 1, 1);
    const std::string cnonce = "0a4f113b";
    xnet::set_digest_auth(request, false, params, "Mufasa", "Circle Of Life", false, "", &cnonce);
    EXPECT_EQ(request.get_field("Authorization"),
              "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", qop=\"auth\", algorithm=\"MD5\", "
              "uri=\"/dir/index.html\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", nc=00000001, "
              "cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\", "
              "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
}

TEST(HttpAuth, DigestVariants)
{
    xstd::http request = xstd::get_http_request("POST", "/p", 1, 1);
    // auth-int chosen when allowed and offered: HA2 covers the body.
    std::map<std::string, std::string> both{{"realm", "r"}, {"nonce", "n"}, {"qop", "auth,auth-int"}};
    const std::string cnonce = "c";
    xnet::set_digest_auth(request, true, both, "u", "p", true, "body", &cnonce);
    auto parts = digest_parts(request.get_field("Proxy-Authorization"));
    EXPECT_EQ(parts.at("qop"), "auth-int");
    std::string ha2 = xnet::digest_ha2("POST", "/p", true, "841a2d689ad86bd1611447453c22c6fc"); // md5("body")
    EXPECT_EQ(parts.at("response"),
              xnet::digest_response(xnet::digest_ha1("u", "r", "p", false, "n", "c"), ha2, "n", "auth-int",
                                    "00000001", "c"));

    // Without qop: no qop, nc or cnonce, response over HA1:nonce:HA2.
    std::map<std::string, std::string> plain{{"realm", "r"}, {"nonce", "n"}, {"charset", "UTF-8"}};
    xnet::set_digest_auth(request, true, plain, "u", "p", false, "");
    std::string field = request.get_field("Proxy-Authorization");
    EXPECT_EQ(field.find("cnonce"), std::string::npos);
    EXPECT_EQ(field.find("nc="), std::string::npos);
    EXPECT_NE(field.find(", charset=UTF-8"), std::string::npos);
    EXPECT_EQ(digest_parts(field).at("response"),
              xnet::digest_response(xnet::digest_ha1("u", "r", "p", false, "", ""), xnet::digest_ha2("POST", "/p", false, ""),
                                    "n", "", "", ""));

    // Random client nonces: 32 hex digits, different each time.
    std::map<std::string, std::string> sess{{"realm", "r"}, {"nonce", "n"}, {"qop", "auth"}, {"algorithm", "MD5-SESS"}};
    xnet::set_digest_auth(request, true, sess, "u", "p", false, "");
    auto first = digest_parts(request.get_field("Proxy-Authorization"));
    xnet::set_digest_auth(request, true, sess, "u", "p", false, "");
    auto second = digest_parts(request.get_field("Proxy-Authorization"));
    EXPECT_EQ(first.at("algorithm"), "MD5-sess");
    EXPECT_EQ(first.at("cnonce").size(), 32u);
    EXPECT_NE(first.at("cnonce"), second.at("cnonce"));
    EXPECT_EQ(first.at("response"),
              xnet::digest_response(xnet::digest_ha1("u", "r", "p", true, "n", first.at("cnonce")),
                                    xnet::digest_ha2("POST", "/p", false, ""), "n", "auth", "00000001",
                                    first.at("cnonce")));
}

TEST(HttpAuth, WhichDigestChallengesCanBeAnswered)
{
    struct row {
        std::map<std::string, std::string> params;
        bool allow_int;
        bool ok;
    };
    const row rows[] = {
        {{}, false, true},
        {{{"algorithm", "MD5"}}, false, true},
        {{{"algorithm", "SHA-256"}, {"qop", "auth"}}, false, false},
        {{{"algorithm", "md5-sess"}}, false, false},
        {{{"algorithm", "md5-sess"}, {"qop", "auth"}}, false, true},
        {{{"qop", "auth-int"}}, false, false},
        {{{"qop", "auth-int"}}, true, true},
        {{{"qop", "auth-int, auth"}}, false, false}, // " auth" keeps its space
        {{{"qop", "AUTH"}}, false, true},
    };
    for (const row &r : rows)
        EXPECT_EQ(xnet::can_digest_auth(r.params, r.allow_int), r.ok);
    xstd::http request = xstd::get_http_request("GET", "/", 1, 1);
    EXPECT_EQ(what_of([&] { xnet::set_digest_auth(request, true, {{"qop", "auth-int"}}, "u", "p", false, ""); }),
              "/xnet/set_digest_auth:Cannot perform digest authorization");
    EXPECT_EQ(what_of([&] { xnet::set_digest_auth(request, true, {}, "u\"", "p", false, ""); }),
              "/xnet/set_digest_auth:Username cannot contain double quote");
}

TEST(HttpAuth, RandomChallengesParseOrGiveTheParseError)
{
    std::mt19937 random(5);
    const std::string alphabet = "Digest realm=\"a, b\",qop=auth ";
    for (int i = 0; i < 2000; ++i) {
        std::string value(random() % 30, '\0');
        for (char &c : value)
            c = alphabet[random() % alphabet.size()];
        try {
            xnet::get_http_auth(challenge_response({value}), true);
        } catch (const mirn::exception &e) {
            EXPECT_STREQ(e.what(), "/xnet/http_auth/parse:Parse error");
        }
    }
}
