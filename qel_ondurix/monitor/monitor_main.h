#pragma once
// The session monitor's program: start-up, registration with the service,
// the main loop that reaps finished programs and keeps the tray alive, and
// the ending. One monitor runs per effective user id.
#include <string>

// The registration packet, byte for byte; tray_pid < 0 leaves it out.
std::string monitor_packet(int session, int monitor_pid, int thread_pid, int tray_pid);
// Sends the registration to the service; true when it was delivered.
bool register_with_service();

// One pass of the loop (without its sleep): false once the loop ends.
bool monitor_loop_pass();
// After the loop: ends the tray program and leaves every other running.
void monitor_stop_processes();

// Creates the log file "jox_monitor_<uid>.out" as the monitor's own, 0600,
// when it is missing (never through a link), so the base log opens it.
void create_monitor_log(const std::string &path);

// The whole program; returns only for a command-line argument (0) or a
// start-up failure (1), else ends by killing itself.
int monitor_main(int argc, char **argv);
