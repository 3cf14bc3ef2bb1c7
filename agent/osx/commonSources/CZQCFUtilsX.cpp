#include "CZQCFUtilsX.h"

#include <cerrno>
#include <cstring>

#include <iconv.h>

std::string CZQCFUtilsX::constJpnToCppString(const char *shiftJis)
{
    if (!shiftJis)
        return std::string();
    iconv_t cd = iconv_open("UTF-8", "SHIFT_JIS");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::string();
    size_t inLeft = std::strlen(shiftJis);
    char *in = const_cast<char *>(shiftJis);
    // A Shift_JIS character of one or two bytes takes at most three in UTF-8.
    std::string out(inLeft * 3 + 4, '\0');
    char *outPtr = out.data();
    size_t outLeft = out.size();
    size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1))
        return std::string();
    out.resize(out.size() - outLeft);
    return out;
}
