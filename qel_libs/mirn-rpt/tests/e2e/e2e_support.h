#pragma once
// Shared set-up of the end-to-end tests: a fresh system root per test and
// bounded waits for files that another process writes.
#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "../support/test_helpers.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace e2e {

inline std::string read_all(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using mirn_test::exists;

// Waits (inotify, bounded) until dir/name exists.
inline bool wait_for_file(const std::string &dir, const std::string &name, int timeout_ms)
{
    const int in = inotify_init1(IN_CLOEXEC);
    if (in < 0)
        return false;
    inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    bool found = exists(dir + "/" + name);
    while (!found) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{in, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) > 0) {
            char buf[4096];
            (void)!read(in, buf, sizeof buf);
        }
        found = exists(dir + "/" + name);
    }
    close(in);
    return found;
}

// A fresh directory as QEL_SYSTEM_ROOT (with tmp/ and var/log/), removed
// afterwards.
class root_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("mirn-e2e");
        ASSERT_FALSE(root.empty());
        for (const char *d : {"/tmp", "/var", "/var/log", "/usr", "/usr/bin", "/usr/sbin", "/home"})
            ASSERT_EQ(::mkdir((root + d).c_str(), 0755), 0);
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        setenv("HOME", (root + "/home").c_str(), 1);
    }
    void TearDown() override
    {
        mirn_test::remove_temp_dir(root);
    }
    std::string root;
};

} // namespace e2e
