#include "running_application.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>

namespace platform::appkit {

namespace {

int pidfd_open(int pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

// A kernel thread has no command line; it is no program of anybody's.
bool is_program(int pid)
{
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    char c = 0;
    return cmdline.get(c).good();
}

} // namespace

std::unique_ptr<running_application> running_application::open(int pid)
{
    if (pid <= 0)
        return nullptr;
    const int fd = pidfd_open(pid);
    if (fd < 0)
        return nullptr;
    std::string name;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::getline(comm, name);
    // Checked after the pidfd is held, so the answers are about this process.
    if (!is_program(pid)) {
        ::close(fd);
        return nullptr;
    }
    auto app = std::unique_ptr<running_application>(new running_application(pid, fd, name));
    if (app->is_terminated())
        return nullptr;
    return app;
}

running_application::running_application(int pid, int pidfd, std::string name)
    : m_pid(pid), m_pidfd(pidfd), m_name(std::move(name))
{}

running_application::~running_application()
{
    ::close(m_pidfd);
}

void running_application::terminate() const
{
    ::syscall(SYS_pidfd_send_signal, m_pidfd, SIGTERM, nullptr, 0);
}

bool running_application::is_terminated() const
{
    pollfd p{m_pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
}

} // namespace platform::appkit
