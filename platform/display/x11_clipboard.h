#pragma once
// platform::display::clipboard: the CLIPBOARD selection of the X server
// (the general pasteboard's stand-in), owned and read by a hidden helper
// window on a thread of its own with its own connection.
//
// Guarantees:
// - change_count() grows by one for every new owner of CLIPBOARD, ours
//   included (XFixes owner events); set_text returns once we own it and the
//   count includes that change.
// - While we own it, other clients get TARGETS, UTF8_STRING and STRING.
// - read_text never waits longer than its time-out for a stalled owner (the
//   whole transfer counts) and never accepts more than `cap` bytes, whether
//   the owner sends the text in one property or incrementally (INCR, in
//   chunks); a larger text is refused with a log line, at once when the
//   owner's announced size is already above the cap.
// - A server that goes away ends nothing but the clipboard: reads then fail
//   at once, set_text does nothing and the count stays.
// - Methods may be called from any thread; the destructor stops the thread.
#include <cstdint>
#include <memory>
#include <string>

namespace platform::display {

class clipboard {
public:
    // nullptr: $DISPLAY. Throws mirn::exception when no display opens.
    explicit clipboard(const char *display = nullptr);
    ~clipboard();
    clipboard(const clipboard &) = delete;
    clipboard &operator=(const clipboard &) = delete;

    int64_t change_count() const;
    void set_text(const std::string &utf8);
    // The largest text read_text accepts unless told otherwise.
    static constexpr size_t default_cap = size_t(16) << 20;

    // False when nobody owns the selection, the owner gave no text in time,
    // or the text is larger than cap.
    bool read_text(std::string &utf8, int timeout_ms = 2000, size_t cap = default_cap);

    struct state;

private:
    std::unique_ptr<state> m;
};

} // namespace platform::display
