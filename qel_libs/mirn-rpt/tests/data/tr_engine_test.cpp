/*
 * Follows a translatable string from its raw form to shown text. An optional bracketed prefix is
 * split off into options, and the remaining body is rendered as "gui", "html" or "htmlattr",
 * either untranslated or through a tr_engine whose tables are keyed by output form, context, body
 * and language, in that order. The later tests cover what guards the markup forms: escaping of
 * arguments, removal of unsafe table entries, and the table of permitted tags and attributes.
 */
#include <mirn-rpt/data/tr_engine.h>

#include <mirn-rpt/core/exception.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Drops the options and keeps the body. The default form matters even so: a raw string without a
// prefix is converted from gui notation when the output is "gui".
mirn::tr_cstring body_of(const std::string& raw, const char* def_output = "gui")
{
    mirn::tr_cstring cs;
    mirn::tr_options opts;
    mirn::extract_cstring_from_raw(raw, cs, opts, nullptr, nullptr, def_output);
    return cs;
}

TEST(TrExtract, OptionPrefix)
{
    struct option_case {
        std::string raw;
        std::string body;
        mirn::tr_options options;
    };
    // A closed prefix, even the empty "[]", keeps the body as written unless fix_gui_string is
    // set. Without one, "&&" becomes "&amp;" and a single "&" becomes the shortcut marker, so
    // "&&&" gives "&amp;<s/>"; text that already holds a tag is left alone. Repeated ctx values
    // are joined with " :: ", a trailing item without "=" is dropped, and an earlier one becomes
    // part of the next name, as in "x|ctx". The first "]" ends the prefix.
    const option_case cases[] = {
        {"[]a & b", "a & b", {{"output", "gui"}}},
        {"[output=html]x<br/>", "x<br/>", {{"output", "html"}}},
        {"[ctx=a|ctx=b]t", "t", {{"ctx", "a :: b"}, {"output", "gui"}}},
        {"[x|ctx=a]t", "t", {{"x|ctx", "a"}, {"output", "gui"}}},
        {"[ctx=c|comment=n|flag]t]", "t]", {{"ctx", "c"}, {"comment", "n"}, {"output", "gui"}}},
        {"[ctx=a|output=gui|fix_gui_string=1]Save && E&xit", "Save &amp; E<s/>xit",
         {{"ctx", "a"}, {"output", "gui"}, {"fix_gui_string", "1"}}},
        {"[no close & x", "[no close <s/> x", {{"output", "gui"}}},
        {"Save && E&xit", "Save &amp; E<s/>xit", {{"output", "gui"}}},
        {"a<b>&</b> & c", "a<b>&</b> & c", {{"output", "gui"}}},
        {"1 < 2 > 0 &&&", "1 &lt; 2 &gt; 0 &amp;<s/>", {{"output", "gui"}}},
    };
    // The whole option map is compared, so an unexpected extra option fails a case just as a
    // missing one does.
    for (const auto& c : cases) {
        mirn::tr_cstring cs;
        mirn::tr_options opts;
        mirn::extract_cstring_from_raw(c.raw, cs, opts, nullptr, nullptr, "gui");
        EXPECT_EQ(cs.body, c.body) << c.raw;
        EXPECT_EQ(opts, c.options) << c.raw;
    }
}

TEST(TrExtract, DefaultsFillOnlyEmptyOptions)
{
    mirn::tr_cstring cs;
    mirn::tr_options opts;
    // The given ctx wins over "dflt". The output is named but empty, which counts as not given, so
    // it becomes "html", and the absent comment becomes "note".
    mirn::extract_cstring_from_raw("[ctx=mine|output=]t", cs, opts, "dflt", "note", "html");
    EXPECT_EQ(mirn::cstring_context(opts), "mine");
    EXPECT_EQ(mirn::cstring_output(opts), "html");
    EXPECT_EQ(opts.at("comment"), "note");
    EXPECT_EQ(mirn::cstring_context({}), "");
}

// Every worked example in all three output forms.
TEST(TrNullTranslation, WorkedExamplesInEveryForm)
{
    struct form_case {
        std::string raw;
        bool strip;
        std::string gui;
        std::string html;
        std::string htmlattr;
    };
    // A line break turns into a newline, a tag or a space, depending on the form. White space is
    // collapsed while the tags are still there: "a <b> x </b> c" loses its tags afterwards, which
    // leaves the double spaces of "a  x  c". In gui text a literal ampersand is doubled, since a
    // single one marks a shortcut; the strip flag changes only this form, as the other two show no
    // shortcut either way.
    const form_case cases[] = {
        {"[output=html]Failed to create tunnel.<br/>System reported the following error: "
         "<_arg _T=\"description\">%1%</_arg>",
         true, "Failed to create tunnel.\nSystem reported the following error: %1%",
         "Failed to create tunnel.<br/>System reported the following error: %1%",
         "Failed to create tunnel. System reported the following error: %1%"},
        {"Save && E&xit", true, "Save && Exit", "Save &amp; Exit", "Save &amp; Exit"},
        {"Save && E&xit", false, "Save && E&xit", "Save &amp; Exit", "Save &amp; Exit"},
        {"[]Hello <_arg _T=\"user\">%1</_arg>!", true, "Hello %1!", "Hello %1!", "Hello %1!"},
        {"[]<a _TC=\"link\" href=\"%1%\">this link</a>", true, "this link",
         "<a href=\"%1%\">this link</a>", "this link"},
        {"[]x <_arg _TC=\"n\">kept text</_arg> y", true, "x kept text y", "x kept text y", "x kept text y"},
        {"[]\n  a  <b> x </b>\tc \n", true, "a  x  c", "a <b> x </b> c", "a  x  c"},
        {"[]<font color=\"red\">R&amp;D</font> 1 &lt; 2", true, "R&&D 1 < 2",
         "<font color=\"red\">R&amp;D</font> 1 &lt; 2", "R&amp;D 1 &lt; 2"},
        {"[]<_arg _T=\"p\"><b>%1%</b></_arg> and <_arg _T=\"p\"><b>%1%</b></_arg>", true, "%1% and %1%",
         "<b>%1%</b> and <b>%1%</b>", "%1% and %1%"},
    };
    for (const auto& c : cases) {
        const auto cs = body_of(c.raw);
        for (const auto& [form, want] : {std::pair<const char*, std::string>{"gui", c.gui},
                                         {"html", c.html}, {"htmlattr", c.htmlattr}}) {
            // Old content shows that a success replaces the output and does not append to it.
            std::string out = "old";
            ASSERT_TRUE(mirn::null_translation(out, cs, form, c.strip)) << c.raw << " " << form;
            EXPECT_EQ(out, want) << c.raw << " " << form;
        }
    }
}

TEST(TrNullTranslation, InvalidSourcesFail)
{
    // The "[]" in front keeps the bodies as written. Without it "Fish & chips" would be taken as
    // gui text and its "&" turned into a valid shortcut marker.
    const char* bad[] = {
        "[]<p>para</p>",                                    // tag outside the table
        "[]<font size=\"2\">x</font>",                      // attribute not allowed
        "[]a<br>x</br>",                                    // content inside br
        "[]<_arg>x</_arg>",                                 // _arg without a name
        "[]<_arg _T=\"a\" _TC=\"b\">x</_arg>",              // both kinds
        "[]<_arg _T=\"\">x</_arg>",                         // empty name
        "[]<_arg _T=\"a\">%1</_arg><_arg _T=\"a\">%2</_arg>", // one name, two layouts
        "[]<_arg _T=\"a\"><b _T=\"b\">x</b></_arg>",        // named element inside an argument
        "[]Fish & chips, served hot with salt and vinegar", // no ";" within 30 bytes
    };
    for (const char* raw : bad) {
        // A failure must leave the caller's string as it was.
        std::string out = "untouched";
        EXPECT_FALSE(mirn::null_translation(out, body_of(raw), "gui", true)) << raw;
        EXPECT_EQ(out, "untouched") << raw;
    }
}

TEST(TrNullTranslation, UnknownFormIsEmptySuccess)
{
    // An unknown form returns true and empties the output, so the return value alone does not tell
    // a caller that nothing was rendered.
    std::string out = "x";
    EXPECT_TRUE(mirn::null_translation(out, body_of("[]text"), "xml", true));
    EXPECT_EQ(out, "");

    // Rendering alone leaves the output untouched for an unknown form or a
    // body that does not parse.
    std::string kept = "kept";
    mirn::emit_translation_output(kept, {"text"}, "xml");
    // An element name of 9000 characters makes the parse fail. Other tests use the same trick when
    // they need a body that cannot be parsed.
    mirn::emit_translation_output(kept, {"<" + std::string(9000, 'n') + "/>"}, "html");
    EXPECT_EQ(kept, "kept");
    mirn::emit_translation_output(kept, {"a<br/>b"}, "gui");
    EXPECT_EQ(kept, "a\nb");
}

TEST(TrStripShortcuts, RemovesMarkersOnly)
{
    // The result is still markup, so "&amp;" stays escaped and the other tags stay in place.
    mirn::tr_cstring cs{"<b>E<s/>xit</b> &amp;"};
    EXPECT_TRUE(mirn::strip_shortcuts(cs));
    EXPECT_EQ(cs.body, "<b>Exit</b> &amp;");
    // When the body cannot be parsed the call returns false and does not touch it.
    mirn::tr_cstring big{"<" + std::string(9000, 'n') + "/>"};
    const auto before = big.body;
    EXPECT_FALSE(mirn::strip_shortcuts(big));
    EXPECT_EQ(big.body, before);
}

TEST(TrHtml2Attr, RemovesTagsAndAppends)
{
    // Unlike null_translation, this function adds to what the string already holds, hence the ">"
    // in front. The line break becomes a space, so that "a" and "b" do not run together, while the
    // bold tags leave nothing behind.
    std::string out = ">";
    EXPECT_TRUE(mirn::translation_output_html2attr(out, "a<br/>b <b>c</b> &amp; \"q\""));
    EXPECT_EQ(out, ">a b c &amp; \"q\"");
}

class TrEngineLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        e.tables["gui"]["ctx"]["Save"]["de"] = "Speichern";
        // An empty language key holds the text for any language; translate uses it only when its
        // last argument allows that.
        e.tables["gui"]["ctx"]["Any"][""] = "Jede";
        e.tables["html"][""]["Line<br/>two"]["de"] = "Zeile<br/>zwei <b>fett</b>";
        e.tables["html"][""]["Both"]["de"] = "html form";
        e.tables["htmlattr"][""]["Both"]["de"] = "attr form";
        // This text cannot be parsed, so its tags cannot be removed for the htmlattr form.
        e.tables["html"][""]["Broken"]["de"] = "<" + std::string(9000, 'n') + "/>";
    }
    mirn::tr_engine e;
};

TEST_F(TrEngineLookup, FindsTextsAndFallsBack)
{
    // Only the language can fall back to an empty key, and only with the flag set. A wrong context
    // or output form throws even then. The htmlattr form has a fallback of its own: without an
    // entry there, the html text is used with its tags removed, whereas "Both" has an htmlattr
    // entry and that one wins.
    EXPECT_EQ(e.translate("gui", "ctx", {"Save"}, "de", false), "Speichern");
    EXPECT_EQ(e.translate("gui", "ctx", {"Any"}, "fr", true), "Jede");
    EXPECT_THROW(e.translate("gui", "ctx", {"Any"}, "fr", false), mirn::exception);
    EXPECT_THROW(e.translate("gui", "other", {"Save"}, "de", true), mirn::exception);
    EXPECT_THROW(e.translate("html", "ctx", {"Save"}, "de", true), mirn::exception);
    EXPECT_EQ(e.translate("htmlattr", "", {"Line<br/>two"}, "de", false), "Zeile zwei fett");
    EXPECT_EQ(e.translate("htmlattr", "", {"Both"}, "de", false), "attr form");
    // A stored "html" text that does not parse is used unchanged.
    EXPECT_EQ(e.translate("htmlattr", "", {"Broken"}, "de", false), e.tables["html"][""]["Broken"]["de"]);
    // Caught by hand because the message is checked as well: it must name the failing call.
    try {
        e.translate("gui", "ctx", {"Missing"}, "de", true);
        FAIL();
    } catch (const mirn::exception& ex) {
        EXPECT_NE(std::string(ex.what()).find("translate"), std::string::npos);
    }
}

TEST_F(TrEngineLookup, SubstitutionsApplyInKeyOrderToTableTextsOnly)
{
    // Each substitution works on the result of the one before, in key order and not in the order
    // written here: "a" first becomes "b", then "b" becomes "c". The empty key is skipped.
    e.substitutions = {{"b", "c"}, {"a", "b"}, {"", "never"}};
    EXPECT_EQ(e.substitute("a"), "c");
    e.substitutions = {{"Speich", "Sp"}};
    EXPECT_EQ(e.translate("gui", "ctx", {"Save"}, "de", false), "Sp" "ern");
}

TEST(TrEngineSafety, ArgumentsAreEscapedForMarkupForms)
{
    // The html form escapes angle brackets and ampersands, and htmlattr escapes double quotes too.
    // Single quotes pass unchanged in both, and the gui form changes nothing.
    const std::string arg = "<script>\"x\" & 'y'";
    EXPECT_EQ(mirn::tr_escape_argument("gui", arg), arg);
    EXPECT_EQ(mirn::tr_escape_argument("html", arg), "&lt;script&gt;\"x\" &amp; 'y'");
    EXPECT_EQ(mirn::tr_escape_argument("htmlattr", arg), "&lt;script&gt;&quot;x&quot; &amp; 'y'");

    std::string html;
    // The placeholders come through rendering untouched and are filled in afterwards. tr_format
    // escapes the arguments and not the text around them, so the <br/> of the source still works
    // as a tag.
    ASSERT_TRUE(mirn::null_translation(html, body_of("[output=html]Failed:<br/><_arg _T=\"d\">%1%</_arg> (%2%)"),
                                       "html", true));
    EXPECT_EQ(mirn::tr_format("html", html, {"<img src=x onerror=y>", "a&b"}),
              "Failed:<br/>&lt;img src=x onerror=y&gt; (a&amp;b)");
    EXPECT_EQ(mirn::tr_format("gui", "%1% & %2%", {"<b>", "&"}), "<b> & &");
}

TEST(TrEngineSafety, DropUnsafeRemovesBadOutsideEntries)
{
    mirn::tr_engine e;
    e.tables["html"]["c"]["ok"]["de"] = "<b>gut</b><br/><font color=\"red\">x</font>";
    e.tables["html"]["c"]["ok"]["fr"] = "<script>alert(1)</script>";
    e.tables["html"]["c"]["ok"]["it"] = "<a href=\"javascript:x\">a</a>";
    e.tables["html"]["c"]["ok"]["es"] = "<font color=\"red\" onclick=\"x\">a</font>";
    e.tables["html"]["c"]["ok"]["pt"] = "<value name=\"v\"/>";
    // A shortcut marker in front of a space is poor style but harmless, so this entry stays.
    e.tables["html"]["c"]["ok"]["nl"] = "E<s/> x";
    // A finished text may carry the elements its own source hides.
    const std::string link = "<a _TC=\"l\" href=\"%1%\">this link</a>";
    // An <a> is not in the tag table. It passes here because it repeats the href that the source
    // hides, "%1%"; the French text has a different href and goes.
    e.tables["html"]["c"][link]["de"] = "<a href=\"%1%\">diesen Link</a>";
    e.tables["html"]["c"][link]["fr"] = "<a href=\"javascript:x\">ce lien</a>";
    e.tables["html"]["c"]["ok"]["sv"] = "<font color= 'x' onclick='evil()' \"red\">a</font>";
    e.tables["html"]["c"]["ok"]["da"] = "<img src=x onerror=alert(1)>";
    // An attribute value can hold no elements, so even <b>, which html permits, is refused here,
    // and so is a bare "<".
    e.tables["htmlattr"]["c"]["ok"]["de"] = "plain &amp; text";
    e.tables["htmlattr"]["c"]["ok"]["it"] = "a < b";
    e.tables["htmlattr"]["c"]["ok"]["fr"] = "<b>tag</b>";
    // Keys are only looked up, never shown: the layout check alone decides.
    e.tables["gui"]["c"]["<p>key</p>"]["de"] = "y";
    e.tables["gui"]["c"]["<_arg _T=\"a\">1</_arg><_arg _T=\"a\">2</_arg>"]["de"] = "y";
    // A gui text is not markup, so its content is not checked.
    e.tables["gui"]["c"]["E<s/>xit"]["de"] = "<anything> goes in gui";
    std::vector<std::string> why;
    // Nine entries go: fr, it, es, pt and da under "ok", the French link text, two of the three
    // htmlattr texts, and the gui key that gives two different contents to the argument "a".
    EXPECT_EQ(e.drop_unsafe(&why), 9);
    EXPECT_EQ(why.size(), 9u);
    const auto& html = e.tables["html"]["c"]["ok"];
    EXPECT_EQ(html.size(), 3u);
    // Kept, but in the one form that this parser and a browser read alike.
    EXPECT_EQ(html.at("sv"), "<font color=\"red\">a</font>");
    EXPECT_EQ(html.count("de"), 1u);
    EXPECT_EQ(html.count("nl"), 1u);
    EXPECT_EQ(e.tables["html"]["c"][link].size(), 1u);
    EXPECT_EQ(e.tables["html"]["c"][link].count("de"), 1u);
    EXPECT_EQ(e.tables["htmlattr"]["c"]["ok"].size(), 1u);
    EXPECT_EQ(e.tables["gui"]["c"].size(), 2u);
    EXPECT_EQ(e.tables["gui"]["c"].count("E<s/>xit"), 1u);

    mirn::tr_engine only_bad;
    only_bad.tables["html"]["c"]["k"]["de"] = "<p>x</p>";
    // Levels left empty are removed as well, from the body up to the output form, so no tables
    // remain. The list of reasons may be omitted.
    EXPECT_EQ(only_bad.drop_unsafe(), 1);
    EXPECT_TRUE(only_bad.tables.empty());
}

TEST(TrTagTable, Entries)
{
    mirn::init_translate();
    for (const char* t : {"s", "b", "i", "strong", "em", "br", "font"})
        EXPECT_TRUE(mirn::valid_translate_tag(t)) << t;
    // Names are case-sensitive, so "B" is refused. "_arg", "value" and "content" are no entries of
    // this table either, although other steps understand them.
    for (const char* t : {"p", "a", "_arg", "value", "content", "B", ""})
        EXPECT_FALSE(mirn::valid_translate_tag(t)) << t;
    EXPECT_TRUE(mirn::valid_translate_attr("font", "color"));
    EXPECT_FALSE(mirn::valid_translate_attr("font", "size"));
    EXPECT_FALSE(mirn::valid_translate_attr("b", "color"));
    // The answer is true even for "p", which is no valid tag, so this check cannot replace
    // valid_translate_tag.
    EXPECT_FALSE(mirn::valid_translate_children("s"));
    EXPECT_FALSE(mirn::valid_translate_children("br"));
    EXPECT_TRUE(mirn::valid_translate_children("p"));
    EXPECT_EQ(mirn::strip_to_text("br"), " ");
    EXPECT_EQ(mirn::strip_to_text("b"), "");
}

} // namespace
