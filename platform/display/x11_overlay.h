#pragma once
// platform::display::overlay_window: a borderless window above every other
// window (override-redirect) that shows only what was drawn into it: lines
// in one colour and pictures.
//
// Two forms, chosen at construction:
// - With no compositing manager (nobody owns _NET_WM_CM_S<screen>) the rest
//   cannot be see-through, so the window is shaped to what was drawn: the
//   lines, and a picture's pixels that are at least half opaque.
// - Where one runs, the window has a 32-bit visual with alpha and no shape:
//   everything drawn is blended with the window's alpha, a picture's own
//   alpha included, and the cleared surface has the fill colour.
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

// A picture with straight (not premultiplied) alpha: width x height pixels
// of four bytes, blue, green, red, alpha.
struct argb_picture {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> bgra;
};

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
    // Where a compositing manager runs: alpha (0..1) is the window's
    // opacity, fill_argb (0xAARRGGBB, straight alpha) the colour of the
    // cleared surface before that opacity.
    overlay_window(const rect &area, uint32_t rgb, bool takes_input, const char *display = nullptr,
                   double alpha = 1.0, uint32_t fill_argb = 0);
    ~overlay_window();
    overlay_window(const overlay_window &) = delete;
    overlay_window &operator=(const overlay_window &) = delete;

    void clear();
    void line(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t width);
    // The picture with its top left corner at (x, y), over what is drawn;
    // the parts outside the window are cut off.
    void picture(int32_t x, int32_t y, const argb_picture &p);
    void present();
    // The events that arrived since the last call; never waits.
    std::vector<overlay_event> pump();
    const rect &area() const { return m_area; }
    // The shaped window's id (tests look it up on the server).
    unsigned long window_id() const;
    // Whether the window is the 32-bit form with alpha.
    bool translucent() const;

    struct state;

private:
    rect m_area;
    std::unique_ptr<state> m;
};

} // namespace platform::display
