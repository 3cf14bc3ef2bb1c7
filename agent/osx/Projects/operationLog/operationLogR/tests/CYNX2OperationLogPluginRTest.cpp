#include "CYNX2FileSystemLogX.h"
#include "CYNX2OperationLogPluginR.h"
#include "CYNX2OperationLogXMLMaker.h"
#include "CYNX2RootLoggerRegistry.h"
#include "OplogTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

using namespace oplog_test;
namespace fs = std::filesystem;

namespace {

const std::string kSpool = "/var/spool/VelmoMacAgent";

// A logger entry that is never wanted: its switch test counts the
// supervision thread's settings passes.
std::atomic<int> gPasses{0};

class IdleAction : public CZQStartEndThread
{
public:
    void start() override {}
};

void countPasses()
{
    static const bool registered = [] {
        static IdleAction idle;
        CYNX2RootLoggerRegistry::registerLogger({1000, "pass counter", [] {
                                                     ++gPasses;
                                                     return false;
                                                 },
                                                 []() -> CZQStartEndThread * { return &idle; }, [] {}});
        return true;
    }();
    (void)registered;
}

// A logger entry whose switch-off, once armed, takes its time: it waits (up
// to 2 s) for a settings pass of another supervision thread, which must not
// come while it is still switching off.
std::mutex gOffLock;
std::condition_variable gOffChanged;
bool gOffArmed = false, gInOff = false, gPassDuringOff = false;

void watchSwitchOff()
{
    static const bool registered = [] {
        static IdleAction idle;
        CYNX2RootLoggerRegistry::registerLogger(
            {1001, "slow switch-off",
             [] {
                 std::lock_guard<std::mutex> lock(gOffLock);
                 if (gInOff) {
                     gPassDuringOff = true;
                     gOffChanged.notify_all();
                 }
                 return false;
             },
             []() -> CZQStartEndThread * { return &idle; },
             [] {
                 std::unique_lock<std::mutex> lock(gOffLock);
                 if (!gOffArmed)
                     return;
                 gOffArmed = false;
                 gInOff = true;
                 gOffChanged.notify_all();
                 gOffChanged.wait_for(lock, std::chrono::seconds(2), [] { return gPassDuringOff; });
                 gInOff = false;
                 gOffChanged.notify_all();
             }});
        return true;
    }();
    (void)registered;
}

class RootProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root.mkdir(kSpool);
        root.mkdir("/tmp");
        CYNX2OperationLogPluginR::resetForTesting();
    }
    void TearDown() override
    {
        stopProgram();
        CYNX2OperationLogPluginR::resetForTesting();
    }

    // The saved documents' system records in order, "COMMAND collected".
    std::vector<std::string> savedRecords(std::string *users = nullptr) const
    {
        std::vector<std::string> out;
        static const std::regex record("<ynx2_operation_systems>\\s*<command>([A-Z_]+)</command>\\s*"
                                       "<collected>([^<]*)</collected>");
        static const std::regex user("<user_name>([^<]*)</user_name>");
        for (const std::string &name : filesIn(root.path(kSpool), "operation")) {
            const std::string text = TempSystemRoot::read(root.path(kSpool + "/" + name));
            for (std::sregex_iterator it(text.begin(), text.end(), record), end; it != end; ++it)
                out.push_back((*it)[1].str() + " " + (*it)[2].str());
            std::smatch match;
            if (users && std::regex_search(text, match, user))
                *users += match[1].str() + ";";
        }
        return out;
    }
    static std::vector<std::string> commands(const std::vector<std::string> &records)
    {
        std::vector<std::string> out;
        for (const std::string &record : records)
            out.push_back(record.substr(0, record.find(' ')));
        return out;
    }

    void logIn()
    {
        root.write("/tmp/.VelmoMacLoginUser.xml", "name:alice\ndir:" + root.home() + std::string(1, '\0'));
        root.write("/dev/console", "");
    }
    void logOut() { fs::remove(root.path("/dev/console")); }

    void startProgram()
    {
        mark = TestLog::mark();
        program = std::thread([] { CYNX2OperationLogPluginR::getCYNX2OperationLogPluginR()->run(nullptr); });
    }
    void stopProgram()
    {
        if (!program.joinable())
            return;
        CYNX2OperationLogPluginR::requestStop();
        program.join();
    }
    // Two more passes have begun: one ran whole after this call.
    static bool aPassWentBy()
    {
        const int from = gPasses.load();
        return eventually([&] { return gPasses.load() >= from + 2; });
    }
    bool logged(const std::string &text, size_t count = 1) const
    {
        return eventually([&] { return countOf(TestLog::since(mark), text) >= count; });
    }
    static bool eventually(const std::function<bool()> &done)
    {
        for (int i = 0; i < 500; ++i) {
            if (done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }

    OplogRoot root;
    MovableClock clock;
    std::thread program;
    size_t mark = 0;
};

TEST_F(RootProgram, TheLastLoginFileGivesTheRecordsOfASessionThatEndedUnseen)
{
    struct Case {
        const char *name;
        std::string content;
        std::vector<std::string> records;
        std::string users;
    };
    const std::string at = "2024-01-02 03:04:05";
    const Case cases[] = {
        {"logged in", "login\nbob\n" + at, {"LOG_OFF " + at, "POWER_OFF " + at}, "bob;"},
        {"logged out, nobody named", "logout\n\n" + at, {"POWER_OFF " + at}, "alice;"},
        {"Login is not login", "Login\nbob\n" + at, {"POWER_OFF " + at}, "bob;"},
        {"nor is login with a blank", "login \nbob\n" + at, {"POWER_OFF " + at}, "bob;"},
        {"two lines", "login\nbob\n", {}, ""},
    };
    auto *plugin = CYNX2OperationLogPluginR::getCYNX2OperationLogPluginR();
    for (const Case &c : cases) {
        for (const std::string &name : filesIn(root.path(kSpool)))
            fs::remove(root.path(kSpool + "/" + name));
        const std::string file = root.write(kConf + "lastlogin.log", c.content);
        plugin->recoverLastLogin();
        std::string users;
        EXPECT_EQ(savedRecords(&users), c.records) << c.name;
        EXPECT_EQ(users, c.users) << c.name;
        EXPECT_FALSE(fs::exists(file)) << c.name;
    }
}

TEST_F(RootProgram, ASessionBeforeTheLoginEndsWithLogOffAndPowerOffAtTheMarker)
{
    clock.set(1700000000); // 2023-11-14 22:13:20 UTC
    CYNX2OperationLogPluginR::setClock(&clock);
    startProgram();
    ASSERT_TRUE(logged(CYNX2OperationLogPluginR::WAIT_LOGIN_MESSAGE));
    clock.advance(10);
    logIn();
    ASSERT_TRUE(logged(CYNX2OperationLogPluginR::START_OPERATION_LOG_MESSAGE));
    const std::string lastLogin = root.path(kConf + "lastlogin.log");
    ASSERT_TRUE(eventually([&] { return fs::exists(lastLogin); }));
    EXPECT_EQ(TempSystemRoot::read(lastLogin), "login\nalice\n2023-11-14 22:13:30");
    // Rewritten once 60 s have passed, by a new file.
    clock.advance(61);
    ASSERT_TRUE(eventually([&] { return TempSystemRoot::read(lastLogin) == "login\nalice\n2023-11-14 22:14:31"; }));

    root.write("/Users/alice/.VelmoMacAgent/power.off", std::string("\x32\x78\x6E\x79\0\0\0\0", 8));
    logOut();
    ASSERT_TRUE(logged(CYNX2OperationLogPluginR::DETECT_POWER_OFF_MESSAGE));
    ASSERT_TRUE(logged(CYNX2OperationLogPluginR::WAIT_LOGIN_MESSAGE, 2));
    EXPECT_EQ(savedRecords(), (std::vector<std::string>{"POWER_ON 2023-11-14 22:13:20", "LOG_ON 2023-11-14 22:13:30",
                                                        "LOG_OFF 2023-11-14 22:14:31",
                                                        "POWER_OFF 2023-11-14 22:14:33"}));
    EXPECT_FALSE(fs::exists(root.path("/Users/alice/.VelmoMacAgent/power.off")));
    EXPECT_FALSE(fs::exists(lastLogin));
}

TEST_F(RootProgram, ASwitchOffDropsRecordsAndALogOffWithoutMarkerLeavesLogout)
{
    logIn();
    startProgram();
    ASSERT_TRUE(logged(CYNX2OperationLogPluginR::START_OPERATION_LOG_MESSAGE));
    // Reloaded in place, as the program's threads read the settings.
    root.setSetting("general_get_operation_flg", "0", true);
    ASSERT_TRUE(logged(CYNX2OperationLogPluginR::WAIT_LOGGING_ON_MESSAGE));
    EXPECT_TRUE(savedRecords().empty()) << "the unsaved POWER_ON went with the document";
    root.setSetting("general_get_operation_flg", "1", true);
    ASSERT_TRUE(logged(CYNX2OperationLogPluginR::START_OPERATION_LOG_MESSAGE, 2));

    // A marker that is no regular file of alice's is not one.
    fs::create_symlink(root.path("/elsewhere"), root.path("/Users/alice/.VelmoMacAgent/power.off"));
    logOut();
    ASSERT_TRUE(logged(CYNX2OperationLogPluginR::DETECT_LOGOUT_MESSAGE));
    ASSERT_TRUE(logged(CYNX2OperationLogPluginR::WAIT_LOGIN_MESSAGE));
    EXPECT_EQ(commands(savedRecords()), (std::vector<std::string>{"LOG_OFF"}));
    EXPECT_EQ(TempSystemRoot::read(root.path(kConf + "lastlogin.log")).substr(0, 9), "logout\n\n2")
        << "nobody is at the console any more";
    EXPECT_EQ(TestLog::since(mark).find(CYNX2OperationLogPluginR::DETECT_POWER_OFF_MESSAGE), std::string::npos);
    EXPECT_TRUE(fs::is_symlink(root.path("/Users/alice/.VelmoMacAgent/power.off")));
}

TEST_F(RootProgram, ASettingsReloadIsRecordedOnlyWithAgentLoggingOnAndOnlyOnce)
{
    countPasses();
    logIn();
    startProgram();
    ASSERT_TRUE(logged(CYNX2OperationLogPluginR::START_OPERATION_LOG_MESSAGE));
    ASSERT_TRUE(aPassWentBy());

    // Each reload is made by the check here; the next pass takes its report.
    for (const char *agent : {"0", "1"}) {
        root.setSetting("operation_agent", agent, true);
        EXPECT_EQ(CYNX2Settings::getCYNX2Settings()->isCollectAgentOperationLog(), agent[0] == '1');
        ASSERT_TRUE(aPassWentBy());
    }
    ASSERT_TRUE(aPassWentBy()) << "passes without a reload add nothing";

    logOut();
    ASSERT_TRUE(logged(CYNX2OperationLogPluginR::WAIT_LOGIN_MESSAGE));
    std::string saved;
    for (const std::string &name : filesIn(root.path(kSpool), "operation"))
        saved += TempSystemRoot::read(root.path(kSpool + "/" + name));
    static const std::regex agentRecord("<ynx2_operation_agents>\\s*<command>UPDATE_SETTING</command>\\s*"
                                        "<collected>\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d</collected>\\s*"
                                        "<utc_diftime>-?\\d+</utc_diftime>\\s*</ynx2_operation_agents>");
    EXPECT_EQ(std::distance(std::sregex_iterator(saved.begin(), saved.end(), agentRecord), std::sregex_iterator()), 1)
        << saved;
    EXPECT_EQ(countOf(saved, "UPDATE_SETTING"), 1u);
}

TEST_F(RootProgram, AStartWithinASessionGivesPowerOnAloneAndTheNextSessionWaitsForTheLoggersToBeOff)
{
    watchSwitchOff();
    logIn();
    startProgram();
    ASSERT_TRUE(logged(CYNX2OperationLogPluginR::START_OPERATION_LOG_MESSAGE));
    {
        std::lock_guard<std::mutex> lock(gOffLock);
        gOffArmed = true;
        gPassDuringOff = false;
    }
    logOut();
    ASSERT_TRUE(logged(CYNX2OperationLogPluginR::DETECT_LOGOUT_MESSAGE));
    // The logout is reported before the session's document is written out:
    // its records are read once the save that follows has been made.
    ASSERT_TRUE(logged(CYNX2OperationLogXMLMaker::SAVED_TEXT));
    EXPECT_EQ(commands(savedRecords()), (std::vector<std::string>{"POWER_ON", "LOG_OFF"}))
        << "the user was there before the program";

    // Back while the first session's loggers are still being switched off.
    {
        std::unique_lock<std::mutex> lock(gOffLock);
        ASSERT_TRUE(gOffChanged.wait_for(lock, std::chrono::seconds(10), [] { return gInOff; }));
    }
    logIn();
    ASSERT_TRUE(logged(CYNX2OperationLogPluginR::START_OPERATION_LOG_MESSAGE, 2));
    {
        std::unique_lock<std::mutex> lock(gOffLock);
        ASSERT_TRUE(gOffChanged.wait_for(lock, std::chrono::seconds(10), [] { return !gInOff; }));
        EXPECT_FALSE(gPassDuringOff) << "the new session switched loggers while the old one's were being switched off";
    }
    countPasses();
    EXPECT_TRUE(aPassWentBy()) << "the new session's supervision runs once the old one is off";
}

} // namespace
