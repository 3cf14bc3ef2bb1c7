// The translation engine: turns a raw translation string (an optional
// "[key=value|...]" option prefix and a body in a small XML markup) into the
// finished text of one language and one output form ("gui", "html",
// "htmlattr"), from its tables or, when it has none, by the null translation.
//
// An engine is a plain value: its host fills it once and then only reads it,
// so one filled engine may serve several threads; filling or replacing it
// while it is read must be excluded by the host. The free functions use only
// their arguments and the read-only markup tag table.
#pragma once

#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace mirn {

// A translatable body in cstring form (markup with _arg wrappers, _T and _TC).
struct tr_cstring {
    std::string body;
};

// A body in the form translators see and write: arguments as empty "value"
// elements, hidden elements as "content" elements, each with a "name".
struct tr_for_translator {
    std::string text;
};

using tr_options = std::map<std::string, std::string>;

class tr_engine {
public:
    // Loaded and kept for other readers; no lookup of this engine reads it.
    struct alias_map {
        std::string first;
        std::string second;
        std::string third;
    };

    // output form -> context -> source body -> language code -> finished text
    using tables_t = std::map<std::string,
        std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>>;

    std::string sequence;
    tables_t tables;
    std::map<std::string, alias_map> aliases;
    std::map<std::string, std::map<std::string, std::string>> languages;
    std::map<std::string, std::string> substitutions;

    // The finished text, substitutions applied. "htmlattr" falls back to the
    // "html" table, converted. Throws mirn::exception naming "translate" when
    // there is no entry; callers then use null_translation.
    std::string translate(const std::string& output, const std::string& context,
                          const tr_cstring& source, const std::string& language,
                          bool any_language) const;
    // Applies every substitution, in ascending order of the search text.
    std::string substitute(std::string text) const;

    // Removes table entries that translation data from outside must not
    // carry: a source body that fails the layout check, an "html" text with
    // markup beyond the tag table and its own source's elements, an
    // "htmlattr" text with any element, or a text that ends inside a tag.
    // Kept "html" and "htmlattr" texts are rewritten in the XML writer's form.
    // Appends one message per source or text removed when a list is given;
    // returns the number of finished texts removed.
    int drop_unsafe(std::vector<std::string>* messages = nullptr);

    // Language selection for user interfaces (app/language_selection.cpp).
    using languages_t = std::map<std::string, std::map<std::string, std::string>>;

    // Looks a language up by its code, English name or native name. False
    // (nothing written) for an empty or unknown language; otherwise fills
    // each non-null output: code, name (NAME or the code), native name
    // (NATIVE or the name), PRIORITY (0 when absent) and the right-to-left
    // flag.
    bool get_language(const std::string& language, std::string* code, std::string* name,
                      std::string* native, int* priority, bool* rtl) const;
    // The entry whose code is the text; else the first, in code order, whose
    // NAME or (tested second) NATIVE equals it; else the end.
    languages_t::const_iterator find_language_custom(const std::string& language) const;
    // Adds every language the tables translate into, and "en".
    void get_languages(std::set<std::string>& out) const;
    // Appends the native names of the translated languages the table
    // describes, highest PRIORITY first and by English name within one
    // priority, with one "-" between the groups at or above the threshold
    // and those below it (only when both sides have entries).
    void get_languages_nice(std::vector<std::string>& out, int threshold) const;
    // Translates a raw translation string: the context and output kind are
    // the defaults for what the string's options do not name. Throws as the
    // engine's own translate does.
    // A template on the output kind, so that a braced source ({"text"}) in a
    // call of the lookup above never binds to this form instead.
    template <class Output, class = std::enable_if_t<std::is_convertible_v<Output, const char*>>>
    std::string translate(const std::string& raw, const char* context, Output output,
                          const std::string& language, bool any_language) const
    {
        return translate_raw(raw, context, static_cast<const char*>(output), language, any_language);
    }
    std::string translate_raw(const std::string& raw, const char* context, const char* output,
                              const std::string& language, bool any_language) const;
};

// Splits the options into the map and the body into out; the body is
// GUI-converted ("&" shortcut, "&&" ampersand) when that applies. Defaults
// may be null.
void extract_cstring_from_raw(const std::string& raw, tr_cstring& out, tr_options& options,
                              const char* default_context, const char* default_comment,
                              const char* default_output);
std::string cstring_context(const tr_options& options);
std::string cstring_output(const tr_options& options);

// Appends the "htmlattr" form of an "html" text; false when it does not parse.
bool translation_output_html2attr(std::string& out, const std::string& html);
// The untranslated text in the given form; false when the source is not
// valid cstring markup (out is then untouched).
bool null_translation(std::string& out, const tr_cstring& source, const char* output,
                      bool strip_shortcut_markers);
// Replaces out by the body rendered in the form; untouched for an unknown
// form or a body that does not parse.
void emit_translation_output(std::string& out, const tr_cstring& source, const char* output);
// Removes every "s" element; false (body unchanged) when it does not parse.
bool strip_shortcuts(tr_cstring& source);

// Escapes one argument for the output form it is substituted into: text
// escape for "html", attribute escape for "htmlattr", unchanged for "gui".
std::string tr_escape_argument(const std::string& output, const std::string& argument);
// Fills the "%1%"-style placeholders of a finished text with arguments, each
// escaped for the output form first, so that text from a peer or the system
// cannot add markup to an "html" or "htmlattr" text.
std::string tr_format(const std::string& output, const std::string& text,
                      const std::vector<std::string>& arguments);

// The markup tag table. Start-up calls init_translate once; the table is also
// built on first use.
void init_translate();
bool valid_translate_tag(const std::string& tag);
bool valid_translate_attr(const std::string& tag, const std::string& attr);
bool valid_translate_children(const std::string& tag);
const std::string& strip_to_text(const std::string& tag);

} // namespace mirn
