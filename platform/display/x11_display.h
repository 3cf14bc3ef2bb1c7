#pragma once
// platform::display: the screens, pixels, change notification, cursor,
// pointer, input and root background of the desktop driver, backed by one
// X11 connection.
//
// Guarantees:
// - A connection is used by one thread at a time; each thread that needs the
//   X server opens its own (Xlib is not made thread-safe here).
// - Nothing here ends the process: X protocol errors are logged by a
//   process-wide handler and make the failing call report failure. A
//   connection whose server went away is marked lost, found on its socket
//   before a call reaches Xlib (or, when the server goes during a call, by
//   Xlib's exit handler), and every later call on it throws
//   mirn::exception("X connection lost") without reaching Xlib.
// - Pixels come out as 32-bit little-endian words 0x00RRGGBB (bytes blue,
//   green, red, unused), rows top-down.
// - Geometry is in root-window pixels (scale 1).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::display {

struct rect {
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool operator==(const rect &) const = default;
};

struct monitor {
    std::string name;  // the RandR monitor's name
    rect area;         // root coordinates
    bool primary = false;
};

// An active display as the display list reports it: one lit CRTC and the
// first output it drives.
struct display_info {
    std::string output;   // the output's name ("eDP-1", "HDMI-1", "screen")
    rect bounds;          // root coordinates
    int32_t rotation = 0; // degrees: 0, 90, 180 or 270
    bool main = false;    // the primary output (the first display when none is)
    bool builtin = false; // a laptop panel: eDP and LVDS outputs
    bool has_refresh = false;
    double refresh_rate = 0; // Hz of the current mode, when it is known
};

struct cursor_image {
    unsigned long serial = 0;  // changes whenever the cursor changes
    int32_t width = 0, height = 0, xhot = 0, yhot = 0;
    std::vector<uint32_t> argb;  // premultiplied 0xAARRGGBB, rows top-down
};

// What one pump of the event queue found.
struct event_batch {
    std::vector<rect> damage;  // root coordinates
    bool screen_changed = false;
    bool selection_owner_changed = false;
};

// Pixels lent by capture_view: the area as read (clipped to the root), its
// top-left pixel at `data`, rows of `stride` bytes.
struct pixels_view {
    rect area;
    const uint8_t *data = nullptr;
    int32_t stride = 0;
};

class connection {
public:
    // nullptr: $DISPLAY. Throws mirn::exception("cannot open X display").
    explicit connection(const char *display = nullptr);
    ~connection();
    connection(const connection &) = delete;
    connection &operator=(const connection &) = delete;

    // Whether the server went away (looked at on the socket, no request).
    bool lost() const;
    int32_t root_width();
    int32_t root_height();

    // RandR 1.5 monitors, the primary first, then in server order; one
    // covering the root when the server lists none.
    std::vector<monitor> monitors();
    // Every lit CRTC in the server's order, at most `limit`; empty without
    // RandR.
    std::vector<display_info> displays(size_t limit = 128);

    // Copies `area` (clipped to the root) into `dst` (rows of `stride`
    // bytes, the area's top-left at dst). XShmGetImage unless shm is off or
    // unavailable, else XGetImage. False when the server refused.
    bool capture(const rect &area, uint8_t *dst, int32_t stride);
    // The same read without the copy: the pixels stay in the connection's
    // shared segment (or image) and are lent until the next capture or
    // capture_view on this connection. An area outside the root gives an
    // empty view and true.
    bool capture_view(const rect &area, pixels_view &out);
    void set_shm(bool on) { m_use_shm = on; }
    bool shm_available() const;

    // Change notification: damage on the root and RandR screen changes are
    // reported by pump().
    void watch_damage();
    void watch_screen_changes();
    void watch_selection(const std::string &selection);
    // Waits up to timeout_ms for events (0: no wait); true when any arrived.
    bool wait(int timeout_ms);
    void pump(event_batch &out);
    // Round trip: everything sent so far has been processed by the server.
    void sync();

    bool cursor(cursor_image &out);
    void pointer(int32_t &x, int32_t &y);
    // Pointer motion from any device (XInput 2 raw motion) and cursor
    // changes (XFixes), so that pointer() and cursor() need asking only
    // after one: events taken off the queue by pointer_events(), with no
    // round trip. False when the server lacks either extension.
    bool watch_pointer();
    // What arrived since the last call: bit 1 a pointer motion, bit 2 a
    // cursor change. Reads what the socket holds, never waits; other events
    // stay for pump().
    unsigned pointer_events();
    void screensaver_suspend(bool on);

    // XTest injection; buttons 1..5 (4/5 are the wheel).
    void fake_motion(int32_t x, int32_t y);
    void fake_button(unsigned button, bool down);
    void fake_key(unsigned keycode, bool down);
    // The keycode of an XKB key name ("AC01"), 0 when the keyboard has none.
    unsigned keycode_for_name(const std::string &name);
    // Every key of the current keyboard: its XKB name and the keysyms of its
    // first four levels in the active group (0: none). One fresh read.
    struct key_entry {
        std::string name;
        unsigned keycode = 0;
        uint32_t syms[4] = {0, 0, 0, 0};
    };
    std::vector<key_entry> keys();
    // Caps Lock's state: one XkbGetState round trip, or the cached state
    // once the connection watches the keyboard.
    bool caps_lock();
    // Keeps the keyboard's state on this connection from X events instead
    // of asking the server each time: Caps Lock (XkbStateNotify), the
    // root's _XKB_RULES_NAMES (property changes; root_property() then
    // answers it from the cache) and a count of keyboard changes. Cached
    // answers take in the events that have arrived by the time of the call,
    // with no round trip, so a change made by another client shows once
    // its events reached this connection (after that client's own round
    // trip, in practice). The keyboard's events are taken off the queue
    // when these are asked, and by pump().
    void watch_keyboard();
    // Bumped by every new keymap, mapping change, layout-group change or
    // rules-names change since watch_keyboard(); 0 without a watch.
    uint64_t keyboard_changes();
    // Whether a key is held now (one XQueryKeymap round trip).
    bool key_down(unsigned keycode);
    // The core modifier bits in effect (ShiftMask 1, LockMask 2, ...).
    unsigned modifiers();

    // Root background: a solid colour, or back to what it was.
    void set_root_colour(uint32_t rgb);
    void restore_root();

    // A root property read as text (XA_STRING items joined by NUL).
    std::string root_property(const std::string &name);

    struct impl;
    impl &raw() { return *m_impl; }

private:
    std::unique_ptr<impl> m_impl;
    bool m_use_shm = true;
};

} // namespace platform::display
