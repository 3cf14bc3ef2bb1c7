// Writes XML events back as text, and the XML escaping of text and attribute
// values that the writer and its siblings share.
#pragma once

#include <mirn-rpt/data/unicode.h>
#include <mirn-rpt/data/xml_sax_parser.h>

#include <cstddef>
#include <string>

namespace mirn {

enum xml_escape_mode { xml_escape_text = 1, xml_escape_attribute = 2 };

// True for the code points XML allows (tab, LF, CR, U+0085 and the
// printable ranges); the rest are dropped by the escaping.
inline bool xml_allowed_code_point(unsigned int cp)
{
    if (cp == 9 || cp == 10 || cp == 13 || cp == 0x85) return true;
    if (cp >= 0x20 && cp <= 0x7E) return true;
    if (cp >= 0xA0 && cp <= 0xD7FF) return true;
    if (cp >= 0xE000 && cp <= 0xFDCF) return true;
    if (cp >= 0xFDE0 && cp <= 0xFFFD) return true;
    if (cp >= 0x10000 && cp <= 0x10FFFF) return (cp & 0xFFFF) < 0xFFFE;
    return false;
}

// The reference that stands for a code point in the mode, or null.
inline const char* xml_escape_replacement(unsigned int cp, int mode)
{
    switch (cp) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return mode == xml_escape_attribute ? "&quot;" : nullptr;
    default: return nullptr;
    }
}

// The two callbacks that escaping hands to the UTF-8 conversion: code points
// are classified, copied code points are re-encoded to UTF-8 in whole runs.
// S is any output with append(const char*, length): a std::string here, a
// netbuf for the buffer writer.
template <class S, int Mode>
struct xml_escape_impl {
    static void handle_utf8(void* out, const unsigned char* bytes, unsigned long count)
    {
        static_cast<S*>(out)->append(reinterpret_cast<const char*>(bytes), count);
    }

    static void handle_native_utf32(void* out, const unsigned int* cps, unsigned long count)
    {
        S& s = *static_cast<S*>(out);
        unsigned long run = 0;
        for (unsigned long i = 0; i <= count; ++i) {
            const char* rep = nullptr;
            if (i < count) {
                rep = xml_escape_replacement(cps[i], Mode);
                if (rep == nullptr && xml_allowed_code_point(cps[i]))
                    continue;
            }
            if (i > run)
                xstd::llvm_convert_native_utf32_to_utf8(cps + run, i - run, &handle_utf8, out);
            if (rep != nullptr)
                s.append(rep, std::char_traits<char>::length(rep));
            run = i + 1;
        }
    }
};

// Append the escape of UTF-8 bytes: "&", "<", ">" (and '"' for attributes)
// become references; code points XML forbids are dropped.
void escape_xml_text(std::string& out, const char* data, std::size_t count);
void escape_xml_attribute(std::string& out, const char* data, std::size_t count);
class netbuf;
// The same appended to a buffer.
void escape_xml_text(netbuf& out, const char* data, std::size_t count);
void escape_xml_attribute(netbuf& out, const char* data, std::size_t count);

// Appends each event to a string it does not own, which must outlive it.
// Character data may arrive cut inside a UTF-8 sequence (the parser delivers
// long text in chunks): the incomplete end of one text event is held back and
// escaped with the next one, so a character is never dropped for being split.
// A sequence still incomplete at any other event or at flush() is escaped
// alone, as invalid UTF-8 always is.
class xml_write_string : public xml_sax_events {
public:
    explicit xml_write_string(std::string* target) : out_(target) {}

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;
    void xml_sax_comment(const std::string& text) override;

    // Writes the held-back end of the last text event; call after the
    // document's last event.
    void flush();

private:

    std::string* out_;
    std::string pending_; // the start of a UTF-8 sequence cut by the last text event
};

// Parse and rewrite: on success the text is replaced by the writer's form and
// the result is true; on failure the text is left as it was.
bool xml_normalize(std::string& text);

} // namespace mirn
