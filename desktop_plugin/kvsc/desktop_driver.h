#pragma once
// The contract between the screen-sharing engine and a platform driver.
//
// kvsc::desktop_driver captures the screen and injects input; each grab
// hands a kvsc::desktop_frame to the encoder. All driver operations are
// called from the owning encoder's executor thread; the base holds no lock.
// A driver's first open fixes the kind of selection (monitor, window or
// region) for its life; apply_settings may change a selection only where no
// lock forbids it, and a change makes the next grab open the device again.
// kvsc::clipboard_driver reads and writes the system clipboard on its own.
// The monitor list and the platform clipboard driver come from factories a
// platform registers (the synthetic screen in tests).
#include "change_tracker.h"
#include "encoder_settings.h"
#include "mouse_tracker.h"
#include "wire.h"

#include <mirn-rpt/core/refc.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kvsc {

struct monitor_info {
    std::string name;  // "monitor:" + index
    Rect rect;         // in points
};

class clipboard_tracker {
public:
    std::string clipboard_text;
    bool clipboard_changed = false;
};

class desktop_frame : public virtual mirn::refc_obj_class,
                      public change_tracker,
                      public mouse_tracker,
                      public clipboard_tracker {
public:
    // What grab_frame throws when it has no frame to give now.
    struct grab_error {
        int32_t delay = 0;
        int32_t pause_reason = -1;  // -1: no pause
    };

    virtual const Rect *focus_rect() const { return nullptr; }
    // The pixels, rows of stride bytes.
    virtual const uint8_t *get_buffer(int32_t &stride) const = 0;

    uint32_t driver_id = 0;
    Region driver_region;
    int32_t size_w = -1, size_h = -1;
    int32_t fallback_w = -1, fallback_h = -1;
    int32_t origin_x = 0, origin_y = 0;
    pixel_format format;
    const void *colour_map = nullptr;

    desktop_frame() { cursor.hotspot_x = cursor.hotspot_y = 0; }
};
using frame_ref = mirn::refc_obj<desktop_frame>;

class desktop_driver : public virtual mirn::refc_obj_class {
public:
    // Selects the device from the settings and opens it; may fail with
    // "application/region already selected" or "invalid monitor specified".
    virtual void open();
    // Empty name: the whole desktop.
    virtual void open_device(const std::string &name) = 0;
    // False (nothing filled) before there is a frame.
    virtual bool get_frame_format(Rect *area, pixel_format *format) = 0;
    virtual void stop() {}
    virtual void pointer_event(uint32_t mask, int32_t x, int32_t y) = 0;
    virtual void key_event(uint8_t down, uint32_t method, uint32_t key) = 0;
    virtual void set_clipboard(const std::string &utf8) = 0;
    virtual void apply_settings(const encoder_settings &settings);
    // Opens again when a reopen is pending, then grab_frame.
    virtual frame_ref grab(int32_t timeout_ms, const Rect &area);
    // May throw desktop_frame::grab_error; empty when there is nothing at all.
    virtual frame_ref grab_frame(int32_t timeout_ms, const Rect &area) = 0;
    // True while the local user is active.
    virtual bool poll_local_pointer() = 0;
    virtual void freeze() {}
    virtual void slow_grab() {}
    virtual void client_format_changed() {}
    // The monitors in the order the system lists them (the registered
    // factory's answer in the base).
    virtual std::vector<monitor_info> get_monitors();

    // Told, from whichever thread records them, that changes are waiting for
    // the next grab, so that an owner polling for them may grab at once
    // rather than at its next poll. Set and cleared by the owner; a driver
    // that never calls it is only polled.
    void set_changes_hook(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> lock(m_hook_mutex);
        m_changes_hook = std::move(hook);
    }

    encoder_settings settings;
    bool opened = false;
    bool reopen_pending = false;
    bool lock_monitor = false, lock_window = false, lock_region = false;
    mirn::refc_obj<mirn::refc_obj_class> selection;

protected:
    void changes_arrived()
    {
        std::lock_guard<std::mutex> lock(m_hook_mutex);
        if (m_changes_hook)
            m_changes_hook();
    }

private:
    std::mutex m_hook_mutex;
    std::function<void()> m_changes_hook;
};
using driver_ref = mirn::refc_obj<desktop_driver>;

class clipboard_driver : public virtual mirn::refc_obj_class {
public:
    virtual void set_text(const std::string &utf8) = 0;
    // True when the clipboard holds a text that differs from the last one seen.
    virtual bool get_text(std::string &utf8) = 0;
};

// Platform factories; empty ones give no monitors and no clipboard driver.
using monitor_list_factory = std::function<std::vector<monitor_info>()>;
using clipboard_driver_factory = std::function<mirn::refc_obj<clipboard_driver>()>;
void set_monitor_list_factory(monitor_list_factory factory);
void set_clipboard_driver_factory(clipboard_driver_factory factory);
std::vector<monitor_info> get_monitors();
mirn::refc_obj<clipboard_driver> create_clipboard_driver();

// What both senders cut a clipboard text to, and what a receiver accepts
// after inflation.
inline constexpr uint64_t max_clipboard_text = 1047552;

// UTF-8 text into its wire form: ISO 8859-1 unless the peer announced
// UnicodeClipboard, one complete zlib stream when it announced ZipClipboard.
std::string prepare_outgoing_clipboard(const std::string &utf8, bool unicode, bool zip);
// Received wire text into UTF-8. False (logged) when a compressed text is
// truncated or would inflate past max_clipboard_text.
bool convert_incoming_clipboard(const std::string &wire, bool unicode, bool zipped, std::string &utf8);
// Each character's low 8 bits, and back.
std::string narrow_latin1(const std::string &utf8);
std::string latin1_to_utf8(const std::string &latin1);
// Empties the system clipboard through the platform clipboard driver.
void clear_local_clipboard();

} // namespace kvsc
