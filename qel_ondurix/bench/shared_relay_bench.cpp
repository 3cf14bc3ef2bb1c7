// Ratios within one run, against the in-process loopback relay:
// - a control channel opened on a shared relay connection next to an attempt
//   that has to build its connection first;
// - a file on "PROGRAMS" through the shared connection's download routing
//   next to the same file over "PLUGINS" through the session downloader;
// - save() of 50 parts, 10 of them cached, next to joining the same bytes
//   with one SHA-512.
#include "bench_app.h"
#include "loopback_relay.h"

#include <qel_ondurix/control/jox_rpc_con.h>
#include <qel_ondurix/control/jox_server_connect.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/app/programs.h>
#include <mirn-rpt/app/signed_parts.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/rpc_wrapper.h>
#include <mirn-rpt/relay/rpt_srmux.h>
#include <mirn-rpt/relay/sr_downloader.h>

#include <mirn_pack_tool/pack_writer.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace shared_relay_bench {

using mirn::netbuf;
using mirn::object;

struct environment {
    environment()
    {
        char dir_template[] = "/tmp/shared-relay-bench-XXXXXX";
        dir = mkdtemp(dir_template) ? dir_template : "";
        std::filesystem::create_directories(dir + "/etc");
        setenv("HOME", dir.c_str(), 1);
        setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
        // One base library for the whole program: every benchmark file's
        // environment may come first.
        ondurix_bench::library();
    }
    ~environment() { std::filesystem::remove_all(dir); }
    std::string dir;
};
environment &env()
{
    static environment e;
    return e;
}

constexpr size_t file_size = 8 << 20;

// The end of one download, awaited by the benchmark's thread.
struct finish_latch {
    void finish(bool ok)
    {
        std::lock_guard<std::mutex> l(m);
        finished = true;
        good = ok;
        cv.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(30), [&] { return finished; });
        const bool ok = finished && good;
        finished = false;
        return ok;
    }
    std::mutex m;
    std::condition_variable cv;
    bool finished = false, good = false;
};

// Silent ends for the control channels, and one that waits for a download.
class bench_end : public jox::mux_transport_sink {
public:
    const std::string &module_name() override
    {
        static const std::string name = "QEL_JOX";
        return name;
    }
    void connected() override {}
    void broken() override {}
    void handler_missing() override {}
    void received(const netbuf &) override {}
    void download_status(const std::string &, const std::string &status, const std::string &text,
                         uint64_t) override
    {
        if (status == "done" || status == "error" || status == "canceled")
            latch.finish(status == "done" && text.size() == file_size);
    }
    finish_latch latch;
};

// The relay's download channels: a "download" (name, offset) on either is
// answered on that channel with "start", the file in pieces and "done".
class downloads_service : public mirn_test::loopback_relay::service {
public:
    explicit downloads_service(mirn_test::loopback_relay &relay) : m_relay(relay) {}
    void data(const mirn_test::loopback_relay::channel &ch, const std::string &payload) override
    {
        std::string p = payload;
        std::string command, name;
        unsigned long long offset = 0;
        mirn_packet<std::string>::pop(p, command);
        if (command != "download")
            return;
        mirn_packet<std::string>::pop(p, name);
        mirn_packet<unsigned long long>::pop(p, offset);
        const std::shared_ptr<const std::string> held = m_relay.file(name);
        const std::string &bytes = held ? *held : std::string();
        auto packet = [&](auto fill, const char *what) {
            std::string out;
            fill(out);
            mirn_packet<std::string>::push(out, name);
            mirn_packet<std::string>::push(out, std::string(what));
            ch.send(out);
        };
        packet([&](std::string &o) {
            mirn_packet<unsigned long long>::push(o, (unsigned long long)bytes.size());
            mirn_packet<std::string>::push(o, name);
        }, "start");
        for (size_t at = 0; at < bytes.size(); at += m_relay.piece)
            packet([&](std::string &o) {
                mirn_packet<netbuf>::push(o, netbuf::from_string(bytes.substr(at, m_relay.piece)));
            }, "data");
        packet([](std::string &) {}, "done");
    }

private:
    mirn_test::loopback_relay &m_relay;
};

class quiet_service : public mirn_test::loopback_relay::service {
public:
    void data(const mirn_test::loopback_relay::channel &, const std::string &) override {}
};

struct relay_with_services {
    relay_with_services()
    {
        env();
        relay = std::make_unique<mirn_test::loopback_relay>();
        for (const char *name : {"PROGRAMS", "ACTIONS"})
            relay->add_service(name, [this] { return std::make_unique<downloads_service>(*relay); });
        relay->add_service("QEL_JOX", [] { return std::make_unique<quiet_service>(); });
        server_connect_thread::reset_hooks();
    }
    qel_jox::connection_def definition(const std::string &name, const std::string &append) const
    {
        qel_jox::connection_def def("G1", name, "", xstd::system);
        def.set_grid_setting("Qel Ondurix::address", "127.0.0.1:" + std::to_string(relay->port()));
        def.set_grid_setting("__append__server__", append);
        def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
        return def;
    }
    ~relay_with_services()
    {
        std::map<std::string, object<mux_struct>> left;
        {
            mirn::global_lock lock;
            left.swap(mux_struct::g_server_connections);
        }
        for (auto &[key, record] : left)
            record->broken();
    }
    std::unique_ptr<mirn_test::loopback_relay> relay;
};

bool connect_once(const qel_jox::connection_def &def, sink_ref &end)
{
    end = sink_ref(new bench_end);
    server_connect_thread(def, end).run();
    return end.get()->channel >= 4;
}

void BM_ControlChannelOnSharedConnection(benchmark::State &state)
{
    relay_with_services r;
    const qel_jox::connection_def def = r.definition("shared", "");
    sink_ref end;
    if (!connect_once(def, end))
        return state.SkipWithError("no relay connection");
    object<mux_struct> record = mux_struct::get_mux_server(def, false);
    for (auto _ : state) {
        {
            // Keeps the one connection in use past its sixth channel.
            mirn::global_lock lock;
            record->retire = false;
        }
        if (!connect_once(def, end))
            return state.SkipWithError("no channel");
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ControlChannelOnSharedConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ControlChannelBuildingItsConnection(benchmark::State &state)
{
    relay_with_services r;
    int n = 0;
    for (auto _ : state) {
        // Another append key: nothing to share, a new connection is built.
        sink_ref end;
        std::string append = std::to_string(n++);
        append.insert(0, 1, 'b');
        if (!connect_once(r.definition("built", append), end))
            return state.SkipWithError("no relay connection");
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ControlChannelBuildingItsConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Arguments: the piece size, and 1 for the download channels inside the
// inner TLS session as the service opens them (0: outside, as "PLUGINS").
void BM_ProgramsThroughSharedConnection(benchmark::State &state)
{
    relay_with_services r;
    const bool secure = state.range(1) != 0;
    server_connect_thread::hooks().open_channel = [secure](mux_struct &record, const std::string &service) {
        object<mirn::rptMux> mux;
        {
            mirn::global_lock lock;
            mux = record.mux;
        }
        return mux->open_channel(service, secure || service == "QEL_JOX");
    };
    r.relay->piece = size_t(state.range(0));
    r.relay->add_file("prog.bin", std::string(file_size, 'p'));
    const qel_jox::connection_def def = r.definition("programs", "");
    sink_ref end;
    if (!connect_once(def, end))
        return state.SkipWithError("no relay connection");
    object<mux_struct> record = mux_struct::get_mux_server(def, false);
    auto *waiter = static_cast<bench_end *>(end.get());
    for (auto _ : state) {
        object<mirn::rptMux> mux;
        {
            mirn::global_lock lock;
            record->download_routes["prog.bin"] = end.get()->channel;
            mux = record->mux;
        }
        mux->send(record->programs_channel, mirn::actions::start_download("prog.bin", 0), false);
        if (!waiter->latch.wait())
            return state.SkipWithError("download failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
}
BENCHMARK(BM_ProgramsThroughSharedConnection)
    ->Args({16384, 1})
    ->Args({65536, 1})
    ->Args({16384, 0})
    ->Args({65536, 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

class null_rpc_sink : public mirn::rpcWrapperSink {
public:
    void func(const netbuf &, object<reply>) override {}
    void rpc_broken() override {}
    void rpc_keepalive() override {}
};

class plugin_sink : public mirn::SRDownloaderSink {
public:
    void download_packet(std::string, const netbuf &data) override { bytes += size_t(data.size()); }
    void download_error(std::string, std::string) override { latch.finish(false); }
    void download_cancelled(std::string) override { latch.finish(false); }
    void download_complete(std::string) override { latch.finish(true); }
    std::atomic<size_t> bytes{0};
    finish_latch latch;
};

void BM_PluginsThroughSessionDownloader(benchmark::State &state)
{
    env();
    mirn_test::loopback_relay relay;
    relay.piece = size_t(state.range(0));
    relay.add_file("prog.bin", std::string(file_size, 'p'));
    std::string last;
    mirn::AutoTransport at({{"connect", "127.0.0.1:" + std::to_string(relay.port())}, {"force", "direct"}}, last,
                           mirn::qexecutor{}, "bench");
    object<mirn::rptSRMux> srmux(new mirn::rptSRMux("bench"));
    if (!srmux->start_and_wait(5, mirn::conn_pool_next_queued(), at, object<mirn::rpcWrapperSink>(new null_rpc_sink),
                               false, "bench.test", "bench.test", "", ""))
        return state.SkipWithError("no relay connection");
    auto *sink = new plugin_sink;
    object<mirn::SRDownloaderSink> keep(sink);
    object<mirn::SRDownloader> downloader = srmux->create_downloader(keep);
    for (auto _ : state) {
        downloader->download("prog.bin", file_size, 0);
        if (!sink->latch.wait())
            return state.SkipWithError("download failed");
    }
    if (sink->bytes != size_t(state.iterations()) * file_size)
        state.SkipWithError("bytes lost");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file_size));
    srmux->disconnect();
}
BENCHMARK(BM_PluginsThroughSessionDownloader)->Arg(16384)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

// A 20 MB program as the service fetches it: a four-part signed package on
// "PROGRAMS" through the shared connection, then unpack_signed (check and
// assembly, the parts written to the cache); next to the same program
// fetched raw through the session downloader, tools/relay_client's road.
constexpr size_t program_size = 20u << 20;

const std::string &program_20mb()
{
    static const std::string p = [] {
        std::string out(program_size, '\0');
        uint32_t x = 2463534242u;
        for (char &c : out) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = char(x);
        }
        return out;
    }();
    return p;
}

// Keeps the completed package for the benchmark's thread.
class package_end : public bench_end {
public:
    void download_status(const std::string &, const std::string &status, const std::string &text,
                         uint64_t) override
    {
        if (status == "done") {
            std::lock_guard<std::mutex> l(m);
            package = text;
        }
        if (status == "done" || status == "error" || status == "canceled")
            latch.finish(status == "done");
    }
    std::string take()
    {
        std::lock_guard<std::mutex> l(m);
        return std::move(package);
    }

private:
    std::mutex m;
    std::string package;
};

void BM_SignedProgramThroughProgramsAndUnpack(benchmark::State &state)
{
    relay_with_services r;
    const std::string &whole = program_20mb();
    std::vector<mirn_pack::program_part> parts;
    for (size_t i = 0; i < 4; ++i)
        parts.push_back({true, whole.substr(i * (program_size / 4), program_size / 4), false});
    r.relay->piece = 65536;
    r.relay->add_file("prog.bin", mirn_pack::program_package(parts));
    // The part cache beside the installation, as in the service.
    jox_utils::set_path_install(env().dir + "/install");
    std::filesystem::create_directories(env().dir + "/install");
    if (::chdir(env().dir.c_str()) != 0)
        return state.SkipWithError("no working folder");
    const qel_jox::connection_def def = r.definition("signed", "");
    sink_ref end(new package_end);
    server_connect_thread(def, end).run();
    if (end.get()->channel < 4)
        return state.SkipWithError("no relay connection");
    object<mux_struct> record = mux_struct::get_mux_server(def, false);
    auto *waiter = static_cast<package_end *>(end.get());
    for (auto _ : state) {
        object<mirn::rptMux> mux;
        {
            mirn::global_lock lock;
            record->download_routes["prog.bin"] = end.get()->channel;
            mux = record->mux;
        }
        mux->send(record->programs_channel, mirn::actions::start_download("prog.bin", 0), false);
        if (!waiter->latch.wait())
            return state.SkipWithError("download failed");
        const netbuf out = jox::control_rpc::unpack_signed(netbuf::from_string(waiter->take()));
        if (size_t(out.size()) != program_size)
            return state.SkipWithError("not assembled");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(program_size));
}
BENCHMARK(BM_SignedProgramThroughProgramsAndUnpack)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RawProgramThroughSessionDownloader(benchmark::State &state)
{
    env();
    mirn_test::loopback_relay relay;
    relay.piece = 65536;
    relay.add_file("prog.bin", program_20mb());
    std::string last;
    mirn::AutoTransport at({{"connect", "127.0.0.1:" + std::to_string(relay.port())}, {"force", "direct"}}, last,
                           mirn::qexecutor{}, "bench");
    object<mirn::rptSRMux> srmux(new mirn::rptSRMux("bench"));
    if (!srmux->start_and_wait(5, mirn::conn_pool_next_queued(), at, object<mirn::rpcWrapperSink>(new null_rpc_sink),
                               false, "bench.test", "bench.test", "", ""))
        return state.SkipWithError("no relay connection");
    auto *sink = new plugin_sink;
    object<mirn::SRDownloaderSink> keep(sink);
    object<mirn::SRDownloader> downloader = srmux->create_downloader(keep);
    for (auto _ : state) {
        downloader->download("prog.bin", program_size, 0);
        if (!sink->latch.wait())
            return state.SkipWithError("download failed");
    }
    if (sink->bytes != size_t(state.iterations()) * program_size)
        state.SkipWithError("bytes lost");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(program_size));
    srmux->disconnect();
}
BENCHMARK(BM_RawProgramThroughSessionDownloader)->MinTime(2.0)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr size_t part_size = 64 << 10;
constexpr int part_count = 50;
constexpr int cached_count = 10;

struct parts_fixture {
    parts_fixture()
    {
        dir = env().dir + "/cache";
        mirn::construct_signed_parts::prepare_cache(dir, 100);
        std::string whole;
        for (int i = 0; i < part_count; ++i) {
            const std::string bytes(part_size, char('A' + i % 26));
            parts.push_back(bytes + std::to_string(i));
            whole += parts.back();
            mirn::construct_signed_parts::chunk c;
            if (i < cached_count) {
                c.md5 = xstd::get_md5(parts.back());
                std::ofstream(dir + "/" + mirn::construct_signed_parts::cache_name(c.md5), std::ios::binary)
                    << parts.back();
            } else {
                c.data = netbuf::from_string(parts.back());
            }
            answer.chunks.push_back(c);
        }
        xstd::sha512 hash;
        hash.update(whole.data(), whole.size());
        answer.signature = hash.finish();
        answer.signature_type = mirn::construct_signed_parts::signature_sha512;
        total = whole.size();
    }
    std::string dir;
    std::vector<std::string> parts;
    mirn::construct_signed_parts answer;
    size_t total = 0;
};

void BM_SaveFiftyPartsTenCached(benchmark::State &state)
{
    parts_fixture f;
    for (auto _ : state) {
        netbuf out;
        if (f.answer.save(f.dir, out) != 0)
            return state.SkipWithError("save failed");
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.total));
}
BENCHMARK(BM_SaveFiftyPartsTenCached)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_JoinFiftyPartsOneSha512(benchmark::State &state)
{
    parts_fixture f;
    for (auto _ : state) {
        std::string out;
        for (const std::string &p : f.parts)
            out += p;
        xstd::sha512 hash;
        hash.update(out.data(), out.size());
        if (hash.finish() != f.answer.signature)
            return state.SkipWithError("digest differs");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.total));
}
BENCHMARK(BM_JoinFiftyPartsOneSha512)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace shared_relay_bench
