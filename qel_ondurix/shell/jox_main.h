#pragma once
// The program entry of QelOndurix: the start-up sequence every mode shares,
// the choice of mode by the first word, each mode's log file, cut size and
// Qt application object, the quit and terminate paths and the exit status.
//
// Threads: main_entry, the mode bodies and the Qt event loop run on the
// main thread. jox_terminate also runs on the library's terminate thread
// (SIGHUP, SIGINT, SIGTERM) and reaches the loop only through a queued
// signal, so QCoreApplication::quit() always runs on the main thread. Quit
// events arrive on the main queue, which the Qt main thread drains.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The process may act as the root service: the real or effective user is
// root at start; cleared for every mode but "service".
extern bool g_local_system;

namespace qel_jox {
// The process runs in a session with graphical access.
extern bool g_jox_has_graphic_access;
// The GUI application runs for command words, without bringing windows
// forward; the overview is to be started once its tasks are done.
extern bool g_silent_run;
extern bool g_start_overview;
} // namespace qel_jox

namespace jox_main {

enum class app_class { none, gui, console };

// One row of the mode table.
struct mode {
    std::string row;      // "1", "2", "3a", "3b", "3c", "4", "5", "6a", "6b", "6c"
    std::string log_file; // empty: stays "jox_tmp.out" in the temporary folder
    bool log_in_temp = false;
    long cut_size = 0x40000;
    app_class application = app_class::none;
    bool graphic_access = false;
    bool local_system = false; // g_local_system once the mode is chosen
};

// Chooses the row for the words (argv[1] onward). `attached` asks the login
// session for graphical access; it is asked only where the table says.
mode choose_mode(const std::vector<std::string> &words, bool effective_root, bool local_system,
                 const std::function<bool()> &attached);

// The bodies of the modes, replaced by tests: main_gui runs the service
// branch in service mode, else the GUI mode (jox_main_gui.h);
// service_update is jox_service_update.h's; start_overview asks the
// console user's monitor (jox_main_gui.h); run_tray runs the tray
// (jox_tray_icon.h) or, with further words, the consent dialog.
//
// Service mode makes the endpoint "qel_ondurix" (service_ipc_handler.h)
// before main_gui and stops it once the loop has ended (feature flag
// 1283); when the endpoint cannot be made the mode logs it and exits 1.
struct mode_hooks {
    std::function<int(int argc, char **argv)> main_gui;
    // The exit status of "install" and "uninstall" (jox_service_update.h's
    // update_status).
    std::function<int(bool install)> service_update;
    std::function<int(int argc, char **argv)> run_tray;
    // Asks the console user's session monitor to start the overview window.
    std::function<void()> start_overview;
};
mode_hooks &hooks();

// Asks for the end-user overview once a silent run's tasks are done
// (hooks().start_overview); a failure is ignored.
void start_overview();

// The service branch of main_gui: the trace header, the translator without
// the user's language, server mode, the computer uid before any connection,
// the connections registry with one connection object per registered
// server, then the Qt event loop, whose result it returns.
int service_main_gui();

// The whole program: start-up, mode, exit status.
int main_entry(int argc, char **argv);

// Steps of the start-up sequence, used by main_entry.
void main_init();
void jox_terminate();
int jox_quit_handler(const void *event, void *reply, intptr_t refcon);
// The file the application window icon comes from: "custom_icon.png" in
// the installation when it exists and is not empty, else the built-in one.
std::string application_icon_path();
void fix_application_name();
// Number of quit events seen (main thread only).
int quit_event_count();

} // namespace jox_main
