#pragma once
// The system's web-proxy settings (the dynamic store's proxy dictionary).
//
// Backed by a fixture file, <system root>/Library/Preferences/
// SystemConfiguration/proxies: one "Key = value" per line, blank lines and
// lines starting with "#" ignored. Values made only of decimal digits are
// numbers, anything else is a string. Without the file the environment's
// http_proxy and https_proxy stand in (host and port only; a user or
// password in the URL is dropped, never kept). Any thread may call.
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

} // namespace platform
