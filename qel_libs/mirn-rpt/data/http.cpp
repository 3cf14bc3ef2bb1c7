#include "http.h"

#include "xstd_format.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/strings.h>

#include <atomic>
#include <cstring>
#include <strings.h>

namespace xstd {
namespace {

bool same_name(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string trim_spaces(const std::string &text)
{
    size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

std::atomic<const std::map<int, std::string> *> status_texts{nullptr};

} // namespace

void http::fail()
{
    state = -1;
    m_line.clear();
    exception_gen::thr("/xstd/http/parse", "HTTP header parse error");
}

bool http::push(const mirn::netbuf &input, mirn::netbuf &rest)
{
    if (state == -1)
        fail();
    if (state == -2) {
        rest.append(input);
        return true;
    }
    int offset = 0;
    for (mirn::netbuf::iterator it(input); it.valid(); it.next()) {
        const char *data = nullptr;
        int length = 0;
        it.get(data, length);
        const char *end = data + length;
        while (data < end) {
            const char *lf = static_cast<const char *>(std::memchr(data, '\n', size_t(end - data)));
            const char *stop = lf ? lf : end;
            size_t count = size_t(stop - data);
            if (m_line.size() + count > max_line || m_header_size + count + (lf ? 1 : 0) > max_header)
                fail();
            m_line.append(data, count);
            m_header_size += count;
            offset += int(count);
            data = stop;
            if (!lf)
                break;
            ++data;
            ++offset;
            ++m_header_size;
            line_done();
            if (state == -2) {
                rest.append(mirn::netbuf(input, offset));
                return true;
            }
        }
    }
    return false;
}

void http::line_done()
{
    std::string line;
    line.swap(m_line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (state == 0) {
        std::vector<std::string> words;
        get_tokens(&words, line, ' ');
        if (request) {
            if (words.size() != 3)
                fail();
            method = words[0];
            path = words[1];
            version = words[2];
        } else {
            if (words.size() < 2)
                fail();
            version = words[0];
            int32_t code = 0;
            for (char c : words[1]) {
                if (c < '0' || c > '9' || code > 99999999)
                    break;
                code = code * 10 + (c - '0');
            }
            status = code;
            reason.clear();
            for (size_t i = 2; i < words.size(); ++i) {
                if (i > 2)
                    reason += ' ';
                reason += words[i];
            }
        }
        state = 1;
        return;
    }
    if (line.empty()) {
        state = -2;
        return;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos)
        fail();
    fields[get_http_field_canon(line.substr(0, colon))].push_back(trim_spaces(line.substr(colon + 1)));
}

void http::pop(mirn::netbuf &out) const
{
    std::string text;
    if (request)
        text = method + " " + path + " " + version;
    else
        text = version + " " + std::to_string(status) + " " + (reason.empty() ? get_http_response_text(status) : reason);
    text += "\r\n";
    for (const auto &[name, values] : fields) {
        std::string canon = get_http_field_canon(name);
        for (const std::string &value : values)
            text += canon + ": " + value + "\r\n";
    }
    text += "\r\n";
    out.append(text);
}

std::string http::get_field(const std::string &name) const
{
    for (const auto &[key, values] : fields)
        if (!values.empty() && same_name(key, name))
            return values.front();
    return std::string();
}

void http::erase_field(const std::string &name)
{
    for (auto it = fields.begin(); it != fields.end();)
        it = same_name(it->first, name) ? fields.erase(it) : std::next(it);
}

void http::set_field(const std::string &name, const std::string &value)
{
    erase_field(name);
    fields[name].push_back(value);
}

int64_t http::content_length() const
{
    int64_t value = mirn::destringify<long long>(get_field("Content-Length"));
    if (value < 0)
        throw mirn::exception::function("content_length");
    return value;
}

std::string get_http_field_canon(std::string name)
{
    bool up = true;
    for (char &c : name) {
        if (up && c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        up = c == '-';
    }
    return name;
}

http get_http_request(const std::string &method, const std::string &path, int major, int minor)
{
    http h;
    h.method = method;
    h.path = path;
    h.version = "HTTP/" + std::to_string(major) + "." + std::to_string(minor);
    return h;
}

void http_init_error_codes()
{
    if (status_texts.load())
        return;
    static const std::map<int, std::string> table = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non-Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Request Entity Too Large"},
        {414, "Request-URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Requested Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
    };
    status_texts.store(&table);
}

std::string get_http_response_text(int code)
{
    if (const auto *table = status_texts.load()) {
        auto it = table->find(code);
        if (it != table->end())
            return it->second;
    }
    if (code >= 300 && code <= 399)
        return "Redirect";
    if (code >= 400 && code <= 599)
        return "Error";
    if (code >= 100 && code <= 299)
        return "OK";
    return std::string();
}

} // namespace xstd
