// Time from exec of QelLightFast to its session running (the status file
// appears, written when the session runs) beside tools/relay_client
// connecting to the same stand-in relay and making one control call, so
// the host's own start-up shows as the ratio of the two.
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/process.h>

#include <benchmark/benchmark.h>

#include <relay/e2e/relay_sim_support.h>
#include <support/temp_dir.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int k_codes = 64;

std::string code_of(int n) { return std::to_string(200000 + n); }

// One system root and one relay for the whole run; its session table has a
// code for each host start.
struct bench_world {
    std::string root, status_dir;
    std::unique_ptr<relay_e2e::relay_sim> relay;
    int next_code = 0;

    bench_world()
    {
        root = mirn_test::make_temp_dir("qel-host-start-bench");
        if (root.empty())
            std::abort();
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        setenv("HOME", (root + "/home").c_str(), 1);
        new mirn::init(nullptr);
        status_dir = root + "/status";
        for (const char *d : {"/tmp", "/home", "/dev", "/etc", "/app", "/certs", "/status", "/client",
                              "/Library/QelRuntime/sessions"})
            fs::create_directories(root + d);
        fs::permissions(root + "/Library/QelRuntime/sessions", fs::perms(01777));
        std::ofstream(root + "/dev/console");
        fs::copy_file(QEL_LIGHT_FAST, root + "/app/QelLightFast");
        if (mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root + "/certs"}, 60) != 0)
            std::abort();
        std::string table;
        for (int i = 0; i < k_codes; ++i)
            table += std::string(i ? ", " : "") + R"({"code": ")" + code_of(i) + R"(", "username": "ann"})";
        const std::string scenario = R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
            "connection_data_files": {"key_cs": ")" + root + R"(/certs/v1.pem"},
            "inner_tls": {"cert": ")" + root + R"(/certs/v1.pem", "key": ")" + root + R"(/certs/v1.key"},
            "sessions": {"table": [)" + table + "]}}";
        relay = std::make_unique<relay_e2e::relay_sim>(root + "/certs", scenario);
        if (relay->port <= 0)
            std::abort();
        const std::string port = std::to_string(relay->port);
        xstd::init_storage();
        xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::address", "127.0.0.1:" + port, xstd::file);
        xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::ports", port, xstd::file);
        std::ifstream ca(root + "/certs/peer-ca.pem");
        xstd::set_config_string_ex(xstd::system, "Qel Light\\peer_channel_ca",
                                   std::string(std::istreambuf_iterator<char>(ca), {}), xstd::file);
    }
    ~bench_world()
    {
        relay.reset();
        mirn_test::remove_temp_dir(root);
    }
};

// Mean seconds of each side, for the ratio printed at the end.
double g_host_mean = 0, g_client_mean = 0;

bench_world &world()
{
    static bench_world w;
    return w;
}

// Waits (inotify, bounded) until dir/name is created.
bool wait_created(int in, const std::string &dir, const std::string &name, int timeout_ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!fs::exists(dir + "/" + name)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, int(left)) > 0) {
            char buf[4096];
            (void)!read(in, buf, sizeof buf);
        }
    }
    return true;
}

void BM_HostExecToSessionRunning(benchmark::State &state)
{
    bench_world &w = world();
    const int in = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(in, w.status_dir.c_str(), IN_CREATE);
    double total = 0;
    for (auto _ : state) {
        if (w.next_code >= k_codes) {
            state.SkipWithError("out of session codes");
            break;
        }
        for (const auto &e : fs::directory_iterator(w.status_dir))
            fs::remove(e.path());
        const auto start = std::chrono::steady_clock::now();
        mirn::process host(w.root + "/app/QelLightFast",
                           {"--grid-conf", "g", "--status-path", w.status_dir, "--connect", code_of(w.next_code++),
                            "--force-transport", "direct"});
        const bool running = wait_created(in, w.status_dir, "qellightfast_0.dat", 30000);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        total += took;
        host.kill(9);
        long long code = 0;
        host.wait(10, &code);
        if (!running) {
            state.SkipWithError("the session did not run");
            break;
        }
    }
    close(in);
    if (state.iterations())
        g_host_mean = total / double(state.iterations());
}
BENCHMARK(BM_HostExecToSessionRunning)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

void BM_RelayClientOneCall(benchmark::State &state)
{
    bench_world &w = world();
    // The control call get_session_info (number 49, no fields), which the
    // relay's session table answers.
    const std::string call = std::string("1") + char(1);
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        mirn::process client("/usr/bin/env",
                             {"HOME=" + w.root + "/client", RELAY_CLIENT, "--connect",
                              "127.0.0.1:" + std::to_string(w.relay->port), "--set", "force=direct", "--call", call});
        std::string out;
        while (client.read(&mirn::process::string_reader, &out, 30)) {
        }
        long long code = -1;
        client.wait(30, &code);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(took);
        total += took;
        if (code != 0 || out.find("rpc call") == std::string::npos) {
            state.SkipWithError(("relay_client failed: " + out).c_str());
            break;
        }
    }
    if (state.iterations())
        g_client_mean = total / double(state.iterations());
}
BENCHMARK(BM_RelayClientOneCall)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_host_mean > 0 && g_client_mean > 0)
        std::printf("exec to session running / relay_client connect and one call: %.2f (%.1f ms / %.1f ms)\n",
                    g_host_mean / g_client_mean, g_host_mean * 1000, g_client_mean * 1000);
    return 0;
}
