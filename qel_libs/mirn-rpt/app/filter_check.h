#pragma once
// The checker and normaliser of custom access-filter texts that the settings
// windows run before a text is stored: the text is read with the library's
// filter parser and written back in the parser's canonical form.
#include <string>

namespace mirn {

// The rules read from `text`, each written as "#" + value for a comment,
// else "allow" or "deny", the keyword and, when there is one, a space and
// the value, joined with ";". `ok` is false when the parser stopped at an
// invalid rule; the result then holds the rules before it. Pure; any thread.
std::string validate_custom_filter(const std::string &text, bool &ok, bool verbose);

} // namespace mirn
