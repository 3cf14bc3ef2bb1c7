#include "decoder_fixture.h"
#include "../encoder/encoder_fixture.h"

#include <kvsc/decoder_input.h>
#include <mirn-rpt/core/timebase.h>

#include <atomic>
#include <thread>

using namespace kvsc;
using namespace decoder_test;

TEST(DecoderSession, VersionChoicesAndHandshakeFailures)
{
    struct version_case {
        const char *server;
        const char *answer;  // empty: refused
        const char *error;
    };
    const version_case cases[] = {
        {"RFB 003.008\n", "RFB 003.008\n", ""},
        {"RFB 003.007\n", "RFB 003.007\n", ""},
        {"RFB 004.001\n", "RFB 003.009\n", ""},
        {"RFB 003.012\n", "RFB 003.009\n", ""},
        {"RFB 003.006\n", "", "unsupported protocol"},
        {"RFB 00x.008\n", "", "invalid init string"},
    };
    for (const auto &c : cases) {
        test_transport t;
        owned_decoder od(t);
        decoder &d = *od.h;
        feed(d, c.server);
        EXPECT_EQ(t.take(), c.answer) << c.server;
        EXPECT_EQ(d.error(), c.error) << c.server;
        EXPECT_EQ(t.closes, *c.error ? 1 : 0) << c.server;
    }

    struct security_case {
        const char *bytes;
        const char *error;
    };
    const security_case security[] = {
        {"02 02 01 00 00 00 00", ""},
        {"01 02", "unsupported auth scheme"},
        {"00", "no auth scheme"},
        {"01 01 00 00 00 01", "invalid authResult"},
    };
    for (const auto &c : security) {
        test_transport t;
        owned_decoder od(t);
        decoder &d = *od.h;
        feed(d, "RFB 003.008\n" + unhex(c.bytes));
        EXPECT_EQ(d.error(), c.error) << c.bytes;
        EXPECT_EQ(d.state(), *c.error ? 6u : 3u) << c.bytes;
    }
}

TEST(DecoderSession, HandshakeCutAtEveryByteGivesTheSameAnswer)
{
    const std::string server = handshake_bytes("RFB 003.009\n");
    test_transport whole_t;
    owned_decoder owned_whole(whole_t);
    decoder &whole = *owned_whole.h;
    feed(whole, server);
    ASSERT_EQ(whole.state(), 4u);
    const std::string expected = whole_t.take();
    // Version, security choice, shared flag, then the requests.
    EXPECT_EQ(expected.substr(0, 14), "RFB 003.009\n" + unhex("01 01"));

    test_transport t;
    owned_decoder od(t);
    decoder &d = *od.h;
    for (size_t i = 0; i < server.size(); ++i) {
        if (i == 6) {
            EXPECT_EQ(t.sent, "") << "nothing is written before the version is whole";
        }
        feed(d, server.substr(i, 1));
    }
    EXPECT_EQ(t.take(), expected);
    EXPECT_EQ(d.state(), 4u);
    EXPECT_EQ(t.states, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(t.sizes.front(), std::make_pair(16, 8));
    // After stop a piece is ignored.
    d.stop();
    feed(d, unhex("02 00"));
    EXPECT_EQ(t.take(), "");
    EXPECT_EQ(t.states.back(), 6u);
    EXPECT_EQ(t.closes, 1);
}

TEST(DecoderRects, RawAndCopyRectIntoTheFrameAcrossSplitPieces)
{
    viewer v;
    const std::string update = bytes_of([&](stream_out &o) {
        write_update_header(o, false, 2);
        raw_rect(0, 0, 4, 2, 0x102030)(o);
        write_rect_header(o, {8, 4, 4, 2, encoding::copy_rect});
        write_copy_source(o, {0, 0});
    });
    // Cut in the middle of the Raw pixels and of the CopyRect header.
    feed(v.d, update.substr(0, 20));
    EXPECT_EQ(v.d.state(), 5u);
    feed(v.d, update.substr(20, 30));
    feed(v.d, update.substr(50));
    EXPECT_EQ(v.d.state(), 4u);
    memory_frame &f = v.t.frame();
    EXPECT_EQ(f.at(0, 0), 0xFF102030u);
    EXPECT_EQ(f.at(3, 1), 0xFF102037u);
    EXPECT_EQ(f.at(8, 4), 0xFF102030u);
    EXPECT_EQ(f.at(11, 5), 0xFF102037u);
    EXPECT_EQ(f.presents, 1);
    EXPECT_EQ(v.d.frames_in_flight(), 1);
    EXPECT_EQ(v.t.take(), "") << "the next request waits for the host";
    f.shown[0]->presented();
    EXPECT_EQ(hex(v.t.take()), "03 01 00 00 00 00 00 10 00 08");
    f.shown.clear();  // the host's release after presented asks nothing more
    EXPECT_EQ(v.t.take(), "");
    EXPECT_EQ(v.d.frames_in_flight(), 0);
}

TEST(DecoderRects, ZeroRectangleUpdateAsksAgainAndDesktopSizeReplacesTheFrame)
{
    viewer v;
    const int64_t start = mirn::relative_time();
    v.update({});
    EXPECT_EQ(v.d.state(), 4u);
    EXPECT_EQ(v.t.take(), "") << "nothing to present: the request waits";
    ASSERT_TRUE(v.t.wait_sent(5000));
    EXPECT_GE(mirn::relative_time() - start, 100);
    EXPECT_EQ(hex(v.t.take()), "03 01 00 00 00 00 00 10 00 08");

    mirn_abi::frame_handle old = v.t.last;
    v.update({header(0, 0, 16, 8, encoding::desktop_size)});
    EXPECT_EQ(v.t.creates, 1) << "the same size changes nothing";
    v.update({header(0, 0, 32, 20, encoding::desktop_size), raw_rect(20, 10, 12, 10, 0)});
    EXPECT_EQ(v.t.creates, 2);
    EXPECT_TRUE(static_cast<memory_frame *>(old.get())->closed);
    EXPECT_EQ(v.t.frame().width, 32);
    EXPECT_EQ(v.t.frame().at(31, 19), 0xFF000077u);
    EXPECT_EQ(v.t.sizes.back(), std::make_pair(32, 20));
    EXPECT_EQ(v.t.focus.back(), (mirn_abi::Rect{0, 0, 32, 20}));
}

TEST(DecoderRects, FocusRectCursorAndUpdateOptions)
{
    viewer v;
    v.update({header(0, 0, 1, 1, encoding::focus_rect)});
    EXPECT_TRUE(v.d.paused());
    EXPECT_EQ(v.d.reported_focus_region(), (mirn_abi::Rect{0, 0, 16, 8}));
    v.update({header(4, 2, 20, 3, encoding::focus_rect)});
    EXPECT_FALSE(v.d.paused());
    EXPECT_EQ(v.d.reported_focus_region(), (mirn_abi::Rect{4, 2, 12, 3}));
    v.update({header(0, 0, 0, 0, encoding::focus_rect)});
    EXPECT_EQ(v.d.reported_focus_region(), (mirn_abi::Rect{0, 0, 16, 8}));

    // A 2 x 1 cursor whose mask keeps only the first pixel.
    v.update({[](stream_out &o) {
        write_rect_header(o, {1, 0, 2, 1, encoding::cursor});
        o.bytes(unhex("30 20 10 00 ff ff ff 00 80").data(), 9);
    }});
    EXPECT_EQ(v.t.frame().cursor_size, std::make_pair(2, 1));
    EXPECT_EQ(v.t.frame().cursor_hotspot.x, 1);
    EXPECT_EQ(v.t.frame().cursor, (std::vector<uint32_t>{0xFF102030, 0x00FFFFFF}));

    // Black screen from bits 2 and 3: 3 on, 2 off, 0 leaves it.
    v.update({header(12, 0, 0, 0, encoding::update_options)});
    v.update({header(0, 0, 0, 0, encoding::update_options)});
    v.update({header(8, 0, 0, 0, encoding::update_options)});
    EXPECT_EQ(v.t.black, (std::vector<bool>{false, true, false})) << "false at the start";
}

TEST(DecoderRects, AnnouncedPixelFormatAndTheDesktopDriver)
{
    viewer v;
    // The server announces 16-bit pixels: the next Raw pixel is read so,
    // and a later preset no longer switches the stream by itself.
    v.update({[](stream_out &o) {
                  write_rect_header(o, {0, 0, 0, 0, encoding::pixel_format});
                  pixel_format f;
                  f.bits_per_pixel = 16;
                  f.depth = 16;
                  f.true_colour = true;
                  f.red_max = 31;
                  f.green_max = 63;
                  f.blue_max = 31;
                  f.red_shift = 11;
                  f.green_shift = 5;
                  f.blue_shift = 0;
                  f.derive();
                  write_pixel_format(o, f);
              },
              [](stream_out &o) {
                  write_rect_header(o, {2, 1, 1, 1, encoding::raw});
                  const uint8_t red[2] = {0x00, 0xF8};
                  o.bytes(red, 2);
              }});
    EXPECT_EQ(v.d.error(), "");
    EXPECT_EQ(v.d.stream_format().bits_per_pixel, 16u);
    EXPECT_EQ(v.t.frame().at(2, 1) & 0xFF00FFFF, 0xFF000000u) << "red only";
    EXPECT_GE((v.t.frame().at(2, 1) >> 16) & 0xFF, 0xF8u);
    v.t.recorded.clear();
    v.d.set_pixel_format("ZRLE_24");
    v.d.request_update(true);
    EXPECT_EQ(client_messages(v.t.take()).front(), "format");
    EXPECT_EQ(v.t.recorded, "") << "no made-up announcement once the server announces";
    EXPECT_EQ(v.d.stream_format().bits_per_pixel, 16u) << "until the server says so";

    // UpdateOptions bit 4 names the capture driver, 1 to 7 only.
    v.update({header(16, 0, 0, 3, encoding::update_options)});
    v.update({header(16, 0, 0, 9, encoding::update_options)});
    EXPECT_EQ(v.t.drivers, (std::vector<uint32_t>{0, 3})) << "0 at the start";
}

TEST(DecoderBounds, HostileMessagesCloseTheConnectionNotTheProcess)
{
    struct hostile {
        const char *name;
        std::function<std::string()> bytes;
        const char *error;
    };
    const std::vector<hostile> cases = {
        {"rect past the right edge", [] { return bytes_of([](stream_out &o) {
                                              write_update_header(o, false, 1);
                                              raw_rect(14, 0, 4, 1, 0)(o);
                                          }); },
         "invalid update sizes"},
        {"copy source outside", [] { return bytes_of([](stream_out &o) {
                                        write_update_header(o, false, 1);
                                        write_rect_header(o, {0, 0, 4, 4, encoding::copy_rect});
                                        write_copy_source(o, {14, 6});
                                    }); },
         "invalid update sizes"},
        {"desktop size too wide", [] { return bytes_of([](stream_out &o) {
                                          write_update_header(o, false, 1);
                                          write_rect_header(o, {0, 0, 40000, 1, encoding::desktop_size});
                                      }); },
         "invalid desktop size"},
        {"cursor above 1024 a side", [] { return bytes_of([](stream_out &o) {
                                             write_update_header(o, false, 1);
                                             write_rect_header(o, {0, 0, 1025, 1, encoding::cursor});
                                         }); },
         "invalid cursor size"},
        {"hextile", [] { return bytes_of([](stream_out &o) {
                            write_update_header(o, false, 1);
                            write_rect_header(o, {0, 0, 1, 1, encoding::hextile});
                        }); },
         "ZADI"},
        {"unknown encoding", [] { return bytes_of([](stream_out &o) {
                                     write_update_header(o, false, 1);
                                     write_rect_header(o, {0, 0, 1, 1, 77});
                                 }); },
         "unsupported encoding type"},
        {"cut text above 2 MiB", [] { return unhex("03 00 00 00 00 20 00 01"); }, "cut text too long"},
        {"unknown message", [] { return unhex("63"); }, "unknown message"},
        {"drag and drop length below 2", [] { return unhex("0c 00 00 01 00"); }, "invalid drag&drop length"},
    };
    for (const auto &c : cases) {
        viewer v;
        feed(v.d, c.bytes());
        EXPECT_EQ(v.d.error(), c.error) << c.name;
        EXPECT_EQ(v.d.state(), 6u) << c.name;
        EXPECT_EQ(v.t.closes, 1) << c.name;
        EXPECT_TRUE(v.t.frame().closed) << c.name;
        // After the close, pieces are ignored.
        feed(v.d, unhex("02"));
        EXPECT_EQ(v.t.closes, 1) << c.name;
        EXPECT_EQ(v.t.take(), "") << c.name;
    }

    // A compact update (agreed 3.9): x = 2^32 - 1 with width 2 must not
    // pass as -1 + 2 <= 16.
    {
        test_transport t;
        owned_decoder od(t);
        decoder &d = *od.h;
        feed(d, handshake_bytes("RFB 003.009\n"));
        feed(d, bytes_of([](stream_out &o) {
                 write_update_header(o, true, 1);
                 o.compact = 1;
                 writeCompactU32(o, 0xFFFFFFFF);
                 writeCompactU32(o, 0);
                 writeCompactU32(o, 2);
                 writeCompactU32(o, 1);
                 writeCompactU32(o, uint32_t(encoding::raw));
                 write_u32(o, 0);
                 write_u32(o, 0);
             }));
        EXPECT_EQ(d.error(), "invalid update sizes");
    }

    // ServerInit above 32767 a side or 2^28 pixels is refused before a frame exists.
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{32768, 1}, {20000, 20000}}) {
        test_transport t;
        owned_decoder od(t);
        decoder &d = *od.h;
        feed(d, std::string("RFB 003.008\n") + unhex("01 01 00 00 00 00") + server_init_bytes(w, h));
        EXPECT_EQ(d.error(), "invalid desktop size") << w << "x" << h;
        EXPECT_EQ(t.creates, 0);
    }
}

TEST(DecoderBounds, ColourMapEntriesPastTheTableAreDropped)
{
    viewer v;
    // First index 255, three entries: only 255 is stored; the message is
    // read whole and the next one parses.
    // A drag-and-drop payload is skipped, cut anywhere.
    const std::string dnd = unhex("0c 00 00 05 00 aa bb cc");
    for (char c : dnd)
        feed(v.d, std::string(1, c));
    feed(v.d, unhex("01 00 00 ff 00 03  00 01 00 02 00 03  ff ff ff ff ff ff  ff ff ff ff ff ff") + unhex("02"));
    EXPECT_EQ(v.d.state(), 4u);
    EXPECT_EQ(v.d.error(), "");
}

namespace {

// Our own encoder in this process, wired to a decoder; every byte the
// server sends is also fed to the encoder tests' independent mini viewer.
struct encoder_pair {
    mirn::refc_obj<synthetic::screen_driver> screen;
    mirn::refc_obj<kvsc_test::recording_transport> server_side{new kvsc_test::recording_transport};
    mirn::refc_obj<encoder> enc;
    struct transport : test_transport {
        void server_clipboard(const std::string &text) override { clipboard.push_back(text); }
        std::vector<std::string> clipboard;
    } t;
    owned_decoder od{t};
    decoder &d{*od.h};
    kvsc_test::mini_viewer reference{true};

    explicit encoder_pair(synthetic::scene scene, const char *preset = "ZRLE_24", int32_t w = 96, int32_t h = 64,
                          encoder_settings settings = {})
    {
        d.set_pixel_format(preset);
        synthetic::screen_config config;
        config.width = w;
        config.height = h;
        config.kind = scene;
        screen = new synthetic::screen_driver(config);
        enc = new encoder(server_side);
        auto s = screen;
        enc->set_driver_factory([s] { return driver_ref(s); });
        enc->settings(settings);
        enc->start();
        EXPECT_TRUE(server_side->wait_bytes(12));
    }
    ~encoder_pair()
    {
        enc->stop();
        enc->drain(5000);
    }
    void pump()
    {
        for (int i = 0; i < 50; ++i) {
            enc->drain(5000);
            const std::string from_server = server_side->take();
            const std::string to_server = t.take();
            if (from_server.empty() && to_server.empty())
                return;
            if (!from_server.empty()) {
                reference.feed(from_server);
                feed(d, from_server);
            }
            if (!to_server.empty())
                enc->data(mirn::netbuf::from_string(to_server));
        }
    }
    bool wait_present(int presents)
    {
        for (int i = 0; i < 200 && (!t.last || t.frame().presents < presents) && d.state() != 6; ++i) {
            server_side->wait([&] { return !server_side->received.empty(); }, 100);
            pump();
        }
        return t.last && t.frame().presents >= presents;
    }
    template <class P>
    bool wait_for(P pred)
    {
        for (int i = 0; i < 100 && !pred(); ++i) {
            server_side->wait([&] { return !server_side->received.empty(); }, 50);
            pump();
        }
        return pred();
    }
    // A request written by the test, as the presets would.
    void request(uint8_t refresh, uint8_t jpeg_level)
    {
        update_request r;
        r.refresh = refresh;
        r.lossy = jpeg_level != 0;
        r.jpeg_level = jpeg_level;
        r.width = screen->width();
        r.height = screen->height();
        enc->data(mirn::netbuf::from_string(bytes_of([&](stream_out &o) { write_update_request(o, r); })));
    }
    int64_t differences(const std::vector<uint32_t> &want) const
    {
        int64_t bad = 0;
        const auto &got = static_cast<memory_frame *>(t.last.get())->pixels;
        for (size_t i = 0; i < want.size(); ++i)
            if ((got[i] & 0xFFFFFF) != (want[i] & 0xFFFFFF)) {
                if (bad++ < 3)
                    ADD_FAILURE() << "at " << i % screen->width() << "," << i / screen->width() << std::hex
                                  << " got " << got[i] << " want " << want[i];
            }
        return bad;
    }
};

} // namespace

// The decoded frame equals the screen after the first update, after changes
// and after a refresh, each of which restarts the deflate stream.
TEST(DecoderAgainstEncoder, FramesEqualTheScreenAcrossRestartsOfTheZlibStream)
{
    encoder_pair p(synthetic::scene::moving_window);
    p.pump();
    ASSERT_TRUE(p.wait_present(1)) << p.d.error();
    EXPECT_EQ(p.differences(p.screen->pixels()), 0);
    EXPECT_GT(p.t.frame().cursor_size.first, 0) << "the cursor came as its own rectangle";
    for (int frame = 0; frame < 4; ++frame) {
        p.enc->run_on_executor([&] { p.screen->step(); });
        p.t.frame().shown.clear();  // the host drops the frames it showed
        ASSERT_TRUE(p.wait_present(frame + 2)) << p.d.error();
        EXPECT_EQ(p.differences(p.screen->pixels()), 0) << frame;
    }
    // A refresh: the encoder restarts deflate and marks it with bit 1.
    p.request(1, 0);
    ASSERT_TRUE(p.wait_present(6)) << p.d.error();
    EXPECT_EQ(p.differences(p.screen->pixels()), 0);
    EXPECT_EQ(p.differences(p.reference.picture), 0);
    EXPECT_EQ(p.d.error(), "");
}

// JPG rectangles: the decoder and the independent viewer decode the same
// bytes into identical frames.
TEST(DecoderAgainstEncoder, JpegStreamDecodesLikeTheReferenceViewer)
{
    encoder_pair p(synthetic::scene::video, "KVSC_24_low", 160, 120);
    p.pump();
    ASSERT_TRUE(p.wait_present(1)) << p.d.error();
    for (int frame = 0; frame < 3; ++frame) {
        p.enc->run_on_executor([&] { p.screen->step(); });
        p.t.frame().shown.clear();
        ASSERT_TRUE(p.wait_present(frame + 2)) << p.d.error();
        EXPECT_EQ(p.differences(p.reference.picture), 0) << frame;
    }
    EXPECT_EQ(p.d.error(), "");
}

TEST(DecoderAgainstEncoder, ClipboardBothWays)
{
    encoder_settings on;
    on.control_clipboard = on.clipboard_accept = on.clipboard_notify = true;
    encoder_pair p(synthetic::scene::still, "ZRLE_24", 96, 64, on);
    p.pump();
    ASSERT_TRUE(p.wait_present(1)) << p.d.error();
    p.enc->run_on_executor([&] { p.screen->set_local_clipboard("gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"); });
    p.request(0, 0);
    ASSERT_TRUE(p.wait_for([&] { return !p.t.clipboard.empty(); }));
    EXPECT_EQ(p.t.clipboard.back(), "gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac");

    p.d.send_clipboard("caf\xc3\xa9 \xe2\x9c\x93");
    p.pump();
    ASSERT_TRUE(p.screen->wait_events(1, 5000));
    bool seen = false;
    for (const auto &e : p.screen->events())
        seen = seen || (e.kind == synthetic::injected_event::clipboard_call && e.text == "caf\xc3\xa9 \xe2\x9c\x93");
    EXPECT_TRUE(seen);
}

TEST(DecoderRects, BackBufferOneIsMadeOnDemandAndHeightZeroEndsTheUpdate)
{
    viewer v;
    v.update({raw_rect(0, 0, 16, 8, 0x100)});
    mirn_abi::frame_handle zero = v.t.last;
    // Announces three rectangles, but the BackBuffer with height 0 ends it.
    feed(v.d, bytes_of([](stream_out &o) {
             write_update_header(o, false, 3);
             write_rect_header(o, {1, 0, 2, 0, encoding::back_buffer});
             for (uint16_t x : {0, 8}) {
                 write_u16(o, x);
                 write_u16(o, 0);
                 write_u16(o, 8);
                 write_u16(o, 8);
             }
         }));
    EXPECT_EQ(v.d.state(), 4u);
    EXPECT_EQ(v.t.creates, 2);
    EXPECT_EQ(v.d.current_back_buffer(), 1);
    auto &one = v.t.frame();
    EXPECT_EQ(one.presents, 1) << "buffer 1 is the one presented";
    EXPECT_EQ(one.pixels, static_cast<memory_frame *>(zero.get())->pixels) << "both items copied";
    EXPECT_EQ(static_cast<memory_frame *>(zero.get())->presents, 1);
    // Later pixels go to buffer 1.
    v.update({raw_rect(0, 0, 1, 1, 0xABCDEF)});
    EXPECT_EQ(one.at(0, 0), 0xFFABCDEFu);
    EXPECT_EQ(static_cast<memory_frame *>(zero.get())->at(0, 0), 0xFF000100u);

    // In a compact update (3.9) the items' u16 fields are compact integers
    // like the header's, a byte each here; a Bell after the update shows the
    // stream still in step.
    {
        test_transport t;
        owned_decoder od(t);
        decoder &d = *od.h;
        d.set_pixel_format("ZRLE_24");
        feed(d, handshake_bytes("RFB 003.009\n"));
        feed(d, bytes_of([](stream_out &o) {
                 write_update_header(o, true, 2);
                 o.compact = 1;
                 write_rect_header(o, {0, 0, 16, 8, encoding::raw});
                 for (int i = 0; i < 16 * 8; ++i)
                     write_u32(o, 0x00ABCDEF);  // little-endian pixels: 0xCDAB00
                 write_rect_header(o, {1, 0, 2, 0, encoding::back_buffer});
             }) + unhex("02 01 0c 06  00 00 01 01") + unhex("02"));
        EXPECT_EQ(d.error(), "");
        EXPECT_EQ(d.state(), 4u);
        EXPECT_EQ(t.frame().at(13, 6), 0xFFCDAB00u) << "the item reached buffer 1";
        EXPECT_EQ(t.frame().at(1, 0), 0u);
    }

    for (int index : {2, -1}) {
        viewer w;
        w.update({header(index, 0, 0, 0, encoding::back_buffer)});
        EXPECT_EQ(w.d.error(), "unsupported backbuffer idx") << index;
    }
}

TEST(DecoderRects, SameCursorPresentsNothingAndBacksOffAllZeroMaskKeepsTheCursor)
{
    viewer v;
    auto cursor = [](uint8_t mask, uint8_t blue) {
        return [=](stream_out &o) {
            write_rect_header(o, {0, 0, 1, 1, encoding::cursor});
            const uint8_t payload[5] = {blue, 0, 0, 0, mask};
            o.bytes(payload, 5);
        };
    };
    v.update({cursor(0x80, 1)});
    memory_frame &f = v.t.frame();
    EXPECT_EQ(f.cursor, (std::vector<uint32_t>{0xFF000001}));
    EXPECT_EQ(f.presents, 1);
    f.shown.clear();
    v.t.take();
    for (int32_t step = 1; step <= 12; ++step) {
        f.cursor.clear();
        v.update({cursor(0x80, 1)});
        EXPECT_TRUE(f.cursor.empty()) << "the same cursor is not handed over again";
        EXPECT_EQ(f.presents, 1);
        EXPECT_EQ(v.d.throttle_step(), std::min(step, 10));
    }
    // An invisible cursor is consumed and changes nothing; a new one resets
    // the back-off.
    v.update({cursor(0x00, 2), raw_rect(0, 0, 1, 1, 0)});
    EXPECT_TRUE(f.cursor.empty());
    EXPECT_EQ(v.d.state(), 4u);
    EXPECT_EQ(v.d.throttle_step(), 0);
    v.update({cursor(0x80, 3)});
    EXPECT_EQ(f.cursor, (std::vector<uint32_t>{0xFF000003}));
}

TEST(DecoderRequests, PresetsAsGoldenBytes)
{
    const std::string head = "02 00 00 0d ffffff11 ffffff21 ffffff31 ffffff51 ffffff71 ffffff72 ffffff75 ffffff74 "
                             "0000007b ffffff61 00000001 ";
    // The window has no focus yet (0x40); the JPEG level is in bits 2-4 and
    // the dual flag in bit 5 of the request's flags.
    constexpr const char *zrle = "00000010 00000013", *jpg = "00000013 00000010";
    constexpr const char *rgb24 = "20 18 00 01 00ff 00ff 00ff 10 08 00", *rgb16 = "10 10 00 01 001f 003f 001f 0b 05 00",
                         *mapped8 = "08 08 00 00 0000 0000 0000 00 00 00";
    struct preset_case {
        const char *id;
        const char *pixel_format;
        const char *encodings_tail;
        const char *request;
    };
    const preset_case cases[] = {
        {"best_quality", rgb16, jpg, "03 44 0000 0000 0010 0008"},
        {"high_speed", mapped8, zrle, "03 40 0000 0000 0010 0008"},
        {"ZRLE_24", rgb24, zrle, "03 40 0000 0000 0010 0008"},
        {"ZRLE_16", rgb16, zrle, "03 40 0000 0000 0010 0008"},
        {"ZRLE_8", mapped8, zrle, "03 40 0000 0000 0010 0008"},
        {"ZRLE_6", "08 06 00 01 0003 0003 0003 04 02 00", zrle, "03 40 0000 0000 0010 0008"},
        {"ZRLE_3", "08 06 00 01 0001 0001 0001 02 01 00", zrle, "03 40 0000 0000 0010 0008"},
        {"KVSC_24_low", rgb24, jpg, "03 44 0000 0000 0010 0008"},
        {"KVSC_24_lowest", rgb24, jpg, "03 48 0000 0000 0010 0008"},
        {"KVSC_24_low_lossy", rgb24, jpg, "03 64 0000 0000 0010 0008"},
        {"KVSC_24_lowest_lossy", rgb24, jpg, "03 68 0000 0000 0010 0008"},
        {"KVSC_16_low", rgb16, jpg, "03 44 0000 0000 0010 0008"},
        {"KVSC_16_lowest", rgb16, jpg, "03 48 0000 0000 0010 0008"},
        {"KVSC_16_low_lossy", rgb16, jpg, "03 64 0000 0000 0010 0008"},
        {"KVSC_16_lowest_lossy", rgb16, jpg, "03 68 0000 0000 0010 0008"},
        {"best_quality_ZRLE", rgb16, zrle, "03 40 0000 0000 0010 0008"},
        {"best_quality_KVSC", rgb16, jpg, "03 44 0000 0000 0010 0008"},
    };
    for (const auto &c : cases) {
        test_transport t;
        owned_decoder od(t);
        decoder &d = *od.h;
        d.set_pixel_format(c.id);
        feed(d, handshake_bytes("RFB 003.008\n"));
        EXPECT_EQ(t.recorded.size(), 4 + 12 + 16u) << "the format change a recording gets";
        const std::string request = unhex(c.request);
        const std::string expected = "RFB 003.008\n" + unhex("01 01") + unhex("00 000000") + unhex(c.pixel_format) +
                                     unhex("000000") + unhex(head) + unhex(c.encodings_tail) + request;
        EXPECT_EQ(hex(t.take()), hex(expected)) << c.id;
        // Choosing again sends the format and encodings again with the
        // next request, which then asks for a full picture.
        d.set_pixel_format(c.id);
        EXPECT_EQ(t.take(), "") << "nothing is sent by the choice itself";
        d.request_update(true);
        const std::string again = t.take();
        ASSERT_EQ(again.size(), 20 + 56 + 10u) << c.id;
        EXPECT_EQ(again.substr(0, 76), expected.substr(14, 76));
        EXPECT_EQ(hex(again.substr(76, 2)), hex(request.substr(0, 2))) << c.id;
        d.set_pixel_format("no_such_preset");
        d.request_update(true);
        EXPECT_EQ(t.take().size(), 10u) << "an unknown preset changes nothing";
    }
}

// A host frame that confirms what it is shown at once: inside present()
// on the decoder's thread, or on a thread of its own, both callbacks
// (shown, then released) arriving while the decoder may still be busy.
class confirming_frame final : public mirn_abi::image_frame_ifc {
public:
    explicit confirming_frame(bool own_thread) : m_own_thread(own_thread) {}
    ~confirming_frame()
    {
        for (std::thread &t : m_threads)
            t.join();
    }
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override
    {
        const int32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    uint32_t version() override { return 4; }
    void close() override {}
    void fill_rect(const mirn_abi::Rect &, uint32_t) override {}
    void put_pixels(const mirn_abi::Rect &, const uint32_t *, int64_t) override {}
    void copy_rect(const mirn_abi::Rect &, const mirn_abi::Point &) override {}
    void copy_from(const mirn_abi::Rect &, image_frame_ifc *) override {}
    void reserved_slot() override {}
    void get_size(int32_t &w, int32_t &h) override { w = h = 0; }
    void get_pixels(const mirn_abi::Rect &, uint32_t *, int64_t) override {}
    void set_cursor_hidden(bool) override {}
    void set_cursor(int32_t, int32_t, const mirn_abi::Point &, const uint32_t *) override {}
    void present(mirn_abi::image_frame_presented *callback) override
    {
        mirn_abi::refc_obj<mirn_abi::image_frame_presented> held(callback);
        auto confirm = [held]() mutable {
            held->presented();
            held.reset();
        };
        if (m_own_thread)
            m_threads.emplace_back(std::move(confirm));
        else
            confirm();
    }

private:
    const bool m_own_thread;
    std::atomic<int32_t> m_refs{0};
    std::vector<std::thread> m_threads;  // touched on the decoder's thread only
};

class confirming_transport final : public test_transport {
public:
    explicit confirming_transport(bool own_thread) : m_own_thread(own_thread) {}
    mirn_abi::frame_handle create_frame(int32_t, int32_t, uint32_t, mirn_abi::input_event_ifc *) override
    {
        return mirn_abi::frame_handle(new confirming_frame(m_own_thread));
    }

private:
    const bool m_own_thread;
};

TEST(DecoderRequests, EveryConfirmedFrameAsksForTheNextUpdate)
{
    const std::string update = bytes_of([](stream_out &o) {
        write_update_header(o, false, 1);
        raw_rect(0, 0, 2, 2, 0x102030)(o);
    });
    const std::string request = unhex("03 01 00 00 00 00 00 10 00 08");
    for (const bool own_thread : {false, true}) {
        SCOPED_TRACE(own_thread ? "confirmed on the host's thread" : "confirmed inside present");
        mirn::thread_pool pool(1, 5000);
        confirming_transport t(own_thread);
        mirn::refc_obj<decoder> d = decoder::create(t, pool.as_executor());
        d->set_pixel_format("ZRLE_24");
        d->set_focus(true);
        feed(*d, handshake_bytes("RFB 003.008\n", 16, 8));
        // The handshake's answers go out in several sends, the first full
        // update request last.
        const std::string first_request = unhex("03 00 00 00 00 00 00 10 00 08");
        std::string answers;
        while (answers.find(first_request) == std::string::npos) {
            ASSERT_TRUE(t.wait_sent(5000)) << hex(answers);
            answers += t.take();
        }
        // Each update is fed only after the request its frame's confirmation
        // sends: a lost confirmation stops the loop.
        for (int i = 0; i < 50; ++i) {
            feed(*d, update);
            ASSERT_TRUE(t.wait_sent(5000)) << "update " << i;
            EXPECT_EQ(hex(t.take()), hex(request)) << "update " << i;
        }
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        int32_t in_flight = -1;
        d->stop();
        d->run_on_executor([&] {
            std::lock_guard<std::mutex> l(m);
            in_flight = d->frames_in_flight();
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> l(m);
        ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return done; }));
        EXPECT_EQ(in_flight, 0);
    }
}
