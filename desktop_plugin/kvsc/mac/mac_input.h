#pragma once
// mac_input: the viewer's keyboard events as key presses of the shared
// computer. Keysyms (input method 0) map through a fixed US table to
// virtual keys; characters (method 1) through the active layout (key_map).
// Modifiers are one flag word, realised by pressing and releasing the
// modifier keys (each change followed by a pause).
//
// Runs on the main queue's thread only, with its own X connection opened
// there on first use. Debug lines give the method, the direction and
// whether a key was mapped, never the key itself.
//
// A key costs no round trip to the X server: Caps Lock and the layout are
// kept from keyboard events, and a plain key is only flushed. Modifier
// changes are waited for (a round trip and the pause), so a click or key
// that follows sees them; keys_unsettled() tells the pointer path when
// keys were sent that the server may not have taken yet, and settle()
// waits for them.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace platform::display {
class connection;
class keyboard_layout;
}

namespace kvsc::mac {

// The virtual key of a keysym's low 16 bits, 0xFFFF when none.
uint16_t keysym_to_virtual_key(uint32_t keysym);

class mac_input {
public:
    mac_input();
    ~mac_input();

    void mac_keyboard(bool pressed, uint32_t method, uint32_t key);
    void send_key_modifiers(uint64_t flags);
    void inject(uint16_t vk, bool down, uint64_t flags);
    // Any thread.
    bool keys_unsettled() const { return m_unsettled.load(); }
    // Main queue only: returns once the server has taken every key sent.
    void settle();

    uint64_t modifier_state = 0;
    // The pause after modifier keys were pressed or released.
    std::chrono::microseconds modifier_pause{50000};

private:
    platform::display::connection &x();
    std::unique_ptr<platform::display::connection> m_x;
    std::shared_ptr<const platform::display::keyboard_layout> m_layout;
    uint64_t m_layout_changes = 0;
    std::atomic<bool> m_unsettled{false};
};

} // namespace kvsc::mac
