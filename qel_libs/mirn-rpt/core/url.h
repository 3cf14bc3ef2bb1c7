#pragma once
// mirn::url: a parsed URL (scheme "://" host [":" port] path "?" query
// "#" fragment, IPv6 hosts in brackets) and its written forms: the whole
// URL, the target of an HTTP request line and the value of a Host header.
//
// Parsing never throws: malformed parts land in other fields or are dropped.
// The record is a plain value; one thread at a time.
#include <cstdint>
#include <map>
#include <string>

#include <mirn-rpt/core/strings.h>

namespace mirn {

struct url {
    std::string protocol; // sanitised scheme without "://"; empty without one
    std::string host;     // decoded, no brackets
    uint32_t port = 0;    // 0: none given
    std::string path;     // decoded
    std::map<std::string, std::string> params;
    std::string fragment; // decoded

    url() = default;
    explicit url(std::string text);
    url(const url &) = default;
    url &operator=(const url &) = default;
    url(url &&) = default;
    url &operator=(url &&other);

    bool relative() const;
    // The given port, else 80, 443 or 21 for http, https and ftp; 0 otherwise.
    uint32_t resolve_port() const;
    std::string get_http_path(urlencode_mode mode) const;
    // Throws mirn::exception "get_http_host" when the host holds a control
    // byte or a space: such a host would split or bend the request's header.
    std::string get_http_host() const;
    std::string as_string(urlencode_mode mode) const;

    static std::string sanitize_protocol(const std::string &scheme);
    static std::string escape_host(const std::string &host);
};

} // namespace mirn
