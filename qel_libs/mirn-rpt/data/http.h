#pragma once
// xstd::http: the header of one HTTP request or response, parsed
// incrementally from the bytes of a connection and written back.
//
// push() takes input as it arrives, in pieces of any size (one byte at a
// time costs the same per byte as one piece); once the empty line is seen
// it hands back the bytes behind the header (body or next message) and passes
// every later input straight through. A malformed header, a line above
// 64 KiB or a header above 64 KiB fails for good: that push and every later
// one throw "/xstd/http/parse:HTTP header parse error". Incomplete input is
// never an error. The body is never read or written here.
//
// Field names compare without regard to ASCII case; names read from the
// wire are stored in canonical form (Content-Length), names given to
// set_field as written, and every name is written out in canonical form.
// An object belongs to one connection and one thread at a time.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <mirn-rpt/core/netbuf.h>

namespace xstd {

class http {
public:
    // The bounds past which a header is refused; ordinary proxy and relay
    // headers are a few kilobytes.
    static constexpr size_t max_line = 65536;
    static constexpr size_t max_header = 65536;

    http() = default;
    http(const http &) = default;
    http &operator=(const http &) = default;
    http(http &&) = default;
    http &operator=(http &&) = default;

    // True once the header is complete; the bytes after it are appended to
    // rest.
    bool push(const mirn::netbuf &input, mirn::netbuf &rest);
    // Appends the serialised header (fields in byte-wise order of names).
    void pop(mirn::netbuf &out) const;

    std::string get_field(const std::string &name) const;
    void set_field(const std::string &name, const std::string &value);
    void erase_field(const std::string &name);
    // 0 when absent or not a number; throws mirn::exception "content_length"
    // for a negative value.
    int64_t content_length() const;

    // 0 waiting for the first line, 1 reading fields, -2 complete, -1 failed.
    int32_t state = 0;
    std::string version;
    // Set by default; the owner clears it before parsing a response.
    bool request = true;
    std::string method;
    std::string path;
    int32_t status = 0;
    std::string reason;
    std::map<std::string, std::vector<std::string>> fields;

private:
    [[noreturn]] void fail();
    void line_done();

    std::string m_line;      // the bytes of the line not yet ended
    size_t m_header_size = 0; // bytes of the header taken so far
};

std::string get_http_field_canon(std::string name);
http get_http_request(const std::string &method, const std::string &path, int major, int minor);
// Builds the status-text table once; called by the start-up.
void http_init_error_codes();
// The table's text, else "OK" for 100-299, "Redirect" for 300-399, "Error"
// for 400-599 and "" for any other code.
std::string get_http_response_text(int code);

} // namespace xstd
