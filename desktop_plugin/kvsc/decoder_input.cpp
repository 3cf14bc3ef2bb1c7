#include "decoder_input.h"

#include "decoder.h"
#include "protocol_log.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/timebase.h>

#include <algorithm>
#include <iterator>

namespace kvsc {

namespace {

struct key_entry {
    int32_t qt_key;
    uint32_t keysym;
};
// Sorted by Qt key. Control and Meta are crossed: on the Mac the Command
// key arrives as Control.
const key_entry key_table[] = {
    {0x20, 0x20},         {0x2A, 0xFFAA},       {0x2B, 0xFFAB},       {0x2C, 0x2C},         {0x2D, 0xFFAD},
    {0x2E, 0x2E},         {0x2F, 0xFFAF},       {0x3D, 0xFFBD},       {0x01000000, 0xFF1B}, {0x01000001, 0xFF09},
    {0x01000002, 0xFE20}, {0x01000003, 0xFF08}, {0x01000004, 0xFF0D}, {0x01000005, 0xFF8D}, {0x01000006, 0xFF63},
    {0x01000007, 0xFFFF}, {0x01000008, 0xFF13}, {0x01000009, 0xFF61}, {0x0100000A, 0x1007FF00},
    {0x0100000B, 0xFF9D}, {0x01000010, 0xFF50}, {0x01000011, 0xFF57}, {0x01000012, 0xFF51}, {0x01000013, 0xFF52},
    {0x01000014, 0xFF53}, {0x01000015, 0xFF54}, {0x01000016, 0xFF55}, {0x01000017, 0xFF56}, {0x01000020, 0xFFE1},
    {0x01000021, 0xFFE7}, {0x01000022, 0xFFE3}, {0x01000023, 0xFFE9}, {0x01000024, 0xFFE5}, {0x01000025, 0xFF7F},
    {0x01000026, 0xFF14}, {0x01000030, 0xFFBE}, {0x01000031, 0xFFBF}, {0x01000032, 0xFFC0}, {0x01000033, 0xFFC1},
    {0x01000034, 0xFFC2}, {0x01000035, 0xFFC3}, {0x01000036, 0xFFC4}, {0x01000037, 0xFFC5}, {0x01000038, 0xFFC6},
    {0x01000039, 0xFFC7}, {0x0100003A, 0xFFC8}, {0x0100003B, 0xFFC9}, {0x01000053, 0xFFEB}, {0x01000054, 0xFFEC},
    {0x01000055, 0xFF67}, {0x01000056, 0xFFED}, {0x01000057, 0xFFEE}, {0x01000058, 0xFF6A}, {0x01001103, 0xFFEA},
};
static_assert(std::size(key_table) == 54);

struct modifier_entry {
    int32_t qt_key;
    uint32_t flag;
};
const modifier_entry modifier_table[] = {
    {qt::key_shift, qt::shift_modifier}, {qt::key_control, qt::control_modifier}, {qt::key_alt, qt::alt_modifier},
    {qt::key_meta, qt::meta_modifier},   {qt::key_altgr, 0x0C000000},
};
// The modifiers kept in step with the keys, in this order.
const int32_t synced_modifiers[] = {qt::key_shift, qt::key_control, qt::key_alt, qt::key_meta};

constexpr uint32_t alt_l = 0xFFE9, alt_r = 0xFFEA, control_l = 0xFFE3, delete_key = 0xFFFF, super_l = 0xFFEB;

std::mutex g_keyboard_mutex;
local_keyboard g_keyboard;
bool g_dead_pending = false;
uint32_t g_dead_state = 0;

const mirn::fmt_dbg &qt_log()
{
    static const mirn::fmt_dbg l("input_proxy_qt");
    return l;
}
const mirn::fmt_dbg &impl_log()
{
    static const mirn::fmt_dbg l("input_proxy_impl");
    return l;
}
const mirn::fmt_dbg &mouse_log()
{
    static const mirn::fmt_dbg l("mouse_qt");
    return l;
}
bool kbd_debug() { return protocol_log_on(log_bit::decoder_in_kbd); }

std::string modifier_names(uint32_t modifiers)
{
    static const std::pair<uint32_t, const char *> names[] = {
        {qt::shift_modifier, "Shift"}, {qt::control_modifier, "Ctrl"},    {qt::alt_modifier, "Alt"},
        {qt::meta_modifier, "Meta"},   {qt::keypad_modifier, "keypad"}, {qt::mode_switch_modifier, "X11 Mode_switch"},
    };
    std::string out;
    for (const auto &[bit, name] : names)
        if (modifiers & bit)
            out += (out.empty() ? "" : "|") + std::string(name);
    return out.empty() ? "No modifier" : out;
}

} // namespace

uint32_t qt_key_keysym(int32_t qt_key)
{
    const auto *end = std::end(key_table);
    const auto *it =
        std::lower_bound(std::begin(key_table), end, qt_key, [](const key_entry &e, int32_t k) { return e.qt_key < k; });
    return (it != end && it->qt_key == qt_key) ? it->keysym : uint32_t(qt_key);
}

uint32_t qt_modifier_flag(int32_t qt_key)
{
    for (const auto &m : modifier_table)
        if (m.qt_key == qt_key)
            return m.flag;
    return 0;
}

int32_t qt_modifier_key(uint32_t flag)
{
    for (const auto &m : modifier_table)
        if (m.flag == flag)
            return m.qt_key;
    return 0;
}

uint32_t character_keysym(uint32_t character)
{
    switch (character) {
    case 0x09:
        return 0xFF09;
    case 0x0D:
        return 0xFF0D;
    case 0x20:
        return 0x20;
    case 0x08:
        return 0xFF08;
    case 0x7F:
        return 0xFFFF;
    default:
        return 0;
    }
}

void set_local_keyboard(local_keyboard keyboard)
{
    std::lock_guard<std::mutex> l(g_keyboard_mutex);
    g_keyboard = std::move(keyboard);
    g_dead_pending = false;
    g_dead_state = 0;
}

mirn::refc_obj<decoder_input_proxy> decoder_input_proxy::create(mirn::refc_obj<decoder> target)
{
    return mirn::refc_obj<decoder_input_proxy>(new decoder_input_proxy(std::move(target)));
}

decoder_input_proxy::~decoder_input_proxy() = default;

void decoder_input_proxy::add_ref() { add_reference(); }

void decoder_input_proxy::release()
{
    if (drop_reference() == 0)
        mirn::refc_obj_default_destroy::destroy(this);
}

mirn::refc_obj<decoder> decoder_input_proxy::target()
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_decoder;
}

void decoder_input_proxy::pointer(const mirn_abi::Point &position, uint32_t mask)
{
    if (auto d = target())
        d->pointer_event(position, mask);
}

void decoder_input_proxy::key(uint32_t key, uint32_t value)
{
    if (auto d = target())
        d->key_event(value >> 1, (value & 1) != 0, key);
}

void decoder_input_proxy::set_active(bool active)
{
    if (!active)
        set_focus(false);
    if (auto d = target())
        d->set_active(active);
}

void decoder_input_proxy::set_focus(bool focused)
{
    if (!focused)
        release_all();
    if (auto d = target())
        d->set_focus(focused);
}

void decoder_input_proxy::detach()
{
    set_active(false);
    mirn::refc_obj<decoder> dropped;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        std::swap(dropped, m_decoder);
    }
}

void decoder_input_proxy::send_key(uint32_t method, bool down, uint32_t key_code)
{
    if (kbd_debug())
        mirn::fmt_dbg("key_raw_").fmt_verbose("meth=%1% down=%2%", method, down ? 1 : 0);
    {
        std::lock_guard<std::mutex> l(m_mutex);
        if (m_recording_on) {
            m_recording.push_back(method);
            m_recording.push_back(down ? 1 : 0);
            m_recording.push_back(key_code);
        }
    }
    key(key_code, method * 2 + (down ? 1 : 0));
}

void decoder_input_proxy::release_all()
{
    std::map<int32_t, uint32_t> keys;
    keys.swap(m_pressed_keys);
    m_unicode_keys.clear();
    for (const auto &[qt_key, keysym] : keys)
        send_key(0, false, keysym);
    std::map<uint32_t, bool> modifiers;
    modifiers.swap(m_pressed_modifiers);
    for (const auto &[keysym, pressed] : modifiers) {
        if (!pressed)
            continue;
        send_key(0, false, keysym);
        if (keysym == alt_l && m_right_option) {
            send_key(0, false, alt_r);
            m_right_option = false;
        }
    }
}

void decoder_input_proxy::sync_modifiers(uint32_t modifiers, bool press)
{
    for (int32_t qt_key : synced_modifiers) {
        const uint32_t flag = qt_modifier_flag(qt_key), keysym = qt_key_keysym(qt_key);
        const bool held = (modifiers & flag) != 0;
        auto it = m_pressed_modifiers.find(keysym);
        const bool pressed = it != m_pressed_modifiers.end() && it->second;
        if (press && held && !pressed) {
            m_pressed_modifiers[keysym] = true;
            send_key(0, true, keysym);
            if (keysym == alt_l && m_right_option)
                send_key(0, true, alt_r);
        } else if (!press && pressed && !held) {
            m_pressed_modifiers.erase(keysym);
            send_key(0, false, keysym);
            if (keysym == alt_l && m_right_option) {
                send_key(0, false, alt_r);
                m_right_option = false;
            }
        }
    }
}

void decoder_input_proxy::key_short(int32_t type, int32_t qt_key, uint32_t modifiers, uint32_t text)
{
    key_event(type, qt_key, modifiers, text, uint64_t(-1), -1);
}

void decoder_input_proxy::key_event(int32_t type, int32_t qt_key, uint32_t modifiers, uint32_t text,
                                    uint64_t native_flags, int32_t native_key)
{
    if (type >= qt::ctrl_alt_del && type <= qt::win_run) {
        special(type);
        return;
    }
    if (type != qt::key_press && type != qt::key_release) {
        qt_log().fmt_verbose("unknown type %1%", type);
        return;
    }
    const bool press = type == qt::key_press;
    {
        std::lock_guard<std::mutex> l(g_keyboard_mutex);
        const bool plain_modifier = qt_key == qt::key_shift || qt_key == qt::key_meta || qt_key == qt::key_alt;
        if (qt_key == qt::key_unknown || (g_dead_pending && !plain_modifier)) {
            char16_t composed = 0;
            if (g_keyboard.translate &&
                !g_keyboard.translate(uint16_t(native_key), native_flags, g_dead_state, press, composed))
                composed = 0;
            text = composed;
            if (press && composed == 0) {
                if (kbd_debug())
                    qt_log().fmt_verbose("eated dead key");
                g_dead_pending = true;
                return;
            }
            if (press)
                g_dead_pending = false;
        }
    }
    uint32_t keysym = qt_key_keysym(qt_key);
    const uint32_t mapped = character_keysym(text);
    if (kbd_debug()) {
        if (mapped)
            mirn::fmt_dbg("map").fmt_verbose("control character mapped");
        qt_log().fmt_verbose("push down=%1% modifiers=%2%", press ? 1 : 0, modifier_names(modifiers));
    }
    if (qt_modifier_flag(qt_key)) {
        if (kbd_debug())
            qt_log().fmt_verbose("modifier key");
        if (qt_key == qt::key_alt && press && !(m_encoder_flags & 1)) {
            uint64_t flags = 0;
            {
                std::lock_guard<std::mutex> l(g_keyboard_mutex);
                if (g_keyboard.device_flags)
                    flags = g_keyboard.device_flags();
            }
            if (flags & 0x40)
                m_right_option = true;
        }
        sync_modifiers(modifiers, press);
        return;
    }
    if (press && text == 0x09 && qt_key == 0 && keysym == 0) {
        if (kbd_debug())
            qt_log().fmt_verbose("ignore");
        return;
    }
    uint32_t key_code = mapped;
    if (text < 32 || text == 127 || (text >= 128 && text <= 159))
        text = 0;
    auto d = target();
    const bool unicode = d && d->unicode_typing_enabled();
    if (text != 0 && !unicode)
        key_code = keysym;
    if (qt_key == 0 && key_code != 0)
        keysym = key_code;
    if (press) {
        sync_modifiers(modifiers, true);
        if (keysym == 0)
            return;
        if (key_code != keysym && text != 0) {
            send_key(1, true, text);
            m_unicode_keys.insert(qt_key);
        } else {
            uint32_t sent = keysym;
            if (sent >= 'A' && sent <= 'Z' && !(modifiers & qt::shift_modifier))
                sent += 32;
            send_key(0, true, sent);
            m_pressed_keys[qt_key] = sent;
        }
        return;
    }
    if (keysym != 0) {
        if (m_unicode_keys.count(qt_key) == 0) {
            auto it = m_pressed_keys.find(qt_key);
            if (it != m_pressed_keys.end()) {
                send_key(0, false, it->second);
                m_pressed_keys.erase(it);
            }
        }
        m_unicode_keys.erase(qt_key);
    }
    sync_modifiers(modifiers, false);
}

void decoder_input_proxy::mouse_event(int32_t type, const mirn_abi::Point &position, int32_t value)
{
    switch (type) {
    case qt::button_state_mode:
        m_button_state_mode = true;
        return;
    case qt::annotation_off:
        m_extra = 0;
        return;
    case qt::annotation_draw:
        m_extra = 32;
        return;
    case qt::annotation_point:
        m_extra = 160;
        return;
    case qt::annotation_clear:
        pointer(m_last, uint32_t(m_buttons | 64));
        return;
    default:
        break;
    }
    const uint32_t before = m_buttons;
    auto bit_of = [](int32_t qt_button) -> uint32_t {
        return qt_button == 1 ? 1 : qt_button == 4 ? 2 : qt_button == 2 ? 4 : 0;
    };
    switch (type) {
    case qt::button_press:
    case qt::double_click:
        m_buttons |= bit_of(value & 1) | bit_of(value & 2) | bit_of(value & 4);
        break;
    case qt::button_release:
        if (m_button_state_mode) {
            for (int32_t b : {1, 2, 4})
                if (!(value & b))
                    m_buttons &= ~bit_of(b);
        } else {
            m_buttons &= ~(bit_of(value & 1) | bit_of(value & 2) | bit_of(value & 4));
        }
        break;
    case qt::mouse_move:
    case qt::wheel:
        break;
    default:
        mouse_log().fmt_verbose("unknown type %1%", type);
        return;
    }
    if (type != qt::wheel)
        m_last = position;
    if (m_buttons != before && protocol_log_on(log_bit::decoder_in_mouse))
        mouse_log().fmt_verbose("mask %1%", m_buttons);
    const uint32_t extra = uint32_t(m_extra);
    if (type != qt::wheel) {
        pointer(m_last, m_buttons | extra);
        return;
    }
    if (value == 0)
        return;
    // One click per 15 degrees (the delta is in eighths of a degree), at
    // least one for any movement.
    const int64_t magnitude = value < 0 ? -int64_t(value) : int64_t(value);
    const int64_t clicks = ((magnitude + 7) / 8 + 14) / 15;
    const uint32_t button = value > 0 ? 8 : 16;
    for (int64_t i = 0; i < clicks; ++i) {
        pointer(m_last, m_buttons | button | extra);
        pointer(m_last, m_buttons | extra);
    }
}

void decoder_input_proxy::send_sequence(const std::vector<std::pair<uint32_t, bool>> &keys)
{
    for (const auto &[keysym, down] : keys)
        send_key(0, down, keysym);
}

void decoder_input_proxy::special(int32_t code)
{
    switch (code) {
    case qt::ctrl_alt_del:
        release_all();
        impl_log().fmt_verbose("sending CAD seq");
        send_sequence({{control_l, true},
                       {alt_l, true},
                       {delete_key, true},
                       {delete_key, false},
                       {alt_l, false},
                       {control_l, false}});
        return;
    case qt::win_lock:
    case qt::win_run: {
        release_all();
        const uint32_t letter = code == qt::win_lock ? 0x6C : 0x72;
        impl_log().fmt_verbose(code == qt::win_lock ? "sending WIN lock seq" : "sending WIN R seq");
        send_sequence({{super_l, true}, {letter, true}, {letter, false}, {super_l, false}});
        return;
    }
    case qt::record_start: {
        release_all();
        impl_log().fmt_verbose("seq recording start");
        std::lock_guard<std::mutex> l(m_mutex);
        m_recording.assign(1, uint32_t(mirn::absolute_time_t()));
        m_recording_on = true;
        return;
    }
    case qt::record_stop: {
        release_all();
        impl_log().fmt_verbose("seq recording stop");
        std::vector<uint32_t> recorded;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            recorded.swap(m_recording);
            m_recording_on = false;
        }
        // Only the count and each triple's method and direction: the keys
        // are what was typed.
        const size_t triples = recorded.empty() ? 0 : (recorded.size() - 1) / 3;
        if (triples == 0)
            return;
        impl_log().fmt_verbose("recorded: [%1%]", triples);
        for (size_t i = 0; i < triples; ++i)
            impl_log().fmt_verbose("method:%1% down:%2%", recorded[1 + i * 3], recorded[2 + i * 3]);
        return;
    }
    case qt::unpress:
        impl_log().fmt_verbose("unpress");
        release_all();
        return;
    default:
        impl_log().fmt_verbose("unknown combo");
        return;
    }
}

} // namespace kvsc
