/*
 * Checks the desktop driver's selection rules, the clipboard conversions and the synthetic screen
 * that stands in for a real display, all within one process. Selections set before open() decide
 * what is opened and which kinds of selection are locked from then on; later ones go through
 * apply_settings, which marks a reopen that the next grab carries out. Grabbed frames report
 * copied and changed regions, and a mirror built from those reports alone is held against the
 * screen's pixels. The clipboard and monitor list factories are global, so the test that registers
 * them also clears them.
 */
#include "hex.h"

#include <kvsc/desktop_driver.h>
#include <kvsc/synthetic/png_writer.h>
#include <kvsc/synthetic/synthetic_screen.h>

#include <mirn-rpt/core/exception.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

using namespace kvsc;
using kvsc::synthetic::screen_config;
using kvsc::synthetic::screen_driver;
using kvsc_test::hex;
using kvsc_test::unhex;

namespace {

// Two 32x32 monitors side by side on a 64x32 desktop, so 0 and 1 are the valid monitor numbers.
mirn::refc_obj<screen_driver> two_monitor_screen()
{
    screen_config config;
    config.width = 64;
    config.height = 32;
    config.monitors = {Rect{0, 0, 32, 32}, Rect{32, 0, 32, 32}};
    return mirn::refc_obj<screen_driver>(new screen_driver(config));
}

// Turns the outcome of open() into text that can be compared: the exception's description, or an
// empty string on success. Other exception types pass through and fail the test.
std::string open_error(desktop_driver &d)
{
    try {
        d.open();
    } catch (const mirn::exception &e) {
        return e.description();
    }
    return "";
}

} // namespace

TEST(DesktopDriverTest, OpenSelectsTheMonitorAndLocksTheFirstSelection)
{
    auto d = two_monitor_screen();
    d->settings.select_monitor = 1;
    EXPECT_EQ(open_error(*d), "");
    EXPECT_EQ(d->opened_device(), "monitor:1");
    // A monitor as first selection locks all three kinds, unlike a region, which stays movable
    // further down.
    EXPECT_TRUE(d->lock_monitor && d->lock_window && d->lock_region);

    auto bad = two_monitor_screen();
    // One past the last monitor.
    bad->settings.select_monitor = 2;
    EXPECT_EQ(open_error(*bad), "invalid monitor specified");

    // Opened on a window: a monitor selection is refused later.
    auto w = two_monitor_screen();
    // With both set before the first open, the window wins: open() succeeds, resets the monitor to
    // -1 and leaves the device name empty.
    w->settings.select_window = 77;
    w->settings.select_monitor = 0;
    EXPECT_EQ(open_error(*w), "");
    EXPECT_EQ(w->settings.select_monitor, -1);
    EXPECT_EQ(w->opened_device(), "");
    encoder_settings next = w->settings;
    next.select_monitor = 1;
    // A refused selection raises no error. The setting keeps its old value and no reopen is
    // marked.
    w->apply_settings(next);
    EXPECT_EQ(w->settings.select_monitor, -1);
    EXPECT_FALSE(w->reopen_pending);

    // Opened on a region: monitor and window locked, the region may move.
    auto r = two_monitor_screen();
    r->settings.select_region = 0x0010001000000000ULL;
    r->open();
    EXPECT_TRUE(r->lock_monitor && r->lock_window && !r->lock_region);
    // Taken again from the driver after open(), so that the region is the one setting that
    // differs.
    next = r->settings;
    next.select_region = 0x0020002000000000ULL;
    r->apply_settings(next);
    EXPECT_EQ(r->settings.select_region, 0x0020002000000000ULL);
    EXPECT_TRUE(r->reopen_pending);
    // Opened on a monitor, the region is locked: changing only it is refused.
    auto m = two_monitor_screen();
    m->settings.select_monitor = 0;
    m->open();
    next = m->settings;
    next.select_region = 0x0020002000000000ULL;
    m->apply_settings(next);
    EXPECT_EQ(m->settings.select_region, 0u);
    EXPECT_FALSE(m->reopen_pending);

    // A monitor chosen while a window is still selected after the first open.
    auto both = two_monitor_screen();
    // Setting opened by hand makes this open() count as a later one. The same pair of monitor and
    // window that the first open settled in favour of the window is now an error.
    both->opened = true;
    both->settings.select_monitor = 0;
    both->settings.select_window = 5;
    EXPECT_EQ(open_error(*both), "application/region already selected");
}

TEST(DesktopDriverTest, WholeDesktopAcceptsAMonitorAndReopensOnTheNextGrab)
{
    auto d = two_monitor_screen();
    // Opened with no selection, nothing is locked, so a monitor can still be chosen later.
    d->open();
    EXPECT_EQ(d->opened_device(), "");
    EXPECT_FALSE(d->lock_monitor);
    encoder_settings next = d->settings;
    next.select_monitor = 1;
    d->apply_settings(next);
    EXPECT_TRUE(d->reopen_pending);
    // apply_settings has only noted the change: the count stays at 1 until grab() reopens the
    // driver and makes it 2.
    EXPECT_EQ(d->open_count(), 1);
    frame_ref f = d->grab(100, Rect{0, 0, 64, 32});
    ASSERT_TRUE(f);
    EXPECT_EQ(d->open_count(), 2);
    EXPECT_EQ(d->opened_device(), "monitor:1");
    EXPECT_FALSE(d->reopen_pending);
    // Same selection again: no reopen.
    d->apply_settings(d->settings);
    EXPECT_FALSE(d->reopen_pending);
}

TEST(ClipboardTest, ConversionsForTheWire)
{
    // The é is two bytes in UTF-8, c3 a9, and the single byte e9 in Latin-1. The first flag keeps
    // UTF-8 on the wire, the second adds zlib compression.
    const std::string cafe = "caf\xC3\xA9";
    EXPECT_EQ(hex(prepare_outgoing_clipboard(cafe, false, false)), "63 61 66 e9");
    EXPECT_EQ(prepare_outgoing_clipboard(cafe, true, false), cafe);
    std::string back;
    ASSERT_TRUE(convert_incoming_clipboard(unhex("63 61 66 e9"), false, false, back));
    EXPECT_EQ(hex(back), "63 61 66 c3 a9");

    // Zipped out: one complete zlib stream; zipped in: inflated before converting.
    const std::string zipped = prepare_outgoing_clipboard(cafe, false, true);
    std::string plain(16, '\0');
    // On input the size of the buffer, on output the number of bytes inflated, here 4. uncompress
    // returns Z_OK only for a complete stream, which is what shows that the outgoing text was
    // finished properly.
    uLongf n = uLongf(plain.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(plain.data()), &n,
                         reinterpret_cast<const Bytef *>(zipped.data()), uLong(zipped.size())),
              Z_OK);
    EXPECT_EQ(hex(plain.substr(0, n)), "63 61 66 e9");
    ASSERT_TRUE(convert_incoming_clipboard(zipped, false, true, back));
    EXPECT_EQ(back, cafe);

    // A truncated stream and one inflating past the cap are refused.
    EXPECT_FALSE(convert_incoming_clipboard(zipped.substr(0, zipped.size() - 3), false, true, back));
    // One byte over the cap. A run of equal letters compresses to very little, so the refusal has
    // to come from the inflated size and not from the size received.
    const std::string big(max_clipboard_text + 1, 'a');
    const std::string bomb = prepare_outgoing_clipboard(big, true, true);
    EXPECT_FALSE(convert_incoming_clipboard(bomb, true, true, back));
    // Dropping one character gives exactly max_clipboard_text bytes, which must still pass: the
    // limit is inclusive.
    const std::string fits = prepare_outgoing_clipboard(big.substr(1), true, true);
    ASSERT_TRUE(convert_incoming_clipboard(fits, true, true, back));
    EXPECT_EQ(back.size(), max_clipboard_text);
}

TEST(ClipboardTest, ClearGoesThroughTheClipboardDriverFactory)
{
    // Starts from a known state with no clipboard driver, whatever ran before in this process.
    set_clipboard_driver_factory({});
    clear_local_clipboard();  // no driver: nothing happens
    auto d = two_monitor_screen();
    d->register_factories();
    EXPECT_EQ(get_monitors().size(), 2u);
    // Clearing reaches the driver as an ordinary clipboard call with empty text, which is the
    // single event expected below.
    clear_local_clipboard();
    const auto events = d->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, synthetic::injected_event::clipboard_call);
    EXPECT_EQ(events[0].text, "");
    // Left in place, the factories would still lead later tests to this driver.
    set_clipboard_driver_factory({});
    set_monitor_list_factory({});
}

namespace {

// A viewer's copy of the screen, brought up to date from each frame's
// reported changes only: a wrong report shows up as a pixel mismatch.
struct mirror {
    int32_t w, h;
    std::vector<uint32_t> px;
    // Copies are applied before changes, as copies refer to the picture before this frame. Pixels
    // that no region reports keep their old value, which is how a missing report comes to light.
    void apply(const desktop_frame &f)
    {
        int32_t stride = 0;
        const auto *src = reinterpret_cast<const uint32_t *>(f.get_buffer(stride));
        std::vector<Rect> rects;
        // Where both regions overlap, the frame's own pixels count, so the copy leaves that part
        // out.
        const Region copied = f.copied - f.changed;
        if (copied.non_empty()) {
            // Source and destination of a move may overlap. Reading from a snapshot keeps pixels
            // already written in this pass from being copied again.
            std::vector<uint32_t> before = px;
            copied.get_rects(rects);
            // copy_delta is destination minus source: with a delta of (5, 0) the pixel at x = 20
            // comes from x = 15 in the same row.
            for (const Rect &r : rects)
                for (int32_t y = r.y; y < r.y + r.height; ++y)
                    for (int32_t x = r.x; x < r.x + r.width; ++x)
                        px[size_t(y * w + x)] = before[size_t((y - f.copy_delta.y) * w + (x - f.copy_delta.x))];
        }
        f.changed.get_rects(rects);
        // The stride is in bytes and a pixel takes four, hence the division. It may exceed the
        // mirror's width, so rows of the source are found by stride and rows of the mirror by w.
        for (const Rect &r : rects)
            for (int32_t y = r.y; y < r.y + r.height; ++y)
                for (int32_t x = r.x; x < r.x + r.width; ++x)
                    px[size_t(y * w + x)] = src[size_t(y * (stride / 4) + x)];
    }
};

} // namespace

TEST(SyntheticScreenTest, ScenesReportExactlyWhatChanged)
{
    for (const char *name : {"static", "moving window", "text scroll", "video"}) {
        screen_config config;
        config.width = 96;
        config.height = 80;
        config.seed = 42;
        ASSERT_TRUE(synthetic::scene_from_name(name, config.kind));
        screen_driver d(config);
        d.open();
        // Filled with a value unlike the screen's, so the first frame has to report the whole
        // picture.
        mirror m{96, 80, std::vector<uint32_t>(96 * 80, 0xDEAD)};
        int64_t copies = 0, changed = 0;
        for (int frame = 0; frame < 40; ++frame) {
            // Frame 0 grabs the starting picture before any step.
            if (frame)
                d.step();
            if (frame % 3 == 0 && frame)
                d.step();  // two steps between grabs: moves chain
            frame_ref f = d.grab(10, Rect{0, 0, 96, 80});
            ASSERT_TRUE(f);
            copies += f->copied.num_rects();
            changed += f->changed.num_rects();
            m.apply(*f);
            // Stops at the first mismatch, because a wrong pixel would stay in the mirror and
            // spoil the frames after it.
            ASSERT_EQ(m.px, d.pixels()) << name << " frame " << frame;
        }
        const std::string scene = name;
        EXPECT_EQ(copies > 0, scene == "moving window" || scene == "text scroll") << name;
        if (scene == "static") {
            // Over 40 grabs a still scene reports one rectangle, the full picture of the first
            // grab.
            EXPECT_EQ(changed, 1);
        }
    }
    // Deterministic from the seed.
    screen_config c;
    c.kind = synthetic::scene::video;
    screen_driver a(c), b(c);
    a.step();
    b.step();
    EXPECT_EQ(a.pixels(), b.pixels());
}

TEST(SyntheticScreenTest, KnobsAndInjectedCallsAndCursor)
{
    screen_config config;
    config.width = 16;
    config.height = 16;
    screen_driver d(config);
    d.open();
    // The 3 comes back as the pause reason, and the 2 is how many grabs fail. The loop uses up
    // both, so later grabs work again.
    d.set_grab_error(0, 3, 2);
    for (int i = 0; i < 2; ++i) {
        try {
            d.grab(10, Rect{});
            FAIL();
        } catch (const desktop_frame::grab_error &e) {
            EXPECT_EQ(e.pause_reason, 3);
        }
    }
    // Having no frame is not an error: grab() returns an empty reference instead of throwing.
    d.set_no_frame(true);
    EXPECT_FALSE(d.grab(10, Rect{}));
    d.set_no_frame(false);
    frame_ref f = d.grab(10, Rect{});
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->cursor_changed);
    EXPECT_EQ(f->cursor.width, arrow_width);  // nothing visible: the arrow
    EXPECT_EQ(f->fallback_w, 16);
    EXPECT_EQ(f->size_w, -1);

    d.set_pointer(3, 4);
    d.set_local_clipboard("copied");
    // Pointer and clipboard changes are reported by one grab and then dropped, as the next grab
    // shows. The cursor was sent with the first frame and is not repeated.
    f = d.grab(10, Rect{});
    EXPECT_TRUE(f->pointer_moved);
    EXPECT_EQ(f->pointer_x, 3);
    EXPECT_TRUE(f->clipboard_changed);
    EXPECT_EQ(f->clipboard_text, "copied");
    EXPECT_FALSE(f->cursor_changed);
    f = d.grab(10, Rect{});
    EXPECT_FALSE(f->pointer_moved);
    EXPECT_FALSE(f->clipboard_changed);

    d.pointer_event(1, 5, 6);
    d.key_event(1, 0, 0xFF0D);
    d.set_clipboard("text");
    // Stops the test if fewer than three events arrive, since the checks below index them
    // directly, in the order of the calls.
    ASSERT_TRUE(d.wait_events(3, 1000));
    const auto events = d.events();
    EXPECT_EQ(events[0].kind, synthetic::injected_event::pointer_call);
    EXPECT_EQ(events[0].x, 5);
    EXPECT_EQ(events[1].key, 0xFF0Du);
    EXPECT_EQ(events[2].text, "text");
    d.set_local_user_active(true);
    EXPECT_TRUE(d.poll_local_pointer());
}

TEST(SyntheticScreenTest, PngDumpDecodesToTheFrame)
{
    // Two rows of three pixels, each 0xRRGGBB. The mixed values at the end would expose swapped
    // colour channels.
    const uint32_t px[2 * 3] = {0xFF0000, 0x00FF00, 0x0000FF, 0x123456, 0xABCDEF, 0};
    const std::string png = synthetic::encode_png(px, 3, 2, 3);
    ASSERT_EQ(png.substr(1, 3), "PNG");
    // IHDR at 8; IDAT follows it: inflate and compare the rows.
    const size_t idat = png.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    // A PNG chunk is a big-endian length, a four-byte type, the data and a checksum, so the length
    // sits in the four bytes before "IDAT".
    const uint32_t len = uint32_t(uint8_t(png[idat - 4])) << 24 | uint32_t(uint8_t(png[idat - 3])) << 16 |
                         uint32_t(uint8_t(png[idat - 2])) << 8 | uint8_t(png[idat - 1]);
    std::string raw(64, '\0');
    uLongf n = uLongf(raw.size());
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(raw.data()), &n,
                         reinterpret_cast<const Bytef *>(png.data() + idat + 4), len),
              Z_OK);
    // Each row is a filter byte, 00 for none, and three bytes per pixel: 2 x (1 + 9) = 20 bytes.
    // 0x123456 appears as 12 34 56.
    EXPECT_EQ(hex(raw.substr(0, n)), "00 ff 00 00 00 ff 00 00 00 ff 00 12 34 56 ab cd ef 00 00 00");
    // The checksum covers the type and the data but not the length, hence the start at "IDAT" and
    // len + 4 bytes. It is stored big-endian right behind the data.
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef *>(png.data() + idat), len + 4),
              uint32_t(uint8_t(png[idat + 4 + len])) << 24 | uint32_t(uint8_t(png[idat + 5 + len])) << 16 |
                  uint32_t(uint8_t(png[idat + 6 + len])) << 8 | uint8_t(png[idat + 7 + len]));
}
