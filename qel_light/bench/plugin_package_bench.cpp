// Plug-in packages, each next to the work it is built on, in one run:
// - a 10 MB definition file through the session's downloader (progress
//   records and the package buffer) against the relay downloader feeding a
//   sink that only appends, as tools/relay_client's raw download does;
// - checking and unpacking a 10 MB package (reading, signature, extraction
//   below the instance directory, the record) against kv_verify and the
//   extraction alone;
// - one loader pass over 100 settled definitions against copying their map.
#include <qel_light/session/configuration.h>
#include <qel_light/session/downloader.h>
#include <qel_light/session/plugin_def.h>
#include <qel_light/session/plugin_extracted.h>
#include <qel_light/session/plugin_loader.h>
#include <qel_light/session/session_program.h>

#include <mirn_pack_tool/pack_writer.h>

#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/kv_file.h>
#include <mirn-rpt/data/lock_file.h>
#include <mirn-rpt/data/mirn-lz-pack.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

using mirn::netbuf;
using qel_light::plugin_def;

namespace {

constexpr size_t k_size = 10u * 1024 * 1024;
constexpr size_t k_piece = 64u * 1024;

std::string random_bytes(size_t n)
{
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(gen());
    return s;
}

class null_transport : public rptTransport {
public:
    void send(const netbuf &) override {}
    void disconnect() override {}
    void set_sink(mirn::object<rptTransportSink>) override {}
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string &, std::string &) override {}
};

class append_sink : public mirn::SRDownloaderSink {
public:
    void download_packet(std::string, const netbuf &data) override { bytes.append(data); }
    void download_error(std::string, std::string) override {}
    void download_cancelled(std::string) override {}
    void download_complete(std::string) override { done = true; }
    netbuf bytes;
    bool done = false;
};

// The relay's messages of one whole file.
const std::vector<netbuf> &file_messages()
{
    static std::vector<netbuf> all = [] {
        std::vector<netbuf> out;
        const std::string file = random_bytes(k_size);
        for (size_t i = 0; i < file.size(); i += k_piece) {
            netbuf m;
            mirn_packet<netbuf>::push(m, netbuf::from_string(file.substr(i, k_piece)));
            mirn_packet<std::string>::push(m, std::string("tk"));
            mirn_packet<const char *>::push(m, "pkt");
            out.push_back(m);
        }
        netbuf done;
        mirn_packet<std::string>::push(done, std::string("tk"));
        mirn_packet<const char *>::push(done, "complete");
        out.push_back(done);
        return out;
    }();
    return all;
}

void feed(mirn::SRDownloader &relay)
{
    for (const netbuf &m : file_messages())
        relay.received(netbuf::from_string(m.to_string()));
}

void BM_DownloaderFile(benchmark::State &state)
{
    file_messages();
    mirn::rec_mutex lock;
    qel_light::downloader dl(lock);
    dl.set_progress_target(qel_light::configuration_simple("bench_dl"));
    mirn::object<mirn::SRDownloader> relay(new mirn::SRDownloader);
    relay->init(dl.sink_handle(), mirn::object<rptTransport>(new null_transport));
    dl.set_plugin_transfers(relay);
    for (auto _ : state) {
        mirn::refc_obj<plugin_def> def(
            new plugin_def({{"name", "b"}, {"download_ticket", "tk"}, {"size", std::to_string(k_size)}}));
        dl.start_download(def);
        feed(*relay.get());
        if (def->download_result != 1)
            state.SkipWithError("incomplete");
        benchmark::DoNotOptimize(def->package_buffer.size());
    }
    dl.set_plugin_transfers(mirn::object<mirn::SRDownloader>());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_size));
}

void BM_RawRelayDownload(benchmark::State &state)
{
    file_messages();
    auto *sink = new append_sink;
    mirn::object<mirn::SRDownloaderSink> sink_h(sink);
    mirn::object<mirn::SRDownloader> relay(new mirn::SRDownloader);
    relay->init(sink_h, mirn::object<rptTransport>(new null_transport));
    for (auto _ : state) {
        sink->bytes.clear();
        sink->done = false;
        relay->download("tk", k_size, 0);
        feed(*relay.get());
        if (!sink->done)
            state.SkipWithError("incomplete");
        benchmark::DoNotOptimize(sink->bytes.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(k_size));
}

struct package_fixture {
    std::string instance;
    std::string file;
    package_fixture()
    {
        char tmpl[] = "/tmp/qel-pkg-bench-XXXXXX";
        instance = ::mkdtemp(tmpl) ? tmpl : "";
        ::chmod(instance.c_str(), 0700);
        const std::string package =
            mirn_pack::lzma_alone(mirn_pack::minitar("p", {{"libbench.so", random_bytes(k_size)}}), 0);
        file = mirn_pack::signed_file(
            {{"name", "bench"}, {"version", "1"}, {"signature_key", "development"}, {"lib", ".so"}}, &package);
        plugin_def::set_loc_instance(instance);
        plugin_def::set_test_keys({mirn_pack::public_key_blob()});
    }
    ~package_fixture()
    {
        try {
            mirn::delete_recursive(instance);
        } catch (...) {
        }
    }
};

package_fixture &packages()
{
    static package_fixture f;
    return f;
}

void BM_PreparePackage(benchmark::State &state)
{
    package_fixture &f = packages();
    for (auto _ : state) {
        std::string error;
        auto def = plugin_def::prepare_plugin(f.file, false, {}, error, false);
        if (!def)
            state.SkipWithError("not prepared");
        state.PauseTiming();
        qel_light::plugin_extracted::clear_all();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.file.size()));
}

void BM_VerifyAndExtractAlone(benchmark::State &state)
{
    package_fixture &f = packages();
    const std::string key = mirn_pack::public_key_blob();
    const std::string dest = f.instance + "/raw";
    ::mkdir(dest.c_str(), 0700);
    for (auto _ : state) {
        std::map<std::string, std::string> entries;
        std::string payload;
        mirn::kv_load_content(f.file, entries, &payload);
        if (!mirn::kv_verify(key, entries, &payload))
            state.SkipWithError("not verified");
        std::set<std::string> files;
        std::unique_ptr<mirn::lock_directory> lock(mirn::extract_lz_files_ex(dest, payload, &files));
        state.PauseTiming();
        for (const std::string &file : files)
            ::unlink(file.c_str());
        lock.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.file.size()));
}

using program_ref = mirn_abi::refc_obj<qel_light::session_program_ifc_imp>;

program_ref hundred_settled()
{
    program_ref p(new qel_light::session_program_ifc_imp(nullptr, "bench"));
    mirn::rec_lock l(p->lock());
    for (int i = 0; i < 100; ++i) {
        mirn::refc_obj<plugin_def> d(new plugin_def({{"name", "p" + std::to_string(i)}, {"version", "1"}}));
        d->state = i % 2 ? plugin_def::plg_loaded : plugin_def::plg_invalid;
        p->available[i] = d;
    }
    return p;
}

void BM_LoaderPass(benchmark::State &state)
{
    program_ref p = hundred_settled();
    qel_light::plugin_loader::seams s;
    s.post = [](std::function<void()>) {};
    s.post_commands = [](std::function<void()>) {};
    s.now_ms = [] { return int64_t(0); };
    qel_light::plugin_loader loader(s);
    for (auto _ : state)
        loader.plugin_lib_load(p);
    p->shutdown();
}

void BM_CopyDefinitionMap(benchmark::State &state)
{
    program_ref p = hundred_settled();
    for (auto _ : state) {
        std::map<int32_t, mirn::refc_obj<plugin_def>> copy;
        {
            mirn::rec_lock l(p->lock());
            copy = p->available;
        }
        benchmark::DoNotOptimize(copy.size());
    }
    p->shutdown();
}

} // namespace

BENCHMARK(BM_DownloaderFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRelayDownload)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PreparePackage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyAndExtractAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoaderPass);
BENCHMARK(BM_CopyDefinitionMap);

int main(int argc, char **argv)
{
    static mirn::init library(nullptr);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
