#include "local_keyboard.h"

#include "key_map.h"

#include <mirn-rpt/core/exception.h>
#include <platform/display/x11_display.h>
#include <platform/display/x11_keyboard.h>

namespace kvsc::mac {

namespace {

constexpr uint64_t left_option_device = 0x20, right_option_device = 0x40;

// Event modifier flags to the layout modifier state in bits 16 to 23, the
// form keys::translate reads.
uint64_t layout_flags(uint64_t event_flags)
{
    unsigned combination = 0;
    for (unsigned row = 0; row < 5; ++row) {
        if (event_flags & modifier_key_table[row].event_flag)
            combination |= 1u << row;
    }
    return uint64_t(combination_state(combination)) << 16;
}

} // namespace

local_keyboard x11_local_keyboard(std::shared_ptr<platform::display::connection> x)
{
    local_keyboard k;
    k.translate = [x](uint16_t vk, uint64_t flags, uint32_t &dead_state, bool down, char16_t &out) {
        return keys::translate(*x, vk, layout_flags(flags), dead_state, down, out);
    };
    k.device_flags = [x]() -> uint64_t {
        // The held modifier keys; the Option row's key is the level-three
        // key (AltGr), the right Option, and the left Alt is the left one.
        uint64_t flags = 0;
        for (const auto &row : modifier_key_table) {
            const char *name = platform::display::xkb_name_for_virtual_key(row.virtual_key);
            const bool option = row.event_flag == 0x80000;
            if (row.device_bit && name && x->key_down(x->keycode_for_name(name)))
                flags |= option ? right_option_device : row.device_bit;
        }
        if (x->key_down(x->keycode_for_name("LALT")))
            flags |= left_option_device;
        return flags;
    };
    return k;
}

bool bind_x11_local_keyboard(const char *display)
{
    try {
        set_local_keyboard(x11_local_keyboard(std::make_shared<platform::display::connection>(display)));
        return true;
    } catch (const mirn::exception &) {
        return false;
    }
}

} // namespace kvsc::mac
