// Ratios within one run: 1 KiB control packets through the protocol's
// receive path next to a bare depacketize loop; token encode and decode
// next to zlib and Base64 alone; bridge notifications delivered on the main
// thread next to queued QMetaObject::invokeMethod lambdas.
#include <qel_ondurix/connection/qt_rpc_connection.h>
#include <qel_ondurix/control/jox_rpc_con.h>
#include <qel_ondurix/control/jox_token.h>

#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/compress.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QMetaObject>

#include <thread>

namespace {

using mirn::netbuf;

mirn::init &library()
{
    static mirn::init *start = new mirn::init(nullptr); // kept for the process's life
    return *start;
}

QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "qel-ondurix-bench";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *a = new QCoreApplication(argc, argv);
    return *a;
}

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

} // namespace

BENCHMARK_MAIN();

#include "ondurix_bench.moc"
