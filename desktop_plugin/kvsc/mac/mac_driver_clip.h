#pragma once
// mac_driver_clip: the system clipboard (the X CLIPBOARD selection) as a
// kvsc::clipboard_driver of its own, for the plug-in and the viewer side;
// the desktop driver keeps the same state inside itself.
//
// Guarantees:
// - Only plain text is exchanged, in UTF-8. A text read from another owner
//   is at most `max_clipboard_key` bytes of the system store (16 MiB when
//   unset or not a number, read when the state is made); a longer one is
//   refused by the platform read and reads as empty.
// - get_text reports a text only when the selection changed owner since the
//   last look and the text differs from the last one written or reported:
//   our own writes, a copy of the same text and a text copied before the
//   state was made are not reported. A new owner without text (a picture)
//   reports the empty text once.
// - No locking: the owner calls from one thread at a time.
#include <kvsc/desktop_driver.h>

#include <cstdint>
#include <memory>
#include <string>

namespace platform::display {
class clipboard;
}

namespace kvsc::mac {

// The clipboard state that both drivers hold: the text last written or
// reported, and the owner change count when it last wrote or looked.
class clipboard_state {
public:
    static constexpr const char *max_clipboard_key = "/qellight/desktop/clipboard_max_bytes";

    // Opens its own connection (nullptr: $DISPLAY) and records the current
    // change count. Throws mirn::exception when no display opens.
    explicit clipboard_state(const char *display = nullptr);
    ~clipboard_state();
    clipboard_state(const clipboard_state &) = delete;
    clipboard_state &operator=(const clipboard_state &) = delete;

    size_t read_cap() const { return m_cap; }
    void set_text(const std::string &utf8);
    // True (and out set) when the clipboard holds a text other than the last.
    bool get_text(std::string &out);

private:
    std::unique_ptr<platform::display::clipboard> m_clip;
    std::string m_text;
    int64_t m_count = 0;
    size_t m_cap = 0;
};

class mac_driver_clip final : public clipboard_driver {
public:
    explicit mac_driver_clip(const char *display = nullptr) : m_state(display) {}
    // A new driver on $DISPLAY; throws mirn::exception when no display opens.
    static mirn::refc_obj<clipboard_driver> create();

    void set_text(const std::string &utf8) override { m_state.set_text(utf8); }
    bool get_text(std::string &utf8) override { return m_state.get_text(utf8); }

private:
    clipboard_state m_state;
};

// Makes create_clipboard_driver() hand out a mac_driver_clip; where no
// display opens it gives no driver.
void use_mac_driver_clip();

} // namespace kvsc::mac
