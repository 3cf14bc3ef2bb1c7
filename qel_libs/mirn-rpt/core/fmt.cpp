#include "fmt.h"

#include <sstream>

namespace mirn {

fmt::fmt(const std::string &templ)
{
    enum { text, after_percent, number } state = text;
    std::string literal;
    std::string digits;
    for (char c : templ) {
        const bool digit = c >= '0' && c <= '9';
        switch (state) {
        case text:
            if (c == '%')
                state = after_percent;
            else
                literal += c;
            break;
        case after_percent:
            if (c == '%') {
                literal += '%';
                state = text;
            } else if (digit) {
                digits = c;
                state = number;
            } else {
                literal += '%';
                literal += c;
                state = text;
            }
            break;
        case number:
            if (digit) {
                digits += c;
            } else if (c == '%') {
                m_segments.push_back(std::move(literal));
                literal.clear();
                int n = 0;
                for (char d : digits) {
                    // Numbers too long for an int name no argument.
                    if (n > 100000000) {
                        n = -1;
                        break;
                    }
                    n = n * 10 + (d - '0');
                }
                m_placeholders[n].push_back(m_segments.size());
                m_segments.emplace_back();
                digits.clear();
                state = text;
            } else {
                literal += '%';
                literal += digits;
                literal += c;
                digits.clear();
                state = text;
            }
            break;
        }
    }
    if (state == after_percent)
        literal += '%';
    else if (state == number)
        literal += '%' + digits;
    m_segments.push_back(std::move(literal));
}

fmt &fmt::add(const std::string &value)
{
    ++m_count;
    auto it = m_placeholders.find(m_count);
    if (it != m_placeholders.end())
        for (std::size_t index : it->second)
            m_segments[index] = value;
    return *this;
}

std::string fmt::str() const
{
    std::string result;
    for (const auto &s : m_segments)
        result += s;
    return result;
}

fmt &fmt::operator%(const char *const &value)
{
    return add(value ? value : "(null)");
}

template <class V>
static std::string print(const V &value, char fill, unsigned char width)
{
    std::ostringstream out;
    if (fill)
        out.fill(fill);
    if (width)
        out.width(width);
    out << value;
    return out.str();
}

fmt &fmt::add_value(long long value, char fill, unsigned char width) { return add(print(value, fill, width)); }
fmt &fmt::add_value(unsigned long long value, char fill, unsigned char width) { return add(print(value, fill, width)); }
fmt &fmt::add_value(double value, char fill, unsigned char width) { return add(print(value, fill, width)); }
fmt &fmt::add_value(const void *value, char fill, unsigned char width) { return add(print(value, fill, width)); }
fmt &fmt::add_value(const char *value, char fill, unsigned char width)
{
    return add(print(value ? value : "(null)", fill, width));
}
fmt &fmt::add_value(const std::string &value, char fill, unsigned char width) { return add(print(value, fill, width)); }

std::string fmt_dbg_obj::tag(const std::string &prefix, const char *name, int number)
{
    std::string result = prefix + (name ? name : "") + "." + std::to_string(number) + " ";
    if (!prefix.empty())
        result[prefix.size() - 1] = '.';
    return result;
}

} // namespace mirn
