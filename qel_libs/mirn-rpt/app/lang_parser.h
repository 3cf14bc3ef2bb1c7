#pragma once
// A small recursive-descent toolkit: a cursor over a string with token
// tests, a reader of signed decimal integers, and the one grammar built on
// them, the time stamp "year-month-day hour:minute:second zone-h:zone-m"
// that the access history stores (as xstd::as_string writes it).
//
// Every syntax error throws mirn::exception at the first byte that does
// not match, with the text "<place>:<message>": "/xstd/lang_pactx:Parse
// error, [<token>] expected" or "/xstd/lang_pop:Error parsing signed int".
// Nothing is returned partially. The context references its source, which
// must outlive it; one thread at a time.
#include <mirn-rpt/data/xstd_text.h>

#include <cstdint>
#include <string>

namespace xstd {

class lang_pactx {
public:
    explicit lang_pactx(const std::string &text) : source(text) {}

    // Over TAB, LF, CR and space.
    void skip_ws();
    // Whether the unread bytes begin with the token; does not move.
    bool peek(const std::string &token) const;
    // peek, and on success moves past the token.
    bool maybe(const std::string &token);
    // maybe, or throws "Parse error, [<token>] expected".
    void accept(const std::string &token);

    const std::string &source;
    int64_t cursor = 0;
};

// One integer: optional double quotes around it, an optional sign directly
// before the digits. The digits accumulate in unsigned 32-bit arithmetic,
// so a value beyond the range wraps (4294967297 reads as 1).
void lang_pop(lang_pactx &context, int &value);

template <class T>
T from_string(const std::string &text);

// Seconds since 1970 UTC: the fields go through timegm (out-of-range values
// normalised), then the zone is taken off. The zone minutes take the sign
// of the zone hours, and an hours value of 0 counts as positive. Bytes
// after the zone minutes are ignored.
template <>
unix_time from_string<unix_time>(const std::string &text);

} // namespace xstd
