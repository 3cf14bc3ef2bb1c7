/*
 * Listens on a loopback port picked by the kernel and reads one connection on a thread of its own.
 * The port is known when the constructor returns, so a benchmark can connect at once, send, and
 * then block in wait_for() on the shared atomic count. The sender has to end its connection before
 * this object is destroyed, because the reader leaves its loop when the stream ends or a call on
 * it fails.
 */
#pragma once
// A loopback relay end for the benchmarks that send over the relay adapter:
// it answers a multiplexer's request when asked to, then counts every byte
// that follows. One connection; the destructor waits for it to end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace mirn_bench {

struct loopback_peer {
    int listen_fd = -1;
    int port = 0;
    std::atomic<long long> count{0};
    std::thread reader;
    explicit loopback_peer(bool answer)
    {
        listen_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listen_fd, 4);
        socklen_t len = sizeof a;
        // The address was bound with port 0, so the number chosen by the kernel has to be read
        // back here.
        getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        reader = std::thread([this, answer] {
            const int fd = accept(listen_fd, nullptr, nullptr);
            std::string buffer(1 << 20, '\0'), head;
            // Without an answer to give there is no header to skip, and counting starts at the
            // first byte.
            bool in_body = !answer;
            for (;;) {
                const ssize_t n = read(fd, buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                if (in_body) {
                    count += n;
                    continue;
                }
                // A request may arrive in pieces, so the text is gathered and searched as a whole;
                // a blank line split between two reads is still found.
                head.append(buffer.data(), size_t(n));
                const size_t end = head.find("\r\n\r\n");
                if (end == std::string::npos)
                    continue;
                const std::string reply = "HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\n\r\n";
                if (write(fd, reply.data(), reply.size()) != ssize_t(reply.size()))
                    break;
                // Bytes that came in behind the blank line already belong to the body. With 120
                // bytes gathered and the blank line at 100, 120 - 100 - 4 = 16 are counted.
                count += (long long)(head.size() - end - 4);
                in_body = true;
            }
            close(fd);
        });
    }
    // The count is never reset, so n is the total since the connection began and not the size of
    // the latest batch.
    void wait_for(long long n) const
    {
        while (count.load() < n)
            std::this_thread::yield();
    }
    ~loopback_peer()
    {
        reader.join();
        close(listen_fd);
    }
};

} // namespace mirn_bench
