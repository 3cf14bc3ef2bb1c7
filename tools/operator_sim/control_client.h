#pragma once
// The operator's control channel across the stand-in relay: a relay
// connection (automatic transport, multiplexer in the internal mode pinned
// to the relay's certificate) with one "QEL_JOX" channel, on which the
// simulator is an operator's client of a computer (--control) or a remote
// computer that our computer reaches as its client (--remote-computer).
//
// It reads commands from standard input and prints one JSON object a line;
// the head of control_client.cpp lists both. Passwords come on standard
// input ("secret ...") or from an owner-only file (--password-file), never
// from the command line, and are never printed.
//
// Commands are kept in one table by name: a later mode adds its own with
// add_control_command before control_main runs, using control_send and
// control_rpc2 to reach the computer.
#include "plugin_peer.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace operator_sim {

// One input line split into words, and the line itself.
using control_command = std::function<void(const std::vector<std::string> &words, const std::string &line)>;
void add_control_command(const std::string &name, control_command command);

// A relayed message body (a packet whose command was pushed last) for the
// computer `uid` ("data_2_srv"), or in the remote-computer mode for the
// client `peer` ("data_2_cli").
void control_send(const std::string &uid, const std::string &body);
// A request to the computer `uid` with its arguments (the packet bytes
// below the command); returns its id. The reply is printed as an "rpc2"
// event; `on_reply`, when given, gets the status and payload first.
uint64_t control_rpc2(const std::string &uid, const std::string &command, const std::string &arguments,
                      std::function<void(int64_t status, const std::string &payload)> on_reply = {});

// Prints one JSON line as the mode's own events are printed, and a JSON
// string for any bytes.
void control_say(const std::string &event, const std::string &members);
std::string control_json(const std::string &bytes);

// Runs the mode until standard input ends; the exit code.
int control_main(const std::map<std::string, std::string> &args, peer_io io);

} // namespace operator_sim
