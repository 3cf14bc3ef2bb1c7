#include "quit_event.h"

#include <platform/dispatch/main_queue.h>
#include <platform/workspace/notice_socket.h>

#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/stale_files.h>

#include <memory>
#include <mutex>

#include <unistd.h>

namespace platform::appkit {

namespace {

std::mutex g_mutex;
std::unique_ptr<platform::workspace::notice_socket> g_listener;

} // namespace

std::string quit_event_socket_path(int pid)
{
    return mirn::system_path("/tmp/quit_" + std::to_string(pid) + ".event");
}

int install_quit_event_handler(quit_event_handler handler, intptr_t refcon)
{
    std::lock_guard lock(g_mutex);
    g_listener.reset();
    if (!handler)
        return -1;
    // The sockets of processes killed before they could remove theirs.
    mirn::sweep_dead_pid_files(mirn::system_path("/tmp"), "quit_", ".event");
    g_listener = platform::workspace::notice_socket::start(
        quit_event_socket_path(int(::getpid())), [handler, refcon](char byte) {
            if (byte != 'q')
                return;
            platform::dispatch::main_queue::get().async([handler, refcon] { handler(nullptr, nullptr, refcon); });
        });
    return g_listener ? 0 : -1;
}

void remove_quit_event_handler()
{
    std::lock_guard lock(g_mutex);
    g_listener.reset();
}

bool send_quit_event(int pid)
{
    return platform::workspace::send_notice_byte(quit_event_socket_path(pid), 'q');
}

} // namespace platform::appkit
