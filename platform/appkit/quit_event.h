#pragma once
// platform::appkit quit events: the "quit application" Apple Event that the
// desktop sends a program it wants to end, delivered to one process-wide
// handler on the main queue (platform::dispatch::main_queue), that is, on
// the thread that drains it.
//
// Linux desktops send no such event, so the backend is a fixture: a
// datagram socket "<system root>/tmp/quit_<pid>.event" (0600) on which each
// datagram "q" is one event (platform::workspace::notice_socket);
// send_quit_event is the sending side for tests and tools.
//
// Guarantees: events are delivered in arrival order, each once. Installing
// replaces the handler and keeps one socket; removing stops the listener
// (an event already queued still runs).
#include <cstdint>
#include <string>

namespace platform::appkit {

// The handler form of the event: event, reply, reference constant.
using quit_event_handler = int (*)(const void *event, void *reply, intptr_t refcon);

// 0, or -1 when the socket cannot be made (the handler is not installed).
int install_quit_event_handler(quit_event_handler handler, intptr_t refcon);
void remove_quit_event_handler();

std::string quit_event_socket_path(int pid);
// False when process `pid` has no handler installed.
bool send_quit_event(int pid);

} // namespace platform::appkit
