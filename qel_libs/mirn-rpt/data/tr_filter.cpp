#include <mirn-rpt/data/tr_filter.h>

namespace mirn {

namespace {

void write_start(xml_write_string& w, const std::string& name, const xml_attributes& attrs)
{
    w.xml_sax_element_begin(name);
    for (const auto& a : attrs)
        w.xml_sax_element_attribute(a.first, a.second);
    w.xml_sax_element_children();
}

void write_named_start(xml_write_string& w, const char* element, const std::string& name)
{
    w.xml_sax_element_begin(element);
    w.xml_sax_element_attribute("name", name);
    w.xml_sax_element_children();
}

bool is_marker(const std::string& name) { return name == "value" || name == "content"; }

} // namespace

// ---- layout check ---------------------------------------------------------

void cstring_check_layout_sax::xml_sax_element_begin(const std::string& name)
{
    name_ = name;
    attrs_.clear();
    kind_ = 0;
}

void cstring_check_layout_sax::xml_sax_element_attribute(const std::string& name, const std::string& value)
{
    attrs_.emplace_back(name, value);
    if (name == "_T")
        kind_ = 1;
    else if (name == "_TC")
        kind_ = 2;
}

void cstring_check_layout_sax::start_complete()
{
    // Every open recorder records the whole subtree, so the work grows with
    // size times depth; real texts nest a few levels, so a deeper one is
    // refused, and nothing more is recorded once the answer is known.
    if (stack_.size() >= max_depth)
        ok_ = false;
    if (!ok_) {
        stack_.push_back(nullptr);
        return;
    }
    if (kind_ != 0) {
        for (const recorder* r : stack_)
            if (r != nullptr && r->kind == 1)
                ok_ = false; // a named element may not sit inside an argument
    }
    recorder* rec = nullptr;
    if (kind_ != 0) {
        recorders_.push_back(std::make_unique<recorder>(kind_));
        rec = recorders_.back().get();
    }
    stack_.push_back(rec);
    for (const auto& a : attrs_)
        if (a.first == "_T" || a.first == "_TC")
            named_[a.second].push_back(rec);
    for (recorder* r : stack_)
        if (r != nullptr)
            write_start(r->writer, name_, attrs_);
}

void cstring_check_layout_sax::end_element(const std::string& name)
{
    if (ok_) {
        for (recorder* r : stack_)
            if (r != nullptr)
                r->writer.xml_sax_element_end(name);
    }
    if (!stack_.empty())
        stack_.pop_back();
}

void cstring_check_layout_sax::xml_sax_element_children() { start_complete(); }

void cstring_check_layout_sax::xml_sax_element_end(const std::string& name) { end_element(name); }

void cstring_check_layout_sax::xml_sax_element_end_empty()
{
    start_complete();
    end_element(name_);
}

void cstring_check_layout_sax::xml_sax_text(const std::string& text)
{
    if (!ok_)
        return;
    for (recorder* r : stack_)
        if (r != nullptr)
            r->writer.xml_sax_text(text);
}

bool cstring_check_layout_sax::check() const
{
    if (!ok_)
        return false;
    for (const auto& entry : named_) {
        const auto& recs = entry.second;
        for (std::size_t i = 1; i < recs.size(); ++i)
            if (recs[i]->text != recs[i - 1]->text)
                return false;
    }
    return true;
}

// ---- cstring to translator form ------------------------------------------

void cstring_to_tsource_sax::xml_sax_element_begin(const std::string& name)
{
    if (depth_ >= 0) {
        ++depth_;
        return;
    }
    levels_.push_back(level{name, false, false, {}});
}

void cstring_to_tsource_sax::xml_sax_element_attribute(const std::string& name, const std::string& value)
{
    if (depth_ >= 0)
        return;
    if (levels_.empty()) {
        ok_ = false;
        return;
    }
    level& l = levels_.back();
    if (name == "_T") {
        l.name = value;
        l.argument = true;
    } else if (name == "_TC") {
        l.name = value;
        l.content = true;
    } else {
        l.attrs.emplace_back(name, value);
    }
}

void cstring_to_tsource_sax::begin_level(bool content_follows)
{
    if (depth_ >= 0)
        return;
    if (levels_.empty()) {
        ok_ = false;
        return;
    }
    const level& l = levels_.back();
    if ((l.name == "_arg" && !l.argument && !l.content) || (l.argument && l.content)) {
        ok_ = false;
        return;
    }
    if ((l.argument || l.content) && l.name.empty()) {
        ok_ = false;
        return;
    }
    if (l.argument) {
        depth_ = 0;
        write_named_start(writer_, "value", l.name);
        return;
    }
    if (l.content) {
        write_named_start(writer_, "content", l.name);
        return;
    }
    if (!valid_translate_tag(l.name) || (content_follows && !valid_translate_children(l.name)))
        ok_ = false;
    writer_.xml_sax_element_begin(l.name);
    for (const auto& a : l.attrs) {
        if (!valid_translate_attr(l.name, a.first))
            ok_ = false;
        writer_.xml_sax_element_attribute(a.first, a.second);
    }
    writer_.xml_sax_element_children();
}

void cstring_to_tsource_sax::end_level()
{
    if (depth_ >= 0) {
        --depth_;
        if (depth_ >= 0)
            return;
    }
    if (levels_.empty()) {
        ok_ = false;
        return;
    }
    const level& l = levels_.back();
    writer_.xml_sax_element_end(l.argument ? "value" : l.content ? "content" : l.name);
    levels_.pop_back();
}

void cstring_to_tsource_sax::xml_sax_element_children() { begin_level(true); }

void cstring_to_tsource_sax::xml_sax_element_end(const std::string&) { end_level(); }

void cstring_to_tsource_sax::xml_sax_element_end_empty()
{
    begin_level(false);
    end_level();
}

void cstring_to_tsource_sax::xml_sax_text(const std::string& text)
{
    if (depth_ < 0)
        writer_.xml_sax_text(text);
}

// ---- strip to text and placeholders ---------------------------------------

void strip_tsource_sax::xml_sax_element_begin(const std::string& name)
{
    const bool keep = is_marker(name);
    kept_.push_back(keep);
    if (keep) {
        writer_.xml_sax_element_begin(name);
        return;
    }
    if (name == "s" && !shortcut_seen_) {
        shortcut_seen_ = true;
        out_->insert(0, "_s_ ");
    }
    const std::string& text = strip_to_text(name);
    if (!text.empty())
        writer_.xml_sax_text(text);
}

void strip_tsource_sax::xml_sax_element_attribute(const std::string& name, const std::string& value)
{
    if (kept())
        writer_.xml_sax_element_attribute(name, value);
}

void strip_tsource_sax::xml_sax_element_children()
{
    if (kept())
        writer_.xml_sax_element_children();
}

void strip_tsource_sax::xml_sax_element_end(const std::string& name)
{
    if (kept())
        writer_.xml_sax_element_end(name);
    if (!kept_.empty())
        kept_.pop_back();
}

void strip_tsource_sax::xml_sax_element_end_empty()
{
    if (kept())
        writer_.xml_sax_element_end_empty();
    if (!kept_.empty())
        kept_.pop_back();
}

void strip_tsource_sax::xml_sax_text(const std::string& text) { writer_.xml_sax_text(text); }

// ---- whitespace cleaning --------------------------------------------------

void clean_ws_tsource_sax::xml_sax_element_begin(const std::string& name)
{
    flush(false);
    before_first_element_ = false;
    writer_.xml_sax_element_begin(name);
}

void clean_ws_tsource_sax::xml_sax_element_attribute(const std::string& name, const std::string& value)
{
    writer_.xml_sax_element_attribute(name, value);
}

void clean_ws_tsource_sax::xml_sax_element_children() { writer_.xml_sax_element_children(); }

void clean_ws_tsource_sax::xml_sax_element_end(const std::string& name)
{
    flush(false);
    writer_.xml_sax_element_end(name);
}

void clean_ws_tsource_sax::xml_sax_element_end_empty()
{
    flush(false);
    writer_.xml_sax_element_end_empty();
}

void clean_ws_tsource_sax::xml_sax_text(const std::string& text) { pending_ += text; }

void clean_ws_tsource_sax::flush(bool final)
{
    // One pass gives what replacing double spaces until none are left gives.
    std::string t;
    t.reserve(pending_.size());
    for (char c : pending_) {
        if (c == '\r' || c == '\n' || c == '\t')
            c = ' ';
        if (c == ' ' && !t.empty() && t.back() == ' ')
            continue;
        t.push_back(c);
    }
    std::size_t begin = 0;
    std::size_t end = t.size();
    if (before_first_element_)
        while (begin < end && xml_whitespace(t[begin]))
            ++begin;
    if (final)
        while (end > begin && xml_whitespace(t[end - 1]))
            --end;
    if (end > begin)
        writer_.xml_sax_text(t.substr(begin, end - begin));
    pending_.clear();
}

// ---- names of a translator form ---------------------------------------------

void extract_ttags_from_tsource_sax::xml_sax_element_begin(const std::string& name)
{
    is_value_ = name == "value";
    is_content_ = name == "content";
}

void extract_ttags_from_tsource_sax::xml_sax_element_attribute(const std::string& name, const std::string& value)
{
    if (name != "name")
        return;
    if (is_value_)
        values.insert(value);
    if (is_content_)
        contents.insert(value);
}

// ---- destination check ----------------------------------------------------

void verify_tdestination_sax::add(const std::string& message)
{
    ok_ = false;
    if (messages_ != nullptr)
        messages_->push_back(message);
}

void verify_tdestination_sax::shortcut_rule()
{
    if (!shortcut_pending_)
        return;
    shortcut_pending_ = false;
    add("Shortcut '<s/>' must be in front of a letter (note: shortcuts are recommended but not obligatory)");
}

void verify_tdestination_sax::xml_sax_element_begin(const std::string& name)
{
    shortcut_rule();
    if (name == "s")
        shortcut_pending_ = true;
    element_ = name;
    attrs_.clear();
    name_value_.clear();
    if (!is_marker(name) && !valid_translate_tag(name))
        add("Invalid element <" + name + ">");
}

void verify_tdestination_sax::xml_sax_element_attribute(const std::string& name, const std::string& value)
{
    attrs_.emplace_back(name, value);
    if (is_marker(element_)) {
        if (name == "name")
            name_value_ = value;
        else
            add("Element <" + element_ + "> can only have attribute 'name'");
        return;
    }
    if (!valid_translate_attr(element_, name))
        add("Invalid attribute '" + name + "' in <" + element_ + " " + name + "=\"" + value + "\">");
}

void verify_tdestination_sax::record()
{
    if (element_ == "value")
        values.insert(name_value_);
    else if (element_ == "content")
        contents.insert(name_value_);
}

void verify_tdestination_sax::xml_sax_element_children()
{
    if (element_ != "content" && (element_ == "value" || !valid_translate_children(element_)))
        add("Element <" + element_ + "> cannot have content");
    record();
}

void verify_tdestination_sax::xml_sax_element_end_empty() { record(); }

void verify_tdestination_sax::xml_sax_text(const std::string& text)
{
    if (!text.empty() && static_cast<unsigned char>(text[0]) > 32)
        shortcut_pending_ = false;
}

void verify_tdestination_sax::finish() { shortcut_rule(); }

// ---- hidden data of a cstring -------------------------------------------------

void cstring_data_sax::xml_sax_element_begin(const std::string& name)
{
    name_ = name;
    attrs_.clear();
    kind_ = 0;
    tvalue_.clear();
}

void cstring_data_sax::xml_sax_element_attribute(const std::string& name, const std::string& value)
{
    if (name == "_T") {
        tvalue_ = value;
        kind_ = 1;
    } else if (name == "_TC") {
        tvalue_ = value;
        kind_ = 2;
    } else {
        attrs_.emplace_back(name, value);
    }
}

void cstring_data_sax::start_complete()
{
    value* pushed = nullptr;
    const bool known = values_.count(tvalue_) != 0 || contents_.count(tvalue_) != 0;
    if ((kind_ == 1 || kind_ == 2) && known) {
        // The first occurrence of a name stands.
    } else if (kind_ == 1) {
        auto v = std::make_unique<value>();
        v->element = name_;
        v->name = tvalue_;
        pushed = v.get();
        values_[tvalue_] = pushed;
        owned_.push_back(std::move(v));
    } else if (kind_ == 2) {
        auto c = std::make_unique<content>();
        c->element = name_;
        c->name = tvalue_;
        c->attrs = attrs_;
        contents_[tvalue_] = c.get();
        owned_.push_back(std::move(c));
    }
    stack_.push_back(pushed);
    for (value* v : stack_) {
        if (v == nullptr || (v == pushed && v->element == "_arg"))
            continue;
        write_start(v->writer, name_, attrs_);
    }
}

void cstring_data_sax::end_element(const std::string& name)
{
    for (std::size_t i = 0; i < stack_.size(); ++i) {
        value* v = stack_[i];
        if (v == nullptr || (i + 1 == stack_.size() && v->element == "_arg"))
            continue;
        v->writer.xml_sax_element_end(name);
    }
    if (!stack_.empty())
        stack_.pop_back();
}

void cstring_data_sax::xml_sax_element_children() { start_complete(); }

void cstring_data_sax::xml_sax_element_end(const std::string& name) { end_element(name); }

void cstring_data_sax::xml_sax_element_end_empty()
{
    start_complete();
    end_element(name_);
}

void cstring_data_sax::xml_sax_text(const std::string& text)
{
    for (value* v : stack_)
        if (v != nullptr)
            v->writer.xml_sax_text(text);
}

const cstring_data_sax::value* cstring_data_sax::find_value(const std::string& name) const
{
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : it->second;
}

const cstring_data_sax::content* cstring_data_sax::find_content(const std::string& name) const
{
    auto it = contents_.find(name);
    return it == contents_.end() ? nullptr : it->second;
}

// ---- destination back to cstring ------------------------------------------

void translate_cstring_sax::xml_sax_element_begin(const std::string& name)
{
    levels_.push_back(level{name, {}, {}});
}

void translate_cstring_sax::xml_sax_element_attribute(const std::string& name, const std::string& value)
{
    if (levels_.empty())
        return;
    level& l = levels_.back();
    if (is_marker(l.name)) {
        if (name == "name")
            l.name_attr = value;
    } else {
        l.attrs.emplace_back(name, value);
    }
}

void translate_cstring_sax::start_complete()
{
    if (levels_.empty())
        return;
    const level& l = levels_.back();
    if (l.name == "content") {
        if (const auto* c = data_->find_content(l.name_attr); c != nullptr && c->element != "_arg")
            write_start(writer_, c->element, c->attrs);
    } else if (l.name == "value") {
        if (const auto* v = data_->find_value(l.name_attr); v != nullptr)
            target_->body += v->text;
    } else {
        write_start(writer_, l.name, l.attrs);
    }
}

void translate_cstring_sax::end_element()
{
    if (levels_.empty())
        return;
    const level& l = levels_.back();
    if (l.name == "content") {
        if (const auto* c = data_->find_content(l.name_attr); c != nullptr && c->element != "_arg")
            writer_.xml_sax_element_end(c->element);
    } else if (l.name != "value") {
        writer_.xml_sax_element_end(l.name);
    }
    levels_.pop_back();
}

void translate_cstring_sax::xml_sax_element_children() { start_complete(); }

void translate_cstring_sax::xml_sax_element_end(const std::string&) { end_element(); }

void translate_cstring_sax::xml_sax_element_end_empty()
{
    start_complete();
    end_element();
}

void translate_cstring_sax::xml_sax_text(const std::string& text) { writer_.xml_sax_text(text); }

// ---- output handlers --------------------------------------------------------

void emit_gui_sax::xml_sax_element_begin(const std::string& name)
{
    if (name == "s")
        out_->push_back('&');
    else if (name == "br")
        out_->push_back('\n');
}

void emit_gui_sax::xml_sax_text(const std::string& text)
{
    for (char c : text) {
        out_->push_back(c);
        if (c == '&')
            out_->push_back('&');
    }
}

void strip_shortcuts_sax::xml_sax_element_begin(const std::string& name)
{
    inside_shortcut_ = name == "s";
    if (!inside_shortcut_)
        writer_.xml_sax_element_begin(name);
}

void strip_shortcuts_sax::xml_sax_element_attribute(const std::string& name, const std::string& value)
{
    if (!inside_shortcut_)
        writer_.xml_sax_element_attribute(name, value);
}

void strip_shortcuts_sax::xml_sax_element_children()
{
    if (!inside_shortcut_)
        writer_.xml_sax_element_children();
}

void strip_shortcuts_sax::xml_sax_element_end(const std::string& name)
{
    if (inside_shortcut_)
        inside_shortcut_ = false;
    else
        writer_.xml_sax_element_end(name);
}

void strip_shortcuts_sax::xml_sax_element_end_empty()
{
    if (inside_shortcut_)
        inside_shortcut_ = false;
    else
        writer_.xml_sax_element_end_empty();
}

void strip_shortcuts_sax::xml_sax_text(const std::string& text) { writer_.xml_sax_text(text); }

// ---- chains -----------------------------------------------------------------

bool strip_tstring_(std::string& text)
{
    std::string out;
    strip_tsource_sax strip(&out);
    if (!xml_sax_parser::parse_memory(&strip, text))
        return false;
    text.swap(out);
    return true;
}

bool clean_ws_tstring_(std::string& text)
{
    std::string out;
    clean_ws_tsource_sax clean(&out);
    if (!xml_sax_parser::parse_memory(&clean, text))
        return false;
    clean.flush(true);
    text.swap(out);
    return true;
}

bool cstring_to_tsource_(std::string& body, bool strip, bool clean_whitespace)
{
    {
        cstring_check_layout_sax layout;
        if (!xml_sax_parser::parse_memory(&layout, body) || !layout.check())
            return false;
    }
    {
        std::string out;
        cstring_to_tsource_sax convert(&out);
        if (!xml_sax_parser::parse_memory(&convert, body) || !convert.ok())
            return false;
        body.swap(out);
    }
    if (strip && !strip_tstring_(body))
        return false;
    if (clean_whitespace && !clean_ws_tstring_(body))
        return false;
    return xml_normalize(body);
}

bool cstring_to_for_translator(tr_for_translator& out, const tr_cstring& source)
{
    out.text = source.body;
    return cstring_to_tsource_(out.text, false, true);
}

namespace {

std::size_t leading_blanks(const std::string& s)
{
    std::size_t n = 0;
    while (n < s.size() && static_cast<unsigned char>(s[n]) <= 32)
        ++n;
    return n;
}

std::size_t trailing_blanks(const std::string& s)
{
    std::size_t n = 0;
    while (n < s.size() && static_cast<unsigned char>(s[s.size() - 1 - n]) <= 32)
        ++n;
    return n;
}

} // namespace

bool verify_tdestination(const tr_for_translator& src, const tr_for_translator& dest,
                         std::vector<std::string>* messages)
{
    verify_tdestination_sax verify(messages);
    if (leading_blanks(src.text) != leading_blanks(dest.text))
        verify.add("White-space does not match on the left side");
    if (trailing_blanks(src.text) != trailing_blanks(dest.text))
        verify.add("White-space does not match on the right side");

    extract_ttags_from_tsource_sax names;
    if (!xml_sax_parser::parse_memory(&names, src.text)) {
        verify.add("Cannot parse src");
        return false;
    }
    if (!xml_sax_parser::parse_memory(&verify, dest.text)) {
        verify.add("Cannot parse dest");
        return false;
    }
    verify.finish();

    for (const auto& n : verify.values)
        if (names.values.count(n) == 0)
            verify.add("Unknown value element '" + n + "'");
    for (const auto& n : names.values)
        if (verify.values.count(n) == 0)
            verify.add("Value element '" + n + "' is missing");
    for (const auto& n : verify.contents)
        if (names.contents.count(n) == 0)
            verify.add("Unknown content element '" + n + "'");
    for (const auto& n : names.contents)
        if (verify.contents.count(n) == 0)
            verify.add("Content element '" + n + "' is missing");
    return verify.ok();
}

bool translate_cstring(tr_cstring& source, const tr_for_translator& dest,
                       std::vector<std::string>* messages)
{
    tr_for_translator src;
    if (!cstring_to_for_translator(src, source)) {
        if (messages != nullptr)
            messages->push_back("Invalid translation source: " + source.body);
        return false;
    }
    if (!verify_tdestination(src, dest, messages))
        return false;
    cstring_data_sax data;
    if (!xml_sax_parser::parse_memory(&data, source.body))
        return false;
    source.body.clear();
    translate_cstring_sax rewrite(&source, &data);
    if (!xml_sax_parser::parse_memory(&rewrite, dest.text))
        return false;
    return xml_normalize(source.body);
}

} // namespace mirn
