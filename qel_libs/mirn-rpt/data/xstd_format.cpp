#include "xstd_format.h"

#include <cctype>

#include <mirn-rpt/core/exception.h>

namespace xstd {

std::string format::get(bool) const
{
    std::string out;
    size_t i = 0;
    while (i < m_pattern.size()) {
        char c = m_pattern[i];
        if (c != '$') {
            out += c;
            ++i;
            continue;
        }
        size_t close = m_pattern.find('$', i + 1);
        if (close == std::string::npos)
            break; // an unclosed placeholder ends the output
        if (close == i + 1) {
            out += '$';
        } else {
            int number = 0;
            bool digits = false;
            for (size_t k = i + 1; k < close && std::isdigit(static_cast<unsigned char>(m_pattern[k])); ++k) {
                number = number * 10 + (m_pattern[k] - '0');
                digits = true;
                if (number > 1000000)
                    break;
            }
            if (digits) {
                auto it = m_args.find(number);
                if (it != m_args.end())
                    out += it->second;
            }
        }
        i = close + 1;
    }
    return out;
}

void exception_gen::thr(const std::string &place, const std::string &message)
{
    throw mirn::exception(place + ":" + format(message).get());
}

void exception_gen::thr(const std::string &place, const std::string &message, const std::string &argument)
{
    throw mirn::exception(place + ":" + format(message).add(argument).get());
}

} // namespace xstd
