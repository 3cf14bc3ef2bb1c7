// Writes XML events back as text, and the XML escaping of text and attribute
// values that the writer and its siblings share.
#pragma once

#include <mirn-rpt/data/xml_sax_parser.h>

#include <cstddef>
#include <string>

namespace mirn {

enum xml_escape_mode { xml_escape_text = 1, xml_escape_attribute = 2 };

// The two callbacks that escaping hands to the UTF-8 conversion: code points
// are classified, copied code points are re-encoded to UTF-8 in whole runs.
template <class S, int Mode>
struct xml_escape_impl {
    static void handle_native_utf32(void* out, const unsigned int* cps, unsigned long count);
    static void handle_utf8(void* out, const unsigned char* bytes, unsigned long count);
};

// Append the escape of UTF-8 bytes: "&", "<", ">" (and '"' for attributes)
// become references; code points XML forbids are dropped.
void escape_xml_text(std::string& out, const char* data, std::size_t count);
void escape_xml_attribute(std::string& out, const char* data, std::size_t count);

// Appends each event to a string it does not own, which must outlive it.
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

private:
    std::string* out_;
};

// Parse and rewrite: on success the text is replaced by the writer's form and
// the result is true; on failure the text is left as it was.
bool xml_normalize(std::string& text);

} // namespace mirn
