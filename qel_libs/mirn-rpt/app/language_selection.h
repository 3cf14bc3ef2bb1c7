#pragma once
// Language selection around the translation engine for user interfaces: the
// system-language matcher, the match order of a language table, the raw
// string's untranslated rendering and its three options. The engine's own
// members for this (get_language, get_languages_nice, the raw translate)
// are declared with the engine.
//
// Everything here is a pure function of its arguments, except match_system,
// which reads the preferred languages (platform/preferences) on every call
// and logs verbose lines under "system locale (mac)".
#include <mirn-rpt/data/tr_engine.h>

#include <map>
#include <string>
#include <vector>

namespace mirn {

// Keys of an optional hint map the matcher accepts and does not read.
enum class match_system_hint_t { none };
using match_system_hints = std::map<match_system_hint_t, std::string>;

// Whether the entry's LAYOUT is exactly "RTL".
bool tr_engine_layout_rtl(tr_engine::languages_t::const_iterator entry);

// Appends the "|"-separated pieces of the text, empty pieces skipped.
void parse_language_match(std::vector<std::string>& out, const std::string& text);

// Appends every code of the table in match order for the attribute: a code
// whose <attribute>_AFTER names another code of the table comes right after
// that code (chains followed at most 1000 steps, so loops end).
void fetch_sorted_languages(std::vector<std::string>& out, const tr_engine::languages_t& table,
                            const std::string& attribute);

// Matches the first preferred system language against the MATCH_MAC pieces
// of the table's languages in match order. With allow_default the result is
// always true and out is "en" when nothing matched; without it a failed
// match returns false and leaves out untouched. The second flag and the
// hints play no part.
bool match_system(std::string& out, const tr_engine::languages_t& table, bool allow_default, bool,
                  match_system_hints* hints);
bool match_system(std::string& out, const tr_engine& engine, bool allow_default, bool,
                  match_system_hints* hints);

// Replaces the raw string by its untranslated rendering for the output kind
// its options name (default: `output`). False, raw unchanged, when the
// rendering fails.
bool null_translation(std::string& raw, const char* output, bool strip_shortcut_markers);

std::string cstring_comment(const tr_options& options);
std::string cstring_importance(const tr_options& options);
std::string cstring_alias(const tr_options& options);

} // namespace mirn
