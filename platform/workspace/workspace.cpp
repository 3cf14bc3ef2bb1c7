#include "workspace.h"

#include <platform/dispatch/main_queue.h>

#include <mirn-rpt/core/system_root.h>

#include <mutex>
#include <thread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::workspace {

namespace {

struct listener {
    int fd = -1;
    int wake[2] = {-1, -1};
    std::string path;
    std::thread thread;
};

std::mutex g_mutex;
session_handler g_handler = nullptr;
listener *g_listener = nullptr;

bool make_address(const std::string &path, sockaddr_un &address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return false; // never cut a path short
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

void listen_loop(listener *l, session_handler handler)
{
    for (;;) {
        pollfd fds[2] = {{l->fd, POLLIN, 0}, {l->wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        char buffer[16];
        const ssize_t n = recv(l->fd, buffer, sizeof buffer, 0);
        if (n != 1 || buffer[0] < '0' || buffer[0] > '2')
            continue;
        const auto notice = static_cast<session_notice>(buffer[0] - '0');
        platform::dispatch::main_queue::get().async([handler, notice] { handler(notice); });
    }
}

listener *start_listener(session_handler handler)
{
    auto *l = new listener;
    l->path = notice_socket_path(static_cast<int>(getpid()));
    sockaddr_un address;
    l->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (l->fd < 0 || !make_address(l->path, address) || pipe2(l->wake, O_CLOEXEC) != 0) {
        if (l->fd >= 0)
            close(l->fd);
        delete l;
        return nullptr;
    }
    unlink(l->path.c_str());
    const mode_t old_mask = umask(0177);
    const int bound = bind(l->fd, reinterpret_cast<sockaddr *>(&address), sizeof address);
    umask(old_mask);
    if (bound != 0) {
        close(l->fd);
        close(l->wake[0]);
        close(l->wake[1]);
        delete l;
        return nullptr;
    }
    l->thread = std::thread(listen_loop, l, handler);
    return l;
}

void stop_listener(listener *l)
{
    if (!l)
        return;
    const char byte = 0;
    (void)!write(l->wake[1], &byte, 1);
    l->thread.join();
    close(l->fd);
    close(l->wake[0]);
    close(l->wake[1]);
    unlink(l->path.c_str());
    delete l;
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
    stop_listener(g_listener);
    g_handler = handler;
    g_listener = handler ? start_listener(handler) : nullptr;
    return g_listener != nullptr;
}

void remove_user_session_handler()
{
    std::lock_guard lock(g_mutex);
    stop_listener(g_listener);
    g_listener = nullptr;
}

bool send_notice(int pid, session_notice notice)
{
    sockaddr_un address;
    if (!make_address(notice_socket_path(pid), address))
        return false;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const char byte = static_cast<char>('0' + static_cast<int>(notice));
    const bool sent =
        sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr *>(&address), sizeof address) == 1;
    close(fd);
    return sent;
}

} // namespace platform::workspace
