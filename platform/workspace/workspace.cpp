#include "workspace.h"

#include "notice_socket.h"

#include <platform/dispatch/main_queue.h>

#include <mirn-rpt/core/system_root.h>

#include <mutex>

#include <unistd.h>

namespace platform::workspace {

namespace {

std::mutex g_mutex;
session_handler g_handler = nullptr;
std::unique_ptr<notice_socket> g_listener;

std::unique_ptr<notice_socket> start_listener(session_handler handler)
{
    return notice_socket::start(notice_socket_path(static_cast<int>(getpid())), [handler](char byte) {
        if (byte < '0' || byte > '2')
            return;
        const auto notice = static_cast<session_notice>(byte - '0');
        platform::dispatch::main_queue::get().async([handler, notice] { handler(notice); });
    });
}

} // namespace

std::string notice_socket_path(int pid)
{
    return mirn::system_path("/tmp/workspace_" + std::to_string(pid) + ".notice");
}

bool install_user_session_handler(session_handler handler)
{
    std::lock_guard lock(g_mutex);
    if (handler == g_handler)
        return g_listener != nullptr;
    g_listener.reset();
    g_handler = handler;
    if (handler)
        g_listener = start_listener(handler);
    return g_listener != nullptr;
}

void remove_user_session_handler()
{
    std::lock_guard lock(g_mutex);
    g_listener.reset();
}

bool send_notice(int pid, session_notice notice)
{
    return send_notice_byte(notice_socket_path(pid), static_cast<char>('0' + static_cast<int>(notice)));
}

} // namespace platform::workspace
