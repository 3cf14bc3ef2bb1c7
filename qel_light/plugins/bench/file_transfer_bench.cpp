// The file_transfer plug-in's throughput, each next to its baselines in the
// same run: a 200 MiB file sent between two sessions joined back to back,
// compressed and not, of random and of zero bytes; the same bytes through
// the bare joined channel in 16 KiB messages (the transport alone); and a
// copy of the file with copy_file. The same two again over the loopback
// relay: each side's plug-in channel carried by a reliable channel (one
// rptSafeChannel per side on a plain rptChannel of the relay's "QELL2"
// service, which the relay pairs), next to the bare reliable channel on the
// same road. Counter: CPU seconds per GB (the whole process, both sides,
// the relay's threads included). And the sender alone facing an immediate
// acknowledger: the time from the first acknowledgement to the first block of
// the steady read size (16384 bytes), beside the whole transfer's time.
//
// FT_BENCH_MIB=<n> in the environment shrinks the file (for a profiler).
#include "../tests/back_to_back.h"
#include "loopback_relay.h"

#include <tools/safe_channel_peer/relay_peer_factory.h>

#include <qel_light/plugins/file_transfer/file_transfer_plugin.h>
#include <qel_light/plugins/common/builtin_frame.h>
#include <qel_light/plugins/file_transfer/ft_protocol.h>
#include <qel_light/plugins/file_transfer/ft_transfer.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/rpt_safe_channel.h>
#include <mirn-rpt/relay/rpt_srmux.h>

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

const size_t k_size = [] {
    const char *mib = std::getenv("FT_BENCH_MIB");
    const long n = mib ? std::atol(mib) : 0;
    return size_t(n > 0 ? n : 200) << 20;
}();

std::string folder()
{
    static const std::string f = [] {
        builtin_test::start_layer();
        const std::string d = mirn_test::make_temp_dir("ft-bench");
        std::atexit([] { mirn_test::remove_temp_dir(folder()); });
        return d;
    }();
    return f;
}

std::string source(bool random)
{
    const std::string path = folder() + (random ? "/random.bin" : "/zeros.bin");
    if (!std::filesystem::exists(path)) {
        std::ofstream out(path, std::ios::binary);
        std::mt19937_64 g(1);
        std::string chunk(1 << 20, '\0');
        for (size_t done = 0; done < k_size; done += chunk.size()) {
            if (random)
                for (size_t i = 0; i < chunk.size(); i += 8) {
                    const uint64_t v = g();
                    std::memcpy(chunk.data() + i, &v, 8);
                }
            out.write(chunk.data(), std::streamsize(chunk.size()));
        }
    }
    return path;
}

double cpu_seconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

size_t received_lines(builtin_test::program &p)
{
    size_t n = 0;
    for (const auto &line : p.invoked("chat.append"))
        n += line.second.find("has received file(s).") != std::string::npos;
    return n;
}

// Every transfer object of the process is gone.
bool transfers_ended()
{
    return builtin_test::eventually([] { return ft::transfer_impl_cntr.load() == 0; }, std::chrono::seconds(30));
}

// One end of the relay road: a reliable channel whose packets on a numbered
// channel are handed, in order, to `deliver` on a queued executor (as the
// host's channel thread hands them to a plug-in's sink).
class road_end final : public mirn::rptSafeChannelSink {
public:
    road_end() : m_queue(mirn::scheduler_pool()) {}
    const std::string &obj_tag() override { return m_tag; }
    void received(const mirn::netbuf &) override {}
    void received_channel(int channel, const mirn::netbuf &data) override
    {
        if (channel < 0 || !deliver)
            return;
        ++in_flight;
        m_queue.post([this, data] {
            deliver(data);
            ++delivered;
            --in_flight;
        });
    }
    void channel_status(std::string status) override
    {
        if (status == "session_connect")
            connected = true;
    }
    void queue_empty() override {}
    void channel_reinit() override {}

    // Set before the first packet arrives.
    std::function<void(const mirn::netbuf &)> deliver;
    std::atomic<bool> connected{false};
    std::atomic<int> in_flight{0};
    std::atomic<uint64_t> delivered{0};

private:
    std::string m_tag = "ftb";
    mirn::queued_executor m_queue;
};

// Every transport is a fresh relay connection with its "QELL2" service and
// a plain rptChannel on it.
class road_factory final : public mirn::rptChannelFactory {
public:
    explicit road_factory(int port) : m_port(port) {}
    ~road_factory() override
    {
        if (m_srmux)
            m_srmux->disconnect();
    }
    mirn::object<mirn::rptChannelLink> get_channel(mirn::object<mirn::rptChannelSink> sink) override
    {
        if (m_srmux)
            m_srmux->disconnect();
        m_at = std::make_unique<mirn::AutoTransport>(
            mirn::string_map{{"connect", "127.0.0.1:" + std::to_string(m_port)}, {"force", "direct"}}, m_last,
            mirn::qexecutor{}, "ftb");
        m_srmux = mirn::object<mirn::rptSRMux>(new mirn::rptSRMux("ftb"));
        if (!m_srmux->start_and_wait(5, mirn::conn_pool_next_queued(), *m_at,
                                     mirn::object<mirn::rpcWrapperSink>(new relay_peer::quiet_rpc), false, "ftb.test",
                                     "ftb.test", "", ""))
            throw mirn::repeat_connect();
        mirn::object<mirn::rptChannel> channel(new mirn::rptChannel(sink));
        channel->start(m_srmux->get_session_transport(mirn::object<rptTransportSink>(channel)));
        return channel;
    }

private:
    int m_port;
    std::string m_last;
    std::unique_ptr<mirn::AutoTransport> m_at;
    mirn::object<mirn::rptSRMux> m_srmux;
};

// The loopback relay with a client and a desk reliable channel across it.
struct relay_road {
    static constexpr int k_channel = 7;

    relay_road()
    {
        folder();
        mirn::rptSafeChannel::options o;
        o.reconnect_pause_ms = 10;
        o.pending_cap = uint64_t(4) << 30; // the window alone bounds what waits
        for (bool client : {true, false}) {
            mirn::object<mirn::rptSafeChannel> &sc = client ? client_channel : desk_channel;
            sc = mirn::object<mirn::rptSafeChannel>(new mirn::rptSafeChannel(
                client, -2, mirn::object<mirn::rptSafeChannelSink>(client ? client_end : desk_end), o));
            sc->secret_set({});
            sc->start(mirn::object<mirn::rptChannelFactory>(new road_factory(relay.port())), -1,
                      mirn::netbuf::from_string("version 5.0.0"));
        }
        ok = relay.port() > 0 && builtin_test::eventually([&] {
                 return client_end->connected.load() && desk_end->connected.load();
             }, std::chrono::seconds(30));
    }
    ~relay_road()
    {
        for (auto *sc : {&client_channel, &desk_channel})
            if (*sc)
                (*sc)->stop(0, true);
        builtin_test::eventually([&] { return client_end->in_flight == 0 && desk_end->in_flight == 0; });
        client_channel.reset();
        desk_channel.reset();
    }
    // Both ends handed on one more packet than the counts given.
    bool delivered_one_more(uint64_t client_before, uint64_t desk_before)
    {
        return builtin_test::eventually([&] {
            return client_end->delivered.load() > client_before && desk_end->delivered.load() > desk_before;
        });
    }

    mirn_test::loopback_relay relay;
    mirn::object<road_end> client_end{new road_end}, desk_end{new road_end};
    mirn::object<mirn::rptSafeChannel> client_channel, desk_channel;
    bool ok = false;
};

// The plug-in: client sends to desk, over the joined channel or the relay.
void transfer(benchmark::State &state, bool over_relay)
{
    const bool zip = state.range(0) != 0, random = state.range(1) != 0;
    const std::string src = source(random);
    const std::string dest = folder() + (over_relay ? "/dest-relay" : "/dest");
    std::filesystem::create_directories(dest);
    std::unique_ptr<relay_road> road;
    if (over_relay) {
        road = std::make_unique<relay_road>();
        if (!road->ok)
            return state.SkipWithError("the relay road did not connect");
    }
    const std::string node = std::string(over_relay ? "ftb_relay_" : "ftb_") + (zip ? "zip" : "plain");
    builtin_test::back_to_back b(&plugin_file_transfer::make_session, node, folder());
    b.client_out.keep_sent = false;
    b.desk_out.keep_sent = false;
    plugin::state(b.desk.state().get_state_ifc("file_transfer").raw()).state_set("drop_location_utf8", dest);
    b.negotiate();
    if (road) {
        // The announcements went the joined way; everything after them
        // crosses the relay.
        b.drained();
        road->desk_end->deliver = [&b](const mirn::netbuf &m) {
            if (auto s = b.sink(false))
                s->received(m.get_ptr());
        };
        road->client_end->deliver = [&b](const mirn::netbuf &m) {
            if (auto s = b.sink(true))
                s->received(m.get_ptr());
        };
        relay_road *r = road.get();
        b.client_out.set_delivery([r](const std::string &bytes) {
            r->client_channel->send(relay_road::k_channel, mirn::netbuf::from_string(bytes));
        });
        b.desk_out.set_delivery([r](const std::string &bytes) {
            r->desk_channel->send(relay_road::k_channel, mirn::netbuf::from_string(bytes));
        });
    }
    if (!zip) {
        // Each side hears "zip_off" from the other after the announcements.
        const uint64_t client_before = road ? road->client_end->delivered.load() : 0;
        const uint64_t desk_before = road ? road->desk_end->delivered.load() : 0;
        mirn::netbuf off = ft_impl::command_message("zip_off");
        b.client_out.send(xapi_in<mirn::netbuf>::from(&off));
        b.desk_out.send(xapi_in<mirn::netbuf>::from(&off));
        if (road ? !road->delivered_one_more(client_before, desk_before) : !b.drained())
            return state.SkipWithError("zip_off did not arrive");
    }
    double cpu = 0;
    for (auto _ : state) {
        std::filesystem::remove(dest + "/" + std::filesystem::path(src).filename().string());
        const size_t before = received_lines(b.desk);
        const double c0 = cpu_seconds();
        qeljson::element paths;
        paths.make_array().push_back(builtin::text(src));
        plugin::state(b.client.state().get_state_ifc("file_transfer").raw())
            .state_callback_invoke("send", paths)
            .sync(10000, false);
        if (!builtin_test::eventually([&] { return received_lines(b.desk) > before; }, std::chrono::minutes(5)))
            return state.SkipWithError("the transfer did not end");
        cpu += cpu_seconds() - c0;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_size));
    state.counters["cpu_s_per_GB"] = cpu / double(state.iterations()) / (double(k_size) / 1e9);
    b.close();
    if (!transfers_ended())
        state.SkipWithError("the transfer did not let go");
}

void BM_FileTransfer(benchmark::State &state) { transfer(state, false); }
void BM_FileTransferRelay(benchmark::State &state) { transfer(state, true); }

// Compressed and not, random and zero bytes, one transfer each.
void transfer_cases(benchmark::internal::Benchmark *b)
{
    b->ArgNames({"zip", "random"})
        ->Args({1, 1})
        ->Args({1, 0})
        ->Args({0, 1})
        ->Args({0, 0})
        ->Iterations(1)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_FileTransfer)->Apply(transfer_cases);
BENCHMARK(BM_FileTransferRelay)->Apply(transfer_cases);

// The sending plug-in facing an acknowledger that answers at once.
void BM_TimeToSteadyWindow(benchmark::State &state)
{
    using clock = std::chrono::steady_clock;
    const std::string src = source(true);
    double steady_ms = 0, total_ms = 0;
    for (auto _ : state) {
        builtin_test::program prog(true, "ftb_steady", folder());
        prog.keep_invoked = false;
        mirn_abi::refc_obj<plugin_abi::session_plugin_ifc> plugin(plugin_file_transfer::make_session(&prog));
        auto *v2 = static_cast<plugin_abi::session_plugin_ifc_v2 *>(plugin.raw());
        v2->start();
        v2->set_remote_version(10);
        builtin_test::joined_transport out;
        out.keep_sent = false;
        mirn_abi::refc_obj<plugin_abi::socket_sink> sink;
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
        clock::time_point first_ack{}, steady{}, end{};
        auto answer = [&](const std::string &id) {
            mirn::netbuf a = ft_impl::ack_message(id, 0);
            sink->received(a.get_ptr());
        };
        out.set_delivery([&](const std::string &bytes) {
            try {
                ft_impl::transfer_frame f = ft_impl::pop_frame(mirn::netbuf::from_string(bytes));
                if (f.type == ft_impl::msg_start) {
                    first_ack = clock::now();
                    answer(f.id);
                } else if (f.type == ft_impl::msg_file) {
                    answer(f.id);
                } else if (f.type == ft_impl::msg_data) {
                    bool ack = false;
                    mirn::netbuf block;
                    mirn_packet<bool>::pop(f.rest, ack);
                    mirn_packet<mirn::netbuf>::pop(f.rest, block);
                    if (block.size() == 16384 && steady == clock::time_point{})
                        steady = clock::now();
                    if (ack)
                        answer(f.id);
                } else if (f.type == ft_impl::msg_ack) {
                    std::lock_guard<std::mutex> l(lock);
                    end = clock::now();
                    done = true;
                    cv.notify_all();
                }
            } catch (...) {
            }
        });
        sink = mirn_abi::refc_obj<plugin_abi::socket_sink>(v2->attach_socket(&out));
        sink->opened();
        qeljson::element paths;
        paths.make_array().push_back(builtin::text(src));
        plugin::state(prog.state().get_state_ifc("file_transfer").raw())
            .state_callback_invoke("send", paths)
            .sync(10000, false);
        {
            std::unique_lock<std::mutex> l(lock);
            if (!cv.wait_for(l, std::chrono::minutes(5), [&] { return done; }))
                return state.SkipWithError("the transfer did not end");
        }
        out.close();
        sink->closed();
        v2->close();
        // The transfer's last steps still reach the session program on
        // this stack: let them end first.
        if (!transfers_ended())
            return state.SkipWithError("the transfer did not let go");
        steady_ms += std::chrono::duration<double, std::milli>(steady - first_ack).count();
        total_ms += std::chrono::duration<double, std::milli>(end - first_ack).count();
    }
    state.counters["steady_ms"] = steady_ms / double(state.iterations());
    state.counters["steady_share"] = steady_ms / total_ms;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_size));
}
BENCHMARK(BM_TimeToSteadyWindow)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The bare joined channel: the same bytes in 16 KiB messages, delivered in
// order on the same kind of queued executor, to a sink that counts them.
void BM_BareChannel(benchmark::State &state)
{
    folder();
    builtin_test::joined_transport t;
    t.keep_sent = false;
    mirn::queued_executor q(mirn::scheduler_pool());
    std::atomic<uint64_t> got{0};
    t.set_delivery([&](const std::string &bytes) {
        q.post([&got, n = bytes.size()] { got += n; });
    });
    const std::string block(16384, 'b');
    double cpu = 0;
    for (auto _ : state) {
        got = 0;
        const double c0 = cpu_seconds();
        for (size_t done = 0; done < k_size; done += block.size()) {
            mirn::netbuf m = mirn::netbuf::from_string(block);
            mirn_packet<bool>::push(m, false);
            t.send(xapi_in<mirn::netbuf>::from(&m));
        }
        builtin_test::eventually([&] { return got.load() >= k_size; }, std::chrono::minutes(2));
        cpu += cpu_seconds() - c0;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_size));
    state.counters["cpu_s_per_GB"] = cpu / double(state.iterations()) / (double(k_size) / 1e9);
}
BENCHMARK(BM_BareChannel)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// The bare reliable channel over the loopback relay: the same messages,
// client to desk, counted at the desk's end.
void BM_BareRelayChannel(benchmark::State &state)
{
    relay_road road;
    if (!road.ok)
        return state.SkipWithError("the relay road did not connect");
    std::atomic<uint64_t> got{0};
    road.desk_end->deliver = [&got](const mirn::netbuf &m) { got += uint64_t(m.size()); };
    const std::string block(16384, 'b');
    double cpu = 0;
    for (auto _ : state) {
        got = 0;
        const double c0 = cpu_seconds();
        uint64_t sent = 0;
        for (size_t done = 0; done < k_size; done += block.size()) {
            mirn::netbuf m = mirn::netbuf::from_string(block);
            mirn_packet<bool>::push(m, false);
            sent += uint64_t(m.size());
            road.client_channel->send(relay_road::k_channel, m);
        }
        if (!builtin_test::eventually([&] { return got.load() >= sent; }, std::chrono::minutes(5)))
            return state.SkipWithError("not everything arrived");
        cpu += cpu_seconds() - c0;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_size));
    state.counters["cpu_s_per_GB"] = cpu / double(state.iterations()) / (double(k_size) / 1e9);
}
BENCHMARK(BM_BareRelayChannel)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// cp: the file copied by the kernel.
void BM_CopyFile(benchmark::State &state)
{
    const std::string src = source(true);
    const std::string to = folder() + "/copy.bin";
    for (auto _ : state) {
        std::filesystem::remove(to);
        std::filesystem::copy_file(src, to);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_size));
}
BENCHMARK(BM_CopyFile)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
