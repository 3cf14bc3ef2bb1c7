#pragma once
// xstd::format: the "$n$" placeholder formatter of the xstd layer, and
// xstd::exception_gen::thr, which throws a mirn::exception whose text is a
// place path, ":" and a message. Formatting never fails: a placeholder with
// no argument writes nothing.
#include <map>
#include <sstream>
#include <string>

namespace xstd {

class format {
public:
    explicit format(const std::string &pattern) : m_pattern(pattern) {}
    // Replaces the pattern and restarts numbering at 1; arguments stay.
    void init(const std::string &pattern)
    {
        m_pattern = pattern;
        m_next = 1;
    }
    // Stores `value` as the argument of the current next number.
    format &add(const std::string &value)
    {
        m_args[m_next++] = value;
        return *this;
    }
    template <class T>
    format &operator%(const T &value)
    {
        std::ostringstream s;
        s << value;
        return add(s.str());
    }
    // The flag has no effect.
    std::string get(bool flag = false) const;

private:
    std::string m_pattern;
    int m_next = 1;
    std::map<int, std::string> m_args;
};

struct exception_gen {
    [[noreturn]] static void thr(const std::string &place, const std::string &message);
    // The message is a format whose "$1$" takes `argument`.
    [[noreturn]] static void thr(const std::string &place, const std::string &message, const std::string &argument);
};

} // namespace xstd
