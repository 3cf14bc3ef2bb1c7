// A 10 MB file from the stand-in relay's "PLUGINS" service, in one run:
// - through the session's downloader (progress records and the package
//   buffer) on a relay connection this process opened once;
// - by tools/relay_client, which writes it to a folder, once with the
//   download and once connecting alone, so that the difference of the two
//   is its transfer time.
// The ratio printed at the end is the downloader's MB/s over relay_client's.
#include <qel_light/session/configuration.h>
#include <qel_light/session/downloader.h>
#include <qel_light/session/plugin_def.h>

#include <mirn-rpt/core/init.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/rpc_wrapper.h>
#include <mirn-rpt/relay/rpt_srmux.h>

#include <benchmark/benchmark.h>

#include <relay/e2e/relay_sim_support.h>
#include <support/temp_dir.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using qel_light::plugin_def;

constexpr size_t k_size = 10u * 1024 * 1024;

class quiet_rpc : public mirn::rpcWrapperSink {
public:
    void func(const mirn::netbuf &, mirn::object<reply> answer) override { answer->send(mirn::netbuf()); }
    void rpc_broken() override {}
    void rpc_keepalive() override {}
};

// One system root, one relay serving "tk" and one relay connection of
// this process for the whole run.
struct bench_world {
    std::string root, port;
    std::unique_ptr<relay_e2e::relay_sim> relay;
    std::string last_success;
    std::unique_ptr<mirn::AutoTransport> transport;
    mirn::object<mirn::rptSRMux> srmux;

    bench_world()
    {
        root = mirn_test::make_temp_dir("qel-plugin-download-bench");
        if (root.empty())
            std::abort();
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", (root + "/home").c_str(), 1);
        new mirn::init(nullptr);
        for (const char *d : {"/home", "/certs", "/served", "/client", "/out"})
            fs::create_directories(root + d);
        if (mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root + "/certs"}, 60) != 0)
            std::abort();
        std::mt19937 gen(7);
        std::string file(k_size, '\0');
        for (char &c : file)
            c = char(gen());
        std::ofstream(root + "/served/tk", std::ios::binary) << file;
        const std::string certs = root + "/certs";
        relay = std::make_unique<relay_e2e::relay_sim>(certs, R"({"connection_data": {"grid_id": "G1"},
            "connection_data_files": {"key_cs": ")" + certs + R"(/v1.pem"},
            "inner_tls": {"cert": ")" + certs + R"(/v1.pem", "key": ")" + certs + R"(/v1.key"},
            "plugins": {"dir": ")" + root + R"(/served", "piece": 65536}})");
        if (relay->port <= 0)
            std::abort();
        port = std::to_string(relay->port);
        const std::string target = "127.0.0.1:" + port;
        transport = std::make_unique<mirn::AutoTransport>(mirn::string_map{{"connect", target}, {"force", "direct"}},
                                                          last_success, mirn::qexecutor{}, "bench");
        srmux = mirn::object<mirn::rptSRMux>(new mirn::rptSRMux("bench"));
        if (!srmux->start_and_wait(5, mirn::conn_pool_next_queued(), *transport,
                                   mirn::object<mirn::rpcWrapperSink>(new quiet_rpc), false, target, target, "", ""))
            std::abort();
    }
    ~bench_world()
    {
        srmux->disconnect();
        relay.reset();
        mirn_test::remove_temp_dir(root);
    }
};

bench_world &world()
{
    static bench_world w;
    return w;
}

// Mean seconds of each measurement, for the ratio printed at the end.
double g_downloader = 0, g_client_download = 0, g_client_connect = 0;

void BM_DownloaderOverTheRelay(benchmark::State &state)
{
    bench_world &w = world();
    mirn::rec_mutex lock;
    qel_light::downloader dl(lock);
    dl.set_progress_target(qel_light::configuration_simple("bench_dl"));
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    // The check runs after every piece; the transfer has ended once the
    // definition has a result.
    dl.set_end_check([&](const mirn::refc_obj<plugin_def> &def) {
        if (def->download_result == 0)
            return;
        std::lock_guard<std::mutex> l(m);
        ended = true;
        cv.notify_all();
    });
    dl.set_plugin_transfers(w.srmux->create_downloader(dl.sink_handle()));
    double total = 0;
    for (auto _ : state) {
        mirn::refc_obj<plugin_def> def(
            new plugin_def({{"name", "b"}, {"download_ticket", "tk"}, {"size", std::to_string(k_size)}}));
        {
            std::lock_guard<std::mutex> l(m);
            ended = false;
        }
        const auto start = std::chrono::steady_clock::now();
        dl.start_download(def);
        std::unique_lock<std::mutex> l(m);
        const bool done = cv.wait_for(l, std::chrono::seconds(60), [&] { return ended; });
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        total += took;
        if (!done || def->download_result != 1 || def->package_buffer.size() != k_size) {
            state.SkipWithError("the download did not complete");
            break;
        }
    }
    dl.set_plugin_transfers(mirn::object<mirn::SRDownloader>());
    if (state.iterations())
        g_downloader = total / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_size));
}
BENCHMARK(BM_DownloaderOverTheRelay)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// One relay_client run; false when it failed.
bool run_client(bench_world &w, const std::vector<std::string> &more, double &took)
{
    std::vector<std::string> args = {"HOME=" + w.root + "/client", "QEL_SYSTEM_ROOT=" + w.root + "/client",
                                     RELAY_CLIENT, "--connect", "127.0.0.1:" + w.port, "--set", "force=direct"};
    args.insert(args.end(), more.begin(), more.end());
    const auto start = std::chrono::steady_clock::now();
    mirn::process client("/usr/bin/env", args);
    std::string out;
    while (client.read(&mirn::process::string_reader, &out, 60)) {
    }
    long long code = -1;
    client.wait(30, &code);
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return code == 0;
}

void BM_RelayClientDownload(benchmark::State &state)
{
    bench_world &w = world();
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        const std::string out = w.root + "/out/" + std::to_string(n++);
        fs::create_directories(out);
        double took = 0;
        const bool ok = run_client(w, {"--download", "tk:" + std::to_string(k_size), "--dir", out}, took);
        state.SetIterationTime(took);
        total += took;
        if (!ok || fs::file_size(out + "/tk") != k_size) {
            state.SkipWithError("relay_client's download failed");
            break;
        }
        fs::remove_all(out);
    }
    if (state.iterations())
        g_client_download = total / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_size));
}
BENCHMARK(BM_RelayClientDownload)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_RelayClientConnectAlone(benchmark::State &state)
{
    bench_world &w = world();
    double total = 0;
    for (auto _ : state) {
        double took = 0;
        const bool ok = run_client(w, {}, took);
        state.SetIterationTime(took);
        total += took;
        if (!ok) {
            state.SkipWithError("relay_client failed");
            break;
        }
    }
    if (state.iterations())
        g_client_connect = total / double(state.iterations());
}
BENCHMARK(BM_RelayClientConnectAlone)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const double transfer = g_client_download - g_client_connect;
    if (g_downloader > 0 && transfer > 0) {
        const double mb = double(k_size) / (1024.0 * 1024.0);
        std::printf("download MB/s, downloader / relay_client's transfer: %.2f (%.1f MB/s / %.1f MB/s; "
                    "relay_client's whole run %.1f ms, connecting alone %.1f ms)\n",
                    (mb / g_downloader) / (mb / transfer), mb / g_downloader, mb / transfer,
                    g_client_download * 1000, g_client_connect * 1000);
    }
    return 0;
}
