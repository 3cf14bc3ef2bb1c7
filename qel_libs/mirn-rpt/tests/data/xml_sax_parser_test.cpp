/*
 * Parses small XML documents with xml_sax_parser, records the callbacks as lines of text and
 * compares those lines with expected lists. The same parser is then driven with xml_write_string
 * as its handler, which turns events back into markup, and through xml_normalize, which rewrites a
 * string in place. parse_memory takes a whole document, while push and finish take it in pieces,
 * finish coming last because it delivers text still held back. Expected values pin exact sizes and
 * byte sequences, so a change to a parser limit or to its chunking shows up here.
 */
#include <mirn-rpt/data/xml_sax_parser.h>
#include <mirn-rpt/data/xml_write_string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes each event as one line so that sequences compare as text.
class event_log : public mirn::xml_sax_events {
public:
    void xml_sax_element_begin(const std::string& n) override { events.push_back("begin " + n); }
    void xml_sax_element_attribute(const std::string& n, const std::string& v) override
    {
        events.push_back("attr " + n + "=" + v);
    }
    void xml_sax_element_children() override { events.push_back("children"); }
    void xml_sax_element_end(const std::string& n) override { events.push_back("end " + n); }
    void xml_sax_element_end_empty() override { events.push_back("empty"); }
    void xml_sax_text(const std::string& t) override { events.push_back("text " + t); }
    void xml_sax_comment(const std::string& t) override { events.push_back("comment " + t); }

    // Consecutive text events joined, as handlers see long character data.
    std::vector<std::string> joined() const
    {
        // The prefix test is rfind with position 0, which can match only at the start. "text ab"
        // followed by "text c" becomes "text abc", since substr(5) drops the second "text ". An
        // event of another kind in between keeps two texts apart.
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (!out.empty() && e.rfind("text ", 0) == 0 && out.back().rfind("text ", 0) == 0)
                out.back() += e.substr(5);
            else
                out.push_back(e);
        }
        return out;
    }

    std::vector<std::string> events;
};

// A failed parse is recorded without ending the test, so the events gathered up to the failure are
// still returned and appear in the comparison.
std::vector<std::string> parsed_events(const std::string& doc)
{
    event_log log;
    EXPECT_TRUE(mirn::xml_sax_parser::parse_memory(&log, doc));
    return log.events;
}

using events = std::vector<std::string>;

// One row of the table below. The name becomes part of the test's name, so it has to be unique and
// hold only characters GoogleTest accepts there.
struct event_case {
    const char* name;
    std::string doc;
    events expected;
};

class XmlSaxEvents : public ::testing::TestWithParam<event_case> {};

TEST_P(XmlSaxEvents, DeliversTheEventsOfTheDocument)
{
    EXPECT_EQ(parsed_events(GetParam().doc), GetParam().expected);
}

// Expected texts are UTF-8: &#4043; is 0xFCB and gives the three bytes E0 BF 8B, while unknown or
// empty entity names such as &nbsp; and &; add nothing. Where NUL bytes are expected the string is
// built with an explicit length, 5 for "text " plus 2, because a plain literal would stop at the
// first NUL. Whitespace is dropped after the XML declaration but kept as text after a comment.
INSTANTIATE_TEST_SUITE_P(
    Documents, XmlSaxEvents,
    ::testing::Values(
        event_case{"StartEndPairIsEmpty", "<a></a>", {"begin a", "empty"}},
        event_case{"EndNameIsNotCompared", "<a>x</b>", {"begin a", "children", "text x", "end b"}},
        event_case{"ApostropheDoesNotOpenAValue", "<a x='1' y=\"2\"/>", {"begin a", "attr x=2", "empty"}},
        event_case{"References",
                   "<t>&#65;&#x42;&#4043;&#xfF;&nbsp;&;</t>",
                   {"begin t", "children", "text AB\xE0\xBF\x8B\xC3\xBF", "end t"}},
        event_case{"FourByteReference", "<t>&#x1F600;</t>",
                   {"begin t", "children", "text \xF0\x9F\x98\x80", "end t"}},
        event_case{"EmptyCharacterReferencesGiveZeroBytes", "<t>&#;&#x;</t>",
                   {"begin t", "children", std::string("text \0\0", 7), "end t"}},
        event_case{"WideValuesUseTheSixByteScheme", "<t>&#x7FFFFFFF;&#x3FFFFFF;</t>",
                   {"begin t", "children", "text \xFD\xBF\xBF\xBF\xBF\xBF\xFB\xBF\xBF\xBF\xBF", "end t"}},
        event_case{"NoTagsDeliveredByFinish", "x\r\ny", {"text x\ny"}},
        event_case{"WhitespaceAfterDeclarationSkipped", "<?xml version=\"1.0\"?>\n  <r/>", {"begin r", "empty"}},
        event_case{"WhitespaceAfterCommentIsText", "<!--c-->\n<r/>", {"comment c", "text \n", "begin r", "empty"}},
        event_case{"CommentEndsAtFirstDoubleHyphen", "<!-- a -- b -->",
                   {"comment  a ", "text b -->"}},
        event_case{"DoctypeAndCdataSkipped", "<!DOCTYPE x><![CDATA[a>b]]><r/>", {"text b]]>", "begin r", "empty"}},
        event_case{"AttributeLineEndsBecomeSpaces", "<a v=\"1\r\n2\t3&#10;4\"/>", {"begin a", "attr v=1 2 3 4", "empty"}},
        event_case{"GreaterThanAfterNameJoinsIt", "<a x>t</a>", {"begin a"}},
        event_case{"WhitespaceInEndTagDropped", "<a>t</a >", {"begin a", "children", "text t", "end a"}},
        event_case{"NestedElements", "<a><b k=\"v\">x</b><c/></a>",
                   {"begin a", "children", "begin b", "attr k=v", "children", "text x", "end b", "begin c",
                    "empty", "end a"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XmlSaxParser, MalformedCharacterReferencesFailTheDocument)
{
    // Each once read as another character (or none at all); a reference
    // holds only the digits of its base and names a value below 2^32.
    for (const std::string ref : {"&#xzz;", "&#12a;", "&#xm>;", "&#X43;", "&#-1;", "&#x 41;", "&#4294967296;",
                                  "&#x100000000;"}) {
        SCOPED_TRACE(ref);
        // Text and attribute values are tried separately, each with its own log, so a reference
        // refused in one place but accepted in the other is noticed.
        event_log text, attribute;
        EXPECT_FALSE(mirn::xml_sax_parser::parse_memory(&text, "<a>" + ref + "</a>"));
        EXPECT_FALSE(mirn::xml_sax_parser::parse_memory(&attribute, "<a v=\"" + ref + "\"/>"));
    }
    // Both references name 2^32 - 1, the largest value accepted; 4294967296 in the list above is
    // the first one refused.
    event_log widest;
    EXPECT_TRUE(mirn::xml_sax_parser::parse_memory(&widest, "<a>&#4294967295;&#xFFFFFFFF;</a>"));
}

TEST(XmlSaxParser, ByteByByteGivesTheSameEventsAsWhole)
{
    // Mixes a declaration, comment, attributes, references, empty elements and CR LF pairs, so
    // that single-byte pushes split each of these constructs somewhere.
    std::string doc = "<?xml version=\"1.0\"?>\r\n<!-- note --><root a=\"1&amp;2\" b=\"x&#x42;\">"
                      "text &lt;here&gt;\r\n<child/><e></e>&#1234;";
    // The runs of 2500 and 1021 characters push the text past the 1024-byte chunk size, and "tail"
    // after the last tag is left for finish to deliver.
    doc += std::string(2500, 'z') + "\r\n" + std::string(1021, 'y') + "\r\n" + "</root>tail";
    event_log whole;
    ASSERT_TRUE(mirn::xml_sax_parser::parse_memory(&whole, doc));

    event_log bytes;
    mirn::xml_sax_parser p;
    for (char c : doc)
        ASSERT_TRUE(p.push(&bytes, &c, 1));
    ASSERT_TRUE(p.finish(&bytes));
    // The raw events are compared, not joined(), so long text must also be cut at the same places
    // however the input was divided.
    EXPECT_EQ(bytes.events, whole.events);
    // An empty push with a null pointer is accepted, even after finish.
    EXPECT_TRUE(p.push(&bytes, nullptr, 0));
}

TEST(XmlSaxParser, LongTextArrivesInChunksKeepingASplitCrLf)
{
    // The CR falls at the end of the first 1024-byte chunk.
    std::string doc = "<t>" + std::string(1023, 'a') + "\r\n" + std::string(1976, 'b') + "</t>";
    event_log log;
    ASSERT_TRUE(mirn::xml_sax_parser::parse_memory(&log, doc));
    int texts = 0;
    for (const auto& e : log.events)
        texts += e.rfind("text ", 0) == 0;
    // The text is 1023 + 1 + 1976 = 3000 characters once CR LF has become one LF, so it cannot
    // arrive as a single chunk.
    EXPECT_GE(texts, 2);
    const auto j = log.joined();
    // Joined, the events are begin, children, one text and end, which puts the text at index 2.
    ASSERT_EQ(j.size(), 4u);
    EXPECT_EQ(j[2], "text " + std::string(1023, 'a') + "\n" + std::string(1976, 'b'));
}

TEST(XmlSaxParser, SizeLimits)
{
    struct limit_case {
        std::string doc;
        bool ok;
    };
    const std::string value_max(524288, 'v');
    // Rows come in pairs around a limit: 524288 bytes for a value or comment, 8192 for a name, 30
    // for an entity name. Values are measured after decoding, so 524287 characters plus &amp; fit
    // exactly. The failing comment holds 524287 + 2 = 524289 bytes, as its single hyphen is
    // content. Plain text has no such limit because it is handed over in chunks.
    const limit_case cases[] = {
        {"<a x=\"" + value_max + "\"/>", true},
        {"<a x=\"" + value_max + "v\"/>", false},
        {"<a x=\"" + std::string(524287, 'v') + "&amp;\"/>", true},
        {"<a x=\"" + value_max + "&amp;\"/>", false},
        {"<t>&" + std::string(30, 'e') + ";</t>", true},
        {"<t>&" + std::string(31, 'e') + ";</t>", false},
        {"<" + std::string(8192, 'n') + "/>", true},
        {"<" + std::string(8193, 'n') + "/>", false},
        {"<a>x</" + std::string(8193, 'n') + ">", false},
        {"<a " + std::string(8193, 'n') + "=\"1\"/>", false},
        {"<!--" + std::string(524288, 'c') + "-->", true},
        {"<!--" + std::string(524287, 'c') + "-x-->", false},
        {"<t>" + std::string(600000, 't') + "</t>", true},
    };
    // A failure prints the document's size, since the documents themselves can run to 600000
    // characters.
    for (const auto& c : cases) {
        event_log log;
        EXPECT_EQ(mirn::xml_sax_parser::parse_memory(&log, c.doc), c.ok) << c.doc.size();
    }
}

// The whole document goes in with one push. The element before the overlong name has been
// delivered by then, and neither the name nor the following <b/> may reach the handler.
TEST(XmlSaxParser, FailedPushStopsAtTheLimit)
{
    event_log log;
    mirn::xml_sax_parser p;
    const std::string doc = "<a/><" + std::string(9000, 'n') + "/><b/>";
    EXPECT_FALSE(p.push(&log, doc.data(), doc.size()));
    EXPECT_EQ(log.events, (events{"begin a", "empty"}));
}

TEST(XmlWhitespace, ExactlyTabLfCrSpace)
{
    // Runs through all 256 byte values; where char is signed, those above 127 reach the function
    // as negative numbers and must still be refused.
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(mirn::xml_whitespace(static_cast<char>(c)), c == 9 || c == 10 || c == 13 || c == 32) << c;
}

TEST(XmlEscape, TextAndAttributeModes)
{
    struct escape_case {
        std::string in;
        std::string text;
        std::string attr;
    };
    // Only attribute mode escapes the double quote; the apostrophe stays in both. Control
    // characters other than tab, LF and CR disappear, as do noncharacters such as U+FFFE, while
    // U+0085 is kept. The literal "a\0b\x01" "c" is split so that the c is not read as another hex
    // digit, and its length of 5 keeps the NUL.
    const escape_case cases[] = {
        {"a\"'<", "a\"'&lt;", "a&quot;'&lt;"},
        {"x&y>z", "x&amp;y&gt;z", "x&amp;y&gt;z"},
        {std::string("a\0b\x01" "c", 5), "abc", "abc"},
        {"\xEF\xBF\xBE|\xC2\x85\t\n\r|\xC2\x9F", "|\xC2\x85\t\n\r|", "|\xC2\x85\t\n\r|"},
        {"\xEF\xB7\x90\xEF\xB7\xA0\xF0\x9F\xBF\xBF\xF0\x9F\x98\x80", "\xEF\xB7\xA0\xF0\x9F\x98\x80",
         "\xEF\xB7\xA0\xF0\x9F\x98\x80"},
        {"\x7F\xC3\xA9<", "\xC3\xA9&lt;", "\xC3\xA9&lt;"},
    };
    for (const auto& c : cases) {
        // Starting from a non-empty string shows that escaping appends and leaves earlier content
        // alone.
        std::string t = "pre:";
        std::string a;
        mirn::escape_xml_text(t, c.in.data(), c.in.size());
        mirn::escape_xml_attribute(a, c.in.data(), c.in.size());
        EXPECT_EQ(t, "pre:" + c.text);
        EXPECT_EQ(a, c.attr);
    }
}

TEST(XmlWriteString, RewritesEvents)
{
    // The writer also appends, so the "<x>" already present must survive in front of the output.
    std::string out = "<x>";
    mirn::xml_write_string w(&out);
    ASSERT_TRUE(mirn::xml_sax_parser::parse_memory(&w, "<a k=\"&quot;1&lt;\"><!--c-->t&amp;<b/></a>"));
    EXPECT_EQ(out, "<x><a k=\"&quot;1&lt;\"><!--c-->t&amp;<b/></a>");
}

TEST(XmlNormalize, TheRewriteRewritesToItself)
{
    // Content that writes nothing leaves an empty element; the first input
    // is the one the fuzz target found.
    const struct {
        std::string doc, once;
    } rows[] = {
        {"0\xC4\xBC?C@X1\xC4\xBC?e<lt>&00m>;</item><e/>\r\ntz=\ttYlt]|$;", "0\xC4\xBC?C@X1\xC4\xBC?e<lt/><e/>\ntz=\ttYlt]|$;"},
        {"<a>&nbsp;</a>", "<a/>"},
        {"<a>&#;</a>", "<a/>"},
        {"<a><b>&x;</b>&y;</a>", "<a><b/></a>"},
        {"<a>&x;<!--c--></a>", "<a><!--c--></a>"},
        {"<a>t</a>", "<a>t</a>"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.doc);
        std::string once = r.doc;
        ASSERT_TRUE(mirn::xml_normalize(once));
        EXPECT_EQ(once, r.once);
        // The second pass guards the empty-element form. Had the first written "<a></a>" for
        // "<a>&nbsp;</a>", the second would read a start and end pair as empty and write "<a/>", a
        // different text.
        std::string twice = once;
        ASSERT_TRUE(mirn::xml_normalize(twice));
        EXPECT_EQ(twice, once);
    }
}

TEST(XmlNormalize, RewritesOrLeavesUnchanged)
{
    std::string s = "<a  x = \"1&amp;2\" ></a>";
    EXPECT_TRUE(mirn::xml_normalize(s));
    EXPECT_EQ(s, "<a x=\"1&amp;2\"/>");

    // The declaration and the newline after it vanish, CR LF becomes LF, and &#x41; is written as
    // a plain A.
    std::string pi = "<?xml version=\"1.0\"?>\n<r>a\r\nb&#x41;'</r>";
    EXPECT_TRUE(mirn::xml_normalize(pi));
    EXPECT_EQ(pi, "<r>a\nbA'</r>");

    // A name of 9000 characters is over the 8192 limit, so the rewrite fails partway; the caller's
    // string must then hold its original content, not a partial result.
    const std::string big = "<" + std::string(9000, 'n') + "/>";
    std::string b = big;
    EXPECT_FALSE(mirn::xml_normalize(b));
    EXPECT_EQ(b, big);
}

} // namespace

TEST(XmlWriteString, KeepsACharacterCutBetweenTextChunks)
{
    // The parser delivers long text in 1 KiB chunks; these cuts fall inside
    // a two-, three- and four-byte character.
    for (const std::string ch : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        // With a lead of 1022 the four-byte character occupies offsets 1022 to 1025, and a cut
        // after 1024 bytes leaves two bytes on each side. Leads of 1020 and 1024 cover the
        // character ending just before the cut and starting just after it.
        for (std::size_t lead = 1020; lead <= 1024; ++lead) {
            const std::string text = std::string(lead, 'a') + ch + "z";
            std::string doc = "<r>" + text + "</r>";
            ASSERT_TRUE(mirn::xml_normalize(doc));
            EXPECT_EQ(doc, "<r>" + text + "</r>") << "lead " << lead;
        }
    }
    // A sequence left unfinished before markup is still dropped as invalid.
    std::string cut = "<r>a\xe2\x82<b/>c</r>";
    ASSERT_TRUE(mirn::xml_normalize(cut));
    EXPECT_EQ(cut, "<r>a<b/>c</r>");
}
