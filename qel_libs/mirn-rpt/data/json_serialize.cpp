// The text and packet forms of qeljson::element. The packet form is read by
// other processes and by the operator's side: its bytes are fixed.
#include <mirn-rpt/data/json_element.h>
#include <mirn-rpt/data/json_serialize.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/json_cells.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace qeljson {

using mirn::netbuf;

namespace {

enum packet_tag : int { tag_null = 0, tag_text = 1, tag_array = 2, tag_object = 3, tag_number = 4 };

void append_literal(netbuf &out, const std::string &text)
{
    mirn::js_string_append(out, text, true, true);
}

void append_number(netbuf &out, long long value)
{
    char digits[24];
    char *end = digits + sizeof digits;
    char *p = end;
    unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        *--p = '-';
    out.append(p, static_cast<int>(end - p));
}

void write_javascript(const element &e, netbuf &out)
{
    switch (e.kind()) {
    case element_kind::null:
        out.append("null", 4);
        return;
    case element_kind::string:
        append_literal(out, *e.string_value());
        return;
    case element_kind::netbuf:
        append_literal(out, e.netbuf_value()->to_string());
        return;
    case element_kind::array: {
        out.append('[');
        bool first = true;
        for (const element &item : *e.array_value()) {
            if (!first)
                out.append(',');
            first = false;
            write_javascript(item, out);
        }
        out.append(']');
        return;
    }
    case element_kind::object: {
        out.append('{');
        bool first = true;
        for (const auto &[name, value] : *e.object_value()) {
            if (!first)
                out.append(',');
            first = false;
            append_literal(out, name);
            out.append(':');
            write_javascript(value, out);
        }
        out.append('}');
        return;
    }
    case element_kind::number:
        append_number(out, *e.number_value());
        return;
    case element_kind::raw_javascript:
        out.append(*e.raw_javascript_value());
        return;
    case element_kind::raw_javascript_nb:
        out.append(*e.raw_javascript_nb_value());
        return;
    }
    throw mirn::exception::function("to_javascript");
}

// The UTF-8 form of one UTF-16 unit taken alone, as the lenient conversions
// give it: a high surrogate alone gives nothing, a low one its three bytes.
void append_utf16_unit(std::string &out, unsigned unit)
{
    if (unit < 0x80) {
        out += static_cast<char>(unit);
    } else if (unit < 0x800) {
        out += static_cast<char>(0xC0 | (unit >> 6));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
        return;
    } else {
        out += static_cast<char>(0xE0 | (unit >> 12));
        out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (unit & 0x3F));
    }
}

// Replaces every "\u" followed by four characters with the unit they name;
// every other backslash sequence stays as it is.
void decode_string(std::string &text)
{
    std::size_t at = text.find("\\u");
    if (at == std::string::npos)
        return;
    std::string out;
    out.reserve(text.size());
    std::size_t done = 0;
    while (at != std::string::npos && at + 6 <= text.size()) {
        out.append(text, done, at - done);
        unsigned unit = 0;
        for (std::size_t i = at + 2; i < at + 6; ++i)
            unit = unit * 16 + static_cast<unsigned>(xstd::dehex(text[i]));
        append_utf16_unit(out, unit);
        done = at + 6;
        at = text.find("\\u", done);
    }
    out.append(text, done, std::string::npos);
    text.swap(out);
}

[[noreturn]] void parse_error() { throw mirn::exception::function("parse_json"); }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One open array or object of the text being read; the payload pointer stays
// valid while the element holding it moves inside its parent.
struct open_level {
    element::array_t *items;    // the array being read, or null
    element::object_t *members; // the object being read, or null
    std::size_t first;          // where its members start in the pending list
    bool sorted;                // whether they came in ascending order without repeats
};

using pending_member = member<element>;

// The first `quote` in [p, end), or end; `escaped` tells whether a backslash
// comes before it. Eight bytes at a time: most texts are short and plain.
const char *find_quote(const char *p, const char *end, char quote, bool &escaped)
{
    static_assert(std::endian::native == std::endian::little, "the lowest flagged byte must come first");
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    const std::uint64_t quotes = ones * static_cast<unsigned char>(quote);
    const std::uint64_t backslashes = ones * static_cast<unsigned char>('\\');
    bool seen = false;
    for (; end - p >= 8; p += 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof word);
        const std::uint64_t q = word ^ quotes;
        const std::uint64_t b = word ^ backslashes;
        // The lowest flag of each is exact; flags above it may be false ones.
        const std::uint64_t at_quote = (q - ones) & ~q & highs;
        const std::uint64_t at_backslash = (b - ones) & ~b & highs;
        if (at_quote) {
            const int offset = __builtin_ctzll(at_quote);
            escaped = seen || (at_backslash && __builtin_ctzll(at_backslash) < offset);
            return p + offset / 8;
        }
        seen = seen || at_backslash;
    }
    for (; p < end && *p != quote; ++p)
        seen = seen || *p == '\\';
    escaped = seen;
    return p;
}

// Moves the members read for the innermost open object into it, in name
// order; a repeated name keeps its last value, as if each replaced the one
// before.
void close_object(const open_level &level, std::vector<pending_member> &pending)
{
    const auto first = pending.begin() + static_cast<std::ptrdiff_t>(level.first);
    auto last = pending.end();
    if (!level.sorted) {
        std::stable_sort(first, last,
                         [](const pending_member &a, const pending_member &b) { return name_less(a.first, b.first); });
        auto out = first;
        for (auto run = first; run != last;) {
            auto next = run + 1;
            while (next != last && next->first == run->first)
                ++next;
            if (out != next - 1)
                *out = std::move(*(next - 1));
            ++out;
            run = next;
        }
        last = out;
    }
    level.members->assign_sorted(first, last);
    pending.erase(first, pending.end());
}

} // namespace

// One pass, no backtracking. Scalars are read whole where they start; only
// open arrays and objects take a level on the stack. An object's members are
// gathered on one pending list shared by all levels and moved into the
// object, in one block of the right size, when it closes (or when an error
// ends the reading, so that the target holds what was read).
void element::parse_json(element &target, const char *text, std::size_t count)
{
    // Values are read into fresh null elements, so each takes its payload
    // directly, a string made at once from its bytes.
    const auto adopt = [](element &e, element_kind kind, auto *made) {
        e.m_kind = kind;
        e.m_value.data = made;
        return made;
    };
    const auto new_string = [](const char *from, const char *to) {
        void *cell = cells::allocate(sizeof(std::string));
        try {
            return ::new (cell) std::string(from, to);
        } catch (...) {
            cells::release(cell, sizeof(std::string));
            throw;
        }
    };
    // The containers' default constructors do not throw.
    const auto new_array = [] { return ::new (cells::allocate(sizeof(array_t))) array_t(); };
    const auto new_object = [] { return ::new (cells::allocate(sizeof(object_t))) object_t(); };

    target = element();
    std::vector<open_level> stack;
    std::vector<pending_member> pending;
    const char *p = text;
    const char *const end = text + count;
    element *value = &target; // the value to read next, or null inside a level

    try {
        for (;;) {
            if (value) {
                while (p < end && is_blank(*p))
                    ++p;
                if (p == end)
                    parse_error();
                const char c = *p;
                if (c == '"' || c == '\'') {
                    ++p;
                    bool escaped = false;
                    const char *close = find_quote(p, end, c, escaped);
                    // Cut off by the end, the string holds the rest undecoded.
                    std::string &s = *adopt(*value, element_kind::string, new_string(p, close));
                    if (close == end)
                        parse_error();
                    if (escaped)
                        decode_string(s);
                    p = close + 1;
                } else if (c == '[' || c == '{') {
                    if (stack.size() >= static_cast<std::size_t>(max_depth))
                        parse_error();
                    if (stack.capacity() == 0)
                        stack.reserve(16);
                    if (c == '[') {
                        stack.push_back({adopt(*value, element_kind::array, new_array()), nullptr, 0, true});
                    } else {
                        if (pending.capacity() == 0)
                            pending.reserve(32);
                        stack.push_back({nullptr, adopt(*value, element_kind::object, new_object()), pending.size(), true});
                    }
                    ++p;
                } else if (c == 'n') {
                    if (end - p < 4 || std::memcmp(p, "null", 4) != 0)
                        parse_error();
                    p += 4;
                } else if (c == '-' || (c >= '0' && c <= '9')) {
                    value->m_kind = element_kind::number;
                    value->m_value.number = 0;
                    const bool negative = c == '-';
                    if (negative)
                        ++p;
                    const char *digits = p;
                    unsigned long long magnitude = 0; // wraps without a check, as the format allows
                    while (p < end && static_cast<unsigned char>(*p - '0') < 10)
                        magnitude = magnitude * 10 + static_cast<unsigned>(*p++ - '0');
                    if (p == digits && p == end)
                        parse_error(); // a lone "-" at the end
                    if (p < end && (*p == '.' || *p == 'e' || *p == 'E'))
                        parse_error(); // integers only: a fraction is refused, not cut off
                    value->m_value.number = static_cast<long long>(negative ? 0ULL - magnitude : magnitude);
                } else {
                    parse_error();
                }
                value = nullptr;
                if (stack.empty())
                    return; // what follows the first complete value is never looked at
                continue;
            }

            if (p == end)
                parse_error();
            const char c = *p;
            open_level &level = stack.back();
            if (level.items) {
                if (c == ']') {
                    stack.pop_back();
                    ++p;
                } else if (is_blank(c) || c == ',') {
                    ++p;
                } else {
                    element::array_t &items = *level.items;
                    if (items.capacity() == 0)
                        items.reserve(4); // most arrays are short: one allocation for them
                    value = &items.emplace_back();
                    continue;
                }
            } else if (c == '}') {
                close_object(level, pending);
                stack.pop_back();
                ++p;
            } else if (is_blank(c) || c == ',') {
                ++p;
            } else if (c == '"' || c == '\'') {
                ++p;
                bool escaped = false;
                const char *close = find_quote(p, end, c, escaped);
                // A name without its colon, which follows it at once, is no member.
                if (end - close < 2 || close[1] != ':')
                    parse_error();
                // Made in place: moving a short string copies its bytes again.
                std::string &name = pending.emplace_back().first;
                name.assign(p, close);
                if (escaped)
                    decode_string(name);
                p = close + 2;
                const std::size_t count_here = pending.size() - level.first;
                if (level.sorted && count_here > 1 && !name_less(pending[pending.size() - 2].first, name))
                    level.sorted = false;
                value = &pending.back().second;
            } else {
                parse_error();
            }
            if (!value && stack.empty())
                return;
        }
    } catch (...) {
        while (!stack.empty()) {
            if (stack.back().members)
                close_object(stack.back(), pending);
            stack.pop_back();
        }
        throw;
    }
}

void element::to_javascript(netbuf &out) const { write_javascript(*this, out); }

std::string element::to_javascript() const
{
    netbuf out;
    write_javascript(*this, out);
    return out.to_string();
}

void element::push(netbuf &out) const
{
    switch (m_kind) {
    case element_kind::null:
        break;
    case element_kind::string:
        mirn_packet<std::string>::push(out, *string_value());
        mirn_packet<int>::push(out, tag_text);
        return;
    case element_kind::netbuf:
        mirn_packet<netbuf>::push(out, *netbuf_value());
        mirn_packet<int>::push(out, tag_text);
        return;
    case element_kind::array: {
        const array_t &items = *array_value();
        for (auto i = items.rbegin(); i != items.rend(); ++i)
            i->push(out);
        mirn_packet<unsigned long>::push(out, items.size());
        mirn_packet<int>::push(out, tag_array);
        return;
    }
    case element_kind::object: {
        const object_t &members = *object_value();
        for (const auto &[name, value] : members) {
            value.push(out);
            mirn_packet<std::string>::push(out, name);
        }
        mirn_packet<unsigned long>::push(out, members.size());
        mirn_packet<int>::push(out, tag_object);
        return;
    }
    case element_kind::number:
        mirn_packet<long long>::push(out, *number_value());
        mirn_packet<int>::push(out, tag_number);
        return;
    case element_kind::raw_javascript:
    case element_kind::raw_javascript_nb: {
        // The packet form has no raw kind: the value the text stands for goes instead.
        std::string text = m_kind == element_kind::raw_javascript ? *raw_javascript_value()
                                                                  : raw_javascript_nb_value()->to_string();
        element parsed;
        parse_json(parsed, text.data(), text.size());
        parsed.push(out);
        return;
    }
    default:
        throw mirn::exception::function("push");
    }
    mirn_packet<int>::push(out, tag_null);
}

void element::pop(netbuf &in, bool binary)
{
    // Every field is read from the back; one run keeps those reads from
    // walking the buffer's pieces again and again.
    const char *data = nullptr;
    int length = 0;
    in.whole(data, length);
    pop_nested(in, binary, 1);
}

void element::pop_nested(netbuf &in, bool binary, int depth)
{
    int tag = 0;
    mirn_packet<int>::pop(in, tag);
    switch (tag) {
    case tag_null:
        return;
    case tag_text: {
        netbuf bytes;
        mirn_packet<netbuf>::pop(in, bytes);
        if (binary)
            make_netbuf() = std::move(bytes);
        else
            make_string() = bytes.to_string();
        return;
    }
    case tag_array: {
        if (depth > max_depth)
            throw mirn::exception::function("pop");
        array_t &items = make_array();
        unsigned long count = 0;
        mirn_packet<unsigned long>::pop(in, count);
        // Every item takes at least its tag byte, so a count beyond the bytes
        // left fails on the way rather than being trusted up front.
        for (unsigned long i = 0; i < count; ++i)
            items.emplace_back().pop_nested(in, binary, depth + 1);
        return;
    }
    case tag_object: {
        if (depth > max_depth)
            throw mirn::exception::function("pop");
        object_t &members = make_object();
        unsigned long count = 0;
        mirn_packet<unsigned long>::pop(in, count);
        // Members come back in descending name order. For an empty object
        // they are gathered so and put in the object turned round; a name out
        // of that order, or an object that had members, takes the searching
        // path from there on (a repeated name then reads into its first value).
        std::vector<pending_member> descending;
        bool gathering = members.empty();
        const auto settle = [&] {
            if (gathering)
                members.assign_sorted(descending.rbegin(), descending.rend());
            gathering = false;
        };
        std::string name;
        try {
            for (unsigned long i = 0; i < count; ++i) {
                mirn_packet<std::string>::pop(in, name);
                if (gathering && (descending.empty() || name_less(name, descending.back().first))) {
                    pending_member &m = descending.emplace_back();
                    m.first.swap(name);
                    m.second.pop_nested(in, binary, depth + 1);
                    continue;
                }
                settle();
                members.try_emplace(name).first->second.pop_nested(in, binary, depth + 1);
            }
        } catch (...) {
            settle();
            throw;
        }
        settle();
        return;
    }
    case tag_number: {
        long long value = 0;
        mirn_packet<long long>::pop(in, value);
        make_number() = value;
        return;
    }
    default:
        throw mirn::exception::function("pop");
    }
}

// ---- dumps ------------------------------------------------------------------

namespace {

std::string literal(const std::string &text)
{
    netbuf out;
    append_literal(out, text);
    return out.to_string();
}

bool dumps_itself(const element &e)
{
    switch (e.kind()) {
    case element_kind::string:
    case element_kind::number:
    case element_kind::array:
    case element_kind::object:
        return true;
    default:
        return false;
    }
}

void dump_text(const element &e, std::size_t indent, std::string &out)
{
    switch (e.kind()) {
    case element_kind::string:
        out += literal(*e.string_value());
        return;
    case element_kind::number:
        out += std::to_string(*e.number_value());
        return;
    case element_kind::array: {
        const element::array_t &items = *e.array_value();
        out += '[';
        bool first = true;
        for (const element &item : items) {
            if (!first)
                out += ',';
            first = false;
            out += '\n';
            if (dumps_itself(item))
                out.append(indent + 4, ' ');
            dump_text(item, indent + 4, out);
        }
        if (!items.empty()) {
            out += '\n';
            out.append(indent, ' ');
        }
        out += ']';
        return;
    }
    case element_kind::object: {
        const element::object_t &members = *e.object_value();
        out += '{';
        bool first = true;
        for (const auto &[name, value] : members) {
            if (!first)
                out += ',';
            first = false;
            out += '\n';
            out.append(indent + 4, ' ');
            out += literal(name);
            out += " : ";
            dump_text(value, indent + 4, out);
        }
        if (members.empty()) {
            out += ' ';
        } else {
            out += '\n';
            out.append(indent, ' ');
        }
        out += '}';
        return;
    }
    default:
        return;
    }
}

void dump_html(const element &e, std::string &out)
{
    switch (e.kind()) {
    case element_kind::string:
        escape_html(out, *e.string_value());
        return;
    case element_kind::number:
        out += std::to_string(*e.number_value());
        return;
    case element_kind::array:
        out += "<ul>";
        for (const element &item : *e.array_value()) {
            out += "<li>";
            dump_text(item, 0, out);
            out += "</li>";
        }
        out += "</ul>";
        return;
    case element_kind::object:
        out += "<ul>";
        for (const auto &[name, value] : *e.object_value()) {
            out += "<li>";
            escape_html(out, name);
            out += " : ";
            dump_html(value, out);
            out += "</li>";
        }
        out += "</ul>";
        return;
    default:
        return;
    }
}

} // namespace

std::string dump_element(const element &e)
{
    std::string out;
    dump_text(e, 0, out);
    return out;
}

std::string dump_element_html(const element &e)
{
    std::string out;
    dump_html(e, out);
    return out;
}

} // namespace qeljson
