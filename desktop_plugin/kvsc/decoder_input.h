#pragma once
// The viewer's input proxy: the host window's keyboard and mouse events, in
// Qt's numbers, become the decoder's key and pointer events. Qt keys become
// keysyms or Unicode characters, modifiers are pressed and released around
// keys, dead keys are composed with the local layout, the annotation tools
// get their pointer bits, and a few special codes send whole sequences.
//
// Threads: events come from the host's window thread and are forwarded to
// the decoder, which posts them. The key and modifier maps are used only
// from that thread; a mutex guards the recording and the decoder reference.
// What the proxy logs never carries a key: method, direction and counts.
#include <mirn-rpt/core/abi_frame.h>
#include <mirn-rpt/core/refc.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace kvsc {

class decoder;

namespace qt {
inline constexpr uint32_t shift_modifier = 0x02000000, control_modifier = 0x04000000, alt_modifier = 0x08000000,
                          meta_modifier = 0x10000000, keypad_modifier = 0x20000000, mode_switch_modifier = 0x40000000;
inline constexpr int32_t key_shift = 0x01000020, key_control = 0x01000021, key_meta = 0x01000022,
                         key_alt = 0x01000023, key_altgr = 0x01001103, key_unknown = 0x01FFFFFF;
inline constexpr int32_t button_press = 2, button_release = 3, double_click = 4, mouse_move = 5, key_press = 6,
                         key_release = 7, wheel = 31;
// The viewer's own event types.
inline constexpr int32_t button_state_mode = 1200, annotation_off = 1201, annotation_draw = 1202,
                         annotation_clear = 1203, annotation_point = 1204;
inline constexpr int32_t ctrl_alt_del = 1300, win_lock = 1301, win_run = 1302, record_start = 1305,
                         record_stop = 1306, unpress = 1307;
} // namespace qt

// The keysym of a Qt key; a key outside the table is its own code.
uint32_t qt_key_keysym(int32_t qt_key);
// The modifier flag a Qt key carries, 0 when it is no modifier key.
uint32_t qt_modifier_flag(int32_t qt_key);
// The Qt key that carries a modifier flag, 0 when none.
int32_t qt_modifier_key(uint32_t flag);
// The keysym of a control character, 0 when none.
uint32_t character_keysym(uint32_t character);

// The local keyboard the dead keys are composed with, set by the platform
// layer: the text a native key types (dead-key state kept between calls),
// and the local event source's device flags (0x40: right Option down).
struct local_keyboard {
    std::function<bool(uint16_t native_key, uint64_t native_flags, uint32_t &dead_state, bool down,
                       char16_t &out)>
        translate;
    std::function<uint64_t()> device_flags;
};
void set_local_keyboard(local_keyboard keyboard);

class decoder_input_proxy final : public mirn_abi::input_event_ifc, public virtual mirn::refc_obj_class {
public:
    static mirn::refc_obj<decoder_input_proxy> create(mirn::refc_obj<decoder> target);

    void add_ref() override;
    void release() override;
    uint32_t version() override { return 6; }
    void pointer(const mirn_abi::Point &position, uint32_t mask) override;
    void key(uint32_t key, uint32_t value) override;
    void set_active(bool active) override;
    void set_focus(bool focused) override;
    void detach() override;
    void key_short(int32_t type, int32_t qt_key, uint32_t modifiers, uint32_t text) override;
    void mouse_event(int32_t type, const mirn_abi::Point &position, int32_t value) override;
    void special(int32_t code) override;
    void unnamed_slot() override {}
    void key_event(int32_t type, int32_t qt_key, uint32_t modifiers, uint32_t text, uint64_t native_flags,
                   int32_t native_key) override;
    bool supports(uint32_t value) override { return value == 0 || value == 1; }
    void set_encoder_flags(uint32_t value) override { m_encoder_flags = value; }
    ~decoder_input_proxy() override;
    virtual void release_all();

private:
    explicit decoder_input_proxy(mirn::refc_obj<decoder> target) : m_decoder(std::move(target)) {}
    void send_key(uint32_t method, bool down, uint32_t key);
    void sync_modifiers(uint32_t modifiers, bool press);
    void send_sequence(const std::vector<std::pair<uint32_t, bool>> &keys);
    mirn::refc_obj<decoder> target();

    std::vector<uint32_t> m_recording;
    bool m_recording_on = false;
    std::mutex m_mutex;
    std::atomic<uint32_t> m_encoder_flags{0};
    mirn::refc_obj<decoder> m_decoder;

    uint32_t m_buttons = 0;
    bool m_button_state_mode = false;
    uint64_t m_extra = 0;
    mirn_abi::Point m_last{0, 0};
    std::map<uint32_t, bool> m_pressed_modifiers;
    std::map<int32_t, uint32_t> m_pressed_keys;
    std::set<int32_t> m_unicode_keys;
    bool m_right_option = false;
};

} // namespace kvsc
