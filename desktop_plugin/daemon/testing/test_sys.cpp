#include "test_sys.h"

#include <mirn-rpt/core/fmt_dbg.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char **environ;

namespace daemon_impl {

mirn::fut<int> test_sys::run(const std::string &key, const string_map &, const std::string &program,
                             const std::vector<std::string> &args)
{
    mirn::fut<int> done;
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, "/");
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int e = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0) {
        done.set_exception(mirn::exception("cannot start " + program));
        return done;
    }
    mirn::fmt_dbg(key.c_str()).fmt_verbose("started %1% as %2%", program, static_cast<long long>(pid));
    std::thread([pid, done] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        try {
            done.set(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
        } catch (const mirn::exception &) {
            // the service gave the watch up when it stopped
        }
    }).detach();
    return done;
}

mirn::fut<int> test_sys::monitor(const daemon_client::peer_info &peer, const string_map &)
{
    mirn::fut<int> done;
    const int fd = int(::syscall(SYS_pidfd_open, peer.pid, 0));
    if (fd < 0) {
        done.set(0);
        return done;
    }
    std::thread([fd, done] {
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        ::close(fd);
        try {
            done.set(0);
        } catch (const mirn::exception &) {
            // the service gave the watch up when it stopped
        }
    }).detach();
    return done;
}

} // namespace daemon_impl
