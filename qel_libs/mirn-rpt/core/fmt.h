#pragma once
// mirn::fmt: the message formatter of the remote-access half, with numbered
// placeholders ("%1%", "%2%", ...; "%%" prints "%"). Every template parses;
// odd percent signs stay text. The template is parsed once, each argument
// only fills the prepared slots.
//
// Also the numbered debug tags that objects put in front of their log lines
// (fmt_dbg_obj::tag, fmt_dbg_class_seq<T>).
#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace mirn {

class fmt {
public:
    explicit fmt(const std::string &templ);

    // The next argument (number count + 1) fills every slot of its number;
    // numbers without a placeholder are ignored.
    fmt &add(const std::string &value);
    std::string str() const;

    // value printed as a default std::ostringstream prints it, with the fill
    // character and field width when not 0.
    template <class T>
    fmt &_add_arg(const T &value, char fill = 0, unsigned char width = 0)
    {
        using V = std::remove_cv_t<std::decay_t<T>>;
        if constexpr (std::is_same_v<V, bool>)
            return add_value(static_cast<long long>(value ? 1 : 0), fill, width);
        else if constexpr (std::is_enum_v<V>)
            return _add_arg(static_cast<std::underlying_type_t<V>>(value), fill, width);
        else if constexpr (std::is_same_v<V, char *> || std::is_same_v<V, const char *>)
            return add_value(static_cast<const char *>(value), fill, width);
        else if constexpr (std::is_pointer_v<V>)
            return add_value(static_cast<const void *>(value), fill, width);
        else if constexpr (std::is_same_v<V, char>)
            return add_value(std::string(1, value), fill, width);
        else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>)
            return add_value(static_cast<long long>(value), fill, width);
        else if constexpr (std::is_integral_v<V>)
            return add_value(static_cast<unsigned long long>(value), fill, width);
        else if constexpr (std::is_floating_point_v<V>)
            return add_value(static_cast<double>(value), fill, width);
        else
            return add_value(std::string(value), fill, width);
    }

    // A null text is printed as "(null)".
    fmt &operator%(const char *const &value);
    template <class T>
    fmt &operator%(const T &value)
    {
        return _add_arg(value, 0, 0);
    }

private:
    fmt &add_value(long long value, char fill, unsigned char width);
    fmt &add_value(unsigned long long value, char fill, unsigned char width);
    fmt &add_value(double value, char fill, unsigned char width);
    fmt &add_value(const void *value, char fill, unsigned char width);
    fmt &add_value(const char *value, char fill, unsigned char width);
    fmt &add_value(const std::string &value, char fill, unsigned char width);

    std::vector<std::string> m_segments;
    std::map<int, std::vector<std::size_t>> m_placeholders;
    int m_count = 0;
};

// Formats a template with its arguments in one call.
template <class... Args>
std::string format(const std::string &templ, const Args &...args)
{
    fmt f(templ);
    (f._add_arg(args, 0, 0), ...);
    return f.str();
}

struct fmt_dbg_obj {
    // prefix + name + "." + number + " ", with the prefix's last character
    // (normally its trailing blank) turned into ".": "QEL.0 " + "MUXV" + 3
    // gives "QEL.0.MUXV.3 ".
    static std::string tag(const std::string &prefix, const char *name, int number);
};

// The tag name of a class whose objects carry numbered tags; each such class
// specialises it ("AT", "SC", "MUXV", ...).
template <class T>
const char *fmt_dbg_class_name();

// Numbered debug tag of one object of class T: objects get 0, 1, 2, ... in
// creation order, counted per class across all threads.
template <class T>
class fmt_dbg_class_seq {
public:
    explicit fmt_dbg_class_seq(const std::string &prefix = std::string())
        : m_tag(fmt_dbg_obj::tag(prefix, fmt_dbg_class_name<T>(), g_id.fetch_add(1)))
    {}
    const std::string &tag() const { return m_tag; }

    static inline std::atomic<int32_t> g_id{0};

private:
    std::string m_tag;
};

} // namespace mirn
