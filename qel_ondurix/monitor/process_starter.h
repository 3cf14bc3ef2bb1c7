#pragma once
// process_starter: one program that the session monitor watches (the tray
// icon, a consent prompt, or a program the service asked for), with the
// name, command line and options of the request that made it.
//
// Created on the IPC thread ("start") or the main thread (tray), stored in
// g_processes only while its program runs; tick, terminate and
// send_stopped run on the main thread under the global lock. Reports go to
// the service's endpoint, which must run as root; a report that cannot be
// delivered is dropped.
#include "jox_process.h"

#include <qel_ondurix/shell/jox_secret_args.h>

#include <mirn-rpt/core/refc.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class process_starter : public mirn::refc_obj_class, public jox_utils::process {
public:
    explicit process_starter(const std::string &name);

    // Runs command_line as an argument vector; false when it was refused
    // (screen not locked) or could not start. The values of the secret
    // options ("--connect", "--password", "--web-login") never reach the
    // program's argument vector, which every local user can read: they go
    // into a command-line file, 0600 in a fresh 0700 folder of this user
    // under the system root's /tmp, named by "--cmd" in the place of the
    // first of them. File and folder go with this starter, once the
    // program has ended and its end was reported.
    bool start();
    // Runs the tray program with "tray" and the extra arguments.
    void tray(const std::vector<std::string> &arguments);
    // Ends a consent prompt that has run out of its time.
    void tick();
    // Kills the program and records the answer a time-out means: 0 for a
    // refusal (confirm prompt with reject default), else 1.
    void terminate();
    // The "stopped" report of this program.
    void send_stopped(const std::string &message);

    std::string option(const std::string &key) const;

    int64_t start_time;
    std::string command_line;
    std::string name;
    bool request_flag = false;
    int timeout = 10;
    std::map<std::string, std::string> options;

private:
    jox_utils::secret_args_file m_secrets;
};

// The tray program of the installation.
std::string tray_program_path();
// A new starter named "tray" whose tray(arguments) has run.
mirn::refc_obj<process_starter> run_tray(const std::vector<std::string> &arguments);

// The "stopped" packet, byte for byte.
std::string stopped_packet(int session, const std::string &name, int exit_code, const std::string &message);

// The word list of a command line, program first, with the first two
// single quotes of every argument that holds two or more removed.
std::vector<std::string> split_command_line(const std::string &line);

// The consent prompt for a "start" request with notify_show: bounds the
// time-out, starts the tray program as the prompt and stores it as
// "tray_<name>". A prompt that cannot be shown refuses.
void run_consent_prompt(const mirn::refc_obj<process_starter> &request);
// Its second half: stores a started prompt as "tray_<name>" for the loop,
// which reports its answer once it ends (even when it already has); a
// prompt that never started refuses the request.
void adopt_consent_prompt(const mirn::refc_obj<process_starter> &request, const mirn::refc_obj<process_starter> &prompt);
// The tray's extra arguments of a consent prompt (bounds the request's
// time-out and writes it back into its options).
std::vector<std::string> consent_arguments(process_starter &request);

// The screen-lock tool, a fixture under the system root.
std::string screen_lock_tool();
// Locks the screen: the fixture tool when the system root holds one, run
// with a limit in seconds; otherwise the login manager locks this user's
// session. Throws mirn::exception when the tool outlives the limit or the
// login manager does not lock (the description says why).
void lock_screen(long long limit_s);
// Whether the screen counts as locked: this monitor runs in the login
// window (real uid 0), or seat0 shows the login manager's greeter or lock
// screen (never the session's LockedHint, which its owner can set).
bool at_login_window();
