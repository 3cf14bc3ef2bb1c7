#include <platform/display/testing/xvfb.h>
#include <platform/display/x11_display.h>

#include <mirn-rpt/core/exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include <sys/stat.h>

// Xlib last: its macros (None, Bool, ...) would break the gtest headers.
#include <platform/display/x11_native.h>

using platform::display::connection;
using platform::display::event_batch;
using platform::display::monitor;
using platform::display::rect;

namespace {

class X11Display : public ::testing::Test {
protected:
    void SetUp() override
    {
        XVFB_START_OR_SKIP(server, 640, 480);
        server.export_display();
        x = std::make_unique<connection>(server.display().c_str());
    }
    // Waits (bounded) until the connection reports what `done` looks for.
    bool pump_until(connection &c, event_batch &batch, const std::function<bool()> &done)
    {
        for (int i = 0; i < 50 && !done(); ++i) {
            c.wait(100);
            c.pump(batch);
        }
        return done();
    }
    platform::testing::xvfb server;
    std::unique_ptr<connection> x;
};

const monitor *find(const std::vector<monitor> &list, const std::string &name)
{
    for (const monitor &m : list) {
        if (m.name == name)
            return &m;
    }
    return nullptr;
}

TEST_F(X11Display, MonitorsFollowRandrPrimaryFirstAndReportChanges)
{
    std::vector<monitor> list = x->monitors();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front().area, (rect{0, 0, 640, 480}));

    x->watch_screen_changes();
    ASSERT_EQ(server.run({"xrandr", "--setmonitor", "LEFT", "320/80x480/120+0+0", "none"}), 0);
    ASSERT_EQ(server.run({"xrandr", "--setmonitor", "RIGHT", "320/80x240/60+320+240", "none"}), 0);
    event_batch batch;
    EXPECT_TRUE(pump_until(*x, batch, [&] { return batch.screen_changed; }));
    list = x->monitors();
    ASSERT_TRUE(find(list, "LEFT"));
    ASSERT_TRUE(find(list, "RIGHT"));
    EXPECT_EQ(find(list, "RIGHT")->area, (rect{320, 240, 320, 240}));


    batch = {};
    ASSERT_EQ(server.run({"xrandr", "--delmonitor", "RIGHT"}), 0);
    EXPECT_TRUE(pump_until(*x, batch, [&] { return batch.screen_changed; }));
    EXPECT_FALSE(find(x->monitors(), "RIGHT"));
}

TEST_F(X11Display, DisplaysListTheLitCrtcWithItsModeAndMainFlag)
{
    const std::vector<platform::display::display_info> list = x->displays();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].bounds, (rect{0, 0, 640, 480}));
    EXPECT_EQ(list[0].rotation, 0);
    EXPECT_TRUE(list[0].main) << "the only display is the main one";
    EXPECT_FALSE(list[0].builtin) << list[0].output;
    // Xvfb's modes carry no dot clock: no rate is made up from them.
    EXPECT_FALSE(list[0].has_refresh);
    EXPECT_TRUE(x->displays(0).empty());
}

TEST_F(X11Display, ShmAndGetImageCaptureTheSamePixelsWithClipping)
{
    connection painter(server.display().c_str());
    painter.set_root_colour(0x00336699);
    painter.sync();
    // The default root pattern next to a solid area makes offsets visible.
    const std::vector<rect> areas = {{0, 0, 640, 480}, {13, 7, 101, 53}, {600, 450, 80, 60}, {-5, -5, 20, 20}};
    for (const rect &area : areas) {
        SCOPED_TRACE(testing::Message() << area.x << "," << area.y << " " << area.width << "x" << area.height);
        const int32_t stride = area.width * 4;
        std::vector<uint8_t> shm(size_t(stride) * area.height, 0xEE), plain(shm.size(), 0xEE);
        x->set_shm(true);
        ASSERT_TRUE(x->capture(area, shm.data(), stride));
        x->set_shm(false);
        ASSERT_TRUE(x->capture(area, plain.data(), stride));
        EXPECT_EQ(shm, plain);
        // Inside the root the colour arrives as blue, green, red, unused;
        // outside, the caller's bytes stay untouched.
        const int32_t ix = std::max(0, -area.x), iy = std::max(0, -area.y);
        const uint8_t *px = shm.data() + iy * stride + ix * 4;
        EXPECT_EQ(px[0], 0x99);
        EXPECT_EQ(px[1], 0x66);
        EXPECT_EQ(px[2], 0x33);
        if (area.x < 0) {
            EXPECT_EQ(shm[0], 0xEE);
        }
    }
}

TEST_F(X11Display, DamageOnTheRootIsReported)
{
    x->watch_damage();
    connection painter(server.display().c_str());
    painter.set_root_colour(0x00808080);
    event_batch batch;
    ASSERT_TRUE(pump_until(*x, batch, [&] { return !batch.damage.empty(); }));
    int64_t area = 0;
    for (const rect &r : batch.damage)
        area += int64_t(r.width) * r.height;
    EXPECT_GE(area, 640 * 480);
}

TEST_F(X11Display, PointerAndCursorFollowTheServer)
{
    x->fake_motion(100, 200);
    x->sync();
    int32_t px = 0, py = 0;
    x->pointer(px, py);
    EXPECT_EQ(px, 100);
    EXPECT_EQ(py, 200);
    platform::display::cursor_image cursor;
    ASSERT_TRUE(x->cursor(cursor));
    EXPECT_GT(cursor.width, 0);
    EXPECT_EQ(cursor.argb.size(), size_t(cursor.width) * cursor.height);
    // Another cursor of the same size and hotspot still has a new serial.
    ASSERT_EQ(server.run({"xsetroot", "-cursor_name", "watch"}), 0);
    platform::display::cursor_image watch;
    ASSERT_TRUE(x->cursor(watch));
    EXPECT_NE(watch.serial, cursor.serial);
    EXPECT_NE(watch.argb, cursor.argb);
}

TEST_F(X11Display, PointerWatchTellsOfAnotherClientsMotionAndCursorChange)
{
    connection other(server.display().c_str());
    ASSERT_TRUE(x->watch_pointer());
    x->sync();
    auto events_until = [&](unsigned wanted) {
        unsigned seen = 0;
        for (int i = 0; i < 50 && (seen & wanted) != wanted; ++i) {
            x->wait(100);
            seen |= x->pointer_events();
        }
        return seen;
    };
    other.fake_motion(200, 100);
    other.sync();
    EXPECT_EQ(events_until(1u) & 1u, 1u);
    ASSERT_EQ(server.run({"xsetroot", "-cursor_name", "watch"}), 0);
    EXPECT_EQ(events_until(2u) & 2u, 2u);
    // Capture lends the pixels it read without a copy.
    other.set_root_colour(0x00123456);
    other.sync();
    platform::display::pixels_view view;
    ASSERT_TRUE(x->capture_view({630, 470, 20, 20}, view));
    EXPECT_EQ(view.area, (rect{630, 470, 10, 10}));
    uint32_t p = 0;
    std::memcpy(&p, view.data + 9 * view.stride + 9 * 4, 4);
    EXPECT_EQ(p & 0xffffff, 0x123456u);
}

TEST_F(X11Display, LostServerThrowsInsteadOfEndingTheProcess)
{
    // The loss is found on the connection's socket before any call reaches
    // Xlib, whose own I/O error path unlocks the display twice once the exit
    // handler returns; so the lost connection stays in this process, where
    // ThreadSanitizer sees every call. Events and replies the server sent
    // before it went are still unread on the socket.
    x->watch_damage();
    x->set_root_colour(0x336699);
    x->sync();
    x->set_root_colour(0x996633);
    const int fd = ConnectionNumber(platform::display::native_display(*x));
    struct stat socket_before {};
    ASSERT_EQ(fstat(fd, &socket_before), 0);
    server.stop();

    EXPECT_TRUE(x->lost());
    EXPECT_FALSE(x->shm_available());
    const std::vector<std::pair<const char *, std::function<void(connection &)>>> calls = {
        {"sync", [](connection &c) { c.sync(); }},
        {"pump", [](connection &c) { event_batch b; c.pump(b); }},
        {"wait", [](connection &c) { c.wait(0); }},
        {"monitors", [](connection &c) { c.monitors(); }},
        {"capture", [](connection &c) { std::vector<uint8_t> px(16 * 16 * 4); c.capture({0, 0, 16, 16}, px.data(), 64); }},
        {"pointer", [](connection &c) { int32_t px, py; c.pointer(px, py); }},
        {"cursor", [](connection &c) { platform::display::cursor_image img; c.cursor(img); }},
        {"keys", [](connection &c) { c.keys(); }},
        {"root_property", [](connection &c) { c.root_property("_XKB_RULES_NAMES"); }},
    };
    for (const auto &[name, call] : calls) {
        try {
            call(*x);
            ADD_FAILURE() << name << " did not throw";
        } catch (const mirn::exception &e) {
            EXPECT_STREQ(e.what(), "X connection lost") << name;
        }
    }
    // Closed without a request, and its socket with it. Another thread of the
    // process (the log writer, say) may open a file at once and get the same
    // descriptor number, so the number must no longer name that socket.
    x.reset();
    struct stat now {};
    if (fstat(fd, &now) == 0)
        EXPECT_FALSE(now.st_dev == socket_before.st_dev && now.st_ino == socket_before.st_ino)
            << "the connection's socket is still open";
    else
        EXPECT_EQ(errno, EBADF);
}

} // namespace
