#pragma once
// The annotation overlay's platform-independent part: strokes and pointer
// marks from pointer events, their expiry, the rules that open and close
// the window, and the painting order over drawing primitives a window side
// supplies.
//
// Guarantees: used from the main queue's thread only (the window side's
// timer ticks and paints there too). Records live `timeout` seconds after
// their last point (30 s on the local overlay); expiry never closes the
// window, the next pointer event that finds no record does. The clock gives
// seconds since the epoch and is injectable for tests.
#include <kvsc/encoder.h>

#include <cstdint>
#include <deque>
#include <functional>

namespace kvsc {

struct wb_point {
    int32_t x = 0, y = 0;
    bool operator==(const wb_point &) const = default;
};

struct annotation_record {
    uint8_t kind = 0;  // 0 stroke, 1 pointer mark
    int64_t time = 0;
    std::deque<wb_point> points;
};

class whiteboard_driver_common : public whiteboard {
public:
    using clock_fn = std::function<int64_t()>;
    explicit whiteboard_driver_common(bool local, clock_fn clock = {});

    void set_mode(uint8_t mode) override;
    void pointer_event(uint32_t flags, int32_t x, int32_t y) override;
    void set_timeout(int32_t seconds) override { m_timeout = seconds; }
    bool is_supported() override { return true; }

    // Timer tick: drops records older than the time-out.
    void expire();
    // The paint the window side runs with its context ready.
    void redraw();

    const std::deque<annotation_record> &records() const { return m_records; }
    bool local() const { return m_local; }
    bool timer_running() const { return m_timer; }

protected:
    virtual void invalidate() { redraw(); }
    virtual void begin_draw() = 0;
    virtual void end_draw() = 0;
    virtual void clear_surface() = 0;
    virtual void draw_pointer(wb_point p) = 0;
    virtual void draw_line(wb_point from, wb_point to) = 0;
    virtual void close_window() = 0;
    virtual void create_window() = 0;
    virtual void start_timer() = 0;

    // Written by the window side as its timer starts and stops.
    bool m_timer = false;
    bool m_new_segment = false;
    bool m_full_repaint = false;

private:
    void draw_record(const annotation_record &record, bool newest_only);

    clock_fn m_clock;
    std::deque<annotation_record> m_records;
    int64_t m_timeout = 10;
    const bool m_local;
    uint8_t m_local_mode = 0;
    uint8_t m_last_buttons = 255;
};

} // namespace kvsc
