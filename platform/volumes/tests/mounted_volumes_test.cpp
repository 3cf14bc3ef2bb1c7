// Mounted volumes from a mount table under the system root.
#include <platform/volumes/mounted_volumes.h>

#include <mirn-rpt/core/system_root.h>

#include <support/temp_dir.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace {

TEST(MountedVolumes, MountTableLines)
{
    // The good rows have one, no and two optional fields before the dash, so the type can't be
    // taken from a fixed position. The last row has a type but no source after the dash and is
    // refused.
    struct row {
        std::string line;
        bool ok;
        std::string point, type, source;
    } rows[] = {
        {"22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw", true, "/", "ext4", "/dev/sda1"},
        {"30 22 0:5 / /media/my\\040disk rw - vfat /dev/sdb1 rw", true, "/media/my disk", "vfat", "/dev/sdb1"},
        {"31 22 0:6 / /srv rw master:2 shared:3 - nfs4 host:/export rw", true, "/srv", "nfs4", "host:/export"},
        {"garbage", false, "", "", ""},
        {"22 1 8:1 / / rw - ext4", false, "", "", ""},
    };
    for (const auto &r : rows) {
        std::string point, type, source;
        EXPECT_EQ(platform::volumes::parse_mountinfo_line(r.line, point, type, source), r.ok) << r.line;
        // A refused line promises nothing about the three outputs, so they are compared for good
        // lines alone.
        if (r.ok) {
            EXPECT_EQ(point, r.point) << r.line;
            EXPECT_EQ(type, r.type) << r.line;
            EXPECT_EQ(source, r.source) << r.line;
        }
    }
}

TEST(MountedVolumes, PseudoHiddenNetworkNotLocalSizesUnderTheRoot)
{
    const std::string dir = mirn_test::make_temp_dir("volumes-root");
    const char *old = std::getenv("QEL_SYSTEM_ROOT");
    const std::string saved = old ? old : "";
    ::setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
    // mkdir makes one level at a time, so /proc has to come before /proc/self.
    for (const char *d : {"/proc", "/proc/self", "/data"})
        ::mkdir((dir + d).c_str(), 0755);
    // Three of the six lines remain: /proc and /run are pseudo file systems, and the second /data
    // repeats a point already listed.
    std::ofstream(dir + "/proc/self/mountinfo")
        << "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
           "23 22 0:21 / /proc rw - proc proc rw\n"
           "24 22 0:22 / /run rw - tmpfs tmpfs rw\n"
           "25 22 8:2 / /data rw - xfs /dev/sda2 rw\n"
           "26 22 0:40 / /net rw - cifs //server/share rw\n"
           "27 22 8:2 / /data rw - xfs /dev/sda2 rw\n";
    std::vector<platform::volumes::volume> list;
    ASSERT_TRUE(platform::volumes::mounted_volumes(list));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].path, "/");
    // The root is named after its device, /dev/sda1, as "/" itself has no last part.
    EXPECT_EQ(list[0].name, "sda1");
    EXPECT_EQ(list[1].path, "/data");
    EXPECT_EQ(list[1].name, "data");
    EXPECT_TRUE(list[1].local);
    EXPECT_EQ(list[2].path, "/net");
    EXPECT_FALSE(list[2].local);
    uint64_t total = 0, free_bytes = 0;
    // The size is that of the real file system holding the temporary folder, not of the /dev/sda2
    // in the table, so no exact figure can be expected.
    EXPECT_TRUE(platform::volumes::file_system_size("/data", total, free_bytes));
    EXPECT_GT(total, 0u);
    EXPECT_FALSE(platform::volumes::file_system_size("/not-there", total, free_bytes));
    ::setenv("QEL_SYSTEM_ROOT", saved.c_str(), 1);
    mirn_test::remove_temp_dir(dir);
    std::vector<platform::volumes::volume> none;
    ::setenv("QEL_SYSTEM_ROOT", (dir + "-gone").c_str(), 1);
    // A table that can't be opened gives false, which keeps it apart from a readable table with
    // nothing to list.
    EXPECT_FALSE(platform::volumes::mounted_volumes(none));
    ::setenv("QEL_SYSTEM_ROOT", saved.c_str(), 1);
}

} // namespace
