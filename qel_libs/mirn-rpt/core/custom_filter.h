#pragma once
// The connection filter language: a text of rules such as
// "allow_ip 10.0.0.0/8; deny_all" decides whether a connection, described by
// named fields ("IP", "inner_IP", "remote_IP", "MAC", "user", "method",
// "port", "remote_port", "protocol"), is granted. The first rule that
// matches decides; no match denies, and so does a text that does not parse.
//
// Pure functions of their arguments and of the three library flags the
// matchers and keywords depend on; any thread. Each check parses the text
// anew, so a changed text or flag counts from the next check.
#include <map>
#include <string>
#include <vector>

#include <mirn-rpt/core/ip_match.h>

namespace xstd {
// A copy of the value under the key, or a value-initialised value.
template <class Map, class Key>
typename Map::mapped_type take(const Map &map, const Key &key)
{
    auto it = map.find(key);
    return it == map.end() ? typename Map::mapped_type() : it->second;
}
} // namespace xstd

// One parsed rule. kind indexes the keyword table (filter_keyword), -1 for
// a comment, whose value is the text after "#".
struct filter_rule {
    int32_t kind = -1;
    bool grant = true;
    std::string value;
};

// The keyword of a rule kind ("_all", "_ip", ...; "" outside 0 to 10), the
// form in which rules are written back.
const char *filter_keyword(int32_t kind);

// Appends the rules of the text; false when it stopped at an invalid rule
// (the rules before it stay). Logs why under "parse_filter" when verbose.
bool parse_filter(std::string text, std::vector<filter_rule> *rules, bool verbose);

namespace mirn {

bool check_custom_filter(const std::map<std::string, std::string> &connection, const std::string &filter,
                         bool verbose);
// Every non-blank text must grant; an empty list grants.
bool check_custom_filters(const std::map<std::string, std::string> &connection,
                          const std::vector<std::string> &filters, bool verbose);
// Whether two lists of numbers and ranges ("1-5,7", "*" for anything) share
// a number.
bool supports_protocol(const std::string &offered, const std::string &supported);
// "0x" hexadecimal or decimal; 0 when no number starts the text.
void decode_num(const std::string &text, long long &out);

} // namespace mirn
