#include "ManagerServerFixture.h"

#include "CYNX2Settings.h"
#include "CYNX2ActionRegistry.h"
#include "CYNX2SendTimerAction.h"
#include "CYNX2SettingsTimer.h"
#include "CYNX2SettingsTimerAction.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const std::string kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
std::atomic<int> gNotified{0};
void recordNotify()
{
    ++gNotified;
}

const std::string kOldSettings = kXml + "<ynx2><general_update_interval>60</general_update_interval></ynx2>\n";

class SettingsTimer : public ManagerServerFixture
{
protected:
    void SetUp() override
    {
        ManagerServerFixture::SetUp();
        startServer();
        mConf = mRoot + "/usr/local/VelmoMacAgent/conf/";
        fs::create_directories(mConf);
        write("environment.conf", kXml + "<ynx2_system><server_address>localhost</server_address><port_number>" +
                                      std::to_string(mServer->port()) + "</port_number></ynx2_system>\n");
        write("system.conf", kXml + "<ynx2_system><computer_id>C-1</computer_id><agent_id>A-1</agent_id>"
                                    "</ynx2_system>\n");
        write("version.conf", kXml + "<ynx2_system><agent_version>1.0</agent_version></ynx2_system>\n");
        write("setting.conf", kOldSettings);
        CYNX2Settings::resetForTesting();
        CYNX2SettingsTimer::setNotifyForTesting(&recordNotify);
        gNotified = 0;
    }

    void TearDown() override
    {
        CYNX2SettingsTimer::setNotifyForTesting(nullptr);
        CYNX2Settings::resetForTesting();
        ManagerServerFixture::TearDown();
    }

    void write(const std::string &name, const std::string &content)
    {
        std::ofstream(mConf + name, std::ios::binary) << content;
    }

    std::string settingsFile()
    {
        std::ifstream in(mConf + "setting.conf", std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    std::vector<std::string> types()
    {
        std::vector<std::string> result;
        for (const auto &request : mServer->requests())
            result.push_back(request.type());
        return result;
    }

    std::string mConf;
};

TEST_F(SettingsTimer, OneExchangePerFiringAsTheServerAnswers)
{
    struct Case
    {
        std::vector<std::string> script;
        std::vector<std::string> types;
        const char *logLine;
        bool replaced;
    };
    const Case cases[] = {
        {{"SETTINGINFO response=NG"}, {"SETTINGINFO"}, "I [Agent] No new settings.", false},
        {{"SETTINGINFO status=500"}, {"SETTINGINFO"}, "E [Agent] Can NOT confirm new settings by error(500).", false},
        {{"SETTINGDATA response=NG"}, {"SETTINGINFO", "SETTINGDATA"},
         "E [Agent] Can NOT get new settings by error(106).", false},
        {{"SETTINGDATA body=<ynx2><general_update_interval>"}, {"SETTINGINFO", "SETTINGDATA"},
         "I [Agent] Got new settings.", false},
        {{}, {"SETTINGINFO", "SETTINGDATA"}, "I [Agent] Got new settings.", true},
    };
    size_t requestsBefore = 0;
    for (const Case &c : cases) {
        write("setting.conf", kOldSettings);
        CYNX2Settings::resetForTesting();
        const size_t linesBefore = logLines().size();
        for (const std::string &line : c.script)
            script(line);
        const int notifiedBefore = gNotified;
        CYNX2SettingsTimer timer(60, 60);
        EXPECT_EQ(timer.fireTask(0), 0);
        EXPECT_EQ(gNotified - notifiedBefore, c.replaced ? 1 : 0) << "the daemon hears of new settings only";
        const std::vector<std::string> all = logLines();
        const std::vector<std::string> lines(all.begin() + static_cast<long>(linesBefore), all.end());
        auto has = [&](const std::string &line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
        EXPECT_TRUE(has("I [Agent] Confirm new settings to server."));
        std::vector<std::string> seen = types();
        seen.erase(seen.begin(), seen.begin() + static_cast<long>(requestsBefore));
        requestsBefore = types().size();
        EXPECT_EQ(seen, c.types) << c.logLine;
        EXPECT_TRUE(has(c.logLine)) << c.logLine;
        EXPECT_EQ(settingsFile(), c.replaced ? manager_server::defaultSettingsDocument() : kOldSettings)
            << c.logLine;
        if (c.replaced) {
            EXPECT_TRUE(has("I [Agent] Exist new settings."));
            EXPECT_EQ(CYNX2Settings::getCYNX2Settings()->getIntervalSec(), 300) << "the model read the new file";
        }
    }
}

TEST_F(SettingsTimer, AnUnreachableServerIsRetriedOnlyAtTheNextFiring)
{
    mServer.reset();
    CYNX2SettingsTimer timer(60, 60);
    EXPECT_EQ(timer.fireTask(0), 0);
    EXPECT_TRUE(logged("E [Agent] Can NOT confirm new settings by error(9996)."));
    EXPECT_EQ(settingsFile(), kOldSettings);
}

TEST_F(SettingsTimer, AnIntervalBelowOneAsksOnceAtTheStart)
{
    write("setting.conf", kXml + "<ynx2><general_update_interval>0</general_update_interval></ynx2>\n");
    CYNX2Settings::resetForTesting();
    script("SETTINGINFO response=NG");
    script("SETTINGINFO response=NG");
    CYNX2SettingsTimerAction *action = CYNX2SettingsTimerAction::getCYNX2SettingsTimerAction();
    action->start();
    EXPECT_TRUE(mServer->waitForRequests(1, std::chrono::seconds(5)));
    EXPECT_FALSE(mServer->waitForRequests(2, std::chrono::milliseconds(1500)));
    action->end();
    EXPECT_FALSE(action->isStarted());
}

TEST(ActionSet, TheSendAndSettingsActionsAreRegistered)
{
    std::lock_guard<std::recursive_mutex> guard(CYNX2ActionRegistry::lock());
    EXPECT_EQ(CYNX2ActionRegistry::find(CYNX2ActionRole::Send), CYNX2SendTimerAction::getCYNX2SendTimerAction());
    EXPECT_EQ(CYNX2ActionRegistry::find(CYNX2ActionRole::Settings),
              CYNX2SettingsTimerAction::getCYNX2SettingsTimerAction());
}

} // namespace
