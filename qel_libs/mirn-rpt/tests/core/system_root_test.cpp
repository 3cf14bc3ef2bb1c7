#include <mirn-rpt/core/system_root.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

struct RootCase {
    const char *root; // nullptr: unset
    const char *path;
    const char *expected;
};

TEST(SystemRoot, PrefixesFixedPathsOnlyWhenSet)
{
    const RootCase cases[] = {
        {nullptr, "/etc/tevrin", "/etc/tevrin"},
        {"", "/etc/tevrin", "/etc/tevrin"},
        {"/tmp/t1", "/etc/tevrin", "/tmp/t1/etc/tevrin"},
        {"/tmp/t1///", "/tmp/a.ipc", "/tmp/t1/tmp/a.ipc"},
        {"/tmp/t1", "Library", "/tmp/t1/Library"},
    };
    for (const auto &c : cases) {
        if (c.root)
            setenv("QEL_SYSTEM_ROOT", c.root, 1);
        else
            unsetenv("QEL_SYSTEM_ROOT");
        EXPECT_EQ(mirn::system_path(c.path), c.expected) << (c.root ? c.root : "(unset)") << " " << c.path;
    }
    unsetenv("QEL_SYSTEM_ROOT");
}

} // namespace
