/*
 * Picks one source of session notices, the login manager or a fixture socket, and passes what it
 * reports to the installed handler through the main queue. Each source captures the handler it was
 * started with, so a change of handler means a new source. g_mutex guards the handler and both
 * source pointers; the source callbacks do not take it, so the listener's thread can be joined
 * while the lock is held.
 */
#include "workspace.h"

#include "notice_socket.h"

#include <platform/dispatch/main_queue.h>
#include <platform/logind/session_watch.h>

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/system_root.h>

#include <mutex>

#include <unistd.h>

namespace platform::workspace {

namespace {

std::mutex g_mutex;
session_handler g_handler = nullptr;
std::unique_ptr<notice_socket> g_listener;
std::unique_ptr<platform::logind::session_watch> g_watch;

void post(session_handler handler, session_notice notice)
{
    platform::dispatch::main_queue::get().async([handler, notice] { handler(notice); });
}

std::unique_ptr<platform::logind::session_watch> start_watch(session_handler handler)
{
    auto watch = std::make_unique<platform::logind::session_watch>(
        ::getuid(), platform::logind::session_watch::callbacks{
                        [handler](bool at_console) {
                            post(handler, at_console ? session_notice::became_active
                                                     : session_notice::resigned_active);
                        },
                        [handler] { post(handler, session_notice::will_power_off); }});
    if (watch->watching())
        return watch;
    static bool logged = false; // under g_mutex
    if (!logged) {
        logged = true;
        mirn::fmt_dbg("workspace").fmt_verbose("no session notices: the login manager cannot be watched");
    }
    return nullptr;
}

std::unique_ptr<notice_socket> start_listener(session_handler handler)
{
    return notice_socket::start(notice_socket_path(static_cast<int>(getpid())), [handler](char byte) {
        // The check keeps the cast below within the three enum values: '1' becomes 1,
        // became_active.
        if (byte < '0' || byte > '2')
            return;
        post(handler, static_cast<session_notice>(byte - '0'));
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
    // g_handler outlives a removal and a failed start, so the same handler then gets false here
    // without a new attempt.
    if (handler == g_handler)
        return g_listener != nullptr || g_watch != nullptr;
    // The old listener must go first: its destructor unlinks the socket path, and under an
    // unchanged root that would delete the file a new listener had just bound.
    g_listener.reset();
    g_watch.reset();
    g_handler = handler;
    if (handler) {
        if (mirn::system_root().empty())
            g_watch = start_watch(handler);
        else
            g_listener = start_listener(handler);
    }
    return g_listener != nullptr || g_watch != nullptr;
}

void remove_user_session_handler()
{
    std::lock_guard lock(g_mutex);
    g_listener.reset();
    g_watch.reset();
}

bool send_notice(int pid, session_notice notice)
{
    return send_notice_byte(notice_socket_path(pid), static_cast<char>('0' + static_cast<int>(notice)));
}

} // namespace platform::workspace
