#include <mirn-rpt/app/language_selection.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/strings.h>

#include "platform/preferences/preferences.h"

#include <algorithm>

namespace mirn {

namespace {

const std::string* attribute(const std::map<std::string, std::string>& entry, const char* name)
{
    auto a = entry.find(name);
    return a == entry.end() ? nullptr : &a->second;
}

std::string option(const tr_options& options, const char* key)
{
    auto o = options.find(key);
    return o == options.end() ? std::string() : o->second;
}

constexpr int max_after_depth = 1000;

std::vector<std::string> match_path(const tr_engine::languages_t& table, const std::string& code,
                                    const std::string& after)
{
    // Built iteratively from the code back along its "after" chain.
    std::vector<std::string> reversed{code};
    std::string current = code;
    for (int depth = 0; depth < max_after_depth; ++depth) {
        auto entry = table.find(current);
        if (entry == table.end())
            break;
        const std::string* next = attribute(entry->second, after.c_str());
        if (next == nullptr)
            break;
        reversed.push_back(*next);
        current = *next;
    }
    return {reversed.rbegin(), reversed.rend()};
}

} // namespace

bool tr_engine_layout_rtl(tr_engine::languages_t::const_iterator entry)
{
    const std::string* layout = attribute(entry->second, "LAYOUT");
    return layout != nullptr && *layout == "RTL";
}

tr_engine::languages_t::const_iterator tr_engine::find_language_custom(const std::string& language) const
{
    auto exact = languages.find(language);
    if (exact != languages.end())
        return exact;
    for (auto i = languages.begin(); i != languages.end(); ++i) {
        const std::string* name = attribute(i->second, "NAME");
        if (name != nullptr && *name == language)
            return i;
        const std::string* native = attribute(i->second, "NATIVE");
        if (native != nullptr && *native == language)
            return i;
    }
    return languages.end();
}

bool tr_engine::get_language(const std::string& language, std::string* code, std::string* name,
                             std::string* native, int* priority, bool* rtl) const
{
    if (language.empty())
        return false;
    auto entry = find_language_custom(language);
    if (entry == languages.end())
        return false;
    const std::string* n = attribute(entry->second, "NAME");
    const std::string english = n != nullptr && !n->empty() ? *n : entry->first;
    const std::string* v = attribute(entry->second, "NATIVE");
    if (code != nullptr)
        *code = entry->first;
    if (name != nullptr)
        *name = english;
    if (native != nullptr)
        *native = v != nullptr && !v->empty() ? *v : english;
    if (priority != nullptr) {
        const std::string* p = attribute(entry->second, "PRIORITY");
        *priority = p != nullptr ? destringify<int>(*p) : 0;
    }
    if (rtl != nullptr)
        *rtl = tr_engine_layout_rtl(entry);
    return true;
}

void tr_engine::get_languages(std::set<std::string>& out) const
{
    for (const auto& output : tables)
        for (const auto& context : output.second)
            for (const auto& source : context.second)
                for (const auto& language : source.second)
                    out.insert(language.first);
    out.erase(std::string());
    out.insert("en");
}

void tr_engine::get_languages_nice(std::vector<std::string>& out, int threshold) const
{
    std::set<std::string> codes;
    get_languages(codes);
    // priority -> English name -> native name; a later code with the same
    // priority and name replaces the earlier one.
    std::map<int, std::map<std::string, std::string>, std::greater<int>> groups;
    for (const auto& code : codes) {
        std::string name, native;
        int priority = 0;
        if (get_language(code, nullptr, &name, &native, &priority, nullptr))
            groups[priority][name] = native;
    }
    bool above = false;
    bool separated = false;
    for (const auto& group : groups) {
        if (group.first < threshold && above && !separated) {
            out.push_back("-");
            separated = true;
        }
        if (group.first >= threshold)
            above = true;
        for (const auto& entry : group.second)
            out.push_back(entry.second);
    }
}

std::string tr_engine::translate_raw(const std::string& raw, const char* context, const char* output,
                                     const std::string& language, bool any_language) const
{
    tr_cstring source;
    tr_options options;
    extract_cstring_from_raw(raw, source, options, context, nullptr, output);
    return translate(cstring_output(options), cstring_context(options), source, language, any_language);
}

void parse_language_match(std::vector<std::string>& out, const std::string& text)
{
    get_tokens(&out, text, '|');
}

void fetch_sorted_languages(std::vector<std::string>& out, const tr_engine::languages_t& table,
                            const std::string& attribute_name)
{
    const std::string after = attribute_name + "_AFTER";
    std::vector<std::pair<std::vector<std::string>, std::string>> keyed;
    keyed.reserve(table.size());
    for (const auto& entry : table)
        keyed.emplace_back(match_path(table, entry.first, after), entry.first);
    std::sort(keyed.begin(), keyed.end());
    for (auto& k : keyed)
        out.push_back(std::move(k.second));
}

bool match_system(std::string& out, const tr_engine::languages_t& table, bool allow_default, bool,
                  match_system_hints*)
{
    const errlog log("system locale (mac)");
    constexpr int verbose = 1;
    std::string first;
    if (auto preferred = platform::preferences::apple_languages()) {
        std::vector<std::string> ids;
        for (const auto& element : *preferred) {
            if (element.size() > 8192)
                continue;
            const std::string id = platform::preferences::canonical_language_identifier(element);
            ids.push_back(id);
            if (first.empty() && !id.empty())
                first = id;
        }
        log.log(verbose, format("AppleLanguages = [%1%]", join_tokens(", ", ids)));
    }
    if (first.empty()) {
        log.log(verbose, "failed to get locale info from system");
        if (!allow_default)
            return false;
    } else {
        log.log(verbose, format("using first non-empty: '%1%'", first));
        std::vector<std::string> candidates;
        fetch_sorted_languages(candidates, table, "MATCH_MAC");
        log.log(verbose, format("matching language from list: [%1%]", join_tokens(", ", candidates)));
        for (const auto& code : candidates) {
            const std::string* patterns = attribute(table.at(code), "MATCH_MAC");
            if (patterns == nullptr)
                continue;
            std::vector<std::string> pieces;
            parse_language_match(pieces, *patterns);
            for (const auto& p : pieces) {
                if (first == p || first.compare(0, p.size() + 1, p + "-") == 0) {
                    out = code;
                    log.log(verbose, format("... ok, match found: %1%", code));
                    return true;
                }
            }
        }
        if (!allow_default)
            return false;
    }
    out = "en";
    log.log(verbose, format("... no match, using default: %1%", out));
    return true;
}

bool match_system(std::string& out, const tr_engine& engine, bool allow_default, bool flag,
                  match_system_hints* hints)
{
    return match_system(out, engine.languages, allow_default, flag, hints);
}

bool null_translation(std::string& raw, const char* output, bool strip_shortcut_markers)
{
    tr_cstring source;
    tr_options options;
    extract_cstring_from_raw(raw, source, options, nullptr, nullptr, output);
    std::string rendered;
    const std::string kind = cstring_output(options);
    if (!null_translation(rendered, source, kind.c_str(), strip_shortcut_markers))
        return false;
    raw = std::move(rendered);
    return true;
}

std::string cstring_comment(const tr_options& options) { return option(options, "comment"); }
std::string cstring_importance(const tr_options& options) { return option(options, "importance"); }
std::string cstring_alias(const tr_options& options) { return option(options, "alias"); }

} // namespace mirn
