#include "CYNX2ProcessSource.h"

#include <cstdio>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// /proc/<pid>/stat's start time; 0 when the process is gone.
uint64_t startTimeOf(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0)
        return 0;
    const std::string stat(buffer, static_cast<size_t>(n));
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    const char *field = stat.c_str() + close + 1;
    for (int skipped = 0; skipped < 20 && *field; ++field)
        if (*field == ' ')
            ++skipped;
    return std::strtoull(field, nullptr, 10);
}

class ProcSource : public CYNX2ProcessSource
{
public:
    ~ProcSource() override
    {
        for (const auto &[serial, fd] : mWatched)
            ::close(fd);
    }

    bool list(std::vector<CZQSystemPropertyX::KernelProcess> &processes) override
    {
        // Only this user's applications count: the others' are never read.
        return CZQSystemPropertyX::getBSDProcessList(processes, ::getuid());
    }

    bool watch(const CZQSystemPropertyX::KernelProcess &process) override
    {
        const ProcessSerialNumber serial = serialOf(process);
        if (mWatched.count(serial))
            return true;
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
        if (fd < 0)
            return false;
        // The pid may have been reused between the listing and the open.
        if (startTimeOf(process.pid) != process.startTime) {
            ::close(fd);
            return false;
        }
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        mWatched.emplace(serial, fd);
        return true;
    }

    std::vector<ProcessSerialNumber> ended() override
    {
        std::vector<ProcessSerialNumber> out;
        if (mWatched.empty())
            return out;
        std::vector<pollfd> fds;
        std::vector<ProcessSerialNumber> serials;
        for (const auto &[serial, fd] : mWatched) {
            fds.push_back({fd, POLLIN, 0});
            serials.push_back(serial);
        }
        if (::poll(fds.data(), fds.size(), 0) <= 0)
            return out;
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                ::close(fds[i].fd);
                mWatched.erase(serials[i]);
                out.push_back(serials[i]);
            }
        return out;
    }

private:
    std::map<ProcessSerialNumber, int> mWatched;
};

} // namespace

CYNX2ProcessSource *CYNX2ProcessSource::newProcSource() { return new ProcSource(); }
