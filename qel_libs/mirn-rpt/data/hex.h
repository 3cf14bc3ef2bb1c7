#pragma once
// Lower-case hexadecimal text of bytes, and back. Bad digits read as 0;
// only an odd length is refused.
#include <cstring>
#include <string>

extern const char mirn_hex__[17]; // "0123456789abcdef"

namespace xstd {

void push_hexchar(std::string &text, char byte);
char dehex(char digit);
char pop_hexchar(char high, char low);
std::string hexcode(const char *bytes, unsigned long count);
std::string hexcode(const std::string &bytes);
// Replaces hexadecimal text by its bytes; throws mirn::exception
// "dehexcode" for an odd length, leaving the text unchanged.
void dehexcode(std::string &text);

// The bytes of a plain value in memory order (pointers in log texts).
template <class T>
std::string pod_hexcode(const T &value)
{
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    return hexcode(bytes, sizeof(T));
}

} // namespace xstd
