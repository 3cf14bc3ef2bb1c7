#include "proxies.h"

#include <mirn-rpt/core/system_root.h>

#include <cstdlib>
#include <fstream>

namespace platform {

namespace {

std::string trim(const std::string &s)
{
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

proxy_value make_value(const std::string &v)
{
    proxy_value out;
    if (!v.empty() && v.size() < 18 && v.find_first_not_of("0123456789") == std::string::npos)
        out.number = std::stoll(v);
    else
        out.text = v;
    return out;
}

// "scheme://user:pass@host:port/..." or "host:port": host and port only.
bool parse_env_proxy(const char *value, std::string &host, long long &port)
{
    if (!value || !*value)
        return false;
    std::string s = value;
    const auto scheme = s.find("://");
    if (scheme != std::string::npos)
        s = s.substr(scheme + 3);
    s = s.substr(0, s.find_first_of("/?#"));
    const auto at = s.rfind('@');
    if (at != std::string::npos)
        s = s.substr(at + 1);
    port = -1;
    std::string h = s;
    if (!s.empty() && s[0] == '[') {
        const auto close = s.find(']');
        if (close == std::string::npos)
            return false;
        h = s.substr(1, close - 1);
        if (close + 1 < s.size() && s[close + 1] == ':')
            s = s.substr(close + 2), port = -2;
    } else {
        const auto colon = s.rfind(':');
        if (colon != std::string::npos) {
            h = s.substr(0, colon);
            s = s.substr(colon + 1);
            port = -2;
        }
    }
    if (port == -2) {
        if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
            port = -1;
        else
            port = std::stoll(s);
    }
    host = h;
    return !host.empty();
}

void add_env(std::map<std::string, proxy_value> &d, const char *name, const std::string &prefix)
{
    std::string host;
    long long port = -1;
    const char *value = std::getenv(name);
    if (!parse_env_proxy(value, host, port))
        return;
    d[prefix + "Enable"].number = 1;
    d[prefix + "Proxy"].text = host;
    if (port >= 0)
        d[prefix + "Port"].number = port;
}

} // namespace

std::string proxies_path()
{
    return mirn::system_path("/Library/Preferences/SystemConfiguration/proxies");
}

bool copy_proxies(std::map<std::string, proxy_value> &dictionary)
{
    dictionary.clear();
    std::ifstream in(proxies_path());
    if (in) {
        std::string line;
        while (std::getline(in, line)) {
            const std::string t = trim(line);
            if (t.empty() || t[0] == '#')
                continue;
            const auto eq = t.find('=');
            if (eq == std::string::npos)
                continue;
            const std::string key = trim(t.substr(0, eq));
            if (!key.empty())
                dictionary[key] = make_value(trim(t.substr(eq + 1)));
        }
        return true;
    }
    add_env(dictionary, "http_proxy", "HTTP");
    add_env(dictionary, "https_proxy", "HTTPS");
    return !dictionary.empty();
}

} // namespace platform
