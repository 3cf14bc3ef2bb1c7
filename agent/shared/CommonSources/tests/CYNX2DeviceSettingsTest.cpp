/*
 * Saves device settings below a temporary root and checks them two ways: by reading them back
 * through getLatestSaved(), and by parsing the saved property list and walking its keys. Files
 * built by hand then show what the reader makes of lists that saveSettings() would not write. The
 * output variables start with values that no right answer has, so an output left untouched fails
 * the comparison.
 */
#include "CYNX2DeviceSettings.h"
#include "CZQPropertyListX.h"
#include "TempSystemRoot.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// The path lies below the current TempSystemRoot, so it is asked for anew at each use and not
// kept.
std::string savedPath()
{
    std::string path;
    CYNX2DeviceSettings::getSettingsPath(path);
    return path;
}

// A missing key and an empty array both give an empty result here; where the difference matters,
// the caller also checks isArray().
std::vector<std::string> entries(const CZQPropertyListX &mounts, const char *key)
{
    std::vector<std::string> out;
    const CZQPropertyListX *list = mounts.find(key);
    for (size_t i = 0; list && i < list->size(); ++i)
        out.push_back(list->at(i)->text());
    return out;
}

} // namespace

TEST(CYNX2DeviceSettings, SavedStatesReadBackForEveryCombination)
{
    TempSystemRoot root;
    root.mkdir("/usr/local/VelmoMacAgent/conf");
    EXPECT_EQ(savedPath(), root.path("/usr/local/VelmoMacAgent/conf/com.velmo.ynx2.Kavdel.plist"));
    std::string mcx;
    CYNX2DeviceSettings::getMCXPath(mcx);
    EXPECT_EQ(mcx, root.path("/usr/local/VelmoMacAgent/conf/RestrainConfirm.plist"));

    bool flag = true;
    int cd = 9, other = 9;
    CYNX2DeviceSettings::getLatestSaved(flag, cd, other);
    EXPECT_EQ(std::tie(flag, cd, other), std::make_tuple(false, 0, 0)) << "no file yet";

    // All nine pairs go to the same file, so each save must fully replace the one before it.
    for (int c = 0; c <= 2; ++c) {
        for (int o = 0; o <= 2; ++o) {
            CYNX2DeviceSettings::saveSettings(true, c, o);
            CYNX2DeviceSettings::getLatestSaved(flag, cd, other);
            EXPECT_EQ(std::tie(flag, cd, other), std::make_tuple(true, c, o)) << c << "," << o;
        }
    }
    // With the flag off the levels count for nothing: the file is removed, and reading gives the
    // same false, 0, 0 as before the first save.
    CYNX2DeviceSettings::saveSettings(false, 2, 2);
    EXPECT_FALSE(std::filesystem::exists(savedPath()));
    CYNX2DeviceSettings::getLatestSaved(flag, cd, other);
    EXPECT_EQ(std::tie(flag, cd, other), std::make_tuple(false, 0, 0));
}

TEST(CYNX2DeviceSettings, LayoutOfTheManagedPreferences)
{
    using List = std::vector<std::string>;
    struct Case {
        int cd, other;
        List cdEntries, blank, external;
        const char *burn;
    };
    // The two levels run in different orders. For cd, 1 is read-only and 2 is eject with alert;
    // for other, 1 is also read-only and 2 eject with alert, but it touches external disks alone.
    // Blank discs have no read-only form: cd 1 already ejects them and turns burning off, as {1,
    // 0} shows.
    const Case cases[] = {
        {2, 1, {"eject", "alert"}, {"eject", "alert"}, {"read-only"}, "off"},
        {1, 0, {"read-only"}, {"eject", "alert"}, {}, "off"},
        {0, 0, {}, {}, {}, "on"},
        {0, 2, {}, {}, {"eject", "alert"}, "on"},
    };
    for (const Case &c : cases) {
        // A fresh root for each case keeps a file of the case before from being read by mistake.
        TempSystemRoot root;
        root.mkdir("/usr/local/VelmoMacAgent/conf");
        CYNX2DeviceSettings::saveSettings(true, c.cd, c.other);
        CZQPropertyListX plist;
        ASSERT_TRUE(CZQPropertyListX::fromXML(TempSystemRoot::read(savedPath()), plist));
        const CZQPropertyListX *apps = plist.find("mcx_application_data");
        ASSERT_NE(apps, nullptr);
        const CZQPropertyListX *ui = apps->find("com.apple.systemuiserver")->find("Forced");
        ASSERT_EQ(ui->size(), 1u);
        const CZQPropertyListX *settings = ui->at(0)->find("mcx_preference_settings");
        ASSERT_NE(settings->find("logout-eject"), nullptr);
        EXPECT_TRUE(settings->find("logout-eject")->isDictionary());
        const CZQPropertyListX &mounts = *settings->find("mount-controls");
        EXPECT_EQ(entries(mounts, "harddisk-internal"), List{});
        EXPECT_TRUE(mounts.find("harddisk-internal")->isArray());
        for (const char *key : {"cd", "dvd", "disk-image"})
            EXPECT_EQ(entries(mounts, key), c.cdEntries) << key << " " << c.cd;
        for (const char *key : {"blankcd", "blankdvd"})
            EXPECT_EQ(entries(mounts, key), c.blank) << key << " " << c.cd;
        EXPECT_EQ(entries(mounts, "harddisk-external"), c.external) << c.other;
        const CZQPropertyListX *burn =
            apps->find("com.apple.DiscRecording")->find("Forced")->at(0)->find("mcx_preference_settings");
        EXPECT_EQ(burn->find("BurnSupport")->text(), c.burn);
    }
}

TEST(CYNX2DeviceSettings, IncompleteOrForeignFilesReadBackSafely)
{
    struct Case {
        const char *name;
        std::string content;
        bool flag;
        int cd, other;
    };
    // Built from the inside out, along the path the layout test walks: mcx_application_data,
    // com.apple.systemuiserver, Forced, mcx_preference_settings, mount-controls. Each container is
    // filled before it goes into its parent, so the result does not depend on whether set() and
    // append() copy.
    CZQPropertyListX noCd = CZQPropertyListX::dictionary();
    {
        CZQPropertyListX mounts = CZQPropertyListX::dictionary();
        CZQPropertyListX external = CZQPropertyListX::array();
        external.append(CZQPropertyListX::string("read-only"));
        mounts.set("harddisk-external", external);
        CZQPropertyListX settings = CZQPropertyListX::dictionary();
        settings.set("mount-controls", mounts);
        CZQPropertyListX element = CZQPropertyListX::dictionary();
        element.set("mcx_preference_settings", settings);
        CZQPropertyListX forced = CZQPropertyListX::array();
        forced.append(element);
        CZQPropertyListX domain = CZQPropertyListX::dictionary();
        domain.set("Forced", forced);
        CZQPropertyListX apps = CZQPropertyListX::dictionary();
        apps.set("com.apple.systemuiserver", domain);
        noCd.set("mcx_application_data", apps);
    }
    // The flag tells only whether the file parsed as a property list: an empty dictionary gives
    // true with both levels 0, while plain text gives false. In the first case the external disk's
    // read-only entry still yields other = 1, though cd is absent and reads as 0.
    const Case cases[] = {
        {"mount controls without cd", noCd.toXML(), true, 0, 1},
        {"property list of another shape", CZQPropertyListX::dictionary().toXML(), true, 0, 0},
        {"not a property list", "garbage", false, 0, 0},
    };
    for (const Case &c : cases) {
        TempSystemRoot root;
        root.write("/usr/local/VelmoMacAgent/conf/com.velmo.ynx2.Kavdel.plist", c.content);
        bool flag = !c.flag;
        int cd = 9, other = 9;
        CYNX2DeviceSettings::getLatestSaved(flag, cd, other);
        EXPECT_EQ(std::tie(flag, cd, other), std::make_tuple(c.flag, c.cd, c.other)) << c.name;
    }
}
