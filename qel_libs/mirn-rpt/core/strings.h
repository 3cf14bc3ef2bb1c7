#pragma once
// The base library's text helpers: numbers and text, splitting and joining,
// trimming and prefix tests, search and replace, lines, key=value maps,
// command lines, percent-encoding with the query-string and path helpers,
// and escaping for HTML and JavaScript.
//
// All work on the bytes of std::string (UTF-8 is decoded only by
// js_string_append), keep no state and may run on any thread. Functions that
// fill a vector or map append to it. White space means space, tab, LF and CR.
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/string_ref.h>

// What urlencode keeps: 0 letters, digits and "_"; 1 also "-", "." and "~".
enum urlencode_mode : int32_t { urlencode_strict = 0, urlencode_unreserved = 1 };

// A text accumulator that stays off the heap while it fits in N bytes.
template <size_t N>
class mini_char {
public:
    mini_char() = default;
    mini_char(const mini_char &) = delete;
    mini_char &operator=(const mini_char &) = delete;
    ~mini_char() { delete m_heap; }

    void append(char c)
    {
        if (m_heap) {
            m_heap->push_back(c);
        } else if (m_end < m_array + N) {
            *m_end++ = c;
        } else {
            m_heap = new std::string(m_array, N);
            m_heap->push_back(c);
        }
    }
    void clear()
    {
        delete m_heap;
        m_heap = nullptr;
        m_end = m_array;
    }
    bool empty() const { return m_heap ? m_heap->empty() : m_end == m_array; }
    operator std::string() const { return m_heap ? *m_heap : std::string(m_array, size_t(m_end - m_array)); }

private:
    char m_array[N];
    char *m_end = m_array;
    std::string *m_heap = nullptr;
};

namespace mirn {

template <class... T>
std::string stringify(const T &...values)
{
    std::ostringstream s;
    (s << ... << values);
    return s.str();
}

// Leading white space skipped, the longest number read, the rest ignored;
// 0 when there is no number. Never throws.
template <class T>
T destringify(const std::string &text)
{
    T value = 0;
    std::istringstream s(text);
    s >> value;
    return value;
}

int atoi(const std::string &text);
// Base 8, 10 or 16 (lower case, no prefix); any other base writes decimal.
std::string itoa(int value, int base);

// The number in `base`, padded on the left with `fill` to `width`.
template <class T>
std::string fnum(T value, int base, char fill, unsigned width)
{
    std::ostringstream s;
    if (base == 8)
        s << std::oct;
    else if (base == 16)
        s << std::hex;
    if constexpr (sizeof(T) == 1)
        s << unsigned(value);
    else
        s << value;
    std::string text = s.str();
    if (text.size() < width)
        text.insert(0, width - text.size(), fill);
    return text;
}

// An IPv4 address held most significant byte first: "a.b.c.d".
std::string addr_as_string(unsigned int address);

void js_string_append(netbuf &out, const std::string &text, bool placeholder_on_error, bool double_quotes);
unsigned int parse_cmdline(const std::string &line, std::vector<std::string> &args, bool program_first);

} // namespace mirn

namespace xstd {
template <class Container>
std::string join(const mirn::string_ref &sep, const Container &items)
{
    std::string out;
    bool first = true;
    for (const auto &item : items) {
        if (!first)
            out.append(sep.data, size_t(sep.size));
        first = false;
        out += mirn::stringify(item);
    }
    return out;
}
} // namespace xstd

void tokenize(std::vector<std::string> *out, const std::string &text, char sep);
void tokenize(std::vector<std::string> *out, const std::string &text, const std::string &seps);
void get_tokens(std::vector<std::string> *out, const std::string &text, char sep);
void get_tokens(std::vector<std::string> *out, const std::string &text, const std::string &seps);
std::vector<std::string> split_string(const std::string &text, const std::string &sep);
// Takes the next token off the front; throws mirn::exception "strtok" when
// only separators are left (and for an empty separator).
std::string strtok(std::string *text, const std::string &sep);
std::string join_ntokens(const std::string &sep, const std::vector<std::string> &tokens, unsigned long first,
                         unsigned long count);
std::string join_tokens(const std::string &sep, const std::vector<std::string> &tokens);
std::string::const_iterator find_eol(std::string::const_iterator *pos, std::string::const_iterator end);
void get_lines(const std::string &text, std::vector<std::string> &lines);

void trim(std::string *text);
bool starts_with(const std::string &text, const std::string &prefix);
bool ends_with(const std::string &text, const std::string &suffix);
bool starts_with_ignores_case(const std::string &text, const std::string &prefix);
// An empty `from` replaces nothing.
bool replace_all(std::string &text, const std::string &from, const std::string &to);
void replace_all(std::string &text, const std::vector<std::pair<std::string, std::string>> &pairs, int passes);
// Throw mirn::exception "parse_map_line" for a line without "=" or with an
// empty key; entries read before stay.
void parse_map(std::map<std::string, std::string> &map, const std::string &text);
void parse_map_line(std::map<std::string, std::string> &map, const std::string &line, unsigned long pos);
std::string join_map(const std::map<std::string, std::string> &map);

// A value from outside (a store, a file, a peer) as a log line may show
// it: in double quotes, printable ASCII as it is, every other byte (and
// '"', '\') as \xNN, at most `limit` bytes of it, followed by
// "... (N bytes)" when it was longer.
std::string log_value(const std::string &value, size_t limit = 40);

std::string escape_html(const std::string &text);
void escape_html(std::string &out, const std::string &text);
std::string urlencode(const std::string &text, urlencode_mode mode, bool plus_for_space);
std::string urldecode(const mirn::string_ref &text, bool plus_as_space);
std::string urldecode(const std::string &text, bool plus_as_space);
std::map<std::string, std::string> cgi_parse_param(std::string text, char pair_sep, char kv_sep);
std::string cgi_get_param(const std::map<std::string, std::string> &params, urlencode_mode mode);
void cgi_parse_path_param(std::string url, std::string *path, std::string *query, std::string *fragment,
                          bool collapse);
void cgi_make_path_param(std::string *out, std::string path, std::string query, std::string fragment,
                         bool collapse, urlencode_mode mode);
