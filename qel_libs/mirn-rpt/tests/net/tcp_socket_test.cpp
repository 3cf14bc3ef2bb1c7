#include "net_test_support.h"
#include "../support/test_helpers.h"

#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/socket.h>
#include <mirn-rpt/net/tcp_connect.h>
#include <mirn-rpt/net/tcp_socket.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <sched.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

// A listening socket on 127.0.0.1 (or ::) with an ephemeral port.
struct loopback_listener {
    int fd = -1;
    int port = 0;
    explicit loopback_listener(bool v6_any = false)
    {
        fd = socket(v6_any ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (v6_any) {
            int off = 0;
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                fd = -1;
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
                fd = -1;
        }
        if (fd >= 0 && listen(fd, 16) == 0) {
            sockaddr_storage s{};
            socklen_t len = sizeof s;
            getsockname(fd, reinterpret_cast<sockaddr *>(&s), &len);
            port = ntohs(reinterpret_cast<sockaddr_in *>(&s)->sin_port);
        }
    }
    ~loopback_listener()
    {
        if (fd >= 0)
            close(fd);
    }
};

int blocking_connect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    return fd;
}

// Records what a transport delivers.
class socket_recording_sink : public mirn::i_netmt_sink {
public:
    void error(const mirn::exception &e) override
    {
        std::lock_guard<std::mutex> l(m);
        errors.push_back(e.description());
        cv.notify_all();
    }
    void received(mirn::netbuf &data, mirn::netmt_packet_handled &token) override
    {
        std::lock_guard<std::mutex> l(m);
        bytes += data.to_string();
        reads.push_back(data.size());
        if (keep_tokens)
            tokens.push_back(token);
        empty_tokens += token.object ? 0 : 1;
        cv.notify_all();
    }
    void queue_empty() override
    {
        std::lock_guard<std::mutex> l(m);
        ++queue_empties;
        cv.notify_all();
    }
    bool wait_for(const std::function<bool()> &ready, int ms = 10000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), ready);
    }

    std::mutex m;
    std::condition_variable cv;
    std::string bytes;
    std::vector<int> reads;
    std::vector<std::string> errors;
    std::vector<mirn::netmt_packet_handled> tokens;
    bool keep_tokens = false;
    int empty_tokens = 0;
    int queue_empties = 0;
};

// An accepted connection as a tcp_socket, and its blocking peer.
struct connection {
    mirn::refc_obj<mirn::tcp_socket> socket;
    mirn::refc_obj<socket_recording_sink> sink{new socket_recording_sink};
    int peer = -1;
    int fd = -1; // the socket's own descriptor, owned by the socket

    explicit connection(bool keep_tokens = false, int max_unhandled = -1, bool v6_any = false)
    {
        net_test::library();
        sink->keep_tokens = keep_tokens;
        loopback_listener l(v6_any);
        if (l.fd < 0)
            return;
        peer = blocking_connect(l.port);
        fd = accept(l.fd, nullptr, nullptr);
        mirn::fd_utils::set_nonblocking(fd, true);
        socket = mirn::refc_obj<mirn::tcp_socket>(new mirn::tcp_socket(fd));
        run([&] {
            if (max_unhandled >= 0)
                socket->apply_setting_cb(mirn::tcpip_common::max_unhandled, max_unhandled);
            socket->init("accept");
            socket->sink() = sink;
        });
    }
    ~connection()
    {
        if (socket)
            socket->disconnect();
        if (socket)
            sink->wait_for([&] { return !sink->errors.empty(); });
        {
            std::lock_guard<std::mutex> l(sink->m);
            sink->tokens.clear();
        }
        // The socket's last tasks run on its thread before it is gone.
        if (socket)
            run([] {});
        socket.reset();
        if (peer >= 0)
            close(peer);
    }
    void run(const std::function<void()> &f)
    {
        mirn::semaphore done(1, 0);
        socket->get_executor().post([&] {
            f();
            done.post();
        });
        ASSERT_TRUE(done.wait_ms(10000));
    }
    // Enough event-thread cycles for anything readable to have been read.
    void settle()
    {
        for (int i = 0; i < 3; ++i)
            run([] {});
    }
    std::string peer_read(size_t n)
    {
        std::string out;
        char buf[65536];
        while (out.size() < n) {
            const ssize_t r = read(peer, buf, std::min(sizeof buf, n - out.size()));
            if (r <= 0)
                break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }
};

using net_test::released_flag;

using mirn_test::pattern;

using TcpSocket = net_test::counted;

TEST_F(TcpSocket, DataThenRemoteClosed)
{
    connection c;
    ASSERT_TRUE(c.socket);
    ASSERT_EQ(write(c.peer, "hello", 5), 5);
    close(c.peer);
    c.peer = -1;
    ASSERT_TRUE(c.sink->wait_for([&] { return !c.sink->errors.empty(); }));
    EXPECT_EQ(c.sink->bytes, "hello");
    EXPECT_EQ(c.sink->errors, std::vector<std::string>{"remote closed"});
}

// Writes go through this seam: at most 1000 bytes per call, EINTR and
// EAGAIN now and then; it records the size every call asked for.
std::mutex g_seam_mutex;
std::vector<size_t> g_asked;
std::atomic<int> g_call{0};
std::atomic<bool> g_always_eagain{false};
ssize_t short_sendmsg(int fd, const msghdr *m, int flags)
{
    size_t asked = 0;
    for (size_t i = 0; i < m->msg_iovlen; ++i)
        asked += m->msg_iov[i].iov_len;
    {
        std::lock_guard<std::mutex> l(g_seam_mutex);
        g_asked.push_back(asked);
    }
    if (g_always_eagain) {
        errno = EAGAIN;
        return -1;
    }
    const int n = ++g_call;
    if (n % 7 == 0) {
        errno = EINTR;
        return -1;
    }
    if (n % 5 == 0) {
        errno = EAGAIN;
        return -1;
    }
    msghdr shorter = *m;
    std::vector<iovec> iov(m->msg_iov, m->msg_iov + m->msg_iovlen);
    size_t left = 1000;
    size_t count = 0;
    for (; count < iov.size() && left > 0; ++count) {
        iov[count].iov_len = std::min(iov[count].iov_len, left);
        left -= iov[count].iov_len;
    }
    shorter.msg_iov = iov.data();
    shorter.msg_iovlen = count;
    return ::sendmsg(fd, &shorter, flags);
}

TEST_F(TcpSocket, WritesKeepOrderAndRespectTheChunkAndMaxSendThroughShortWrites)
{
    for (int max_send : {0, 700}) {
        SCOPED_TRACE(max_send);
        {
            std::lock_guard<std::mutex> l(g_seam_mutex);
            g_asked.clear();
        }
        mirn::set_tcp_io_functions({&short_sendmsg, nullptr});
        connection c;
        ASSERT_TRUE(c.socket);
        if (max_send)
            c.socket->set_max_send(max_send);
        std::string expected;
        std::atomic<int> released{0};
        for (int i = 0; i < 4; ++i) {
            mirn::netbuf b;
            std::string part = pattern(i == 1 ? 200000 : 3000, i);
            if (i == 2)
                part.clear(); // an empty buffer writes nothing
            // Many small chunks in one buffer: the gather list takes them.
            for (size_t off = 0; off < part.size(); off += 4096)
                b.append(part.substr(off, 4096));
            expected += part;
            mirn::netmt_packet_handled t = released_flag(&released);
            c.socket->send(b, t);
            EXPECT_TRUE(b.empty());
            EXPECT_EQ(t.object, nullptr);
        }
        EXPECT_EQ(c.peer_read(expected.size()), expected);
        ASSERT_TRUE(c.sink->wait_for([&] { return released.load() == 4; }));
        mirn::set_tcp_io_functions({});
        std::lock_guard<std::mutex> l(g_seam_mutex);
        for (size_t a : g_asked)
            EXPECT_LE(a, max_send ? 700u : 65535u);
        EXPECT_NE(std::find(g_asked.begin(), g_asked.end(), max_send ? 700u : 65535u), g_asked.end());
    }
}

TEST_F(TcpSocket, QueueEmptyFollowsOnlyAPassThatEmptiedAQueue)
{
    connection c;
    ASSERT_TRUE(c.socket);
    mirn::netbuf b = mirn::netbuf::from_string("abc");
    c.socket->send(b);
    EXPECT_EQ(c.peer_read(3), "abc");
    ASSERT_TRUE(c.sink->wait_for([&] { return c.sink->queue_empties == 1; }));
    // Reading passes with an empty queue call nothing.
    ASSERT_EQ(write(c.peer, "x", 1), 1);
    ASSERT_TRUE(c.sink->wait_for([&] { return c.sink->bytes == "x"; }));
    c.settle();
    EXPECT_EQ(c.sink->queue_empties, 1);
}

TEST_F(TcpSocket, CloseWriteDrainsTheQueueThenShutsDownAndDropsLaterSends)
{
    connection c;
    ASSERT_TRUE(c.socket);
    std::atomic<int> released{0};
    std::string expected;
    for (int i = 0; i < 3; ++i) {
        mirn::netbuf b = mirn::netbuf::from_string(pattern(100000, i));
        expected += b.to_string();
        mirn::netmt_packet_handled t = released_flag(&released);
        c.socket->send(b, t);
    }
    std::string answer = "old";
    c.socket->ioctl("tcpip::tcp::close_write", answer);
    EXPECT_EQ(answer, "1");
    std::atomic<int> late{0};
    mirn::netbuf b = mirn::netbuf::from_string("late");
    mirn::netmt_packet_handled t = released_flag(&late);
    c.socket->send(b, t);
    EXPECT_EQ(c.peer_read(expected.size() + 100), expected); // then end of stream
    // The tokens are given back on the socket's thread, which may be just
    // after the peer saw the end.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((late.load() != 1 || released.load() != 3) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(late.load(), 1);
    EXPECT_EQ(released.load(), 3);
    // Reading goes on after the half-close.
    ASSERT_EQ(write(c.peer, "still", 5), 5);
    ASSERT_TRUE(c.sink->wait_for([&] { return c.sink->bytes == "still"; }));
}

TEST_F(TcpSocket, DisconnectReleasesQueuedCompletionsAndReportsOnce)
{
    g_always_eagain = true;
    mirn::set_tcp_io_functions({&short_sendmsg, nullptr});
    {
        connection c;
        ASSERT_TRUE(c.socket);
        std::atomic<int> released{0};
        for (int i = 0; i < 3; ++i) {
            mirn::netbuf b = mirn::netbuf::from_string("queued");
            mirn::netmt_packet_handled t = released_flag(&released);
            c.socket->send(b, t);
        }
        c.settle();
        EXPECT_EQ(released.load(), 0);
        c.socket->disconnect();
        c.socket->disconnect();
        ASSERT_TRUE(c.sink->wait_for([&] { return !c.sink->errors.empty(); }));
        c.settle();
        EXPECT_EQ(released.load(), 3);
        EXPECT_EQ(c.sink->errors, std::vector<std::string>{"disconnect"});
    }
    g_always_eagain = false;
    mirn::set_tcp_io_functions({});
}

// Writes through this seam are recorded whole, one entry per call.
std::vector<std::string> g_written;
ssize_t recording_sendmsg(int fd, const msghdr *m, int flags)
{
    std::string call;
    for (size_t i = 0; i < m->msg_iovlen; ++i)
        call.append(static_cast<const char *>(m->msg_iov[i].iov_base), m->msg_iov[i].iov_len);
    const ssize_t n = ::sendmsg(fd, m, flags);
    std::lock_guard<std::mutex> l(g_seam_mutex);
    g_written.push_back(n < 0 ? "" : call.substr(0, static_cast<size_t>(n)));
    return n;
}

void forget_written()
{
    std::lock_guard<std::mutex> l(g_seam_mutex);
    g_written.clear();
}

// Sends posted together on the socket's thread (as a request that its rule
// makes two sends does) leave in one sendmsg, whole and in order; what
// follows them in the same batch (a disconnect, a half-close) still comes
// after their bytes. A send alone leaves at once, with no other event.
TEST_F(TcpSocket, SendsQueuedTogetherLeaveInOneWriteInOrderAndASendAloneAtOnce)
{
    enum then_what { nothing, disconnect, close_write };
    struct batch_case {
        const char *name;
        std::vector<std::string> sends;
        then_what then;
    };
    const std::vector<batch_case> cases = {
        {"two small", {"cancel", "download"}, nothing},
        {"with an empty buffer and many chunks", {"a", "", pattern(12000, 3), "z"}, nothing},
        {"then disconnect", {"one", "two", "three"}, disconnect},
        {"then half-close", {"one", "two"}, close_write},
    };
    mirn::set_tcp_io_functions({&recording_sendmsg, nullptr});
    for (const batch_case &bc : cases) {
        SCOPED_TRACE(bc.name);
        forget_written();
        connection c;
        ASSERT_TRUE(c.socket);
        std::atomic<int> released{0};
        std::string expected;
        c.run([&] {
            for (const std::string &s : bc.sends) {
                mirn::netbuf b;
                for (size_t off = 0; off < s.size(); off += 4096)
                    b.append(s.substr(off, 4096));
                expected += s;
                mirn::netmt_packet_handled t = released_flag(&released);
                c.socket->send(b, t);
            }
            std::string answer;
            if (bc.then == disconnect)
                c.socket->disconnect();
            else if (bc.then == close_write)
                c.socket->ioctl("tcpip::tcp::close_write", answer);
        });
        // The end of the stream follows the bytes where the batch closed it.
        EXPECT_EQ(c.peer_read(expected.size() + (bc.then == nothing ? 0 : 1)), expected);
        c.settle();
        EXPECT_EQ(released.load(), static_cast<int>(bc.sends.size()));
        {
            std::lock_guard<std::mutex> l(g_seam_mutex);
            EXPECT_EQ(g_written.size(), 1u);
            EXPECT_TRUE(!g_written.empty() && g_written[0] == expected) << "the one write is not the batch's bytes";
        }
        if (bc.then != nothing)
            continue;
        // A send from another thread, with nothing queued behind it.
        forget_written();
        mirn::netbuf alone = mirn::netbuf::from_string("alone");
        c.socket->send(alone);
        EXPECT_EQ(c.peer_read(5), "alone");
        c.settle();
        std::lock_guard<std::mutex> l(g_seam_mutex);
        EXPECT_EQ(g_written, std::vector<std::string>{"alone"});
    }
    mirn::set_tcp_io_functions({});
}

// Every thread of the process on one CPU while it lives, then back where
// each was.
class one_cpu {
public:
    one_cpu()
    {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        for (pid_t tid : threads()) {
            cpu_set_t was;
            if (sched_getaffinity(tid, sizeof was, &was) == 0 && sched_setaffinity(tid, sizeof one, &one) == 0)
                m_saved.emplace_back(tid, was);
        }
    }
    ~one_cpu()
    {
        for (auto &[tid, was] : m_saved)
            sched_setaffinity(tid, sizeof was, &was);
    }

private:
    static std::vector<pid_t> threads()
    {
        std::vector<pid_t> out;
        if (DIR *d = opendir("/proc/self/task")) {
            while (dirent *e = readdir(d))
                if (e->d_name[0] != '.')
                    out.push_back(static_cast<pid_t>(std::stoi(e->d_name)));
            closedir(d);
        }
        return out;
    }
    std::vector<std::pair<pid_t, cpu_set_t>> m_saved;
};

// A thread that posts two sends back to back wakes the event thread with the
// first; where both share a CPU the woken event thread may run at once, in
// the middle of the poster's work. It lets the poster finish first, so the
// two still leave in one write (the second would otherwise wait under
// Nagle's rule for the peer's delayed acknowledgement of the first).
TEST_F(TcpSocket, TwoSendsFromAThreadOnTheEventThreadsCpuLeaveInOneWrite)
{
    mirn::set_tcp_io_functions({&recording_sendmsg, nullptr});
    {
        connection c;
        ASSERT_TRUE(c.socket);
        one_cpu pinned;
        for (int round = 0; round < 50; ++round) {
            SCOPED_TRACE(round);
            forget_written();
            mirn::netbuf first = mirn::netbuf::from_string("cancel");
            mirn::netbuf second = mirn::netbuf::from_string("download");
            c.socket->send(first);
            c.socket->send(second);
            ASSERT_EQ(c.peer_read(14), "canceldownload");
            c.settle();
            std::lock_guard<std::mutex> l(g_seam_mutex);
            ASSERT_EQ(g_written, std::vector<std::string>{"canceldownload"});
        }
    }
    mirn::set_tcp_io_functions({});
}

// Reads through this seam return at most 500 bytes.
ssize_t small_recv(int fd, void *b, size_t n, int flags)
{
    return ::recv(fd, b, std::min<size_t>(n, 500), flags);
}

TEST_F(TcpSocket, MaxUnhandledPausesAboveTheLimitAndResumesBelowIt)
{
    mirn::set_tcp_io_functions({nullptr, &small_recv});
    {
        connection c(true, 1000);
        ASSERT_TRUE(c.socket);
        const std::string data = pattern(5000);
        ASSERT_EQ(write(c.peer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        // 500, 1000 (equal: reading goes on), 1500 (above: paused).
        ASSERT_TRUE(c.sink->wait_for([&] { return c.sink->bytes.size() >= 1500; }));
        c.settle();
        EXPECT_EQ(c.sink->bytes.size(), 1500u);
        // Back to exactly the limit: still paused.
        {
            std::lock_guard<std::mutex> l(c.sink->m);
            c.sink->tokens.erase(c.sink->tokens.begin());
        }
        c.settle();
        EXPECT_EQ(c.sink->bytes.size(), 1500u);
        // Below it: reading resumes until above the limit again.
        {
            std::lock_guard<std::mutex> l(c.sink->m);
            c.sink->tokens.erase(c.sink->tokens.begin());
        }
        ASSERT_TRUE(c.sink->wait_for([&] { return c.sink->bytes.size() >= 2500; }));
        c.settle();
        EXPECT_EQ(c.sink->bytes.size(), 2500u);
        // A release of everything resumes for the rest.
        {
            std::lock_guard<std::mutex> l(c.sink->m);
            c.sink->keep_tokens = false;
            c.sink->tokens.clear();
        }
        ASSERT_TRUE(c.sink->wait_for([&] { return c.sink->bytes.size() == data.size(); }));
        EXPECT_EQ(c.sink->bytes, data);
    }
    mirn::set_tcp_io_functions({});
}

// Tokens released on another thread the moment they arrive race with the
// socket's thread pausing and resuming: reading never stays paused, and every
// byte arrives in order.
TEST_F(TcpSocket, TokensReleasedElsewhereWhileReadingPausesNeverStallTheStream)
{
    mirn::set_tcp_io_functions({nullptr, &small_recv});
    {
        connection c(true, 1000);
        ASSERT_TRUE(c.socket);
        const std::string data = pattern(400000);
        std::atomic<bool> stop{false};
        std::thread releaser([&] {
            while (!stop) {
                std::vector<mirn::netmt_packet_handled> taken;
                {
                    std::unique_lock<std::mutex> l(c.sink->m);
                    c.sink->cv.wait_for(l, std::chrono::milliseconds(100), [&] { return !c.sink->tokens.empty(); });
                    taken.swap(c.sink->tokens);
                }
                taken.clear(); // released outside the sink's lock
            }
        });
        std::thread writer([&] { ASSERT_EQ(write(c.peer, data.data(), data.size()), static_cast<ssize_t>(data.size())); });
        const bool all = c.sink->wait_for([&] { return c.sink->bytes.size() == data.size(); }, 30000);
        stop = true;
        writer.join();
        releaser.join();
        ASSERT_TRUE(all);
        EXPECT_EQ(c.sink->bytes, data);
    }
    mirn::set_tcp_io_functions({});
}

// A paused socket may be woken though its peer did not hang up: the listener
// runs a resume posted from another thread before it serves the readiness
// its poll saw, and that resume may already have read what there was and
// paused again. Only a stream that really ended is a hang-up, and a live
// connection keeps writing while its reading stays paused.
TEST_F(TcpSocket, AWakeUpWhileReadingIsPausedIsAHangUpOnlyWhenTheStreamEnded)
{
    struct wake_case {
        const char *name;
        std::string waiting; // sent by the peer after reading paused
        bool peer_closes;
        std::vector<std::string> errors; // right after the wake-up
    };
    const wake_case cases[] = {
        {"nothing waiting, the stream goes on", "", false, {}},
        {"bytes waiting, the stream goes on", "more", false, {}},
        {"nothing waiting, the peer closed", "", true, {"remote closed"}},
    };
    for (const wake_case &w : cases) {
        SCOPED_TRACE(w.name);
        connection c(true, 1000);
        ASSERT_TRUE(c.socket);
        // One byte above the limit: however the reads split it, reading
        // pauses only once everything has been read.
        const std::string data = pattern(1001);
        ASSERT_EQ(write(c.peer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ASSERT_TRUE(c.sink->wait_for([&] { return c.sink->bytes.size() == data.size(); }));
        c.settle();
        if (!w.waiting.empty()) {
            ASSERT_EQ(write(c.peer, w.waiting.data(), w.waiting.size()), static_cast<ssize_t>(w.waiting.size()));
            pollfd p{c.fd, POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1);
        }
        if (w.peer_closes) {
            close(c.peer);
            c.peer = -1;
            pollfd p{c.fd, POLLRDHUP, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1);
        }
        c.run([&] { c.socket->on_event(); });
        c.settle();
        {
            std::lock_guard<std::mutex> l(c.sink->m);
            ASSERT_EQ(c.sink->errors, w.errors);
        }
        if (w.peer_closes)
            continue;
        // Far more than the socket buffers hold while the peer does not
        // read: the write has to wait for the socket to drain.
        const std::string big = pattern(16 << 20, 1);
        mirn::netbuf b = mirn::netbuf::from_string(big);
        c.socket->send(b);
        c.settle();
        const std::string got = c.peer_read(big.size());
        EXPECT_TRUE(got == big) << got.size() << " of " << big.size() << " bytes";
        // Released tokens resume reading, and nothing was lost meanwhile.
        ASSERT_EQ(write(c.peer, "tail", 4), 4);
        {
            std::lock_guard<std::mutex> l(c.sink->m);
            EXPECT_EQ(c.sink->bytes.size(), data.size());
            c.sink->keep_tokens = false;
            c.sink->tokens.clear();
        }
        const std::string all = data + w.waiting + "tail";
        ASSERT_TRUE(c.sink->wait_for([&] { return c.sink->bytes.size() == all.size(); }));
        EXPECT_EQ(c.sink->bytes, all);
        EXPECT_TRUE(c.sink->errors.empty());
    }
}

// Both directions closed while reading is paused and bytes still wait: poll
// reports the hang-up on every pass, so the socket stops watching, and once
// released it delivers what waited before it ends.
TEST_F(TcpSocket, AHangUpWhileReadingIsPausedDeliversWhatWaitedThenEnds)
{
    connection c(true, 1000);
    ASSERT_TRUE(c.socket);
    const std::string data = pattern(1001);
    ASSERT_EQ(write(c.peer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_TRUE(c.sink->wait_for([&] { return c.sink->bytes.size() == data.size(); }));
    c.settle();
    std::string answer;
    c.socket->ioctl("tcpip::tcp::close_write", answer);
    EXPECT_EQ(c.peer_read(1), ""); // the end of the socket's stream
    ASSERT_EQ(write(c.peer, "more", 4), 4);
    close(c.peer);
    c.peer = -1;
    pollfd p{c.fd, 0, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    ASSERT_TRUE(p.revents & POLLHUP);
    c.settle();
    {
        std::lock_guard<std::mutex> l(c.sink->m);
        EXPECT_TRUE(c.sink->errors.empty());
        EXPECT_EQ(c.sink->bytes.size(), data.size());
        c.sink->keep_tokens = false;
        c.sink->tokens.clear();
    }
    ASSERT_TRUE(c.sink->wait_for([&] { return !c.sink->errors.empty(); }));
    EXPECT_EQ(c.sink->bytes, data + "more");
    EXPECT_EQ(c.sink->errors, std::vector<std::string>{"remote closed"});
}

// Limits near 2^31 with reads of up to 64 KiB on top: a 32-bit count would
// wrap negative there and read as "far below the limit".
TEST(TcpPacing, ALimitNear2To31NeverWrapsTheCount)
{
    const int64_t max = INT32_MAX;
    const int64_t read = 65535;
    struct pause_case {
        bool was_paused;
        int64_t limit, count;
        bool paused;
    };
    for (const pause_case &c : std::vector<pause_case>{
             {false, max, max + read, true},     // above the largest limit
             {false, max, max, false},           // equal flips nothing
             {true, max, max, true},             // ... either way
             {true, max, max + 2 * read, true},  // still above: stays paused
             {true, max, max - 1, false},        // below: resumes
             {true, max, 0, false},              // at 0: resumes
             {false, max - 10, max + read, true}, // a limit just under 2^31
             {false, max, max - 1, false},
             {false, 0, max + read, false}, // no limit, no pause
         }) {
        SCOPED_TRACE(testing::Message() << c.was_paused << " " << c.limit << " " << c.count);
        EXPECT_EQ(mirn::tcp_pacing::paused(c.was_paused, c.limit, c.count), c.paused);
    }
    struct release_case {
        int64_t limit, count, size;
        bool resumes;
    };
    for (const release_case &c : std::vector<release_case>{
             {max, max - 1, read, true},      // crossed below the limit
             {max, max + 1, read, false},     // still above it
             {max, max, read, false},         // equal: nothing to wake
             {max, max - read, read, true},   // from exactly the limit
             {max, max - 2 * read, read, false}, // was below already
             {max, 0, read, true},            // everything released
         }) {
        SCOPED_TRACE(testing::Message() << c.limit << " " << c.count << " " << c.size);
        EXPECT_EQ(mirn::tcp_pacing::release_resumes(c.limit, c.count, c.size), c.resumes);
    }
}

TEST_F(TcpSocket, MaxUnhandledZeroGivesEmptyTokensAndNeverPauses)
{
    connection c(true, 0);
    ASSERT_TRUE(c.socket);
    const std::string data = pattern(3000000);
    std::thread writer([&] { EXPECT_EQ(write(c.peer, data.data(), data.size()), static_cast<ssize_t>(data.size())); });
    ASSERT_TRUE(c.sink->wait_for([&] { return c.sink->bytes.size() == data.size(); }, 30000));
    writer.join();
    EXPECT_EQ(c.sink->empty_tokens, static_cast<int>(c.sink->reads.size()));
    EXPECT_EQ(c.sink->bytes, data);
}

TEST_F(TcpSocket, AResetPeerWhileReadingIsPausedEndsTheConnection)
{
    connection c(true, 100);
    ASSERT_TRUE(c.socket);
    const std::string data = pattern(4000);
    ASSERT_EQ(write(c.peer, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_TRUE(c.sink->wait_for([&] { return c.sink->bytes.size() > 100; }));
    c.settle();
    linger hard{1, 0};
    setsockopt(c.peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(c.peer);
    c.peer = -1;
    ASSERT_TRUE(c.sink->wait_for([&] { return !c.sink->errors.empty(); }));
    EXPECT_EQ(c.sink->errors.at(0),
              ":Error from 'recv' (called in 'socket_event'): " + std::to_string(ECONNRESET) + ", " +
                  mirn::safe_strerror(ECONNRESET));
}

TEST_F(TcpSocket, SettingsStringAndAFailingSettingClosesTheConnection)
{
    connection c;
    ASSERT_TRUE(c.socket);
    std::string answer;
    c.socket->ioctl("tcpip::tcp::set_no_delay::1", answer);
    EXPECT_EQ(answer, "1");
    c.run([&] {
        // On the event thread the request is answered inline, without a wait.
        std::string inline_answer;
        c.socket->ioctl("tcpip::tcp_settings_string", inline_answer);
        EXPECT_NE(inline_answer.find("nodelay=1;"), std::string::npos) << inline_answer;
    });
    answer.clear();
    c.socket->ioctl("tcpip::tcp_settings_string", answer);
    const size_t s = answer.find("sndbuf="), r = answer.find(";rcvbuf=");
    ASSERT_NE(s, std::string::npos) << answer;
    const int sndbuf = std::stoi(answer.substr(7));
    const int rcvbuf = std::stoi(answer.substr(r + 8));
    EXPECT_GT(sndbuf, 0);
    EXPECT_GT(rcvbuf, 0);
    EXPECT_EQ(answer, "sndbuf=" + std::to_string(sndbuf) + ";rcvbuf=" + std::to_string(rcvbuf) +
                          ";keepalive=0;nodelay=1;maxsend=2147483647;maxunhandled=524288;");
    EXPECT_THROW(c.socket->ioctl("tcpip::unknown", answer), mirn::exception);

    c.socket->ioctl("tcpip::tcp::set_send_buffer::65537", answer);
    ASSERT_TRUE(c.sink->wait_for([&] { return !c.sink->errors.empty(); }));
    EXPECT_EQ(c.sink->errors.at(0), ":Error in 'set_buffer'");
    answer.clear();
    c.socket->ioctl("tcpip::tcp_settings_string", answer);
    EXPECT_EQ(answer, ":Error in 'run'");
}

TEST_F(TcpSocket, AddressesOfIpv4MappedPeersReadAsIpv4)
{
    connection c(false, -1, true);
    if (!c.socket)
        GTEST_SKIP() << "no dual-stack IPv6 socket here";
    std::string address, address_port;
    int port = 0;
    c.socket->get_remote_address(&address, &port, &address_port);
    EXPECT_EQ(address, "127.0.0.1");
    EXPECT_GT(port, 0);
    EXPECT_EQ(address_port, "127.0.0.1:" + std::to_string(port));
    c.socket->get_local_address(&address, nullptr, nullptr);
    EXPECT_EQ(address, "127.0.0.1");
}

// A connect sink that keeps what it is told.
class connect_recorder : public mirn::i_netmt_connect_sink {
public:
    void failed(const mirn::exception &e) override
    {
        std::lock_guard<std::mutex> l(m);
        outcomes.push_back("failed:" + e.description());
        cv.notify_all();
    }
    void connected(const mirn::refc_obj<mirn::i_netmt_transport> &t, mirn::refc_obj<mirn::i_netmt_sink> &out) override
    {
        std::lock_guard<std::mutex> l(m);
        outcomes.push_back("connected");
        transport = t;
        out = sink;
        cv.notify_all();
    }
    bool wait(int ms = 10000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return !outcomes.empty(); });
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> outcomes;
    mirn::refc_obj<mirn::i_netmt_transport> transport;
    mirn::refc_obj<socket_recording_sink> sink{new socket_recording_sink};
};

TEST_F(TcpSocket, ConnectReachesAListenerAndCarriesData)
{
    net_test::library();
    loopback_listener l;
    mirn::refc_obj<connect_recorder> r(new connect_recorder);
    mirn::tcp_connect(r, "127.0.0.1", l.port);
    const int peer = accept(l.fd, nullptr, nullptr);
    ASSERT_TRUE(r->wait());
    ASSERT_EQ(r->outcomes, std::vector<std::string>{"connected"});
    mirn::netbuf b = mirn::netbuf::from_string("ping");
    r->transport->send(b);
    char buf[4];
    ASSERT_EQ(read(peer, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    ASSERT_EQ(write(peer, "pong", 4), 4);
    ASSERT_TRUE(r->sink->wait_for([&] { return r->sink->bytes == "pong"; }));
    r->transport->disconnect();
    ASSERT_TRUE(r->sink->wait_for([&] { return !r->sink->errors.empty(); }));
    r->transport.reset();
    r->sink->wait_for([] { return false; }, 50); // let the event thread drop its handles
    close(peer);
}

TEST_F(TcpSocket, ConnectFailuresReachTheSinkOnce)
{
    net_test::library();
    net_test::refusing_port closed;
    ASSERT_NE(closed.port, 0);
    mirn::refc_obj<connect_recorder> refused(new connect_recorder);
    mirn::tcp_connect(refused, "127.0.0.1", closed.port);
    ASSERT_TRUE(refused->wait());
    const std::string text = std::to_string(ECONNREFUSED) + ", " + mirn::safe_strerror(ECONNREFUSED);
    ASSERT_EQ(refused->outcomes.size(), 1u);
    const std::string &o = refused->outcomes[0];
    EXPECT_TRUE(o == "failed::Error from 'connect' (called in 'socket_event'): " + text ||
                o == "failed::Error from 'connect' (called in 'start_new'): " + text)
        << o;

    mirn::refc_obj<connect_recorder> unknown(new connect_recorder);
    mirn::tcp_connect(unknown, "no-such-host.invalid", 80);
    ASSERT_TRUE(unknown->wait());
    EXPECT_EQ(unknown->outcomes.at(0).rfind("failed:getaddrinfo error: ", 0), 0u) << unknown->outcomes.at(0);
}

} // namespace
