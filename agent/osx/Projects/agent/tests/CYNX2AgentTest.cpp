#include "CYNX2Agent.h"
#include "CYNX2Settings.h"
#include "DaemonFixture.h"

#include <gtest/gtest.h>

using namespace daemon_fixture;

TEST(CYNX2Agent, WakeUpSkipsTheAssetCollectionOnlyWhenItRanToday)
{
    struct Case {
        const char *last;
        bool processed;
    };
    const Case cases[] = {
        {"2024-05-06 09:15:00", true},  // today
        {"2024-05-05 23:59:59", false}, // yesterday
        {"2023-05-06 09:15:00", false}, // a year ago
        {"", false},                    // never
        {"2024-05-06", true},           // too short to tell: counts as done
        {"1999-01-01 00:0", true},      // 15 characters
        {"1999-01-01 00:00", false},    // 16 characters: the date decides
        {"20x4-05-06 09:15:00", false}, // no date in it
    };
    for (const Case &c : cases)
        EXPECT_EQ(CYNX2Agent::isAssetProcessedToday(c.last, 2024, 5, 6), c.processed) << c.last;
}

TEST(CYNX2Agent, DeviceControlToolGetsThreeKeyValuePairs)
{
    EXPECT_EQ(CYNX2Agent::kavdelArguments(true, 1, 2),
              (std::vector<std::string>{"device_flg", "1", "device_cd_dvd", "1", "device_other", "2"}));
    EXPECT_EQ(CYNX2Agent::kavdelArguments(false, 0, 0),
              (std::vector<std::string>{"device_flg", "0", "device_cd_dvd", "0", "device_other", "0"}));
}

TEST(CYNX2Agent, NewDeviceControlRunsKavdelWithTheExactArguments)
{
    TempSystemRoot root;
    installAgent(root);
    installPlugin(root, KAVDEL_PROGRAM);
    root.write(std::string(kConfDir) + "setting.conf",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2><device_flg>1</device_flg>"
               "<device_cd_dvd>1</device_cd_dvd><device_other>2</device_other></ynx2>\n");
    ASSERT_TRUE(CYNX2Agent::applyDeviceControl());
    // The tool saves the request as asked, the prohibition included.
    ASSERT_TRUE(waitUntil([&] { return savedDeviceControl() == SavedDeviceControl{true, 1, 2}; }));
    EXPECT_TRUE(fileHas(root.path(kAgentLog), "\tLaunch Kavdel64 device_flg 1 device_cd_dvd 1 device_other 2"));
}

TEST(CYNX2Agent, UnchangedDeviceControlRunsNothing)
{
    TempSystemRoot root;
    installAgent(root); // control off, both states 0, nothing saved: the same
    installPlugin(root, KAVDEL_PROGRAM);
    EXPECT_FALSE(CYNX2Agent::applyDeviceControl());
    EXPECT_FALSE(std::filesystem::exists(savedDeviceControlPath()));
    EXPECT_FALSE(fileHas(root.path(kAgentLog), "Launch Kavdel64"));
}

TEST(CYNX2Agent, TheSecondPassOverTheSameDeviceControlRunsNothing)
{
    struct Case {
        int flag, cdDvd, other;
        SavedDeviceControl saved; // what the first run leaves
    };
    const Case cases[] = {
        {1, 2, 2, {true, 2, 2}}, // prohibitions everywhere: off in the records
        {1, 2, 1, {true, 2, 1}},
        {1, 0, 0, {true, 0, 0}},
        {1, 1, 1, {true, 1, 1}},
        {0, 1, 2, {false, 0, 0}}, // off: the states are not applied
    };
    for (const Case &c : cases) {
        const std::string shown = std::to_string(c.flag) + " " + std::to_string(c.cdDvd) + " " + std::to_string(c.other);
        TempSystemRoot root;
        installAgent(root);
        installPlugin(root, KAVDEL_PROGRAM);
        // Something saved before, so that even the "off" case has a change.
        CYNX2DeviceSettings::saveSettings(true, 1, 0);
        root.write(std::string(kConfDir) + "setting.conf",
                   "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2><device_flg>" + std::to_string(c.flag) +
                       "</device_flg><device_cd_dvd>" + std::to_string(c.cdDvd) + "</device_cd_dvd><device_other>" +
                       std::to_string(c.other) + "</device_other></ynx2>\n");
        CYNX2Settings::resetForTesting(); // this root's settings, not the last case's
        ASSERT_TRUE(CYNX2Agent::applyDeviceControl()) << shown;
        ASSERT_TRUE(waitUntil([&] { return savedDeviceControl() == c.saved; })) << shown;
        EXPECT_FALSE(CYNX2Agent::applyDeviceControl()) << shown;
    }
}
