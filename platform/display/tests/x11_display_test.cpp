#include <platform/display/testing/xvfb.h>
#include <platform/display/x11_display.h>

#include <mirn-rpt/core/exception.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

TEST_F(X11Display, LostServerThrowsInsteadOfEndingTheProcess)
{
    // When the I/O error exit handler returns, libX11 unlocks the display's
    // lock a second time on its way out (ThreadSanitizer reports that inside
    // libX11, and makes that process's exit status 66), so the lost
    // connection lives in a child process of its own that reports through a
    // pipe; this process closes its connection while the server still runs.
    x.reset();
    int ready[2], gone[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(gone), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int failures = 0;
        try {
            connection c(server.display().c_str());
            char b = 1;
            if (write(ready[1], &b, 1) != 1 || read(gone[0], &b, 1) != 1)
                _exit(100);
            try {
                c.sync();
                c.sync();
                failures |= 1;
            } catch (const mirn::exception &) {
            }
            if (!c.lost())
                failures |= 2;
            try {
                c.monitors();
                failures |= 4;
            } catch (const mirn::exception &) {
            }
            // Left open: closing walks the same libX11 path again.
            const char result = char(failures);
            _exit(write(ready[1], &result, 1) == 1 ? 0 : 102);
        } catch (...) {
            _exit(101);
        }
    }
    char b = 0;
    pollfd p{ready[0], POLLIN, 0};
    const bool child_ready = poll(&p, 1, 10000) == 1 && read(ready[0], &b, 1) == 1;
    server.stop();
    EXPECT_EQ(write(gone[1], &b, 1), 1);
    char result = 100;
    p.revents = 0;
    const bool reported = poll(&p, 1, 10000) == 1 && read(ready[0], &result, 1) == 1;
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 1000 && !(reaped = waitpid(pid, &status, WNOHANG) == pid); ++i)
        poll(nullptr, 0, 10);
    if (!reaped) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    for (int fd : {ready[0], ready[1], gone[0], gone[1]})
        close(fd);
    EXPECT_TRUE(child_ready);
    // Ended by exit, not by a signal: the process lived through the loss.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    ASSERT_TRUE(reported);
    // Bit 0: no throw after the loss; 1: not marked lost; 2: later calls go on.
    EXPECT_EQ(int(result), 0);
}

} // namespace
