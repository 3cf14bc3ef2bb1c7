#include <mirn-rpt/app/desktop_links.h>

#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/process.h>

namespace mirn {

bool verify_email(const std::string &address)
{
    const size_t at = address.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == address.size())
        return false;
    const size_t dot = address.find('.', at + 1);
    return dot != std::string::npos && dot != at + 1 && dot + 1 != address.size();
}

std::string mailto::as_string() const
{
    std::string link = "mailto:" + to;
    std::string params;
    if (!subject.empty())
        params = "subject=" + urlencode(subject, urlencode_strict, false);
    if (!body.empty())
        params += (params.empty() ? "body=" : "&body=") + urlencode(body, urlencode_strict, false);
    if (!params.empty())
        link += "?" + params;
    return link;
}

void send_email(const std::string &to, const std::string &subject, const std::string &body, const std::string &)
{
    generic_open(mailto{to, subject, body}.as_string());
}

void open_link(const std::string &link, bool) { generic_open(link); }

} // namespace mirn

std::string urlencode_join(const std::vector<std::string> &items)
{
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i)
            out += '&';
        out += urlencode(items[i], urlencode_strict, true);
    }
    return out;
}
