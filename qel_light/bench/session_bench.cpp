// Control RPC round trips through qel::control_rpc beside the same requests
// through the bare RPC wrapper, both over the service multiplexer and the
// in-process loopback relay; and remote-state messages into the session's
// command handler (compare with the reliable channel's own delivery in
// mirn-bench-safe_channel_bench).
#include <mirn-rpt/bench/private_root.h>
#include "loopback_relay.h"

#include <qel_light/session/configuration.h>
#include <qel_light/session/connect_mux.h>
#include <qel_light/session/control_rpc.h>
#include <qel_light/session/session.h>

#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/rpc_wrapper.h>
#include <mirn-rpt/relay/rpt_srmux.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

using mirn::netbuf;
using mirn::object;

mirn_bench::private_root &env()
{
    static mirn_bench::private_root s("session-bench");
    return s;
}

class null_rpc_sink : public mirn::rpcWrapperSink {
public:
    void func(const netbuf &, object<reply>) override {}
    void rpc_broken() override {}
    void rpc_keepalive() override {}
};

// co_close_session's request and its "done" reply.
const std::string k_close("\x29\x01", 2);
const std::string k_done("\x02\x01", 2);

struct road {
    road()
    {
        env();
        relay = std::make_unique<mirn_test::loopback_relay>();
        relay->responder = [](const std::string &p) -> std::optional<std::string> {
            return p == k_close ? k_done : p;
        };
        at = std::make_unique<mirn::AutoTransport>(
            mirn::string_map{{"connect", "127.0.0.1:" + std::to_string(relay->port())}, {"force", "direct"}}, last,
            mirn::qexecutor{}, "bench");
        srmux = object<mirn::rptSRMux>(new mirn::rptSRMux("bench"));
        ok = srmux->start_and_wait(5, mirn::conn_pool_next_queued(), *at,
                                   object<mirn::rpcWrapperSink>(new null_rpc_sink), false, "bench.test",
                                   "bench.test", "", "");
    }
    ~road()
    {
        srmux->disconnect();
        srmux = {};
        relay.reset();
    }
    std::unique_ptr<mirn_test::loopback_relay> relay;
    std::unique_ptr<mirn::AutoTransport> at;
    std::string last;
    object<mirn::rptSRMux> srmux;
    bool ok = false;
};

void BM_ControlRpcRoundTrip(benchmark::State &state)
{
    road r;
    if (!r.ok) {
        state.SkipWithError("no relay");
        return;
    }
    object<qel::control_rpc> rpc = qel::get_control_rpc(r.srmux);
    for (auto _ : state)
        rpc->co_close_session();
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_BareWrapperCall(benchmark::State &state)
{
    road r;
    if (!r.ok) {
        state.SkipWithError("no relay");
        return;
    }
    const netbuf request = netbuf::from_string(k_close);
    for (auto _ : state) {
        netbuf reply = r.srmux->rpc->call(request, nullptr);
        benchmark::DoNotOptimize(reply);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

class bench_session : public qel_light::session {
public:
    void cb_canceled() override {}
    void cb_connected() override {}
    void cb_running() override {}
    void cb_continue() override {}
    void cb_disconnected() override {}
    void cb_restarting() override {}
    void cb_error(const std::string &) override {}
    void cb_rpc(netbuf &) override {}
    bool cb_get_auth(std::string &, std::string &) override { return false; }
    void cb_session_code(const std::string &, const std::string &, int, const std::string &, const std::string &) override {}
};

void BM_HandleCommandRemoteState(benchmark::State &state)
{
    env();
    object<qel_light::session> s(new bench_session);
    s->init(qel_light::configuration_simple(""), qel_light::notification_ref());
    std::string message("remote_state\0", 13);
    mirn_packet<std::map<std::string, std::string>>::push(message, {{"screen", "on"}, {"n", "12345"}});
    for (auto _ : state)
        s->handle_command(message);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(BM_ControlRpcRoundTrip)->UseRealTime();
BENCHMARK(BM_BareWrapperCall)->UseRealTime();
BENCHMARK(BM_HandleCommandRemoteState);

} // namespace

BENCHMARK_MAIN();
