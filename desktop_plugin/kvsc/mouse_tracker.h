#pragma once
// Pointer pieces shared by the encoder and the desktop driver: local-user
// activity detection, the pointer and cursor carried by each frame with the
// normalisation of a captured cursor into its wire form, and the annotation
// pointer picture.
#include "streams.h"

#include <mirn-rpt/core/refc.h>

#include <cstdint>
#include <map>
#include <string>

namespace kvsc {

// Whether the local user is moving the mouse: more than 50 pixels of
// bounding-box diagonal within 250 ms counts, and lasts 3000 ms. Times are
// 32-bit milliseconds compared in unsigned wrap-around arithmetic. Not
// synchronised (the driver's polling thread).
class activity_tracker {
public:
    void add_mouse(int32_t x, int32_t y, uint32_t time);
    bool recently_active(uint32_t now) const { return uint32_t(now - m_last_activity) < 3000; }
    uint32_t last_activity() const { return m_last_activity; }
    size_t samples() const { return m_samples.size(); }

private:
    struct sample {
        uint32_t time;
        int32_t x, y;
    };
    std::map<uint64_t, sample> m_samples;
    uint64_t m_next = 0;
    uint32_t m_last_activity = 0;
};

struct cursor_shape {
    int32_t hotspot_x = 0, hotspot_y = 0;
    int32_t width = -1, height = -1;
    bool empty = false;
    mem_buf pixels;  // blue, green, red, alpha
    mem_buf mask;    // rows of (width + 7) / 8 bytes, MSB first, 1 = visible
};

// Opaque or transparent pixels (alpha below 51 is transparent), cropped to
// the visible part plus the hotspot pixel, with its 1-bit mask; the built-in
// arrow when nothing is visible.
void normalise_cursor(cursor_shape &cursor, bool premultiply);

// The built-in 12 x 19 arrow, blue, green, red, alpha.
inline constexpr int32_t arrow_width = 12, arrow_height = 19;
const uint8_t *builtin_arrow();

class mouse_tracker {
public:
    int32_t pointer_x = 0, pointer_y = 0;
    bool pointer_moved = false;
    cursor_shape cursor;
    bool cursor_changed = false;
};

// The picture the annotation overlays show as the operator's pointer.
class whiteboard_pointer : public virtual mirn::refc_obj_class {
public:
    // The hot spot: the picture's pixel that sits at the pointer's point.
    explicit whiteboard_pointer(std::string path, int32_t hotspot_x = 0, int32_t hotspot_y = 0)
        : m_path(std::move(path)), m_hotspot_x(hotspot_x), m_hotspot_y(hotspot_y)
    {}
    const std::string &path() const { return m_path; }
    int32_t hotspot_x() const { return m_hotspot_x; }
    int32_t hotspot_y() const { return m_hotspot_y; }

private:
    const std::string m_path;
    const int32_t m_hotspot_x, m_hotspot_y;
};

} // namespace kvsc
