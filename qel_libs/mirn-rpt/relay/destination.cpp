/*
 * Turns relay texts into a destination, a host text paired with a load-balancer number, and back.
 * A "Server" field is cut into words by get_server_from_serverfield, and set_target splits the
 * number off the chosen word, then uses the DNS form, a given IP address or the star-expanded
 * text. expand_star reads the address that save_my_ip stored under the same group of the original,
 * so the address letters appear only after a save. The number parsers leave their output arguments
 * untouched when they refuse a text.
 */
#include "destination.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/ip_address.h>
#include <mirn-rpt/core/rand.h>
#include <mirn-rpt/data/config_store.h>

#include <limits>

namespace mirn {

namespace {

// Built on first use, so the order in which static objects are initialised does not matter to
// callers.
const fmt_dbg &at_log()
{
    static const fmt_dbg log("AutoTransport");
    return log;
}

// Reads a decimal integer at the front of the text as scanf would (blanks,
// a sign, digits; anything may follow), but a value outside [low, high] is
// no number rather than undefined.
bool leading_integer(const std::string &text, int64_t low, int64_t high, int64_t &out)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
        return false;
    // Accumulated as a negative number so that the lowest value fits.
    int64_t value = 0;
    const int64_t floor = std::numeric_limits<int64_t>::min();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // Tests before multiplying, since signed overflow is undefined. The last value that passes
        // is -922337203685477580 followed by digit 8, which gives exactly the int64 minimum; with
        // digit 9 the limit becomes -922337203685477579 and the same value is refused.
        if (value < (floor + digit) / 10)
            return false;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The minimum has no positive counterpart, so "9223372036854775808" without a minus sign
        // is refused before the negation could overflow.
        if (value == floor)
            return false;
        value = -value;
    }
    if (value < low || value > high)
        return false;
    out = value;
    return true;
}

std::string lower(std::string text)
{
    // Only ASCII letters change, whatever the locale; other bytes pass through.
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return text;
}

// Drops empty pieces, so a run of separators counts as one and an empty text gives an empty list.
// The last piece sets end to the text's size, which puts start one past it and ends the loop.
std::vector<std::string> split_at(const std::string &text, const char *separators)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of(separators, start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

const char *saved_ip_key = "AutoTransport/Last public IP/";

} // namespace

bool extract_lb_server(int &number, std::string &host)
{
    if (host.size() < 4 || host[0] != '-')
        return false;
    // The search starts at 1 so that the leading dash cannot serve as the end mark. For
    // "-12-.host" end is 3, the number is read from "12", and erasing 5 characters leaves "host".
    const size_t end = host.find("-.", 1);
    if (end == std::string::npos)
        return false;
    int64_t value = 0;
    if (!leading_integer(host.substr(1, end - 1), std::numeric_limits<int32_t>::min(),
                         std::numeric_limits<int32_t>::max(), value))
        return false;
    number = static_cast<int>(value);
    host.erase(0, end + 2);
    return true;
}

void set_lb_server(int number, std::string &host)
{
    int old = 0;
    // Stacked prefixes such as "-1-.-2-.host" come off one per round. Each success shortens the
    // text by at least four characters, so the loop ends.
    while (extract_lb_server(old, host)) {
    }
    host = "-" + std::to_string(number) + "-." + host;
}

std::string lb_string(destination target)
{
    // The pair was passed by value, so the prefix goes onto a copy and the caller's host text
    // keeps its form.
    if (target.second != lb_none)
        set_lb_server(target.second, target.first);
    return target.first;
}

bool parse_additional(int64_t &number, std::string &text, std::string &record)
{
    const size_t slash = record.find('/');
    const size_t colon = record.find(':');
    // A colon behind the first slash belongs to the rest, not to this record. "7:abc/rest" gives 7
    // and "abc" and leaves "rest"; the text between colon and slash may be empty.
    if (slash == std::string::npos || colon == std::string::npos || colon >= slash)
        return false;
    int64_t value = 0;
    if (!leading_integer(record.substr(0, colon), std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max(), value))
        return false;
    number = value;
    text = record.substr(colon + 1, slash - colon - 1);
    record.erase(0, slash + 1);
    return true;
}

void save_additional(const std::string &, std::string &additional)
{
    int64_t number = 0;
    std::string text;
    parse_additional(number, text, additional);
}

std::vector<std::string> get_additional(const std::string &text)
{
    return split_at(text, "\n\r;, ");
}

bool set_target(destination &target, const std::string &original, const std::string &host,
                const set_target_opts *opts)
{
    std::string text = host;
    int lb = 0;
    // The number stays with the pair even when the host text is replaced further down.
    if (!extract_lb_server(lb, text))
        lb = lb_none;
    if (original.rfind("geo*.", 0) == 0 && ip_address::is_ipv4(text)) {
        std::string dashed = ip_address::cleanup(text, true);
        for (char &c : dashed)
            if (c == '.')
                c = '-';
        target = destination("qellight-" + dashed + ".randip" + original.substr(4), lb);
        at_log().fmt_verbose("destination address was set to [%1%] (DNS load balancer mode)", lb_string(target));
        return true;
    }
    // A server text that is not an IP address is ignored, and the host is expanded as if none had
    // been given.
    if (opts && opts->server && ip_address::is_ip(*opts->server))
        text = *opts->server;
    else
        text = expand_star(text, original);
    // Compared after expansion. A star brings in fresh random letters, so a host with one normally
    // counts as changed even when the same text comes in again.
    if (text == target.first && lb == target.second)
        return false;
    target = destination(text, lb);
    at_log().fmt_verbose("destination address was set to [%1%]", lb_string(target));
    return true;
}

std::string get_server_from_serverfield(const std::string &serverfield, bool alternate)
{
    // Runs of blanks count once. With words "a b c d" the alternate is "d" and the usual choice
    // "c"; with "a b c" both give "c", and with "a b" both give "b". A single word gives an empty
    // result, on which set_target_serverfield leaves the target alone.
    const std::vector<std::string> words = split_at(serverfield, " \t");
    if (alternate && words.size() > 3)
        return words[3];
    if (words.size() >= 3)
        return words[2];
    if (words.size() == 2)
        return words[1];
    return std::string();
}

std::string get_server_from_serverfield(const xstd::http &message, bool alternate)
{
    return get_server_from_serverfield(message.get_field("Server"), alternate);
}

bool set_target_serverfield(destination &target, const std::string &original, const std::string &serverfield,
                            const set_target_serverfield_opts *opts)
{
    const std::string server = get_server_from_serverfield(serverfield, opts && opts->alternate);
    if (server.empty())
        return false;
    return set_target(target, original, server, opts ? &opts->target : nullptr);
}

bool set_target(destination &target, const std::string &original, const xstd::http &message,
                const set_target_serverfield_opts *opts)
{
    return set_target_serverfield(target, original, message.get_field("Server"), opts);
}

std::string expand_star(const std::string &templ, const std::string &original, uint32_t (*random)())
{
    if (!random)
        random = &mirn::rand;
    auto letter = [&] { return char('a' + random() % 26); };
    // One letter from 'a' to 'p' for each half byte, high half first: 192 is 0xC0 and becomes
    // "ma".
    auto letters = [](std::string &out, const unsigned char *bytes, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            out += char('a' + (bytes[i] >> 4));
            out += char('a' + (bytes[i] & 15));
        }
    };
    // The store is read at the first star at most once, so a template without stars costs no
    // lookup and all stars share one address.
    bool looked = false;
    std::string saved;
    std::string out;
    for (char c : templ) {
        if (c != '*') {
            out += c;
            continue;
        }
        if (!looked && !original.empty())
            saved = my_saved_ip(original);
        looked = true;
        if (ip_address::is_ipv4(saved)) {
            unsigned char raw[4];
            ip_address::ipv4_to_raw(raw, saved);
            out += "myip";
            letters(out, raw, sizeof raw);
            for (int i = 0; i < 4; ++i)
                out += letter();
        } else if (ip_address::is_ipv6(saved)) {
            unsigned char raw[16];
            ip_address::ipv6_to_raw(raw, saved);
            out += "myiz";
            letters(out, raw, sizeof raw);
            for (int i = 0; i < 4; ++i)
                out += letter();
        } else {
            for (int i = 0; i < 7; ++i)
                out += letter();
        }
    }
    return out;
}

std::string boost_transport_tgt(const std::string &text)
{
    // Without a star the whole text is the group. "geo*-eu.net" gives ".net", "geo*eu" has no dot
    // and gives "eu", and "geo*" gives an empty group, which the callers must not use as a key.
    const size_t star = text.find('*');
    if (star == std::string::npos)
        return text;
    std::string rest = text.substr(star + 1);
    const size_t dot = rest.find('.');
    if (dot != std::string::npos)
        rest.erase(0, dot);
    return rest;
}

std::string my_saved_ip(const std::string &original)
{
    const std::string group = boost_transport_tgt(original);
    if (group.empty()) {
        // The key would name the folder of every saved address.
        at_log().fmt_verbose("no saved public address for [%1%]", original);
        return std::string();
    }
    return xstd::get_config_string_ex(xstd::user, saved_ip_key + group);
}

void save_my_ip(const std::string &original, const std::string &address)
{
    const std::string group = boost_transport_tgt(original);
    // Refuses the same empty group as my_saved_ip, so both build the same full key or none.
    if (group.empty() || !ip_address::is_ip(address)) {
        at_log().fmt_verbose("public address [%1%] not saved for [%2%]", address, original);
        return;
    }
    xstd::set_config_string_ex(xstd::user, saved_ip_key + group, address, xstd::file);
}

bool is_http_tunnel(const std::string &content_type)
{
    // Case is ignored but the rest must match exactly: a value with parameters after a semicolon
    // is no tunnel.
    if (lower(content_type) == "application/octet-stream")
        return true;
    at_log().fmt_verbose("not HTTP tunnel Content-Type: [%1%]", content_type);
    return false;
}

bool is_http_tunnel(const xstd::http &message)
{
    return is_http_tunnel(message.get_field("Content-Type"));
}

} // namespace mirn
