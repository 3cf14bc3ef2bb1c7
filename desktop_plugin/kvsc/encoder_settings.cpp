/*
 * Turns encoder_settings into packet values and back, and names the desktop driver types. The
 * packet works as a stack, so each pop function reads in the reverse order of its push function; a
 * field added to one needs its mirrored place in the other. The bool options travel together as
 * one map from number to value, and a shared table drives both directions as well as
 * settings_unlike.
 */
#include "encoder_settings.h"

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>

#include <map>

namespace kvsc {
namespace {

struct flag_entry {
    int64_t number;
    bool encoder_settings::*field;
};
// The numbers are the map keys in the packet, so both ends must agree on them. A gap such as 4
// costs nothing, because pop looks each key up.
constexpr flag_entry flag_table[] = {
    {0, &encoder_settings::control_keyboard},     {1, &encoder_settings::control_mouse},
    {2, &encoder_settings::control_clipboard},    {3, &encoder_settings::accept_whiteboard},
    {5, &encoder_settings::clipboard_notify},     {6, &encoder_settings::clipboard_accept},
    {10, &encoder_settings::disable_background},  {11, &encoder_settings::disable_effects},
    {12, &encoder_settings::disable_aero},        {13, &encoder_settings::disable_font_smoothing},
    {20, &encoder_settings::disable_win8},        {21, &encoder_settings::disable_hwacc},
    {22, &encoder_settings::disable_alpha},       {30, &encoder_settings::disable_local},
    {31, &encoder_settings::flag14},              {40, &encoder_settings::swap_mouse23_buttons},
};

// Indexed by type number. The bound of 8 in the two conversion functions below must follow the
// length of this list.
const char *const driver_names[] = {"auto", "poll", "hook", "driver", "injection", "duplication", "stream", "snapshot"};

} // namespace

void encoder_settings_push(mirn::netbuf &p, const encoder_settings &s)
{
    mirn_packet<long long>::push(p, (long long)s.desktop_driver);
    mirn_packet<int>::push(p, s.whiteboard_timeout);
    mirn_packet<int>::push(p, s.value2);
    mirn_packet<std::string>::push(p, s.whiteboard_file);
    mirn_packet<std::string>::push(p, s.black_screen);
    mirn_packet<int>::push(p, s.select_monitor);
    mirn_packet<unsigned long long>::push(p, s.select_window);
    mirn_packet<unsigned long long>::push(p, s.select_region);
    std::map<long long, bool> flags;
    for (const flag_entry &f : flag_table)
        flags[f.number] = s.*f.field;
    mirn_packet<std::map<long long, bool>>::push(p, flags);
}

void encoder_settings_pop(mirn::netbuf &p, encoder_settings &s)
{
    std::map<long long, bool> flags;
    mirn_packet<std::map<long long, bool>>::pop(p, flags);
    for (const flag_entry &f : flag_table) {
        const auto it = flags.find(f.number);
        s.*f.field = it != flags.end() && it->second;
    }
    // The 64-bit fields go through a local because pop needs an unsigned long long reference,
    // which need not be the same type as uint64_t.
    unsigned long long u = 0;
    mirn_packet<unsigned long long>::pop(p, u);
    s.select_region = u;
    mirn_packet<unsigned long long>::pop(p, u);
    s.select_window = u;
    mirn_packet<int>::pop(p, s.select_monitor);
    mirn_packet<std::string>::pop(p, s.black_screen);
    mirn_packet<std::string>::pop(p, s.whiteboard_file);
    mirn_packet<int>::pop(p, s.value2);
    mirn_packet<int>::pop(p, s.whiteboard_timeout);
    long long driver = 0;
    mirn_packet<long long>::pop(p, driver);
    s.desktop_driver = uint32_t(driver);
}

// Flips the table's flags except flag14 and moves the numbers down by one; an unsigned 0 wraps to
// the highest value and so still differs. flag14, value64, black_screen and desktop_driver keep
// the values of s.
encoder_settings settings_unlike(const encoder_settings &s)
{
    encoder_settings r = s;
    for (const flag_entry &f : flag_table)
        if (f.field != &encoder_settings::flag14)
            r.*f.field = !(s.*f.field);
    r.select_monitor = s.select_monitor - 1;
    r.select_window = s.select_window - 1;
    r.select_region = s.select_region - 1;
    r.value2 = s.value2 - 1;
    r.whiteboard_timeout = s.whiteboard_timeout - 1;
    r.whiteboard_file = s.whiteboard_file + ".obsolete";
    return r;
}

void rect_push(mirn::netbuf &p, const mirn_abi::Rect &r)
{
    mirn_packet<int>::push(p, r.x);
    mirn_packet<int>::push(p, r.y);
    mirn_packet<int>::push(p, r.width);
    mirn_packet<int>::push(p, r.height);
}

void rect_pop(mirn::netbuf &p, mirn_abi::Rect &r)
{
    // After rect_push of 1, 2, 30, 40 the 40 comes off first and is the height.
    int v = 0;
    mirn_packet<int>::pop(p, v);
    r.height = v;
    mirn_packet<int>::pop(p, v);
    r.width = v;
    mirn_packet<int>::pop(p, v);
    r.y = v;
    mirn_packet<int>::pop(p, v);
    r.x = v;
}

std::string desktop_driver_type_to_string(uint32_t type)
{
    return type < 8 ? driver_names[type] : "";
}

uint32_t desktop_driver_type_from_string(const std::string &text)
{
    // A number wins over a name: "3" gives 3 and "9" gives 0. A negative number turns into a huge
    // unsigned one, fails the bound and gives 0 too.
    const int n = mirn::atoi(text);
    if (text == "0" || n != 0)
        return uint32_t(n) < 8 ? uint32_t(n) : 0;
    // Starts at 1 because "auto" and unknown text both end at the 0 below.
    for (uint32_t t = 1; t < 8; ++t)
        if (text == driver_names[t])
            return t;
    return 0;
}

} // namespace kvsc
