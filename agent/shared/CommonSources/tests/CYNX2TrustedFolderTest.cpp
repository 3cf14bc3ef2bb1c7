#include "CYNX2TrustedFolder.h"
#include "TestTempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

TEST(CYNX2TrustedFolder, ProgramsRunWithRightsOnlyWhenTheyAndTheirFoldersAreRootsAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "ownership by root needs root";
    TestTempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string bin = dir.path() + "/bin";
    const std::string program = bin + "/tool";
    struct Case {
        const char *what;
        std::function<void()> prepare;
        bool trusted;
    };
    const Case cases[] = {
        {"root's program in root's folders", [] {}, true},
        {"the program is group-writable", [&] { ::chmod(program.c_str(), 0775); }, false},
        {"the program belongs to another user", [&] { ASSERT_EQ(::chown(program.c_str(), 1000, 1000), 0); }, false},
        {"the program's folder is world-writable", [&] { ::chmod(bin.c_str(), 0777); }, false},
        {"a sticky root folder above is fine", [&] { ::chmod(dir.path().c_str(), 01777); }, true},
        {"a folder above belongs to another user", [&] { ASSERT_EQ(::chown(dir.path().c_str(), 1000, 1000), 0); }, false},
        {"the program is a link", [&] {
             fs::rename(program, bin + "/real");
             fs::create_symlink(bin + "/real", program);
         }, false},
        {"the program is not executable", [&] { ::chmod(program.c_str(), 0644); }, false},
    };
    for (const Case &c : cases) {
        fs::remove_all(bin);
        fs::create_directories(bin);
        ::chmod(dir.path().c_str(), 0755);
        ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
        ::chmod(bin.c_str(), 0755);
        writeFile(program, "#!/bin/true\n");
        ::chmod(program.c_str(), 0755);
        c.prepare();
        std::string problem;
        const int fd = CYNX2TrustedFolder::openTrustedProgram(program, problem);
        EXPECT_EQ(fd >= 0, c.trusted) << c.what << ": " << problem;
        if (fd >= 0)
            ::close(fd);
    }
    std::string problem;
    EXPECT_LT(CYNX2TrustedFolder::openTrustedProgram("relative/tool", problem), 0);
}
