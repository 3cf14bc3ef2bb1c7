// The translation filter chain: event handlers that convert a body between
// its cstring form (what the code holds) and the translator form (what a
// translator sees and writes), check a translator's destination against its
// source, put hidden argument and element data back, and render the output
// forms. Every handler serves one parse of one complete string and is
// discarded afterwards; none overrides xml_sax_comment or xml_sax_prepare, so
// comments vanish and attribute line ends become spaces.
#pragma once

#include <mirn-rpt/data/tr_engine.h>
#include <mirn-rpt/data/xml_write_string.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mirn {

using xml_attributes = std::vector<std::pair<std::string, std::string>>;

// Layout check: no named element inside an argument, and every element of
// one name written identically.
class cstring_check_layout_sax : public xml_sax_events {
public:
    struct recorder {
        explicit recorder(int k) : kind(k), writer(&text) {}
        int kind;
        std::string text;
        xml_write_string writer;
    };

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;

    bool check() const;

    // Deeper nesting fails the check.
    static constexpr std::size_t max_depth = 64;

private:
    void start_complete();
    void end_element(const std::string& name);

    std::string name_;
    xml_attributes attrs_;
    int kind_ = 0;
    bool ok_ = true;
    std::vector<recorder*> stack_;
    std::vector<std::unique_ptr<recorder>> recorders_;
    std::map<std::string, std::vector<recorder*>> named_;
};

// cstring to translator form.
class cstring_to_tsource_sax : public xml_sax_events {
public:
    struct level {
        std::string name;
        bool argument = false;
        bool content = false;
        xml_attributes attrs;
    };

    explicit cstring_to_tsource_sax(std::string* out) : writer_(out) {}

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;
    virtual void begin_level(bool content_follows);

    bool ok() const { return ok_; }

private:
    void end_level();

    xml_write_string writer_;
    bool ok_ = true;
    int depth_ = -1; // 0 or more: inside an argument, whose content is hidden
    std::vector<level> levels_;
};

// Reduces the translator form to text and placeholders; "_s_ " marks a text
// that had a shortcut.
class strip_tsource_sax : public xml_sax_events {
public:
    explicit strip_tsource_sax(std::string* out) : writer_(out), out_(out) {}

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;

private:
    bool kept() const { return !kept_.empty() && kept_.back(); }

    xml_write_string writer_;
    std::string* out_;
    std::vector<bool> kept_;
    bool shortcut_seen_ = false;
};

// Collapses whitespace runs to one space and trims the whole text.
class clean_ws_tsource_sax : public xml_sax_events {
public:
    explicit clean_ws_tsource_sax(std::string* out) : writer_(out) {}

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;

    void flush(bool final);

private:
    xml_write_string writer_;
    std::string pending_;
    bool before_first_element_ = true;
};

// The value and content names of a translator form.
class extract_ttags_from_tsource_sax : public xml_sax_events {
public:
    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override {}
    void xml_sax_element_end(const std::string&) override {}
    void xml_sax_element_end_empty() override {}
    void xml_sax_text(const std::string&) override {}

    std::set<std::string> values;
    std::set<std::string> contents;

private:
    bool is_value_ = false;
    bool is_content_ = false;
};

// Checks the markup of a destination; collects its value and content names.
class verify_tdestination_sax : public xml_sax_events {
public:
    explicit verify_tdestination_sax(std::vector<std::string>* messages) : messages_(messages) {}

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string&) override {}
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;

    // The end of the destination: a shortcut marker left pending is reported.
    void finish();
    void add(const std::string& message);
    bool ok() const { return ok_; }

    std::set<std::string> values;
    std::set<std::string> contents;

private:
    void shortcut_rule();
    void record();

    bool ok_ = true;
    bool shortcut_pending_ = false;
    std::vector<std::string>* messages_;
    std::string element_;
    xml_attributes attrs_;
    std::string name_value_;
};

// Collects the hidden data of a cstring: each argument's markup and each
// hidden element's name and attributes.
class cstring_data_sax : public xml_sax_events {
public:
    struct data {
        virtual ~data() = default;
        std::string element;
        std::string name;
    };
    struct value : data {
        value() : writer(&text) {}
        std::string text;
        xml_write_string writer;
    };
    struct content : data {
        xml_attributes attrs;
    };

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;

    const value* find_value(const std::string& name) const;
    const content* find_content(const std::string& name) const;

private:
    void start_complete();
    void end_element(const std::string& name);

    std::map<std::string, value*> values_;
    std::map<std::string, content*> contents_;
    std::vector<value*> stack_;
    std::vector<std::unique_ptr<data>> owned_;
    std::string name_;
    xml_attributes attrs_;
    int kind_ = 0;
    std::string tvalue_;
};

// Rewrites a destination into a cstring body with the hidden data put back.
class translate_cstring_sax : public xml_sax_events {
public:
    struct level {
        std::string name;
        std::string name_attr;
        xml_attributes attrs;
    };

    translate_cstring_sax(tr_cstring* target, const cstring_data_sax* data)
        : target_(target), writer_(&target->body), data_(data) {}

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;

private:
    void start_complete();
    void end_element();

    tr_cstring* target_;
    xml_write_string writer_;
    const cstring_data_sax* data_;
    std::vector<level> levels_;
};

// "gui" output: "s" gives "&", "br" a line feed, "&" in text is doubled.
class emit_gui_sax : public xml_sax_events {
public:
    explicit emit_gui_sax(std::string* out) : out_(out) {}

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string&, const std::string&) override {}
    void xml_sax_element_children() override {}
    void xml_sax_element_end(const std::string&) override {}
    void xml_sax_element_end_empty() override {}
    void xml_sax_text(const std::string& text) override;

private:
    std::string* out_;
};

// Rewrites everything except the "s" shortcut markers.
class strip_shortcuts_sax : public xml_sax_events {
public:
    explicit strip_shortcuts_sax(std::string* out) : writer_(out) {}

    void xml_sax_element_begin(const std::string& name) override;
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override;
    void xml_sax_element_children() override;
    void xml_sax_element_end(const std::string& name) override;
    void xml_sax_element_end_empty() override;
    void xml_sax_text(const std::string& text) override;

private:
    xml_write_string writer_;
    bool inside_shortcut_ = false;
};

// Converts a cstring body in place to the translator form; false when the
// body is not valid cstring markup (it then holds the last good step).
bool cstring_to_tsource_(std::string& body, bool strip, bool clean_whitespace);
bool strip_tstring_(std::string& text);
bool clean_ws_tstring_(std::string& text);
bool cstring_to_for_translator(tr_for_translator& out, const tr_cstring& source);
// True when dest is an acceptable translation of src; one message per
// problem is appended when a list is given.
bool verify_tdestination(const tr_for_translator& src, const tr_for_translator& dest,
                         std::vector<std::string>* messages);
// Replaces the body by dest with arguments and hidden elements put back.
bool translate_cstring(tr_cstring& source, const tr_for_translator& dest,
                       std::vector<std::string>* messages);

} // namespace mirn
