#pragma once
// A scripted loopback HTTP peer for the tunnel tests: every accepted
// connection runs the script in a thread of its own, so a long GET and the
// POSTs beside it are served at once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace http_peer {

// One accepted connection.
struct conn {
    int fd = -1;
    std::string in;

    // Waits up to 10 s for more bytes; false on close or time-out.
    bool fill(int timeout_ms = 10000)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0)
            return false;
        char b[65536];
        ssize_t n;
        do
            n = ::read(fd, b, sizeof b);
        while (n < 0 && errno == EINTR);
        if (n <= 0)
            return false;
        in.append(b, size_t(n));
        return true;
    }
    // The bytes up to and including the next empty line; "" on close.
    std::string read_header()
    {
        while (in.find("\r\n\r\n") == std::string::npos)
            if (!fill())
                return "";
        const size_t end = in.find("\r\n\r\n") + 4;
        std::string h = in.substr(0, end);
        in.erase(0, end);
        return h;
    }
    // Exactly n bytes, or fewer on close.
    std::string read_exact(size_t n)
    {
        while (in.size() < n)
            if (!fill())
                break;
        std::string out = in.substr(0, std::min(n, in.size()));
        in.erase(0, out.size());
        return out;
    }
    bool write(const std::string &s)
    {
        size_t at = 0;
        while (at < s.size()) {
            const ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            at += size_t(n);
        }
        return true;
    }
    // True when the other end closed within the time.
    bool closed_by_peer(int timeout_ms = 10000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0) {
                char b[65536];
                const ssize_t n = ::read(fd, b, sizeof b);
                if (n <= 0)
                    return true;
                in.append(b, size_t(n));
            }
        }
        return false;
    }
};

// The value of a field in a header text ("" when absent).
inline std::string field(const std::string &header, const std::string &name)
{
    const std::string key = "\r\n" + name + ": ";
    const size_t at = header.find(key);
    if (at == std::string::npos)
        return "";
    const size_t start = at + key.size();
    return header.substr(start, header.find("\r\n", start) - start);
}

class server {
public:
    explicit server(std::function<void(conn &, int index)> script) : m_script(std::move(script))
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(m_fd, 16);
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] { run(); });
    }
    ~server()
    {
        m_stop = true;
        m_thread.join();
        for (std::thread &t : m_workers)
            t.join();
        ::close(m_fd);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    int accepted() const { return m_accepted; }
    // Set by the test to end every script's waiting early.
    std::atomic<bool> m_stop{false};
    int port = 0;

private:
    void run()
    {
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            const int index = m_accepted++;
            m_workers.emplace_back([this, fd, index] {
                conn c;
                c.fd = fd;
                m_script(c, index);
                ::close(fd);
            });
        }
    }
    std::function<void(conn &, int)> m_script;
    int m_fd = -1;
    std::thread m_thread;
    std::list<std::thread> m_workers;
    std::atomic<int> m_accepted{0};
};

} // namespace http_peer
