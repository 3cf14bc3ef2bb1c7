// The built-in plug-ins' costs, each next to its baseline in the same run:
// the recorder's throughput of 64 KiB packets into a file beside write(2)
// of the same packets, the caller's share of add_packet beside a
// std::deque push, and chat lines handled beside a bare state set.
#include "../tests/back_to_back.h"

#include <qel_light/plugins/chat/chat_plugin.h>
#include <qel_light/plugins/recording/recorder.h>
#include <qel_light/plugins/recording/recording_files.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <string>

namespace {

constexpr size_t k_big = 64 * 1024;
constexpr int k_batch = 256; // 16 MiB of 64 KiB packets, under the posted cap

mirn::netbuf packet(size_t size)
{
    mirn::netbuf b = mirn::netbuf::from_string(std::string(size, 'p'));
    mirn_packet<std::string>::push(b, std::string("1"));
    mirn_packet<std::string>::push(b, std::string("vnc"));
    mirn_packet<std::string>::push(b, std::string("desk"));
    return b;
}

std::string bench_folder()
{
    static const std::string folder = [] {
        builtin_test::start_layer();
        const std::string f = mirn_test::make_temp_dir("builtin-bench");
        std::atexit([] { mirn_test::remove_temp_dir(bench_folder()); });
        return f;
    }();
    return folder;
}

int new_file(const std::string &name)
{
    const std::string path = bench_folder() + "/" + name;
    ::unlink(path.c_str());
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
}

void BM_RecorderFile64K(benchmark::State &state)
{
    const mirn::netbuf p = packet(k_big);
    auto r = qel_recording::get_recorder();
    const int fd = new_file("recorder.tvq");
    r->start_file(std::make_unique<qel_recording::rec_file>(fd, bench_folder() + "/recorder.tvq"), {}, true);
    r->last_cut_time();
    for (auto _ : state) {
        for (int i = 0; i < k_batch; ++i)
            r->add_packet(p);
        // Answered once everything posted before it is written.
        benchmark::DoNotOptimize(r->last_cut_time());
    }
    r->close_file();
    r->last_cut_time();
    state.SetBytesProcessed(int64_t(state.iterations()) * k_batch * int64_t(k_big));
}
BENCHMARK(BM_RecorderFile64K)->Iterations(16)->UseRealTime();

void BM_Write64K(benchmark::State &state)
{
    const std::string data(k_big, 'p');
    const int fd = new_file("write.bin");
    for (auto _ : state)
        for (int i = 0; i < k_batch; ++i)
            benchmark::DoNotOptimize(::write(fd, data.data(), data.size()));
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * k_batch * int64_t(k_big));
}
BENCHMARK(BM_Write64K)->Iterations(16)->UseRealTime();

// The caller's thread only: the writer thread catches up outside the timing
// every 1024 packets, so none drops at the posted cap.
void BM_AddPacketCaller(benchmark::State &state)
{
    bench_folder();
    const mirn::netbuf p = packet(1024);
    auto r = qel_recording::get_recorder();
    int n = 0;
    for (auto _ : state) {
        r->add_packet(p);
        if (++n % 1024 == 0) {
            state.PauseTiming();
            r->last_cut_time();
            state.ResumeTiming();
        }
    }
    r->last_cut_time();
}
BENCHMARK(BM_AddPacketCaller);

void BM_DequePush(benchmark::State &state)
{
    const mirn::netbuf p = packet(1024);
    std::deque<mirn::netbuf> queue;
    int n = 0;
    for (auto _ : state) {
        queue.push_back(p);
        if (++n % 1024 == 0) {
            state.PauseTiming();
            queue.clear();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_DequePush);

// A local line through "chat.append", as other components add theirs: it
// is stored, fed to the recorder and the live feed (no channel is linked).
// The argument is the number of lines the session holds before the timing:
// below the history's limit a line only appends; at the limit each line
// also drops the oldest.
void BM_ChatLine(benchmark::State &state)
{
    builtin_test::program desk(false, "bench_chat_desk", bench_folder());
    desk.keep_invoked = false;
    mirn_abi::refc_obj<plugin_abi::session_plugin_ifc> chat(plugin_chat::make_session(&desk));
    const std::map<std::string, std::string> line = {{"text", "a line of the session's chat"}, {"send", "false"}};
    for (int64_t i = 0; i < state.range(0); ++i)
        desk.chat_append(xapi_in<std::map<std::string, std::string>>::from(&line));
    for (auto _ : state)
        desk.chat_append(xapi_in<std::map<std::string, std::string>>::from(&line));
    static_cast<plugin_abi::session_plugin_ifc_v2 *>(chat.raw())->close();
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ChatLine)->Arg(0)->Iterations(5000);
BENCHMARK(BM_ChatLine)->Arg(10000)->Iterations(200);

void BM_StateSet(benchmark::State &state)
{
    builtin_test::program desk(false, "bench_state_desk", bench_folder());
    const plugin::state node(desk.state().get_state_ifc("chat").raw());
    qeljson::element line;
    line["text"].make_string() = "a line of the session's chat";
    for (auto _ : state)
        node.state_set("last", line);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_StateSet);

} // namespace

BENCHMARK_MAIN();
