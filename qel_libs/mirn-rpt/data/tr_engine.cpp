#include <mirn-rpt/data/tr_engine.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/tr_filter.h>

#include <set>

namespace mirn {

namespace {

struct tag_table {
    std::set<std::string> allowed{"s", "b", "i", "strong", "em", "br", "font"};
    std::set<std::string> empty_only{"s", "br"};
    std::map<std::string, std::set<std::string>> attributes{{"font", {"color"}}};
    std::map<std::string, std::string> as_text{{"br", " "}};
};

const tag_table& tags()
{
    // Built once and never freed: read by every thread afterwards.
    static const auto* table = new tag_table;
    return *table;
}

// "htmlattr" output: every tag disappears, "br" becomes a space.
class strip_tagsbr_sax : public xml_sax_events {
public:
    explicit strip_tagsbr_sax(std::string* out) : out_(out) {}

    void xml_sax_element_begin(const std::string& name) override
    {
        if (name == "br")
            out_->push_back(' ');
    }
    void xml_sax_element_attribute(const std::string&, const std::string&) override {}
    void xml_sax_element_children() override {}
    void xml_sax_element_end(const std::string&) override {}
    void xml_sax_element_end_empty() override {}
    void xml_sax_text(const std::string& text) override
    {
        escape_xml_text(*out_, text.data(), text.size());
    }

private:
    std::string* out_;
};

void store_option(tr_options& options, const std::string& key, const std::string& value)
{
    std::string& entry = options[key];
    if (!entry.empty())
        entry += " :: ";
    entry += value;
}

void parse_options(const std::string& text, tr_options& options)
{
    enum { key_start, key, value } state = key_start;
    std::string k;
    std::string v;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        switch (state) {
        case key_start:
            k.clear();
            state = key;
            continue;
        case key:
            if (c == '=') {
                v.clear();
                state = value;
            } else {
                k.push_back(c);
            }
            break;
        case value:
            if (c == '|') {
                store_option(options, k, v);
                state = key_start;
            } else {
                v.push_back(c);
            }
            break;
        }
        ++i;
    }
    if (state == value)
        store_option(options, k, v);
}

bool has_value(const tr_options& options, const char* key)
{
    auto it = options.find(key);
    return it != options.end() && !it->second.empty();
}

std::string option(const tr_options& options, const char* key)
{
    auto it = options.find(key);
    return it == options.end() ? std::string() : it->second;
}

// Plain GUI text to markup: "&" marks the shortcut, "&&" is an ampersand.
void gui_to_markup(std::string& body)
{
    std::string out;
    out.reserve(body.size() + 8);
    for (char c : body) {
        if (c == '&') out += "<s/>";
        else if (c == '>') out += "&gt;";
        else if (c == '<') out += "&lt;";
        else out.push_back(c);
    }
    replace_all(out, "<s/><s/>", "&amp;");
    body.swap(out);
}

template <class Handler>
bool render(std::string& out, const std::string& body)
{
    std::string text;
    Handler h(&text);
    if (!xml_sax_parser::parse_memory(&h, body))
        return false;
    out.swap(text);
    return true;
}

} // namespace

void init_translate() { (void)tags(); }

bool valid_translate_tag(const std::string& tag) { return tags().allowed.count(tag) != 0; }

bool valid_translate_attr(const std::string& tag, const std::string& attr)
{
    const auto& attrs = tags().attributes;
    auto it = attrs.find(tag);
    return it != attrs.end() && it->second.count(attr) != 0;
}

bool valid_translate_children(const std::string& tag) { return tags().empty_only.count(tag) == 0; }

const std::string& strip_to_text(const std::string& tag)
{
    static const std::string none;
    const auto& texts = tags().as_text;
    auto it = texts.find(tag);
    return it == texts.end() ? none : it->second;
}

void extract_cstring_from_raw(const std::string& raw, tr_cstring& out, tr_options& options,
                              const char* default_context, const char* default_comment,
                              const char* default_output)
{
    out.body = raw;
    bool gui = default_output != nullptr && std::string(default_output) == "gui";
    if (!raw.empty() && raw[0] == '[') {
        const auto close = raw.find(']');
        if (close != std::string::npos) {
            parse_options(raw.substr(1, close - 1), options);
            out.body = raw.substr(close + 1);
            gui = false;
        }
    }
    const std::pair<const char*, const char*> defaults[] = {
        {"ctx", default_context}, {"comment", default_comment}, {"output", default_output}};
    for (const auto& d : defaults)
        if (!has_value(options, d.first) && d.second != nullptr)
            options[d.first] = d.second;
    if (option(options, "output") == "gui" && has_value(options, "fix_gui_string"))
        gui = true;
    if (gui) {
        const auto& b = out.body;
        const bool markup = b.find("<?xml") != std::string::npos || b.find("<p>") != std::string::npos
            || b.find("<b>") != std::string::npos || b.find("<i>") != std::string::npos;
        if (!markup)
            gui_to_markup(out.body);
    }
}

std::string cstring_context(const tr_options& options) { return option(options, "ctx"); }

std::string cstring_output(const tr_options& options) { return option(options, "output"); }

bool translation_output_html2attr(std::string& out, const std::string& html)
{
    std::string text;
    if (!render<strip_tagsbr_sax>(text, html))
        return false;
    out += text;
    return true;
}

void emit_translation_output(std::string& out, const tr_cstring& source, const char* output)
{
    if (output == nullptr)
        return;
    const std::string form(output);
    if (form == "gui")
        render<emit_gui_sax>(out, source.body);
    else if (form == "html")
        render<strip_shortcuts_sax>(out, source.body);
    else if (form == "htmlattr")
        render<strip_tagsbr_sax>(out, source.body);
}

bool strip_shortcuts(tr_cstring& source) { return render<strip_shortcuts_sax>(source.body, source.body); }

bool null_translation(std::string& out, const tr_cstring& source, const char* output,
                      bool strip_shortcut_markers)
{
    tr_cstring copy = source;
    tr_for_translator own;
    if (!cstring_to_for_translator(own, copy))
        return false;
    if (!translate_cstring(copy, own, nullptr))
        return false;
    if (strip_shortcut_markers && !strip_shortcuts(copy))
        return false;
    out.clear();
    emit_translation_output(out, copy, output);
    return true;
}

std::string tr_escape_argument(const std::string& output, const std::string& argument)
{
    std::string out;
    if (output == "html")
        escape_xml_text(out, argument.data(), argument.size());
    else if (output == "htmlattr")
        escape_xml_attribute(out, argument.data(), argument.size());
    else
        out = argument;
    return out;
}

std::string tr_format(const std::string& output, const std::string& text,
                      const std::vector<std::string>& arguments)
{
    fmt f(text);
    for (const auto& a : arguments)
        f.add(tr_escape_argument(output, a));
    return f.str();
}

std::string tr_engine::translate(const std::string& output, const std::string& context,
                                 const tr_cstring& source, const std::string& language,
                                 bool any_language) const
{
    auto lookup = [&](const std::string& form) -> const std::string* {
        auto t = tables.find(form);
        if (t == tables.end()) return nullptr;
        auto c = t->second.find(context);
        if (c == t->second.end()) return nullptr;
        auto b = c->second.find(source.body);
        if (b == c->second.end()) return nullptr;
        auto l = b->second.find(language);
        if (l == b->second.end() && any_language)
            l = b->second.find(std::string());
        return l == b->second.end() ? nullptr : &l->second;
    };
    if (const std::string* found = lookup(output))
        return substitute(*found);
    if (output == "htmlattr") {
        if (const std::string* html = lookup("html")) {
            std::string converted;
            if (!translation_output_html2attr(converted, *html))
                converted = *html;
            return substitute(std::move(converted));
        }
    }
    throw exception::function("translate");
}

std::string tr_engine::substitute(std::string text) const
{
    for (const auto& s : substitutions)
        if (!s.first.empty())
            replace_all(text, s.first, s.second);
    return text;
}

namespace {

using element_form = std::pair<std::string, xml_attributes>;

// Every element of a source body as it reappears in a finished text: its
// name and its attributes without _T and _TC.
class source_elements_sax : public xml_sax_events {
public:
    void xml_sax_element_begin(const std::string& name) override { current = {name, {}}; }
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override
    {
        if (name != "_T" && name != "_TC")
            current.second.emplace_back(name, value);
    }
    void xml_sax_element_children() override { forms.insert(current); }
    void xml_sax_element_end(const std::string&) override {}
    void xml_sax_element_end_empty() override { forms.insert(current); }
    void xml_sax_text(const std::string&) override {}

    element_form current;
    std::set<element_form> forms;
};

// The markup a finished "html" text may carry: the tag table, as the
// destination check allows it, and the elements its own source carries
// (links and other hidden elements come back from there), nothing else.
class finished_html_sax : public xml_sax_events {
public:
    finished_html_sax(const std::set<element_form>& allowed, std::vector<std::string>& why)
        : allowed_(allowed), why_(why) {}

    void xml_sax_element_begin(const std::string& name) override { current_ = {name, {}}; }
    void xml_sax_element_attribute(const std::string& name, const std::string& value) override
    {
        current_.second.emplace_back(name, value);
    }
    void xml_sax_element_children() override { check(); }
    void xml_sax_element_end(const std::string&) override {}
    void xml_sax_element_end_empty() override { check(); }
    void xml_sax_text(const std::string&) override {}

private:
    void check()
    {
        if (allowed_.count(current_) != 0)
            return;
        const auto& name = current_.first;
        if (!valid_translate_tag(name)) {
            why_.push_back("Invalid element <" + name + ">");
            return;
        }
        for (const auto& [attr, value] : current_.second)
            if (!valid_translate_attr(name, attr))
                why_.push_back("Invalid attribute '" + attr + "' in <" + name + " " + attr + "=\"" + value + "\">");
    }

    const std::set<element_form>& allowed_;
    std::vector<std::string>& why_;
    element_form current_;
};

// A text that stops inside a tag, comment or reference would be read
// differently by the view that shows it than by this parser.
bool parse_complete(xml_sax_events* handler, const std::string& text)
{
    xml_sax_parser parser;
    if (!parser.push(handler, text.data(), text.size()) || !parser.between_tokens())
        return false;
    return parser.finish(handler);
}

bool safe_html(const std::string& text, const std::set<element_form>& allowed, std::vector<std::string>& why)
{
    finished_html_sax check(allowed, why);
    if (!parse_complete(&check, text)) {
        why.push_back("Cannot parse dest");
        return false;
    }
    return why.empty();
}

class has_element_sax : public xml_sax_events {
public:
    void xml_sax_element_begin(const std::string&) override { found = true; }
    void xml_sax_element_attribute(const std::string&, const std::string&) override {}
    void xml_sax_element_children() override {}
    void xml_sax_element_end(const std::string&) override { found = true; }
    void xml_sax_element_end_empty() override {}
    void xml_sax_text(const std::string&) override {}
    bool found = false;
};

bool safe_plain_markup(const std::string& text)
{
    has_element_sax h;
    return parse_complete(&h, text) && !h.found;
}

bool valid_source(const std::string& body, std::set<element_form>& elements)
{
    cstring_check_layout_sax layout;
    if (!xml_sax_parser::parse_memory(&layout, body) || !layout.check())
        return false;
    source_elements_sax collect;
    xml_sax_parser::parse_memory(&collect, body);
    elements.swap(collect.forms);
    return true;
}

} // namespace

int tr_engine::drop_unsafe(std::vector<std::string>* messages)
{
    int dropped = 0;
    for (auto& form : tables) {
        for (auto& ctx : form.second) {
            for (auto src = ctx.second.begin(); src != ctx.second.end();) {
                std::set<element_form> source_elements;
                if (!valid_source(src->first, source_elements)) {
                    if (messages != nullptr)
                        messages->push_back("Invalid translation source: " + src->first);
                    dropped += static_cast<int>(src->second.size());
                    src = ctx.second.erase(src);
                    continue;
                }
                for (auto lang = src->second.begin(); lang != src->second.end();) {
                    std::vector<std::string> why;
                    bool ok = true;
                    const bool markup = form.first == "html" || form.first == "htmlattr";
                    if (form.first == "html")
                        ok = safe_html(lang->second, source_elements, why);
                    else if (form.first == "htmlattr")
                        ok = safe_plain_markup(lang->second);
                    // What is shown is then exactly what was checked: attribute
                    // quoting and references in the writer's one form.
                    if (ok && markup)
                        ok = xml_normalize(lang->second);
                    if (ok) {
                        ++lang;
                        continue;
                    }
                    if (messages != nullptr) {
                        std::string m = "Invalid translation (" + form.first + ", " + lang->first + "): " + src->first;
                        for (const auto& w : why)
                            m += "; " + w;
                        messages->push_back(m);
                    }
                    ++dropped;
                    lang = src->second.erase(lang);
                }
                // Emptied levels go too, so "no entries" still reads as empty.
                if (src->second.empty())
                    src = ctx.second.erase(src);
                else
                    ++src;
            }
        }
    }
    for (auto& form : tables)
        std::erase_if(form.second, [](const auto& ctx) { return ctx.second.empty(); });
    std::erase_if(tables, [](const auto& form) { return form.second.empty(); });
    return dropped;
}

} // namespace mirn
