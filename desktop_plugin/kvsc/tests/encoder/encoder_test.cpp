/*
 * Runs a real encoder over a synthetic screen and compares what a small viewer decodes with the
 * screen's own pixels, injected events and log. A session ties the parts together: bytes sent go
 * into the encoder, its output gathers in a recording transport, and pump hands that output to the
 * viewer. The usual order is handshake, encoding list, a full update, then a screen step on the
 * encoder's executor and an incremental request. Some tests skip the viewer and check the raw
 * bytes, either against literals or against recorded streams.
 */
#include "encoder_fixture.h"

#include <kvsc/decoder.h>
#include <kvsc/view_quality.h>

#include "../hex.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/packet.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace kvsc;
using namespace kvsc_test;

namespace {

std::string bytes_of(const std::function<void(stream_out &)> &write)
{
    stream_out_nb out;
    write(out);
    // The stream is flushed before its buffer is read, so bytes it still holds back are not
    // missing from the result.
    out.flush();
    return out.buffer().to_string();
}

// One encoder over a synthetic screen, with the viewer end in the test.
struct session {
    mirn::refc_obj<recording_transport> transport{new recording_transport};
    mirn::refc_obj<synthetic::screen_driver> screen;
    mirn::refc_obj<encoder> enc;
    mini_viewer viewer;
    std::vector<mirn::refc_obj<recording_whiteboard>> overlays;

    explicit session(synthetic::scene scene = synthetic::scene::still, encoder_settings settings = {},
                     int32_t w = 96, int32_t h = 64)
    {
        synthetic::screen_config config;
        config.width = w;
        config.height = h;
        config.kind = scene;
        screen = new synthetic::screen_driver(config);
        enc = new encoder(transport);
        // The factory gets its own reference to the screen, so it does not depend on the session
        // object for it.
        auto s = screen;
        enc->set_driver_factory([s] { return driver_ref(s); });
        // This factory reaches the session through its pointer and keeps a handle to each overlay
        // it makes, so a test can read the calls an overlay received. The session must therefore
        // outlive the encoder's use of the factory.
        enc->set_whiteboard_factory([this](bool) {
            mirn::refc_obj<recording_whiteboard> o(new recording_whiteboard);
            overlays.push_back(o);
            return whiteboard_ref(o);
        });
        enc->settings(settings);
    }
    ~session()
    {
        // Stopped and drained while the members still exist, since queued work may still call the
        // overlay factory above.
        enc->stop();
        enc->drain(5000);
    }
    void send(const std::string &bytes) { enc->data(mirn::netbuf::from_string(bytes)); }
    void send(const std::function<void(stream_out &)> &write) { send(bytes_of(write)); }
    // Drains the encoder, then hands everything sent so far to the viewer.
    int pump()
    {
        // Draining first lets the answers to what was just sent reach the transport. The return
        // value counts updates; handshake bytes and cut texts are decoded but give 0.
        enc->drain(5000);
        return viewer.feed(transport->take());
    }
    // Version 3.9 (or 3.8), security None, ClientInit.
    void handshake(int minor = 9)
    {
        enc->start();
        // The server speaks first: its version message is 12 bytes long, as in "RFB 003.009\n".
        ASSERT_TRUE(transport->wait_bytes(12));
        // Version, security choice and ClientInit go out as one batch without waiting for the
        // answers, so the encoder has to pass through several states on buffered bytes. The viewer
        // reads the server's side of this at the next pump, and has no size or picture before
        // that.
        send(bytes_of([&](stream_out &o) {
            write_protocol_version(o, protocol_version{3, minor});
            o.u8(1);
            o.u8(1);
        }));
        enc->drain(5000);
    }
    void encodings(const std::vector<int32_t> &list)
    {
        send([&](stream_out &o) { write_set_encodings(o, list); });
    }
    void request(bool incremental, uint8_t level = 0, bool refresh = false)
    {
        update_request r;
        r.incremental = incremental;
        r.refresh = refresh;
        r.jpeg_level = level;
        // The rectangle starts at the default corner and takes the screen's full size.
        r.width = screen->width();
        r.height = screen->height();
        send([&](stream_out &o) { write_update_request(o, r); });
    }
    // Requests and waits for one update to be decoded.
    bool update(bool incremental, uint8_t level = 0, bool refresh = false)
    {
        // One request is made, however many rounds the loop needs. Bytes that arrive need not
        // complete an update: the first ones can be handshake replies or a cut text, and then the
        // loop waits for more. A closed transport or 2 seconds without bytes gives false.
        request(incremental, level, refresh);
        for (int i = 0; i < 200; ++i) {
            if (!transport->wait([&] { return !transport->received.empty() || transport->closed; }, 2000))
                return false;
            if (transport->closed)
                return false;
            if (pump() > 0)
                return true;
        }
        return false;
    }
    template <class P>
    bool poll_until(P pred, int64_t ms = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // The condition is tested before the clock, so one that already holds returns true at
        // once. Each round waits at most 100 ms for bytes and then pumps, which lets pred look at
        // decoded state such as cut_texts.
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            transport->wait([&] { return !transport->received.empty(); }, 100);
            pump();
        }
        return true;
    }
    // Counts pixels whose colour differs. The top byte is masked off, as it carries no colour and
    // may differ between the two sides. The viewer's picture must already have the screen's size,
    // so an update has to come first.
    int64_t mismatches() const
    {
        int64_t bad = 0;
        for (size_t i = 0; i < screen->pixels().size(); ++i)
            bad += (viewer.picture[i] & 0xFFFFFF) != (screen->pixels()[i] & 0xFFFFFF);
        return bad;
    }
    // Peak signal-to-noise ratio in decibels over the three colour channels; higher is closer. An
    // error of 1 in each channel gives a mean square of 1 and about 48.1 dB. Identical pictures
    // would divide by zero, so they get 99.
    double psnr() const
    {
        double se = 0;
        for (size_t i = 0; i < screen->pixels().size(); ++i)
            for (int s = 0; s < 24; s += 8) {
                const double d = double((viewer.picture[i] >> s) & 0xFF) - double((screen->pixels()[i] >> s) & 0xFF);
                se += d * d;
            }
        const double mse = se / (3.0 * double(screen->pixels().size()));
        return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
    }
};

// ZRLE is lossless and the cursor encoding keeps the cursor out of the picture, so tests with this
// list can demand zero mismatches. The options encoding is needed for the viewer to learn of
// deflate restarts.
const std::vector<int32_t> zrle_viewer = {encoding::zrle,          encoding::copy_rect, encoding::desktop_size,
                                          encoding::update_options, encoding::cursor,    encoding::pixel_format};

} // namespace

TEST(EncoderSession, HandshakeAcceptsAnyParsedVersionAndRefusesTheRest)
{
    {
        session s;
        s.enc->start();
        ASSERT_TRUE(s.transport->wait_bytes(12));
        EXPECT_EQ(s.transport->take(), "RFB 003.009\n");
        // The viewer answers with a lower version than the one offered, and the handshake goes on.
        s.send("RFB 003.008\n");
        s.enc->drain(5000);
        // One security type is offered, and it is type 1, None.
        EXPECT_EQ(s.transport->take(), std::string("\x01\x01", 2));
        s.send(std::string("\x01", 1));
        s.enc->drain(5000);
        // A security result of four zero bytes means accepted.
        EXPECT_EQ(s.transport->take(), std::string(4, '\0'));
        s.send(std::string("\x01", 1));
        s.enc->drain(5000);
        const std::string init = s.transport->take();
        stream_in_mem in(init.data(), init.size());
        server_init si;
        read_server_init(in, si);
        EXPECT_EQ(si.width, 96u);
        EXPECT_EQ(si.height, 64u);
        EXPECT_NE(si.name.find('\\'), std::string::npos);
        // State 4 is reached once ServerInit is out, and is the state in which messages are read.
        EXPECT_EQ(s.enc->protocol_state(), 4u);
    }
    struct bad {
        std::string bytes;
        std::string reply;
        const char *log;
    };
    // A malformed version is answered with nothing. A good version followed by security type 2,
    // which was not offered, gets the type list (2 bytes), result 1 (4 bytes), the reason's length
    // 0x1c = 28 (4 bytes) and the 28 characters of the reason. Lengths are given explicitly
    // because the strings contain zero bytes.
    const bad cases[] = {
        {"RFB xyz.abc\n", "", "invalid protocol string"},
        {std::string("RFB 003.009\n\x02", 13), std::string("\x01\x01\x00\x00\x00\x01\x00\x00\x00\x1cinvalid "
                                                           "authentication type!",
                                                           2 + 4 + 4 + 28),
         "invalid authentication string"},
    };
    for (const bad &b : cases) {
        // Declared before the session, so it is destroyed after it and also catches what the
        // encoder logs while starting and stopping.
        log_capture logs;
        session s;
        s.enc->start();
        ASSERT_TRUE(s.transport->wait_bytes(12));
        // The version greeting is thrown away, so that the reply compared below holds just what
        // the bad bytes brought about.
        s.transport->take();
        s.send(b.bytes);
        // The reply is taken after the close, when nothing more is expected to follow it.
        ASSERT_TRUE(s.transport->wait([&] { return s.transport->closed; })) << b.log;
        EXPECT_EQ(s.transport->take(), b.reply) << b.log;
        EXPECT_TRUE(logs.has(std::string("error:") + b.log)) << b.log;
        EXPECT_TRUE(s.enc->stopped());
    }
}

TEST(EncoderSession, BytesBeforeStartAreLeftUnread)
{
    log_capture logs;
    session s;
    // Sent while the encoder has not been started: the bytes are logged as too early but stay in
    // its input.
    s.send("RFB 003.009\n");
    s.enc->drain(5000);
    EXPECT_TRUE(logs.has("invalid init state."));
    s.enc->start();
    // The early version is answered as soon as the encoder is started and
    // the next batch arrives.
    ASSERT_TRUE(s.transport->wait_bytes(12));
    // This single byte is the security choice. The version sent earlier is not repeated, so the
    // encoder can only go on if it kept it.
    s.send(std::string("\x01", 1));
    s.enc->drain(5000);
    // 12 bytes of version, 2 of security list and 4 of result make 18. ServerInit is absent
    // because no ClientInit was sent.
    EXPECT_EQ(s.transport->take(), std::string("RFB 003.009\n\x01\x01\x00\x00\x00\x00", 18));
}

namespace {

// A small cursor: a 3 x 3 square of one colour (0xRRGGBB) with its hotspot
// in the middle.
cursor_shape square_cursor(uint32_t rgb)
{
    cursor_shape c;
    c.width = c.height = 3;
    c.hotspot_x = c.hotspot_y = 1;
    c.pixels.resize(9 * 4);
    for (int i = 0; i < 9; ++i) {
        // The bytes are stored blue first: 0x112233 becomes 33 22 11 FF.
        const uint8_t bgra[4] = {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 0xFF};
        std::memcpy(c.pixels.data() + i * 4, bgra, 4);
    }
    return c;
}

// Where two byte strings part, for a failure message.
std::string first_difference(const std::string &got, const std::string &want)
{
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    // Both ends reached together means equal strings. If one is a prefix of the other, i stops at
    // the shorter length and that side prints as empty.
    if (i == got.size() && i == want.size())
        return "";
    auto around = [&](const std::string &s) { return hex(s.substr(i, 16)); };
    return "at byte " + std::to_string(i) + " of " + std::to_string(got.size()) + " (want " +
           std::to_string(want.size()) + "): got " + around(got) + ", want " + around(want);
}

// Everything the encoder sends to a viewer over one session: the
// handshake, a full update, six frames of a moving window, a pointer and a
// key from the viewer, then a refresh.
std::string recorded_stream(const std::vector<int32_t> &encodings, uint8_t jpeg_level)
{
    // Both controls are on so that the pointer and key events sent below are acted on instead of
    // being dropped.
    encoder_settings on;
    on.control_keyboard = on.control_mouse = true;
    session s(synthetic::scene::moving_window, on, 48, 32);
    s.screen->set_cursor(square_cursor(0xFFFFFF));
    std::string all;
    s.enc->start();
    EXPECT_TRUE(s.transport->wait_bytes(12));
    s.send(bytes_of([&](stream_out &o) {
        write_protocol_version(o, protocol_version{3, 9});
        o.u8(1);
        o.u8(1);
    }));
    s.enc->drain(5000);
    s.encodings(encodings);
    // Nothing is taken out of the transport in this function, so received grows over the whole
    // session and all is a copy of it up to now.
    all += s.transport->received;
    auto step = [&](bool incremental, bool refresh) {
        s.request(incremental, jpeg_level, refresh);
        // Longer than the last copy means that an answer has begun; the drain that follows lets
        // the encoder finish it before the next copy is made.
        EXPECT_TRUE(s.transport->wait([&] { return s.transport->received.size() > all.size(); }));
        s.enc->drain(5000);
        std::lock_guard<std::mutex> l(s.transport->m);
        all = s.transport->received;
    };
    step(false, false);
    for (int frame = 0; frame < 6; ++frame) {
        // The screen is changed on the encoder's executor, where it cannot run in the middle of a
        // grab. The other tests step their screens the same way.
        s.enc->run_on_executor([&] { s.screen->step(); });
        // Sent just before the request for the third frame. The position in the sequence is part
        // of the recording: moving it could change the bytes.
        if (frame == 2)
            s.send([](stream_out &o) { write_pointer_event(o, pointer_event{0, 10, 12}); });
        step(true, false);
    }
    s.send([](stream_out &o) { write_key_event(o, key_event{1, 0, 0x61}); });
    step(false, true);
    return all;
}

// A file that cannot be opened gives empty text instead of an error, which is why the caller
// checks that the wanted bytes are not empty.
std::string golden(const std::string &name)
{
    std::ifstream in(std::string(KVSC_TEST_DATA) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return unhex(text.str());
}

} // namespace

// The product's own viewer lists ZRLE (or JPG) with every encoding of the
// protocol's own; what it receives is pinned to the byte.
TEST(EncoderEncodings, OwnViewerStreamIsPinnedToTheByte)
{
    // The JPG case asks for level 1 because level 0 turns JPG off, as the "JPG at level 0" case
    // further down shows.
    const struct {
        uint32_t preferred;
        uint8_t jpeg_level;
        const char *file;
    } cases[] = {{encoding::zrle, 0, "own_viewer_zrle.hex"}, {encoding::jpg, 1, "own_viewer_jpg.hex"}};
    for (const auto &c : cases) {
        const std::string got = recorded_stream(decoder::encoding_list(c.preferred), c.jpeg_level);
        const std::string want = golden(c.file);
        ASSERT_FALSE(want.empty()) << c.file;
        EXPECT_EQ(first_difference(got, want), "") << c.file;
    }
}

// Whatever a viewer lists, it gets rectangles only in encodings it named,
// Raw aside, and the picture it ends with is the screen's.
TEST(EncoderEncodings, RectanglesGoOnlyInListedEncodings)
{
    using E = std::set<int32_t>;
    // The list bounds what may be sent and must bounds what has to be sent, so a case fails on an
    // extra encoding as well as on a missing one. Hextile alone and JPG at level 0 both end in
    // Raw, and ZRLE listed ahead of JPG wins even at level 1. exact is false where JPG loses
    // detail.
    const struct {
        const char *name;
        bool set_encodings;
        std::vector<int32_t> list;
        uint8_t jpeg_level;
        synthetic::scene scene;
        E must;  // sent at least once
        bool exact;
    } cases[] = {
        {"no SetEncodings", false, {}, 0, synthetic::scene::moving_window, {encoding::raw}, true},
        {"Raw", true, {encoding::raw}, 0, synthetic::scene::moving_window, {encoding::raw}, true},
        {"Hextile", true, {encoding::hextile}, 0, synthetic::scene::text_scroll, {encoding::raw}, true},
        {"ZRLE", true, {encoding::zrle}, 0, synthetic::scene::moving_window, {encoding::zrle}, true},
        {"CopyRect and Raw", true, {encoding::copy_rect, encoding::raw}, 0, synthetic::scene::moving_window,
         {encoding::copy_rect, encoding::raw}, true},
        {"DesktopSize and Raw", true, {encoding::desktop_size, encoding::raw}, 0, synthetic::scene::video,
         {encoding::desktop_size, encoding::raw}, true},
        {"ZRLE before JPG", true, {encoding::zrle, encoding::jpg}, 1, synthetic::scene::video, {encoding::zrle}, true},
        {"JPG alone", true, {encoding::jpg}, 1, synthetic::scene::video, {encoding::jpg}, false},
        {"JPG at level 0", true, {encoding::jpg}, 0, synthetic::scene::video, {encoding::raw}, true},
    };
    for (const auto &c : cases) {
        session s(c.scene);
        // Off the screen: no cursor is painted into the picture compared.
        s.screen->set_pointer(-100, -100);
        s.handshake();
        if (c.set_encodings)
            s.encodings(c.list);
        ASSERT_TRUE(s.update(false, c.jpeg_level)) << c.name;
        for (int frame = 0; frame < 5; ++frame) {
            s.enc->run_on_executor([&] { s.screen->step(); });
            ASSERT_TRUE(s.update(true, c.jpeg_level)) << c.name << " " << frame;
        }
        E allowed(c.list.begin(), c.list.end());
        // Raw may be sent to a viewer that did not list it.
        allowed.insert(encoding::raw);
        // The set covers the full update and all five frames, since the viewer does not clear it
        // between updates.
        for (int32_t e : s.viewer.encodings_seen)
            EXPECT_TRUE(allowed.count(e)) << c.name << ": sent " << encoding_name(e);
        for (int32_t e : c.must)
            EXPECT_TRUE(s.viewer.encodings_seen.count(e)) << c.name << ": never sent " << encoding_name(e);
        // A lossy picture has to reach 30 dB, which is a mean square error of about 65, or roughly
        // 8 levels out of 255.
        if (c.exact)
            EXPECT_EQ(s.mismatches(), 0) << c.name;
        else
            EXPECT_GE(s.psnr(), 30.0) << c.name;
    }
}

// A viewer that takes cursor shapes draws the cursor itself; one that does
// not sees it in the picture.
TEST(EncoderEncodings, OnlyAViewerWithoutCursorShapesGetsTheCursorPainted)
{
    // What decides is whether the list names the cursor encoding; Raw or ZRLE makes no difference.
    const struct {
        std::vector<int32_t> list;
        bool painted;
    } cases[] = {{{encoding::zrle, encoding::cursor}, false},
                 {{encoding::zrle, encoding::cursor, encoding::cursor_pos}, false},
                 {{encoding::zrle}, true},
                 {{encoding::raw}, true}};
    for (const auto &c : cases) {
        session s(synthetic::scene::moving_window);
        s.screen->set_cursor(square_cursor(0xFF00FF));
        s.screen->set_pointer(20, 50);
        s.handshake();
        s.encodings(c.list);
        // The cursor's square (hotspot in the middle) is the only difference.
        auto check = [&](int32_t x, int32_t y) {
            // The tested pixel is the hotspot, the middle of the square. With the pointer at 20,50
            // the square covers x 19 to 21 and y 49 to 51.
            const uint32_t shown = s.viewer.picture[size_t(y) * s.screen->width() + x] & 0xFFFFFF;
            EXPECT_EQ(shown == 0xFF00FF, c.painted) << c.list.size() << " at " << x << "," << y;
            // A painted cursor changes at most its 3 x 3 = 9 pixels. If the old cursor stayed
            // behind after the move, up to 18 pixels would differ and the check would fail.
            const int64_t bad = s.mismatches();
            EXPECT_TRUE(c.painted ? bad > 0 && bad <= 9 : bad == 0) << c.list.size() << ": " << bad;
        };
        ASSERT_TRUE(s.update(false));
        check(20, 50);
        // The pointer moved on the shared computer: still one cursor.
        s.screen->set_pointer(70, 55);
        // The window moves as well, so the update has to carry the scene's change and the cursor's
        // change together.
        s.enc->run_on_executor([&] { s.screen->step(); });
        ASSERT_TRUE(s.update(true));
        check(70, 55);
    }
}

TEST(EncoderUpdate, FirstUpdateCarriesOptionsAndSizeAndFramesMatchForEveryScene)
{
    const synthetic::scene scenes[] = {synthetic::scene::still, synthetic::scene::moving_window,
                                       synthetic::scene::text_scroll, synthetic::scene::video};
    for (synthetic::scene scene : scenes) {
        session s(scene);
        s.handshake();
        s.encodings(zrle_viewer);
        ASSERT_TRUE(s.update(false)) << synthetic::scene_name(scene);
        ASSERT_FALSE(s.viewer.last_rects.empty());
        // The options have to come first, because the viewer resets its inflater on them and the
        // ZRLE rectangles after them belong to the new stream.
        EXPECT_EQ(s.viewer.last_rects[0].encoding, encoding::update_options);
        EXPECT_EQ(s.viewer.last_options & 0x2, 0x2u);
        EXPECT_EQ(s.mismatches(), 0) << synthetic::scene_name(scene);
        // The still scene skips the loop: an incremental request is answered when something
        // changes, so update would wait in vain.
        for (int frame = 0; scene != synthetic::scene::still && frame < 6; ++frame) {
            s.enc->run_on_executor([&] { s.screen->step(); });
            ASSERT_TRUE(s.update(true)) << synthetic::scene_name(scene) << " " << frame;
            // Checked after each frame, so an error that a later frame would paint over is still
            // caught.
            EXPECT_EQ(s.mismatches(), 0) << synthetic::scene_name(scene) << " " << frame;
        }
        // A refresh restarts deflate and says so.
        ASSERT_TRUE(s.update(false, 0, true));
        EXPECT_EQ(s.viewer.last_options & 0x2, 0x2u);
        EXPECT_EQ(s.mismatches(), 0);
    }
}

TEST(EncoderUpdate, JpegViewerGetsLossyPictureWithinBounds)
{
    session s(synthetic::scene::video, {}, 160, 120);
    s.handshake();
    // The cursor encoding is listed to keep a painted cursor from counting as JPEG loss.
    s.encodings({encoding::jpg, encoding::zrle, encoding::update_options, encoding::cursor});
    ASSERT_TRUE(s.update(false, 1));
    for (int frame = 0; frame < 4; ++frame) {
        s.enc->run_on_executor([&] { s.screen->step(); });
        ASSERT_TRUE(s.update(true, 1));
    }
    // Within the loss of libjpeg-turbo alone at the same quality on the
    // whole frame (ZRLE-won rectangles only do better).
    jpeg_compressor c;
    const Rect all{0, 0, 160, 120};
    // The frame on the session's screen after its four steps is compressed as one image, outside
    // the encoder, to find out how much loss is normal for it.
    c.compress_rect(reinterpret_cast<const uint8_t *>(s.screen->pixels().data()), 160 * 4, all, 60, 2, 2, true,
                    pixel_format{});
    stream_out_nb out;
    // The decoder takes the image in three slices: up to dht, from dht to sos, and from sos to the
    // end. Each is preceded by its length, and size_offset stands ahead of the second length. The
    // lines below build that payload by hand.
    const jpeg_markers m = jpeg_scan_markers(reinterpret_cast<const uint8_t *>(c.image().data()), c.image().size());
    out.u8(0x06);
    writeCompactU32(out, m.dht);
    out.bytes(c.image().data(), m.dht);
    writeCompactU32(out, m.size_offset);
    writeCompactU32(out, m.sos - m.dht);
    out.bytes(c.image().data() + m.dht, m.sos - m.dht);
    writeCompactU32(out, uint32_t(c.image().size() - m.sos));
    out.bytes(c.image().data() + m.sos, c.image().size() - m.sos);
    out.flush();
    const std::string payload = out.buffer().to_string();
    stream_in_mem in(payload.data(), payload.size());
    jpeg_decompressor d;
    // This session's encoder is never started. It lends its screen, its viewer's picture and psnr
    // to the reference measurement.
    session ref(synthetic::scene::video, {}, 160, 120);
    // Without a handshake nothing has sized the picture, so it is done here before the decoder
    // writes into it.
    ref.viewer.picture.assign(160 * 120, 0);
    d.decode_rect(in, all, [&](const Rect &b, const uint8_t *p, int64_t stride) {
        for (int32_t y = 0; y < b.height; ++y)
            std::memcpy(&ref.viewer.picture[size_t(b.y + y) * 160], p + y * stride, size_t(b.width) * 4);
    });
    // Stepped as often as the screen of the first session, so that psnr compares the decoded image
    // with the same frame. The two loop counts must stay equal.
    for (int frame = 0; frame < 4; ++frame)
        ref.screen->step();
    // One decibel of slack, as the encoder compresses parts of the frame separately and not the
    // whole at once.
    EXPECT_GE(s.psnr(), ref.psnr() - 1.0);
}

TEST(EncoderUpdate, NothingChangedSendsNothingUntilTheScreenMoves)
{
    session s(synthetic::scene::moving_window);
    s.handshake();
    s.encodings(zrle_viewer);
    ASSERT_TRUE(s.update(false));
    // This request stays open: it finds no change now and is the one answered after the step
    // below, with no second request.
    s.request(true);
    s.enc->drain(5000);
    // The step polls every 50 ms; nothing is sent while nothing changes.
    EXPECT_FALSE(s.transport->wait([&] { return !s.transport->received.empty(); }, 200));
    s.enc->run_on_executor([&] { s.screen->step(); });
    ASSERT_TRUE(s.transport->wait([&] { return !s.transport->received.empty(); }));
    // Exactly one update: the single open request may not be answered twice.
    EXPECT_EQ(s.pump(), 1);
    EXPECT_EQ(s.mismatches(), 0);
    bool copied = false;
    // The moved window has to arrive as a copy within the picture, at least in part, and not as
    // pixels alone.
    for (const rect_header &h : s.viewer.last_rects)
        copied |= h.encoding == encoding::copy_rect;
    EXPECT_TRUE(copied);
}

// A step that found nothing waits for its poll, unless the driver tells of
// changes first: then they are sent at once. The poll is made far longer
// than the wait for the update, so only the driver's news can bring it.
TEST(EncoderUpdate, ChangesTheDriverTellsOfEndTheWaitForThePoll)
{
    session s(synthetic::scene::moving_window);
    s.enc->set_poll_ms(10000);
    s.handshake();
    s.encodings(zrle_viewer);
    ASSERT_TRUE(s.update(false));
    s.request(true);
    s.enc->drain(5000);
    EXPECT_TRUE(s.transport->received.empty());
    for (int frame = 0; frame < 3; ++frame) {
        s.enc->run_on_executor([&] { s.screen->step(); });
        ASSERT_TRUE(s.transport->wait([&] { return !s.transport->received.empty(); }, 5000)) << frame;
        EXPECT_EQ(s.pump(), 1);
        EXPECT_EQ(s.mismatches(), 0);
        // The next request must be in and found without changes before the screen steps again. The
        // drain sees to that, so each round starts from an encoder waiting for its poll.
        s.request(true);
        s.enc->drain(5000);
    }
}

TEST(EncoderInput, KeysPointerAndControlGates)
{
    encoder_settings on;
    on.control_keyboard = on.control_mouse = true;
    struct key {
        uint8_t down;
        uint32_t k;
    };
    log_capture logs;
    session s(synthetic::scene::still, on);
    s.handshake();
    s.encodings(zrle_viewer);
    ASSERT_TRUE(s.update(false));  // the first grab ends the initial pause
    // Tab down, Alt down, Alt up, and the release of a key that was never pressed.
    const key keys[] = {{1, 0xFF09}, {1, 0xFFE9}, {0, 0xFFE9}, {0, 0x61}};
    for (const key &k : keys)
        s.send([&](stream_out &o) { write_key_event(o, key_event{k.down, 0, k.k}); });
    s.send([&](stream_out &o) { write_pointer_event(o, pointer_event{0x20, 5, 5}); });  // annotation only
    s.send([&](stream_out &o) { write_pointer_event(o, pointer_event{1, 96, 64}); });   // the edge is inside
    s.send([&](stream_out &o) { write_pointer_event(o, pointer_event{1, 97, 10}); });   // outside
    s.enc->drain(5000);
    // The drain above makes sure that the messages have been handled before the list is read.
    const std::vector<synthetic::injected_event> e = s.screen->events();
    // Four key messages lead to five key calls, since Alt's release brings Tab's with it. Of the
    // three pointer messages one is injected: 0x20 goes to the overlay and x 97 lies outside the
    // 96 wide screen.
    ASSERT_EQ(e.size(), 6u);
    // The held Tab is released before Alt.
    const uint32_t expected_keys[][2] = {{1, 0xFF09}, {1, 0xFFE9}, {0, 0xFF09}, {0, 0xFFE9}, {0, 0x61}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(e[i].kind, synthetic::injected_event::key_call);
        EXPECT_EQ(e[i].a, expected_keys[i][0]) << i;
        EXPECT_EQ(e[i].key, expected_keys[i][1]) << i;
    }
    EXPECT_EQ(e[5].kind, synthetic::injected_event::pointer_call);
    // The last pixel column is 95, yet 96 is accepted and passed on unchanged.
    EXPECT_EQ(e[5].x, 96);
    EXPECT_TRUE(logs.has("cursor outside x:97 y:10"));
    // An unpressed release is logged without the key.
    EXPECT_TRUE(logs.has("not pressed: "));
    // 97 is 0x61 in decimal, the key that was released; the log must not tell what was typed.
    EXPECT_FALSE(logs.has("not pressed: 97"));
    ASSERT_FALSE(s.overlays.empty());
    // The annotation event appears here with its mask in decimal, 0x20 = 32.
    EXPECT_EQ(s.overlays[0]->calls().back(), "pointer 32 5 5");

    // The local user becomes active: held keys are released once, remote
    // input is dropped.
    s.send([&](stream_out &o) { write_key_event(o, key_event{1, 0, 0x62}); });
    // Key 0x62 has to be down before the local user takes over, or there would be nothing held to
    // release.
    s.enc->drain(5000);
    s.screen->set_local_user_active(true);
    s.send([&](stream_out &o) { write_key_event(o, key_event{1, 0, 0x63}); });
    s.send([&](stream_out &o) { write_pointer_event(o, pointer_event{0, 1, 1}); });
    s.enc->drain(5000);
    const std::vector<synthetic::injected_event> after = s.screen->events();
    // The six events from before, the press of 0x62 and its forced release. Key 0x63 and the
    // second pointer event add nothing.
    ASSERT_EQ(after.size(), 8u);
    EXPECT_EQ(after[7].a, 0u);
    EXPECT_EQ(after[7].key, 0x62u);
    const auto events = s.transport->events_copy();
    EXPECT_NE(std::find(events.begin(), events.end(), "user_active 1"), events.end());
}

TEST(EncoderInput, ControlOffReachesNothing)
{
    // Default settings leave the controls off, which is the state under test.
    session s;
    s.handshake();
    s.encodings(zrle_viewer);
    ASSERT_TRUE(s.update(false));
    s.send([&](stream_out &o) { write_key_event(o, key_event{1, 0, 0x61}); });
    s.send([&](stream_out &o) { write_pointer_event(o, pointer_event{1, 3, 3}); });
    s.send([&](stream_out &o) { write_cut_text(o, cut_text{"hi", 0, 0}); });
    s.enc->drain(5000);
    // The list holds clipboard texts as well as keys and pointer calls, so being empty covers the
    // three messages. The drain before it makes sure they were handled and not just still queued.
    EXPECT_TRUE(s.screen->events().empty());
}

TEST(EncoderClipboard, BothWaysWithBounds)
{
    encoder_settings on;
    on.control_clipboard = on.clipboard_accept = on.clipboard_notify = true;
    session s(synthetic::scene::still, on);
    s.handshake();
    s.encodings(zrle_viewer);
    ASSERT_TRUE(s.update(false));
    // Latin-1 from a viewer without UnicodeClipboard arrives as UTF-8.
    s.send([&](stream_out &o) { write_cut_text(o, cut_text{"caf\xE9", 0, 0}); });
    s.enc->drain(5000);
    ASSERT_EQ(s.screen->events().size(), 1u);
    // The byte E9 becomes two in UTF-8: its top two bits give C3 and its low six bits give A9.
    EXPECT_EQ(s.screen->events()[0].text, "caf\xC3\xA9");

    // 2,000,000 bytes locally: the first 1,047,552 go out, one notice.
    for (int round = 0; round < 2; ++round) {
        // The letter changes with the round, a and then b, so the second text is new and not a
        // repeat of the first.
        s.enc->run_on_executor([&] { s.screen->set_local_clipboard(std::string(2000000, 'a' + round)); });
        s.request(true);
        // A cut text is not an update and adds nothing to pump's count, so the wait is on the
        // viewer's list and not through update.
        ASSERT_TRUE(s.poll_until([&] { return s.viewer.cut_texts.size() == size_t(round + 1); }));
    }
    ASSERT_EQ(s.viewer.cut_texts.size(), 2u);
    // The limit of 1,047,552 bytes is 1 MiB less 1024.
    EXPECT_EQ(s.viewer.cut_texts[0], std::string(1047552, 'a'));
    const auto events = s.transport->events_copy();
    // Both texts were too large, but the user is told once per connection and not once per text.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string &e) { return e.rfind("text Text is too large", 0) == 0; }),
              1);

    // A cut text announced above 2 MiB ends the connection.
    log_capture logs;
    // Type 6, three bytes of padding and a length of 0xFFFFFFFF, with no text after it. The
    // announced length alone has to end the connection, before any of the text is waited for.
    s.send(std::string("\x06\x00\x00\x00\xFF\xFF\xFF\xFF", 8));
    ASSERT_TRUE(s.transport->wait([&] { return s.transport->closed; }));
    EXPECT_TRUE(logs.has("cut text too long"));
}

// With the delay flag on, a local text that comes while the options go out
// reaches the viewer in a later step.
TEST(EncoderClipboard, ALocalTextDuringTheOptionsIsDelayedNotDropped)
{
    flag::item_api *delay = mirn_flag_init_system()->find("2018-08-07 delay clipboard update while sending protocol options");
    ASSERT_NE(delay, nullptr);
    // The flag belongs to the process and not to the session. It is switched back at the end,
    // after the inner block has destroyed the session, so later tests run without the delay.
    delay->set(false, true);
    encoder_settings on;
    on.control_clipboard = on.clipboard_accept = on.clipboard_notify = true;
    {
        session s(synthetic::scene::still, on);
        s.handshake();
        s.encodings(zrle_viewer);
        // Set after the handshake but before the first request, so the text is already waiting
        // when the first update goes out with the options.
        s.enc->run_on_executor([&] { s.screen->set_local_clipboard("held back"); });
        ASSERT_TRUE(s.update(false));
        // The first update must not carry the text; the second request below gives the encoder the
        // step in which it may.
        EXPECT_TRUE(s.viewer.cut_texts.empty());
        s.request(true);
        ASSERT_TRUE(s.poll_until([&] { return s.viewer.cut_texts.size() == 1; }));
        EXPECT_EQ(s.viewer.cut_texts[0], "held back");
    }
    delay->set(false, false);
}

TEST(EncoderSession, UnknownMessageEndsTheConnectionLogged)
{
    log_capture logs;
    session s;
    s.handshake();
    s.send(std::string("\x63", 1));
    ASSERT_TRUE(s.transport->wait([&] { return s.transport->closed; }));
    // State 4 in the log shows that the handshake was over and the fault lay in a message.
    EXPECT_TRUE(logs.has("exception; proto_state:4; error:unsupported message type"));
    EXPECT_TRUE(logs.has("stopping encoder: "));
}

TEST(EncoderUpdate, PauseIsReportedOnceAndResumes)
{
    encoder_settings sel;
    sel.select_window = 7;
    session s(synthetic::scene::still, sel);
    s.handshake();
    s.encodings(zrle_viewer);
    ASSERT_TRUE(s.update(false));
    s.screen->set_grab_error(10, 3, 2);
    s.enc->run_on_executor([&] { s.screen->step(); });
    s.request(true);
    // The condition reads the events directly because wait already holds the transport's lock.
    // Calling events_copy here would lock the same mutex a second time on one thread.
    ASSERT_TRUE(s.transport->wait([&] {
        return std::find(s.transport->events.begin(), s.transport->events.end(), "pause -1") !=
               s.transport->events.end() &&
               std::count(s.transport->events.begin(), s.transport->events.end(), "pause 3") == 1;
    }, 8000));
    const auto events = s.transport->events_copy();
    // The failure may be met by several grabs in a row, but the viewer's side hears of that pause
    // a single time.
    EXPECT_EQ(std::count(events.begin(), events.end(), "pause 3"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "region 0 0 1 1"), 1);
}

TEST(EncoderSession, ProxyFunctionsAreNotFound)
{
    session s;
    mirn::netbuf args;
    // The arguments are packed with the function's name; this name is one the encoder does not
    // know.
    mirn_packet<std::string>::push(args, std::string("proxy_reboot_init"));
    log_capture logs;
    // The failure reaches the caller as an exception and also leaves a line in the log.
    EXPECT_THROW(s.enc->call_proxy_function(args), mirn::exception);
    EXPECT_TRUE(logs.has("not found"));
}

TEST(EncoderSession, AStoppedEncoderIsLeftToItsOwnerOnceItsTimersAreDue)
{
    // A failing grab retries after a second: the timer holds the encoder
    // until then, and nothing may hold it after that. The count is read
    // through the raw pointer: a call through a handle holds one more.
    session s(synthetic::scene::moving_window);
    s.handshake();
    s.encodings(zrle_viewer);
    ASSERT_TRUE(s.update(false));
    s.screen->set_grab_error(1000, -1, 100);
    s.enc->run_on_executor([&] { s.screen->step(); });
    s.request(true);
    s.enc->drain(5000);
    // Stopped while the retry is still pending, so the timer is what holds the extra reference at
    // this point.
    s.enc->stop();
    s.enc->drain(5000);
    encoder *raw = s.enc.get();
    // 3 seconds leave room for the one-second retry to fall due. The count that remains, 1, is the
    // session's own handle.
    EXPECT_TRUE(s.poll_until([&] { return raw->reference_count() == 1; }, 3000)) << raw->reference_count();
}
