#pragma once
// qel_jox::GlobalGrantRunning: the grant-in-progress window of the GUI
// application, shown while an interactive grant waits for the server.
//
// - running(true) counts one more running grant and shows the window the
//   first time; running(false) forgets every grant and removes the window.
// - enable(true) makes the window a focusable tool window, enable(false)
//   one that takes no focus; it only remembers the form while no window is
//   shown, and the next window takes it.
// - The window itself comes with the settings windows: until then the
//   hooks record what they are told, and tests replace them.
//
// Main thread only.
#include <functional>

namespace qel_jox {

class GlobalGrantRunning {
public:
    static void running(bool run);
    static void enable(bool focusable);

    // Grants counted since the window was last removed.
    static int count();
    static bool shown();
    static bool focusable();

    struct hooks_t {
        // Shows the window in the given form; removes it.
        std::function<void(bool focusable)> show;
        std::function<void()> remove;
        // Changes the form of a shown window.
        std::function<void(bool focusable)> set_form;
    };
    static hooks_t &hooks();
    // Default hooks, no window, no grant counted.
    static void reset();
};

} // namespace qel_jox
