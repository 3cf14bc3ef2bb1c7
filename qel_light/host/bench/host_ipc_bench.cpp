// The session host's IPC "hello" round trips per second beside the base
// library's IPC echo of the same request on the same machine.
#include <qel_light/host/ipc_handler.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/ipc.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

class echo_server : public mirn::ipc {
public:
    using mirn::ipc::ipc;
    std::string commandReceived(const std::string &request) override { return request; }
};

void fresh_root()
{
    static const bool made = [] {
        std::string t = "/tmp/qel-host-bench-XXXXXX";
        if (!mkdtemp(t.data()))
            std::abort();
        (void)!std::system(("mkdir -p " + t + "/tmp").c_str());
        setenv("QEL_SYSTEM_ROOT", t.c_str(), 1);
        return true;
    }();
    (void)made;
}

std::string hello_request()
{
    std::string p;
    mirn_packet<std::string>::push(p, std::string("light_dialog_1"));
    mirn_packet<uint64_t>::push(p, uint64_t(1));
    mirn_packet<std::string>::push(p, std::string("ss.1_c"));
    mirn_packet<std::string>::push(p, std::string("hello"));
    return p;
}

void BM_HostHello(benchmark::State &state)
{
    fresh_root();
    auto server = mirn::ipc::create<qel_light::host::ipc_handler>("bench_host", "ss.1_c");
    const std::string request = hello_request();
    std::string reply;
    for (auto _ : state)
        if (!mirn::ipc::sendCommand("bench_host", request, &reply) || reply.empty())
            state.SkipWithError("hello failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HostHello)->UseRealTime();

void BM_BaseIpcEcho(benchmark::State &state)
{
    fresh_root();
    auto server = mirn::ipc::create<echo_server>(mirn::ipc::throw_on_error, "bench_echo");
    const std::string request = hello_request();
    std::string reply;
    for (auto _ : state)
        if (!mirn::ipc::sendCommand("bench_echo", request, &reply))
            state.SkipWithError("echo failed");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaseIpcEcho)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
