#include "../whiteboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvsc {
namespace {

// Records the primitives and window calls in order.
class recording_overlay : public whiteboard_driver_common {
public:
    recording_overlay(bool local, int64_t &now) : whiteboard_driver_common(local, [&now] { return now; }) {}
    void set_position(const Rect &) override {}
    void set_pointer_picture(const mirn::refc_obj<whiteboard_pointer> &) override {}
    std::vector<std::string> calls;

protected:
    void begin_draw() override { calls.push_back("begin"); }
    void end_draw() override { calls.push_back("end"); }
    void clear_surface() override { calls.push_back("clear"); }
    void draw_pointer(wb_point p) override { calls.push_back("mark " + at(p)); }
    void draw_line(wb_point a, wb_point b) override { calls.push_back("line " + at(a) + "-" + at(b)); }
    void close_window() override
    {
        calls.push_back("close");
        m_timer = false;
    }
    void create_window() override { calls.push_back("create"); }
    void start_timer() override
    {
        calls.push_back("timer");
        m_timer = true;
    }

private:
    static std::string at(wb_point p) { return std::to_string(p.x) + "," + std::to_string(p.y); }
};

using calls = std::vector<std::string>;

TEST(Whiteboard, DragDrawsOneStrokeAndTheNextPressStartsAnother)
{
    int64_t now = 1000;
    recording_overlay wb(false, now);
    wb.pointer_event(1, 10, 10);
    EXPECT_EQ(wb.calls, (calls{"create", "timer"}));  // one point: nothing to paint yet
    wb.calls.clear();
    wb.pointer_event(1, 20, 10);
    EXPECT_EQ(wb.calls, (calls{"begin", "line 20,10-10,10", "end"}));  // only the new segment
    wb.pointer_event(0, 20, 10);
    wb.pointer_event(1, 50, 50);
    wb.pointer_event(1, 60, 60);
    ASSERT_EQ(wb.records().size(), 2u);
    EXPECT_EQ(wb.records().front().points.size(), 2u);
    EXPECT_EQ(wb.records().back().points.size(), 2u);
}

TEST(Whiteboard, PointerMarksOnReleaseAndClearClosesTheWindow)
{
    int64_t now = 1000;
    recording_overlay wb(false, now);
    // Last buttons start at 255: the first event without buttons marks.
    wb.pointer_event(0x80, 5, 6);
    ASSERT_EQ(wb.records().size(), 1u);
    EXPECT_EQ(wb.records().front().kind, 1);
    EXPECT_EQ(wb.calls, (calls{"create", "timer", "begin", "mark 5,6", "end"}));
    wb.pointer_event(0x80, 7, 7);  // no release: nothing
    EXPECT_EQ(wb.records().size(), 1u);
    wb.pointer_event(0x81, 8, 8);
    wb.pointer_event(0x80, 9, 9);
    EXPECT_EQ(wb.records().size(), 2u);
    wb.calls.clear();
    wb.pointer_event(0x40, 0, 0);
    EXPECT_TRUE(wb.records().empty());
    EXPECT_EQ(wb.calls, (calls{"close", "begin", "clear", "end"}));
}

TEST(Whiteboard, RecordsExpireOnTheClockAndTheLocalOverlayKeepsThirtySeconds)
{
    for (const bool local : {false, true}) {
        SCOPED_TRACE(local ? "overlay1" : "overlay0");
        int64_t now = 1000;
        recording_overlay wb(local, now);
        wb.set_timeout(5);
        if (local)
            wb.set_mode(1);  // drawing with the left button held
        else
            wb.pointer_event(1, 1, 1);
        wb.pointer_event(1, 2, 2);
        now += 6;
        wb.expire();
        EXPECT_EQ(wb.records().empty(), !local);
        now += 25;
        wb.expire();
        EXPECT_TRUE(wb.records().empty());
        // Expiry leaves the window open; the next event closes it.
        EXPECT_TRUE(wb.timer_running());
        wb.calls.clear();
        wb.pointer_event(local ? 0x40 : 0, 0, 0);
        EXPECT_FALSE(wb.timer_running());
    }
}

TEST(Whiteboard, LocalModeZeroOrClearClosesAndOtherOverlayIgnoresModes)
{
    int64_t now = 1000;
    recording_overlay remote(false, now);
    remote.set_mode(1);
    EXPECT_TRUE(remote.calls.empty());
    recording_overlay local(true, now);
    local.set_mode(1);
    EXPECT_EQ(local.calls.front(), "create");
    EXPECT_EQ(local.records().size(), 1u);
    local.calls.clear();
    local.set_mode(0);
    EXPECT_EQ(local.calls, (calls{"close"}));
}

} // namespace
} // namespace kvsc
