#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/http.h>

#include <gtest/gtest.h>

#include <random>

namespace {

using mirn::netbuf;

std::string serialised(const xstd::http &h)
{
    netbuf out;
    h.pop(out);
    return out.to_string();
}

xstd::http response()
{
    xstd::http h;
    h.request = false;
    return h;
}

// Parses the whole text in one push; returns the rest.
std::string parse(xstd::http &h, const std::string &text)
{
    netbuf rest;
    EXPECT_TRUE(h.push(netbuf::from_string(text), rest));
    return rest.to_string();
}

std::string error_of(xstd::http &h, const std::string &text)
{
    netbuf rest;
    try {
        h.push(netbuf::from_string(text), rest);
    } catch (const mirn::exception &e) {
        return e.what();
    }
    return "no error";
}

} // namespace

TEST(HttpHeader, StatusLineInPiecesWaitsThenHandsBackTheBody)
{
    xstd::http h = response();
    netbuf rest;
    EXPECT_FALSE(h.push(netbuf::from_string("HTTP/1.1 40"), rest));
    EXPECT_FALSE(h.push(netbuf::from_string("7 Proxy Auth  Needed\r\nContent-Length: 5\r"), rest));
    EXPECT_TRUE(rest.empty());
    EXPECT_TRUE(h.push(netbuf::from_string("\n\r\nhello NEXT"), rest));
    EXPECT_EQ(rest.to_string(), "hello NEXT");
    EXPECT_EQ(h.status, 407);
    EXPECT_EQ(h.reason, "Proxy Auth Needed");
    EXPECT_EQ(h.content_length(), 5);
    // Once complete, input passes straight through.
    netbuf more;
    EXPECT_TRUE(h.push(netbuf::from_string("tail"), more));
    EXPECT_EQ(more.to_string(), "tail");
}

TEST(HttpHeader, OneByteAtATimeParsesLikeWhole)
{
    const std::string text = "GET /x HTTP/1.1\r\nHost: a\r\nx-one:  1 2 \r\nX-ONE: 3\r\n\r\nBODY";
    xstd::http whole;
    EXPECT_EQ(parse(whole, text), "BODY");
    xstd::http bytes;
    netbuf rest;
    size_t done = 0;
    for (; done < text.size(); ++done)
        if (bytes.push(netbuf::from_string(text.substr(done, 1)), rest))
            break;
    EXPECT_EQ(done, text.size() - 5);
    EXPECT_EQ(serialised(bytes), serialised(whole));
    EXPECT_EQ(serialised(whole), "GET /x HTTP/1.1\r\nHost: a\r\nX-ONE: 3\r\nX-One: 1 2\r\n\r\n");
}

TEST(HttpHeader, BareLineFeedsAndFieldsInCanonicalForm)
{
    xstd::http h = response();
    parse(h, "HTTP/1.0 200\ncontent-length:  12 \nWWW-authenticate: Basic a\nwww-AUTHENTICATE: Digest b\n\n");
    EXPECT_EQ(h.reason, "");
    EXPECT_EQ(h.get_field("CONTENT-LENGTH"), "12");
    ASSERT_EQ(h.fields.count("WWW-Authenticate"), 1u);
    EXPECT_EQ(h.fields["WWW-Authenticate"], (std::vector<std::string>{"Basic a"}));
    EXPECT_EQ(h.fields["Www-AUTHENTICATE"], (std::vector<std::string>{"Digest b"}));
    EXPECT_EQ(h.get_field("www-authenticate"), "Basic a");
    h.set_field("content-length", "3");
    // Stored as written, so it sorts after the upper-case names; written in
    // canonical form.
    EXPECT_EQ(serialised(h), "HTTP/1.0 200 OK\r\nWWW-Authenticate: Basic a\r\nWww-AUTHENTICATE: Digest b\r\n"
                             "Content-Length: 3\r\n\r\n");
    EXPECT_EQ(xstd::get_http_field_canon("content-length"), "Content-Length");
    EXPECT_EQ(xstd::get_http_field_canon("X-FOO"), "X-FOO");
}

TEST(HttpHeader, FieldsAreWrittenInNameOrder)
{
    xstd::http h = xstd::get_http_request("CONNECT", "h:443", 1, 1);
    h.set_field("User-Agent", "u");
    h.set_field("Host", "h:443");
    EXPECT_EQ(serialised(h), "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\nUser-Agent: u\r\n\r\n");
    h.erase_field("HOST");
    EXPECT_EQ(h.get_field("Host"), "");
}

TEST(HttpHeader, ReasonTexts)
{
    xstd::http_init_error_codes();
    const std::pair<int, const char *> rows[] = {{200, "OK"},    {407, "Proxy Authentication Required"},
                                                 {299, "OK"},    {399, "Redirect"},
                                                 {599, "Error"}, {600, ""},
                                                 {99, ""},       {505, "HTTP Version Not Supported"}};
    for (const auto &[code, text] : rows) {
        xstd::http h = response();
        h.version = "HTTP/1.1";
        h.status = code;
        EXPECT_EQ(serialised(h), "HTTP/1.1 " + std::to_string(code) + " " + text + "\r\n\r\n");
    }
}

TEST(HttpHeader, ContentLength)
{
    xstd::http h;
    EXPECT_EQ(h.content_length(), 0);
    h.set_field("Content-Length", "abc");
    EXPECT_EQ(h.content_length(), 0);
    h.set_field("Content-Length", "9000000000");
    EXPECT_EQ(h.content_length(), 9000000000LL);
    h.set_field("Content-Length", "-1");
    EXPECT_THROW(h.content_length(), mirn::exception);
}

TEST(HttpHeader, MalformedHeadersFailForGood)
{
    const char *bad[] = {"GET /\r\n\r\n", "GET / HTTP/1.1 x\r\n\r\n", "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
                         "\r\n\r\n"};
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        xstd::http h;
        EXPECT_EQ(error_of(h, text), "/xstd/http/parse:HTTP header parse error");
        EXPECT_EQ(h.state, -1);
        EXPECT_EQ(error_of(h, "GET / HTTP/1.1\r\n\r\n"), "/xstd/http/parse:HTTP header parse error");
    }
    xstd::http r = response();
    EXPECT_EQ(error_of(r, "HTTP/1.1\r\n\r\n"), "/xstd/http/parse:HTTP header parse error");
}

TEST(HttpHeader, LinesAndHeadersAreBounded)
{
    // A line that never ends is refused once it passes the bound, not kept.
    xstd::http endless;
    netbuf rest;
    std::string chunk(4096, 'a');
    EXPECT_FALSE(endless.push(netbuf::from_string("GET / HTTP/1.1\r\nX: "), rest));
    bool threw = false;
    for (int i = 0; i < 20 && !threw; ++i) {
        try {
            endless.push(netbuf::from_string(chunk), rest);
        } catch (const mirn::exception &) {
            threw = true;
        }
    }
    EXPECT_TRUE(threw);

    // Many short lines: refused past the whole-header bound.
    xstd::http many;
    std::string text = "GET / HTTP/1.1\r\n";
    while (text.size() < xstd::http::max_header + 100)
        text += "X-Field: value\r\n";
    EXPECT_NE(error_of(many, text + "\r\n"), "no error");

    // An ordinary large header still passes.
    xstd::http big;
    std::string ok = "GET / HTTP/1.1\r\nCookie: " + std::string(30000, 'c') + "\r\n\r\n";
    EXPECT_EQ(parse(big, ok), "");
    EXPECT_EQ(big.get_field("Cookie").size(), 30000u);
}

TEST(HttpHeader, CopyKeepsPendingInput)
{
    xstd::http a;
    netbuf rest;
    EXPECT_FALSE(a.push(netbuf::from_string("GET / HTTP/1.1\r\nHo"), rest));
    xstd::http b = a;
    EXPECT_TRUE(b.push(netbuf::from_string("st: x\r\n\r\n"), rest));
    EXPECT_EQ(b.get_field("Host"), "x");
    EXPECT_EQ(a.state, 1);
}

TEST(HttpHeader, RandomInputGivesAHeaderOrTheParseError)
{
    // Bytes from a hostile peer: every push either waits, completes or
    // throws the parse error; nothing else happens.
    std::mt19937 random(11);
    const std::string alphabet = "GET HTTP/1.1:\r\n\r\nabc\t 0123456789-";
    for (int i = 0; i < 500; ++i) {
        xstd::http h;
        h.request = random() % 2 == 0;
        netbuf rest;
        try {
            for (int piece = 0; piece < 20; ++piece) {
                std::string text(random() % 40, '\0');
                for (char &c : text)
                    c = random() % 4 ? alphabet[random() % alphabet.size()] : char(random());
                h.push(netbuf::from_string(text), rest);
            }
        } catch (const mirn::exception &e) {
            EXPECT_STREQ(e.what(), "/xstd/http/parse:HTTP header parse error");
        }
    }
}
