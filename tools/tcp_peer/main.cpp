// tcp_peer [-p] <mode> <address> [port] [bytes]
//
// Listens on address:port (port 0: the system picks one) and prints
// "port=<n>" on its first line. It serves connections one after another
// (with -p: side by side, each on its own thread) until stdin closes, then
// exits. Modes:
//   echo       writes back everything it reads
//   count      reads and discards; prints "count=<n>" when a peer closes
//   send       writes <bytes> bytes (byte i is i*131 mod 251), then closes
//   reset      accepts and closes at once with SO_LINGER 0 (a reset)
//   stop       accepts and never reads (the sender's writes stall)
//   blackhole  backlog 1, filled by two connections of its own and never
//              accepted, so the kernel drops new SYNs: a connect stays in
//              progress
// Only loopback addresses are accepted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool loopback(const std::string &address)
{
    return address.rfind("127.", 0) == 0 || address == "::1";
}

int listen_on(const std::string &address, int port, int backlog, sockaddr_storage &bound)
{
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage s{};
    socklen_t len;
    if (v6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&s);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&s);
        a->sin_family = AF_INET;
        a->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&s), len) != 0 || listen(fd, backlog) != 0) {
        std::perror("listen");
        std::exit(3);
    }
    len = sizeof bound;
    getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len);
    return fd;
}

int port_of(const sockaddr_storage &s)
{
    return ntohs(s.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6 *>(&s)->sin6_port
                                         : reinterpret_cast<const sockaddr_in *>(&s)->sin_port);
}

bool write_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

void serve(const std::string &mode, int c, long long bytes)
{
    std::vector<char> buf(65536);
    if (mode == "echo") {
        ssize_t r;
        while ((r = read(c, buf.data(), buf.size())) > 0)
            if (!write_all(c, buf.data(), static_cast<size_t>(r)))
                break;
    } else if (mode == "count") {
        long long total = 0;
        ssize_t r;
        while ((r = read(c, buf.data(), buf.size())) > 0)
            total += r;
        std::printf("count=%lld\n", total);
        std::fflush(stdout);
    } else if (mode == "send") {
        long long sent = 0;
        while (sent < bytes) {
            const size_t n = static_cast<size_t>(std::min<long long>(bytes - sent, static_cast<long long>(buf.size())));
            for (size_t i = 0; i < n; ++i)
                buf[i] = static_cast<char>(((sent + static_cast<long long>(i)) * 131) % 251);
            if (!write_all(c, buf.data(), n))
                break;
            sent += static_cast<long long>(n);
        }
    } else if (mode == "reset") {
        linger hard{1, 0};
        setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    } else if (mode == "stop") {
        pollfd p{0, POLLIN, 0};
        poll(&p, 1, -1); // until stdin closes
    }
    close(c);
}

} // namespace

int main(int argc, char **argv)
{
    const bool side_by_side = argc > 1 && std::strcmp(argv[1], "-p") == 0;
    if (side_by_side) {
        --argc;
        ++argv;
    }
    if (argc < 3) {
        std::fprintf(stderr, "usage: tcp_peer [-p] <mode> <address> [port] [bytes]\n");
        return 2;
    }
    const std::string mode = argv[1], address = argv[2];
    const int port = argc > 3 ? std::atoi(argv[3]) : 0;
    const long long bytes = argc > 4 ? std::atoll(argv[4]) : 0;
    if (!loopback(address)) {
        std::fprintf(stderr, "tcp_peer: loopback addresses only\n");
        return 2;
    }
    sockaddr_storage bound{};
    const int l = listen_on(address, port, mode == "blackhole" ? 1 : 16, bound);
    std::vector<int> fillers;
    if (mode == "blackhole") {
        for (int i = 0; i < 2; ++i) {
            const int c = socket(bound.ss_family, SOCK_STREAM, 0);
            connect(c, reinterpret_cast<sockaddr *>(&bound),
                    bound.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
            fillers.push_back(c);
        }
    }
    std::printf("port=%d\n", port_of(bound));
    std::fflush(stdout);
    // Ends when stdin closes (the test is gone or done).
    std::thread([] {
        char c;
        while (read(0, &c, 1) > 0) {
        }
        _exit(0);
    }).detach();
    if (mode == "blackhole") {
        for (;;)
            pause();
    }
    for (;;) {
        const int c = accept(l, nullptr, nullptr);
        if (c < 0)
            continue;
        if (side_by_side)
            std::thread(serve, mode, c, bytes).detach();
        else
            serve(mode, c, bytes);
    }
}
