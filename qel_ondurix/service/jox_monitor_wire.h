#pragma once
// The local IPC messages between the root service and the per-session
// monitor "qel_ondurix_monitor_<uid>", built and read in this one place.
//
// Each message is one mirn_packet in a string. The sender pushes the fields
// first and the command word last, so the reader pops the command word
// first and then the fields in the reverse of the push order:
//
//   to the monitor (reply "ok" when taken):
//     "start": options (string map), true, name, command line, "start"
//     "lock":  "lock"
//     "ping":  "ping"
//   to the service "qel_ondurix" (no reply is read):
//     "stopped": message, exit code (int), name, session (int, the
//                monitor's user id), "stopped"
//
// The command line of "start" is a double quote, the program's absolute
// path, a double quote, one blank and the argument text.
#include <map>
#include <string>

namespace jox_service::monitor_wire {

std::string start_packet(const std::map<std::string, std::string> &options, const std::string &name,
                         const std::string &command_line);
std::string lock_packet();
std::string ping_packet();
// "\"<path>\" <arguments>"
std::string command_line(const std::string &program_path, const std::string &arguments);

// What "start" carries, as the monitor pops it. Throws mirn::exception on
// a packet that is not a "start".
struct start_request {
    std::string command_line;
    std::string name;
    bool flag = false;
    std::map<std::string, std::string> options;
};
start_request parse_start(std::string packet);

struct stopped_report {
    long session = 0;
    std::string name;
    int exit_code = 0;
    std::string message;
};
// The whole packet, as the monitor sends it.
std::string stopped_packet(const stopped_report &report);
// The service's endpoint pops the command word and the session itself and
// passes the rest: this reads name, exit code and message from that rest.
// Throws mirn::exception when it cannot be popped.
void pop_stopped_rest(std::string rest, std::string &name, int &exit_code, std::string &message);
// Pops the command word and the session number of any message to the
// service. Throws mirn::exception when it cannot be popped.
void pop_command_session(std::string &packet, std::string &command, long &session);

} // namespace jox_service::monitor_wire
