// The encoder channel against its baselines, in one run:
// - 64 KiB protocol-byte round trips (tag 10 out, echoed back as tag 10 by
//   the stand-in streamer) next to bare version-2 round trips of the same
//   size between two in-process ends;
// - the real kvsc_stream from exec to its registration next to fork, exec
//   and reaping of a program that exits at once.
#include <plugin/encoder_proxy.h>

#include <kvsc/tests/support/quiet_transport.h>

#include "../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <cstdlib>
#include <mutex>

namespace {

using mirn::netbuf;
using mirn::refc_obj;

// Counts what reaches the stream runner and when it is closed.
class counting_runner : public kvsc_test::quiet_transport {
public:
    void send(const netbuf &) override { bump(received); }
    void close() override { bump(closed); }
    void wait(std::atomic<long long> &what, long long n)
    {
        std::unique_lock l(m);
        cv.wait(l, [&] { return what >= n; });
    }
    std::atomic<long long> received{0}, closed{0};

private:
    void bump(std::atomic<long long> &what)
    {
        std::lock_guard l(m);
        ++what;
        cv.notify_all();
    }
    std::mutex m;
    std::condition_variable cv;
};

struct system_root {
    system_root()
    {
        dir = mirn_test::make_temp_dir("stream-bench");
        ::mkdir((dir + "/tmp").c_str(), 0755);
        setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
    }
    ~system_root() { mirn_test::remove_temp_dir(dir); }
    std::string dir;
};

refc_obj<desktop::encoder_proxy_client> start_client(counting_runner *runner, const std::string &launcher)
{
    desktop::encoder_proxy_client::set_launcher_path([launcher] { return launcher; });
    auto e = desktop::encoder_proxy_client::create(runner);
    return refc_obj<desktop::encoder_proxy_client>(dynamic_cast<desktop::encoder_proxy_client *>(e.raw()));
}

void BM_ProxyTag10RoundTrip(benchmark::State &state)
{
    system_root root;
    refc_obj<counting_runner> runner(new counting_runner);
    auto client = start_client(runner.raw(), IPC2_PEER);
    const netbuf bytes = netbuf::from_string(std::string(64 << 10, 'p'));
    long long n = 0;
    client->data(bytes);
    runner->wait(runner->received, ++n);
    for (auto _ : state) {
        client->data(bytes);
        runner->wait(runner->received, ++n);
    }
    client->stop();
    runner->wait(runner->closed, 1);
    state.SetBytesProcessed(2 * state.iterations() * (64 << 10));
}
BENCHMARK(BM_ProxyTag10RoundTrip)->UseRealTime();

class echo_end : public mirn::ipc2::receiver {
public:
    void on_connected(const refc_obj<mirn::ipc2::transport> &t) override { link = t; }
    void on_received(netbuf &m) override { link->send(m); }
    void on_disconnected() override {}
    mirn::executor executor() override { return mirn::scheduler_pool(); }
    refc_obj<mirn::ipc2::transport> link;
};

class counting_end : public mirn::ipc2::receiver {
public:
    void on_received(netbuf &) override
    {
        std::lock_guard l(m);
        ++count;
        cv.notify_all();
    }
    void on_disconnected() override {}
    mirn::executor executor() override { return mirn::scheduler_pool(); }
    void wait(long long n)
    {
        std::unique_lock l(m);
        cv.wait(l, [&] { return count >= n; });
    }
    std::mutex m;
    std::condition_variable cv;
    long long count = 0;
};

void BM_BareIpc2RoundTrip(benchmark::State &state)
{
    system_root root;
    refc_obj<echo_end> echo(new echo_end);
    refc_obj<counting_end> near(new counting_end);
    mirn::ipc2::server s(refc_obj<mirn::ipc2::receiver>(echo.raw()), "stream_bench_0", true, true);
    auto link = mirn::ipc2::connect(refc_obj<mirn::ipc2::receiver>(near.raw()), "stream_bench_0", 0);
    const netbuf bytes = netbuf::from_string(std::string(64 << 10, 'p'));
    long long n = 0;
    link->send(bytes);
    near->wait(++n);
    for (auto _ : state) {
        link->send(bytes);
        near->wait(++n);
    }
    link->close();
    state.SetBytesProcessed(2 * state.iterations() * (64 << 10));
}
BENCHMARK(BM_BareIpc2RoundTrip)->UseRealTime();

void BM_StreamerExecToRegistration(benchmark::State &state)
{
    system_root root;
    for (auto _ : state) {
        refc_obj<counting_runner> runner(new counting_runner);
        auto client = start_client(runner.raw(), std::string(PAVONA_DIR) + "/kvsc_stream");
        while (!client->registered() && runner->closed == 0)
            std::this_thread::yield();
        state.PauseTiming();
        client->stop();
        runner->wait(runner->closed, 1);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StreamerExecToRegistration)->UseRealTime()->Iterations(20);

void BM_ForkExecOfAProgramExitingAtOnce(benchmark::State &state)
{
    for (auto _ : state) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl("/bin/true", "true", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}
BENCHMARK(BM_ForkExecOfAProgramExitingAtOnce)->UseRealTime()->Iterations(20);

} // namespace

BENCHMARK_MAIN();
