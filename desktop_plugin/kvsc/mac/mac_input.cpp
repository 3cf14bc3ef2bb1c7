#include "mac_input.h"

#include "key_map.h"

#include <platform/display/x11_display.h>
#include <platform/display/x11_keyboard.h>

#include <mirn-rpt/core/fmt_dbg.h>

#include <array>
#include <cstdio>
#include <thread>

namespace kvsc::mac {
namespace {

constexpr uint64_t flag_caps = 0x10000, flag_shift = 0x20000, flag_control = 0x40000, flag_option = 0x80000,
                   flag_command = 0x100000, flag_fn = 0x800000;

const std::array<uint16_t, 65536> &table()
{
    static const std::array<uint16_t, 65536> t = [] {
        std::array<uint16_t, 65536> m;
        m.fill(0xFFFF);
        auto both = [&](const char *chars, uint16_t code) {
            for (const char *c = chars; *c; ++c)
                m[static_cast<unsigned char>(*c)] = code;
        };
        both("aA", 0), both("sS", 1), both("dD", 2), both("fF", 3), both("hH", 4), both("gG", 5), both("zZ", 6);
        both("xX", 7), both("cC", 8), both("vV", 9), both("bB", 11), both("qQ", 12), both("wW", 13);
        both("eE", 14), both("rR", 15), both("yY", 16), both("tT", 17), both("1!", 18), both("2@", 19);
        both("3#", 20), both("4$", 21), both("6^", 22), both("5%", 23), both("=+", 24), both("9(", 25);
        both("7&", 26), both("-_", 27), both("8*", 28), both("0)", 29), both("]}", 30), both("oO", 31);
        both("uU", 32), both("[{", 33), both("iI", 34), both("pP", 35), both("lL", 37), both("jJ", 38);
        both("'\"", 39), both("kK", 40), both(";:", 41), both("\\|", 42), both(",<", 43), both("/?", 44);
        both("nN", 45), both("mM", 46), both(".>", 47), both(" ", 49), both("`~", 50);
        m[0x19] = 48;
        const std::pair<uint16_t, uint16_t> special[] = {
            {0xff0d, 36}, {0xffff, 117}, {0xff09, 48},  {0xff1b, 53},  {0xff7f, 71},  {0xff14, 107},
            {0xff13, 113}, {0xff08, 51}, {0xff63, 114}, {0xff52, 126}, {0xff54, 125}, {0xff51, 123},
            {0xff53, 124}, {0xff55, 116}, {0xff56, 121}, {0xff50, 115}, {0xff57, 119}, {0xff8d, 76},
            {0xffae, 65},  {0xffab, 69},  {0xffad, 78},  {0xffaa, 67},  {0xffaf, 75},  {0xffb8, 91},
            {0xffb9, 92},
        };
        for (const auto &[sym, code] : special)
            m[sym] = code;
        for (uint16_t i = 0; i < 8; ++i)
            m[0xffb0 + i] = uint16_t(82 + i);
        const uint16_t f_keys[12] = {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111};
        for (uint16_t i = 0; i < 12; ++i)
            m[0xffbe + i] = f_keys[i];
        return m;
    }();
    return t;
}

const mirn::fmt_dbg &keyboard_log()
{
    static const mirn::fmt_dbg log("mac_keyboard");
    return log;
}

} // namespace

uint16_t keysym_to_virtual_key(uint32_t keysym) { return table()[keysym & 0xFFFF]; }

mac_input::mac_input()
{
    table();
    static const mirn::fmt_dbg log("mac_input");
    log.fmt_verbose("using sessino tap");
}

mac_input::~mac_input() = default;

platform::display::connection &mac_input::x()
{
    if (!m_x) {
        auto c = std::make_unique<platform::display::connection>();
        c->watch_keyboard();
        m_x = std::move(c);
    }
    return *m_x;
}

void mac_input::mac_keyboard(bool pressed, uint32_t method, uint32_t key)
{
    keyboard_log().fmt_verbose("received keyboard event type:%1% pressed:%2%", method, pressed ? "down" : "up");
    // The local Caps Lock is kept; the viewer's is ignored.
    modifier_state = (modifier_state & ~flag_caps) | (x().caps_lock() ? flag_caps : 0);
    if (method == 0) {
        uint64_t bit = 0;
        switch (key) {
        case 0xFFE1: case 0xFFE2: bit = flag_shift; break;
        case 0xFFE3: case 0xFFE4: bit = flag_control; break;
        case 0xFFE7: case 0xFFE8: case 0xFFEB: case 0xFFEC: bit = flag_command; break;
        case 0xFFE9: case 0xFFEA: bit = flag_option; break;
        case 0xFFED: case 0xFFEE: bit = flag_fn; break;
        case 0xFFE5: case 0xFFE6:
            keyboard_log().fmt_verbose("skipping caps lock");
            return;
        default: break;
        }
        if (bit) {
            send_key_modifiers(pressed ? (modifier_state | bit) : (modifier_state & ~bit));
            return;
        }
        const uint16_t v = keysym_to_virtual_key(key);
        if (v == 0xFFFF) {
            keyboard_log().fmt_verbose("no mapping for key");
            return;
        }
        inject(v, pressed, modifier_state);
        return;
    }
    if (method != 1)
        return;
    if (key > 0x10FFFF || (key >= 0xD800 && key < 0xE000)) {
        keyboard_log().fmt_verbose("utf16 not found");
        return;
    }
    const char16_t unit = key < 0x10000 ? char16_t(key) : char16_t(0xD800 + ((key - 0x10000) >> 10));
    const uint64_t cur = modifier_state;
    uint64_t mods = cur;
    const uint16_t v = key_map(x(), unit, mods);
    if (v == 0xFFFF) {
        keyboard_log().fmt_verbose("unicode not found");
        return;
    }
    if (mods != cur)
        send_key_modifiers(mods);
    inject(v, true, modifier_state);
    inject(v, false, modifier_state);
    if (mods != cur)
        send_key_modifiers(cur);
}

void mac_input::send_key_modifiers(uint64_t flags)
{
    static const mirn::fmt_dbg log("send_key_modifiers");
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(flags));
    log.fmt_verbose("new modifiers: %1%", std::string(hex));
    bool injected = false;
    for (const modifier_key &row : modifier_key_table) {
        const bool want = (flags & row.event_flag) != 0;
        const bool have = (modifier_state & row.event_flag) != 0;
        if (want == have)
            continue;
        modifier_state = want ? (modifier_state | row.event_flag) : (modifier_state & ~row.event_flag);
        inject(row.virtual_key, want, modifier_state);
        injected = true;
    }
    if (injected) {
        settle();
        std::this_thread::sleep_for(modifier_pause);
    }
    modifier_state = flags;
}

void mac_input::inject(uint16_t vk, bool down, uint64_t)
{
    static const mirn::fmt_dbg log("inject");
    platform::display::connection &c = x();
    // Read before the layout, so a change during the read is seen next time.
    const uint64_t changes = c.keyboard_changes();
    if (!m_layout || changes != m_layout_changes) {
        m_layout = platform::display::keyboard_layout::current(c);
        m_layout_changes = changes;
    }
    const unsigned keycode = m_layout->keycode(vk);
    log.fmt_verbose("key down:%1% %2%", down ? 1 : 0, keycode ? "mapped" : "not mapped");
    if (keycode) {
        c.fake_key(keycode, down);
        m_unsettled = true;
    }
}

void mac_input::settle()
{
    if (!m_x)
        return;
    m_x->sync();
    m_unsettled = false;
}

} // namespace kvsc::mac
