#include "hex.h"

#include <mirn-rpt/core/exception.h>

const char mirn_hex__[17] = "0123456789abcdef";

namespace xstd {

void push_hexchar(std::string &text, char byte)
{
    auto b = static_cast<unsigned char>(byte);
    text += mirn_hex__[b >> 4];
    text += mirn_hex__[b & 15];
}

char dehex(char digit)
{
    if (digit >= '0' && digit <= '9')
        return char(digit - '0');
    if (digit >= 'a' && digit <= 'f')
        return char(digit - 'a' + 10);
    if (digit >= 'A' && digit <= 'F')
        return char(digit - 'A' + 10);
    return 0;
}

char pop_hexchar(char high, char low) { return char(dehex(high) * 16 + dehex(low)); }

std::string hexcode(const char *bytes, unsigned long count)
{
    std::string out;
    out.reserve(count * 2);
    for (unsigned long i = 0; i < count; ++i)
        push_hexchar(out, bytes[i]);
    return out;
}

std::string hexcode(const std::string &bytes) { return hexcode(bytes.data(), bytes.size()); }

void dehexcode(std::string &text)
{
    if (text.size() % 2)
        throw mirn::exception::function("dehexcode");
    size_t n = text.size() / 2;
    for (size_t i = 0; i < n; ++i)
        text[i] = pop_hexchar(text[2 * i], text[2 * i + 1]);
    text.resize(n);
}

} // namespace xstd
