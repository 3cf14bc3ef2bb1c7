#pragma once
// qel_jox::GlobalGrantRunning: the grant-in-progress window of the GUI
// application, a small tool window shown while an interactive grant waits
// for the server.
//
// - running(true) counts one more running grant and shows the window the
//   first time; running(false) forgets every grant and removes the window.
// - enable(connected) follows the server link of the shown window: while
//   the link is up the window has no close button and Escape or a close
//   request is ignored; once it broke (false) the user may close it, which
//   forgets every grant like running(false). With no window shown it only
//   remembers the value.
// - The window is made with the settings window as parent (none when there
//   is none) and only in a widget application; the hooks are where it is
//   made, removed and changed, and tests replace them.
//
// Main thread only.
#include <QDialog>

#include <functional>

class QLabel;
class QVBoxLayout;

class Ui_grantAccessRunning {
public:
    QVBoxLayout *verticalLayout = nullptr;
    QLabel *label = nullptr;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

namespace qel_jox {

class GlobalGrantRunning : public QDialog {
    Q_OBJECT
public:
    explicit GlobalGrantRunning(QWidget *parent);

    static void running(bool run);
    static void enable(bool connected);

    // Grants counted since the window was last removed.
    static int count();
    static bool shown();
    // The last value enable() was given.
    static bool focusable();
    // The window on screen, null when none (or when the hooks make none).
    static GlobalGrantRunning *window();

    struct hooks_t {
        // Shows the window (the last enable() value given); removes it.
        std::function<void(bool connected)> show;
        std::function<void()> remove;
        // Follows a new enable() value while the window is shown.
        std::function<void(bool connected)> set_form;
    };
    static hooks_t &hooks();

    // Default hooks (the real window), no window, no grant counted.
    static void reset();

    Ui_grantAccessRunning ui;

public slots:
    void reject() override;
    // Sets the form's texts again in the language now in use.
    void retranslateUi();
};

} // namespace qel_jox
