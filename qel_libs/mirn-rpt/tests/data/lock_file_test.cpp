#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/lock_file.h>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "../support/test_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

using namespace mirn;

namespace {

using mirn_test::exists;

class LockTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_dir = mirn_test::make_temp_dir("lock-test");
        ASSERT_FALSE(m_dir.empty());
        ASSERT_EQ(::mkdir((m_dir + "/etc").c_str(), 0755), 0);
        setenv("QEL_SYSTEM_ROOT", m_dir.c_str(), 1);
        xstd::init_storage();
    }
    void TearDown() override
    {
        mirn_test::remove_temp_dir(m_dir);
    }
    std::string m_dir;
};

TEST_F(LockTest, OneHolderPerProcessAndFileGoesWithIt)
{
    const std::string path = m_dir + "/a.lock";
    EXPECT_EQ(lock_file(m_dir + "/no/such/file").locked_by(), "");
    {
        lock_file first(path);
        ASSERT_TRUE(first.locked());
        lock_file second(path);
        EXPECT_FALSE(second.locked());
        EXPECT_EQ(second.locked_by(), std::to_string(getpid()));
        EXPECT_EQ(first.locked_by(), std::to_string(getpid()));
    }
    EXPECT_FALSE(exists(path));
    lock_file again(path);
    EXPECT_TRUE(again.locked());
}

TEST_F(LockTest, LockFileIsNeverReachedThroughALinkNorTruncated)
{
    const std::string target = m_dir + "/target";
    std::ofstream(target) << "keep";
    const std::string link = m_dir + "/link.lock";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(lock_file(link).locked());

    const std::string plain = m_dir + "/plain.lock";
    std::ofstream(plain) << "content";
    {
        lock_file held(plain);
        ASSERT_TRUE(held.locked());
        std::ifstream in(plain);
        std::string text;
        in >> text;
        EXPECT_EQ(text, "content");
    }
    std::ifstream in(target);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
}

TEST_F(LockTest, DirectoryMovesToSiblingWhenTaken)
{
    const std::string d = m_dir + "/work";
    std::string taken_path;
    {
        lock_directory first(d);
        ASSERT_TRUE(first.lock && first.lock->locked());
        EXPECT_EQ(first.path, d);
        EXPECT_TRUE(exists(d + "/writeacc.dat"));
        lock_directory second(d);
        ASSERT_TRUE(second.lock->locked());
        EXPECT_EQ(second.path, d + "_1");
        taken_path = second.path;
    }
    // Both released and, being empty, removed.
    EXPECT_FALSE(exists(d));
    EXPECT_FALSE(exists(taken_path));
}

TEST_F(LockTest, BoundedDirectoryLockGivesUpAfterFiveNames)
{
    flag::item_api *limit = mirn_flag_init_system()->find("2018-03-26 limit lock directory retries");
    ASSERT_NE(limit, nullptr);
    limit->set(false, true);
    const std::string d = m_dir + "/work";
    std::vector<std::unique_ptr<lock_file>> held;
    for (const char *suffix : {"", "_1", "_2", "_3", "_4"}) {
        ASSERT_EQ(::mkdir((d + suffix).c_str(), 0755), 0);
        held.push_back(std::make_unique<lock_file>(d + suffix + "/writeacc.dat"));
        ASSERT_TRUE(held.back()->locked());
    }
    lock_directory none(d);
    ASSERT_TRUE(none.lock);
    EXPECT_FALSE(none.lock->locked());
    EXPECT_EQ(none.path, d + "_5");
    held.pop_back();
    lock_directory fifth(d);
    EXPECT_TRUE(fifth.lock->locked());
    EXPECT_EQ(fifth.path, d + "_4");
}

TEST_F(LockTest, InstancesAreNumberedAndStaleOnesEmptied)
{
    const std::string root = m_dir + "/sessions";
    {
        lock_instance first(root);
        ASSERT_TRUE(first.lock->locked());
        EXPECT_EQ(first.path, root + "/1");
        EXPECT_EQ(first.instance(), 1);
        EXPECT_TRUE(exists(root + "/1/writeacc.dat"));
        struct stat st;
        ASSERT_EQ(::stat((root + "/1/remove.dir").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        lock_instance second(root);
        ASSERT_TRUE(second.lock->locked());
        EXPECT_EQ(second.path, root + "/2");
        std::ofstream(root + "/1/left-over") << "x";
        ASSERT_EQ(::mkdir((root + "/1/sub").c_str(), 0755), 0);
        std::ofstream(root + "/1/sub/deep") << "y";
    }
    // Directories and markers stay for their next user.
    EXPECT_TRUE(exists(root + "/1/remove.dir"));
    lock_instance next(root);
    ASSERT_TRUE(next.lock->locked());
    EXPECT_EQ(next.path, root + "/1");
    EXPECT_FALSE(exists(root + "/1/left-over"));
    EXPECT_FALSE(exists(root + "/1/sub"));
    EXPECT_TRUE(exists(root + "/1/remove.dir"));
    EXPECT_TRUE(exists(root + "/1/writeacc.dat"));
}

TEST_F(LockTest, AnotherUsersInstanceSlotIsNeitherClaimedNorEmptied)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a slot to another user";
    const std::string root = m_dir + "/sessions";
    ASSERT_EQ(::mkdir(root.c_str(), 01777), 0);
    ASSERT_EQ(::mkdir((root + "/1").c_str(), 0700), 0);
    std::ofstream(root + "/1/remove.dir");
    std::ofstream(root + "/1/theirs") << "x";
    ASSERT_EQ(::chown((root + "/1").c_str(), 4242, 4242), 0);
    lock_instance mine(root);
    ASSERT_TRUE(mine.lock && mine.lock->locked());
    EXPECT_EQ(mine.path, root + "/2");
    EXPECT_TRUE(exists(root + "/1/theirs"));
    EXPECT_FALSE(exists(root + "/1/writeacc.dat"));
}

} // namespace
