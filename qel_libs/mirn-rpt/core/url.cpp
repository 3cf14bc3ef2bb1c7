#include "url.h"

#include "exception.h"
#include "ip_address.h"

#include <cctype>

namespace mirn {
namespace {

bool scheme_byte(unsigned char c)
{
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
}

std::string path_with_slash(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return path;
    return "/" + path;
}

} // namespace

url::url(std::string text)
{
    if (text.size() > 2) {
        size_t sep = text.find("://");
        if (sep != std::string::npos) {
            bool ok = true;
            for (size_t i = 0; i < sep && ok; ++i)
                ok = scheme_byte((unsigned char)text[i]);
            if (ok) {
                protocol = sanitize_protocol(text.substr(0, sep));
                text.erase(0, sep + 3);
            }
        }
    }
    if (!protocol.empty()) {
        size_t end = text.find_first_of("/?#");
        std::string authority = text.substr(0, end);
        text.erase(0, end == std::string::npos ? text.size() : end);
        host = urldecode(authority, true);
        if (!host.empty() && host[0] == '[') {
            size_t close = host.find(']');
            if (close != std::string::npos) {
                if (host.size() >= close + 3 && host[close + 1] == ':')
                    port = destringify<unsigned int>(host.substr(close + 2));
                host = host.substr(1, close - 1);
                // Brackets are written only around an IPv6 address: other
                // bracketed hosts that would not read back as themselves
                // (empty, holding "[", or a ":" that would read as a port)
                // are refused, leaving no host and no port.
                if (host.empty() || host.find('[') != std::string::npos ||
                    (host.find(':') != std::string::npos && !ip_address::is_ipv6(host))) {
                    host.clear();
                    port = 0;
                }
            }
        } else {
            size_t colon = host.find(':');
            if (colon != std::string::npos) {
                port = destringify<unsigned int>(host.substr(colon + 1));
                host.erase(colon);
            }
        }
    }
    std::string query;
    cgi_parse_path_param(text, &path, &query, &fragment, protocol != "file");
    params = cgi_parse_param(query, '&', '=');
}

url &url::operator=(url &&other)
{
    protocol = std::move(other.protocol);
    host = std::move(other.host);
    port = other.port;
    path = std::move(other.path);
    params = std::move(other.params);
    fragment = std::move(other.fragment);
    return *this;
}

bool url::relative() const
{
    return protocol.empty() && host.empty() && port == 0;
}

uint32_t url::resolve_port() const
{
    if (port != 0)
        return port;
    std::string scheme = sanitize_protocol(protocol);
    if (scheme == "http")
        return 80;
    if (scheme == "https")
        return 443;
    if (scheme == "ftp")
        return 21;
    return 0;
}

std::string url::get_http_path(urlencode_mode mode) const
{
    std::string out;
    cgi_make_path_param(&out, path_with_slash(path), cgi_get_param(params, mode), fragment, true, mode);
    return out;
}

std::string url::get_http_host() const
{
    for (unsigned char c : host)
        if (c <= 0x20 || c == 0x7f)
            throw exception::function("get_http_host");
    std::string out = ip_address::is_ipv6(host) ? "[" + host + "]" : host;
    if (port != 0)
        out += ":" + std::to_string(port);
    return out;
}

std::string url::as_string(urlencode_mode mode) const
{
    std::string out;
    std::string scheme = sanitize_protocol(protocol);
    if (!scheme.empty())
        out += scheme + "://";
    if (!host.empty()) {
        out += ip_address::is_ipv6(host) ? "[" + host + "]" : escape_host(host);
        if (port != 0)
            out += ":" + std::to_string(port);
    }
    std::string query = cgi_get_param(params, mode);
    std::string formatted;
    if (!out.empty() && path.empty() && query.empty() && fragment.empty())
        return out;
    std::string p = relative() ? path : path_with_slash(path);
    cgi_make_path_param(&formatted, p, query, fragment, scheme != "file", mode);
    return out + formatted;
}

std::string url::sanitize_protocol(const std::string &scheme)
{
    std::string out(scheme.size(), '-');
    for (size_t i = 0; i < scheme.size(); ++i) {
        unsigned char c = (unsigned char)scheme[i];
        if (std::isalpha(c))
            out[i] = (char)std::tolower(c);
        else if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'))
            out[i] = (char)c;
    }
    return out;
}

std::string url::escape_host(const std::string &host)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(host.size());
    for (unsigned char c : host) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']' || c == '_' || c == '~') {
            out += (char)c;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

} // namespace mirn
