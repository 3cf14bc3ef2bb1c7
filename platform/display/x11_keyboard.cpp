#include "x11_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xkbcommon/xkbcommon.h>

#include <cstring>
#include <vector>

namespace platform::display {

namespace {

struct vk_name {
    uint16_t vk;
    const char *name;
};

// ANSI positions of the macOS virtual keys. Option is the right Alt key so
// that it reaches the third level (AltGr) of layouts that have one.
constexpr vk_name vk_names[] = {
    {0, "AC01"},  {1, "AC02"},  {2, "AC03"},  {3, "AC04"},  {4, "AC06"},  {5, "AC05"},  {6, "AB01"},
    {7, "AB02"},  {8, "AB03"},  {9, "AB04"},  {10, "LSGT"}, {11, "AB05"}, {12, "AD01"}, {13, "AD02"},
    {14, "AD03"}, {15, "AD04"}, {16, "AD06"}, {17, "AD05"}, {18, "AE01"}, {19, "AE02"}, {20, "AE03"},
    {21, "AE04"}, {22, "AE06"}, {23, "AE05"}, {24, "AE12"}, {25, "AE09"}, {26, "AE07"}, {27, "AE11"},
    {28, "AE08"}, {29, "AE10"}, {30, "AD12"}, {31, "AD09"}, {32, "AD07"}, {33, "AD11"}, {34, "AD08"},
    {35, "AD10"}, {36, "RTRN"}, {37, "AC09"}, {38, "AC07"}, {39, "AC11"}, {40, "AC08"}, {41, "AC10"},
    {42, "BKSL"}, {43, "AB08"}, {44, "AB10"}, {45, "AB06"}, {46, "AB07"}, {47, "AB09"}, {48, "TAB"},
    {49, "SPCE"}, {50, "TLDE"}, {51, "BKSP"}, {53, "ESC"},  {55, "LWIN"}, {56, "LFSH"}, {57, "CAPS"},
    {58, "RALT"}, {59, "LCTL"}, {65, "KPDL"}, {67, "KPMU"}, {69, "KPAD"}, {71, "NMLK"}, {75, "KPDV"},
    {76, "KPEN"}, {78, "KPSU"}, {82, "KP0"},  {83, "KP1"},  {84, "KP2"},  {85, "KP3"},  {86, "KP4"},
    {87, "KP5"},  {88, "KP6"},  {89, "KP7"},  {91, "KP8"},  {92, "KP9"},  {96, "FK05"}, {97, "FK06"},
    {98, "FK07"}, {99, "FK03"}, {100, "FK08"}, {101, "FK09"}, {103, "FK11"}, {107, "SCLK"}, {109, "FK10"},
    {111, "FK12"}, {113, "PAUS"}, {114, "INS"}, {115, "HOME"}, {116, "PGUP"}, {117, "DELE"}, {118, "FK04"},
    {119, "END"}, {120, "FK02"}, {121, "PGDN"}, {122, "FK01"}, {123, "LEFT"}, {124, "RGHT"}, {125, "DOWN"},
    {126, "UP"},
};

struct compose_row {
    uint32_t dead;     // keysym
    uint32_t spacing;  // the accent alone
    const char16_t *bases;
    const char16_t *composed;
};

// Enough for the accents of the Latin layouts.
const compose_row compose_rows[] = {
    {0xfe50, u'`', u"aeiouAEIOU", u"àèìòùÀÈÌÒÙ"},
    {0xfe51, u'\u00b4', u"aeiouyAEIOUY", u"áéíóúýÁÉÍÓÚÝ"},
    {0xfe52, u'^', u"aeiouAEIOU", u"âêîôûÂÊÎÔÛ"},
    {0xfe53, u'~', u"anoANO", u"ãñõÃÑÕ"},
    {0xfe57, u'\u00a8', u"aeiouyAEIOU", u"äëïöüÿÄËÏÖÜ"},
    {0xfe5a, u'\u02c7', u"csznCSZN", u"čšžňČŠŽŇ"},
    {0xfe58, u'\u02da', u"aA", u"åÅ"},
};

bool is_dead(uint32_t keysym) { return keysym >= 0xfe50 && keysym <= 0xfe6f; }

int put_utf16(uint32_t cp, char16_t *out, int max_units)
{
    if (cp == 0 || max_units <= 0)
        return 0;
    if (cp < 0x10000) {
        out[0] = char16_t(cp);
        return 1;
    }
    if (max_units < 2)
        return 0;
    cp -= 0x10000;
    out[0] = char16_t(0xd800 + (cp >> 10));
    out[1] = char16_t(0xdc00 + (cp & 0x3ff));
    return 2;
}

} // namespace

const char *xkb_name_for_virtual_key(uint16_t vk)
{
    for (const vk_name &row : vk_names) {
        if (row.vk == vk)
            return row.name;
    }
    return nullptr;
}

std::string keyboard_layout_id(connection &x)
{
    const std::string names = x.root_property("_XKB_RULES_NAMES");
    std::vector<std::string> parts(1);
    for (char c : names) {
        if (c == '\0')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    parts.resize(5);
    // The first group's layout; later groups follow after commas.
    std::string layout = parts[2].substr(0, parts[2].find(','));
    const std::string variant = parts[3].substr(0, parts[3].find(','));
    if (!variant.empty())
        layout += "(" + variant + ")";
    return layout;
}

uint32_t compose_dead_key(uint32_t dead_keysym, uint32_t base)
{
    for (const compose_row &row : compose_rows) {
        if (row.dead != dead_keysym)
            continue;
        if (base == u' ')
            return row.spacing;
        for (size_t i = 0; row.bases[i]; ++i) {
            if (row.bases[i] == base)
                return row.composed[i];
        }
        return 0;
    }
    return 0;
}

std::shared_ptr<const keyboard_layout> keyboard_layout::current(connection &x)
{
    auto layout = std::make_shared<keyboard_layout>();
    layout->m_id = keyboard_layout_id(x);
    const std::vector<connection::key_entry> keys = x.keys();
    for (int vk = 0; vk < max_virtual_key; ++vk) {
        const char *name = xkb_name_for_virtual_key(uint16_t(vk));
        if (!name)
            continue;
        for (const connection::key_entry &entry : keys) {
            if (entry.name == name) {
                key &k = layout->m_keys[vk];
                k.keycode = entry.keycode;
                std::memcpy(k.syms, entry.syms, sizeof k.syms);
                layout->m_empty = false;
                break;
            }
        }
    }
    return layout;
}


int keyboard_layout::translate(uint16_t vk, uint32_t modifiers, bool process_dead_keys, uint32_t &dead_state,
                               char16_t *out, int max_units) const
{
    if (vk >= max_virtual_key || !m_keys[vk].keycode)
        return 0;
    const key &k = m_keys[vk];
    int level = ((modifiers & shift) ? 1 : 0) + ((modifiers & option) ? 2 : 0);
    uint32_t sym = k.syms[level];
    // A layout without a third level types the key's lower levels, as X does.
    if (!sym && level >= 2)
        sym = k.syms[level - 2];
    if (!sym && (level & 1))
        sym = k.syms[level - 1];
    if (!sym)
        return 0;
    if ((modifiers & caps_lock) && !(level & 1)) {
        // Caps Lock capitalises letters only.
        KeySym lower = 0, upper = 0;
        XConvertCase(sym, &lower, &upper);
        if (lower != upper)
            sym = uint32_t(upper);
    }
    if (is_dead(sym)) {
        if (!process_dead_keys || dead_state == 0) {
            dead_state = sym;
            return 0;
        }
    }
    uint32_t cp = xkb_keysym_to_utf32(sym);
    if ((modifiers & control) && ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z')))
        cp &= 0x1f;
    if (process_dead_keys && dead_state != 0) {
        const uint32_t dead = dead_state;
        dead_state = 0;
        if (const uint32_t composed = compose_dead_key(dead, cp))
            return put_utf16(composed, out, max_units);
        // No composition: the accent, then the key's own character.
        const int n = put_utf16(compose_dead_key(dead, u' '), out, max_units);
        return n + put_utf16(cp, out + n, max_units - n);
    }
    return put_utf16(cp, out, max_units);
}

} // namespace platform::display
