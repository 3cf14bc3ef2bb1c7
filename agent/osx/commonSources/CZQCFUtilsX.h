#pragma once
// Conversions of platform text into the UTF-8 strings the agent uses.
#include <string>

class CZQCFUtilsX
{
public:
    // A Shift_JIS C string as UTF-8; empty for null or text that does not convert.
    static std::string constJpnToCppString(const char *shiftJis);
};
