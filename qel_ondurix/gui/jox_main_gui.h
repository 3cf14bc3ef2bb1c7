#pragma once
// The GUI mode of QelOndurix outside the service: the command words of the
// command line, the installer's flags (also a command line handed over in
// "<dir>/_cmdline.txt"), the settings GUI as a single instance per user,
// the rights and password check, the settings window and the event loop,
// with every remaining word handed to the command dispatcher.
//
// - Root reads the files named on its command line ("translations",
//   "/setup") only as regular files, never through a link, owned by root or
//   the running user and of bounded size, and deletes them only once read.
// - The values after "manage_password" and "grant_password" never reach a
//   log line.
// - A second start hands its words over the single-instance channel, which
//   admits only its own user and root at both ends; so another user's words
//   never reach a resident root instance.
//
// Main thread only, before and inside the Qt event loop.
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

class QCoreApplication;

namespace jox_main {

// The whole GUI mode; the application object must exist.
int main_gui(QCoreApplication *app);
// The same over a word list (the program path already removed).
int main_gui_words(QStringList words);

// Opens a local path with the desktop's default handler.
void open_location(const std::string &path);
// Makes the system's `open` tool the handler of the "file" URLs that
// open_location gives Qt; the GUI mode installs it at start.
void install_open_handler();

// Asks the console user's session monitor to start the end-user overview:
// ["start", command line, "dummy", true] to "qel_ondurix_monitor_<uid>",
// whose server must run as that user or root; no reply read. A console
// that cannot be told is logged; nothing is thrown.
void send_start_overview();

// The words for a log line, each value after a password word masked.
std::string masked_words(const std::vector<std::string> &words);

// The message an ordinary user gets for a run that needs admin rights,
// naming the action of the first word (after "lang="): switching on or off,
// exiting, the history, the overview settings, else the settings window.
QString admin_rights_text(const QStringList &words);

// The calls out that tests replace.
struct gui_seams {
    // QtUtils::InstanceIPC::sendCommand(words, true).
    std::function<bool(const QStringList &words)> send_instance;
    // Opens this process's single-instance channel; false when it could
    // not be opened.
    std::function<bool()> open_instance;
    // The rights message box (title, text).
    std::function<void(const QString &title, const QString &text)> information;
    // The event loop.
    std::function<int()> exec;
    // The session program's drop window.
    std::function<void(const std::string &parameters)> light_dialog;
    // The command dispatcher (qel_jox::Connections::ipcCommand) and the
    // management password check (check_global_password).
    std::function<void(const QStringList &words)> dispatch;
    std::function<bool(const QStringList &words)> check_password;
};
gui_seams &gui_hooks();
void reset_gui_hooks();

} // namespace jox_main
