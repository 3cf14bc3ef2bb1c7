#pragma once
// Hex strings for byte tables: "7f 80 80" <-> bytes (blanks ignored).
#include <kvsc/streams.h>

#include <cstdint>
#include <string>

namespace kvsc_test {

inline std::string unhex(const std::string &text)
{
    std::string out;
    int nibble = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (nibble < 0) nibble = v;
        else {
            out.push_back(char(nibble << 4 | v));
            nibble = -1;
        }
    }
    return out;
}

inline std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty())
            out.push_back(' ');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// What a writer produced, as hex.
template <class F>
std::string written(F &&write, uint8_t compact = 0)
{
    kvsc::stream_out_nb out;
    out.compact = compact;
    write(out);
    out.flush();
    return hex(out.buffer().to_string());
}

} // namespace kvsc_test
