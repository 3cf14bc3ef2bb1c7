#pragma once
// Characters and keys under the active keyboard layout.
//
// key_map finds the virtual key and modifiers that type a UTF-16 unit (for
// character events from the viewer); its cache of scanned layouts is
// process-wide, keyed by layout id, never invalidated, and used only from
// the main queue's thread. keys::translate finds the text a virtual key
// types (for the viewer's input), with a dead-key state kept by the caller.
// Neither logs a key, a code or a character.
#include <cstdint>

namespace platform::display {
class connection;
}

namespace kvsc::mac {

struct modifier_key {
    uint64_t event_flag;
    uint16_t virtual_key;
    uint32_t carbon_bit;
    uint32_t device_bit;
};
// Command, Shift, Option, Control, Caps Lock, in this order.
extern const modifier_key modifier_key_table[5];

// The event flags of a combination (bits select rows of the table) and its
// layout modifier state.
uint64_t combination_flags(unsigned combination);
uint32_t combination_state(unsigned combination);

// 0xFFFF when the layout has no key for the unit; else the key, with
// `flags` changed to the modifiers to hold.
uint16_t key_map(platform::display::connection &x, char16_t unit, uint64_t &flags);
// Drops the scanned layouts (tests only).
void key_map_forget_layouts();

namespace keys {
bool translate(platform::display::connection &x, uint16_t vk, uint64_t flags, uint32_t &dead_state, bool down,
               char16_t &out);
}

} // namespace kvsc::mac
