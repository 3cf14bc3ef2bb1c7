#include "anchors.h"

#include <mirn-rpt/core/system_root.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Decodes what it can; characters outside the alphabet are skipped, so a
// damaged block yields bytes that the certificate parser then refuses.
std::string decode(const std::string &text)
{
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=')
            break;
        const int v = base64_value(c);
        if (v < 0)
            continue;
        bits = (bits << 6) | unsigned(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(char((bits >> count) & 0xFF));
        }
    }
    return out;
}

} // namespace

std::string anchor_bundle_path()
{
    return mirn::system_path("/etc/ssl/certs/ca-certificates.crt");
}

int copy_anchor_certificates(std::vector<std::string> &ders)
{
    ders.clear();
    const int fd = ::open(anchor_bundle_path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno ? errno : ENOENT;
    std::string text;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int status = errno ? errno : EIO;
            ::close(fd);
            return status;
        }
        text.append(chunk, size_t(n));
    }
    ::close(fd);
    static const std::string begin = "-----BEGIN CERTIFICATE-----";
    static const std::string end = "-----END CERTIFICATE-----";
    size_t at = 0;
    for (;;) {
        const size_t b = text.find(begin, at);
        if (b == std::string::npos)
            break;
        const size_t e = text.find(end, b + begin.size());
        if (e == std::string::npos)
            break;
        ders.push_back(decode(text.substr(b + begin.size(), e - b - begin.size())));
        at = e + end.size();
    }
    return 0;
}

} // namespace platform
