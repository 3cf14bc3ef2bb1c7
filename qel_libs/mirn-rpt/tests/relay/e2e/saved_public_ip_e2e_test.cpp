// The saved public address crosses processes: this test program runs a copy
// of itself that saves or reads the address in the same user store.
#include "../../support/temp_dir.h"

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/relay/destination.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// The child's part, which is no test of its own: started with
// RELAY_TEST_SAVE_IP="<original>=<address>" the program saves, with
// RELAY_TEST_EXPECT_IP="<original>=<address>" it reads and compares, and
// ends with 0 when that worked, before any test runs.
int child_job()
{
    const char *save = std::getenv("RELAY_TEST_SAVE_IP");
    const char *expect = std::getenv("RELAY_TEST_EXPECT_IP");
    xstd::init_storage();
    const std::string job = save ? save : expect;
    const size_t eq = job.find('=');
    if (eq == std::string::npos)
        return 2;
    if (save) {
        mirn::save_my_ip(job.substr(0, eq), job.substr(eq + 1));
        return 0;
    }
    return mirn::my_saved_ip(job.substr(0, eq)) == job.substr(eq + 1) ? 0 : 1;
}

const bool g_child_done = [] {
    if (!std::getenv("RELAY_TEST_SAVE_IP") && !std::getenv("RELAY_TEST_EXPECT_IP"))
        return false;
    const int status = child_job();
    std::fflush(nullptr);
    std::_Exit(status);
}();

std::string self()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : std::string();
}

int child(const char *variable, const std::string &job)
{
    setenv(variable, job.c_str(), 1);
    const int status = mirn::process::system(self(), {}, 60);
    unsetenv(variable);
    return status;
}

TEST(SavedPublicAddress, OneProcessSavesAnotherReads)
{
    const std::string home = mirn_test::make_temp_dir("relay-ip");
    ASSERT_FALSE(home.empty());
    const char *old = std::getenv("HOME");
    const std::string old_home = old ? old : "";
    setenv("HOME", home.c_str(), 1);
    xstd::init_storage();

    EXPECT_EQ(child("RELAY_TEST_SAVE_IP", "geo*.relay.example=203.0.113.7"), 0);
    EXPECT_EQ(mirn::my_saved_ip("other*.relay.example"), "203.0.113.7");

    mirn::save_my_ip("geo*.relay.example", "2001:db8::5");
    EXPECT_EQ(child("RELAY_TEST_EXPECT_IP", "x*.relay.example=2001:db8::5"), 0);
    EXPECT_NE(child("RELAY_TEST_EXPECT_IP", "x*.relay.example=198.51.100.1"), 0) << "the child's check bites";

    if (old)
        setenv("HOME", old_home.c_str(), 1);
    else
        unsetenv("HOME");
    mirn_test::remove_temp_dir(home);
}

} // namespace
