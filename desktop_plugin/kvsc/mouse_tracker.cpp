#include "mouse_tracker.h"

#include "protocol_log.h"

#include <mirn-rpt/core/fmt_dbg.h>

#include <algorithm>
#include <cstring>

namespace kvsc {
namespace {

// '#' visible, '.' transparent.
const char *const arrow_rows[arrow_height] = {
    "##..........", "###.........", "####........", "#####.......", "######......", "#######.....",
    "########....", "#########...", "##########..", "###########.", "############", "############",
    "############", "#########...", "#########...", "####.#####..", "###..#####..", "......####..",
    ".......##...",
};

bool visible(int x, int y)
{
    return x >= 0 && y >= 0 && x < arrow_width && y < arrow_height && arrow_rows[y][x] == '#';
}

struct arrow_picture {
    uint8_t bytes[arrow_width * arrow_height * 4] = {};
    arrow_picture()
    {
        for (int y = 0; y < arrow_height; ++y) {
            for (int x = 0; x < arrow_width; ++x) {
                if (!visible(x, y))
                    continue;
                // Outline pixels (next to a transparent one or the edge) are
                // near black, the inside near white with a soft gradient.
                const bool outline = !visible(x - 1, y) || !visible(x + 1, y) || !visible(x, y - 1) ||
                                     !visible(x, y + 1);
                const uint8_t grey = outline ? uint8_t(0x10) : uint8_t(0xFE - (y * 3 + x) % 0x50);
                uint8_t *p = bytes + (y * arrow_width + x) * 4;
                p[0] = p[1] = p[2] = grey;
                p[3] = 255;
            }
        }
    }
};

} // namespace

const uint8_t *builtin_arrow()
{
    static const arrow_picture picture;
    return picture.bytes;
}

void activity_tracker::add_mouse(int32_t x, int32_t y, uint32_t time)
{
    static const mirn::fmt_dbg log("add_mouse");
    const bool debug = protocol_log_on(log_bit::encoder_user_active);
    if (debug)
        log.fmt_verbose("move: %1%,%2%", x, y);
    m_samples[m_next++] = sample{time, x, y};
    while (!m_samples.empty() && uint32_t(time - m_samples.begin()->second.time) >= 251)
        m_samples.erase(m_samples.begin());
    if (m_samples.empty())
        return;
    int32_t min_x = m_samples.begin()->second.x, max_x = min_x;
    int32_t min_y = m_samples.begin()->second.y, max_y = min_y;
    for (const auto &entry : m_samples) {
        min_x = std::min(min_x, entry.second.x);
        max_x = std::max(max_x, entry.second.x);
        min_y = std::min(min_y, entry.second.y);
        max_y = std::max(max_y, entry.second.y);
    }
    const uint32_t span_x = uint32_t(max_x) - uint32_t(min_x);
    const uint32_t span_y = uint32_t(max_y) - uint32_t(min_y);
    const uint32_t d = span_x * span_x + span_y * span_y;
    if (d < 2501)
        return;
    m_last_activity = time;
    if (debug)
        log.fmt_verbose("tick: %1%", d);
}

void normalise_cursor(cursor_shape &c, bool premultiply)
{
    c.empty = true;
    int64_t left = c.hotspot_x, right = std::max<int64_t>(int64_t(c.hotspot_x) + 1, 0);
    int64_t top = c.hotspot_y, bottom = std::max<int64_t>(int64_t(c.hotspot_y) + 1, 0);
    const int32_t w = std::max(c.width, 0), h = std::max(c.height, 0);
    if (c.pixels.size() < uint64_t(w) * uint64_t(h) * 4) {
        // A picture shorter than its size claims is treated as invisible.
        c.width = c.height = 0;
    }
    const int32_t width = std::max(c.width, 0), height = std::max(c.height, 0);
    uint8_t *px = c.pixels.data();
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            uint8_t *p = px + (int64_t(y) * width + x) * 4;
            if (p[3] < 51) {
                std::memset(p, 0, 4);
                continue;
            }
            c.empty = false;
            left = std::min<int64_t>(left, x);
            right = std::max<int64_t>(right, x + 1);
            top = std::min<int64_t>(top, y);
            bottom = std::max<int64_t>(bottom, y + 1);
            if (premultiply)
                for (int i = 0; i < 3; ++i)
                    p[i] = uint8_t((p[i] * p[3]) >> 8);
            p[3] = 255;
        }
    }
    if (c.empty) {
        c.hotspot_x = c.hotspot_y = 0;
        c.width = arrow_width;
        c.height = arrow_height;
        c.pixels.resize(arrow_width * arrow_height * 4);
        std::memcpy(c.pixels.data(), builtin_arrow(), arrow_width * arrow_height * 4);
    } else {
        // The crop box stays inside the picture: a hotspot outside it only
        // widens the box up to the picture's edges.
        left = std::max<int64_t>(left, 0);
        top = std::max<int64_t>(top, 0);
        right = std::min<int64_t>(right, width);
        bottom = std::min<int64_t>(bottom, height);
        if (left != 0 || top != 0 || right != width || bottom != height) {
            const int32_t nw = int32_t(right - left), nh = int32_t(bottom - top);
            mem_buf cropped;
            cropped.resize(uint64_t(nw) * uint64_t(nh) * 4);
            for (int32_t y = 0; y < nh; ++y)
                std::memcpy(cropped.data() + int64_t(y) * nw * 4, px + ((top + y) * width + left) * 4,
                            size_t(nw) * 4);
            c.pixels.swap(cropped);
            c.width = nw;
            c.height = nh;
            c.hotspot_x -= int32_t(left);
            c.hotspot_y -= int32_t(top);
        }
    }
    const int32_t row = (c.width + 7) / 8;
    c.mask.resize(uint64_t(row) * uint64_t(c.height));
    if (c.mask.size())
        std::memset(c.mask.data(), 0, c.mask.size());
    for (int32_t y = 0; y < c.height; ++y) {
        for (int32_t x = 0; x < c.width; ++x) {
            const uint8_t *p = c.pixels.data() + (int64_t(y) * c.width + x) * 4;
            if (p[0] | p[1] | p[2] | p[3])
                c.mask.data()[y * row + x / 8] |= uint8_t(0x80 >> (x % 8));
        }
    }
}

} // namespace kvsc
