#pragma once
// Small text services of the xstd layer: times as text, wall-clock
// milliseconds, a few cutting and splitting helpers, conversions selected by a
// code page, and the one-byte-keyed byte scrambler. All reentrant.
#include <cstdint>
#include <string>
#include <vector>

enum XSTD_CP_ : int {
    XSTD_CP_UTF8 = 0,
    XSTD_CP_UTF16 = 1, // little-endian, as 3
    XSTD_CP_UTF16BE = 2,
    XSTD_CP_UTF16LE = 3,
    XSTD_CP_UTF32 = 4, // little-endian, as 6
    XSTD_CP_UTF32BE = 5,
    XSTD_CP_UTF32LE = 6,
};

namespace xstd {

struct unix_time {
    int64_t seconds;
};

enum time_zone { utc = 0, local = 1, utc_bare = 2, fixed_offset = 3 };
enum time_format { readable = 0, rfc1123 = 1, compact = 2 };

extern const char *const g_std_days[7];
extern const char *const g_std_months[12];

// "2024-03-05 14:07:09 +00:00" for utc/readable; `offset_minutes` is used
// only with fixed_offset.
std::string as_string(unix_time time, time_zone zone, time_format format, const int *offset_minutes = nullptr);
// Milliseconds since 1970; throws mirn::exception "get_ms_time".
int64_t get_ms_time();

void chomp(std::string &text);
// Pieces between any of the separator characters; empty pieces dropped.
std::vector<std::string> split(const std::string &separators, const std::string &text);
std::string trim(const std::string &characters, const std::string &text);
std::string lc(const std::string &text);
std::string urldecode(const std::string &text);

// Code-page conversions; a code page outside 0 to 6 throws mirn::exception
// "to_wide" / "from_wide". No byte-order mark is read or written.
std::wstring to_wide(int code_page, const std::string &text);
std::string from_wide(int code_page, const std::wstring &text);
std::string to_utf16le(const std::string &utf8);

// Byte i XOR ((key + i) mod 256); applying it twice gives the input back.
// It hides bytes from a casual look only; it is no protection.
std::string obscure_buf(const std::string &text, unsigned char key);
std::string obscure_buf(const char *bytes, unsigned long count, unsigned char key);

} // namespace xstd
