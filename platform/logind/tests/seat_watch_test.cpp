// The seat watch against the login manager's run folder: each case runs in
// a child in a user and mount namespace of its own, where a tmpfs over /run
// stands for the folder, filled the way the login manager fills it (sd_login_monitor watches /run/systemd/seats and
// /run/systemd/sessions and cannot be pointed elsewhere).
#include <platform/logind/seat_watch.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int k_no_namespace = 77;

bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
    return bool(out.flush());
}

// In the child: a private /run; with_folder makes the login manager's
// folders in it.
bool private_run(bool with_folder)
{
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return false;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
        return false;
    if (with_folder)
        return ::mkdir("/run/systemd", 0755) == 0 && ::mkdir("/run/systemd/seats", 0755) == 0 &&
               ::mkdir("/run/systemd/sessions", 0755) == 0;
    return true;
}

// Runs `body` in a child with a private /run; its exit status, or
// k_no_namespace when the namespace could not be made.
template <typename Body> int in_child(bool with_folder, Body body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!private_run(with_folder))
            ::_exit(k_no_namespace);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct calls {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    void add()
    {
        std::lock_guard l(mutex);
        ++count;
        changed.notify_all();
    }
    bool wait_for_one()
    {
        std::unique_lock l(mutex);
        return changed.wait_for(l, std::chrono::seconds(5), [this] { return count > 0; });
    }
};

TEST(SeatWatch, ASessionThatStartsOrASeatThatChangesIsReported)
{
    for (const char *file : {"/run/systemd/sessions/c1", "/run/systemd/seats/seat0"}) {
        const int status = in_child(true, [file] {
            calls seen;
            platform::logind::seat_watch watch([&seen] { seen.add(); });
            if (!watch.watching())
                return 2;
            // The login manager writes its records under a temporary name
            // and renames them into place.
            const std::string temporary = std::string(file) + ".tmp";
            if (!write_file(temporary, "ACTIVE=c1\n") || ::rename(temporary.c_str(), file) != 0)
                return 3;
            return seen.wait_for_one() ? 0 : 1;
        });
        if (status == k_no_namespace)
            GTEST_SKIP() << "no user and mount namespace";
        EXPECT_EQ(status, 0) << file;
    }
}

TEST(SeatWatch, WithoutTheLoginManagersFolderNothingIsWatched)
{
    const int status = in_child(false, [] {
        platform::logind::seat_watch watch([] {});
        return watch.watching() ? 1 : 0;
    });
    if (status == k_no_namespace)
        GTEST_SKIP() << "no user and mount namespace";
    EXPECT_EQ(status, 0);
}

} // namespace
