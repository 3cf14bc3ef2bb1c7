// The encoder over the synthetic scenes into a counting transport, per view
// preset: changed megapixels per second and bytes per frame. Next to it the
// codec libraries alone on the same changed rectangles: libjpeg-turbo at the
// same quality (4:2:0, fast DCT, BGRX input) for the JPG presets, and zlib
// deflating the rectangles' raw client-format pixels with a sync flush each
// for the ZRLE presets.
#include <kvsc/encoder.h>
#include <kvsc/jpeg.h>
#include <kvsc/synthetic/synthetic_screen.h>
#include <kvsc/view_quality.h>

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <zlib.h>

namespace {

using namespace kvsc;

constexpr int32_t W = 640, H = 480;

class counting_transport : public encoder_ifc::transport {
public:
    void send(const mirn::netbuf &bytes) override
    {
        std::lock_guard<std::mutex> l(m);
        this->bytes += uint64_t(bytes.size());
        ++sends;
        cv.notify_all();
    }
    void close() override {}
    void text_message(const std::string &) override {}
    void user_active(bool) override {}
    void notify() override {}
    void black_screen_end(uint64_t) override {}
    void desktop_driver_up(uint32_t) override {}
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
    std::vector<std::vector<uint32_t>> pixels;
    std::vector<std::vector<Rect>> rects;
    uint64_t area = 0;
};

frames record(synthetic::scene scene, int count)
{
    synthetic::screen_config config;
    config.width = W;
    config.height = H;
    config.kind = scene;
    synthetic::screen_driver screen(config);
    screen.grab_frame(0, Rect{0, 0, W, H});
    frames out;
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

void BM_Encoder(benchmark::State &state)
{
    const synthetic::scene scene = scenes[state.range(0)];
    const view_quality_preset *preset = find_view_quality(presets[state.range(1)]);
    synthetic::screen_config config;
    config.width = W;
    config.height = H;
    config.kind = scene;
    mirn::refc_obj<synthetic::screen_driver> screen(new synthetic::screen_driver(config));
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
    const frames recorded = record(scene, 40);
    uint64_t pixels = 0, bytes0 = transport->bytes, frames_done = 0;
    for (auto _ : state) {
        enc->run_on_executor([&] { screen->step(); });
        send(incremental);
        if (!transport->wait_sends(++sends)) {
            state.SkipWithError("no update");
            break;
        }
        ++frames_done;
    }
    pixels = recorded.area * frames_done / 40;
    state.counters["changed_Mpx/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
    state.counters["bytes/frame"] = double(transport->bytes - bytes0) / double(std::max<uint64_t>(1, frames_done));
    state.SetLabel(std::string(synthetic::scene_name(scene)) + " " + preset->id);
    enc->stop();
    enc->drain(10000);
}
BENCHMARK(BM_Encoder)->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3, 4}})->Unit(benchmark::kMillisecond)->Iterations(40)->UseRealTime();

void BM_LibJpegAlone(benchmark::State &state)
{
    const frames f = record(scenes[state.range(0)], 40);
    jpeg_compressor c;
    uint64_t bytes = 0, pixels = 0, n = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < f.rects.size(); ++i)
            for (const Rect &r : f.rects[i]) {
                c.compress_rect(reinterpret_cast<const uint8_t *>(f.pixels[i].data()), W * 4, r, 60, 2, 2,
                                int64_t(r.width) * r.height > 640, pixel_format{});
                bytes += c.image().size();
            }
        pixels += f.area;
        n += f.rects.size();
    }
    state.counters["changed_Mpx/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
    state.counters["bytes/frame"] = double(bytes) / double(n);
    state.SetLabel(synthetic::scene_name(scenes[state.range(0)]));
}
BENCHMARK(BM_LibJpegAlone)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_ZlibAlone(benchmark::State &state)
{
    const frames f = record(scenes[state.range(0)], 40);
    const view_quality_preset *preset = find_view_quality(presets[state.range(1)]);
    pixel_translator t;
    t.set_formats(pixel_format{}, nullptr, preset->format());
    const uint32_t bpp = preset->bits_per_pixel / 8;
    std::vector<uint8_t> raw(size_t(W) * H * 4), out(compressBound(uLong(W) * H * 4) + 64);
    uint64_t bytes = 0, pixels = 0, n = 0;
    for (auto _ : state) {
        z_stream z{};
        deflateInit(&z, Z_DEFAULT_COMPRESSION);
        for (size_t i = 0; i < f.rects.size(); ++i)
            for (const Rect &r : f.rects[i]) {
                t.translate_rect(f.pixels[i].data(), W * 4, r.x, r.y, r.width, r.height, raw.data(),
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
    state.SetLabel(std::string(synthetic::scene_name(scenes[state.range(0)])) + " " + preset->id);
}
BENCHMARK(BM_ZlibAlone)->ArgsProduct({{0, 1, 2}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
