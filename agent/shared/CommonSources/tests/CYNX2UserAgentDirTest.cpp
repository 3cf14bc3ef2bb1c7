#include "CYNX2UserAgentDir.h"

#include "TestTempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const uid_t kMe = ::geteuid();
const uid_t kOther = kMe + 4321;

bool canChown() { return kMe == 0; }

} // namespace

TEST(CYNX2UserAgentDir, OnlyTheUsersRegularFilesAreSeenReadAndRemoved)
{
    TestTempDir home;
    const std::string dir = home.file(".VelmoMacAgent");
    fs::create_directory(dir);
    writeFile(dir + "/list", "12345");
    writeFile(home.file("outside"), "secret");
    fs::create_symlink(home.file("outside"), dir + "/link");
    fs::create_directory(dir + "/sub");
    writeFile(dir + "/others", "not mine");
    if (canChown()) {
        ASSERT_EQ(::chown((dir + "/others").c_str(), kOther, kOther), 0);
    }

    CYNX2UserAgentDir agentDir(home.path());
    ASSERT_TRUE(agentDir.isOpen());
    EXPECT_EQ(agentDir.uid(), kMe);

    // Names that are no regular file of the user's in the directory.
    std::vector<std::string> names = {"link", "sub", "none", "../outside", "..", ""};
    if (canChown())
        names.push_back("others");
    for (const std::string &name : names) {
        time_t when = 0;
        std::string refusal;
        EXPECT_FALSE(agentDir.hasRegularFile(name)) << name;
        EXPECT_FALSE(agentDir.modificationTime(name, when)) << name;
        EXPECT_EQ(agentDir.openForReading(name, 100, refusal), -1) << name;
        EXPECT_FALSE(refusal.empty()) << name;
        EXPECT_FALSE(agentDir.remove(name)) << name;
    }
    EXPECT_TRUE(fs::is_symlink(dir + "/link"));
    EXPECT_TRUE(fs::exists(dir + "/sub"));
    EXPECT_TRUE(fs::exists(dir + "/others"));
    EXPECT_TRUE(fs::exists(home.file("outside")));

    time_t when = 0;
    EXPECT_TRUE(agentDir.modificationTime("list", when));
    struct stat st;
    ASSERT_EQ(::stat((dir + "/list").c_str(), &st), 0);
    EXPECT_EQ(when, st.st_mtime);
    std::string refusal;
    EXPECT_EQ(agentDir.openForReading("list", 4, refusal), -1);
    const int fd = agentDir.openForReading("list", 5, refusal);
    ASSERT_GE(fd, 0) << refusal;
    char text[6] = {};
    EXPECT_EQ(::read(fd, text, 5), 5);
    EXPECT_STREQ(text, "12345");
    ::close(fd);
    EXPECT_TRUE(agentDir.remove("list"));
    EXPECT_FALSE(fs::exists(dir + "/list"));
}

TEST(CYNX2UserAgentDir, ADirectoryNotPlainlyTheUsersIsNotOpened)
{
    struct Case {
        const char *name;
        bool needsRoot;
        std::function<void(const TestTempDir &)> arrange; // from a home of kMe with nothing in it
    };
    const Case cases[] = {
        {"no agent directory", false, [](const TestTempDir &) {}},
        {"agent directory is a link", false,
         [](const TestTempDir &h) {
             fs::create_directory(h.file("real"));
             fs::create_directory_symlink(h.file("real"), h.file(".VelmoMacAgent"));
         }},
        {"agent directory is a file", false, [](const TestTempDir &h) { writeFile(h.file(".VelmoMacAgent"), ""); }},
        {"agent directory of another user", true,
         [](const TestTempDir &h) {
             fs::create_directory(h.file(".VelmoMacAgent"));
             ASSERT_EQ(::chown(h.file(".VelmoMacAgent").c_str(), kOther, kOther), 0);
         }},
        {"home of another user", true,
         [](const TestTempDir &h) {
             fs::create_directory(h.file(".VelmoMacAgent"));
             ASSERT_EQ(::chown(h.path().c_str(), kOther, kOther), 0);
         }},
    };
    for (const Case &c : cases) {
        if (c.needsRoot && !canChown())
            continue;
        TestTempDir home;
        c.arrange(home);
        EXPECT_FALSE(CYNX2UserAgentDir(home.path()).isOpen()) << c.name;
    }

    TestTempDir home;
    fs::create_directory(home.file(".VelmoMacAgent"));
    fs::create_directory_symlink(home.path(), home.file("linked-home"));
    EXPECT_FALSE(CYNX2UserAgentDir(home.file("linked-home")).isOpen()) << "a home that is a link";
    EXPECT_FALSE(CYNX2UserAgentDir("").isOpen());
    EXPECT_FALSE(CYNX2UserAgentDir(home.path(), "").isOpen()) << "no account";
    EXPECT_TRUE(CYNX2UserAgentDir(home.path()).isOpen());
}
