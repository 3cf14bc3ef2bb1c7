#pragma once
// A blocking TCP client of 127.0.0.1 for the port forwarding tests, every
// wait bounded: reads give up after 20 s without progress.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace pf_test {

class client_socket {
public:
    explicit client_socket(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
        connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~client_socket() { ::close(m_fd); }
    client_socket(const client_socket &) = delete;
    client_socket &operator=(const client_socket &) = delete;
    int local_port() const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    }
    bool send_all(const std::string &data)
    {
        for (size_t done = 0; done < data.size();) {
            const ssize_t w = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            done += size_t(w);
        }
        return true;
    }
    // Up to `count` bytes: fewer when the connection ends or stalls.
    std::string read(size_t count)
    {
        std::string out;
        char buf[65536];
        while (out.size() < count) {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0)
                break;
            const ssize_t n = ::recv(m_fd, buf, std::min(sizeof buf, count - out.size()), 0);
            if (n <= 0)
                break;
            out.append(buf, size_t(n));
        }
        return out;
    }
    // True when the peer closed within the limit.
    bool ends()
    {
        char c;
        pollfd p{m_fd, POLLIN, 0};
        return ::poll(&p, 1, 20000) == 1 && ::recv(m_fd, &c, 1, 0) <= 0;
    }
    bool connected = false;

private:
    int m_fd = -1;
};

} // namespace pf_test
