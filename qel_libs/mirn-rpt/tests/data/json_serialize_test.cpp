#include <mirn-rpt/data/json_element.h>
#include <mirn-rpt/data/json_serialize.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/packet.h>

#include <gtest/gtest.h>

#include "../support/json_helpers.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

using mirn::netbuf;
using qeljson::element;
using qeljson::element_kind;

namespace {

using mirn_test::parse;

std::string js(const std::string &text) { return parse(text).to_javascript(); }

bool fails(const std::function<void()> &f, const std::string &expected)
{
    try {
        f();
    } catch (const mirn::exception &e) {
        return e.description() == expected;
    }
    return false;
}

bool parse_fails(const std::string &text)
{
    return fails([&] { parse(text); }, ":Error in 'parse_json'");
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string packet_of(const element &e)
{
    netbuf out;
    e.push(out);
    return hex(out.to_string());
}

element popped(const std::string &bytes, bool binary)
{
    netbuf in = netbuf::from_string(bytes);
    element e;
    e.pop(in, binary);
    EXPECT_TRUE(in.empty());
    return e;
}

} // namespace

TEST(JsonSerializeTest, ParseDialectTable)
{
    struct {
        const char *text;
        const char *written;  // to_javascript of the result
    } cases[] = {
        {"{'a':1,,\"b\":'x\"y'}", "{\"a\":1,\"b\":\"x\\u0022y\"}"},
        {"{\"a\":1}", "{\"a\":1}"},
        {"[1 2 3]", "[1,2,3]"},
        {"[1,,2]", "[1,2]"},
        {"5 trailing", "5"},
        {"-12", "-12"},
        {"null", "null"},
        {"  [null, {}, [] ]", "[null,{},[]]"},
        {"{\"k\":1,\"k\":2}", "{\"k\":2}"},
        {"\"a\\u00e9b\"", "\"a\\u00e9b\""},
        {"\"\\u00\"", "\"\\u005cu00\""},
        {"\"\\n\\t\"", "\"\\u005cn\\u005ct\""},
        {"[12", nullptr},
        {"{\"a\" :1}", nullptr},
        {"-", nullptr},
        {"true", nullptr},
        {"false", nullptr},
        {"1.5", nullptr},
        {"1e5", nullptr},
        {"5,", "5"},
        {"[1.5]", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"nul", nullptr},
        {"{a:1}", nullptr},
        {"\"open", nullptr},
    };
    for (const auto &c : cases) {
        if (c.written)
            EXPECT_EQ(js(c.text), c.written) << c.text;
        else
            EXPECT_TRUE(parse_fails(c.text)) << c.text;
    }
}

TEST(JsonSerializeTest, ParseStringsAndNumbersExactly)
{
    EXPECT_EQ(*parse("\"a\\u00e9b\"").string_value(), "a\xc3\xa9" "b");
    EXPECT_EQ(*parse("\"a\\\"").string_value(), "a\\");  // the quote after the backslash ends it
    EXPECT_EQ(*parse("\"\\u00\"").string_value(), "\\u00");
    EXPECT_EQ(*parse("\"\\uzz41\"").string_value(), "A");        // non-hex digits count as 0
    EXPECT_EQ(*parse("\"\\ud83d\\ude00\"").string_value(), "\xed\xb8\x80");  // pair does not come back
    EXPECT_EQ(*parse("9223372036854775807").number_value(), 9223372036854775807LL);
    EXPECT_EQ(*parse("92233720368547758070").number_value(), -10);  // wraps without an error
    EXPECT_EQ(*parse("-0").number_value(), 0);

    // Only the given count is read; the text need not end with NUL.
    const char text[] = {'[', '1', ']', 'x'};
    element e;
    element::parse_json(e, text, 3);
    EXPECT_EQ(e.to_javascript(), "[1]");
    EXPECT_TRUE(fails([&] { element::parse_json(e, text, 0); }, ":Error in 'parse_json'"));
    element::parse_json(e, text + 1, 1);  // a number ending with the text
    EXPECT_EQ(*e.number_value(), 1);
}

TEST(JsonSerializeTest, NestingDepthIsLimited)
{
    std::string ok = std::string(256, '[') + std::string(256, ']');
    EXPECT_EQ(js(ok), ok);
    EXPECT_TRUE(parse_fails(std::string(257, '[') + std::string(257, ']')));
    EXPECT_TRUE(parse_fails(std::string(100000, '[')));
    std::string objects;
    for (int i = 0; i < 256; ++i)
        objects += "{'k':";
    objects += "1" + std::string(256, '}');
    EXPECT_NO_THROW(parse(objects));
    EXPECT_TRUE(parse_fails("{'k':" + objects + "}"));
}

TEST(JsonSerializeTest, WriteJavaScriptByKind)
{
    element e;
    e["a[]"].make_number() = 1;
    e["a[]"].make_string() = "x<y";
    e["b"];
    EXPECT_EQ(e.to_javascript(), "{\"a\":[1,\"x\\u003cy\"],\"b\":null}");

    element lf;
    lf.make_string() = "\n";
    EXPECT_EQ(lf.to_javascript(), "\"\\u000a\"");
    element raw;
    raw.make_raw_javascript() = "function(){}";
    EXPECT_EQ(raw.to_javascript(), "function(){}");
    element raw_nb;
    raw_nb.make_raw_javascript_nb() = netbuf::from_string("f(1)");
    EXPECT_EQ(raw_nb.to_javascript(), "f(1)");
    element bin;
    bin.make_netbuf() = netbuf::from_string("&'");
    EXPECT_EQ(bin.to_javascript(), "\"\\u0026\\u0027\"");
    element min;
    min.make_number() = -9223372036854775807LL - 1;
    EXPECT_EQ(min.to_javascript(), "-9223372036854775808");

    netbuf out = netbuf::from_string(">");
    e.c_get("b")->to_javascript(out);
    EXPECT_EQ(out.to_string(), ">null");
}

TEST(JsonSerializeTest, BmpTextRoundTripsThroughPrintAndParse)
{
    std::string all;
    for (unsigned u = 1; u < 0x10000; ++u) {
        if (u >= 0xD800 && u <= 0xDFFF)
            continue;
        if (u < 0x80) {
            all += static_cast<char>(u);
        } else if (u < 0x800) {
            all += static_cast<char>(0xC0 | (u >> 6));
            all += static_cast<char>(0x80 | (u & 0x3F));
        } else {
            all += static_cast<char>(0xE0 | (u >> 12));
            all += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            all += static_cast<char>(0x80 | (u & 0x3F));
        }
    }
    element e;
    e.make_string() = all;
    EXPECT_EQ(*parse(e.to_javascript()).string_value(), all);
}

TEST(JsonSerializeTest, PacketGoldenBytes)
{
    element list;
    list["[]"].make_number() = 1;
    element object;
    object["k"].make_number() = 7;
    element ab, empty, minus5, null;
    ab.make_string() = "ab";
    empty.make_string();
    minus5.make_number() = -5;
    element ab_binary;
    ab_binary.make_netbuf() = netbuf::from_string("ab");
    element raw;
    raw.make_raw_javascript() = "{'k':7}";

    struct {
        const element &value;
        const char *bytes;
    } cases[] = {
        {null, "00"},
        {ab, "61 62 02 01 01 01"},
        {ab_binary, "61 62 02 01 01 01"},
        {minus5, "05 81 04 01"},
        {list, "01 01 04 01 01 01 02 01"},
        {object, "07 01 04 01 6b 01 01 01 01 03 01"},
        {empty, "00 01 01"},
        {raw, "07 01 04 01 6b 01 01 01 01 03 01"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(packet_of(c.value), c.bytes) << c.bytes;

    element bad;
    bad.make_raw_javascript() = "[1";
    netbuf out;
    EXPECT_TRUE(fails([&] { bad.push(out); }, ":Error in 'parse_json'"));
}

TEST(JsonSerializeTest, PacketPopRestoresWhatWasWritten)
{
    element b = popped(std::string("ab\x02\x01\x01\x01", 6), true);
    ASSERT_EQ(b.kind(), element_kind::netbuf);
    EXPECT_EQ(b.netbuf_value()->to_string(), "ab");
    element s = popped(std::string("ab\x02\x01\x01\x01", 6), false);
    ASSERT_EQ(s.kind(), element_kind::string);
    EXPECT_EQ(*s.string_value(), "ab");

    element doc = parse("{'settings':{'list':[3,'two',[],{}],'n':-1,'e':''},'z':null,'a':[null,1]}");
    netbuf packet;
    doc.push(packet);
    packet.prepend("prefix", 6);  // pops read from the end and leave the rest
    element back;
    back.pop(packet, false);
    EXPECT_TRUE(back.equal(doc));
    EXPECT_EQ(packet.to_string(), "prefix");

    // Popping into an existing object keeps members the packet does not name.
    element into = parse("{'keep':1,'n':5}");
    netbuf p2;
    parse("{'n':2}").push(p2);
    into.pop(p2, false);
    EXPECT_EQ(into.to_javascript(), "{\"keep\":1,\"n\":2}");
}

// Another writer may send an object's members in any order, or a name twice:
// each member is read as if into a map, a repeated name reading into the
// value that came first (objects merge, arrays grow, the rest is replaced).
TEST(JsonSerializeTest, PacketPopTakesMembersInAnyOrder)
{
    struct {
        std::vector<std::pair<const char *, const char *>> members; // in the order they are read
        const char *expected;
    } cases[] = {
        {{{"c", "3"}, {"b", "2"}, {"a", "1"}}, "{\"a\":1,\"b\":2,\"c\":3}"}, // this writer's order
        {{{"a", "1"}, {"b", "2"}, {"c", "3"}}, "{\"a\":1,\"b\":2,\"c\":3}"},
        {{{"b", "2"}, {"c", "3"}, {"a", "1"}, {"", "0"}}, "{\"\":0,\"a\":1,\"b\":2,\"c\":3}"},
        {{{"b", "1"}, {"a", "2"}, {"b", "'x'"}}, "{\"a\":2,\"b\":\"x\"}"},
        {{{"o", "{'x':1}"}, {"o", "{'y':2}"}}, "{\"o\":{\"x\":1,\"y\":2}}"},
        {{{"l", "[1]"}, {"k", "0"}, {"l", "[2]"}}, "{\"k\":0,\"l\":[1,2]}"},
    };
    for (const auto &c : cases) {
        netbuf packet;
        for (auto m = c.members.rbegin(); m != c.members.rend(); ++m) {
            parse(m->second).push(packet);
            mirn_packet<std::string>::push(packet, m->first);
        }
        mirn_packet<unsigned long>::push(packet, c.members.size());
        mirn_packet<int>::push(packet, 3);
        const std::string bytes = packet.to_string();
        EXPECT_EQ(popped(bytes, false).to_javascript(), c.expected) << c.expected;
    }
}

TEST(JsonSerializeTest, PacketPopRefusesMalformedInput)
{
    struct {
        std::string bytes;
        const char *error;
    } cases[] = {
        {"", "error parsing packet"},
        {std::string("\x05\x01", 2), ":Error in 'pop'"},
        {std::string("\x01\x81", 2), ":Error in 'pop'"},
        {std::string("\x05\x01\x01", 3), "error parsing packet"},              // text longer than the packet
        {std::string("\x01\x81\x01\x01", 4), "error parsing packet"},          // negative text length
        {std::string("\xff\xff\xff\x7f\x04\x02\x01", 7), "error parsing packet"},  // 2^31-1 items, no bytes
        {std::string("\x01\x01\x01\x01\x01\x02\x01", 7), "error parsing packet"},  // count 1, item missing
        {std::string("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x09\x04\x01", 12),
         "number too big to be stored in native variable"},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(fails([&] { popped(c.bytes, false); }, c.error)) << hex(c.bytes);
    }

    // 257 nested arrays are refused; 256 come back.
    for (int depth : {256, 257}) {
        element deep;
        element *at = &deep;
        for (int i = 0; i < depth; ++i)
            at = &at->make_array().emplace_back();
        netbuf p;
        deep.push(p);
        element out;
        if (depth <= element::max_depth) {
            out.pop(p, false);
            EXPECT_TRUE(out.equal(deep));
        } else {
            EXPECT_TRUE(fails([&] { out.pop(p, false); }, ":Error in 'pop'"));
        }
    }
}

TEST(JsonSerializeTest, TextAndHtmlDumps)
{
    element e = parse("{'a':1,'b':[2,'x'],'c':{}}");
    EXPECT_EQ(qeljson::dump_element(e),
              "{\n"
              "    \"a\" : 1,\n"
              "    \"b\" : [\n"
              "        2,\n"
              "        \"x\"\n"
              "    ],\n"
              "    \"c\" : { }\n"
              "}");
    EXPECT_EQ(qeljson::dump_element(parse("[null]")), "[\n\n]");
    EXPECT_EQ(qeljson::dump_element(parse("[]")), "[]");
    EXPECT_EQ(qeljson::dump_element(parse("[[1]]")), "[\n    [\n        1\n    ]\n]");
    element raw;
    raw.make_raw_javascript() = "x";
    EXPECT_EQ(qeljson::dump_element(raw), "");

    EXPECT_EQ(qeljson::dump_element_html(parse("{'<k>':'a&b','l':[1,'s'],'n':null}")),
              "<ul><li>&lt;k&gt; : a&amp;b</li><li>l : <ul><li>1</li><li>\"s\"</li></ul></li><li>n : </li></ul>");
}
