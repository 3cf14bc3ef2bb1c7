#pragma once
// The session monitor's process-wide state and its seams.
//
// g_processes and monitor_running::show_tray change only under the base
// library's global lock (mirn::global_lock, recursive). running and
// g_register_monitor are flags that other threads set and the main loop
// reads once a pass, so a quit or a registration request takes effect
// within one pass.
#include <mirn-rpt/core/refc.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

class process_starter;

// The effective user id at start: names the endpoint and the log, and is
// the session id of every packet to the service.
extern int g_current_session;
// The process id at start, sent in the registration.
extern int g_monitor_thread;
// Set by "register" and after a tray start; the loop registers again.
extern std::atomic<bool> g_register_monitor;
// Every program the monitor watches, by name: "tray" is the tray icon,
// "tray_<name>" a consent prompt for <name>, any other key a program the
// service asked for.
extern std::map<std::string, mirn::refc_obj<process_starter>> g_processes;

namespace monitor_running {

extern std::atomic<bool> running;
extern bool show_tray;

// Seams: the millisecond clock of the consent time-out and the real user
// id that decides whether the screen counts as locked (login window).
extern int64_t (*clock)();
extern uid_t (*real_uid)();

// Ends the loop at its next pass (quit event, signals, "quit").
void on_monitor_terminate();
bool loop();
// Applies a tray-status record: the bool at its end, false when it has none.
void update_service(const std::string &content);

} // namespace monitor_running

// The service's endpoint and the texts it reads from a "stopped" report.
extern const char *const k_service_ipc_name;        // "qel_ondurix"
extern const char *const k_refused_message;         // consent refused
extern const char *const k_start_failed_message;    // program not started
