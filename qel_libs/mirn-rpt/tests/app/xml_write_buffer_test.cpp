#include <mirn-rpt/app/xml_write_buffer.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/xml_write_string.h>

#include <gtest/gtest.h>

namespace {

struct escape_case {
    std::string input;
    const char *text;
    const char *attribute;
};

// The string and buffer forms of the escaping give the same bytes.
TEST(XmlEscapeForms, StringAndBufferAgree)
{
    const escape_case cases[] = {
        {"a&b<c>d", "a&amp;b&lt;c&gt;d", "a&amp;b&lt;c&gt;d"},
        {"say \"hi\" 'you'", "say \"hi\" 'you'", "say &quot;hi&quot; 'you'"},
        {std::string("x\x01y", 3), "xy", "xy"},
        {"\xEF\xBF\xBE" "z", "z", "z"},          // U+FFFE dropped
        {"t\tl\nc\r", "t\tl\nc\r", "t\tl\nc\r"}, // kept
        {"\xC2\x85\xEF\xB7\x90\xEF\xB7\xA0", "\xC2\x85\xEF\xB7\xA0", "\xC2\x85\xEF\xB7\xA0"}, // NEL kept, U+FDD0 dropped
        {"\xC3\xA9&", "\xC3\xA9&amp;", "\xC3\xA9&amp;"},
    };
    for (const auto &c : cases) {
        std::string s;
        mirn::netbuf b;
        mirn::escape_xml_text(s, c.input.data(), c.input.size());
        mirn::escape_xml_text(b, c.input.data(), c.input.size());
        EXPECT_EQ(s, c.text) << c.input;
        EXPECT_EQ(b.to_string(), c.text) << c.input;
        s.clear();
        b.clear();
        mirn::escape_xml_attribute(s, c.input.data(), c.input.size());
        mirn::escape_xml_attribute(b, c.input.data(), c.input.size());
        EXPECT_EQ(s, c.attribute) << c.input;
        EXPECT_EQ(b.to_string(), c.attribute) << c.input;
    }
}

TEST(XmlWriteBuffer, EventsAppendTheirTextAtOnce)
{
    mirn::netbuf out = mirn::netbuf::from_string("head:");
    mirn::xml_write_buffer w(&out);
    mirn::xml_sax_events &events = w;
    events.xml_sax_element_begin("r");
    events.xml_sax_element_attribute("a", "1\"<2");
    events.xml_sax_element_children();
    events.xml_sax_text("x & \"y\"");
    EXPECT_EQ(out.to_string(), "head:<r a=\"1&quot;&lt;2\">x &amp; \"y\"");
    events.xml_sax_comment("c <raw>");
    events.xml_sax_element_begin("e");
    events.xml_sax_element_end_empty();
    events.xml_sax_element_end("r");
    EXPECT_EQ(out.to_string(), "head:<r a=\"1&quot;&lt;2\">x &amp; \"y\"<!--c <raw>--><e/></r>");
}

} // namespace
