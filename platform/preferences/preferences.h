#pragma once
// platform::preferences: the user's preferred languages (the stand-in for
// the "AppleLanguages" preference of the current application).
//
// The list comes from <system root>/Library/Preferences/AppleLanguages when
// that file exists: one identifier a line, blank lines and surrounding white
// space ignored, at most 256 lines of at most 8192 bytes each (longer lines
// are skipped). Otherwise the identifiers are made from the locale
// environment: every piece of LANGUAGE (separated by ":"), else the first
// non-empty of LC_ALL, LC_MESSAGES and LANG. Nothing is cached; every call
// reads afresh, so a test can change the environment between calls.
#include <optional>
#include <string>
#include <vector>

namespace platform::preferences {

// The preferred languages, most wanted first; nullopt when no source gives
// a list at all (no file and no usable locale variable).
std::optional<std::vector<std::string>> apple_languages();

// A locale name as an identifier: "pt_BR.UTF-8" and "pt_BR@euro" give
// "pt-BR"; "C", "POSIX" and an empty name give "".
std::string identifier_from_locale(const std::string &locale);

// The canonical form of a language identifier: "_" becomes "-"; the text is
// otherwise kept. Empty for an empty text.
std::string canonical_language_identifier(const std::string &identifier);

} // namespace platform::preferences
