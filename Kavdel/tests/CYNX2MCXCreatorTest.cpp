#include "CYNX2DeviceSettings.h"
#include "CYNX2MCXCreator.h"
#include "KavdelFixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>

using kavdel_fixture::Machine;

namespace {

std::string golden(const std::string &name) { return TempSystemRoot::read(std::string(KAVDEL_GOLDEN_DIR) + "/" + name); }

} // namespace

TEST(CYNX2MCXCreator, FlagsDocumentsMatchTheirGoldenFiles)
{
    EXPECT_EQ(CYNX2MCXCreator::createMCXFlagsXML(1).value_or(""), golden("mcxFlagsOn.plist"));
    EXPECT_EQ(CYNX2MCXCreator::createMCXFlagsXML(0).value_or(""), golden("mcxFlagsOff.plist"));
    EXPECT_FALSE(CYNX2MCXCreator::createMCXFlagsXML(2));
    EXPECT_FALSE(CYNX2MCXCreator::createMCXFlagsXML(-1));
}

TEST(CYNX2MCXCreator, SettingsDocumentIsTheSavedOneAndMatchesItsGoldenFile)
{
    struct Case {
        int cdDvd, other;
        const char *file;
    };
    const Case cases[] = {
        {1, 0, "mcxSettingsCdReadOnly.plist"},       // optical media read-only, blank media refused, no burning
        {0, 1, "mcxSettingsExternalReadOnly.plist"}, // only external disks read-only
    };
    for (const Case &c : cases) {
        Machine machine;
        const auto text = CYNX2MCXCreator::createMCXSettingsXML(c.cdDvd, c.other);
        ASSERT_TRUE(text) << c.file;
        EXPECT_EQ(*text, golden(c.file)) << c.file;
        std::string saved;
        CYNX2DeviceSettings::getSettingsPath(saved);
        EXPECT_EQ(TempSystemRoot::read(saved), *text);
        bool flag = false;
        int cdDvd = -1, other = -1;
        CYNX2DeviceSettings::getLatestSaved(flag, cdDvd, other);
        EXPECT_TRUE(flag);
        EXPECT_EQ(cdDvd, c.cdDvd);
        EXPECT_EQ(other, c.other);
    }
}

TEST(CYNX2MCXCreator, SettingsDocumentIsNoneWhenItCannotBeSaved)
{
    Machine machine;
    std::filesystem::remove_all(machine.root.path("/usr/local/VelmoMacAgent/conf"));
    EXPECT_FALSE(CYNX2MCXCreator::createMCXSettingsXML(1, 1));
}

class DeployMCXPlist : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "giving the file to another user needs root";
        home = machine.addUser("alice");
        machine.root.write("/usr/local/VelmoMacAgent/conf/RestrainConfirm.plist", "<plist>managed</plist>\n");
        makePreferences();
    }
    void makePreferences()
    {
        preferences = home + "/Library/Preferences";
        std::filesystem::create_directories(preferences);
        ASSERT_EQ(chown((home + "/Library").c_str(), 1000, 1000), 0);
        ASSERT_EQ(chown(preferences.c_str(), 1000, 1000), 0);
    }
    Machine machine;
    std::string home, preferences;
};

TEST_F(DeployMCXPlist, CopiesThePreferenceFilePrivateToTheUser)
{
    std::filesystem::path target = preferences + "/com.apple.MCX.plist";
    {
        std::ofstream(target) << "old";
    }
    ASSERT_TRUE(CYNX2MCXCreator::deployMCXPlist("alice"));
    EXPECT_EQ(TempSystemRoot::read(target), "<plist>managed</plist>\n");
    struct stat st{};
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 1000u);
    EXPECT_EQ(st.st_gid, 1000u);
    // Nothing but the preference file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(preferences), std::filesystem::directory_iterator()), 1);
}

TEST_F(DeployMCXPlist, RefusesPathsTheUserCouldRedirect)
{
    const std::string elsewhere = machine.root.mkdir("/elsewhere");
    struct Case {
        const char *what;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"Preferences is a link", [&] {
             std::filesystem::remove_all(preferences);
             std::filesystem::create_directory_symlink(elsewhere, preferences);
         }},
        {"Library is a link", [&] {
             std::filesystem::remove_all(home + "/Library");
             std::filesystem::create_directory_symlink(elsewhere, home + "/Library");
             std::filesystem::create_directories(elsewhere + "/Preferences");
         }},
        {"Preferences belongs to someone else", [&] { ASSERT_EQ(chown(preferences.c_str(), 0, 0), 0); }},
        {"no Preferences folder", [&] { std::filesystem::remove_all(preferences); }},
    };
    for (const Case &c : cases) {
        makePreferences();
        c.prepare();
        EXPECT_FALSE(CYNX2MCXCreator::deployMCXPlist("alice")) << c.what;
        EXPECT_FALSE(std::filesystem::exists(elsewhere + "/com.apple.MCX.plist")) << c.what;
        EXPECT_FALSE(std::filesystem::exists(elsewhere + "/Preferences/com.apple.MCX.plist")) << c.what;
        std::error_code ignored;
        std::filesystem::remove_all(home + "/Library", ignored);
        std::filesystem::remove_all(elsewhere, ignored);
        std::filesystem::create_directories(elsewhere);
    }
    EXPECT_FALSE(CYNX2MCXCreator::deployMCXPlist("nobody-here"));
}
