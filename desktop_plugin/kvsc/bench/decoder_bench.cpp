// The decoder on the encoder benchmark's scenes, per encoding: decoded
// megapixels per second, next to the bare work on the same bytes: zlib
// inflating the ZRLE data plus one memcpy of the pixels, libjpeg-turbo
// decompressing the same JPEG images to BGRX, memcpy for Raw and memmove for
// CopyRect. Then the update-to-present latency with a frame that presents at
// once, over a pool thread, next to the same update decoded inline and a
// memcpy of its changed rectangle.
#include <kvsc/decoder.h>
#include <kvsc/jpeg.h>
#include <kvsc/pixel_translator.h>
#include <kvsc/synthetic/synthetic_screen.h>
#include <kvsc/view_quality.h>
#include <kvsc/zrle.h>

#include "present_count.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <jpeglib.h>
#include <zlib.h>

namespace {

using namespace kvsc;

// The landed small screen, and a full screen (with its "video" and "moving
// window" scenes only).
struct screen_size {
    int32_t width, height;
};
// The benchmarks pick the screen by its index here and the scene by its index in the next table,
// so the order of both is tied to the argument lists.
constexpr screen_size sizes[] = {{640, 480}, {1920, 1080}};
const synthetic::scene scenes[] = {synthetic::scene::text_scroll, synthetic::scene::video,
                                   synthetic::scene::moving_window};

std::string bytes_of(const std::function<void(stream_out &)> &write)
{
    stream_out_nb out;
    write(out);
    // Moves what the stream still holds into the buffer before that is read.
    out.flush();
    return out.buffer().to_string();
}

// A frame that keeps its pixels and presents at once.
class bench_frame final : public mirn_abi::image_frame_ifc {
public:
    bench_frame(int32_t width, int32_t height, std::function<void()> on_present)
        : W(width), H(height), m_pixels(size_t(W) * H), m_on_present(std::move(on_present)) {}
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override
    {
        // The new count is kept in a local, because after the delete no member may be read for the
        // return value.
        const int32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    uint32_t version() override { return 4; }
    void close() override {}
    void fill_rect(const mirn_abi::Rect &, uint32_t) override {}
    void put_pixels(const mirn_abi::Rect &r, const uint32_t *px, int64_t stride) override
    {
        // `stride` counts bytes, so the source row is found through a byte pointer, while the
        // frame's own rows are W pixels apart. Nothing is clipped: the rectangle has to lie inside
        // the frame.
        for (int32_t y = 0; y < r.height; ++y)
            std::memcpy(&m_pixels[size_t(r.y + y) * W + r.x], reinterpret_cast<const uint8_t *>(px) + y * stride,
                        size_t(r.width) * 4);
    }
    void copy_rect(const mirn_abi::Rect &r, const mirn_abi::Point &from) override
    {
        // When the source lies above the target the rows are copied from the bottom up, so none is
        // overwritten before it has been read: moving 100 rows from y = 0 to y = 8 starts with row
        // 99. An overlap within one row is left to memmove.
        for (int32_t y = 0; y < r.height; ++y) {
            const int32_t row = from.y < r.y ? r.height - 1 - y : y;
            std::memmove(&m_pixels[size_t(r.y + row) * W + r.x], &m_pixels[size_t(from.y + row) * W + from.x],
                         size_t(r.width) * 4);
        }
    }
    void copy_from(const mirn_abi::Rect &, image_frame_ifc *) override {}
    void reserved_slot() override {}
    void get_size(int32_t &w, int32_t &h) override
    {
        w = W;
        h = H;
    }
    void get_pixels(const mirn_abi::Rect &, uint32_t *, int64_t) override {}
    void set_cursor_hidden(bool) override {}
    void set_cursor(int32_t, int32_t, const mirn_abi::Point &, const uint32_t *) override {}
    void present(mirn_abi::image_frame_presented *callback) override
    {
        // The decoder is answered first and the count raised after it, so a benchmark woken by the
        // count finds this callback already finished.
        callback->presented();
        m_on_present();
    }

private:
    const int32_t W, H;
    std::vector<uint32_t> m_pixels;
    std::function<void()> m_on_present;
    // Starts at 0, so whoever takes a new frame has to call AddRef; the Release that brings it
    // back to 0 deletes the object.
    std::atomic<int> m_refs{0};
};

// Takes the place of the network and the window: what the decoder sends is dropped, and each frame
// made here reports its presents to one counter.
class bench_transport : public decoder::transport {
public:
    void send(mirn::netbuf) override {}
    void close() override {}
    mirn_abi::frame_handle create_frame(int32_t width, int32_t height, uint32_t, mirn_abi::input_event_ifc *) override
    {
        // The frame's callback points back to this transport, which therefore has to outlive the
        // frames.
        return mirn_abi::frame_handle(new bench_frame(width, height, [this] { presents.count(); }));
    }
    kvsc_bench::present_count presents;
};

std::string handshake(screen_size size = sizes[0])
{
    // The server's whole side of the RFB handshake in one piece: the version, a list with one
    // security type (1, none), a 32-bit result of 0, and the server init. The explicit size of 6
    // keeps the zero bytes, at which the literal would otherwise end.
    return std::string("RFB 003.008\n") + std::string("\x01\x01\x00\x00\x00\x00", 6) + bytes_of([size](stream_out &o) {
               server_init init;
               init.width = size.width;
               init.height = size.height;
               init.name = "bench";
               write_server_init(o, init);
           });
}

// The scene's frames with their changed rectangles, as the encoder
// benchmark records them, and what each encoding makes of them.
struct stream {
    std::vector<std::string> updates;             // one per frame
    // Filled for ZRLE and JPEG alone; there entry j belongs to rectangle j of the same frame.
    std::vector<std::vector<std::string>> parts;  // zlib data or JPEG images, per frame
    std::vector<std::vector<Rect>> rects;
    // Pixels in the rectangles of all frames together, so one pass over the stream counts this
    // many.
    uint64_t area = 0;
};

// The values are the benchmark arguments 0 to 3 and the indexes into kind_names, so a change of
// order has to be made in all three places.
enum kind { raw, copy, zrle, jpg };

// Plays a scene for `count` frames and turns each into one complete update, along with the pieces
// that the bare work needs. The ZRLE compressor lives across the frames, so the updates form one
// deflate stream and have to be replayed in order from the first.
stream make_stream(synthetic::scene scene, kind k, int count, screen_size size)
{
    const int32_t W = size.width, H = size.height;
    synthetic::screen_config config;
    config.width = W;
    config.height = H;
    config.kind = scene;
    synthetic::screen_driver screen(config);
    // One frame is taken and dropped before the loop, so the loop records the changes made by the
    // steps.
    screen.grab_frame(0, Rect{0, 0, W, H});
    pixel_translator t;
    // The same format name is given to the decoder in the benchmarks. The two must agree, or the
    // decoder would misread the tiles.
    t.set_formats(pixel_format{}, nullptr, find_view_quality("ZRLE_24")->format());
    mirn::refc_obj<stream_compress> compressor;
    jpeg_compressor jpeg;
    stream out;
    for (int i = 0; i < count; ++i) {
        screen.step();
        const frame_ref f = screen.grab_frame(0, Rect{0, 0, W, H});
        std::vector<Rect> rects;
        // The target stops 8 rows above the bottom because its source starts 8 rows down: with 480
        // rows, 472 are filled from rows 8 to 479. The other kinds send what changed without the
        // areas the scene itself marks as copied.
        if (k == copy)
            rects.push_back(Rect{0, 0, W, H - 8});  // a scroll by 8 rows
        else
            (f->changed - f->copied).get_rects(rects);
        const std::vector<uint32_t> pixels = screen.pixels();
        // The header carries the number of rectangles, so the list has to be complete before it is
        // written.
        std::string update = bytes_of([&](stream_out &o) { write_update_header(o, false, uint32_t(rects.size())); });
        std::vector<std::string> parts;
        for (const Rect &r : rects) {
            out.area += uint64_t(r.width) * r.height;
            update += bytes_of([&](stream_out &o) {
                switch (k) {
                case raw:
                    write_rect_header(o, {r.x, r.y, r.width, r.height, encoding::raw});
                    // The pixels are those of the whole screen, so a rectangle's rows are not
                    // adjacent and are written one at a time.
                    for (int32_t y = r.y; y < r.y + r.height; ++y)
                        o.bytes(reinterpret_cast<const uint8_t *>(&pixels[size_t(y) * W + r.x]), size_t(r.width) * 4);
                    break;
                case copy:
                    write_rect_header(o, {r.x, r.y, r.width, r.height, encoding::copy_rect});
                    write_copy_source(o, {0, 8});
                    break;
                case zrle: {
                    zrle_source source;
                    source.translator = &t;
                    source.pixels = reinterpret_cast<const uint8_t *>(pixels.data());
                    source.stride = W * 4;
                    Rect whole = r;
                    std::string tiles;
                    zrle_encode_tiles(source, whole, tiles);
                    // Written to a stream of its own first, so that the zlib data can be cut out
                    // for the bare inflate as well.
                    stream_out_nb one;
                    zrle_write(one, compressor, r, tiles);
                    one.flush();
                    const std::string rect_bytes = one.buffer().to_string();
                    // The first 16 bytes are the rectangle header (four 16-bit numbers and the
                    // 32-bit encoding) and the 32-bit length of the zlib data.
                    parts.push_back(rect_bytes.substr(16));
                    o.bytes(reinterpret_cast<const uint8_t *>(rect_bytes.data()), rect_bytes.size());
                    break;
                }
                case jpg: {
                    jpeg.compress_rect(reinterpret_cast<const uint8_t *>(pixels.data()), W * 4, r, 60, 2, 2, false,
                                       pixel_format{});
                    const std::string &image = jpeg.image();
                    parts.push_back(image);
                    // The whole image in one piece: the header up to the
                    // frame segment, whose size field the decoder patches.
                    size_t sof = 2;
                    // Starts behind the two-byte start marker and steps from segment to segment.
                    // The big-endian length counts itself but not the two marker bytes, so a
                    // segment at 2 with length 16 leads to 2 + 2 + 16 = 20. FF C0 is the baseline
                    // frame header.
                    while (sof + 4 < image.size() && !(uint8_t(image[sof]) == 0xFF && uint8_t(image[sof + 1]) == 0xC0))
                        sof += 2 + (size_t(uint8_t(image[sof + 2])) << 8 | uint8_t(image[sof + 3]));
                    // Behind the marker lie the length (2 bytes), the precision (1), the height
                    // (2) and the width (2), so the first piece ends right after the width, at sof
                    // + 9.
                    const size_t header = sof + 9;
                    write_rect_header(o, {r.x, r.y, r.width, r.height, encoding::jpg});
                    o.u8(0x01);
                    writeCompactU32(o, uint32_t(header));
                    o.bytes(reinterpret_cast<const uint8_t *>(image.data()), header);
                    // Offset of the height within the first piece: 2 marker bytes, 2 of length and
                    // 1 of precision come before it.
                    writeCompactU32(o, uint32_t(sof + 5));
                    writeCompactU32(o, uint32_t(image.size() - header));
                    o.bytes(reinterpret_cast<const uint8_t *>(image.data()) + header, image.size() - header);
                    break;
                }
                }
            });
        }
        out.updates.push_back(update);
        out.parts.push_back(std::move(parts));
        out.rects.push_back(rects);
    }
    return out;
}

const char *const kind_names[] = {"Raw", "CopyRect", "ZRLE", "JPG"};

std::string size_label(synthetic::scene scene, screen_size size)
{
    return std::string(synthetic::scene_name(scene)) + " " + std::to_string(size.width) + "x" +
           std::to_string(size.height);
}

void BM_Decoder(benchmark::State &state)
{
    // The arguments are the scene, the kind and the screen size, in that order. The stream is made
    // before the timed loop, so encoding is not measured.
    const kind k = kind(state.range(1));
    const synthetic::scene scene = scenes[state.range(0)];
    const screen_size size = sizes[state.range(2)];
    const stream s = make_stream(scene, k, 20, size);
    bench_transport t;
    mirn::refc_obj<decoder> d = decoder::create(t);
    d->set_pixel_format("ZRLE_24");
    d->receive(mirn::netbuf::from_string(handshake(size)));
    // Each pass replays the same deflate stream: an UpdateOptions with bit
    // 1 first starts a fresh inflate stream, as after a new encoder.
    const std::string restart = bytes_of([](stream_out &o) {
        write_update_header(o, false, 1);
        write_rect_header(o, {2, 0, 0, 0, encoding::update_options});
    });
    // The bytes as they arrive, made once: copies share them, so the loop
    // times the decoder and not the making of its input.
    const mirn::netbuf restart_bytes = mirn::netbuf::from_string(restart);
    std::vector<mirn::netbuf> updates;
    for (const std::string &u : s.updates)
        updates.push_back(mirn::netbuf::from_string(u));
    uint64_t pixels = 0;
    for (auto _ : state) {
        // The inflate state lasts from one update to the next, so a second pass without the
        // restart would meet the start of the stream with the state left by its end.
        if (k == zrle)
            d->receive(restart_bytes);
        for (const mirn::netbuf &u : updates)
            d->receive(u);
        pixels += s.area;
    }
    std::string error;
    d->run_on_executor([&] { error = d->error(); });
    // A decoder that gave up on bad data would look fast, so an error turns the whole result into
    // a failure.
    if (!error.empty())
        state.SkipWithError(error.c_str());
    // kIsRate divides by the elapsed time, which makes megapixels per second out of millions of
    // pixels.
    state.counters["Mpx/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
    state.SetLabel(size_label(scene, size) + " " + kind_names[k]);
    d->stop();
}
// The first product gives 3 scenes by 4 kinds on the small screen, the second 2 by 4 on the full
// one: 20 runs. BM_BareWork has the same arguments, so its results can be set side by side with
// these.
BENCHMARK(BM_Decoder)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3}, {0}})
    ->ArgsProduct({{1, 2}, {0, 1, 2, 3}, {1}})
    ->Unit(benchmark::kMillisecond);

void decompress_bgrx(const std::string &image, std::vector<uint8_t> &out)
{
    jpeg_decompress_struct d;
    jpeg_error_mgr err;
    // Has to be set before the decompressor is created, since creating it can already report an
    // error. The standard handler ends the process on a fatal error.
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, reinterpret_cast<const unsigned char *>(image.data()), (unsigned long)image.size());
    jpeg_read_header(&d, TRUE);
    // Reading the header sets the defaults, so these choices must come after it and before the
    // start. BGRX is an extension of libjpeg-turbo with 4 bytes per pixel.
    d.out_color_space = JCS_EXT_BGRX;
    d.dct_method = JDCT_IFAST;
    jpeg_start_decompress(&d);
    // The output size is known once decompression has started. `out` keeps its memory between
    // calls, so it allocates again only for a larger image.
    out.resize(size_t(d.output_width) * d.output_height * 4);
    // Each read moves output_scanline on, so the row pointer is worked out anew from it.
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.data() + size_t(d.output_scanline) * d.output_width * 4;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
}

// The bare work on the same bytes.
void BM_BareWork(benchmark::State &state)
{
    const kind k = kind(state.range(1));
    const synthetic::scene scene = scenes[state.range(0)];
    const screen_size size = sizes[state.range(2)];
    const int32_t W = size.width, H = size.height;
    const stream s = make_stream(scene, k, 20, size);
    std::vector<uint32_t> frame(size_t(W) * H, 0x123456), pixels(size_t(W) * H);
    // Room for one rectangle as large as the screen in plain pixels, plus 65536 bytes for what the
    // tiles add to that.
    std::vector<uint8_t> inflated(size_t(W) * H * 4 + 65536), bgrx;
    uint64_t area = 0;
    for (auto _ : state) {
        // Fresh for each pass but kept across its rectangles, because their data continues one
        // deflate stream.
        z_stream z{};
        if (k == zrle)
            inflateInit(&z);
        for (size_t i = 0; i < s.updates.size(); ++i)
            for (size_t j = 0; j < s.rects[i].size(); ++j) {
                const Rect &r = s.rects[i][j];
                const size_t bytes = size_t(r.width) * r.height * 4;
                switch (k) {
                case raw:
                case zrle:
                    if (k == zrle) {
                        const std::string &data = s.parts[i][j];
                        // zlib declares next_in without const by default; inflate reads the input
                        // and does not write to it.
                        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
                        z.avail_in = uInt(data.size());
                        // Each rectangle is inflated to the front of the same buffer. The result
                        // is not used: the row copy below takes its pixels from another array.
                        z.next_out = inflated.data();
                        z.avail_out = uInt(inflated.size());
                        inflate(&z, Z_SYNC_FLUSH);
                    }
                    for (int32_t y = 0; y < r.height; ++y)
                        std::memcpy(&frame[size_t(r.y + y) * W + r.x], &pixels[size_t(y) * r.width],
                                    size_t(r.width) * 4);
                    break;
                case copy:
                    // The rectangle is W wide and H - 8 high, so a source that starts at row 8
                    // ends exactly at the end of the frame. The areas overlap, hence memmove.
                    std::memmove(frame.data(), frame.data() + size_t(8) * W, bytes);
                    break;
                case jpg:
                    decompress_bgrx(s.parts[i][j], bgrx);
                    break;
                }
                // Keeps the compiler from dropping copies whose result nobody reads.
                benchmark::DoNotOptimize(frame.data());
            }
        if (k == zrle)
            inflateEnd(&z);
        area += s.area;
    }
    state.counters["Mpx/s"] = benchmark::Counter(double(area) / 1e6, benchmark::Counter::kIsRate);
    state.SetLabel(size_label(scene, size) + " " + kind_names[k] + " bare");
}
BENCHMARK(BM_BareWork)
    ->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3}, {0}})
    ->ArgsProduct({{1, 2}, {0, 1, 2, 3}, {1}})
    ->Unit(benchmark::kMillisecond);

// One 64 x 64 Raw update from receive() to present(): over a pool thread
// (posting and the queued executor), or inline on the caller's thread.
void BM_UpdateToPresent(benchmark::State &state)
{
    const bool pooled = state.range(0) != 0;
    // Declared before the transport and the decoder and so destroyed after them. The inline run
    // makes it too but gives the decoder the immediate executor.
    mirn::thread_pool pool(1, 5000);
    bench_transport t;
    mirn::refc_obj<decoder> d =
        decoder::create(t, pooled ? pool.as_executor() : mirn::executor::immediate());
    d->set_pixel_format("ZRLE_24");
    d->receive(mirn::netbuf::from_string(handshake()));
    const std::string update = bytes_of([](stream_out &o) {
        write_update_header(o, false, 1);
        write_rect_header(o, {0, 0, 64, 64, encoding::raw});
        std::vector<uint8_t> px(64 * 64 * 4, 0x55);
        o.bytes(px.data(), px.size());
    });
    // Made once, like the decoder benchmark's input: copies share the
    // bytes, so the loop times the decoder and not the copying of 16 KiB
    // into a new buffer.
    const mirn::netbuf update_bytes = mirn::netbuf::from_string(update);
    uint64_t n = 0;
    for (auto _ : state) {
        d->receive(update_bytes);
        // `n` is the number of updates sent so far, so each pass waits for its own present and no
        // two updates are under way together.
        if (!t.presents.wait(++n)) {
            state.SkipWithError("no present");
            break;
        }
    }
    state.SetLabel(pooled ? "posted to a pool thread" : "inline");
    d->stop();
    if (pooled) {
        // One last task is posted behind those already queued. Once it has run, no earlier one can
        // still be using the transport, which is destroyed when this function returns.
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        d->run_on_executor([&] {
            // Held across the notify, so the waiting function cannot return and destroy the
            // condition variable before notify_all has finished.
            std::lock_guard<std::mutex> l(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(10), [&] { return done; });
    }
}
// Wall time is needed because the decoding may run on a pool thread, which the CPU time of the
// benchmark's own thread would leave out.
BENCHMARK(BM_UpdateToPresent)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline of the above: a memcpy of the update's changed rectangle
// (64 x 64 pixels) into a frame of the same size.
void BM_MemcpyChangedRect(benchmark::State &state)
{
    const int32_t W = sizes[0].width, H = sizes[0].height;
    std::vector<uint32_t> frame(size_t(W) * H), rect(64 * 64, 0x55555555u);
    for (auto _ : state) {
        // Target rows are a screen width apart, while source rows lie packed at 64 pixels, as they
        // do in the update.
        for (int32_t y = 0; y < 64; ++y)
            std::memcpy(&frame[size_t(y) * W], &rect[size_t(y) * 64], 64 * 4);
        benchmark::DoNotOptimize(frame.data());
        // Makes the compiler treat the writes as seen, so it cannot merge the copies of successive
        // passes.
        benchmark::ClobberMemory();
    }
    state.SetLabel("memcpy of the changed rectangle");
}
BENCHMARK(BM_MemcpyChangedRect)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
