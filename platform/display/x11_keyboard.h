#pragma once
// The keyboard-layout services of the desktop driver over the X keyboard:
// the current layout's id, and translating a macOS virtual key with Carbon
// modifiers into the UTF-16 text it types (the Unicode key-layout
// translation's stand-in).
//
// Virtual keys are positions on an ANSI keyboard; each maps to a fixed XKB
// key name (0 is "AC01", the key right of Caps Lock), so under a German
// layout virtual key 6 (Z on US) types y. Modifiers: Shift selects the
// second level, Option the third (AltGr), both the fourth; Caps Lock
// capitalises letters; Control turns letters into control characters;
// Command changes nothing. Dead keys compose with the next key through a
// small compose table.
//
// A keyboard_layout is a snapshot of the mapping when it was read; it is
// immutable and may be shared between threads.
#include "x11_display.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform::display {

// The XKB key name of a virtual key, nullptr when the key has none.
const char *xkb_name_for_virtual_key(uint16_t vk);

// "us", "de", "fr(azerty)": the active group's layout (and variant) from the
// root's _XKB_RULES_NAMES; "" when the server publishes none.
std::string keyboard_layout_id(connection &x);

class keyboard_layout {
public:
    static constexpr int max_virtual_key = 128;
    // Carbon modifier state, shifted down by 8 bits.
    enum : uint32_t { command = 0x01, shift = 0x02, caps_lock = 0x04, option = 0x08, control = 0x10 };

    // Reads the current mapping; an empty layout (no keys) when the server
    // offers no keyboard description.
    static std::shared_ptr<const keyboard_layout> current(connection &x);

    const std::string &id() const { return m_id; }
    bool empty() const { return m_empty; }
    unsigned keycode(uint16_t vk) const { return vk < max_virtual_key ? m_keys[vk].keycode : 0; }

    // Translates one key-down. With `process_dead_keys` false a dead key
    // yields no text and leaves its keysym in dead_state. With it true, a
    // dead key arms dead_state (no text) and the next key composes with it.
    // Returns the number of UTF-16 units written (at most max_units).
    int translate(uint16_t vk, uint32_t modifiers, bool process_dead_keys, uint32_t &dead_state, char16_t *out,
                  int max_units) const;

private:
    struct key {
        unsigned keycode = 0;
        uint32_t syms[4] = {0, 0, 0, 0};
    };
    std::string m_id;
    bool m_empty = true;
    key m_keys[max_virtual_key];
};

// The dead keysym's spacing character combined with `base`, 0 when the
// table has no such pair. A space gives the accent itself.
uint32_t compose_dead_key(uint32_t dead_keysym, uint32_t base);

} // namespace platform::display
