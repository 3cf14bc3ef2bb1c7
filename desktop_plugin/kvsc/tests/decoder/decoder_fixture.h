/*
 * Runs a decoder wholly in memory: server bytes built with the library's own writers are fed to
 * it, and what it sends, reports and draws is recorded for the tests to compare. During the
 * handshake the decoder asks the transport for a frame and hands over the input interface, so both
 * can be used once a viewer is constructed. From then on bytes go in through feed() or update(),
 * pixels land in the frame, and client_messages() turns the answers into text lines. Timed work
 * can run on another thread, so the sent bytes sit behind a mutex and drain() waits for the
 * executor. The other records have no lock and should be read after drain().
 */
#pragma once
// The decoder tests' host: frames in memory, a transport that records what
// the decoder sends and reports, and a decoder past its handshake.
#include "../hex.h"

#include <kvsc/decoder.h>
#include <kvsc/wire.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace decoder_test {

using namespace kvsc;
using kvsc_test::hex;
using kvsc_test::unhex;


// The flush comes before the buffer is read, so bytes the stream still holds are part of the
// result.
inline std::string bytes_of(const std::function<void(stream_out &)> &write)
{
    stream_out_nb out;
    write(out);
    out.flush();
    return out.buffer().to_string();
}

// A frame in memory that clips nothing: an out-of-range call is a test
// failure, so the decoder must have refused the rectangle first.
class memory_frame final : public mirn_abi::image_frame_ifc {
public:
    // Pixels start as 0, top byte included, while a decoded pixel carries 0xFF there, so a test
    // can tell an untouched pixel from a decoded black one.
    memory_frame(int32_t w, int32_t h, uint32_t version) : width(w), height(h), m_version(version),
                                                          pixels(size_t(w) * size_t(h), 0) {}
    int32_t AddRef() override { return ++refs; }
    // The count starts at 0 and relies on the first handle to raise it to 1. The new value is
    // copied out first because refs is gone once the object has deleted itself.
    int32_t Release() override
    {
        const int32_t left = --refs;
        if (left == 0)
            delete this;
        return left;
    }
    uint32_t version() override { return m_version; }
    void close() override { closed = true; }
    void fill_rect(const mirn_abi::Rect &r, uint32_t colour) override
    {
        if (!inside(r))
            return;
        // Rows are stored one after another without padding: on a 16 pixel wide frame, (5, 3) is
        // element 3 * 16 + 5 = 53.
        for (int32_t y = r.y; y < r.y + r.height; ++y)
            for (int32_t x = r.x; x < r.x + r.width; ++x)
                pixels[size_t(y) * width + x] = colour;
    }
    // The stride counts bytes, not pixels, so each source row is found through a byte pointer:
    // with a stride of 64, row 2 starts 128 bytes, or 32 pixels, after px.
    void put_pixels(const mirn_abi::Rect &r, const uint32_t *px, int64_t stride) override
    {
        if (!inside(r))
            return;
        for (int32_t y = 0; y < r.height; ++y)
            for (int32_t x = 0; x < r.width; ++x)
                pixels[size_t(r.y + y) * width + r.x + x] =
                    reinterpret_cast<const uint32_t *>(reinterpret_cast<const uint8_t *>(px) + y * stride)[x];
    }
    void copy_rect(const mirn_abi::Rect &r, const mirn_abi::Point &from) override
    {
        if (!inside(r) || !inside({from.x, from.y, r.width, r.height}))
            return;
        // Reading from a snapshot keeps overlapping copies right. Moving a row one pixel to the
        // right in place would read pixels already overwritten and smear the first one across the
        // row.
        const std::vector<uint32_t> before = pixels;
        for (int32_t y = 0; y < r.height; ++y)
            for (int32_t x = 0; x < r.width; ++x)
                pixels[size_t(r.y + y) * width + r.x + x] = before[size_t(from.y + y) * width + from.x + x];
    }
    // Both frames use the same coordinates. The other frame must be a memory_frame that covers r
    // as well, since only this frame's bounds are checked.
    void copy_from(const mirn_abi::Rect &r, image_frame_ifc *other) override
    {
        auto *o = static_cast<memory_frame *>(other);
        if (!inside(r))
            return;
        for (int32_t y = r.y; y < r.y + r.height; ++y)
            for (int32_t x = r.x; x < r.x + r.width; ++x)
                pixels[size_t(y) * width + x] = o->pixels[size_t(y) * o->width + x];
    }
    void reserved_slot() override {}
    void get_size(int32_t &w, int32_t &h) override
    {
        w = width;
        h = height;
    }
    // The reverse of put_pixels(), with the stride again in bytes. Bytes between the end of a row
    // and the next stride are left as they were.
    void get_pixels(const mirn_abi::Rect &r, uint32_t *px, int64_t stride) override
    {
        if (!inside(r))
            return;
        for (int32_t y = 0; y < r.height; ++y)
            for (int32_t x = 0; x < r.width; ++x)
                reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(px) + y * stride)[x] =
                    pixels[size_t(r.y + y) * width + r.x + x];
    }
    void set_cursor_hidden(bool hidden) override
    {
        cursor_hidden = hidden;
        // The whole sequence is kept beside the last state, so a test can also see that an
        // unchanged state was not reported again.
        hidden_calls.push_back(hidden);
    }
    void set_cursor(int32_t w, int32_t h, const mirn_abi::Point &hot, const uint32_t *px) override
    {
        cursor_size = {w, h};
        cursor_hotspot = hot;
        // The shape is copied, so px need only be valid during the call. It must hold w * h pixels
        // without gaps between rows.
        cursor.assign(px, px + size_t(w) * size_t(h));
    }
    // Holds the callback as a host would until the test shows the frame.
    void present(mirn_abi::image_frame_presented *callback) override
    {
        // While a callback stays in shown, the decoder counts the frame as in flight. A test ends
        // that by calling presented() or by dropping the reference. The counter is separate
        // because tests clear shown.
        ++presents;
        shown.emplace_back(callback);
    }

    // No bounds check here, unlike in the frame calls: the test must pass a position inside the
    // frame.
    uint32_t at(int32_t x, int32_t y) const { return pixels[size_t(y) * width + x]; }

    int32_t width, height;
    uint32_t m_version;
    std::vector<uint32_t> pixels;
    int refs = 0;
    bool closed = false;
    bool cursor_hidden = true;
    std::vector<bool> hidden_calls;
    int presents = 0;
    std::vector<mirn_abi::refc_obj<mirn_abi::image_frame_presented>> shown;
    // A size of -1 x -1 tells that no shape has arrived, which an empty 0 x 0 cursor could not.
    std::pair<int32_t, int32_t> cursor_size{-1, -1};
    mirn_abi::Point cursor_hotspot;
    std::vector<uint32_t> cursor;

private:
    bool inside(const mirn_abi::Rect &r)
    {
        // Empty rectangles pass, also at the far edge. The sums are made in 64 bits, so x =
        // 2147483647 with width 1 gives 2147483648 and is refused instead of wrapping to a
        // negative number that would pass.
        const bool ok = r.x >= 0 && r.y >= 0 && r.width >= 0 && r.height >= 0 && int64_t(r.x) + r.width <= width &&
                        int64_t(r.y) + r.height <= height;
        EXPECT_TRUE(ok) << "frame call outside " << width << "x" << height << ": " << r.x << "," << r.y << " "
                        << r.width << "x" << r.height;
        return ok;
    }
};

// Records each call instead of acting on it. The mutex covers what send() changes; the remaining
// reports are appended without it.
class test_transport : public decoder::transport {
public:
    // Timed requests arrive on the scheduler's thread.
    void send(mirn::netbuf bytes) override
    {
        std::lock_guard<std::mutex> l(mutex);
        sent += bytes.to_string();
        sent_bytes += bytes.size();
        ++sends;
        // Wakes wait_sent(), which sleeps on the same mutex.
        changed.notify_all();
    }
    void close() override { ++closes; }
    void message(const std::string &text) override { messages.push_back(text); }
    void record(mirn::netbuf bytes) override { recorded += bytes.to_string(); }
    mirn_abi::frame_handle create_frame(int32_t w, int32_t h, uint32_t index, mirn_abi::input_event_ifc *in) override
    {
        ++creates;
        // The version is read when the frame is created, so a test must set it before it feeds the
        // handshake.
        auto *f = new memory_frame(w, h, version);
        // This reference keeps the frame alive for frame() even after the decoder has let go of
        // its own.
        last = mirn_abi::frame_handle(f);
        // Only the interface that comes with frame 0 is kept, so a later frame with another index
        // does not replace the one the tests type into.
        if (index == 0)
            input = in;
        return last;
    }
    void unicode_state(bool keys, bool clipboard, uint32_t mode, bool typing) override
    {
        unicode.push_back({keys, clipboard, mode, typing});
    }
    void state_changed(uint32_t s) override { states.push_back(s); }
    void focus_region(const mirn_abi::Rect &r) override { focus.push_back(r); }
    void desktop_size(int32_t w, int32_t h) override { sizes.emplace_back(w, h); }
    void black_screen(bool on) override { black.push_back(on); }
    void desktop_driver(uint32_t id) override { drivers.push_back(id); }

    // Valid only after create_frame() has run; before that the handle is empty.
    memory_frame &frame() { return *static_cast<memory_frame *>(last.get()); }
    // Swapping under the lock empties the record in one step: a message sent meanwhile is either
    // in this result or in the next one, never lost.
    std::string take()
    {
        std::lock_guard<std::mutex> l(mutex);
        std::string s;
        s.swap(sent);
        return s;
    }
    bool wait_sent(int64_t ms)
    {
        std::unique_lock<std::mutex> l(mutex);
        // Returns at once if bytes are already waiting, and false when the time runs out. To wait
        // for something new, call take() first.
        return changed.wait_for(l, std::chrono::milliseconds(ms), [&] { return !sent.empty(); });
    }

    struct unicode_report {
        bool keys, clipboard;
        uint32_t mode;
        bool typing;
        bool operator==(const unicode_report &) const = default;
    };
    std::mutex mutex;
    std::condition_variable changed;
    int sends = 0;
    size_t sent_bytes = 0;  // every byte sent, kept by take()
    uint32_t version = 4;
    // A plain pointer without a reference of its own. A test that uses it after the decoder has
    // stopped must call add_ref() before the stop.
    mirn_abi::input_event_ifc *input = nullptr;
    std::vector<std::string> messages;
    std::string recorded;
    std::vector<unicode_report> unicode;

    std::string sent;
    int closes = 0;
    int creates = 0;
    mirn_abi::frame_handle last;
    std::vector<uint32_t> states;
    std::vector<mirn_abi::Rect> focus;
    std::vector<std::pair<int32_t, int32_t>> sizes;
    std::vector<bool> black;
    std::vector<uint32_t> drivers;
};

// One call is one receive(), so the test decides where the byte stream is split.
inline void feed(decoder &d, const std::string &bytes) { d.receive(mirn::netbuf::from_string(bytes)); }

// The owner's handle: stops the decoder before its transport goes.
// A timed request may be running on the scheduler's thread, behind which
// the stop would wait: the destructor waits for it to have run.
struct owned_decoder {
    mirn::refc_obj<decoder> h;
    explicit owned_decoder(test_transport &t) : h(decoder::create(t)) {}
    ~owned_decoder()
    {
        h->stop();
        drain();
    }
    // Waits until everything posted so far has run. Input fed while a timed
    // request still runs on the scheduler's thread is handled there, after
    // the feeding call has returned.
    void drain()
    {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        h->run_on_executor([&] {
            // Notifying under the lock keeps the condition variable alive: the waiter cannot
            // return and destroy it before it has the mutex again.
            std::lock_guard<std::mutex> l(m);
            done = true;
            cv.notify_all();
        });
        // Locked only after the task is posted. If the executor runs the task at once on this
        // thread, a lock already held here would deadlock; as it is, done is simply true before
        // the wait begins.
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(10), [&] { return done; });
    }
};

inline std::string server_init_bytes(uint32_t w, uint32_t h, const std::string &name = "desk")
{
    return bytes_of([&](stream_out &o) {
        server_init init;
        init.width = w;
        init.height = h;
        init.name = name;
        write_server_init(o, init);
    });
}

// The server's side of the handshake up to ServerInit.
inline std::string handshake_bytes(const char *version = "RFB 003.008\n", uint32_t w = 16, uint32_t h = 8)
{
    // In RFB 3.8 terms, "01 01" offers one security type, number 1 (None), and the four zero bytes
    // are a successful SecurityResult. A different version argument changes only the first line;
    // these bytes stay the same.
    return std::string(version) + unhex("01 01") + unhex("00 00 00 00") + server_init_bytes(w, h);
}

// A decoder past its handshake (3.8, plain integers) with its frame.
struct viewer {
    // The transport is declared before the decoder, so it is built first and destroyed last; the
    // decoder's stop can still report to it.
    test_transport t;
    owned_decoder od{t};
    decoder &d{*od.h};
    explicit viewer(uint32_t w = 16, uint32_t h = 8, uint32_t frame_version = 4)
    {
        t.version = frame_version;
        // 32-bit true colour as the default format, so the test's pixels
        // need no translation.
        d.set_pixel_format("ZRLE_24");
        d.set_focus(true);
        feed(d, handshake_bytes("RFB 003.008\n", w, h));
        // Drops the answers to the handshake, so that a test's first take() holds only what the
        // test caused. client_messages() could not parse them either, as they do not start with a
        // typed message.
        t.take();
    }
    // The header announces rects.size() rectangles, so each function must write exactly one. With
    // too few the decoder would wait for more bytes, and with too many it would read the surplus
    // as a new message.
    void update(const std::vector<std::function<void(stream_out &)>> &rects)
    {
        feed(d, bytes_of([&](stream_out &o) {
                 write_update_header(o, false, uint32_t(rects.size()));
                 for (const auto &r : rects)
                     r(o);
             }));
        od.drain();
    }
};

inline std::function<void(stream_out &)> raw_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t first)
{
    // Captures by value because the function is called after raw_rect() has returned. Pixel i in
    // row order is first + i, so each position is recognisable: 8 pixels wide from 0x10, (3, 3) is
    // 0x10 + 27 = 0x2B.
    return [=](stream_out &o) {
        write_rect_header(o, {x, y, w, h, encoding::raw});
        for (int32_t i = 0; i < w * h; ++i) {
            const uint32_t p = first + uint32_t(i);  // the default format: little-endian 0x00RRGGBB
            const uint8_t le[4] = {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16), 0};
            o.bytes(le, 4);
        }
    };
}

inline std::function<void(stream_out &)> header(int32_t x, int32_t y, int32_t w, int32_t h, int32_t enc)
{
    // Writes no body, which suits pseudo-encodings that carry their values in the four rectangle
    // fields, such as a new desktop size in w and h.
    return [=](stream_out &o) { write_rect_header(o, {x, y, w, h, enc}); };
}


// The client messages in a byte string, one line each: "key m d k",
// "pointer mask x y", "request flags x y w h", "cut n", "format", "encodings n".
inline std::vector<std::string> client_messages(const std::string &bytes)
{
    // The bytes must begin at a message boundary. A message cut off at the end generally ends the
    // list without a line of its own, so a comparison shows it as missing.
    const auto *p = reinterpret_cast<const uint8_t *>(bytes.data());
    auto be16 = [&](size_t at) { return uint32_t(p[at]) << 8 | p[at + 1]; };
    auto be32 = [&](size_t at) { return be16(at) << 16 | be16(at + 2); };
    auto hex_of = [](uint32_t v) {
        char text[12];
        std::snprintf(text, sizeof text, "%x", v);
        return std::string(text);
    };
    std::vector<std::string> out;
    for (size_t i = 0; i < bytes.size();) {
        const size_t left = bytes.size() - i;
        switch (p[i]) {
        case msg::key_event:
            if (left < 8)
                return out;
            // The method is read from the two bytes that RFB leaves as padding in a KeyEvent, so a
            // standard key prints 0 there: 04 01 00 00 00 00 ff 0d becomes "key 0 1 ff0d".
            out.push_back("key " + std::to_string(be16(i + 2)) + " " + std::to_string(p[i + 1]) + " " +
                          hex_of(be32(i + 4)));
            i += 8;
            break;
        case msg::pointer_event:
            if (left < 6)
                return out;
            out.push_back("pointer " + std::to_string(p[i + 1]) + " " + std::to_string(be16(i + 2)) + " " +
                          std::to_string(be16(i + 4)));
            i += 6;
            break;
        case msg::update_request:
            if (left < 10)
                return out;
            // The flags are printed in hexadecimal, the rectangle in decimal: flags 0x41 over a 16
            // x 8 desktop read "request 41 0 0 16 8".
            out.push_back("request " + hex_of(p[i + 1]) + " " + std::to_string(be16(i + 2)) + " " +
                          std::to_string(be16(i + 4)) + " " + std::to_string(be16(i + 6)) + " " +
                          std::to_string(be16(i + 8)));
            i += 10;
            break;
        case msg::client_cut_text:
            // The first test must come first, since the length field lies in bytes 4 to 7. The sum
            // is made in size_t so that a huge length does not wrap and pass.
            if (left < 8 || left < 8 + size_t(be32(i + 4)))
                return out;
            out.push_back("cut " + std::to_string(be32(i + 4)));
            i += 8 + be32(i + 4);
            break;
        case msg::set_pixel_format:
            out.push_back("format");
            // Fixed length in RFB: the type, three bytes of padding and a 16-byte pixel format.
            i += 20;
            break;
        case msg::set_encodings:
            if (left < 4)
                return out;
            out.push_back("encodings " + std::to_string(be16(i + 2)));
            // Four bytes follow for each encoding: a list of 3 takes 4 + 12 = 16 bytes.
            i += 4 + 4 * size_t(be16(i + 2));
            break;
        default:
            // The length of an unknown message is not known, so the next one cannot be found and
            // parsing ends here, with the type as the last line.
            out.push_back("? " + std::to_string(p[i]));
            return out;
        }
    }
    return out;
}

} // namespace decoder_test
