// The version-2 channel against a bare unix socket pair doing the same
// writes and reads: round trips of 64 KiB and 1 MiB messages, and small
// messages per second from one and from four sending threads.
#include <ipc2/connection.h>

#include <mirn-rpt/core/errlog.h>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using mirn::netbuf;
using mirn::refc_obj;
namespace ipc2 = mirn::ipc2;

// Sends every message back on its own connection.
class echo : public ipc2::receiver {
public:
    // Uses link unchecked, so link has to be set before the first message reaches this end. The
    // round-trip benchmark sets it between building the pair and the first send.
    void on_received(netbuf &m) override { link->send(m); }
    void on_disconnected() override {}
    mirn::executor executor() override { return mirn::scheduler_pool(); }
    refc_obj<ipc2::transport> link;
};

// Counts messages and bytes, and wakes a waiter at a target count.
class counter : public ipc2::receiver {
public:
    void on_received(netbuf &m) override
    {
        std::lock_guard l(mutex);
        ++count;
        bytes += m.size();
        cv.notify_all();
    }
    void on_disconnected() override {}
    mirn::executor executor() override { return mirn::scheduler_pool(); }
    void wait_for(long long n)
    {
        std::unique_lock l(mutex);
        // The predicate is tested under the lock before sleeping, so a message that arrived before
        // the wait began is not missed. count is never reset, so n is a running total over all
        // iterations, not a per-batch number.
        cv.wait(l, [&] { return count >= n; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    long long count = 0;
    long long bytes = 0;
};

// Two connections over one socket pair: near receives what b sends, far receives what a sends.
struct channel_pair {
    channel_pair(const refc_obj<ipc2::receiver> &near, const refc_obj<ipc2::receiver> &far)
    {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            std::abort();
        a = refc_obj<ipc2::connection>(new ipc2::connection(sv[0]));
        b = refc_obj<ipc2::connection>(new ipc2::connection(sv[1]));
        ipc2::connection::attach(a, near);
        ipc2::connection::attach(b, far);
    }
    ~channel_pair()
    {
        // Runs before the members a and b are released, so both references are still valid here.
        a->close();
        b->close();
    }
    refc_obj<ipc2::connection> a, b;
};

void BM_Ipc2RoundTrip(benchmark::State &state)
{
    const int size = static_cast<int>(state.range(0));
    refc_obj<echo> e(new echo);
    refc_obj<counter> c(new counter);
    // Declared after e and c, so it is destroyed first: both connections are closed before the
    // local references to the receivers go.
    channel_pair p{refc_obj<ipc2::receiver>(c.raw()), refc_obj<ipc2::receiver>(e.raw())};
    e->link = refc_obj<ipc2::transport>(p.b.raw());
    const netbuf message = netbuf::from_string(std::string(static_cast<size_t>(size), 'm'));
    long long n = 0;
    for (auto _ : state) {
        p.a->send(message);
        // Waiting for the n-th reply before the next send keeps one message in flight, so an
        // iteration times a full round trip rather than throughput.
        c->wait_for(++n);
    }
    // The echo holds a reference to b. Without this reset, e would keep b alive after p is gone.
    e->link.reset();
    // Doubled because the payload crosses the channel twice: 10 iterations at 65536 bytes count as
    // 1310720 bytes.
    state.SetBytesProcessed(2 * state.iterations() * size);
}
// Wall time is used because much of the work happens on other threads, which the main thread's CPU
// time would not show.
BENCHMARK(BM_Ipc2RoundTrip)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

bool put(int fd, const char *p, size_t n)
{
    while (n > 0) {
        // send may accept only part of the data: if 40000 of 65536 bytes go out, the next pass
        // sends the remaining 25536. MSG_NOSIGNAL makes a closed peer show up as a failed call
        // instead of a SIGPIPE that would end the process.
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool take(int fd, char *p, size_t n)
{
    while (n > 0) {
        // A stream socket keeps no message boundaries, so reads repeat until n bytes are in. A
        // result of 0 means the peer has shut down, which is how the helper threads learn to stop.
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The same frames with plain reads and writes: an echo thread on one end.
void BM_BareSocketRoundTrip(benchmark::State &state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        std::abort();
    std::thread echoer([fd = sv[1]] {
        std::vector<char> buf;
        int64_t length = 0;
        while (take(fd, reinterpret_cast<char *>(&length), 8)) {
            buf.resize(static_cast<size_t>(length));
            // The body is read in full before the reply starts, so the main thread can finish
            // writing first. If both sides wrote 1 MiB without reading, full socket buffers could
            // block them both.
            if (!take(fd, buf.data(), buf.size()) || !put(fd, reinterpret_cast<char *>(&length), 8) ||
                !put(fd, buf.data(), buf.size()))
                break;
        }
    });
    const std::string message(size, 'm');
    std::vector<char> back(size);
    for (auto _ : state) {
        const int64_t length = static_cast<int64_t>(size);
        int64_t got = 0;
        put(sv[0], reinterpret_cast<const char *>(&length), 8);
        put(sv[0], message.data(), size);
        take(sv[0], reinterpret_cast<char *>(&got), 8);
        take(sv[0], back.data(), static_cast<size_t>(got));
    }
    ::shutdown(sv[0], SHUT_RDWR);
    // The shutdown ends the echoer's blocked read, so the join returns. The descriptors are closed
    // only afterwards, while no thread is using them.
    echoer.join();
    ::close(sv[0]);
    ::close(sv[1]);
    state.SetBytesProcessed(2 * state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_BareSocketRoundTrip)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

// Small messages one way; the batch ends when the reader has them all.
void BM_Ipc2SmallMessages(benchmark::State &state)
{
    const int threads = static_cast<int>(state.range(0));
    constexpr int per_thread = 20000;
    refc_obj<counter> c(new counter);
    // The sending end gets an empty receiver, since nothing is sent back to it.
    channel_pair p{refc_obj<ipc2::receiver>(), refc_obj<ipc2::receiver>(c.raw())};
    const netbuf message = netbuf::from_string(std::string(64, 's'));
    long long target = 0;
    for (auto _ : state) {
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; ++t)
            senders.emplace_back([&] {
                for (int i = 0; i < per_thread; ++i)
                    p.a->send(message);
            });
        for (auto &s : senders)
            s.join();
        // Grows with each iteration to match the counter's running total: with four threads the
        // targets are 80000, 160000 and so on.
        target += static_cast<long long>(threads) * per_thread;
        c->wait_for(target);
    }
    state.SetItemsProcessed(target);
}
BENCHMARK(BM_Ipc2SmallMessages)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareSocketSmallMessages(benchmark::State &state)
{
    const int threads = static_cast<int>(state.range(0));
    constexpr int per_thread = 20000;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        std::abort();
    std::atomic<long long> received{0};
    std::thread reader([&, fd = sv[1]] {
        // Must hold the largest body sent, as the reader takes length bytes into it without a
        // check. Raising the message size means raising this too.
        char buf[64];
        int64_t length = 0;
        while (take(fd, reinterpret_cast<char *>(&length), 8) && take(fd, buf, static_cast<size_t>(length)))
            received.fetch_add(1);
    });
    std::mutex frame; // whole frames from several threads, as the channel does
    const std::string message(64, 's');
    long long target = 0;
    for (auto _ : state) {
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; ++t)
            senders.emplace_back([&] {
                const int64_t length = 64;
                for (int i = 0; i < per_thread; ++i) {
                    // Held across both writes; otherwise another thread's bytes could fall between
                    // length and body, and the reader would take payload for a length.
                    std::lock_guard l(frame);
                    put(sv[0], reinterpret_cast<const char *>(&length), 8);
                    put(sv[0], message.data(), message.size());
                }
            });
        for (auto &s : senders)
            s.join();
        target += static_cast<long long>(threads) * per_thread;
        while (received.load() < target)
            std::this_thread::yield();
    }
    ::shutdown(sv[0], SHUT_RDWR);
    reader.join();
    ::close(sv[0]);
    ::close(sv[1]);
    state.SetItemsProcessed(target);
}
BENCHMARK(BM_BareSocketSmallMessages)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Every ended connection logs a line; keep them off the figures.
    mirn::errlog::set_log_filter([](const char *, size_t) { return 0; });
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
