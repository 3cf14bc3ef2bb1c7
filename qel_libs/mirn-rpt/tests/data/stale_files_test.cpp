// The sweep of the files a killed process leaves under names that carry its
// pid.
#include <mirn-rpt/data/stale_files.h>

#include "../support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Pids of children that have ended and been reaped: no process runs them.
std::vector<pid_t> dead_pids(size_t n)
{
    std::vector<pid_t> out;
    for (size_t i = 0; i < n; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0)
            ::_exit(0);
        ::waitpid(pid, nullptr, 0);
        out.push_back(pid);
    }
    return out;
}

void make_socket(const std::string &path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof a.sun_path) << path;
    path.copy(a.sun_path, path.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << path;
    ::close(fd); // the file stays, as a killed server's does
}

TEST(StaleFiles, OnlyOwnFilesOfDeadPidsGo)
{
    namespace fs = std::filesystem;
    const std::string dir = mirn_test::make_temp_dir("stale-files");
    ASSERT_FALSE(dir.empty());
    const std::vector<pid_t> dead = dead_pids(6);
    const auto name = [](const std::string &pid) { return "quit_" + pid + ".event"; };
    const auto of = [&](size_t i) { return name(std::to_string(dead[i])); };
    const pid_t parent = ::getppid();
    struct row {
        std::string entry;
        bool swept;
    };
    std::vector<row> rows = {
        {of(0), true},                                 // a socket
        {of(1), true},                                 // a regular file
        {of(2), false},                                // a link
        {of(3), false},                                // a folder
        {of(4), false},                                // another user's socket
        {name(std::to_string(::getpid())), false},     // this process
        {name(std::to_string(parent)), false},         // a live process
        {"quit_0" + std::to_string(dead[5]) + ".event", false},
        {"quit_.event", false},
        {"quit_12x.event", false},
        {"other_" + std::to_string(dead[5]) + ".event", false},
        {"quit_" + std::to_string(dead[5]) + ".events", false},
    };
    make_socket(dir + "/" + of(0));
    std::ofstream(dir + "/" + of(1)) << "x";
    fs::create_symlink(dir + "/" + of(1), dir + "/" + of(2));
    fs::create_directory(dir + "/" + of(3));
    make_socket(dir + "/" + of(4));
    const bool chowned = ::geteuid() == 0 && ::lchown((dir + "/" + of(4)).c_str(), 4242, 4242) == 0;
    if (!chowned)
        rows[4].swept = true; // ours after all: without root it cannot be given away
    for (size_t i = 5; i < rows.size(); ++i)
        std::ofstream(dir + "/" + rows[i].entry) << "x";

    int expected = 0;
    for (const row &r : rows)
        expected += r.swept;
    EXPECT_EQ(mirn::sweep_dead_pid_files(dir, "quit_", ".event"), expected);
    for (const row &r : rows) {
        struct stat st {};
        EXPECT_EQ(::lstat((dir + "/" + r.entry).c_str(), &st) != 0, r.swept) << r.entry;
    }
    EXPECT_EQ(mirn::sweep_dead_pid_files(dir + "/missing", "quit_", ".event"), 0);
    mirn_test::remove_temp_dir(dir);
}

} // namespace
