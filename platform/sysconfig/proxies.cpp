#include "proxies.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/process.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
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

const char *const k_gsettings = "/usr/bin/gsettings";

void log_desktop_once(const std::string &why)
{
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true))
        mirn::fmt_dbg("proxies").fmt_verbose("no desktop proxy settings: %1%", why);
}

// One key of the desktop's proxy schema as gsettings prints it, or nothing.
std::optional<std::string> gsettings_get(const std::string &schema, const std::string &key)
{
    long long status = -1;
    std::string printed;
    try {
        mirn::process child(k_gsettings, {"get", schema, key});
        while (child.read(&mirn::process::string_reader, &printed, 2)) {
        }
        if (!child.wait(2, &status))
            status = -1;
    } catch (const mirn::exception &e) {
        log_desktop_once(e.description());
        return std::nullopt;
    }
    if (status != 0) {
        log_desktop_once("gsettings exit status " + std::to_string(status));
        return std::nullopt;
    }
    while (!printed.empty() && (printed.back() == '\n' || printed.back() == '\r'))
        printed.pop_back();
    return printed;
}

void add_desktop_side(std::map<std::string, proxy_value> &d, const std::string &schema, const std::string &prefix)
{
    const std::optional<std::string> host_text = gsettings_get(schema, "host");
    std::string host;
    if (!host_text || !parse_gsettings_string(*host_text, host) || host.empty())
        return;
    d[prefix + "Enable"].number = 1;
    d[prefix + "Proxy"].text = host;
    const std::optional<std::string> port_text = gsettings_get(schema, "port");
    long long port = 0;
    if (port_text && parse_gsettings_int(*port_text, port) && port > 0 && port < 65536)
        d[prefix + "Port"].number = port;
}

void add_desktop(std::map<std::string, proxy_value> &d)
{
    if (::access(k_gsettings, X_OK) != 0) {
        log_desktop_once(std::string("no ") + k_gsettings);
        return;
    }
    const std::optional<std::string> mode_text = gsettings_get("org.gnome.system.proxy", "mode");
    std::string mode;
    if (!mode_text || !parse_gsettings_string(*mode_text, mode) || mode != "manual")
        return;
    add_desktop_side(d, "org.gnome.system.proxy.http", "HTTP");
    add_desktop_side(d, "org.gnome.system.proxy.https", "HTTPS");
}

} // namespace

bool parse_gsettings_string(const std::string &printed, std::string &out)
{
    if (printed.size() < 2 || (printed[0] != '\'' && printed[0] != '"') || printed.back() != printed[0])
        return false;
    const char quote = printed[0];
    std::string text;
    for (size_t i = 1; i + 1 < printed.size(); ++i) {
        char c = printed[i];
        if (c == quote)
            return false; // a quote inside must be escaped
        if (c == '\\') {
            if (i + 2 >= printed.size())
                return false;
            c = printed[++i];
            // A host name has no control characters: other escapes are
            // not a proxy setting.
            if (c != '\\' && c != '\'' && c != '"')
                return false;
        }
        text += c;
    }
    out = text;
    return true;
}

bool parse_gsettings_int(const std::string &printed, long long &out)
{
    std::string digits = printed;
    // Integers of other widths are printed with their type first.
    for (const char *prefix : {"uint32 ", "int32 ", "uint16 ", "int16 ", "int64 ", "uint64 "})
        if (digits.rfind(prefix, 0) == 0)
            digits = digits.substr(std::strlen(prefix));
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoll(digits);
    return true;
}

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
    if (dictionary.empty() && mirn::system_root().empty())
        add_desktop(dictionary);
    return !dictionary.empty();
}

} // namespace platform
