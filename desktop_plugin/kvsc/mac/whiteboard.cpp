#include "whiteboard.h"

#include <ctime>

namespace kvsc {

whiteboard_driver_common::whiteboard_driver_common(bool local, clock_fn clock)
    : m_clock(clock ? std::move(clock) : clock_fn([] { return int64_t(std::time(nullptr)); })), m_local(local)
{}

void whiteboard_driver_common::set_mode(uint8_t mode)
{
    if (!m_local)
        return;
    if (mode == 0 || (mode & 0x40)) {
        close_window();
        return;
    }
    m_local_mode = mode;
    create_window();
    pointer_event(mode, 0, 0);
}

void whiteboard_driver_common::pointer_event(uint32_t mask, int32_t x, int32_t y)
{
    uint8_t flags = uint8_t(mask);
    if (m_local)
        flags |= m_local_mode;
    if (flags & 0x40) {
        m_records.clear();
        m_full_repaint = true;
    } else {
        const uint8_t buttons = flags & 0x0F;
        const int64_t now = m_clock();
        if (!(flags & 0x80)) {
            if (buttons != 0) {
                if (m_last_buttons == 0 || m_records.empty())
                    m_records.push_front({0, now, {}});
                annotation_record &front = m_records.front();
                front.time = now;
                front.points.push_back({x, y});
                if (front.points.size() >= 2)
                    m_new_segment = true;
            }
        } else if (buttons == 0 && m_last_buttons != 0) {
            m_records.push_front({1, now, {{x, y}}});
            m_new_segment = true;
        }
        m_last_buttons = buttons;
    }
    if (!m_records.empty() && !m_timer) {
        create_window();
        start_timer();
    } else if (m_records.empty() && m_timer) {
        close_window();
    }
    invalidate();
}

void whiteboard_driver_common::expire()
{
    const int64_t timeout = m_local ? 30 : m_timeout;
    const int64_t now = m_clock();
    bool erased = false;
    for (bool again = true; again;) {
        again = false;
        for (auto it = m_records.begin(); it != m_records.end(); ++it) {
            const int64_t age = now > it->time ? now - it->time : it->time - now;
            if (age > timeout || it->points.empty()) {
                m_records.erase(it);
                erased = again = true;
                break;
            }
        }
    }
    if (erased) {
        m_full_repaint = true;
        invalidate();
    }
}

void whiteboard_driver_common::redraw()
{
    if (!m_new_segment && !m_full_repaint)
        return;
    begin_draw();
    if (m_full_repaint) {
        clear_surface();
        m_full_repaint = m_new_segment = false;
    }
    if (!m_records.empty()) {
        if (m_new_segment) {
            draw_record(m_records.front(), true);
            m_new_segment = false;
        } else {
            for (auto it = m_records.rbegin(); it != m_records.rend(); ++it)
                draw_record(*it, false);
        }
    }
    end_draw();
}

void whiteboard_driver_common::draw_record(const annotation_record &record, bool newest_only)
{
    if (record.points.empty())
        return;
    if (record.kind == 1) {
        draw_pointer(record.points.back());
        return;
    }
    if (record.points.size() < 2)
        return;
    for (size_t i = record.points.size() - 1; i > 0; --i) {
        draw_line(record.points[i], record.points[i - 1]);
        if (newest_only)
            break;
    }
}

} // namespace kvsc
