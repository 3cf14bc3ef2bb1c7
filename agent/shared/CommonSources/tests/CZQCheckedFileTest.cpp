#include "CZQCheckedFile.h"

#include "TestTempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

TEST(CZQCheckedFile, OpensOnlyTheOwnersSmallRegularFiles)
{
    TestTempDir dir;
    std::ofstream(dir.file("list")) << "12345";
    ASSERT_EQ(::symlink(dir.file("list").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
    const uid_t me = ::geteuid();

    struct Case {
        const char *name;
        uid_t owner;
        off_t maxBytes;
        const char *refusal; // substring; nullptr: opened
    };
    const Case cases[] = {
        {"list", me, 5, nullptr},
        {"list", me + 1, 5, "owned by uid"}, // another user's file
        {"list", me, 4, "larger than 4"},
        {"link", me, 5, "symbolic link"},
        {"fifo", me, 5, "not a regular file"}, // and no hang
        {"sub", me, 5, "not a regular file"},
        {"none", me, 5, "No such file"},
    };
    const int dirFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    for (const Case &c : cases) {
        for (bool relative : {false, true}) {
            std::string refusal;
            const CZQCheckedFile file(relative ? CZQCheckedFile::open(dirFd, c.name, c.owner, c.maxBytes, refusal)
                                               : CZQCheckedFile::open(AT_FDCWD, dir.file(c.name), c.owner,
                                                                      c.maxBytes, refusal));
            if (!c.refusal) {
                ASSERT_TRUE(file.isOpen()) << c.name << ": " << refusal;
                EXPECT_EQ(readFile(file.path()), "12345");
            } else {
                EXPECT_FALSE(file.isOpen()) << c.name;
                EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.name << ": " << refusal;
            }
        }
    }
    ::close(dirFd);
}
