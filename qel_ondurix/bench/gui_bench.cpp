// Ratios within one run: a tray refresh over 50 session status files with a
// changed summary next to the lstat and read of the same files alone; a
// command word list handed to a running instance over the single-instance
// channel (up to its signal) next to one round trip of the base IPC.
#include "bench_app.h"

#include <qel_ondurix/connection/jox_status_files.h>
#include <qel_ondurix/tray/jox_tray_icon.h>

#include <QtUtils/qtutils_ipc.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/ipc.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace gui_bench {

struct bench_root {
    std::string dir;
    bench_root()
    {
        char pattern[] = "/tmp/gui-bench-XXXXXX";
        dir = ::mkdtemp(pattern) ? pattern : "";
        for (const char *d : {"/tmp", "/home", "/Library/QelRuntime/status"})
            std::filesystem::create_directories(dir + d);
        ::setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
        ::setenv("HOME", (dir + "/home").c_str(), 1);
    }
    ~bench_root()
    {
        ::unsetenv("QEL_SYSTEM_ROOT");
        std::filesystem::remove_all(dir);
    }
    std::string status() const { return dir + "/Library/QelRuntime/status"; }
};

class quiet : public mirn::ipc {
public:
    explicit quiet(const std::string &name) : mirn::ipc(mirn::ipc::none, name) {}
    std::string commandReceived(const std::string &) override { return std::string(); }
};

const int k_files = 50;

// 50 hosts' status files and their endpoints, the service's endpoint.
struct tray_fixture {
    bench_root root;
    std::vector<mirn::ipc::server_ptr<quiet>> hosts;
    mirn::ipc::server_ptr<quiet> service;
    tray_fixture()
    {
        ondurix_bench::library();
        ondurix_bench::app();
        for (int i = 0; i < k_files; ++i) {
            const std::string pid = std::to_string(70000 + i);
            hosts.push_back(mirn::ipc::create<quiet>("qellightfast_" + pid));
            std::string record;
            mirn_packet<std::map<std::string, std::string>>::push(
                record, {{"pid", pid}, {"instance", "qellightfast_" + pid}, {"session", "s" + pid}, {"username", "u"}});
            std::ofstream(root.status() + "/qellightfast_" + std::to_string(i) + ".dat", std::ios::binary) << record;
        }
        service = mirn::ipc::create<quiet>("qel_ondurix");
    }
};

void summary(int n)
{
    qel_jox::replace_status_file("tray", qel_jox::tray_connections_record(
                                             false, {{"grid " + std::to_string(n % 2), true, false, true, false}}));
}

void BM_TrayRefreshChangedSummary(benchmark::State &state)
{
    tray_fixture f;
    summary(0);
    tray_icon::reset_state();
    tray_icon tray;
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        summary(++n);
        state.ResumeTiming();
        tray.refresh();
    }
    if (tray.rebuilds() < int(state.iterations()))
        state.SkipWithError("a refresh did not rebuild");
}
BENCHMARK(BM_TrayRefreshChangedSummary)->Unit(benchmark::kMicrosecond);

void BM_TrayRefreshBaselineReadFiles(benchmark::State &state)
{
    tray_fixture f;
    summary(0);
    std::vector<std::string> paths;
    for (int i = 0; i < k_files; ++i)
        paths.push_back(f.root.status() + "/qellightfast_" + std::to_string(i) + ".dat");
    paths.push_back(f.root.status() + "/tray");
    for (auto _ : state) {
        for (const std::string &p : paths) {
            struct stat st {};
            ::lstat(p.c_str(), &st);
            std::string data;
            mirn::get_file(data, p);
            benchmark::DoNotOptimize(data.data());
        }
    }
}
BENCHMARK(BM_TrayRefreshBaselineReadFiles)->Unit(benchmark::kMicrosecond);

void BM_WordsHandOver(benchmark::State &state)
{
    bench_root root;
    ondurix_bench::library();
    ondurix_bench::app();
    QCoreApplication::setApplicationName("Qel Ondurix");
    std::unique_ptr<QtUtils::InstanceIPC> channel(QtUtils::InstanceIPC::create(true, true));
    int received = 0;
    QObject::connect(channel.get(), QOverload<QStringList>::of(&QtUtils::InstanceIPC::commandReceived),
                     [&](const QStringList &) { ++received; });
    const QStringList words{"grant", "token", "tag", "a;b"};
    for (auto _ : state) {
        const int before = received;
        if (!QtUtils::InstanceIPC::sendCommand(words, true)) {
            state.SkipWithError("not delivered");
            break;
        }
        while (received == before)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    }
}
BENCHMARK(BM_WordsHandOver)->Unit(benchmark::kMicrosecond);

void BM_WordsHandOverBaselineRoundTrip(benchmark::State &state)
{
    bench_root root;
    ondurix_bench::library();
    auto server = mirn::ipc::create<quiet>("bench_round_trip");
    std::string request;
    mirn_packet<std::vector<std::string>>::push(request, {"grant", "token", "tag", "a;b"});
    std::string reply;
    for (auto _ : state)
        if (!mirn::ipc::sendCommand("bench_round_trip", request, &reply)) {
            state.SkipWithError("no reply");
            break;
        }
}
BENCHMARK(BM_WordsHandOverBaselineRoundTrip)->Unit(benchmark::kMicrosecond);

} // namespace gui_bench
