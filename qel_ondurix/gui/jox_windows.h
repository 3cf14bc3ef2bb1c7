#pragma once
// The windows that the command words "overview" and "about" open, each in a
// process of its own: the GUI mode shows the window without parent, runs the
// event loop and destroys the window afterwards (the overview's file watcher
// is stopped first when "2017-12-18 call stop for fs_notifier and ipc" is
// on).
//
// Each entry makes its window, without parent, or is empty while the window
// does not exist yet: the word then logs "hook <word>" and ends with 0.
//
// GUI thread only.
#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace jox_main {

struct window_hooks {
    // The end-user overview window.
    std::function<std::unique_ptr<QWidget>()> overview;
    // Stops the overview window's file watcher (after its loop has ended).
    std::function<void(QWidget *)> overview_stop_watcher;
    // The About dialog.
    std::function<std::unique_ptr<QWidget>()> about;
};
window_hooks &windows();

// Runs the word's window ("overview" or "about") to the end of its loop.
int run_window(const std::string &word);

} // namespace jox_main
