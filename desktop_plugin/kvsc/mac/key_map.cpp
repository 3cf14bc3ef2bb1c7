#include "key_map.h"

#include <platform/display/x11_keyboard.h>

#include <mirn-rpt/core/fmt_dbg.h>

#include <map>
#include <string>

namespace kvsc::mac {

const modifier_key modifier_key_table[5] = {
    {0x100000, 55, 0x100, 0x8}, {0x20000, 56, 0x200, 0x2}, {0x80000, 58, 0x800, 0x20},
    {0x40000, 59, 0x1000, 0x1}, {0x10000, 57, 0x400, 0},
};

namespace {

using unit_map = std::map<char16_t, std::map<uint64_t, uint16_t>>;
std::map<std::string, unit_map> g_layouts;

const mirn::fmt_dbg &key_map_log()
{
    static const mirn::fmt_dbg log("key_map");
    return log;
}

void scan(const platform::display::keyboard_layout &layout, unit_map &units)
{
    key_map_log().fmt_verbose("scanning keyboard %1%", layout.id());
    for (unsigned c = 0; c < 32; ++c) {
        const uint64_t flags = combination_flags(c);
        const uint32_t state = combination_state(c);
        int found = 0;
        for (int k = 0; k < 256; ++k) {
            uint32_t dead = 0;
            char16_t out[8];
            int n = layout.translate(uint16_t(k), state, false, dead, out, 8);
            if (n == 0 && dead != 0) {
                // The dead key's own character: the accent it puts before a space.
                n = layout.translate(49, state, true, dead, out, 8);
            }
            if (n == 0 || out[0] < 32 || out[0] == 127)
                continue;
            ++found;
            auto &by_flags = units[out[0]];
            // The lowest key code wins.
            by_flags.emplace(flags, uint16_t(k));
        }
        if (found)
            key_map_log().fmt_verbose("found %1% in modifiers %2%", found, flags);
    }
}

} // namespace

uint64_t combination_flags(unsigned combination)
{
    uint64_t flags = 0;
    for (unsigned row = 0; row < 5; ++row) {
        if (combination & (1u << row))
            flags |= modifier_key_table[row].event_flag;
    }
    return flags;
}

uint32_t combination_state(unsigned combination)
{
    uint32_t bits = 0;
    for (unsigned row = 0; row < 5; ++row) {
        if (combination & (1u << row))
            bits |= modifier_key_table[row].carbon_bit;
    }
    return (bits >> 8) & 0xff;
}

void key_map_forget_layouts() { g_layouts.clear(); }

uint16_t key_map(platform::display::connection &x, char16_t unit, uint64_t &flags)
{
    const std::string id = platform::display::keyboard_layout_id(x);
    unit_map &units = g_layouts[id];
    if (units.empty()) {
        auto layout = platform::display::keyboard_layout::current(x);
        if (!layout->empty())
            scan(*layout, units);
    }
    auto entry = units.find(unit);
    if (entry == units.end() || entry->second.empty()) {
        if (units.empty())
            g_layouts.erase(id);  // a layout without keys is tried again next time
        return 0xFFFF;
    }
    const auto &by_flags = entry->second;
    const uint64_t request = flags;
    if (auto it = by_flags.find(request); it != by_flags.end())
        return it->second;
    const uint64_t caps = 0x10000, shift = 0x20000;
    if ((request & caps) != 0) {
        if (auto it = by_flags.find(request | shift); it != by_flags.end()) {
            flags = request | shift;
            return it->second;
        }
    }
    if ((request & shift) != 0) {
        if (auto it = by_flags.find(request & ~shift); it != by_flags.end()) {
            flags = request & ~shift;
            return it->second;
        }
    }
    for (unsigned c = 0; c < 32; ++c) {
        if (auto it = by_flags.find(combination_flags(c)); it != by_flags.end()) {
            flags = it->first;
            return it->second;
        }
    }
    flags = by_flags.begin()->first;
    return by_flags.begin()->second;
}

namespace keys {

bool translate(platform::display::connection &x, uint16_t vk, uint64_t flags, uint32_t &dead_state, bool down,
               char16_t &out)
{
    static const mirn::fmt_dbg log("keys::translate");
    // A key release types nothing and leaves a pending dead key armed.
    if (!down)
        return false;
    auto layout = platform::display::keyboard_layout::current(x);
    if (layout->empty()) {
        log.fmt_verbose("keys::translate no layout");
        return false;
    }
    char16_t units[4];
    // The caller's flags carry the layout modifier state in bits 16 to 23.
    const int n = layout->translate(vk, uint32_t((flags >> 16) & 0xff), true, dead_state, units, 4);
    if (n > 0)
        out = units[0];
    // Keystrokes stay out of the log: only whether the key produced text.
    log.fmt_verbose("keys::translate layout, down, %1%", n > 0 ? "mapped" : "not mapped");
    return n != 0;
}

} // namespace keys

} // namespace kvsc::mac
