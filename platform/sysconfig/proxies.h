#pragma once
// The system's web-proxy settings (the dynamic store's proxy dictionary).
//
// Backed by a fixture file, <system root>/Library/Preferences/
// SystemConfiguration/proxies: one "Key = value" per line, blank lines and
// lines starting with "#" ignored. Values made only of decimal digits are
// numbers, anything else is a string. Without the file the environment's
// http_proxy and https_proxy stand in (host and port only; a user or
// password in the URL is dropped, never kept). Where the environment gives
// none either, on a machine without a system root, the desktop's own
// settings stand in: GNOME's org.gnome.system.proxy (mode "manual", the
// http and https hosts and ports), read with /usr/bin/gsettings; a desktop
// without it (no program, no schema) gives nothing and is logged once.
// The desktop's automatic configuration and exceptions are not read, nor
// its proxy account. Any thread may call.
#include <map>
#include <optional>
#include <string>

namespace platform {

struct proxy_value {
    std::optional<long long> number;
    std::optional<std::string> text;
};

// The proxy dictionary: HTTPEnable, HTTPProxy, HTTPPort, HTTPSEnable,
// HTTPSProxy, HTTPSPort (and any other key the file holds). False when
// there are no settings at all.
bool copy_proxies(std::map<std::string, proxy_value> &dictionary);

// Where the file is looked for.
std::string proxies_path();

// One value as gsettings prints it (GVariant text: a quoted string with
// backslash escapes, or a plain integer); false for anything else.
bool parse_gsettings_string(const std::string &printed, std::string &out);
bool parse_gsettings_int(const std::string &printed, long long &out);

} // namespace platform
