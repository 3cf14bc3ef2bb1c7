// The library's own small XML layer: a SAX-style event interface and an
// incremental push parser that turns bytes into those events.
//
// Contract: events arrive synchronously from inside push() (and the last run
// of character data from inside finish()), in document order, on the calling
// thread. The parser never reports malformed structure; it fails (push()
// returns false) when a name, attribute value, comment or entity name would
// grow past a fixed limit, and at a malformed character reference (a byte
// that is not a digit of its base, or a value of 2^32 or more): "&#;" and
// "&#x;" give one zero byte, an unknown entity name gives nothing. Exceptions thrown by a handler pass out of
// push() unchanged. A parser belongs to one thread and reads one document.
#pragma once

#include <cstddef>
#include <string>

namespace mirn {

// Receives the events of one document. After xml_sax_element_begin and its
// attributes exactly one of xml_sax_element_children (content follows, later
// closed by xml_sax_element_end) or xml_sax_element_end_empty follows.
class xml_sax_events {
public:
    virtual ~xml_sax_events() = default;
    virtual void xml_sax_element_begin(const std::string& name) = 0;
    virtual void xml_sax_element_attribute(const std::string& name, const std::string& value) = 0;
    virtual void xml_sax_element_children() = 0;
    virtual void xml_sax_element_end(const std::string& name) = 0;
    virtual void xml_sax_element_end_empty() = 0;
    virtual void xml_sax_text(const std::string& text) = 0;
    virtual void xml_sax_comment(const std::string& text);
    // Called on every attribute value just before xml_sax_element_attribute.
    virtual void xml_sax_prepare(std::string& value);

    // CR LF and lone CR become LF.
    static void prepare_text(std::string& text);
    // CR LF becomes one space; CR, LF and tab become spaces.
    static void prepare_attribute(std::string& value);
};

// Tab, LF, CR and space.
bool xml_whitespace(char c);

// Builds the table of the five predefined entities. Start-up calls it once;
// the table is also built on first use, so a parse never sees it half made.
void init_xml_sax();

class xml_sax_parser {
public:
    static constexpr std::size_t max_name = 8192;
    static constexpr std::size_t max_value = 524288;
    static constexpr std::size_t max_entity = 30;
    // Character data is delivered once this much has gathered.
    static constexpr std::size_t text_chunk = 1024;

    // Feeds the next bytes; pieces may be split anywhere. True when every byte
    // was consumed; false when a size limit was hit or a character reference
    // is malformed (the rest of this call's
    // bytes are not looked at, and the parser must be discarded).
    bool push(xml_sax_events* handler, const char* data, std::size_t count);
    // Delivers pending character data and empties the buffers; always true.
    bool finish(xml_sax_events* handler);
    void clear();
    // The state code; 0, 10, 11, 200 and 201 lie between tokens, every other
    // code inside a tag, comment, instruction or reference.
    int state() const { return state_; }
    bool between_tokens() const
    {
        return state_ == 0 || state_ == 10 || state_ == 11 || state_ == 200 || state_ == 201;
    }

    static bool parse_memory(xml_sax_events* handler, const char* data, std::size_t count);
    static bool parse_memory(xml_sax_events* handler, const std::string& text);

private:
    bool append_entity(std::string& target, std::size_t limit);
    void deliver_chunk(xml_sax_events* handler);

    int state_ = 10;
    std::string text_;
    std::string entity_;
    std::string attr_name_;
};

} // namespace mirn
