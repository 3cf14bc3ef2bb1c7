#include "CYNX2Convenience.h"
#include "CYNX2DeviceSettings.h"
#include "CYNX2MCXCreator.h"
#include "CZQPropertyListX.h"
#include "KavdelFixture.h"
#include "KavdelMain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

using kavdel_fixture::Machine;

namespace {

const char *const kUsage =
    "usage: Kavdel64 KAVDEL_STATUS_KEY [0|1] CD_DVD_DEVICE_STATUS_KEY [0|1|2] EXTERNAL_DEVICE_STATUS_KEY [0|1|2]\n"
    "\tKAVDEL_STATUS_KEY 0:disable device controll, 1:enable device control\n"
    "\tCD_DVD_DEVICE_STATUS_KEY DCTL_R_W:rw, DCTL_R_ONLY:r_only, DCTL_PROHIBITION:prohibit\n"
    "\tEXTERNAL_DEVICE_STATUS_KEY DCTL_R_W:rw, DCTL_R_ONLY:r_only, DCTL_PROHIBITION:prohibit\n";

int run(std::vector<std::string> args, std::string *err = nullptr)
{
    args.insert(args.begin(), "Kavdel64");
    std::vector<const char *> argv;
    for (const auto &arg : args)
        argv.push_back(arg.c_str());
    std::ostringstream out;
    const int status = kavdelMain(static_cast<int>(argv.size()), argv.data(), out);
    if (err)
        *err = out.str();
    return status;
}

std::string flagsOf(const Machine &machine, const std::string &user)
{
    const auto values = machine.values(user, CYNX2MCXCreator::MCX_FLAGS);
    return values.size() == 1 ? values[0] : "(" + std::to_string(values.size()) + " values)";
}

} // namespace

TEST(Kavdel64, CommandLineTable)
{
    struct Case {
        std::vector<std::string> args;
        int flag, cdDvd, other; // flag -1: the usage text
    };
    const Case cases[] = {
        {{"device_flg", "1", "device_cd_dvd", "1", "device_other", "0"}, 1, 1, 0},
        {{"device_flg", "1", "device_cd_dvd", "2", "device_other", "2"}, 0, 0, 0}, // prohibitions are read/write: off
        {{"device_flg", "1", "device_cd_dvd", "2", "device_other", "1"}, 1, 0, 1},
        {{"device_flg", "0", "device_cd_dvd", "1", "device_other", "1"}, 0, 1, 1},
        {{"device_other", "1", "device_flg", "1", "device_cd_dvd", "0"}, 1, 0, 1}, // any order
        {{"device_flg", "yes", "device_cd_dvd", "1", "device_other", "1"}, 0, 1, 1}, // no number reads 0
        {{"device_flg", "1x", "device_cd_dvd", "1", "device_other", "0"}, 1, 1, 0},  // leading digits count
        {{"device_flg", "1", "device_flg", "0", "device_cd_dvd", "1"}, -1, 0, 0},    // device_other missing
        {{"device_flg", "1", "device_cd_dvd", "1", "junk", "device_other"}, -1, 0, 0}, // key without value
        {{"device_flg", "2", "device_cd_dvd", "1", "device_other", "0"}, -1, 0, 0},
        {{"device_flg", "1", "device_cd_dvd", "3", "device_other", "0"}, -1, 0, 0},
        {{"device_flg", "1", "device_cd_dvd", "-1", "device_other", "0"}, -1, 0, 0},
        {{"device_flg", "1", "device_cd_dvd", "99999999999", "device_other", "0"}, -1, 0, 0},
        {{"DEVICE_FLG", "1", "device_cd_dvd", "1", "device_other", "0"}, -1, 0, 0}, // keys are case-sensitive
        {{"device_flg", "1", "device_cd_dvd", "1"}, -1, 0, 0},
        {{"device_flg", "1", "device_cd_dvd", "1", "device_other", "0", "extra"}, -1, 0, 0},
        {{}, -1, 0, 0},
    };
    for (const Case &c : cases) {
        std::vector<const char *> argv{"Kavdel64"};
        std::string shown;
        for (const auto &arg : c.args) {
            argv.push_back(arg.c_str());
            shown += arg + " ";
        }
        const auto request = parseKavdelArguments(static_cast<int>(argv.size()), argv.data());
        if (c.flag < 0) {
            EXPECT_FALSE(request) << shown;
            Machine machine;
            std::string err;
            EXPECT_EQ(run(c.args, &err), 1) << shown;
            EXPECT_EQ(err, kUsage) << shown;
            continue;
        }
        ASSERT_TRUE(request) << shown;
        EXPECT_EQ(request->flag, c.flag) << shown;
        EXPECT_EQ(request->cdDvd, c.cdDvd) << shown;
        EXPECT_EQ(request->other, c.other) << shown;
    }
}

TEST(Kavdel64, ReleaseCodes)
{
    struct Case {
        const char *release; // nullptr: no SystemVersion.plist, as on Linux
        int code;
    };
    const Case cases[] = {{nullptr, 105}, {"10.15.7", 105}, {"11.2", 105}, {"10.5", 105},
                          {"10.4.11", 104}, {"10.3.9", 103}, {"10.2.8", 0},  {"9.2", 0}};
    for (const Case &c : cases) {
        Machine machine;
        if (c.release)
            machine.setRelease(c.release);
        EXPECT_EQ(CYNX2Convenience::getSystemVersion(), c.code) << (c.release ? c.release : "none");
    }
}

TEST(Kavdel64, EnableChangesEveryLocalUserButNetworkAccountsAndGuest)
{
    Machine machine;
    for (const char *user : {"alice", "bob", "net", "Guest", "broken"})
        machine.addUser(user);
    machine.writeRecord("bob", {{CYNX2MCXCreator::MCX_FLAGS, {"old-1", "old-2"}}, {CYNX2MCXCreator::MCX_SETTINGS, {"old"}}});
    machine.writeRecord("net", {{"dsAttrTypeStandard:OriginalNFSHomeDirectory", {"afp://server/net"}}});
    machine.writeRecord("Guest", {{"dsAttrTypeStandard:RealName", {"Guest User"}}});
    machine.root.write("/var/db/dslocal/nodes/Default/users/broken.plist", "not a record");
    const std::string netBefore = TempSystemRoot::read(machine.recordPath("net"));
    const std::string guestBefore = TempSystemRoot::read(machine.recordPath("Guest"));

    ASSERT_EQ(run({"device_flg", "1", "device_cd_dvd", "1", "device_other", "0"}), 0);
    const std::string flagsOn = CYNX2MCXCreator::createMCXFlagsXML(1).value();
    std::string savedPath;
    CYNX2DeviceSettings::getSettingsPath(savedPath);
    const std::string saved = TempSystemRoot::read(savedPath);
    ASSERT_FALSE(saved.empty());
    for (const char *user : {"alice", "bob"}) {
        EXPECT_EQ(flagsOf(machine, user), flagsOn) << user;
        EXPECT_EQ(machine.values(user, CYNX2MCXCreator::MCX_SETTINGS), std::vector<std::string>{saved}) << user;
    }
    EXPECT_EQ(TempSystemRoot::read(machine.recordPath("net")), netBefore);
    EXPECT_EQ(TempSystemRoot::read(machine.recordPath("Guest")), guestBefore);
    EXPECT_EQ(TempSystemRoot::read(machine.recordPath("broken")), "not a record");
    // 10.5 and later read the records; no preference file is copied.
    EXPECT_FALSE(std::filesystem::exists(machine.root.path("/Users/alice/Library/Preferences/com.apple.MCX.plist")));

    ASSERT_EQ(run({"device_flg", "0", "device_cd_dvd", "0", "device_other", "0"}), 0);
    EXPECT_FALSE(std::filesystem::exists(savedPath));
    for (const char *user : {"alice", "bob"}) {
        EXPECT_EQ(flagsOf(machine, user), CYNX2MCXCreator::createMCXFlagsXML(0).value()) << user;
        bool present = true;
        machine.values(user, CYNX2MCXCreator::MCX_SETTINGS, &present);
        EXPECT_FALSE(present) << user;
    }
    EXPECT_EQ(TempSystemRoot::read(machine.recordPath("net")), netBefore);
    EXPECT_EQ(TempSystemRoot::read(machine.recordPath("Guest")), guestBefore);
}

TEST(Kavdel64, UnsupportedReleaseChangesNothing)
{
    Machine machine;
    machine.addUser("alice");
    machine.setRelease("10.3.9");
    EXPECT_EQ(run({"device_flg", "1", "device_cd_dvd", "1", "device_other", "1"}), 1);
    std::string savedPath;
    CYNX2DeviceSettings::getSettingsPath(savedPath);
    EXPECT_FALSE(std::filesystem::exists(savedPath));
    EXPECT_FALSE(std::filesystem::exists(machine.recordPath("alice")));
}

TEST(Kavdel64, OnTenFourThePreferenceFileGoesToEachUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving the file to the user needs root";
    Machine machine;
    machine.setRelease("10.4.11");
    const std::string alice = machine.addUser("alice");
    const std::string bob = machine.addUser("bob");
    machine.root.write("/usr/local/VelmoMacAgent/conf/RestrainConfirm.plist", "<plist>restrain</plist>\n");
    std::filesystem::create_directories(alice + "/Library/Preferences");
    ASSERT_EQ(chown((alice + "/Library/Preferences").c_str(), 1000, 1000), 0);
    // bob's Preferences points elsewhere: root must not write through it.
    const std::string elsewhere = machine.root.mkdir("/elsewhere");
    std::filesystem::create_directories(bob + "/Library");
    std::filesystem::create_directory_symlink(elsewhere, bob + "/Library/Preferences");

    ASSERT_EQ(run({"device_flg", "1", "device_cd_dvd", "0", "device_other", "1"}), 0);
    EXPECT_EQ(TempSystemRoot::read(alice + "/Library/Preferences/com.apple.MCX.plist"), "<plist>restrain</plist>\n");
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    // The records are written on 10.4 as well, through its NetInfo node.
    EXPECT_EQ(flagsOf(machine, "bob"), CYNX2MCXCreator::createMCXFlagsXML(1).value());
}

TEST(Kavdel64, WithoutUsersTheSettingsAreStillSaved)
{
    Machine machine;
    ASSERT_EQ(run({"device_flg", "1", "device_cd_dvd", "0", "device_other", "1"}), 0);
    bool flag = false;
    int cdDvd = -1, other = -1;
    CYNX2DeviceSettings::getLatestSaved(flag, cdDvd, other);
    EXPECT_TRUE(flag);
    EXPECT_EQ(cdDvd, 0);
    EXPECT_EQ(other, 1);
}

TEST(Kavdel64, TheSavedDocumentIsTheRequestAsAskedWhileTheRecordsTreatAProhibitionAsReadWrite)
{
    struct Case {
        const char *flag, *cdDvd, *other;
        bool savedFlag;
        int savedCdDvd, savedOther;
        bool recordsOn; // the users' MCXFlags say control is on
        int recordCdDvd;
    };
    const Case cases[] = {
        {"1", "2", "1", true, 2, 1, true, 0},
        {"1", "1", "2", true, 1, 2, true, 1},
        {"1", "2", "2", true, 2, 2, false, 0}, // off in the records, yet saved as asked
        {"1", "0", "0", true, 0, 0, false, 0},
        {"0", "2", "1", false, 0, 0, false, 0},
    };
    for (const Case &c : cases) {
        const std::string shown = std::string(c.flag) + " " + c.cdDvd + " " + c.other;
        Machine machine;
        machine.addUser("alice");
        ASSERT_EQ(run({"device_flg", c.flag, "device_cd_dvd", c.cdDvd, "device_other", c.other}), 0) << shown;
        bool flag = !c.savedFlag;
        int cdDvd = -1, other = -1;
        CYNX2DeviceSettings::getLatestSaved(flag, cdDvd, other);
        EXPECT_EQ(flag, c.savedFlag) << shown;
        EXPECT_EQ(cdDvd, c.savedCdDvd) << shown;
        EXPECT_EQ(other, c.savedOther) << shown;
        EXPECT_EQ(flagsOf(machine, "alice"), CYNX2MCXCreator::createMCXFlagsXML(c.recordsOn ? 1 : 0).value()) << shown;
        bool present = false;
        const auto settings = machine.values("alice", CYNX2MCXCreator::MCX_SETTINGS, &present);
        EXPECT_EQ(present, c.recordsOn) << shown;
        if (c.recordsOn && settings.size() == 1) {
            CZQPropertyListX record;
            ASSERT_TRUE(CZQPropertyListX::fromXML(settings[0], record)) << shown;
            const CZQPropertyListX *cd = record.find("mcx_application_data");
            for (const char *key : {"com.apple.systemuiserver", "Forced"})
                cd = cd ? cd->find(key) : nullptr;
            cd = cd ? cd->at(0) : nullptr;
            for (const char *key : {"mcx_preference_settings", "mount-controls", "cd"})
                cd = cd ? cd->find(key) : nullptr;
            ASSERT_TRUE(cd) << shown;
            EXPECT_EQ(cd->size(), c.recordCdDvd == 0 ? 0u : 1u) << shown;
        }
    }
}
