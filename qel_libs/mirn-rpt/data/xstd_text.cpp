#include "xstd_text.h"

#include <sys/time.h>

#include <cstdio>
#include <ctime>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/unicode.h>

namespace xstd {

const char *const g_std_days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const g_std_months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string as_string(unix_time time, time_zone zone, time_format format, const int *offset_minutes)
{
    time_t t = time_t(time.seconds);
    struct tm fields {};
    long long offset = 0; // minutes east of UTC
    if (zone == local) {
        localtime_r(&t, &fields);
        long gmtoff = fields.tm_gmtoff;
        offset = gmtoff >= 0 ? gmtoff / 60 : -((-gmtoff + 59) / 60); // rounded down
    } else {
        if (zone == fixed_offset) {
            offset = offset_minutes ? *offset_minutes : 0;
            t += time_t(offset * 60);
        }
        gmtime_r(&t, &fields);
    }
    char text[64];
    switch (format) {
    case rfc1123:
        std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d", g_std_days[fields.tm_wday % 7],
                      fields.tm_mday, g_std_months[fields.tm_mon % 12], fields.tm_year + 1900, fields.tm_hour,
                      fields.tm_min, fields.tm_sec);
        break;
    case compact:
        std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &fields);
        break;
    default:
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
    }
    std::string out = text;
    if (format == compact) {
        // fixed_offset with compact keeps the "Z": the time is shifted, the
        // suffix says it was meant as UTC-based.
        if (zone != local)
            out += "Z";
        return out;
    }
    if (zone == utc_bare)
        return out;
    unsigned long long magnitude = offset < 0 ? (unsigned long long)(-offset) : (unsigned long long)offset;
    std::snprintf(text, sizeof text, format == readable ? " %c%02llu:%02llu" : " %c%02llu%02llu",
                  offset < 0 ? '-' : '+', (magnitude / 60) % 100, magnitude % 60);
    return out + text;
}

int64_t get_ms_time()
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        throw mirn::exception::function("get_ms_time");
    return int64_t(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

void chomp(std::string &text)
{
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
}

std::vector<std::string> split(const std::string &separators, const std::string &text)
{
    std::vector<std::string> out;
    get_tokens(&out, text, separators);
    return out;
}

std::string trim(const std::string &characters, const std::string &text)
{
    size_t b = text.find_first_not_of(characters);
    if (b == std::string::npos)
        return {};
    size_t e = text.find_last_not_of(characters);
    return text.substr(b, e - b + 1);
}

std::string lc(const std::string &text)
{
    std::string out = text;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

std::string urldecode(const std::string &text) { return ::urldecode(text, true); }

std::wstring to_wide(int code_page, const std::string &text)
{
    std::wstring out;
    switch (code_page) {
    case XSTD_CP_UTF8: llvm_convert_utf8_to_w(text, out); break;
    case XSTD_CP_UTF16:
    case XSTD_CP_UTF16LE: llvm_convert_utf16_to_w(text, true, out); break;
    case XSTD_CP_UTF16BE: llvm_convert_utf16_to_w(text, false, out); break;
    case XSTD_CP_UTF32:
    case XSTD_CP_UTF32LE: llvm_convert_utf32_to_w(text, true, out); break;
    case XSTD_CP_UTF32BE: llvm_convert_utf32_to_w(text, false, out); break;
    default: throw mirn::exception::function("to_wide");
    }
    return out;
}

std::string from_wide(int code_page, const std::wstring &text)
{
    std::string out;
    switch (code_page) {
    case XSTD_CP_UTF8: llvm_convert_w_to_utf8(text, out); break;
    case XSTD_CP_UTF16:
    case XSTD_CP_UTF16LE: llvm_convert_w_to_utf16(text, out, true); break;
    case XSTD_CP_UTF16BE: llvm_convert_w_to_utf16(text, out, false); break;
    case XSTD_CP_UTF32:
    case XSTD_CP_UTF32LE: llvm_convert_w_to_utf32(text, out, true); break;
    case XSTD_CP_UTF32BE: llvm_convert_w_to_utf32(text, out, false); break;
    default: throw mirn::exception::function("from_wide");
    }
    return out;
}

std::string to_utf16le(const std::string &utf8)
{
    std::string out;
    llvm_convert_utf8_to_utf16(utf8, out, true);
    return out;
}

std::string obscure_buf(const char *bytes, unsigned long count, unsigned char key)
{
    std::string out(bytes, count);
    for (unsigned long i = 0; i < count; ++i)
        out[i] = char(static_cast<unsigned char>(out[i]) ^ static_cast<unsigned char>(key + i));
    return out;
}

std::string obscure_buf(const std::string &text, unsigned char key) { return obscure_buf(text.data(), text.size(), key); }

} // namespace xstd
