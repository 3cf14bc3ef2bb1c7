// The encoder over the synthetic scenes into a counting transport, per view
// preset: changed megapixels per second and bytes per frame. Next to it the
// codec libraries alone on the same changed rectangles: libjpeg-turbo at the
// same quality (4:2:0, fast DCT, BGRX input) for the JPG presets, and zlib
// deflating the rectangles' raw client-format pixels with a sync flush each
// for the ZRLE presets.
//
// End to end: the encoder over the full-screen "video" scene, its bytes fed
// straight to the decoder on a thread of its own and the decoder's requests
// straight back, with a screen that has a new frame at every grab (video
// playing faster than it can be sent): frames presented per second, beside
// the frames per second of the codec library alone above.
//
// The same runs over recorded xscene scenes of a real X screen (damaged
// rectangles and their pixels, kvsc/synthetic/recorded_run.h) when they are
// found in $KVSC_XSCENE_RUNS or the build's xscene-runs folder, which the
// `xscene-runs` build target fills.
#include <kvsc/decoder.h>
#include <kvsc/encoder.h>
#include <kvsc/jpeg.h>
#include <kvsc/synthetic/memory_frame.h>
#include <kvsc/synthetic/synthetic_screen.h>
#include <kvsc/tests/support/quiet_transport.h>
#include <kvsc/view_quality.h>

#include "present_count.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <zlib.h>

namespace {

using namespace kvsc;

// The synthetic scenes' screens: the landed small one, and a full screen
// (with its "video" and "moving window" scenes only).
struct screen_size {
    int32_t width, height;
};
constexpr screen_size sizes[] = {{640, 480}, {1920, 1080}};
// The synthetic scenes' frames per run, and what the comparators replay.
constexpr int recorded_frames = 40;

class counting_transport : public kvsc_test::quiet_transport {
public:
    void send(const mirn::netbuf &bytes) override
    {
        std::lock_guard<std::mutex> l(m);
        this->bytes += uint64_t(bytes.size());
        ++sends;
        cv.notify_all();
    }
    bool wait_sends(uint64_t n)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(10), [&] { return sends >= n; });
    }
    std::mutex m;
    std::condition_variable cv;
    uint64_t bytes = 0, sends = 0;
};

const synthetic::scene scenes[] = {synthetic::scene::text_scroll, synthetic::scene::video,
                                   synthetic::scene::moving_window};
const char *const presets[] = {"ZRLE_24", "ZRLE_16", "high_speed", "KVSC_24_low", "KVSC_24_low_lossy"};

std::string client_bytes(const std::function<void(stream_out &)> &write)
{
    stream_out_nb out;
    write(out);
    out.flush();
    return out.buffer().to_string();
}

// The changed rectangles of successive frames, as the driver reports them.
struct frames {
    int32_t width = 0, height = 0;
    std::vector<std::vector<uint32_t>> pixels;
    std::vector<std::vector<Rect>> rects;
    uint64_t area = 0;
};

synthetic::screen_config synthetic_config(synthetic::scene scene, int64_t size)
{
    synthetic::screen_config config;
    config.width = sizes[size].width;
    config.height = sizes[size].height;
    config.kind = scene;
    return config;
}

frames record(const synthetic::screen_config &config, int count)
{
    synthetic::screen_driver screen(config);
    const int32_t W = screen.width(), H = screen.height();
    screen.grab_frame(0, Rect{0, 0, W, H});
    frames out;
    out.width = W;
    out.height = H;
    for (int i = 0; i < count; ++i) {
        screen.step();
        const frame_ref f = screen.grab_frame(0, Rect{0, 0, W, H});
        std::vector<Rect> rects;
        // What goes through a codec: the changed pixels; moves go out as
        // CopyRect.
        (f->changed - f->copied).get_rects(rects);
        for (const Rect &r : rects)
            out.area += uint64_t(r.width) * r.height;
        out.pixels.push_back(screen.pixels());
        out.rects.push_back(rects);
    }
    return out;
}

void run_encoder(benchmark::State &state, const synthetic::screen_config &config, const view_quality_preset *preset,
                 const std::string &label)
{
    mirn::refc_obj<synthetic::screen_driver> screen(new synthetic::screen_driver(config));
    const int32_t W = screen->width(), H = screen->height();
    mirn::refc_obj<counting_transport> transport(new counting_transport);
    mirn::refc_obj<encoder> enc(new encoder(transport));
    enc->set_driver_factory([screen] { return driver_ref(screen); });
    enc->start();
    transport->wait_sends(1);
    auto send = [&](const std::string &b) { enc->data(mirn::netbuf::from_string(b)); };
    send(client_bytes([&](stream_out &o) {
        write_protocol_version(o, protocol_version{3, 9});
        o.u8(1);
        o.u8(1);
        write_set_pixel_format(o, preset->format());
        std::vector<int32_t> list = {encoding::copy_rect, int32_t(preset->encoding), encoding::zrle,
                                     encoding::update_options, encoding::cursor, encoding::pixel_format};
        write_set_encodings(o, list);
    }));
    update_request r;
    r.width = W;
    r.height = H;
    r.jpeg_level = uint8_t(preset->jpeg_level);
    r.lossy = uint8_t(preset->dual);
    send(client_bytes([&](stream_out &o) { write_update_request(o, r); }));
    uint64_t sends = 3;  // version, handshake answers, first update
    transport->wait_sends(sends);
    r.incremental = 1;
    const std::string incremental = client_bytes([&](stream_out &o) { write_update_request(o, r); });
    // The same scene and seed step for step: its changed area per frame.
    const frames recorded = record(config, recorded_frames);
    uint64_t pixels = 0, bytes0 = transport->bytes, frames_done = 0;
    for (auto _ : state) {
        // The scene draws its next frame outside the timing (on the
        // encoder's executor, which owns the screen): its own drawing is
        // not the encoder's work.
        state.PauseTiming();
        std::promise<void> stepped;
        enc->run_on_executor([&] {
            screen->step();
            stepped.set_value();
        });
        stepped.get_future().wait();
        state.ResumeTiming();
        send(incremental);
        if (!transport->wait_sends(++sends)) {
            state.SkipWithError("no update");
            break;
        }
        ++frames_done;
    }
    pixels = recorded.area * frames_done / recorded_frames;
    state.counters["changed_Mpx/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
    state.counters["bytes/frame"] = double(transport->bytes - bytes0) / double(std::max<uint64_t>(1, frames_done));
    state.SetLabel(label + " " + preset->id);
    enc->stop();
    enc->drain(10000);
}

std::string size_label(synthetic::scene scene, int64_t size)
{
    return std::string(synthetic::scene_name(scene)) + " " + std::to_string(sizes[size].width) + "x" +
           std::to_string(sizes[size].height);
}

void BM_Encoder(benchmark::State &state)
{
    const synthetic::scene scene = scenes[state.range(0)];
    run_encoder(state, synthetic_config(scene, state.range(2)), find_view_quality(presets[state.range(1)]),
                size_label(scene, state.range(2)));
}
BENCHMARK(BM_Encoder)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3, 4}, {0}})
    ->ArgsProduct({{1, 2}, {0, 1, 2, 3, 4}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(40)
    ->UseRealTime();

void jpeg_alone(benchmark::State &state, const frames &f, const std::string &label)
{
    jpeg_compressor c;
    uint64_t bytes = 0, pixels = 0, n = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < f.rects.size(); ++i)
            for (const Rect &r : f.rects[i]) {
                c.compress_rect(reinterpret_cast<const uint8_t *>(f.pixels[i].data()), f.width * 4, r, 60, 2, 2,
                                int64_t(r.width) * r.height > 640, pixel_format{});
                bytes += c.image().size();
            }
        pixels += f.area;
        n += f.rects.size();
    }
    state.counters["changed_Mpx/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
    state.counters["bytes/frame"] = double(bytes) / double(n);
    state.counters["frames/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
    state.SetLabel(label);
}

void BM_LibJpegAlone(benchmark::State &state)
{
    const synthetic::scene scene = scenes[state.range(0)];
    jpeg_alone(state, record(synthetic_config(scene, state.range(1)), recorded_frames),
               size_label(scene, state.range(1)));
}
BENCHMARK(BM_LibJpegAlone)->ArgsProduct({{0, 1, 2}, {0}})->ArgsProduct({{1, 2}, {1}})->Unit(benchmark::kMillisecond);

void zlib_alone(benchmark::State &state, const frames &f, const view_quality_preset *preset,
                const std::string &label)
{
    pixel_translator t;
    t.set_formats(pixel_format{}, nullptr, preset->format());
    const uint32_t bpp = preset->bits_per_pixel / 8;
    std::vector<uint8_t> raw(size_t(f.width) * f.height * 4), out(compressBound(uLong(f.width) * f.height * 4) + 64);
    uint64_t bytes = 0, pixels = 0, n = 0;
    for (auto _ : state) {
        z_stream z{};
        deflateInit(&z, Z_DEFAULT_COMPRESSION);
        for (size_t i = 0; i < f.rects.size(); ++i)
            for (const Rect &r : f.rects[i]) {
                t.translate_rect(f.pixels[i].data(), f.width * 4, r.x, r.y, r.width, r.height, raw.data(),
                                 int64_t(r.width) * bpp);
                z.next_in = raw.data();
                z.avail_in = uInt(uint64_t(r.width) * r.height * bpp);
                z.next_out = out.data();
                z.avail_out = uInt(out.size());
                deflate(&z, Z_SYNC_FLUSH);
                bytes += out.size() - z.avail_out;
            }
        deflateEnd(&z);
        pixels += f.area;
        n += f.rects.size();
    }
    state.counters["changed_Mpx/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
    state.counters["bytes/frame"] = double(bytes) / double(n);
    state.counters["frames/s"] = benchmark::Counter(double(n), benchmark::Counter::kIsRate);
    state.SetLabel(label + " " + preset->id);
}

void BM_ZlibAlone(benchmark::State &state)
{
    const synthetic::scene scene = scenes[state.range(0)];
    zlib_alone(state, record(synthetic_config(scene, state.range(2)), recorded_frames),
               find_view_quality(presets[state.range(1)]), size_label(scene, state.range(2)));
}
BENCHMARK(BM_ZlibAlone)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2}, {0}})
    ->ArgsProduct({{1, 2}, {0, 1, 2}, {1}})
    ->Unit(benchmark::kMillisecond);

// The scene's frames as a recorded run: replaying one only copies the
// changed pixels in, as a capture does, so the scene's own drawing stays
// out of the timing.
std::shared_ptr<const synthetic::recorded_run> recorded_scene(const synthetic::screen_config &config, int count)
{
    synthetic::screen_driver screen(config);
    const int32_t W = screen.width(), H = screen.height();
    auto run = std::make_shared<synthetic::recorded_run>();
    run->name = synthetic::scene_name(config.kind);
    run->width = W;
    run->height = H;
    screen.grab_frame(0, Rect{0, 0, W, H});
    run->frames.push_back({{Rect{0, 0, W, H}}, screen.pixels()});
    for (int i = 0; i < count; ++i) {
        screen.step();
        synthetic::recorded_frame f;
        screen.grab_frame(0, Rect{0, 0, W, H})->changed.get_rects(f.rects);
        for (const Rect &r : f.rects)
            for (int32_t y = r.y; y < r.y + r.height; ++y) {
                const uint32_t *row = &screen.pixels()[size_t(y) * W + r.x];
                f.pixels.insert(f.pixels.end(), row, row + r.width);
            }
        run->frames.push_back(std::move(f));
    }
    return run;
}

// A screen with a new frame at every grab after the first.
class playing_screen : public synthetic::screen_driver {
public:
    using screen_driver::screen_driver;
    frame_ref grab_frame(int32_t timeout_ms, const Rect &area) override
    {
        if (m_grabs++)
            step();
        return screen_driver::grab_frame(timeout_ms, area);
    }

private:
    uint64_t m_grabs = 0;
};

// The encoder's bytes into the decoder, counted.
class to_decoder : public counting_transport {
public:
    void send(const mirn::netbuf &bytes) override
    {
        counting_transport::send(bytes);
        if (auto d = m_decoder.load())
            d->receive(bytes);
    }
    std::atomic<decoder *> m_decoder{nullptr};
};

// The decoder's bytes into the encoder; presented frames counted.
class to_encoder : public decoder::transport {
public:
    void send(mirn::netbuf bytes) override
    {
        if (auto e = m_encoder.load())
            e->data(bytes);
    }
    void close() override {}
    mirn_abi::frame_handle create_frame(int32_t width, int32_t height, uint32_t, mirn_abi::input_event_ifc *) override
    {
        return mirn_abi::frame_handle(
            new synthetic::memory_frame(width, height, 4, [this](const synthetic::memory_frame &) { presents.count(); }));
    }
    std::atomic<encoder *> m_encoder{nullptr};
    kvsc_bench::present_count presents;
};

void BM_EndToEnd(benchmark::State &state)
{
    const view_quality_preset *preset = find_view_quality(presets[state.range(0)]);
    synthetic::screen_config config;
    config.kind = synthetic::scene::recorded;
    config.run = recorded_scene(synthetic_config(synthetic::scene::video, 1), recorded_frames);
    mirn::refc_obj<playing_screen> screen(new playing_screen(config));
    mirn::refc_obj<to_decoder> server_side(new to_decoder);
    to_encoder viewer_side;
    mirn::thread_pool pool(1, 5000);
    mirn::refc_obj<decoder> d = decoder::create(viewer_side, pool.as_executor());
    d->set_pixel_format(preset->id);
    d->set_active(true);
    mirn::refc_obj<encoder> enc(new encoder(server_side));
    enc->set_driver_factory([screen] { return driver_ref(screen); });
    server_side->m_decoder = d.get();
    viewer_side.m_encoder = enc.get();
    enc->start();
    // The handshake and the first, whole picture.
    if (!viewer_side.presents.wait(1))
        state.SkipWithError("no first frame");
    uint64_t n = viewer_side.presents.value();
    const uint64_t first = n, bytes0 = server_side->bytes;
    for (auto _ : state) {
        if (!viewer_side.presents.wait(++n)) {
            state.SkipWithError("no frame");
            break;
        }
    }
    state.counters["frames/s"] = benchmark::Counter(double(n - first), benchmark::Counter::kIsRate);
    {
        std::lock_guard<std::mutex> l(server_side->m);
        state.counters["bytes/frame"] = double(server_side->bytes - bytes0) / double(std::max<uint64_t>(1, n - first));
    }
    state.SetLabel(std::string("video 1920x1080 ") + preset->id);
    viewer_side.m_encoder = nullptr;
    enc->stop();
    enc->drain(10000);
    server_side->m_decoder = nullptr;
    d->stop();
    std::promise<void> done;
    d->run_on_executor([&] { done.set_value(); });
    done.get_future().wait_for(std::chrono::seconds(10));
}
BENCHMARK(BM_EndToEnd)->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->Iterations(120)->UseRealTime();

// The recorded runs of the folder, each registered next to its comparators.
void register_recorded_runs()
{
    const char *env = std::getenv("KVSC_XSCENE_RUNS");
    const std::filesystem::path dir = env && *env ? env : KVSC_XSCENE_RUNS_DEFAULT;
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.path().extension() == ".run")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "no recorded xscene runs in %s (build the xscene-runs target, or set KVSC_XSCENE_RUNS)\n",
                     dir.c_str());
        return;
    }
    for (const auto &file : files) {
        auto run = std::make_shared<synthetic::recorded_run>();
        std::string error;
        if (!synthetic::recorded_run::load(file.string(), *run, error)) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(), error.c_str());
            continue;
        }
        synthetic::screen_config config;
        config.kind = synthetic::scene::recorded;
        config.run = run;
        const std::string label = "xscene " + run->name;
        const std::string stem = file.stem().string();
        for (const char *id : presets) {
            const view_quality_preset *preset = find_view_quality(id);
            benchmark::RegisterBenchmark(("BM_EncoderRecorded/" + stem + "/" + id).c_str(),
                                         [=](benchmark::State &state) { run_encoder(state, config, preset, label); })
                ->Unit(benchmark::kMillisecond)
                ->Iterations(recorded_frames)
                ->UseRealTime();
        }
        auto recorded = std::make_shared<const frames>(record(config, recorded_frames));
        benchmark::RegisterBenchmark(("BM_LibJpegAloneRecorded/" + stem).c_str(),
                                     [=](benchmark::State &state) { jpeg_alone(state, *recorded, label); })
            ->Unit(benchmark::kMillisecond);
        for (const char *id : {presets[0], presets[1], presets[2]}) {
            const view_quality_preset *preset = find_view_quality(id);
            benchmark::RegisterBenchmark(("BM_ZlibAloneRecorded/" + stem + "/" + id).c_str(),
                                         [=](benchmark::State &state) { zlib_alone(state, *recorded, preset, label); })
                ->Unit(benchmark::kMillisecond);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    register_recorded_runs();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
