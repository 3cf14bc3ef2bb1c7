// The shell's installation paths and the counted grant lock.
#include "store_root.h"

#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/lock_file.h>

#include <support/global_lock.h>

#include <filesystem>

namespace jox_utils_test {

using JoxUtils = ondurix_test::store_root_test;

TEST_F(JoxUtils, InstallPathsAndTheGrantLockName)
{
    jox_utils::set_path_install(root + "/app");
    EXPECT_EQ(jox_utils::get_path_install("sessions.xml"), root + "/app/sessions.xml");
    jox_utils::set_path_install("");
    EXPECT_EQ(jox_utils::get_path_install(), std::filesystem::read_symlink("/proc/self/exe").parent_path().string());
    EXPECT_EQ(jox_utils::grant_lock_name(), root + "/var/run/QelOndurix/grant_in_progress");
}

TEST_F(JoxUtils, TheFileIsLockedExactlyWhileTheCountIsPositive)
{
    std::filesystem::create_directories(root + "/var/run");
    const std::string path = jox_utils::grant_lock_name();
    jox_utils::file_locker locker(path);
    // The first lock makes the runtime directory.
    locker.inc();
    locker.dec();
    // Another holder of the file: inc fails and counts nothing.
    {
        mirn::lock_file other(path);
        ASSERT_TRUE(other.locked());
        EXPECT_THROW(locker.inc(), mirn::exception);
        EXPECT_EQ(locker.count(), 0);
    }
    {
        jox_utils::file_locker::file_locker_lock outer(locker);
        locker.inc();
        EXPECT_EQ(locker.count(), 2);
        EXPECT_FALSE(mirn::lock_file(path).locked());
        locker.dec();
        EXPECT_FALSE(mirn::lock_file(path).locked());
    }
    EXPECT_EQ(locker.count(), 0);
    EXPECT_TRUE(mirn::lock_file(path).locked());
    locker.dec();
    EXPECT_EQ(locker.count(), 0);
}

} // namespace jox_utils_test
