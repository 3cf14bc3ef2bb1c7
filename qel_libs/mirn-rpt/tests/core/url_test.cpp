#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/url.h>

#include <gtest/gtest.h>

using mirn::url;

TEST(Url, ParsesEveryPartAndFormatsBack)
{
    url u("SVC://HostA:8080/a%20b?x=1&y=%41#frag");
    EXPECT_EQ(u.protocol, "svc");
    EXPECT_EQ(u.host, "HostA");
    EXPECT_EQ(u.port, 8080u);
    EXPECT_EQ(u.path, "/a b");
    EXPECT_EQ(u.params, (std::map<std::string, std::string>{{"x", "1"}, {"y", "A"}}));
    EXPECT_EQ(u.fragment, "frag");
    EXPECT_EQ(u.as_string(urlencode_unreserved), "svc://HostA:8080/a%20b?x=1&y=A#frag");
}

TEST(Url, RoundTripTable)
{
    struct row {
        const char *text;
        const char *host;
        unsigned port;
        const char *path;
        const char *formatted;
    };
    const row rows[] = {
        {"svc://h", "h", 0, "", "svc://h"},
        {"svc://h?a=1+2&b", "h", 0, "", "svc://h/?a=1+2&b="},
        {"svc://[::1]:8080/x", "::1", 8080, "/x", "svc://[::1]:8080/x"},
        {"svc://[::1]/", "::1", 0, "/", "svc://[::1]/"},
        {"svc://h:abc/", "h", 0, "/", "svc://h/"},
        {"svc://h:99999/", "h", 99999, "/", "svc://h:99999/"},
        {"svc://h//a///b", "h", 0, "/a/b", "svc://h/a/b"},
        {"file:///tmp//x", "", 0, "/tmp//x", "file:///tmp//x"},
        {"docs/p", "", 0, "docs/p", "docs/p"},
        {"a b://c", "", 0, "a b:/c", "a%20b%3a/c"},
        {"svc://b%C3%BCro/", "b\xc3\xbcro", 0, "/", "svc://b%c3%bcro/"},
        // Bracketed hosts read back as themselves, or are refused.
        {"svc://[name]:81/", "name", 81, "/", "svc://name:81/"},
        {"svc://[[x]:8/", "", 0, "/", "svc:///"},
        {"F://[[1]:8t", "", 0, "", "f://"},
        {"svc://[a:b]:5/", "", 0, "/", "svc:///"},
        {"svc://[]:80/", "", 0, "/", "svc:///"},
        {"svc://[abc/", "[abc", 0, "/", "svc://[abc/"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        url u(r.text);
        EXPECT_EQ(u.host, r.host);
        EXPECT_EQ(u.port, r.port);
        EXPECT_EQ(u.path, r.path);
        EXPECT_EQ(u.as_string(urlencode_unreserved), r.formatted);
        const url again(u.as_string(urlencode_unreserved));
        EXPECT_EQ(again.host, u.host);
        EXPECT_EQ(again.port, u.port);
    }
    EXPECT_EQ(url("svc://h?a=1+2&b").params, (std::map<std::string, std::string>{{"a", "1 2"}, {"b", ""}}));
    EXPECT_TRUE(url("docs/p").relative());
    EXPECT_TRUE(url("a b://c").protocol.empty());
    EXPECT_FALSE(url("svc://h").relative());
}

TEST(Url, HttpHostAndPath)
{
    EXPECT_EQ(url("svc://[::1]:8080/x").get_http_host(), "[::1]:8080");
    EXPECT_EQ(url("http://example.org/").get_http_host(), "example.org");
    url u;
    u.path = "a b";
    u.params["q"] = "x y";
    EXPECT_EQ(u.get_http_path(urlencode_unreserved), "/a%20b?q=x+y");
    EXPECT_EQ(url("http://h").get_http_path(urlencode_unreserved), "/");
}

TEST(Url, HostWithControlBytesOrSpacesIsRefusedForTheHostHeader)
{
    // A decoded CR LF would end the Host header and start one of the peer's
    // choosing.
    for (const char *text : {"http://evil%0d%0aX-Injected:%201/", "http://a+b/", "http://a%20b/", "http://a%7f/"}) {
        SCOPED_TRACE(text);
        url u(text);
        EXPECT_THROW(u.get_http_host(), mirn::exception);
        EXPECT_EQ(u.as_string(urlencode_unreserved).find_first_of(" \r\n"), std::string::npos);
    }
}

TEST(Url, SchemesHostsAndDefaultPorts)
{
    EXPECT_EQ(url::sanitize_protocol("HTTP"), "http");
    EXPECT_EQ(url::sanitize_protocol("x_y"), "x-y");
    EXPECT_EQ(url::sanitize_protocol("1a"), "-a");
    EXPECT_EQ(url::escape_host("b\xc3\xbcro"), "b%c3%bcro");
    EXPECT_EQ(url::escape_host("a b"), "a%20b");
    EXPECT_EQ(url("HTTP://h/").resolve_port(), 80u);
    EXPECT_EQ(url("https://h/").resolve_port(), 443u);
    EXPECT_EQ(url("Ftp://h/").resolve_port(), 21u);
    EXPECT_EQ(url("svc://h/").resolve_port(), 0u);
    EXPECT_EQ(url("https://h:8443/").resolve_port(), 8443u);
}

TEST(Url, MoveAssignmentTakesEveryField)
{
    url a("svc://h:1/p?k=v#f");
    url b;
    b = std::move(a);
    EXPECT_EQ(b.as_string(urlencode_unreserved), "svc://h:1/p?k=v#f");
}
