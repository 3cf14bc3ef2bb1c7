#include "lang_parser.h"

#include <mirn-rpt/data/xstd_format.h>

#include <ctime>

namespace xstd {

namespace {

bool is_ws(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

} // namespace

void lang_pactx::skip_ws()
{
    while (cursor < int64_t(source.size()) && is_ws(source[size_t(cursor)]))
        ++cursor;
}

bool lang_pactx::peek(const std::string &token) const
{
    if (cursor < 0 || uint64_t(cursor) + token.size() > source.size())
        return false;
    return source.compare(size_t(cursor), token.size(), token) == 0;
}

bool lang_pactx::maybe(const std::string &token)
{
    if (!peek(token))
        return false;
    cursor += int64_t(token.size());
    return true;
}

void lang_pactx::accept(const std::string &token)
{
    if (!maybe(token))
        exception_gen::thr("/xstd/lang_pactx", "Parse error, [$1$] expected", token);
}

void lang_pop(lang_pactx &context, int &value)
{
    context.skip_ws();
    const bool quoted = context.maybe("\"");
    if (quoted)
        context.skip_ws();
    uint32_t sign = 1;
    if (context.maybe("-"))
        sign = uint32_t(-1);
    else
        context.maybe("+");
    uint32_t number = 0;
    bool digits = false;
    const std::string &s = context.source;
    while (context.cursor < int64_t(s.size()) && s[size_t(context.cursor)] >= '0' && s[size_t(context.cursor)] <= '9') {
        number = number * 10u + uint32_t(s[size_t(context.cursor)] - '0');
        ++context.cursor;
        digits = true;
    }
    if (!digits)
        exception_gen::thr("/xstd/lang_pop", "Error parsing $1$", "signed int");
    // Conversion to int is modular, so the wrapped value is defined.
    value = int(number * sign);
    if (quoted) {
        context.skip_ws();
        context.accept("\"");
    }
}

template <>
unix_time from_string<unix_time>(const std::string &text)
{
    lang_pactx c(text);
    std::tm t{};
    int v = 0;
    lang_pop(c, v);
    t.tm_year = v - 1900;
    c.accept("-");
    lang_pop(c, v);
    t.tm_mon = v - 1;
    c.accept("-");
    lang_pop(c, t.tm_mday);
    c.skip_ws();
    lang_pop(c, t.tm_hour);
    c.accept(":");
    lang_pop(c, t.tm_min);
    c.accept(":");
    lang_pop(c, t.tm_sec);
    c.skip_ws();
    int hours = 0, minutes = 0;
    lang_pop(c, hours);
    c.accept(":");
    lang_pop(c, minutes);
    int64_t result = int64_t(timegm(&t));
    if (hours >= 0)
        result -= int64_t(hours) * 3600 + int64_t(minutes) * 60;
    else
        result += -int64_t(hours) * 3600 + int64_t(minutes) * 60;
    return unix_time{result};
}

} // namespace xstd
