#include "app_root.h"

#include <mirn-rpt/app/netbuff_offload.h>
#include <mirn-rpt/core/exception.h>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using Offload = app_test::root_test;
using mirn::netbuff_offload;

std::string drain(netbuff_offload &b, int step)
{
    std::string out;
    for (;;) {
        mirn::netbuf part = b.pop(step);
        if (part.empty())
            return out;
        out += part.to_string();
    }
}

TEST_F(Offload, SpillsAllButTheLimitToOneFileAndPopsInOrder)
{
    netbuff_offload b(1048576);
    const std::string bytes = mirn_test::pattern(3000000);
    b.append(bytes.data(), 1000000);
    b.append(mirn::netbuf::from_string(bytes.substr(1000000)));
    EXPECT_TRUE(b.files().empty()); // appending never spills
    b.offload();
    EXPECT_EQ(b.interval(), 268435456);
    ASSERT_EQ(b.files().size(), 1u);
    EXPECT_EQ(b.files().begin()->first, 0u);
    EXPECT_EQ(b.files().begin()->second->end(), 1951424u);
    EXPECT_EQ(b.memory().size(), 1048576);
    EXPECT_EQ(b.disk_end(), 1951424u);
    struct stat st;
    ASSERT_EQ(::lstat(b.files().begin()->second->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(b.pop(0).size(), 0);
    EXPECT_EQ(b.buffered(), 3000000u);
    EXPECT_EQ(b.pop(1951424).to_string(), bytes.substr(0, 1951424));
    EXPECT_TRUE(b.files().empty());
    EXPECT_TRUE(b.spare());
    EXPECT_EQ(drain(b, 65536), bytes.substr(1951424));
    EXPECT_EQ(b.buffered(), 0u);
    EXPECT_EQ(b.total(), 3000000u);
}

TEST_F(Offload, NewSpillStaysAlignedAndReusesTheSpare)
{
    netbuff_offload b(1000); // interval 256,000
    const std::string first = mirn_test::pattern(300000);
    b.append(first.data(), first.size());
    b.offload();
    ASSERT_EQ(b.files().size(), 2u); // 256,000 + 43,000 spilled
    EXPECT_EQ(drain(b, 70000), first);
    ASSERT_TRUE(b.spare());
    const std::string spare_path = b.spare()->path();
    const std::string second = mirn_test::pattern(1500, 7);
    b.append(second.data(), second.size());
    b.offload();
    ASSERT_EQ(b.files().size(), 1u);
    EXPECT_EQ(b.files().begin()->first, 256000u);
    EXPECT_EQ(b.files().begin()->second->base(), 44000);
    EXPECT_EQ(b.files().begin()->second->end(), 500u);
    EXPECT_EQ(b.files().begin()->second->path(), spare_path);
    EXPECT_FALSE(b.spare());
    EXPECT_EQ(drain(b, 333), second);
}

TEST_F(Offload, SpillAcrossAnIntervalBoundaryEndsTheFirstFileThere)
{
    netbuff_offload b(1000);
    const std::string bytes = mirn_test::pattern(257500);
    b.append(bytes.data(), bytes.size());
    b.offload();
    ASSERT_EQ(b.files().size(), 2u);
    auto it = b.files().begin();
    EXPECT_EQ(it->first, 0u);
    EXPECT_EQ(it->second->base() + it->second->end(), 256000u);
    ++it;
    EXPECT_EQ(it->first, 256000u);
    EXPECT_EQ(it->second->base(), 0);
    EXPECT_EQ(it->second->end(), 500u);
    // A patch inside the held bytes lands in its file; past the end nothing.
    EXPECT_TRUE(it->second->write(100, "XY", 2));
    EXPECT_FALSE(it->second->write(499, "XY", 2));
    std::string expected = bytes;
    expected[256100] = 'X';
    expected[256101] = 'Y';
    EXPECT_EQ(drain(b, 100000), expected);
}

// The folder a spill file lies in.
std::string folder_of(const std::string &path) { return path.substr(0, path.rfind('/')); }

TEST_F(Offload, BuffersNeverShareAFileAndSpillInAPrivateFolder)
{
    // Names another user took first in the temporary folder, one of them a
    // link, change nothing: the files lie in a folder of this process.
    const std::string dir = root + "/tmp";
    const std::string target = root + "/target";
    app_test::write_file(target, "keep");
    ASSERT_EQ(::symlink(target.c_str(), (dir + "/tmp_qel_if_0").c_str()), 0);
    for (int n = 1; n < 1000; ++n)
        app_test::write_file(dir + "/tmp_qel_if_" + std::to_string(n), "");
    netbuff_offload a(1000), b(1000);
    const std::string bytes = mirn_test::pattern(3000);
    a.append(bytes.data(), bytes.size());
    b.append(bytes.data(), bytes.size());
    a.offload();
    b.offload();
    ASSERT_EQ(a.files().size(), 1u);
    ASSERT_EQ(b.files().size(), 1u);
    const std::string own = folder_of(a.files().begin()->second->path());
    EXPECT_EQ(folder_of(own), dir);
    struct stat st;
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(a.files().begin()->second->path(), own + "/tmp_qel_if_0");
    EXPECT_EQ(b.files().begin()->second->path(), own + "/tmp_qel_if_1");
    EXPECT_EQ(mirn_test::read_file(target), "keep");
    EXPECT_EQ(drain(a, 512), bytes);
    EXPECT_EQ(drain(b, 4096), bytes);
}

TEST_F(Offload, ASpillThatCannotBeMadeNowIsTriedAgainLater)
{
    // No temporary folder to be had (a file in its place): the bytes stay
    // in memory; once there is one, the next offload spills them.
    const std::string blocked = root + "/blocked";
    app_test::write_file(blocked, "");
    setenv("TMPDIR", (blocked + "/tmp").c_str(), 1);
    netbuff_offload b(1000);
    const std::string bytes = mirn_test::pattern(5000);
    b.append(bytes.data(), bytes.size());
    b.offload();
    EXPECT_TRUE(b.files().empty());
    EXPECT_EQ(b.memory().size(), 5000);
    setenv("TMPDIR", (root + "/tmp").c_str(), 1);
    b.append(bytes.data(), bytes.size());
    b.offload();
    ASSERT_EQ(b.files().size(), 1u);
    EXPECT_EQ(b.memory().size(), 1000);
    EXPECT_EQ(drain(b, 3000), bytes + bytes);
}

TEST_F(Offload, FilesGoWithTheBufferAndOverflowingLimitsAreRefused)
{
    std::string own;
    {
        netbuff_offload b(1000);
        const std::string bytes = mirn_test::pattern(600000);
        b.append(bytes.data(), bytes.size());
        b.offload();
        ASSERT_FALSE(b.files().empty());
        own = folder_of(b.files().begin()->second->path());
        EXPECT_EQ(count_entries(own), 3);
    }
    EXPECT_EQ(count_entries(own), 0);
    for (int limit : {0, -1, 8388608})
        EXPECT_EQ(mirn_test::what_of([&] { netbuff_offload b(limit); }), ":Error in 'netbuff_offload'") << limit;
    netbuff_offload largest(8388607);
    EXPECT_EQ(largest.interval(), 2147483392);
}

} // namespace
