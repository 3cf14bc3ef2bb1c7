// The file_transfer plug-in's throughput, each next to its baselines in the
// same run: a 200 MiB file sent between two sessions joined back to back,
// compressed and not, of random and of zero bytes; the same bytes through
// the bare joined channel in 16 KiB messages (the transport alone); and a
// copy of the file with copy_file. Counter: CPU seconds per GB (the whole
// process, both sides). And the sender alone facing an immediate
// acknowledger: the time from the first acknowledgement to the first block of
// the steady read size (16384 bytes), beside the whole transfer's time.
#include "../tests/back_to_back.h"

#include <qel_light/plugins/file_transfer/file_transfer_plugin.h>
#include <qel_light/plugins/common/builtin_frame.h>
#include <qel_light/plugins/file_transfer/ft_protocol.h>

#include <mirn-rpt/core/packet.h>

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

constexpr size_t k_size = size_t(200) << 20;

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

// The plug-in: client sends to desk.
void BM_FileTransfer(benchmark::State &state)
{
    const bool zip = state.range(0) != 0, random = state.range(1) != 0;
    const std::string src = source(random);
    const std::string dest = folder() + "/dest";
    std::filesystem::create_directories(dest);
    builtin_test::back_to_back b(&plugin_file_transfer::make_session, zip ? "ftb_zip" : "ftb_plain", folder());
    b.client_out.keep_sent = false;
    b.desk_out.keep_sent = false;
    plugin::state(b.desk.state().get_state_ifc("file_transfer").raw()).state_set("drop_location_utf8", dest);
    b.negotiate();
    if (!zip) {
        // Each side hears "zip_off" from the other after the announcements.
        mirn::netbuf off = ft_impl::command_message("zip_off");
        b.client_out.send(xapi_in<mirn::netbuf>::from(&off));
        b.desk_out.send(xapi_in<mirn::netbuf>::from(&off));
        b.drained();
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
}

BENCHMARK(BM_FileTransfer)
    ->ArgNames({"zip", "random"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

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
