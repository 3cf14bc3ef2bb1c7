#pragma once
// Small helpers that many of the library's tests use: the message of an
// error a call throws, lines counted in a log, files read whole, test bytes
// and hex text, a TCP connection to a loopback port.
#include <mirn-rpt/core/exception.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace mirn_test {

// The message of the mirn::exception that f throws; "no error" when it
// throws none.
inline std::string what_of(const std::function<void()> &f)
{
    try {
        f();
    } catch (const mirn::exception &e) {
        return e.what();
    }
    return "no error";
}

// How many times `what` was logged: the library's log writes a line that
// repeats the one before it as "<time> -          N - " (N repeats so far),
// so two threads logging the same words in a row show them once.
inline size_t count_logged(const std::string &text, const std::string &what)
{
    size_t n = 0;
    bool last_matched = false;
    unsigned long repeats = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const size_t dash = line.find(" - ");
        char *end = nullptr;
        const unsigned long counter =
            dash == std::string::npos ? 0 : std::strtoul(line.c_str() + dash + 3, &end, 10);
        if (counter > 0 && dash == line.find(' ') && std::string(end) == " - ") {
            if (last_matched && counter > repeats)
                n += counter - repeats;
            repeats = std::max(repeats, counter);
            continue;
        }
        repeats = 0;
        last_matched = false;
        for (size_t at = line.find(what); at != std::string::npos; at = line.find(what, at + 1)) {
            ++n;
            last_matched = true;
        }
    }
    return n;
}

// The whole file, byte for byte; "" when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether anything (a dangling link too) is at the path.
inline bool exists(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// n bytes of a fixed pattern that does not repeat within 251 bytes; a
// different seed shifts it.
inline std::string pattern(size_t n, int seed = 0)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed) % 251);
    return s;
}

// The bytes that text writes as hex digit pairs ("0a1b...").
inline std::string unhex(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += char(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

// A blocking TCP connection to 127.0.0.1:port; -1 when refused.
inline int dial_loopback(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace mirn_test
