#pragma once
// platform::display::overlay_window: a borderless window above every other
// window (override-redirect) that shows only what was drawn into it, in one
// colour: with no compositor the rest cannot be see-through, so the window
// is shaped to the drawn lines.
//
// Guarantees:
// - One thread uses it; it has its own connection. The window is mapped
//   and raised at construction, showing nothing until present().
// - Drawing (clear, line) changes only the pending picture; present() makes
//   it the window's shape in one step.
// - takes_input: the whole area receives pointer and key events (an
//   invisible input window above the shaped one), which pump() reports;
//   otherwise input passes through to the windows below.
// - A lost X connection makes the calls throw mirn::exception.
#include "x11_display.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace platform::display {

struct overlay_event {
    enum kind_t { press, release, motion, key } kind = motion;
    // Buttons held after the event: bit 0 left, bit 1 middle, bit 2 right.
    uint8_t buttons = 0;
    int32_t x = 0, y = 0;  // window coordinates
    uint32_t keysym = 0;   // key events
};

class overlay_window {
public:
    // area in root coordinates; rgb 0xRRGGBB, the colour of every line.
    overlay_window(const rect &area, uint32_t rgb, bool takes_input, const char *display = nullptr);
    ~overlay_window();
    overlay_window(const overlay_window &) = delete;
    overlay_window &operator=(const overlay_window &) = delete;

    void clear();
    void line(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t width);
    void present();
    // The events that arrived since the last call; never waits.
    std::vector<overlay_event> pump();
    const rect &area() const { return m_area; }
    // The shaped window's id (tests look it up on the server).
    unsigned long window_id() const;

    struct state;

private:
    rect m_area;
    std::unique_ptr<state> m;
};

} // namespace platform::display
