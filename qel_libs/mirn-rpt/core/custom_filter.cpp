#include "custom_filter.h"

#include "fmt_dbg.h"
#include "library_flags.h"
#include "strings.h"

#include <cctype>

namespace {

const char *const keywords[] = {"_all",     "_any",       "_ip",   "_inner_ip",    "_mac",     "_user",
                                "_method",  "_remote_ip", "_port", "_remote_port", "_protocol"};
const char *const fields[] = {"", "", "IP", "inner_IP", "MAC", "user", "method", "remote_IP", "port",
                              "remote_port", "protocol"};
const char *const grant_words[] = {"allow", "grant", "approve", "authorize", "consent",
                                   "let",   "okay",  "pass",    "ok"};
const char *const deny_words[] = {"deny",   "ban",    "disallow", "discard", "forbid",
                                  "negate", "refuse", "reject",   "revoke",  "veto"};

enum kinds { k_all = 0, k_ip = 2, k_inner_ip = 3, k_mac = 4, k_user = 5, k_method = 6, k_remote_ip = 7,
             k_port = 8, k_remote_port = 9, k_protocol = 10 };

void lower(std::string &text)
{
    for (char &c : text)
        c = (char)std::tolower((unsigned char)c);
}

bool take_prefix(std::string &text, const char *prefix)
{
    size_t n = std::char_traits<char>::length(prefix);
    if (text.compare(0, n, prefix) != 0)
        return false;
    text.erase(0, n);
    return true;
}

// Trimmed, ":" as "-", runs of "-" as one.
std::string normalise_mac(std::string text)
{
    trim(&text);
    replace_all(text, ":", "-");
    while (replace_all(text, "--", "-")) {
    }
    return text;
}

// The method without a trailing "/<digits>" version.
bool strip_version(std::string &method)
{
    size_t slash = method.rfind('/');
    if (slash == std::string::npos || slash + 1 == method.size())
        return false;
    for (size_t i = slash + 1; i < method.size(); ++i)
        if (method[i] < '0' || method[i] > '9')
            return false;
    method.erase(slash);
    return true;
}

struct proto_interval {
    long long low;
    long long high;
};

std::vector<proto_interval> intervals(const std::string &text)
{
    std::vector<proto_interval> out;
    std::vector<std::string> pieces;
    get_tokens(&pieces, text.empty() ? std::string("1") : text, ',');
    for (std::string &piece : pieces) {
        trim(&piece);
        std::vector<std::string> numbers;
        get_tokens(&numbers, piece, '-');
        long long a = 0, b = 0;
        if (numbers.size() == 1) {
            mirn::decode_num(numbers[0], a);
            out.push_back({a, a});
        } else if (numbers.size() == 2) {
            mirn::decode_num(numbers[0], a);
            mirn::decode_num(numbers[1], b);
            out.push_back({std::min(a, b), std::max(a, b)});
        }
    }
    return out;
}

bool rule_matches(const filter_rule &rule, const std::map<std::string, std::string> &connection,
                  std::vector<std::string> *macs)
{
    std::string field = xstd::take(connection, std::string(fields[rule.kind]));
    switch (rule.kind) {
    case k_all:
        return true;
    case k_ip:
    case k_inner_ip:
    case k_remote_ip:
        try {
            return mirn::parse_ip_match(rule.value)->match(field);
        } catch (...) {
            return false;
        }
    case k_mac:
        // Whole addresses only: a rule names one card, never a part of one.
        if (!macs) {
            return false;
        }
        if (macs->empty()) {
            lower(field);
            std::vector<std::string> cards;
            get_tokens(&cards, field, ';');
            for (const std::string &card : cards) {
                std::string n = normalise_mac(card);
                if (!n.empty())
                    macs->push_back(n);
            }
            if (macs->empty())
                macs->push_back(std::string());
        }
        for (const std::string &card : *macs)
            if (!card.empty() && card == rule.value)
                return true;
        return false;
    case k_user:
        lower(field);
        return field == rule.value;
    case k_method: {
        lower(field);
        if (field == rule.value)
            return true;
        std::string value = rule.value;
        if (strip_version(value))
            return false;
        return strip_version(field) && field == rule.value;
    }
    case k_port:
    case k_remote_port:
        // An empty or "none" port rule names no port at all.
        if (rule.value.empty() || rule.value == "none")
            return false;
        return mirn::supports_protocol(field, rule.value == "any" ? std::string("1-65535") : rule.value);
    case k_protocol:
        return mirn::supports_protocol(field, rule.value);
    }
    return false;
}

} // namespace

const char *filter_keyword(int32_t kind)
{
    return kind >= 0 && kind <= 10 ? keywords[kind] : "";
}

bool parse_filter(std::string text, std::vector<filter_rule> *rules, bool verbose)
{
    mirn::fmt_dbg log("parse_filter", verbose);
    if (verbose)
        log.fmt_verbose("checking %1%", text);
    lower(text);
    for (char &c : text)
        if (c == '\t')
            c = ' ';
    while (replace_all(text, "  ", " ")) {
    }
    bool extended = mirn_rpt_flag_2017_12_28_expand_custom_filter_syntax();
    std::vector<std::string> pieces;
    tokenize(&pieces, text, std::string(";\r\n"));
    for (std::string &piece : pieces) {
        trim(&piece);
        if (piece.empty())
            continue;
        if (piece[0] == '#') {
            rules->push_back({-1, true, piece.substr(1)});
            continue;
        }
        std::vector<std::string> all;
        std::vector<std::string> tokens;
        tokenize(&all, piece, ' ');
        for (std::string &t : all)
            if (!t.empty())
                tokens.push_back(std::move(t));
        for (size_t i = 0; i < tokens.size(); ++i) {
            std::string rest = tokens[i];
            filter_rule rule;
            bool word = false;
            for (const char *w : grant_words)
                if (take_prefix(rest, w)) {
                    rule.grant = word = true;
                    break;
                }
            if (!word)
                for (const char *w : deny_words)
                    if (take_prefix(rest, w)) {
                        word = true;
                        rule.grant = false;
                        break;
                    }
            std::string left = rest;
            int kind = -1;
            if (word)
                for (int k = 0; k <= (extended ? 10 : 6); ++k)
                    if (take_prefix(rest, keywords[k])) {
                        kind = k == 1 ? 0 : k;
                        break;
                    }
            if (kind > 0 && !rest.empty() && rest[0] != '=' && rest[0] != ':')
                kind = -1;
            if (kind < 0) {
                if (verbose)
                    log.fmt_verbose("invalid filter %1%", left);
                return false;
            }
            rule.kind = kind;
            if (kind == k_all) {
                rules->push_back(rule);
                break;
            }
            if (!rest.empty())
                rule.value = rest.substr(1);
            else if (i + 1 < tokens.size())
                rule.value = tokens[++i];
            if (kind == k_ip || kind == k_inner_ip || kind == k_remote_ip) {
                try {
                    rule.value = mirn::parse_ip_match(rule.value)->as_string();
                } catch (...) {
                    if (verbose)
                        log.fmt_verbose("invalid IP %1%", rule.value);
                    return false;
                }
            } else if (kind == k_mac) {
                rule.value = normalise_mac(rule.value);
                if (rule.value.empty()) {
                    if (verbose)
                        log.fmt_verbose("empty mac");
                    return false;
                }
            }
            rules->push_back(rule);
        }
    }
    return true;
}

namespace mirn {

bool check_custom_filter(const std::map<std::string, std::string> &connection, const std::string &filter,
                         bool verbose)
{
    std::vector<filter_rule> rules;
    // A text that does not parse says nothing reliable about what it meant
    // to allow, so it denies everyone, rules before the fault included.
    if (!parse_filter(filter, &rules, verbose))
        return false;
    fmt_dbg log("check_custom_filter", verbose);
    std::vector<std::string> macs;
    for (const filter_rule &rule : rules) {
        if (rule.kind < 0)
            continue;
        if (rule_matches(rule, connection, &macs)) {
            if (verbose)
                log.fmt_verbose("matched %1%%2% ret=%3%", rule.grant ? "grant" : "deny", filter_keyword(rule.kind),
                                rule.value);
            return rule.grant;
        }
    }
    return false;
}

bool check_custom_filters(const std::map<std::string, std::string> &connection,
                          const std::vector<std::string> &filters, bool verbose)
{
    for (std::string text : filters) {
        trim(&text);
        if (text.empty())
            continue;
        if (!check_custom_filter(connection, text, verbose))
            return false;
    }
    return true;
}

bool supports_protocol(const std::string &offered, const std::string &supported)
{
    if (offered == "*" || supported == "*")
        return true;
    std::vector<proto_interval> a = intervals(offered);
    std::vector<proto_interval> b = intervals(supported);
    for (const proto_interval &x : a)
        for (const proto_interval &y : b)
            if (x.low <= y.high && y.low <= x.high)
                return true;
    return false;
}

void decode_num(const std::string &text, long long &out)
{
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        unsigned long long value = 0;
        for (size_t i = 2; i < text.size(); ++i) {
            char c = text[i];
            unsigned digit = 0;
            if (c >= '0' && c <= '9')
                digit = unsigned(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = unsigned(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = unsigned(c - 'A' + 10);
            value = value * 16 + digit;
        }
        out = (long long)value;
        return;
    }
    out = destringify<long long>(text);
}

} // namespace mirn
