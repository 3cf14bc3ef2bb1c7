// libFuzzer target: the channel's reading task over a socket pair whose
// other end writes the input and closes. Any bytes end in on_disconnected,
// never a crash; the messages delivered, framed again by the channel's own
// sender, are the input's leading bytes.
#include <ipc2/connection.h>

#include <mirn-rpt/core/executor.h>

#include "fuzz_check.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ipc2 = mirn::ipc2;

class collector : public ipc2::receiver {
public:
    void on_received(mirn::netbuf &message) override
    {
        std::lock_guard<std::mutex> l(m);
        messages.push_back(message.to_string());
    }
    void on_disconnected() override
    {
        std::lock_guard<std::mutex> l(m);
        ended = true;
        cv.notify_all();
    }
    mirn::executor executor() override { return mirn::scheduler_pool(); }
    bool wait_end()
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(20), [&] { return ended; });
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> messages;
    bool ended = false;
};

bool write_all(int fd, const char *p, size_t n)
{
    while (n) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// What the channel's sender writes for these messages, read on a thread of
// its own while it writes (many small frames fill a socket's buffer).
std::string framed(const std::vector<std::string> &messages)
{
    int sv[2];
    QEL_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    std::string out;
    std::thread reader([&out, fd = sv[1]] {
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
            out.append(buf, size_t(n));
    });
    {
        mirn::refc_obj<ipc2::connection> sender(new ipc2::connection(sv[0]));
        for (const std::string &m : messages)
            QEL_FUZZ_CHECK(sender->send(mirn::netbuf::from_string(m)));
        sender->close();
    }
    reader.join();
    ::close(sv[1]);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Within one socket buffer, so the writer never waits for the reader.
    if (size > 65536)
        return 0;
    int sv[2];
    QEL_FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0);
    QEL_FUZZ_CHECK(write_all(sv[1], reinterpret_cast<const char *>(data), size));
    ::shutdown(sv[1], SHUT_WR);
    mirn::refc_obj<collector> r(new collector);
    {
        mirn::refc_obj<ipc2::connection> c(new ipc2::connection(sv[0]));
        ipc2::connection::attach(c, mirn::refc_obj<ipc2::receiver>(r.raw()));
    }
    QEL_FUZZ_CHECK(r->wait_end());
    ::close(sv[1]);
    const std::string again = framed(r->messages);
    QEL_FUZZ_CHECK(again == std::string(reinterpret_cast<const char *>(data), std::min(size, again.size())));
    return 0;
}
