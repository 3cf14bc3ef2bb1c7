// Marked-up text (line breaks, tags with attributes) shown as plain text:
// line-break tags become line feeds and every other tag disappears. Entities
// are not decoded. Wide strings hold one code point per element.
#pragma once

#include <map>
#include <string>

namespace mirn {

// Reads the token at pos. A text run gives false with the run in out; a tag
// gives true with its name in out ("br/" for "<br/>" and "<br />", "/p" for
// "</p>") and its attributes added to attrs. pos moves to the next token, or
// to npos when the text is exhausted. An unclosed "<" is text.
bool qelhtml_next_tag(const std::wstring& text, unsigned long& pos, std::wstring& out,
                      std::map<std::wstring, std::wstring>& attrs);

std::wstring qelhtml_as_guitext(const std::wstring& text);

} // namespace mirn
