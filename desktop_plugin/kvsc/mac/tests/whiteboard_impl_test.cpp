// The overlay windows on a private X server: what they show on the screen,
// the local overlay's own input, expiry on the main queue's timer and the
// encoder's handle.
#include "../whiteboard_impl.h"
#include "driver_fixture.h"

#include <platform/dispatch/main_queue.h>

#include <X11/keysym.h>

namespace kvsc::mac {
namespace {

constexpr uint32_t red = 0xFF0000, blue = 0x0000FF;

class Overlay : public testing::driver_test {
protected:
    void SetUp() override { start(nullptr, 320, 240); }
    uint32_t pixel(int32_t px, int32_t py)
    {
        uint32_t p = 0;
        x->capture({px, py, 1, 1}, reinterpret_cast<uint8_t *>(&p), 4);
        return p & 0xFFFFFF;
    }
    // Drains the main queue until done() or the deadline.
    static bool drained_until(const std::function<bool()> &done, int timeout_ms = 5000)
    {
        return eventually([&] {
            platform::dispatch::main_queue::get().run_once(10);
            return done();
        }, timeout_ms);
    }
    const Rect frame{0, 0, 320, 240};
};

TEST_F(Overlay, StrokesShowOnTheScreenInTheOverlaysColourAndNowhereElse)
{
    struct row {
        bool local;
        uint32_t colour;
    };
    for (const row r : {row{false, red}, row{true, blue}}) {
        mirn::refc_obj<whiteboard_impl> wb(new whiteboard_impl(r.local, frame));
        if (r.local)
            wb->set_mode(0x20);
        // A drag from (10, 10) to (20, 20) via (15, 15); then a pointer mark.
        for (const auto &[px, py] : {std::pair{10, 10}, {15, 15}, {20, 20}})
            wb->pointer_event(1, px, py);
        wb->pointer_event(0, 20, 20);
        wb->pointer_event(0x81, 100, 100);
        wb->pointer_event(0x80, 100, 100);
        x->sync();
        // The X server paints the shaped window in its own time: wait for
        // every stroke, not only the first.
        for (const std::pair<int, int> &p : {std::pair{15, 15}, {11, 11}, {110, 100} /* the cross's arm */, {100, 110}})
            EXPECT_TRUE(eventually([&] { return pixel(p.first, p.second) == r.colour; }))
                << p.first << "," << p.second << ": " << std::hex << pixel(p.first, p.second);
        EXPECT_NE(pixel(60, 20), r.colour);
        EXPECT_NE(pixel(105, 105), r.colour);
        // A clear empties the screen and closes the window.
        wb->pointer_event(0x40, 0, 0);
        EXPECT_FALSE(wb->window_open());
        EXPECT_TRUE(eventually([&] { return pixel(15, 15) != r.colour; }));
    }
}

TEST_F(Overlay, TheLocalOverlayTakesDragsAndEscapeAndTheOtherLetsInputThrough)
{
    mirn::refc_obj<whiteboard_impl> other(new whiteboard_impl(false, frame));
    other->pointer_event(1, 200, 200);
    other->pointer_event(1, 210, 200);
    mirn::refc_obj<whiteboard_impl> wb(new whiteboard_impl(true, frame));
    wb->set_mode(0x20);
    ASSERT_TRUE(wb->window_open());
    x->fake_motion(30, 30);
    x->fake_button(1, true);
    x->fake_motion(60, 30);
    x->fake_motion(60, 60);
    x->fake_button(1, false);
    x->fake_motion(90, 90);  // no button: no point
    x->sync();
    ASSERT_TRUE(drained_until([&] { return !wb->records().empty() && wb->records().front().points.size() >= 3; }));
    EXPECT_EQ(wb->records().size(), 1u);
    EXPECT_EQ(wb->records().front().points.back(), (wb_point{60, 60}));
    EXPECT_TRUE(eventually([&] { return pixel(45, 30) == blue; }));
    // Other keys do nothing; Escape clears and closes.
    x->fake_key(x->keycode_for_name("AC01"), true);
    x->fake_key(x->keycode_for_name("AC01"), false);
    x->fake_key(x->keycode_for_name("ESC"), true);
    x->fake_key(x->keycode_for_name("ESC"), false);
    x->sync();
    ASSERT_TRUE(drained_until([&] { return wb->records().empty(); }));
    EXPECT_FALSE(wb->window_open());
    // overlay0 never took the drag through its window.
    EXPECT_EQ(other->records().size(), 1u);
    EXPECT_EQ(other->records().front().points.size(), 2u);
}

TEST_F(Overlay, ExpiredStrokesLeaveTheScreenOnTheHalfSecondTimerAndTheWindowStays)
{
    int64_t now = 1000;
    mirn::refc_obj<whiteboard_impl> wb(new whiteboard_impl(false, frame, [&now] { return now; }));
    wb->set_timeout(10);
    wb->pointer_event(1, 10, 50);
    wb->pointer_event(1, 80, 50);
    ASSERT_TRUE(eventually([&] { return pixel(40, 50) == red; }));
    now += 10;  // not yet
    for (int i = 0; i < 3; ++i)
        platform::dispatch::main_queue::get().run_once(300);
    EXPECT_EQ(wb->records().size(), 1u);
    now += 1;
    EXPECT_TRUE(drained_until([&] { return wb->records().empty(); }, 2000));
    EXPECT_TRUE(eventually([&] { return pixel(40, 50) != red; }));
    EXPECT_TRUE(wb->window_open());
    wb->pointer_event(0, 0, 0);  // the next event finds no record
    EXPECT_FALSE(wb->window_open());
}

TEST_F(Overlay, AMovedScreenReopensAnOpenWindowAndOnlyRecordsTheFrameOtherwise)
{
    mirn::refc_obj<whiteboard_impl> wb(new whiteboard_impl(false, frame));
    Rect next{100, 0, 220, 240};
    wb->screen_frame_source = [&] { return next; };
    wb->set_position({});
    EXPECT_FALSE(wb->window_open());
    wb->pointer_event(1, 10, 10);
    wb->pointer_event(1, 30, 10);
    ASSERT_TRUE(eventually([&] { return pixel(120, 10) == red; }));
    next = {0, 0, 320, 240};
    wb->set_position({});
    EXPECT_TRUE(wb->window_open());
    EXPECT_TRUE(eventually([&] { return pixel(20, 10) == red && pixel(120, 10) != red; }));
}

TEST_F(Overlay, TheHandleQueuesCallsToTheMainQueueAndItsEndClosesTheWindow)
{
    whiteboard_ref handle = create_whiteboard(false);
    EXPECT_TRUE(handle->is_supported());
    handle->pointer_event(1, 10, 100);
    handle->pointer_event(1, 90, 100);
    x->sync();
    EXPECT_NE(pixel(50, 100), red);  // nothing until the main queue runs
    ASSERT_TRUE(drained_until([&] { return pixel(50, 100) == red; }));
    handle.reset();
    EXPECT_TRUE(drained_until([&] { return pixel(50, 100) != red; }));
}

} // namespace
} // namespace kvsc::mac
