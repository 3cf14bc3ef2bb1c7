#pragma once
// How a connect option may appear in a log line or a status text: the
// three proxy options that carry an address, a user or a password are
// shown as "... NA ...", every other option as its value. Anything that
// logs connect options goes through here, so a new protected key needs one
// change.
#include <map>
#include <string>

namespace mirn {

inline bool is_protected_connect_option(const std::string &key)
{
    return key == "http_proxy" || key == "http_proxy_password" || key == "http_proxy_user";
}

inline std::string shown_connect_option(const std::string &key, const std::string &value)
{
    return is_protected_connect_option(key) ? std::string("... NA ...") : value;
}

// A whole option or information map as it may be recorded or shown (the
// information map of a new relay connection carries the proxy password).
inline std::map<std::string, std::string> shown_connect_options(const std::map<std::string, std::string> &options)
{
    std::map<std::string, std::string> out;
    for (const auto &[key, value] : options)
        out[key] = shown_connect_option(key, value);
    return out;
}

} // namespace mirn
