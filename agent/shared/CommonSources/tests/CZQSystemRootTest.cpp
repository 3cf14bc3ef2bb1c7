#include "CZQSystemRoot.h"

#include <gtest/gtest.h>

#include <cstdlib>

TEST(CZQSystemRoot, PrefixesFixedPathsOnlyWhenSet)
{
    struct Case {
        const char *root; // nullptr: unset
        const char *path;
        const char *expected;
    };
    const Case cases[] = {
        {nullptr, "/usr/local/VelmoMacAgent", "/usr/local/VelmoMacAgent"},
        {"", "/var/spool/VelmoMacAgent", "/var/spool/VelmoMacAgent"},
        {"/tmp/r", "/tmp/.VelmoMacLoginUser.xml", "/tmp/r/tmp/.VelmoMacLoginUser.xml"},
        {"/tmp/r//", "/dev/console", "/tmp/r/dev/console"},
    };
    for (const Case &c : cases) {
        if (c.root)
            setenv("VELMO_SYSTEM_ROOT", c.root, 1);
        else
            unsetenv("VELMO_SYSTEM_ROOT");
        EXPECT_EQ(CZQSystemRoot::path(c.path), c.expected) << (c.root ? c.root : "(unset)");
    }
    unsetenv("VELMO_SYSTEM_ROOT");
}
