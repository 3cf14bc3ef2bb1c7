#include "driver_fixture.h"

#include "../mac_driver.h"

#include <platform/display/x11_clipboard.h>

#include <mirn-rpt/core/exception.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace kvsc::mac {
namespace {

// The encoder's executor: posted work runs when the test drains it.
struct manual_executor {
    std::mutex m;
    std::deque<std::function<void()>> work;
    mac_driver::post_fn post()
    {
        return [this](std::function<void()> fn) {
            std::lock_guard lock(m);
            work.push_back(std::move(fn));
        };
    }
    bool run()
    {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(m);
            now.swap(work);
        }
        for (auto &fn : now)
            fn();
        return !now.empty();
    }
};

uint32_t pixel(const desktop_frame &frame, int32_t x, int32_t y)
{
    int32_t stride = 0;
    const uint8_t *p = frame.get_buffer(stride) + y * stride + x * 4;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

// The name the driver gives the monitor with this rectangle, "" when none.
std::string monitor_named_at(const Rect &r)
{
    for (const monitor_info &m : get_monitors()) {
        if (m.rect.x == r.x && m.rect.y == r.y && m.rect.width == r.width && m.rect.height == r.height)
            return m.name;
    }
    return {};
}

class MacDriver : public testing::driver_test {
protected:
    mirn::refc_obj<mac_driver> make()
    {
        mirn::refc_obj<mac_driver> d(new mac_driver(exec.post()));
        return d;
    }
    // Grabs until the frame shows `rgb` at (x, y) in frame coordinates.
    bool grab_until(mac_driver &d, int32_t px, int32_t py, uint32_t rgb, frame_ref *out = nullptr)
    {
        return eventually([&] {
            frame_ref f = d.grab_frame(0, {});
            if (out)
                *out = f;
            return pixel(*f, px, py) == rgb;
        });
    }
    manual_executor exec;
};

TEST_F(MacDriver, TwoMonitorsAreListedAndCapturedThroughTheStream)
{
    start();
    if (HasFatalFailure() || IsSkipped())
        return;
    ASSERT_EQ(server.run({"xrandr", "--setmonitor", "A", "320/80x480/120+0+0", "none"}), 0);
    ASSERT_EQ(server.run({"xrandr", "--setmonitor", "B", "320/80x240/60+320+240", "none"}), 0);
    // Xvfb keeps its own whole-screen monitor beside the two.
    const std::vector<monitor_info> monitors = get_monitors();
    ASSERT_EQ(monitors.size(), 3u);
    for (size_t i = 0; i < monitors.size(); ++i)
        EXPECT_EQ(monitors[i].name, "monitor:" + std::to_string(i));
    const std::string b = monitor_named_at({320, 240, 320, 240});
    ASSERT_NE(b, "");

    auto d = make();
    EXPECT_TRUE(d->stream_method());
    d->open_device("");
    EXPECT_EQ(d->capture_rect().width, 640);
    EXPECT_EQ(d->capture_rect().height, 480);
    x->set_root_colour(0x00204060);
    x->sync();
    frame_ref f;
    ASSERT_TRUE(grab_until(*d, 400, 300, 0x204060, &f));
    EXPECT_EQ(f->driver_id, 6u);

    // Monitor B alone: frame coordinates start at its corner.
    d->open_device(b);
    EXPECT_EQ(d->capture_rect().x, 320);
    EXPECT_EQ(d->capture_rect().width, 320);
    x->set_root_colour(0x00112233);
    x->sync();
    ASSERT_TRUE(grab_until(*d, 0, 0, 0x112233, &f));
    EXPECT_EQ(f->size_w, 320);
    EXPECT_EQ(f->size_h, 240);

    // A name that no longer exists falls back to the whole desktop.
    d->open_device("monitor:7");
    EXPECT_EQ(d->selected_monitor(), "");
    EXPECT_EQ(d->capture_rect().width, 640);
}

TEST_F(MacDriver, DamageReportsOnlyThePixelsThatChanged)
{
    start();
    if (HasFatalFailure() || IsSkipped())
        return;
    auto d = make();
    ASSERT_TRUE(d->stream_method());
    d->open_device("");
    x->set_root_colour(0x00204060);
    x->sync();
    ASSERT_TRUE(grab_until(*d, 400, 300, 0x204060));
    // The whole root is damaged again with the same colour, and one pixel
    // changes.
    ASSERT_EQ(server.run({PYTHON3, "-c",
                          "from Xlib import display\n"
                          "d = display.Display()\n"
                          "root = d.screen().root\n"
                          "root.change_attributes(background_pixel=0x204060)\n"
                          "root.clear_area(0, 0, 0, 0)\n"
                          "root.fill_rectangle(root.create_gc(foreground=0xff0000), 100, 50, 1, 1)\n"
                          "d.sync()\n"}),
              0);
    Region changed;
    ASSERT_TRUE(eventually([&] {
        frame_ref f = d->grab_frame(0, {});
        changed.union_with(f->changed);
        return pixel(*f, 100, 50) == 0xff0000;
    }));
    EXPECT_EQ(changed, Region(Rect{100, 50, 1, 1}));
}

// A grab copies what the capture reported since the last one, not the whole
// composite: a mark left in the frame elsewhere stays. The capture tells the
// changes hook of what it reported.
TEST_F(MacDriver, AGrabCopiesOnlyTheReportedChangeAndTellsTheHook)
{
    start();
    if (HasFatalFailure() || IsSkipped())
        return;
    // Declared before the driver, so that they outlive its capture thread,
    // and the hook is cleared before they go on every way out.
    std::mutex m;
    std::condition_variable told;
    int news = 0;
    auto d = make();
    ASSERT_TRUE(d->stream_method());
    d->set_changes_hook([&] {
        std::lock_guard lock(m);
        ++news;
        told.notify_all();
    });
    struct clear_hook {
        desktop_driver &driver;
        ~clear_hook() { driver.set_changes_hook(nullptr); }
    } clear{*d};
    d->open_device("");
    x->set_root_colour(0x00204060);
    x->sync();
    frame_ref f;
    ASSERT_TRUE(grab_until(*d, 400, 300, 0x204060, &f));
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(told.wait_for(lock, std::chrono::seconds(5), [&] { return news > 0; }));
    }
    auto *frame = dynamic_cast<mac_desktop_frame *>(f.raw());
    ASSERT_NE(frame, nullptr);
    const uint8_t mark[4] = {0x01, 0x02, 0x03, 0};
    std::memcpy(frame->buffer() + (10 * frame->width + 10) * 4, mark, 4);
    ASSERT_EQ(server.run({PYTHON3, "-c",
                          "from Xlib import display\n"
                          "d = display.Display()\n"
                          "root = d.screen().root\n"
                          "root.fill_rectangle(root.create_gc(foreground=0xff0000), 100, 50, 4, 4)\n"
                          "d.sync()\n"}),
              0);
    ASSERT_TRUE(grab_until(*d, 101, 51, 0xff0000, &f));
    EXPECT_EQ(pixel(*f, 10, 10), 0x030201u);
    EXPECT_EQ(pixel(*f, 400, 300), 0x204060u);
}

TEST_F(MacDriver, ReconfigurationRebuildsTheScreensAndRestartsCapture)
{
    start();
    if (HasFatalFailure() || IsSkipped())
        return;
    ASSERT_EQ(server.run({"xrandr", "--setmonitor", "A", "320/80x480/120+0+0", "none"}), 0);
    ASSERT_EQ(server.run({"xrandr", "--setmonitor", "B", "320/80x480/120+320+0", "none"}), 0);
    auto d = make();
    // The last of three monitors; after the deletion there are two.
    d->open_device("monitor:2");
    EXPECT_EQ(d->selected_monitor(), "monitor:2");
    ASSERT_EQ(server.run({"xrandr", "--delmonitor", "B"}), 0);
    ASSERT_TRUE(eventually([&] { return exec.run(); }));
    EXPECT_TRUE(d->started());
    // "monitor:2" is gone: the whole desktop.
    EXPECT_EQ(d->selected_monitor(), "");
    EXPECT_EQ(d->capture_rect().width, 640);
    EXPECT_EQ(get_monitors().size(), 2u);
    x->set_root_colour(0x00445566);
    x->sync();
    EXPECT_TRUE(grab_until(*d, 10, 10, 0x445566));
}

TEST_F(MacDriver, RefreshMethodReadsPixelsAtGrabOnOlderSystems)
{
    start("10.7");
    if (HasFatalFailure() || IsSkipped())
        return;
    auto d = make();
    EXPECT_FALSE(d->stream_method());
    d->open_device("");
    x->set_root_colour(0x00778899);
    x->sync();
    frame_ref f;
    ASSERT_TRUE(grab_until(*d, 600, 400, 0x778899, &f));
    EXPECT_EQ(f->driver_id, 2u);
}

TEST_F(MacDriver, DesktopDriverSettingOneSwitchesToTheRefreshMethod)
{
    start();
    if (HasFatalFailure() || IsSkipped())
        return;
    auto d = make();
    d->open_device("");
    EXPECT_TRUE(d->stream_method());
    encoder_settings s = d->settings;
    s.desktop_driver = 1;
    d->apply_settings(s);
    EXPECT_FALSE(d->stream_method());
    EXPECT_TRUE(d->started());
    x->set_root_colour(0x00010203);
    x->sync();
    frame_ref f;
    ASSERT_TRUE(grab_until(*d, 5, 5, 0x010203, &f));
    EXPECT_EQ(f->driver_id, 2u);
}

TEST_F(MacDriver, CursorChangesAreSeenEvenWithTheSameSizeAndHotspot)
{
    start();
    if (HasFatalFailure() || IsSkipped())
        return;
    auto d = make();
    d->open_device("");
    frame_ref f = d->grab_frame(0, {});
    EXPECT_TRUE(f->cursor_changed);
    f = d->grab_frame(0, {});
    EXPECT_FALSE(f->cursor_changed);
    // Two cursors of the same font: the serial tells them apart.
    for (const char *name : {"watch", "left_ptr", "crosshair"}) {
        ASSERT_EQ(server.run({"xsetroot", "-cursor_name", name}), 0);
        EXPECT_TRUE(eventually([&] { return d->grab_frame(0, {})->cursor_changed; })) << name;
        platform::display::cursor_image image;
        ASSERT_TRUE(x->cursor(image));
    }
}

TEST_F(MacDriver, PointerEventsMoveInFrameCoordinatesAndLocalMovesCount)
{
    start();
    if (HasFatalFailure() || IsSkipped())
        return;
    ASSERT_EQ(server.run({"xrandr", "--setmonitor", "A", "320/80x480/120+0+0", "none"}), 0);
    ASSERT_EQ(server.run({"xrandr", "--setmonitor", "B", "320/80x480/120+320+0", "none"}), 0);
    auto d = make();
    uint32_t now = 100000;
    d->clock = [&] { return now; };
    d->open_device(monitor_named_at({320, 0, 320, 480}));
    d->pointer_event(0, 10, 20);
    int32_t px = 0, py = 0;
    x->pointer(px, py);
    EXPECT_EQ(px, 330);
    EXPECT_EQ(py, 20);
    frame_ref f = d->grab_frame(0, {});
    EXPECT_EQ(f->pointer_x, 10);
    EXPECT_EQ(f->pointer_y, 20);
    // Resting where the injection left it is not local activity.
    EXPECT_FALSE(d->poll_local_pointer());
    // The pointer on the screen left of the capture gives negative x.
    for (int32_t step = 0; step < 4; ++step) {
        x->fake_motion(100 + step * 40, 300);
        x->sync();
        now += 20;
        d->poll_local_pointer();
    }
    EXPECT_TRUE(d->poll_local_pointer());
    f = d->grab_frame(0, {});
    EXPECT_LT(f->pointer_x, 0);
    EXPECT_TRUE(f->pointer_moved);
}

TEST_F(MacDriver, ClipboardTextTravelsBothWaysAndOwnWritesAreNotReported)
{
    start();
    if (HasFatalFailure() || IsSkipped())
        return;
    auto d = make();
    d->open_device("");
    platform::display::clipboard other(server.display().c_str());
    other.set_text("copied here");
    frame_ref f;
    ASSERT_TRUE(eventually([&] { return (f = d->grab_frame(0, {}))->clipboard_changed; }));
    EXPECT_EQ(f->clipboard_text, "copied here");
    EXPECT_FALSE(d->grab_frame(0, {})->clipboard_changed);
    // Copying the same text again moves the count but reports nothing.
    other.set_text("copied here");
    EXPECT_FALSE(d->grab_frame(0, {})->clipboard_changed);

    d->set_clipboard("from the viewer");
    std::string text;
    ASSERT_TRUE(other.read_text(text));
    EXPECT_EQ(text, "from the viewer");
    EXPECT_FALSE(d->grab_frame(0, {})->clipboard_changed);
}

TEST_F(MacDriver, GrabBeforeOpenThrows)
{
    start();
    if (HasFatalFailure() || IsSkipped())
        return;
    auto d = make();
    EXPECT_THROW(d->grab_frame(0, {}), mirn::exception);
    Rect area;
    EXPECT_FALSE(d->get_frame_format(&area, nullptr));
}

} // namespace
} // namespace kvsc::mac
