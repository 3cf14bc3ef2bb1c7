// The socket event listener: post-to-run latency and task throughput from
// another thread beside a bare poll-and-pipe loop and a queued executor over
// a thread pool; dispatch over 1,000 watched socket pairs with 10 ready
// beside a bare poll loop over the same descriptors; the forwarding sink's
// hop.
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/net/netmt_transport.h>
#include <mirn-rpt/net/socket_event_listener.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// The baseline: one thread polling a pipe and draining a locked queue.
class bare_poll_loop {
public:
    bare_poll_loop()
    {
        // Both ends are non-blocking: the loop can read until the pipe is empty, and a poster is
        // not held up by a full one.
        if (pipe2(m_pipe, O_NONBLOCK) != 0)
            std::abort();
        m_thread = std::thread([this] { loop(); });
    }
    ~bare_poll_loop()
    {
        // The stop flag is set by a task, so it is touched on the loop thread alone once that runs
        // and needs no lock. Tasks queued earlier still run before it.
        post(mirn::runnable::make([this] { m_stop = true; }));
        m_thread.join();
        close(m_pipe[0]);
        close(m_pipe[1]);
    }
    // The task is queued before the byte is written, so a loop woken by that byte finds it.
    void execute(const mirn::runnable &r)
    {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            m_queue.push_back(r);
        }
        // A failed write to a full pipe loses nothing: the bytes already there will wake the loop,
        // and the task is in the queue by then.
        const char x = 'X';
        (void)!write(m_pipe[1], &x, 1);
    }
    void post(const mirn::runnable &r) { execute(r); }

private:
    void loop()
    {
        pollfd p{m_pipe[0], POLLIN, 0};
        while (!m_stop) {
            if (poll(&p, 1, -1) <= 0)
                continue;
            char drain[128];
            // The pipe is emptied before the queue. The other way round, the byte for a task
            // posted after the last queue check could be swallowed here and the task would sit
            // until the next post.
            while (read(m_pipe[0], drain, sizeof drain) > 0) {
            }
            for (;;) {
                mirn::runnable r;
                {
                    std::lock_guard<std::mutex> g(m_mutex);
                    if (m_queue.empty())
                        break;
                    r = m_queue.front();
                    m_queue.erase(m_queue.begin());
                }
                // Run after the lock is released, so a task may itself post to this loop without
                // deadlock.
                r.run_and_delete();
            }
        }
    }
    int m_pipe[2];
    std::mutex m_mutex;
    std::vector<mirn::runnable> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

// One post at a time, waiting for the run: latency percentiles in counters.
template <class Post>
void latency(benchmark::State &state, Post post)
{
    std::vector<double> samples;
    mirn::semaphore ran(1, 0);
    for (auto _ : state) {
        const auto start = clock_type::now();
        // Written by the running task and read here after the wait; the semaphore orders the two
        // and keeps the captured locals alive until the task has used them.
        clock_type::time_point at;
        post(mirn::runnable::make([&] {
            at = clock_type::now();
            ran.post();
        }));
        ran.wait();
        samples.push_back(std::chrono::duration<double, std::micro>(at - start).count());
    }
    std::sort(samples.begin(), samples.end());
    // With 1,000 sorted samples these are entries 500 and 990. A single sample gives index 0 for
    // both.
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p99_us"] = samples[samples.size() * 99 / 100];
}

// Batches of 10,000 tasks posted from this thread: tasks per second.
template <class Post>
void throughput(benchmark::State &state, Post post)
{
    const int batch = 10000;
    for (auto _ : state) {
        // The task that takes the count from 1 to 0 posts the semaphore, so the posting thread is
        // woken once per batch and not 10,000 times.
        std::atomic<int> left{batch};
        mirn::semaphore done(1, 0);
        for (int i = 0; i < batch; ++i)
            post(mirn::runnable::make([&] {
                if (--left == 0)
                    done.post();
            }));
        done.wait();
    }
    state.SetItemsProcessed(state.iterations() * batch);
}

void BM_ListenerLatency(benchmark::State &state)
{
    auto l = mirn::i_socket_event_listener::create();
    latency(state, [&](const mirn::runnable &r) { l->execute(r); });
}
void BM_BarePollLoopLatency(benchmark::State &state)
{
    bare_poll_loop b;
    latency(state, [&](const mirn::runnable &r) { b.execute(r); });
}
void BM_QueuedPoolLatency(benchmark::State &state)
{
    // The pool is declared before the queued executor built on it, so it is destroyed after it.
    mirn::thread_pool pool(4, 5000);
    mirn::queued_executor q(pool.as_executor());
    latency(state, [&](const mirn::runnable &r) { q.execute(r); });
}
void BM_ListenerThroughput(benchmark::State &state)
{
    auto l = mirn::i_socket_event_listener::create();
    throughput(state, [&](const mirn::runnable &r) { l->execute(r); });
}
void BM_BarePollLoopThroughput(benchmark::State &state)
{
    bare_poll_loop b;
    throughput(state, [&](const mirn::runnable &r) { b.execute(r); });
}
void BM_QueuedPoolThroughput(benchmark::State &state)
{
    mirn::thread_pool pool(4, 5000);
    mirn::queued_executor q(pool.as_executor());
    throughput(state, [&](const mirn::runnable &r) { q.execute(r); });
}
BENCHMARK(BM_ListenerLatency)->UseRealTime();
BENCHMARK(BM_BarePollLoopLatency)->UseRealTime();
BENCHMARK(BM_QueuedPoolLatency)->UseRealTime();
BENCHMARK(BM_ListenerThroughput)->UseRealTime();
BENCHMARK(BM_BarePollLoopThroughput)->UseRealTime();
BENCHMARK(BM_QueuedPoolThroughput)->UseRealTime();

// 1,000 watched socket pairs; each round this thread writes a byte into 10
// of them and waits until the 10 sinks have read theirs.
struct pairs {
    static constexpr int count = 1000, ready = 10;
    std::vector<int> a, b;
    pairs()
    {
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        // The pairs take 2,000 descriptors, and 64 more are allowed for everything else. Below
        // 2,064 the soft limit is raised to 2,256, or to the hard limit if that is lower; should
        // it still fall short, socketpair() fails and the run aborts.
        if (lim.rlim_cur < 2 * count + 64) {
            lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2 * count + 256);
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        for (int i = 0; i < count; ++i) {
            int fd[2];
            if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fd) != 0)
                std::abort();
            // The a ends are watched and read, the b ends are written by the benchmark thread.
            a.push_back(fd[0]);
            b.push_back(fd[1]);
        }
    }
    ~pairs()
    {
        for (int i = 0; i < count; ++i) {
            close(a[i]);
            close(b[i]);
        }
    }
};

// Counts bytes actually read, not wake-ups, so an event that finds nothing leaves the total alone.
// The descriptor stays owned by pairs.
class bounce_sink : public mirn::i_socket_event_listener::i_sink {
public:
    bounce_sink(int fd, std::atomic<long> *events) : m_fd(fd), m_events(events) {}
    void on_event() override
    {
        char c;
        // A round puts one byte in a socket and the next waits for it to be read, so a one-byte
        // read empties it.
        if (read(m_fd, &c, 1) == 1)
            ++*m_events;
    }

private:
    int m_fd;
    std::atomic<long> *m_events;
};

void BM_ListenerDispatch1000Watched10Ready(benchmark::State &state)
{
    pairs p;
    auto l = mirn::i_socket_event_listener::create();
    std::atomic<long> events{0};
    std::vector<mirn::refc_obj<mirn::i_socket_event_listener::i_registration>> regs;
    mirn::semaphore done(1, 0);
    // Registration runs as a task on the listener, and the wait below holds back the first round
    // until all 1,000 sinks are in place.
    l->execute(mirn::runnable::make([&] {
        for (int i = 0; i < pairs::count; ++i)
            regs.push_back(l->listen(mirn::refc_obj<mirn::i_socket_event_listener::i_sink>(
                                         new bounce_sink(p.a[i], &events)),
                                     p.a[i], mirn::i_socket_event_listener::event_read));
        done.post();
    }));
    done.wait();
    // This thread refills the ready pairs; each iteration is one round of 10.
    for (auto _ : state) {
        // Taken before the writes. Read afterwards, it could already include bytes of this round,
        // and the loop below would wait for events that never come.
        const long target = events.load() + pairs::ready;
        // The stride is 1000 / 10 = 100, so pairs 0, 100, ... 900 are used and the ready ones are
        // spread over the whole set.
        for (int i = 0; i < pairs::ready; ++i)
            (void)!write(p.b[i * (pairs::count / pairs::ready)], "x", 1);
        // Spins without sleeping, so the measured round does not include waking this thread.
        while (events.load() < target) {
        }
    }
    // The registrations are dropped on the listener, and the wait makes sure of it before p closes
    // the descriptors they watch.
    l->execute(mirn::runnable::make([&] {
        regs.clear();
        done.post();
    }));
    done.wait();
    state.SetItemsProcessed(state.iterations() * pairs::ready);
}

void BM_BarePollDispatch1000Watched10Ready(benchmark::State &state)
{
    pairs p;
    std::vector<pollfd> fds;
    for (int fd : p.a)
        fds.push_back(pollfd{fd, POLLIN, 0});
    std::atomic<long> events{0};
    std::atomic<bool> stop{false};
    std::thread t([&] {
        while (!stop) {
            // The 20 ms limit lets the thread notice stop when no socket is ready; the delay falls
            // after the timed loop.
            if (poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            // Each wake-up walks all 1,000 entries to find the ready ones, a cost that grows with
            // the number watched.
            for (const pollfd &f : fds) {
                char c;
                if ((f.revents & POLLIN) && read(f.fd, &c, 1) == 1)
                    ++events;
            }
        }
    });
    for (auto _ : state) {
        const long target = events.load() + pairs::ready;
        for (int i = 0; i < pairs::ready; ++i)
            (void)!write(p.b[i * (pairs::count / pairs::ready)], "x", 1);
        while (events.load() < target) {
        }
    }
    // The thread is joined before p goes out of scope and closes the descriptors it polls.
    stop = true;
    t.join();
    state.SetItemsProcessed(state.iterations() * pairs::ready);
}
BENCHMARK(BM_ListenerDispatch1000Watched10Ready)->UseRealTime();
BENCHMARK(BM_BarePollDispatch1000Watched10Ready)->UseRealTime();

// The forwarding sink's hop onto an immediate executor, and a direct call.
class counting_sink : public mirn::i_netmt_executor_sink {
public:
    mirn::executor get_executor() override { return mirn::executor::immediate(); }
    void error(const mirn::exception &) override {}
    void received(mirn::netbuf &, mirn::netmt_packet_handled &) override { ++count; }
    void queue_empty() override { ++count; }
    // A plain long, read by the benchmark without any wait, so it relies on calls arriving in the
    // benchmark thread.
    long count = 0;
};

void BM_ForwardingSinkHop(benchmark::State &state)
{
    mirn::refc_obj<counting_sink> target(new counting_sink);
    mirn::refc_obj<mirn::i_netmt_sink> fwd = target->forward_to_executor();
    for (auto _ : state)
        fwd->queue_empty();
    benchmark::DoNotOptimize(target->count);
}
void BM_DirectSinkCall(benchmark::State &state)
{
    mirn::refc_obj<counting_sink> target(new counting_sink);
    // The call goes through the same interface type as the forwarded one, so the difference
    // between the two results is the forwarding layer and not virtual dispatch.
    mirn::refc_obj<mirn::i_netmt_sink> direct(target);
    for (auto _ : state)
        direct->queue_empty();
    benchmark::DoNotOptimize(target->count);
}
BENCHMARK(BM_ForwardingSinkHop);
BENCHMARK(BM_DirectSinkCall);

} // namespace

BENCHMARK_MAIN();
