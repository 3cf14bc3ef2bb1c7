// The restart helper's costs next to their base: "version" and "check"
// requests through the proxy and the service next to an echo over the
// same local IPC, and one scan of 1,000 instance files next to reading
// those files raw. Requests need root (the proxy trusts a root server
// only); the scan runs as anyone.
#include <daemon/installation.h>
#include <daemon/ipc_client.h>
#include <daemon/os_fs.h>
#include <daemon/os_sys.h>
#include <daemon/service.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/ipc.h>

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Every root made here goes when the program ends.
struct made_roots {
    ~made_roots()
    {
        std::error_code ec;
        for (const std::string &r : dirs)
            std::filesystem::remove_all(r, ec);
    }
    std::vector<std::string> dirs;
};

std::string make_root()
{
    static made_roots roots;
    char tmpl[] = "/tmp/helper-bench-XXXXXX";
    const char *dir = ::mkdtemp(tmpl);
    if (!dir)
        return std::string();
    roots.dirs.push_back(dir);
    ::setenv("QEL_SYSTEM_ROOT", dir, 1);
    ::mkdir((std::string(dir) + "/tmp").c_str(), 0755);
    return dir;
}

class echo : public mirn::ipc {
public:
    echo() : mirn::ipc(mirn::ipc::any_local_user, "helper_bench_echo") {}
    std::string commandReceived(const std::string &request) override { return request; }
};

// The service on its own thread, with its endpoint up.
struct running_service {
    running_service(const std::string &root) : svc(root + "/sessions", daemon_impl::system_clock())
    {
        mirn::pcall_(svc.executor(), [this] {
            svc.set_state(1);
            return 0;
        }).sync(20000, false);
    }
    ~running_service()
    {
        svc.stop();
        loop.join();
    }
    daemon_impl::service svc;
    std::thread loop{[this] {
        while (svc.step()) {
        }
    }};
};

void BM_IpcEcho(benchmark::State &state)
{
    make_root();
    auto server = mirn::ipc::create<echo>();
    std::string request, reply;
    mirn_packet<std::string>::push(request, std::string("version"));
    for (auto _ : state)
        if (!mirn::ipc::sendCommandEx("helper_bench_echo", request, mirn::ipc::server_root_only, &reply))
            state.SkipWithError("no echo (not root?)");
}

void BM_HelperVersion(benchmark::State &state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    running_service s(make_root());
    daemon_client::ifc &proxy = daemon_client::ipc_client();
    int64_t version = 0;
    std::string info;
    for (auto _ : state)
        proxy.version(version, info, nullptr);
}

void BM_HelperCheck(benchmark::State &state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    running_service s(make_root());
    daemon_client::ifc &proxy = daemon_client::ipc_client();
    for (auto _ : state)
        benchmark::DoNotOptimize(proxy.check("local"));
}

// Runs nothing: every program stays "running".
class idle_sys : public daemon_impl::os_sys {
public:
    mirn::fut<int> run(const std::string &, const daemon_impl::string_map &, const std::string &,
                       const std::vector<std::string> &) override
    {
        return mirn::fut<int>();
    }
    mirn::fut<int> monitor(const daemon_client::peer_info &, const daemon_impl::string_map &) override
    {
        return mirn::fut<int>();
    }
};

constexpr int instance_files = 1000;

// 1,000 instance files naming an executable of ours.
std::string instance_dir()
{
    static std::string dir;
    if (!dir.empty())
        return dir;
    const std::string root = make_root();
    dir = root + "/sessions";
    ::mkdir(dir.c_str(), 0700);
    const std::string exe = root + "/program";
    std::ofstream(exe) << "#!/bin/sh\n";
    ::chmod(exe.c_str(), 0755);
    ::chmod(root.c_str(), 0755);
    for (int i = 0; i < instance_files; ++i) {
        daemon_impl::process p;
        p.id = "id" + std::to_string(i);
        p.executable = exe;
        p.args = {"--connect-restore", "%file_check%", "%DAEMON_ID%"};
        p.parameters = {{"continuous", "true"}, {"DAEMON_PIPE_UID", "501"}, {"session_switch", "1"}};
        p.file = dir + "/qel_agent_" + p.id + ".dat";
        p.save();
    }
    return dir;
}

void BM_ReadInstanceFilesRaw(benchmark::State &state)
{
    const std::string dir = instance_dir();
    daemon_impl::os_fs &fs = daemon_impl::fs();
    for (auto _ : state) {
        size_t bytes = 0;
        for (const std::string &f : fs.find_files(dir + "/qel_agent_*.dat"))
            bytes += fs.file_get(f, 1 << 20).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * instance_files);
}

void BM_ScanInstanceFiles(benchmark::State &state)
{
    const std::string dir = instance_dir();
    static idle_sys sys;
    daemon_impl::set_sys(&sys);
    for (auto _ : state) {
        // A fresh service: every file becomes an instance and is started.
        daemon_impl::service svc(dir, daemon_impl::system_clock());
        svc.scan_instances();
        if (svc.instance_count() != size_t(instance_files))
            state.SkipWithError("instances lost");
    }
    state.SetItemsProcessed(state.iterations() * instance_files);
    daemon_impl::set_sys(nullptr);
}

BENCHMARK(BM_IpcEcho);
BENCHMARK(BM_HelperVersion);
BENCHMARK(BM_HelperCheck);
BENCHMARK(BM_ReadInstanceFilesRaw);
BENCHMARK(BM_ScanInstanceFiles);

} // namespace

BENCHMARK_MAIN();
