/*
 * Checks two functions that read simple HTML held in wide strings. One turns a whole string into
 * plain text, with a newline for a br tag and other tags dropped. The other walks a string piece
 * by piece: the caller starts a position at 0 and passes it back in, and the result tells a tag
 * from a run of text.
 */
#include <mirn-rpt/core/qelhtml.h>

#include <gtest/gtest.h>

namespace {

TEST(QelHtmlAsGuiText, Conversions)
{
    struct gui_case {
        std::wstring in;
        std::wstring out;
    };
    // Tag names are matched by case, so BR is dropped without a newline. Entities stay encoded,
    // and a lone < is kept as text.
    const gui_case cases[] = {
        {L"Hello<br>world", L"Hello\nworld"},
        {L"a<br/>b<BR>c", L"a\nbc"},
        {L"a<br />b", L"a\nb"},
        {L"x<b>y</b>z", L"xyz"},
        {L"1 < 2", L"1 < 2"},
        {L"a&amp;b", L"a&amp;b"},
        {L"", L""},
        {L"<font color=\"red\">\u00e9</font>", L"\u00e9"},
        {L"<br>", L"\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mirn::qelhtml_as_guitext(c.in), c.out);
}

TEST(QelHtmlNextTag, ReadsNamesAndAttributes)
{
    std::map<std::wstring, std::wstring> attrs;
    std::wstring out;
    // The value holds a backslash before its inner quote, which therefore does not end it.
    const std::wstring text = L"<a href=\"x\\\"y\" target=_blank>";
    unsigned long pos = 0;
    EXPECT_TRUE(mirn::qelhtml_next_tag(text, pos, out, attrs));
    EXPECT_EQ(out, L"a");
    EXPECT_EQ(attrs, (std::map<std::wstring, std::wstring>{{L"href", L"x\"y"}, {L"target", L"_blank"}}));
    EXPECT_EQ(pos, text.size());
    EXPECT_FALSE(mirn::qelhtml_next_tag(text, pos, out, attrs));
    EXPECT_EQ(out, L"");
    // The largest unsigned long marks the end of the text.
    EXPECT_EQ(pos, static_cast<unsigned long>(-1));

    struct tag_case {
        std::wstring text;
        std::wstring name;
        std::map<std::wstring, std::wstring> attrs;
    };
    // The slash is part of the name, a bare attribute gets an empty value, and the last duplicate
    // wins.
    const tag_case cases[] = {
        {L"<font color=\"red\" size=3 bold>", L"font", {{L"color", L"red"}, {L"size", L"3"}, {L"bold", L""}}},
        {L"<br/>", L"br/", {}},
        {L"<br />", L"br/", {}},
        {L"</p>", L"/p", {}},
        {L"<q a='1 2' b=x  c=y>", L"q", {{L"a", L"1 2"}, {L"b", L"x"}, {L"c", L"y"}}},
        {L"<q a=1 a=2>", L"q", {{L"a", L"2"}}},
    };
    for (const auto& c : cases) {
        attrs.clear();
        pos = 0;
        EXPECT_TRUE(mirn::qelhtml_next_tag(c.text, pos, out, attrs)) << c.text.size();
        EXPECT_EQ(out, c.name);
        EXPECT_EQ(attrs, c.attrs);
    }
}

TEST(QelHtmlNextTag, TextRunsAndUnclosedTags)
{
    std::map<std::wstring, std::wstring> attrs;
    std::wstring out;
    const std::wstring text = L"ab<i>cd<e";
    unsigned long pos = 0;
    EXPECT_FALSE(mirn::qelhtml_next_tag(text, pos, out, attrs));
    EXPECT_EQ(out, L"ab");
    EXPECT_EQ(pos, 2u);
    EXPECT_TRUE(mirn::qelhtml_next_tag(text, pos, out, attrs));
    EXPECT_EQ(out, L"i");
    EXPECT_FALSE(mirn::qelhtml_next_tag(text, pos, out, attrs));
    EXPECT_EQ(out, L"cd");
    EXPECT_FALSE(mirn::qelhtml_next_tag(text, pos, out, attrs));
    // Without a closing > the rest comes back as text.
    EXPECT_EQ(out, L"<e");
    EXPECT_EQ(pos, static_cast<unsigned long>(-1));
}

} // namespace
