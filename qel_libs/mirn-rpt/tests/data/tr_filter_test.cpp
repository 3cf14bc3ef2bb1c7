/*
 * Takes a body through the translator's round trip. cstring_to_tsource_ hides arguments and
 * attributes behind named <value> and <content> elements, verify_tdestination compares the
 * translator's text with that form, and translate_cstring puts the hidden parts back into the
 * accepted text. The layout check and the output handlers are tested on their own as parser
 * callbacks. At the end, random markup runs through all the steps together, and what survives
 * drop_unsafe is examined.
 */
#include <mirn-rpt/data/tr_filter.h>

#include <gtest/gtest.h>

#include <random>

#include <string>
#include <vector>

namespace {

using strings = std::vector<std::string>;

// The conversion rewrites its string in place, so the body is copied first and the test tables
// stay unchanged.
bool to_translator(const std::string& body, std::string& out, bool strip = false)
{
    out = body;
    return mirn::cstring_to_tsource_(out, strip, true);
}

TEST(TrTranslatorForm, Conversions)
{
    struct form_case {
        std::string body;
        bool strip;
        std::string form;
    };
    // An element with _T turns into an empty <value>, and its whole content is hidden; this holds
    // for <b> as well as for _arg. With _TC the text stays open to translation and only the
    // attributes are hidden, as with the link's href. Stripping removes formatting tags but keeps
    // <value>, and it moves a shortcut out of the word: "E<s/>xit" becomes "_s_ Exit".
    const form_case cases[] = {
        {"Hello <_arg _T=\"user\">%1</_arg>!", false, "Hello <value name=\"user\"/>!"},
        {"<a _TC=\"link\" href=\"%1%\">this link</a>", false, "<content name=\"link\">this link</content>"},
        {"Save &amp; E<s/>xit", false, "Save &amp; E<s/>xit"},
        {"<_arg _T=\"n\">%1%</_arg> of <_arg _T=\"n\">%1%</_arg>", false,
         "<value name=\"n\"/> of <value name=\"n\"/>"},
        {"<_arg _T=\"v\"><b>%1%</b> deep</_arg>", false, "<value name=\"v\"/>"},
        {"<b _T=\"whole\">%1%</b> x", false, "<value name=\"whole\"/> x"},
        {"<font color=\"red\">r</font><!-- gone -->", false, "<font color=\"red\">r</font>"},
        {"\n  a\tb \n", false, "a b"},
        {"a <b> x </b> c", false, "a <b> x </b> c"},
        {"E<s/>xit", true, "_s_ Exit"},
        {"a<br/>b", true, "a b"},
        {"<b>x</b> <_arg _T=\"u\">%1</_arg>", true, "x <value name=\"u\"/>"},
    };
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(to_translator(c.body, out, c.strip)) << c.body;
        EXPECT_EQ(out, c.form) << c.body;
    }
}

TEST(TrTranslatorForm, LayoutCheckRejectsDifferingArgumentsOfOneName)
{
    // Parsing and checking are separate answers. parse_memory succeeds for all three texts, and
    // only check(), asked afterwards, tells whether the layout holds: one name may occur twice if
    // the contents are equal, and an argument may not contain another named element.
    mirn::cstring_check_layout_sax same;
    ASSERT_TRUE(mirn::xml_sax_parser::parse_memory(&same, "<_arg _T=\"a\">%1</_arg><_arg _T=\"a\">%1</_arg>"));
    EXPECT_TRUE(same.check());
    mirn::cstring_check_layout_sax differ;
    ASSERT_TRUE(mirn::xml_sax_parser::parse_memory(&differ, "<_arg _T=\"a\">%1</_arg><_arg _T=\"a\">%2</_arg>"));
    EXPECT_FALSE(differ.check());
    mirn::cstring_check_layout_sax nested;
    ASSERT_TRUE(mirn::xml_sax_parser::parse_memory(&nested, "<_arg _T=\"a\"><i _TC=\"c\">x</i></_arg>"));
    EXPECT_FALSE(nested.check());

    // Recording cost grows with depth; a hostile text nests without end.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<b _TC=\"c\">";
    mirn::cstring_check_layout_sax hostile;
    // The parse accepts both the depth and the missing end tags, so the refusal has to come from
    // check().
    ASSERT_TRUE(mirn::xml_sax_parser::parse_memory(&hostile, deep));
    EXPECT_FALSE(hostile.check());
    // Sixty-three levels are still accepted. Each level has its own name, so no two elements of
    // one name need comparing.
    std::string ok_depth;
    for (int i = 0; i < 63; ++i)
        ok_depth += "<b _TC=\"c" + std::to_string(i) + "\">";
    ok_depth += "x";
    for (int i = 0; i < 63; ++i)
        ok_depth += "</b>";
    mirn::cstring_check_layout_sax fine;
    ASSERT_TRUE(mirn::xml_sax_parser::parse_memory(&fine, ok_depth));
    EXPECT_TRUE(fine.check());
}

TEST(TrCleanWhitespace, CollapsesRunsAndTrims)
{
    std::string s = "\n  a\tb \n";
    ASSERT_TRUE(mirn::clean_ws_tstring_(s));
    EXPECT_EQ(s, "a b");
    // Only the outer ends of the string are trimmed. Inside <b> a run shrinks to one space but
    // does not vanish, because it separates words from the text around the tag.
    s = " <b> x  y </b> ";
    ASSERT_TRUE(mirn::clean_ws_tstring_(s));
    EXPECT_EQ(s, "<b> x y </b>");
}

TEST(TrVerifyDestination, MessagesPerProblem)
{
    struct verify_case {
        std::string src;
        std::string dest;
        strings messages;
    };
    const std::string shortcut =
        "Shortcut '<s/>' must be in front of a letter (note: shortcuts are recommended but not obligatory)";
    // Messages are compared as a list, so their order counts. Unknown values come first, sorted by
    // name ("y" before "z", though the text has them the other way round), then missing values,
    // then the same for content elements. A shortcut needs its letter directly behind it: in
    // "<s/><b>x</b>" the tag in between is enough to fail.
    const verify_case cases[] = {
        {"Save &amp; E<s/>xit", "Speichern &amp; <s/>Beenden", {}},
        {"Save &amp; E<s/>xit", "Speichern &amp; Beenden<s/>", {shortcut}},
        {"x", "<s/> x", {shortcut}},
        {"x", "<s/>x", {}},
        {"x", "<s/><b>x</b>", {shortcut}},
        {"  <value name=\"a\"/>", "x", {"White-space does not match on the left side", "Value element 'a' is missing"}},
        {"x ", "x", {"White-space does not match on the right side"}},
        {"x", "<p>x</p>", {"Invalid element <p>"}},
        {"x", "<font size=\"2\">x</font>", {"Invalid attribute 'size' in <font size=\"2\">"}},
        {"<value name=\"v\"/>", "<value name=\"v\">x</value>", {"Element <value> cannot have content"}},
        {"x", "a<br>x</br>", {"Element <br> cannot have content"}},
        {"<value name=\"v\"/>", "<value name=\"v\" id=\"1\"/>", {"Element <value> can only have attribute 'name'"}},
        {"<value name=\"b\"/><value name=\"a\"/><content name=\"c\">x</content>",
         "<value name=\"z\"/><value name=\"y\"/><value name=\"a\"/><content name=\"q\">x</content>",
         {"Unknown value element 'y'", "Unknown value element 'z'", "Value element 'b' is missing",
          "Unknown content element 'q'", "Content element 'c' is missing"}},
        {"<" + std::string(9000, 'n') + "/>", "x", {"Cannot parse src"}},
        {"x", "<" + std::string(9000, 'n') + "/>", {"Cannot parse dest"}},
    };
    for (const auto& c : cases) {
        strings got;
        const bool ok = mirn::verify_tdestination({c.src}, {c.dest}, &got);
        EXPECT_EQ(got, c.messages) << c.dest;
        EXPECT_EQ(ok, c.messages.empty()) << c.dest;
        // The message list is optional, and leaving it out must not change the verdict.
        EXPECT_EQ(mirn::verify_tdestination({c.src}, {c.dest}, nullptr), ok) << c.dest;
    }
}

TEST(TrTranslateCstring, PutsHiddenDataBack)
{
    struct translate_case {
        std::string body;
        std::string dest;
        std::string result;
    };
    // A translation may move the elements about. _arg itself disappears and leaves its content, so
    // the value "user" becomes "%1", while <b _T="w"> comes back as a plain <b> around "%1%".
    // Elements without a name are taken from the translation, not from the source.
    const translate_case cases[] = {
        {"<a _TC=\"link\" href=\"%1%\">this link</a>", "<content name=\"link\">diesen Link</content>",
         "<a href=\"%1%\">diesen Link</a>"},
        {"Hello <_arg _T=\"user\">%1</_arg>!", "<value name=\"user\"/>, hallo!", "%1, hallo!"},
        {"<_arg _TC=\"t\">text</_arg> end", "<content name=\"t\">Text</content> Ende", "Text Ende"},
        {"<b _T=\"w\">%1%</b> x", "y <value name=\"w\"/>", "y <b>%1%</b>"},
        {"a &lt; <i>b</i>", "<i>B</i> &gt; A &amp;", "<i>B</i> &gt; A &amp;"},
    };
    for (const auto& c : cases) {
        mirn::tr_cstring cs{c.body};
        strings why;
        ASSERT_TRUE(mirn::translate_cstring(cs, {c.dest}, &why)) << c.body << " " << (why.empty() ? "" : why[0]);
        EXPECT_EQ(cs.body, c.result);
    }
}

TEST(TrTranslateCstring, FailuresKeepTheBody)
{
    // The source is refused before the translation is judged, so its own message is the only one.
    mirn::tr_cstring bad{"<p>x</p>"};
    strings why;
    EXPECT_FALSE(mirn::translate_cstring(bad, {"x"}, &why));
    EXPECT_EQ(why, strings{"Invalid translation source: <p>x</p>"});
    EXPECT_EQ(bad.body, "<p>x</p>");

    mirn::tr_cstring arg{"Hi <_arg _T=\"u\">%1</_arg>"};
    // Emptied so that the comparison below sees the second failure alone.
    why.clear();
    EXPECT_FALSE(mirn::translate_cstring(arg, {"Hallo"}, &why));
    EXPECT_EQ(why, strings{"Value element 'u' is missing"});
    EXPECT_EQ(arg.body, "Hi <_arg _T=\"u\">%1</_arg>");
}

TEST(TrOutputHandlers, GuiAndShortcutStripping)
{
    // The handler writes into this string while the parser runs, so the string has to outlive it.
    // Nothing strips the shortcut here, and it comes out as a single "&" beside the doubled
    // literal one.
    std::string gui;
    mirn::emit_gui_sax g(&gui);
    ASSERT_TRUE(mirn::xml_sax_parser::parse_memory(&g, "A &amp; <b>B</b><br/>E<s/>xit <font color=\"x\">c</font>"));
    EXPECT_EQ(gui, "A && B\nE&xit c");

    std::string html;
    mirn::strip_shortcuts_sax s(&html);
    // The long form "<s></s>" goes as well as "<s/>"; other tags are written out again.
    ASSERT_TRUE(mirn::xml_sax_parser::parse_memory(&s, "<b>E<s/>xit</b><s></s>x<br/>"));
    EXPECT_EQ(html, "<b>Exit</b>x<br/>");
}

} // namespace

namespace {

// Markup-like noise: every chain step must answer, never crash or hang.
TEST(TrChainRobustness, RandomMarkupNeverBreaksTheChain)
{
    const char* tokens[] = {"<", ">", "/", "_arg", " _T=\"a\"", " _TC=\"b\"", " _T=\"\"", "&", ";", "&amp;", "s",
                            "br", "b", "font", " color=\"r\"", "\"", "=", "x", " ", "\r\n", "%1%", "value",
                            "content", " name=\"a\"", "<!--", "-->", "<?", "?>", "&#x", "9", "\xC3\xA9", "\xFF"};
    // The fixed seed gives the same bodies on every run, so a failure can be repeated. A body has
    // 0 to 23 tokens, so empty ones occur too.
    std::mt19937 rng(12345);
    mirn::tr_engine engine;
    for (int round = 0; round < 3000; ++round) {
        std::string body;
        const int n = static_cast<int>(rng() % 24);
        for (int i = 0; i < n; ++i)
            body += tokens[rng() % (sizeof(tokens) / sizeof(tokens[0]))];
        const mirn::tr_cstring cs{body};
        for (const char* form : {"gui", "html", "htmlattr"}) {
            std::string out;
            // The result is ignored: noise may be accepted or refused, as long as the call
            // returns. Stripping is on in odd rounds.
            mirn::null_translation(out, cs, form, (round & 1) != 0);
        }
        std::string t = body;
        mirn::cstring_to_tsource_(t, true, true);
        strings why;
        mirn::verify_tdestination({body}, {t}, &why);
        mirn::tr_cstring copy = cs;
        mirn::translate_cstring(copy, {t}, &why);
        // The noise is stored both ways round, so that drop_unsafe meets it as key and as text.
        engine.tables["html"][""][body]["de"] = t;
        engine.tables["htmlattr"][""][t]["de"] = body;
    }
    std::vector<std::string> dropped;
    engine.drop_unsafe(&dropped);
    // Surviving htmlattr texts hold no element (comments are allowed).
    for (const auto& [body, langs] : engine.tables["htmlattr"][""])
        for (const auto& [lang, text] : langs) {
            // The handler writes the text out as markup again, where a literal "<" would be
            // escaped. A "<" in its output therefore means an element got through.
            std::string elements;
            mirn::strip_shortcuts_sax rewrite(&elements);
            ASSERT_TRUE(mirn::xml_sax_parser::parse_memory(&rewrite, text));
            EXPECT_EQ(elements.find('<'), std::string::npos) << text;
        }
}

} // namespace
