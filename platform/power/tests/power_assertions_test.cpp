// The idle-sleep assertions at the process's end.
#include <platform/power/power_assertions.h>

#include <support/temp_dir.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

// An owner that is itself a static object, as the service's hold on sleep
// is: it releases its assertion from its destructor when the process ends.
// Constructed before the library's own statics, so destroyed after them.
struct exit_holder {
    uint32_t id = 0;
    int report = -1;
    ~exit_holder()
    {
        if (report < 0)
            return;
        const char released = platform::power::release_assertion(id) == 0 ? 'y' : 'n';
        ssize_t ignored = ::write(report, &released, 1);
        (void)ignored;
    }
};
exit_holder g_exit_holder;

} // namespace

TEST(PowerAssertions, AStaticOwnerReleasesItsAssertionAtTheProcesssEnd)
{
    const std::string root = mirn_test::make_temp_dir("power-exit");
    ASSERT_FALSE(root.empty());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        // A system root without a bus: the assertions are only recorded.
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        uint32_t id = 0;
        if (platform::power::create_assertion("NoIdleSleepAssertion", platform::power::assertion_level_on,
                                              "prevent sleep", id) != 0)
            ::_exit(3);
        g_exit_holder.id = id;
        g_exit_holder.report = fds[1];
        std::exit(0); // the static destructors run
    }
    ::close(fds[1]);
    char released = 0;
    EXPECT_EQ(::read(fds[0], &released, 1), 1);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    mirn_test::remove_temp_dir(root);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(released, 'y');
}
