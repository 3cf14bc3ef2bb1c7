/*
 * Checks the string helpers: splitting and joining, maps, trimming, command lines, URL, HTML and
 * JavaScript escaping, and number conversion. Most checks compare one input with its exact output,
 * and longer sets sit in tables that a loop walks through. Several helpers append to the container
 * or buffer they are given, so the tests clear it between calls or start with content that must
 * survive.
 */
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/strings.h>

#include <gtest/gtest.h>

using strings = std::vector<std::string>;

TEST(StringsTest, SplittingAndJoining)
{
    strings v;
    // tokenize keeps empty fields, so even an empty text gives one token; get_tokens drops them.
    tokenize(&v, "a,,b", ',');
    EXPECT_EQ(v, (strings{"a", "", "b"}));
    v.clear();
    tokenize(&v, "", ',');
    EXPECT_EQ(v, (strings{""}));
    v.clear();
    get_tokens(&v, ",a,,b,", ',');
    EXPECT_EQ(v, (strings{"a", "b"}));
    v = {"kept"};
    // Each character of the last argument separates on its own.
    tokenize(&v, "x;y\nz", ";\r\n");
    EXPECT_EQ(v, (strings{"kept", "x", "y", "z"}));
    v.clear();
    get_tokens(&v, "", ',');
    EXPECT_TRUE(v.empty());

    // Cuts at the first separator only. An empty separator matches at position 0, which leaves an
    // empty first part.
    EXPECT_EQ(split_string("k=v=w", "="), (strings{"k", "v=w"}));
    EXPECT_EQ(split_string("kv", "="), (strings{"kv"}));
    EXPECT_EQ(split_string("kv", ""), (strings{"", "kv"}));

    // Asking for more than there is stops at the last token, and a start just past the end gives
    // an empty string.
    EXPECT_EQ(join_ntokens(",", {"a", "b", "c"}, 1, 5), "b,c");
    EXPECT_EQ(join_ntokens(",", {"a", "b", "c"}, 3, 5), "");
    EXPECT_EQ(join_tokens(",", {}), "");
    EXPECT_EQ(xstd::join(", ", strings{"a", "b"}), "a, b");
}

TEST(StringsTest, StrtokTakesTokensOffTheFront)
{
    std::string text = "  a b";
    // Skips leading separators, then removes the token and the separator behind it, leaving only
    // the rest in text.
    EXPECT_EQ(strtok(&text, " "), "a");
    EXPECT_EQ(text, "b");
    text = "--x--y";
    EXPECT_EQ(strtok(&text, "--"), "x");
    EXPECT_EQ(text, "y");
    EXPECT_EQ(strtok(&text, "--"), "y");
    EXPECT_EQ(text, "");
    text = "   ";
    // A text of nothing but separators has no token to return, which is an error and not an empty
    // result.
    EXPECT_THROW(strtok(&text, " "), mirn::exception);
    text = "abc";
    EXPECT_THROW(strtok(&text, ""), mirn::exception); // would never finish
}

TEST(StringsTest, LinesAndMaps)
{
    strings lines;
    // The literal is split because the a would otherwise be read as another hex digit of \xBF. The
    // byte order mark is dropped, all three line endings count, and the final one adds no empty
    // line.
    get_lines("\xEF\xBB\xBF" "a\r\nb\rc\n", lines);
    EXPECT_EQ(lines, (strings{"a", "b", "c"}));
    lines.clear();
    get_lines("a\n\nb", lines);
    EXPECT_EQ(lines, (strings{"a", "", "b"}));

    std::map<std::string, std::string> m;
    // Blanks around names and values go, empty lines are skipped, and only the first = divides, so
    // b keeps 2=3.
    parse_map(m, "a = 1\r\nb=2=3\n\n c=");
    EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"b", "2=3"}, {"c", ""}}));
    EXPECT_EQ(join_map(m), "a=1\nb=2=3\nc=\n");
    // No =, an empty name, and a line of blanks are each refused, though a wholly empty line is
    // not.
    for (const char *bad : {"x", "=1", "  \n"}) {
        std::map<std::string, std::string> b;
        EXPECT_THROW(parse_map(b, bad), mirn::exception) << bad;
    }
    std::map<std::string, std::string> cut;
    // The length is given because the text holds a zero byte. Parsing stops there, so b is not
    // read.
    parse_map(cut, std::string("a=1\0b=2", 7));
    EXPECT_EQ(cut.size(), 1u);
    std::map<std::string, std::string> empty;
    parse_map(empty, "");
    EXPECT_TRUE(empty.empty());
}

TEST(StringsTest, TrimTestsAndReplace)
{
    std::string t = " \t\vx\f\r\n";
    trim(&t);
    // Vertical tab and form feed are not trimmed.
    EXPECT_EQ(t, "\vx\f");
    EXPECT_TRUE(starts_with("abc", ""));
    EXPECT_TRUE(ends_with("abc", "bc"));
    EXPECT_FALSE(ends_with("c", "bc"));
    EXPECT_TRUE(starts_with_ignores_case("HeLLo", "hEl"));

    std::string s = "aaa";
    // Goes through once from the left and does not look at its own output again: aa becomes a, the
    // last a stays, and aa remains.
    EXPECT_TRUE(replace_all(s, "aa", "a"));
    EXPECT_EQ(s, "aa");
    EXPECT_FALSE(replace_all(s, "x", "y"));
    EXPECT_FALSE(replace_all(s, "", "y"));
    EXPECT_EQ(s, "aa");
    std::string p = "aab";
    // One pass over aab gives ab, so the pairs have to be applied again to reach b.
    replace_all(p, {{"ab", "b"}, {"bb", "b"}}, 5);
    EXPECT_EQ(p, "b");
}

TEST(StringsTest, CommandLines)
{
    // The program name has its own rules: a closing quote ends it even when text follows directly,
    // an unclosed quote gives 0 and no arguments, and a leading blank means an empty name. In an
    // ordinary argument a quote in mid-word is plain text and does not protect a blank.
    struct row {
        std::string line;
        bool program_first;
        strings args;
        unsigned result;
    } rows[] = {
        {"prog -a \"b c\" \"d\\\"e\" \"\"", true, {"prog", "-a", "b c", "d\"e", ""}, 5},
        {"\"C:/My Prog\"x y", true, {"C:/My Prog", "x", "y"}, 3},
        {"\"C:/My Prog x y", true, {}, 0},
        {"a\"b c\"", false, {"a\"b", "c\""}, 2},
        {" x", true, {"", "x"}, 2},
        {"", true, {""}, 1},
        {"", false, {}, 0},
    };
    for (const row &r : rows) {
        strings args;
        EXPECT_EQ(mirn::parse_cmdline(r.line, args, r.program_first), r.result) << r.line;
        EXPECT_EQ(args, r.args) << r.line;
    }
}

TEST(StringsTest, PercentEncodingAndQueryStrings)
{
    // Strict mode encodes the tilde, the unreserved mode keeps it. The last argument turns a blank
    // into + instead of %20.
    EXPECT_EQ(urlencode("a b/~", urlencode_strict, true), "a+b%2f%7e");
    EXPECT_EQ(urlencode("a b/~", urlencode_unreserved, false), "a%20b%2f~");
    EXPECT_EQ(urlencode("\xc3\xa9", urlencode_strict, false), "%c3%a9");
    // Digits that are not hex count as zero, so %zz becomes a zero byte and the expected text
    // needs its length. A cut-off escape at the end is dropped.
    EXPECT_EQ(urldecode(std::string("%41%4a%zz+"), true), std::string("AJ\0 ", 4));
    EXPECT_EQ(urldecode(std::string("ab%4"), true), "ab");
    std::string long_text(3000, 'x');
    EXPECT_EQ(urldecode(long_text, false), long_text); // outgrows the inline buffer

    // The last value of a repeated name wins, and a pair without a name is skipped.
    auto params = cgi_parse_param("a=1&b&=x&a=2&c=d=e", '&', '=');
    EXPECT_EQ(params, (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}, {"c", "d=e"}}));
    EXPECT_EQ(cgi_get_param({{"", "x"}, {"k", "a b&c"}}, urlencode_strict), "k=a+b%26c");

    std::string path, query, fragment;
    // Path and fragment are decoded, but the query stays encoded, since decoding first could
    // create new separators inside its values.
    cgi_parse_path_param("/a//b%20c?x=%41#f%20g", &path, &query, &fragment, true);
    EXPECT_EQ(path, "/a/b c");
    EXPECT_EQ(query, "x=%41");
    EXPECT_EQ(fragment, "f g");

    std::string out;
    cgi_make_path_param(&out, "/a b//c.d-e_f", "q=1", "f g", true, urlencode_strict);
    EXPECT_EQ(out, "/a%20b/c.d-e_f?q=1#f%20g");
}

TEST(StringsTest, HtmlAndJavaScriptEscaping)
{
    EXPECT_EQ(escape_html("<a href='x'>&</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;");
    std::string out = "pre:";
    escape_html(out, "\"");
    EXPECT_EQ(out, "pre:&quot;");

    struct row {
        std::string text;
        bool double_quotes;
        std::string literal;
    } rows[] = {
        {"a\"b", true, "\"a\\u0022b\""},
        {"\xc3\xa9", true, "\"\\u00e9\""},
        {"it's <b>", false, "'it\\u0027s \\u003cb\\u003e'"},
        {"\xe2\x82\xac\n", true, "\"\\u20ac\\u000a\""},
        {"", false, "''"},
    };
    for (const row &r : rows) {
        mirn::netbuf b = mirn::netbuf::from_string("x");
        mirn::js_string_append(b, r.text, true, r.double_quotes);
        EXPECT_EQ(b.to_string(), "x" + r.literal);
    }
    std::string many(5000, '<');
    mirn::netbuf big;
    mirn::js_string_append(big, many, true, true);
    EXPECT_EQ(big.size(), 2 + 6 * 5000); // exactly the literal, no spare room left behind
}

TEST(StringsTest, NumbersAndText)
{
    EXPECT_EQ(mirn::stringify("n=", 5, ' ', 2.5, std::string("!"), 7ull), "n=5 2.5!7");
    EXPECT_EQ(mirn::destringify<int>("  42abc"), 42);
    // Text without a number gives 0, not an error.
    EXPECT_EQ(mirn::destringify<int>("abc"), 0);
    EXPECT_EQ(mirn::destringify<unsigned short>("65535"), 65535);
    EXPECT_EQ(mirn::atoi("-7"), -7);
    EXPECT_EQ(mirn::itoa(255, 16), "ff");
    EXPECT_EQ(mirn::itoa(-1, 16), "ffffffff");
    EXPECT_EQ(mirn::itoa(8, 8), "10");
    // Base 3 is not supported and falls back to decimal; true base 3 would give 110.
    EXPECT_EQ(mirn::itoa(12, 3), "12");
    EXPECT_EQ(mirn::fnum<int>(7, 10, '0', 3), "007");
    // The width is a minimum, so longer numbers are not cut.
    EXPECT_EQ(mirn::fnum<int>(12345, 10, '0', 3), "12345");
    // Treated as a number, not as a character.
    EXPECT_EQ(mirn::fnum<unsigned char>(10, 16, ' ', 0), "a");
    EXPECT_EQ(mirn::addr_as_string(0xC0A80001), "192.168.0.1");
}

TEST(StringsTest, LogValueIsQuotedEscapedAndBounded)
{
    // Quotes and backslashes are written as hex escapes, so a bare quote can only be the closing
    // one. A value longer than the limit is cut and its full size added; one of exactly the limit
    // is shown whole.
    const struct {
        std::string value;
        size_t limit;
        std::string shown;
    } rows[] = {
        {"true", 40, "\"true\""},
        {"", 40, "\"\""},
        {std::string("a\0\n\"\\\x7f\xff", 7), 40, "\"a\\x00\\x0a\\x22\\x5c\\x7f\\xff\""},
        {std::string(300, 'x'), 4, "\"xxxx\"... (300 bytes)"},
        {"abcd", 4, "\"abcd\""},
    };
    for (const auto &r : rows)
        EXPECT_EQ(log_value(r.value, r.limit), r.shown) << r.shown;
}
