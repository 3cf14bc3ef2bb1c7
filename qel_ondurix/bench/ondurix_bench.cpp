// Ratios within one run: 1 KiB control packets through the protocol's
// receive path next to a bare depacketize loop; token encode and decode
// next to zlib and Base64 alone; bridge notifications delivered on the main
// thread next to queued QMetaObject::invokeMethod lambdas; a peer's accept,
// TLS handshake and "check" on the on-demand port next to one bare Mbed TLS
// handshake between two in-memory filters.
#include "bench_app.h"

#include <qel_ondurix/connection/qt_rpc_connection.h>
#include <qel_ondurix/control/jox_rpc_con.h>
#include <qel_ondurix/control/jox_on_demand.h>
#include <qel_ondurix/control/jox_token.h>

#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/compress.h>
#include <mirn-rpt/net/rpt_mbedtls.h>
#include <mirn-rpt/relay/connection_def.h>

#include <support/temp_dir.h>
#include <support/test_helpers.h>
#include <TestPki.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace {

using mirn::netbuf;

using ondurix_bench::app;
using ondurix_bench::library;

class sink_rpc : public jox::control_rpc {
public:
    int64_t handled = 0;
    void mux_send(int64_t, const netbuf &) override {}
    void mux_disconnect() override {}
    void connected() override {}
    void broken() override {}
    void handler_missing() override {}
    void download_status(const std::string &, const std::string &, const std::string &, uint64_t) override {}
    void status_ok(const std::string &, netbuf &) override { ++handled; }
    void status_failed(const std::string &, netbuf &) override {}
    void message(const std::string &, bool, netbuf &, netbuf &, netbuf &) override {}
    netbuf rpc_packet(netbuf &) override { return {}; }
    void co_save_jox_event(const std::string &, const std::string &, const std::string &) override {}
    void co_get_icon(const std::string &, const std::string &) override {}
    void co_programs_start(const std::string &, const std::string &, const jox::string_map &, bool) override {}
    void co_programs_stop(const std::string &) override {}
    bool co_action_start(const std::string &, const std::string &) override { return false; }
};

// 64 framed "ok" packets of about 1 KiB each, in one delivery.
netbuf batch()
{
    netbuf out;
    for (int i = 0; i < 64; ++i) {
        netbuf p;
        mirn_packet<std::string>::push(p, std::string(1000, 'x'));
        mirn_packet<std::string>::push(p, std::string("get_list"));
        mirn_packet<std::string>::push(p, std::string("ok"));
        out.append(mirn::packetize(p));
    }
    return out;
}

void BM_ReceivedPackets(benchmark::State &state)
{
    library();
    mirn::refc_obj<sink_rpc> rpc(new sink_rpc);
    const netbuf data = batch();
    for (auto _ : state)
        rpc->received(data);
    state.SetItemsProcessed(int64_t(state.iterations()) * 64);
}
BENCHMARK(BM_ReceivedPackets);

void BM_BareDepacketize(benchmark::State &state)
{
    library();
    const netbuf data = batch();
    for (auto _ : state) {
        netbuf buffer = data;
        netbuf packet;
        while (mirn::depacketize(&buffer, packet))
            benchmark::DoNotOptimize(packet.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 64);
}
BENCHMARK(BM_BareDepacketize);

const jox::string_map &grant()
{
    static const jox::string_map m = {{"grid_id", "G1"}, {"token", std::string(64, 't')}, {"user", "anna"},
                                      {"expires", "1700000000"}, {"access", "full"}};
    return m;
}

void BM_TokenRoundTrip(benchmark::State &state)
{
    library();
    for (auto _ : state)
        benchmark::DoNotOptimize(jox::decode_token_data(jox::encode_token_data(grant())).size());
}
BENCHMARK(BM_TokenRoundTrip);

void BM_ZlibBase64Alone(benchmark::State &state)
{
    library();
    netbuf packet;
    mirn_packet<jox::string_map>::push(packet, grant());
    for (auto _ : state) {
        mirn::zlib_compress deflate(false);
        netbuf compressed;
        deflate.push(compressed, packet);
        deflate.finish(compressed);
        std::string text = xstd::encode_base64(compressed).to_string();
        xstd::decode_base64(text);
        mirn::zlib_decompress inflate(false);
        netbuf back;
        inflate.push(back, text.data(), (unsigned long)text.size());
        benchmark::DoNotOptimize(back.size());
    }
}
BENCHMARK(BM_ZlibBase64Alone);

class counter : public QObject {
    Q_OBJECT
public:
    int64_t n = 0;
public Q_SLOTS:
    void on_rpc_emit_get_list(int) { ++n; }
};

constexpr int k_batch = 1000;

void BM_BridgeNotifications(benchmark::State &state)
{
    library();
    app();
    qel_jox::register_rpc_meta_types();
    counter c;
    qel_jox::qt_rpc_connection owner;
    owner.connect_rpc_signals(&c);
    mirn::refc_obj<qel_jox::qt_rpc_connection_notify> bridge = owner.bridge;
    for (auto _ : state) {
        const int64_t want = c.n + k_batch;
        std::thread pool([&] {
            for (int i = 0; i < k_batch; ++i)
                bridge->emit_get_list(4);
        });
        pool.join();
        while (c.n < want)
            QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * k_batch);
}
BENCHMARK(BM_BridgeNotifications)->UseRealTime();

void BM_QueuedLambdas(benchmark::State &state)
{
    library();
    app();
    counter c;
    for (auto _ : state) {
        const int64_t want = c.n + k_batch;
        std::thread pool([&] {
            for (int i = 0; i < k_batch; ++i)
                QMetaObject::invokeMethod(&c, [&c] { ++c.n; }, Qt::QueuedConnection);
        });
        pool.join();
        while (c.n < want)
            QCoreApplication::processEvents();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * k_batch);
}
BENCHMARK(BM_QueuedLambdas)->UseRealTime();

// A certificate pair for the TLS benchmarks, and a grid under a private root
// whose "key_cs" pins it.
struct tls_setup {
    tls_setup()
    {
        library();
        root = mirn_test::make_temp_dir("ondurix-bench");
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        std::filesystem::create_directories(root + "/etc/tevrin");
        std::string error;
        ok = !root.empty() && manager_server::makeTestPki(root, error);
        cert = mirn_test::read_file(root + "/selfsigned.pem");
        key = mirn_test::read_file(root + "/selfsigned.key");
    }
    ~tls_setup() { mirn_test::remove_temp_dir(root); }
    std::string root, cert, key;
    bool ok = false;
};
tls_setup &tls_env()
{
    static tls_setup s;
    return s;
}

mirn::object<mirn::mbedtls_ctx> server_ctx()
{
    mirn::object<mirn::mbedtls_ctx> c(new mirn::mbedtls_ctx);
    c->set_verify_peer(false);
    c->use_cert(tls_env().cert, tls_env().key, "");
    return c;
}

// The listener's delayed steps (closing 2000 ms after a command, the idle
// time-out) are dropped: the peer closes each connection itself.
struct no_delays : qel_jox::on_demand_rpc::clock {
    void schedule(int64_t, const mirn::executor &, std::function<void()>) override {}
};

bool send_all(int fd, const netbuf &data)
{
    const std::string bytes = data.to_string();
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// The server's side of one dial: TCP connect, the TLS handshake as the
// server with the pinned certificate, the listener's "hello", "check" sent
// and its "check" answer read; false when any step fails.
bool dial_check(int port)
{
    const int fd = mirn_test::dial_loopback(port);
    if (fd < 0)
        return false;
    mirn::object<mirn::SSLFilter> tls = mirn::mbedtls_create_filter(server_ctx(), true, "bench-server ");
    netbuf plain;
    bool asked = false;
    bool answered = false;
    while (!answered) {
        char buf[16384];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        netbuf in;
        in.append(buf, int(n));
        plain.append(tls->received(in));
        netbuf out = tls->take_output();
        if (!asked && tls->handshake_done() && plain.size() >= 5) {
            // The listener's "hello" goes first, unframed.
            plain = netbuf::from_string(plain.to_string().substr(5));
            netbuf packet;
            mirn_packet<std::string>::push(packet, std::string("check"));
            out.append(tls->send(mirn::packetize(packet)));
            out.append(tls->take_output());
            asked = true;
        }
        if (!out.empty() && !send_all(fd, out))
            break;
        netbuf answer;
        answered = asked && mirn::depacketize(&plain, answer);
    }
    close(fd);
    return answered;
}

void BM_OnDemandAcceptHandshakeCheck(benchmark::State &state)
{
    if (!tls_env().ok)
        return state.SkipWithError("no test certificates");
    mirn::connection_def def("G1", "bench grid", "", xstd::system);
    def.set_grid_setting("key_cs", tls_env().cert);
    qel_jox::on_demand_limits bounds;
    bounds.max_connections = 1 << 20;
    auto listener = qel_jox::on_demand_rpc::get(def, {}, std::make_shared<no_delays>(), bounds);
    int p4 = 0, p6 = 0;
    listener->check(p4, p6);
    listener->enable_on_demand();
    for (auto _ : state)
        if (!dial_check(p4))
            return state.SkipWithError("no check answer");
}
BENCHMARK(BM_OnDemandAcceptHandshakeCheck)->UseRealTime()->Unit(benchmark::kMillisecond);

// The baseline: one handshake between an in-memory client that verifies the
// same pinned certificate and an in-memory server.
void BM_BareMbedTlsHandshake(benchmark::State &state)
{
    if (!tls_env().ok)
        return state.SkipWithError("no test certificates");
    for (auto _ : state) {
        mirn::object<mirn::mbedtls_ctx> client_ctx(new mirn::mbedtls_ctx);
        client_ctx->set_verify_peer(true);
        client_ctx->use_trusted_ca(tls_env().cert, "");
        mirn::object<mirn::SSLFilter> client = mirn::mbedtls_create_filter(client_ctx, false, "C ");
        mirn::object<mirn::SSLFilter> server = mirn::mbedtls_create_filter(server_ctx(), true, "S ");
        for (int round = 0; round < 20 && !(client->handshake_done() && server->handshake_done()); ++round) {
            const netbuf c2s = client->take_output();
            if (!c2s.empty())
                server->received(c2s);
            const netbuf s2c = server->take_output();
            if (!s2c.empty())
                client->received(s2c);
        }
        if (!client->handshake_done() || !server->handshake_done())
            return state.SkipWithError("no handshake");
    }
}
BENCHMARK(BM_BareMbedTlsHandshake)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();

#include "ondurix_bench.moc"
