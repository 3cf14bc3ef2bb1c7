// The relay adapter on loopback beside a blocking raw socket doing the same
// work: bytes per second with 64 KiB sends, and connect-to-wait_transport
// latency; and posting one callback through a connection executor beside a
// plain std::mutex queue with one consumer thread.
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/net/tcp_connect.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/netmt_2_tr.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

// Measures sending, connecting and callback posting, pairing each library path with a plain socket
// or queue that does the same work. The send benchmarks write to a drain thread and wait until it
// has counted the bytes, so delivery is timed and not just queueing. The connect benchmarks run
// against an acceptor thread that closes what it accepts. The helper threads are joined in
// destructors, so a benchmark has to end its connection before its drain goes out of scope.
void start_library()
{
    static mirn::init *start = new mirn::init(nullptr); // kept for the process
    (void)start;
}

int listener(int &port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one; getsockname below reads
    // it back for the caller.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, 128);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int blocking_connect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd;
}

// Reads and counts everything one accepted connection sends.
struct drain {
    std::atomic<long long> count{0};
    std::thread reader;
    int fd = -1;
    explicit drain(int listen_fd)
    {
        // Started in the constructor body, after count and fd have their initial values, because
        // the thread uses both at once.
        reader = std::thread([this, listen_fd] {
            fd = accept(listen_fd, nullptr, nullptr);
            std::string buffer(1 << 20, '\0');
            for (;;) {
                const ssize_t n = read(fd, buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                count += n;
            }
            close(fd);
        });
    }
    // Spins until the total since construction reaches n. The count is not reset between
    // iterations, so callers pass a running total.
    void wait_for(long long n)
    {
        while (count.load() < n)
            std::this_thread::yield();
    }
    // The reader leaves its loop only when read reports end of stream or an error, so this join
    // blocks until the sending side has closed.
    ~drain() { reader.join(); }
};

class quiet_sink : public rptTransportSink {
public:
    void received(const mirn::netbuf &) override {}
    void broken() override {}
    void queue_empty() override {}
};

// Builds a connect sink whose callbacks get a pooled connection executor, starts the TCP connect
// through it, then blocks in wait_transport for the resulting transport.
mirn::object<rptTransport> relay_connect(int port)
{
    auto cs = mirn::rpt_netmt_connect_sink::create("bench", mirn::qexecutor(mirn::conn_pool_next_queued()));
    mirn::tcp_connect(cs->make_connect_sink(mirn::object<rptTransportSink>(new quiet_sink)), "127.0.0.1", port);
    return cs->wait_transport();
}

const int send_size = 64 * 1024;
// 64 MiB, or 67,108,864 bytes, which makes 1,024 sends of 65,536 bytes per iteration.
const long long per_iteration = 64ll << 20;

void BM_AdapterSend64K(benchmark::State &state)
{
    start_library();
    int port = 0;
    const int lfd = listener(port);
    drain far(lfd);
    mirn::object<rptTransport> tr = relay_connect(port);
    const mirn::netbuf piece = mirn::netbuf::from_string(std::string(send_size, 'x'));
    long long sent = 0;
    for (auto _ : state) {
        for (long long done = 0; done < per_iteration; done += send_size)
            tr->send(piece);
        sent += per_iteration;
        // sent is cumulative: the first iteration waits for 67,108,864 bytes, the second for
        // 134,217,728.
        far.wait_for(sent);
    }
    state.SetBytesProcessed(sent);
    tr->disconnect();
    close(lfd);
}

void BM_RawSocketSend64K(benchmark::State &state)
{
    int port = 0;
    const int lfd = listener(port);
    drain far(lfd);
    const int fd = blocking_connect(port);
    const std::string piece(send_size, 'x');
    long long sent = 0;
    for (auto _ : state) {
        for (long long done = 0; done < per_iteration; done += send_size) {
            size_t off = 0;
            while (off < piece.size()) {
                // write may take only part of the piece, so off advances by what was accepted and
                // the loop sends the rest.
                const ssize_t n = write(fd, piece.data() + off, piece.size() - off);
                if (n <= 0)
                    break;
                off += size_t(n);
            }
        }
        sent += per_iteration;
        far.wait_for(sent);
    }
    state.SetBytesProcessed(sent);
    close(fd);
    close(lfd);
}

// A listener thread that accepts and closes, for connect latency.
struct acceptor {
    int fd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread worker;
    acceptor()
    {
        fd = listener(port);
        worker = std::thread([this] {
            for (;;) {
                const int c = accept(fd, nullptr, nullptr);
                // stop is tested after accept returns, so the connection that wakes the thread for
                // shutdown is closed here and not treated as another client.
                if (stop.load() || c < 0) {
                    if (c >= 0)
                        close(c);
                    break;
                }
                close(c);
            }
        });
    }
    ~acceptor()
    {
        // stop has to be set before the wake-up connection is made. In the other order the worker
        // could accept that connection, see stop still false and block in accept again, and the
        // join would hang.
        stop = true;
        close(blocking_connect(port));
        worker.join();
        close(fd);
    }
};

void BM_AdapterConnect(benchmark::State &state)
{
    start_library();
    acceptor far;
    for (auto _ : state) {
        mirn::object<rptTransport> tr = relay_connect(far.port);
        tr->disconnect();
    }
}

void BM_RawSocketConnect(benchmark::State &state)
{
    acceptor far;
    for (auto _ : state)
        close(blocking_connect(far.port));
}

const int posts = 10000;

void BM_ConnectionExecutorPost(benchmark::State &state)
{
    start_library();
    mirn::executor ex = mirn::conn_pool_next_queued();
    std::atomic<int> ran{0};
    for (auto _ : state) {
        // No callback from the previous iteration is still pending here, since that iteration
        // waited for the full count. The same wait keeps ran alive for the callbacks, which hold
        // it by reference.
        ran = 0;
        for (int i = 0; i < posts; ++i)
            ex.post([&ran] { ran.fetch_add(1, std::memory_order_release); });
        while (ran.load(std::memory_order_acquire) < posts)
            std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * posts);
}

void BM_MutexQueuePost(benchmark::State &state)
{
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stop = false;
    std::thread consumer([&] {
        std::unique_lock<std::mutex> l(m);
        for (;;) {
            // Wakes for work or for stop, but returns only once the queue is empty, so callbacks
            // queued before stop still run.
            cv.wait(l, [&] { return stop || !queue.empty(); });
            if (queue.empty())
                return;
            std::function<void()> f = std::move(queue.front());
            queue.pop_front();
            // The callback runs without the lock, so the producer can go on queueing meanwhile.
            l.unlock();
            f();
            l.lock();
        }
    });
    std::atomic<int> ran{0};
    for (auto _ : state) {
        ran = 0;
        for (int i = 0; i < posts; ++i) {
            {
                std::lock_guard<std::mutex> l(m);
                queue.emplace_back([&ran] { ran.fetch_add(1, std::memory_order_release); });
            }
            cv.notify_one();
        }
        while (ran.load(std::memory_order_acquire) < posts)
            std::this_thread::yield();
    }
    {
        // Setting stop under the mutex keeps the change from falling between the consumer's
        // predicate check and its sleep, where the notify would be lost.
        std::lock_guard<std::mutex> l(m);
        stop = true;
    }
    cv.notify_one();
    consumer.join();
    state.SetItemsProcessed(state.iterations() * posts);
}

} // namespace

// Wall time is used because much of the work happens on other threads, which the benchmark
// thread's CPU time would leave out.
BENCHMARK(BM_AdapterSend64K)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RawSocketSend64K)->UseRealTime()->MinTime(2.0);
// A fixed count gives both connect benchmarks the same 3,000 connections.
BENCHMARK(BM_AdapterConnect)->UseRealTime()->Iterations(3000);
BENCHMARK(BM_RawSocketConnect)->UseRealTime()->Iterations(3000);
BENCHMARK(BM_ConnectionExecutorPost)->UseRealTime();
BENCHMARK(BM_MutexQueuePost)->UseRealTime();

BENCHMARK_MAIN();
