/*
 * Passes one-byte datagrams from a Unix socket file to a callback on a thread of its own, and
 * holds the matching sender. start() has the socket, the wake pipe and the bound file ready before
 * the thread begins, so listen_loop can use them at once. The object and its thread share one
 * heap-allocated state, which the destructor frees after the thread has ended.
 */
#include "notice_socket.h"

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

struct notice_socket::state {
    int fd = -1;
    int wake[2] = {-1, -1};
    std::string path;
    callback on_byte;
    std::thread thread;
};

namespace {

bool make_address(const std::string &path, sockaddr_un &address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // The closing NUL needs a byte too, so a path exactly as long as sun_path is refused.
    if (path.size() >= sizeof address.sun_path)
        return false; // never cut a path short
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

void listen_loop(notice_socket::state *l)
{
    for (;;) {
        pollfd fds[2] = {{l->fd, POLLIN, 0}, {l->wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Looked at before the socket, so a stop wins over a waiting datagram, which is then not
        // delivered.
        if (fds[1].revents)
            return;
        // recv drops the part of a datagram that does not fit. With a one-byte buffer "12" would
        // pass for a single byte; here it gives n == 2 and is ignored.
        char buffer[16];
        const ssize_t n = recv(l->fd, buffer, sizeof buffer, 0);
        if (n == 1)
            l->on_byte(buffer[0]);
    }
}

} // namespace

std::unique_ptr<notice_socket> notice_socket::start(const std::string &path, callback on_byte)
{
    auto *l = new state;
    l->path = path;
    l->on_byte = std::move(on_byte);
    sockaddr_un address;
    l->fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (l->fd < 0 || !make_address(l->path, address) || pipe2(l->wake, O_CLOEXEC) != 0) {
        if (l->fd >= 0)
            close(l->fd);
        delete l;
        return nullptr;
    }
    unlink(l->path.c_str());
    // The socket file gets 0777 less the umask: 0777 & ~0177 is 0600. The umask belongs to the
    // whole process, so the old one returns right after bind.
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
    l->thread = std::thread(listen_loop, l);
    return std::unique_ptr<notice_socket>(new notice_socket(l));
}

notice_socket::notice_socket(state *s) : m_state(s) {}

notice_socket::~notice_socket()
{
    // Any byte ends the poll in listen_loop. The join must come before the closes and the delete,
    // because the thread uses the descriptors and the state until it returns.
    const char byte = 0;
    (void)!write(m_state->wake[1], &byte, 1);
    m_state->thread.join();
    close(m_state->fd);
    close(m_state->wake[0]);
    close(m_state->wake[1]);
    unlink(m_state->path.c_str());
    delete m_state;
}

bool send_notice_byte(const std::string &path, char byte)
{
    sockaddr_un address;
    if (!make_address(path, address))
        return false;
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool sent = sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr *>(&address), sizeof address) == 1;
    close(fd);
    return sent;
}

} // namespace platform::workspace
