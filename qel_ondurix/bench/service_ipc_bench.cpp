// Ratio within one run: a tray's "hello" liveness round trip to the
// service endpoint "qel_ondurix" (peer check, packet decode, empty reply)
// next to the same request on a bare echo endpoint of the base library.
#include <qel_ondurix/service/service_ipc_handler.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/ipc.h>

#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace service_ipc_bench {

// A fresh system root for the sockets, removed afterwards.
struct system_root {
    system_root()
    {
        char dir_template[] = "/tmp/service-ipc-bench-XXXXXX";
        dir = mkdtemp(dir_template) ? dir_template : "";
        ::mkdir((dir + "/tmp").c_str(), 0755);
        ::setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
    }
    ~system_root()
    {
        ::unsetenv("QEL_SYSTEM_ROOT");
        std::filesystem::remove_all(dir);
    }
    std::string dir;
};

std::string hello()
{
    std::string p;
    mirn_packet<int>::push(p, int(::getuid()));
    mirn_packet<std::string>::push(p, std::string("hello"));
    return p;
}

class echo : public mirn::ipc {
public:
    echo() : mirn::ipc(mirn::ipc::flags_t(mirn::ipc::throw_on_error | mirn::ipc::any_local_user), "bench_echo") {}
    std::string commandReceived(const std::string &request) override { return request.substr(0, 0); }
};

void BM_ServiceHelloRoundTrip(benchmark::State &state)
{
    const system_root root;
    jox_service::service_ipc_handler::seams quiet = jox_service::service_ipc_handler::default_seams();
    quiet.watch_console = false;
    auto service = mirn::ipc::create<jox_service::service_ipc_handler>(quiet);
    const std::string request = hello();
    std::string reply;
    for (auto _ : state)
        if (!mirn::ipc::sendCommand("qel_ondurix", request, &reply))
            state.SkipWithError("no reply");
}
BENCHMARK(BM_ServiceHelloRoundTrip);

void BM_ServiceHelloBaselineEcho(benchmark::State &state)
{
    const system_root root;
    auto server = mirn::ipc::create<echo>();
    const std::string request = hello();
    std::string reply;
    for (auto _ : state)
        if (!mirn::ipc::sendCommand("bench_echo", request, &reply))
            state.SkipWithError("no reply");
}
BENCHMARK(BM_ServiceHelloBaselineEcho);

} // namespace service_ipc_bench
