#include "CZQUserAccountX.h"
#include "TempSystemRoot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(CZQUserAccountX, ListingHasRegularUsersWithAHomeEachHomeOnceAsGiven)
{
    TempSystemRoot root;
    std::string alice = root.mkdir("/home/alice");
    std::string bob = root.mkdir("/home/bob");
    std::string passwd = "root:x:0:0:root:" + root.mkdir("/root") + ":/bin/sh\n"
                         "# a comment line\n"
                         "alice:x:1000:1000::" + alice + ":/bin/sh\n"
                         "gone:x:1001:1001::" + root.path("/home/gone") + ":/bin/sh\n"
                         "bob:x:1002:1002::" + bob + ":/bin/sh\n"
                         "alias:x:1003:1003::" + bob + ":/bin/sh\n"
                         "nobody:x:65534:65534::" + root.mkdir("/nonexistent") + ":/bin/false\n"
                         "junk line\n";
    root.write("/etc/passwd", passwd);

    std::vector<CZQUserAccount> users = CZQUserAccountX::listUsers();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].name, "alice");
    EXPECT_EQ(users[0].home, alice);
    EXPECT_EQ(users[0].uid, 1000u);
    EXPECT_EQ(users[1].name, "bob");
    EXPECT_EQ(users[1].home, bob);
}

TEST(CZQUserAccountX, NoPasswdFixtureMeansNoUsers)
{
    TempSystemRoot root;
    EXPECT_TRUE(CZQUserAccountX::listUsers().empty());
}
