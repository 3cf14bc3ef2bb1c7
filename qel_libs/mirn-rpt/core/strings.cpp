#include "strings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/xstd_text.h>

namespace {

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool unreserved(unsigned char c, urlencode_mode mode)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')
        return true;
    return mode == urlencode_unreserved && (c == '-' || c == '.' || c == '~');
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return 0;
}

void collapse_slashes(std::string &path)
{
    while (replace_all(path, "//", "/")) {
    }
}

template <class Pred>
void split_into(std::vector<std::string> *out, const std::string &text, Pred is_sep, bool keep_empty)
{
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || is_sep(text[i])) {
            if (keep_empty || i > start)
                out->push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
}

} // namespace

namespace mirn {

int atoi(const std::string &text) { return destringify<int>(text); }

std::string itoa(int value, int base)
{
    std::ostringstream s;
    if (base == 8)
        s << std::oct;
    else if (base == 16)
        s << std::hex;
    s << value;
    return s.str();
}

std::string addr_as_string(unsigned int a)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
    return text;
}

void js_string_append(netbuf &out, const std::string &text, bool placeholder_on_error, bool double_quotes)
{
    const char quote = double_quotes ? '"' : '\'';
    std::string utf16;
    try {
        utf16 = xstd::to_utf16le(text);
    } catch (...) {
        if (!placeholder_on_error)
            throw;
        const char placeholder[3] = {quote, '?', quote};
        out.append(placeholder, 3);
        return;
    }
    out.append(quote);
    size_t units = utf16.size() / 2;
    char *block = nullptr;
    int left = 0;
    for (size_t i = 0; i < units; ++i) {
        if (left < 8) {
            // Room goes in blocks sized from what is still to be written.
            if (block)
                out.erase_back(left);
            int64_t want = int64_t(units - i) * 2 * 3 / 4 + 8;
            if (want > (1 << 20))
                want = 1 << 20;
            left = int(want);
            block = out.allocate_back(left);
        }
        auto low = static_cast<unsigned char>(utf16[2 * i]);
        auto high = static_cast<unsigned char>(utf16[2 * i + 1]);
        bool escape = high != 0 || low < 32 || low > 126 || std::strchr("\"&'<>\\", low) != nullptr;
        if (escape) {
            std::snprintf(block, 7, "\\u%02x%02x", high, low);
            block += 6;
            left -= 6;
        } else {
            *block++ = char(low);
            --left;
        }
    }
    if (block)
        out.erase_back(left);
    out.append(quote);
}

unsigned int parse_cmdline(const std::string &line, std::vector<std::string> &args, bool program_first)
{
    size_t pos = 0;
    const size_t end = line.size();
    if (program_first) {
        if (!line.empty() && line[0] == '"') {
            size_t close = line.find('"', 1);
            if (close == std::string::npos)
                return 0;
            args.push_back(line.substr(1, close - 1));
            pos = close + 1;
        } else {
            while (pos < end && !is_blank(line[pos]))
                ++pos;
            args.push_back(line.substr(0, pos));
            if (pos < end)
                ++pos;
        }
    }
    while (pos < end) {
        while (pos < end && is_blank(line[pos]))
            ++pos;
        if (pos == end)
            break;
        std::string arg;
        if (line[pos] == '"') {
            ++pos;
            while (pos < end) {
                char c = line[pos++];
                if (c == '"') {
                    if (!arg.empty() && arg.back() == '\\') {
                        arg.back() = '"';
                        continue;
                    }
                    break;
                }
                arg += c;
            }
        } else {
            while (pos < end && !is_blank(line[pos]))
                arg += line[pos++];
            if (pos < end)
                ++pos;
        }
        args.push_back(std::move(arg));
    }
    return unsigned(args.size());
}

} // namespace mirn

void tokenize(std::vector<std::string> *out, const std::string &text, char sep)
{
    split_into(out, text, [sep](char c) { return c == sep; }, true);
}

void tokenize(std::vector<std::string> *out, const std::string &text, const std::string &seps)
{
    split_into(out, text, [&seps](char c) { return seps.find(c) != std::string::npos; }, true);
}

void get_tokens(std::vector<std::string> *out, const std::string &text, char sep)
{
    split_into(out, text, [sep](char c) { return c == sep; }, false);
}

void get_tokens(std::vector<std::string> *out, const std::string &text, const std::string &seps)
{
    split_into(out, text, [&seps](char c) { return seps.find(c) != std::string::npos; }, false);
}

std::vector<std::string> split_string(const std::string &text, const std::string &sep)
{
    size_t at = text.find(sep);
    if (at == std::string::npos)
        return {text};
    return {text.substr(0, at), text.substr(at + sep.size())};
}

std::string strtok(std::string *text, const std::string &sep)
{
    if (sep.empty())
        throw mirn::exception::function("strtok");
    size_t start = 0;
    while (text->compare(start, sep.size(), sep) == 0)
        start += sep.size();
    text->erase(0, start);
    if (text->empty())
        throw mirn::exception::function("strtok");
    size_t at = text->find(sep);
    std::string token;
    if (at == std::string::npos) {
        token.swap(*text);
    } else {
        token = text->substr(0, at);
        text->erase(0, at + sep.size());
    }
    return token;
}

std::string join_ntokens(const std::string &sep, const std::vector<std::string> &tokens, unsigned long first,
                         unsigned long count)
{
    std::string out;
    if (first >= tokens.size())
        return out;
    unsigned long last = tokens.size() - first < count ? tokens.size() : first + count;
    for (unsigned long i = first; i < last; ++i) {
        if (i > first)
            out += sep;
        out += tokens[i];
    }
    return out;
}

std::string join_tokens(const std::string &sep, const std::vector<std::string> &tokens)
{
    return join_ntokens(sep, tokens, 0, ~0ul);
}

std::string::const_iterator find_eol(std::string::const_iterator *pos, std::string::const_iterator end)
{
    auto it = *pos;
    while (it != end && *it != '\n' && *it != '\r')
        ++it;
    auto eol = it;
    if (it != end) {
        if (*it == '\r' && it + 1 != end && it[1] == '\n')
            it += 2;
        else
            ++it;
    }
    *pos = it;
    return eol;
}

void get_lines(const std::string &text, std::vector<std::string> &lines)
{
    auto pos = text.begin();
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0)
        pos += 3;
    while (pos != text.end()) {
        auto start = pos;
        auto eol = find_eol(&pos, text.end());
        lines.emplace_back(start, eol);
    }
}

void trim(std::string *text)
{
    size_t b = 0;
    size_t e = text->size();
    while (b < e && is_white((*text)[b]))
        ++b;
    while (e > b && is_white((*text)[e - 1]))
        --e;
    text->erase(e);
    text->erase(0, b);
}

bool starts_with(const std::string &text, const std::string &prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool ends_with(const std::string &text, const std::string &suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool starts_with_ignores_case(const std::string &text, const std::string &prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

bool replace_all(std::string &text, const std::string &from, const std::string &to)
{
    if (from.empty())
        return false;
    bool replaced = false;
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
        replaced = true;
    }
    return replaced;
}

void replace_all(std::string &text, const std::vector<std::pair<std::string, std::string>> &pairs, int passes)
{
    for (int pass = 0; pass < passes; ++pass) {
        bool any = false;
        for (const auto &[from, to] : pairs)
            any = replace_all(text, from, to) || any;
        if (!any)
            break;
    }
}

void parse_map(std::map<std::string, std::string> &map, const std::string &full)
{
    std::string text = full.substr(0, full.find('\0'));
    auto pos = text.cbegin();
    do {
        auto start = pos;
        auto eol = find_eol(&pos, text.cend());
        parse_map_line(map, std::string(start, eol), ~0ul);
    } while (pos != text.cend());
}

void parse_map_line(std::map<std::string, std::string> &map, const std::string &line, unsigned long pos)
{
    if (line.empty())
        return;
    size_t at = pos == ~0ul ? line.find('=') : size_t(pos);
    if (at == std::string::npos || at >= line.size() || line[at] != '=')
        throw mirn::exception::function("parse_map_line");
    std::string key = line.substr(0, at);
    std::string value = line.substr(at + 1);
    trim(&key);
    trim(&value);
    if (key.empty())
        throw mirn::exception::function("parse_map_line");
    map[key] = value;
}

std::string join_map(const std::map<std::string, std::string> &map)
{
    std::string out;
    for (const auto &[key, value] : map)
        out += key + "=" + value + "\n";
    return out;
}

void escape_html(std::string &out, const std::string &text)
{
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
}

std::string log_value(const std::string &value, size_t limit)
{
    static const char digits[] = "0123456789abcdef";
    std::string out = "\"";
    const size_t shown = std::min(value.size(), limit);
    for (size_t i = 0; i < shown; ++i) {
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out += char(c);
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    out += '"';
    if (shown < value.size())
        out += "... (" + std::to_string(value.size()) + " bytes)";
    return out;
}

std::string escape_html(const std::string &text)
{
    std::string out;
    escape_html(out, text);
    return out;
}

std::string urlencode(const std::string &text, urlencode_mode mode, bool plus_for_space)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c == ' ' && plus_for_space) {
            out += '+';
        } else if (unreserved(c, mode)) {
            out += ch;
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        }
    }
    return out;
}

std::string urldecode(const mirn::string_ref &text, bool plus_as_space)
{
    mini_char<1024> out;
    const char *p = text.data;
    const char *end = text.data + text.size;
    while (p < end) {
        char c = *p;
        if (c == '+' && plus_as_space) {
            out.append(' ');
            ++p;
        } else if (c == '%') {
            if (end - p < 3)
                break; // a cut escape ends the text
            out.append(char(hex_value(p[1]) * 16 + hex_value(p[2])));
            p += 3;
        } else {
            out.append(c);
            ++p;
        }
    }
    return out;
}

std::string urldecode(const std::string &text, bool plus_as_space)
{
    return urldecode(mirn::string_ref(text), plus_as_space);
}

std::map<std::string, std::string> cgi_parse_param(std::string text, char pair_sep, char kv_sep)
{
    std::map<std::string, std::string> params;
    mini_char<128> key;
    mini_char<128> value;
    bool in_value = false;
    auto finish = [&] {
        if (!key.empty())
            params[urldecode(std::string(key), true)] = urldecode(std::string(value), true);
        key.clear();
        value.clear();
        in_value = false;
    };
    for (char c : text) {
        if (c == pair_sep)
            finish();
        else if (c == kv_sep && !in_value)
            in_value = true;
        else if (in_value)
            value.append(c);
        else
            key.append(c);
    }
    finish();
    return params;
}

std::string cgi_get_param(const std::map<std::string, std::string> &params, urlencode_mode mode)
{
    std::string out;
    for (const auto &[key, value] : params) {
        if (key.empty())
            continue;
        if (!out.empty())
            out += '&';
        out += urlencode(key, mode, true) + "=" + urlencode(value, mode, true);
    }
    return out;
}

void cgi_parse_path_param(std::string url, std::string *path, std::string *query, std::string *fragment,
                          bool collapse)
{
    if (path)
        path->clear();
    if (query)
        query->clear();
    if (fragment)
        fragment->clear();
    size_t hash = url.find('#');
    if (hash != std::string::npos) {
        if (fragment)
            *fragment = urldecode(url.substr(hash + 1), false);
        url.erase(hash);
    }
    std::string decoded;
    size_t question = url.find('?');
    if (question != std::string::npos) {
        decoded = urldecode(url.substr(0, question), false);
        if (query)
            *query = url.substr(question + 1);
    } else {
        decoded = urldecode(url, false);
    }
    if (collapse)
        collapse_slashes(decoded);
    if (path)
        *path = decoded;
}

void cgi_make_path_param(std::string *out, std::string path, std::string query, std::string fragment,
                         bool collapse, urlencode_mode mode)
{
    if (!path.empty()) {
        std::string encoded = urlencode(path, mode, false);
        replace_all(encoded, "%2f", "/");
        replace_all(encoded, "%2F", "/");
        if (mode != urlencode_unreserved) {
            replace_all(encoded, "%2e", ".");
            replace_all(encoded, "%2E", ".");
            replace_all(encoded, "%2d", "-");
            replace_all(encoded, "%2D", "-");
            replace_all(encoded, "%5f", "_");
            replace_all(encoded, "%5F", "_");
        }
        if (collapse)
            collapse_slashes(encoded);
        *out = encoded;
    }
    if (!query.empty())
        *out += "?" + query;
    if (!fragment.empty())
        *out += "#" + urlencode(fragment, mode, false);
}
