#include "ip_match.h"

#include "exception.h"
#include "ip_address.h"
#include "library_flags.h"
#include "strings.h"

#include <cctype>
#include <cstring>

namespace mirn {
namespace {

std::string lower(std::string text)
{
    for (char &c : text)
        c = (char)std::tolower((unsigned char)c);
    return text;
}

std::string trimmed(std::string text)
{
    trim(&text);
    return text;
}

// The canonical text of a numeric address; throws for anything else.
std::string clean(const std::string &text, bool mapped)
{
    return ip_address::cleanup(trimmed(text), mapped);
}

class match_any : public i_ip_match {
public:
    explicit match_any(const std::string &pattern)
    {
        if (lower(trimmed(pattern)) != "any")
            throw exception::function("match_any");
    }
    bool match(const std::string &) const override { return true; }
    std::string as_string() const override { return "any"; }
};

const char *const class_names[] = {"class_localhost", "class_linklocal", "class_private", "class_intranet"};

class match_class : public i_ip_match {
public:
    explicit match_class(const std::string &pattern)
    {
        std::string name = lower(pattern);
        for (int i = 0; i < 4; ++i)
            if (name == class_names[i]) {
                m_type = i;
                return;
            }
        throw exception::function("match_class");
    }
    bool match(const std::string &address) const override
    {
        try {
            return ip_address::is_network(clean(address, false), ip_address::network_type(m_type));
        } catch (...) {
            return false;
        }
    }
    std::string as_string() const override { return class_names[m_type]; }

private:
    int32_t m_type = 0;
};

class match_exact : public i_ip_match {
public:
    explicit match_exact(const std::string &pattern) : m_address(clean(pattern, true)) {}
    bool match(const std::string &address) const override
    {
        try {
            return ip_address::is_equal(m_address, clean(address, false), true);
        } catch (...) {
            return false;
        }
    }
    std::string as_string() const override { return m_address; }

private:
    std::string m_address;
};

class match_range : public i_ip_match {
public:
    explicit match_range(const std::string &pattern)
    {
        size_t dash = pattern.find('-');
        if (dash == std::string::npos)
            throw exception::function("match_range");
        m_first = clean(pattern.substr(0, dash), true);
        m_last = clean(pattern.substr(dash + 1), true);
        if (!mirn_rpt_flag_2017_10_18_enable_range_ip_matcher())
            throw exception::function("match_range");
    }
    bool match(const std::string &address) const override
    {
        try {
            return ip_address::in_range(clean(address, false), m_first, m_last, true);
        } catch (...) {
            return false;
        }
    }
    std::string as_string() const override { return m_first + "-" + m_last; }

private:
    std::string m_first;
    std::string m_last;
};

bool all_digits(const std::string &text)
{
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

class match_smask : public i_ip_match {
public:
    explicit match_smask(const std::string &pattern)
    {
        size_t slash = pattern.find('/');
        if (slash == std::string::npos)
            throw exception::function("match_smask");
        std::string part = pattern.substr(0, slash);
        std::string mapped = clean(part, true);
        std::string plain = clean(part, false);
        std::string prefix = trimmed(pattern.substr(slash + 1));
        if (prefix.empty() || !all_digits(prefix))
            throw exception::function("match_smask");
        size_t first = prefix.find_first_not_of('0');
        if (first != std::string::npos && prefix.size() - first > 3)
            throw exception::function("match_smask");
        int bits = std::atoi(prefix.c_str());
        if (bits > 128)
            throw exception::function("match_smask");
        bool v4 = ip_address::is_ipv4(mapped);
        std::string address = mapped;
        if (v4 && ip_address::is_ipv6(plain)) {
            if (bits < 96) {
                v4 = false;
                address = plain;
            } else {
                bits -= 96;
            }
        } else if (v4 && bits > 32) {
            throw exception::function("match_smask");
        }
        if (v4) {
            unsigned char raw[4];
            ip_address::ipv4_to_raw(raw, address);
            ip_address::ipv4_apply_bits_raw(raw, bits);
            m_address = ip_address::ipv4_from_raw(raw);
        } else {
            unsigned char raw[16];
            ip_address::ipv6_to_raw(raw, address);
            ip_address::ipv6_apply_bits_raw(raw, bits);
            m_address = ip_address::ipv6_from_raw(raw);
        }
        m_bits = bits;
    }
    bool match(const std::string &address) const override
    {
        try {
            return ip_address::match_net(clean(address, false), m_address, m_bits, true);
        } catch (...) {
            return false;
        }
    }
    std::string as_string() const override { return m_address + "/" + std::to_string(m_bits); }

private:
    std::string m_address;
    int32_t m_bits = 0;
};

class match_mask_ipv4 : public i_ip_match {
public:
    explicit match_mask_ipv4(const std::string &pattern)
    {
        size_t slash = pattern.find('/');
        if (slash == std::string::npos)
            throw exception::function("match_mask_ipv4");
        std::string mask = trimmed(pattern.substr(slash + 1));
        // Digits alone are a prefix length, not a mask.
        if (all_digits(mask))
            throw exception::function("match_mask_ipv4");
        ip_address::ipv4_to_raw(m_network, clean(pattern.substr(0, slash), false));
        ip_address::ipv4_to_raw(m_mask, clean(mask, false));
        ip_address::ipv4_apply_mask_raw(m_network, m_mask);
    }
    bool match(const std::string &address) const override
    {
        try {
            unsigned char raw[4];
            ip_address::ipv4_to_raw(raw, clean(address, true));
            return ip_address::match_ipv4_net_raw(raw, m_network, m_mask);
        } catch (...) {
            return false;
        }
    }
    std::string as_string() const override
    {
        return ip_address::ipv4_from_raw(m_network) + "/" + ip_address::ipv4_from_raw(m_mask);
    }

private:
    unsigned char m_network[4] = {};
    unsigned char m_mask[4] = {};
};

// Patterns that a matcher plainly cannot take are passed over without the
// cost of an exception; the constructors still check everything.
bool could_be_any(const std::string &p)
{
    return trimmed(p).size() == 3;
}
bool could_be_class(const std::string &p)
{
    return p.size() >= 13 && p.size() <= 15 && (p[0] == 'c' || p[0] == 'C');
}
bool has_dash(const std::string &p)
{
    return p.find('-') != std::string::npos;
}
// A prefix length after the "/" is digits alone; a mask is anything else.
bool prefix_shape(const std::string &p)
{
    size_t slash = p.find('/');
    if (slash == std::string::npos)
        return false;
    std::string prefix = trimmed(p.substr(slash + 1));
    return !prefix.empty() && all_digits(prefix);
}
bool mask_shape(const std::string &p)
{
    size_t slash = p.find('/');
    return slash != std::string::npos && !all_digits(trimmed(p.substr(slash + 1)));
}
bool always(const std::string &)
{
    return true;
}

template <class T, bool (*Could)(const std::string &)>
i_ip_match *make(const std::string &pattern)
{
    return Could(pattern) ? new T(pattern) : nullptr;
}

} // namespace

refc_obj<i_ip_match> parse_ip_match(const std::string &pattern)
{
    using maker = i_ip_match *(*)(const std::string &);
    static const maker any = make<match_any, could_be_any>, cls = make<match_class, could_be_class>,
                       exact = make<match_exact, always>, range = make<match_range, has_dash>,
                       smask = make<match_smask, prefix_shape>, mask = make<match_mask_ipv4, mask_shape>;
    static const maker newer[] = {any, cls, range, smask, mask, exact};
    static const maker older[] = {any, cls, exact, range, smask, mask};
    const maker *order = mirn_rpt_flag_2017_10_23_fix_parser_order() ? newer : older;
    for (int i = 0; i < 6; ++i) {
        try {
            if (i_ip_match *m = order[i](pattern))
                return refc_obj<i_ip_match>(m);
        } catch (...) {
        }
    }
    throw exception::function("parse_ip_match");
}

} // namespace mirn
