// libFuzzer target: the XML push parser and the writer's escaping.
// - The parser fed the whole input at once and fed it in pieces (sizes drawn
//   from the first input byte) gives the same events and the same result.
// - A parsed document of allowed characters, rewritten by the writer,
//   rewrites to itself (when its names are plain and neither form is cut
//   off inside a tag).
// - The escape of any UTF-8 text made only of characters XML allows parses
//   back to that text, as element content and as an attribute value (after
//   the line-end handling every reader applies).
#include <mirn-rpt/data/xml_sax_parser.h>
#include <mirn-rpt/data/xml_write_string.h>

#include "fuzz_check.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// Each event as one line; adjacent character data is joined, since where it
// is cut into chunks depends on how the bytes arrived.
class recorder : public mirn::xml_sax_events {
public:
    std::vector<std::string> events;
    std::string text;   // all character data, in order
    std::string attrs;  // all attribute values, in order

    void xml_sax_element_begin(const std::string &name) override { add("B" + name); }
    void xml_sax_element_attribute(const std::string &name, const std::string &value) override
    {
        add("A" + name + "=" + value);
        attrs += value;
    }
    void xml_sax_element_children() override { add("C"); }
    void xml_sax_element_end(const std::string &name) override { add("E" + name); }
    void xml_sax_element_end_empty() override { add("/"); }
    void xml_sax_text(const std::string &t) override
    {
        text += t;
        if (!events.empty() && events.back()[0] == 'T')
            events.back() += t;
        else
            add("T" + t);
    }
    void xml_sax_comment(const std::string &t) override { add("!" + t); }

private:
    void add(std::string e) { events.push_back(std::move(e)); }
};

// True when the bytes are UTF-8 and every character is one XML allows.
bool allowed_utf8(const std::string &s)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        unsigned cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (d & 0x3F);
        }
        static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || (cp >= 0xD800 && cp <= 0xDFFF) || !mirn::xml_allowed_code_point(cp))
            return false;
        i += n;
    }
    return true;
}

// The parser takes any bytes up to the end of a tag as a name, and the
// writer writes names as they are: only documents with plain names, and
// with no markup that the rewrite drops, are held to rewriting to
// themselves.
bool plain_names(const recorder &r, const std::string &doc)
{
    // Instructions and declarations vanish, which can empty an element
    // and so change its form on the next rewrite.
    if (doc.find("<?") != std::string::npos)
        return false;
    for (std::size_t at = doc.find("<!"); at != std::string::npos; at = doc.find("<!", at + 2))
        if (doc.compare(at, 4, "<!--") != 0)
            return false;
    auto plain = [](const std::string &name) {
        if (name.empty())
            return false;
        for (unsigned char c : name)
            if (c < 0x80 && !std::isalnum(c) && c != '_' && c != ':' && c != '.' && c != '-')
                return false;
        return true;
    };
    for (const std::string &e : r.events) {
        if (e[0] == 'B' || e[0] == 'E') {
            if (!plain(e.substr(1)))
                return false;
        } else if (e[0] == 'A') {
            if (!plain(e.substr(1, e.find('=') - 1)))
                return false;
        } else if (e[0] == '!' && (e.find("--") != std::string::npos || e.back() == '-')) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    const unsigned plan = data[0];
    const std::string doc(reinterpret_cast<const char *>(data) + 1, size - 1);

    recorder whole;
    const bool whole_ok = mirn::xml_sax_parser::parse_memory(&whole, doc);

    recorder split;
    mirn::xml_sax_parser parser;
    bool split_ok = true;
    unsigned state = plan * 2654435761u + 1;
    for (std::size_t at = 0; at < doc.size() && split_ok;) {
        state = state * 1103515245u + 12345u;
        std::size_t step = 1 + (state >> 16) % (plan & 1 ? 3 : 64);
        if (step > doc.size() - at)
            step = doc.size() - at;
        split_ok = parser.push(&split, doc.data() + at, step);
        at += step;
    }
    // A document cut off inside a tag leaves a begun element that the writer
    // cannot close; only one that ends between tokens rewrites to itself.
    const bool ends_between_tokens = parser.between_tokens();
    if (split_ok)
        parser.finish(&split);
    QEL_FUZZ_CHECK(whole_ok == split_ok);
    QEL_FUZZ_CHECK(whole.events == split.events);

    // Characters XML forbids are dropped by the writer, which can leave an
    // element open at the end: only clean documents are held to this.
    const bool clean = allowed_utf8(doc);
    if (whole_ok && ends_between_tokens && clean && plain_names(whole, doc)) {
        std::string once = doc;
        QEL_FUZZ_CHECK(mirn::xml_normalize(once));
        // Instructions and declarations are not events: when the writer's
        // form ends in an open tag because of them, it is cut off in turn.
        mirn::xml_sax_parser check;
        recorder ignored;
        QEL_FUZZ_CHECK(check.push(&ignored, once.data(), once.size()));
        if (check.between_tokens()) {
            std::string twice = once;
            QEL_FUZZ_CHECK(mirn::xml_normalize(twice));
            QEL_FUZZ_CHECK(twice == once);
        }
    }

    if (clean) {
        std::string content = "<a>";
        mirn::escape_xml_text(content, doc.data(), doc.size());
        content += "</a>";
        recorder r;
        QEL_FUZZ_CHECK(mirn::xml_sax_parser::parse_memory(&r, content) || content.size() > mirn::xml_sax_parser::max_value);
        std::string expected = doc;
        mirn::xml_sax_events::prepare_text(expected);
        QEL_FUZZ_CHECK(r.text == expected);

        std::string attribute = "<a v=\"";
        mirn::escape_xml_attribute(attribute, doc.data(), doc.size());
        attribute += "\"/>";
        recorder ra;
        if (mirn::xml_sax_parser::parse_memory(&ra, attribute)) {
            expected = doc;
            mirn::xml_sax_events::prepare_attribute(expected);
            QEL_FUZZ_CHECK(ra.attrs == expected);
        }
    }
    return 0;
}
