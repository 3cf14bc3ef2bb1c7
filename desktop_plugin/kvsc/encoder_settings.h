#pragma once
// encoder_settings: the sharing options carried from the plug-in to the
// encoder and the capture driver, its packet form for the encoder RPC, and
// the desktop driver type names.
#include <mirn-rpt/core/abi_rect.h>
#include <mirn-rpt/core/netbuf.h>

#include <cstdint>
#include <string>

namespace kvsc {

struct encoder_settings {
    bool control_keyboard = false;
    bool control_mouse = false;
    bool control_clipboard = false;
    bool accept_whiteboard = false;
    bool clipboard_notify = false;
    bool clipboard_accept = false;
    bool disable_background = true;
    bool disable_effects = true;
    bool disable_font_smoothing = false;
    bool disable_aero = true;
    bool disable_hwacc = false;
    bool disable_win8 = false;
    bool disable_alpha = false;
    bool disable_local = false;
    bool flag14 = true;
    bool swap_mouse23_buttons = false;
    int32_t select_monitor = -1;
    uint64_t select_window = 0;
    // x, y, width, height as four signed 16-bit values, x lowest.
    uint64_t select_region = 0;
    int32_t value2 = 2;
    int32_t whiteboard_timeout = 10;
    std::string whiteboard_file;
    uint64_t value64 = 0;  // not carried over the RPC
    std::string black_screen;
    uint32_t desktop_driver = 0;

    bool operator==(const encoder_settings &) const = default;
};

void encoder_settings_push(mirn::netbuf &packet, const encoder_settings &settings);
// A flag missing from the received map reads as false.
void encoder_settings_pop(mirn::netbuf &packet, encoder_settings &settings);
// Every compared field differs from the given record, so applying real
// settings after it counts everything as changed.
encoder_settings settings_unlike(const encoder_settings &settings);

void rect_push(mirn::netbuf &packet, const mirn_abi::Rect &rect);
void rect_pop(mirn::netbuf &packet, mirn_abi::Rect &rect);

std::string desktop_driver_type_to_string(uint32_t type);
uint32_t desktop_driver_type_from_string(const std::string &text);

} // namespace kvsc
