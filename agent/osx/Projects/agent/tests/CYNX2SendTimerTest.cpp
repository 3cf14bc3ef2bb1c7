#include "ManagerServerFixture.h"

#include "CYNX2SendTimer.h"
#include "CYNX2Settings.h"
#include "CZQClock.h"
#include "CZQFindFiles.h"

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class TestClock : public CZQClock
{
public:
    int64_t now() const override { return mNow; }
    int64_t mNow = 1800000000;
};

// The stored files of one pass and the settings that steer it, against the
// in-process manager server.
class SendTimer : public ManagerServerFixture
{
protected:
    void SetUp() override
    {
        ManagerServerFixture::SetUp();
        startServer();
        mSpool = mRoot + "/var/spool/VelmoMacAgent/";
        fs::create_directories(mSpool);
        configure(100, true, true);
    }

    void TearDown() override
    {
        CYNX2Settings::resetForTesting();
        ManagerServerFixture::TearDown();
    }

    void write(const std::string &path, const std::string &content)
    {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    void configure(int capacity, bool sendAsset, bool sendOprLog)
    {
        const std::string conf = mRoot + "/usr/local/VelmoMacAgent/conf/";
        const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        write(conf + "environment.conf", xml + "<ynx2_system><server_address>localhost</server_address><port_number>" +
                                             std::to_string(mServer->port()) + "</port_number></ynx2_system>\n");
        write(conf + "system.conf", xml + "<ynx2_system><computer_id>C-1</computer_id><agent_id>A-1</agent_id>"
                                          "</ynx2_system>\n");
        write(conf + "version.conf", xml + "<ynx2_system><agent_version>1.0</agent_version></ynx2_system>\n");
        write(conf + "setting.conf", xml + "<ynx2><general_sending_interval>60</general_sending_interval>"
                                           "<general_sending_capacity_limit>" + std::to_string(capacity) +
                                           "</general_sending_capacity_limit></ynx2>\n");
        write(conf + "data.conf", xml + "<ynx2><sendAsset>" + (sendAsset ? "1" : "0") + "</sendAsset><sendOprLog>" +
                                      (sendOprLog ? "1" : "0") + "</sendOprLog></ynx2>\n");
        CYNX2Settings::resetForTesting();
    }

    std::string asset(const std::string &name, size_t size = 0)
    {
        std::string body = "<ynx2 ver=\"1.4\" type=\"asset\"><n>" + name + "</n></ynx2>";
        if (size > body.size())
            body += std::string(size - body.size(), ' ');
        write(mSpool + name, body);
        return mSpool + name;
    }

    std::string operationLog(const std::string &name, size_t size = 0)
    {
        std::string body = "<ynx2 ver=\"1.2\" type=\"log\"><ynx2_operation_logs><user_name>alice</user_name>"
                           "</ynx2_operation_logs><ynx2_operation_systems><e>x</e></ynx2_operation_systems></ynx2>";
        if (size > body.size())
            body += std::string(size - body.size(), ' ');
        write(mSpool + name, body);
        return mSpool + name;
    }

    std::vector<std::string> types()
    {
        std::vector<std::string> result;
        for (const auto &request : mServer->requests())
            result.push_back(request.type());
        return result;
    }

    std::string mSpool;
};

TEST_F(SendTimer, FirstPassTenSecondsAfterTheStartThenEveryInterval)
{
    asset("assets1.log");
    TestClock clock;
    CYNX2SendTimer timer(10, 60, CYNX2SendTimer::SEND_CURRENT_USER);
    timer.setClock(&clock);
    timer.run(nullptr);
    clock.mNow += 9;
    timer.run(nullptr);
    EXPECT_TRUE(mServer->requests().empty());
    clock.mNow += 1;
    EXPECT_EQ(timer.run(nullptr), 0);
    EXPECT_EQ(types(), (std::vector<std::string>{"ASSET"}));
    EXPECT_FALSE(fs::exists(mSpool + "assets1.log"));

    asset("assets2.log");
    clock.mNow += 59;
    timer.run(nullptr);
    EXPECT_EQ(mServer->requests().size(), 1u);
    clock.mNow += 1;
    timer.run(nullptr);
    EXPECT_EQ(mServer->requests().size(), 2u);
}

TEST_F(SendTimer, APassSendsAssetsThenMergedLogsAndKeepsWhatFailed)
{
    const std::string accepted = asset("assets1.log");
    const std::string empty = mSpool + "assets0.log";
    write(empty, "");
    operationLog("operation1.log");
    operationLog("operation2.log");
    script("ASSET body=ok");
    CYNX2SendTimer timer(10, 60, CYNX2SendTimer::SEND_CURRENT_USER);
    EXPECT_EQ(timer.fireTask(0), 0);
    EXPECT_EQ(types(), (std::vector<std::string>{"ASSET", "LOG"}));
    EXPECT_FALSE(fs::exists(accepted));
    EXPECT_FALSE(fs::exists(empty)) << "an empty file is dropped without a request";
    EXPECT_TRUE(fs::is_empty(mSpool + "marge"));
    EXPECT_TRUE(logged("I [Agent] Send stored data to server."));
    EXPECT_TRUE(logged("I [Agent] Found 2 files to marge."));
    EXPECT_TRUE(logged("I [Agent] Found 1 files to send."));
    const std::string merged = mServer->requests().at(1).body;
    EXPECT_TRUE(logged("I [Agent] Sent size:" + std::to_string(merged.size()) + " 1st file is OK."));
}

TEST_F(SendTimer, AListStopsAtItsSecondFailureAndTheLogsStillGo)
{
    for (int i = 1; i <= 3; ++i)
        asset("assets" + std::to_string(i) + ".log");
    operationLog("operation1.log");
    script("ASSET status=500");
    script("ASSET status=500");
    CYNX2SendTimer timer(10, 60, CYNX2SendTimer::SEND_CURRENT_USER);
    EXPECT_EQ(timer.fireTask(0), 0) << "the pass takes the outcome of its LOG list";
    EXPECT_EQ(types(), (std::vector<std::string>{"ASSET", "ASSET", "LOG"}));
    EXPECT_TRUE(logged("E [Agent] Stop to send stored data."));
    EXPECT_EQ(std::count_if(fs::directory_iterator(mSpool), fs::directory_iterator(),
                            [](const auto &e) { return e.path().filename().string().rfind("assets", 0) == 0; }),
              3);
    const std::string size = std::to_string(fs::file_size(mSpool + "assets1.log"));
    EXPECT_TRUE(logged("E [Agent] Sent size:" + size + " 1st file is NG (500)."));
    EXPECT_TRUE(logged("E [Agent] Sent size:" + size + " 2nd file is NG (500)."));
}

TEST_F(SendTimer, AMergeDocumentCutShortIsMovedAsideAndNeverPosted)
{
    const std::string marge = mSpool + "marge/";
    write(marge + "mrgoperation_alice_260302093005_0002.log", "<?xml version=\"1.0\"?>\r\n<ynx2 ver=\"1.2\">\r\n<ynx2_op");
    write(marge + "mrgoperation_alice_260302093005_0003.log", "<?xml version=\"1.0\"?>\r\n<ynx2 ver=\"1.2\">\r\n</ynx2>\r\n");
    CYNX2SendTimer timer(10, 60, CYNX2SendTimer::SEND_CURRENT_USER);
    EXPECT_EQ(timer.fireTask(0), 0);
    ASSERT_EQ(types(), (std::vector<std::string>{"LOG"}));
    EXPECT_EQ(mServer->requests().at(0).body.substr(mServer->requests().at(0).body.size() - 9), "</ynx2>\r\n");
    const std::string kept = marge + "cut/mrgoperation_alice_260302093005_0002.log";
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(logged("E [Agent] Not sent " + marge + "mrgoperation_alice_260302093005_0002.log: it does not end in "
                       "its closing tag; kept as " + kept + "."));
    EXPECT_FALSE(fs::exists(marge + "mrgoperation_alice_260302093005_0003.log")) << "the whole one was accepted";
}

TEST_F(SendTimer, EarlySendWhenStoredDataOutgrowTheCapacity)
{
    TestClock clock;
    CYNX2SendTimer timer(10, 3600, CYNX2SendTimer::SEND_CURRENT_USER);
    timer.setClock(&clock);
    timer.run(nullptr); // schedules, arms the size check
    operationLog("operation1.log", 50999);
    operationLog("operation2.log", 50000); // 100 KB in all: not above the limit
    clock.mNow += 1;
    timer.run(nullptr);
    EXPECT_TRUE(mServer->requests().empty());

    fs::resize_file(mSpool + "operation2.log", 50001); // 101 KB
    clock.mNow += 1;
    timer.run(nullptr);
    EXPECT_EQ(types(), (std::vector<std::string>{"LOG"}));
    EXPECT_TRUE(logged("I [SendTimer] fireTask from doPeriodicTask. sizesiz=101 , sendCapacity=100"));
}

TEST_F(SendTimer, AFailedPassBlocksEarlySendsUntilARegularPassSucceeds)
{
    configure(100, true, false);
    TestClock clock;
    CYNX2SendTimer timer(10, 3600, CYNX2SendTimer::SEND_CURRENT_USER);
    timer.setClock(&clock);
    timer.run(nullptr);
    asset("assets1.log", 60000);
    asset("assets2.log", 60000);
    script("ASSET status=503");
    script("ASSET status=503");
    clock.mNow += 1;
    timer.run(nullptr);
    ASSERT_EQ(mServer->requests().size(), 2u);
    clock.mNow += 1;
    timer.run(nullptr);
    clock.mNow += 1;
    timer.run(nullptr);
    EXPECT_EQ(mServer->requests().size(), 2u) << "blocked after the failed pass";

    clock.mNow += 3600; // the regular pass succeeds and lifts the block
    timer.run(nullptr);
    EXPECT_EQ(mServer->requests().size(), 4u);
    asset("assets3.log", 120000);
    clock.mNow += 1;
    timer.run(nullptr);
    clock.mNow += 1;
    timer.run(nullptr);
    EXPECT_EQ(mServer->requests().size(), 5u);
}

TEST_F(SendTimer, SwitchedOffKindsAreNotSentEvenWhenTheyTriggerAnEarlySend)
{
    configure(100, false, true);
    TestClock clock;
    CYNX2SendTimer timer(10, 3600, CYNX2SendTimer::SEND_CURRENT_USER);
    timer.setClock(&clock);
    timer.run(nullptr);
    asset("assets1.log", 200000);
    clock.mNow += 1;
    timer.run(nullptr);
    EXPECT_TRUE(logged("I [SendTimer] fireTask from doPeriodicTask. sizesiz=200 , sendCapacity=100"));
    EXPECT_EQ(types(), std::vector<std::string>{}) << "assets off, no logs stored";
    EXPECT_TRUE(fs::exists(mSpool + "assets1.log"));
    EXPECT_TRUE(logged("I [Agent] Found 0 files to marge."));
    EXPECT_TRUE(logged("I [Agent] Found 0 files to send."));
}

TEST_F(SendTimer, OperationLogsInAUsersDirectoryCountOnlyWhenThatUserOwnsThem)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another account";
    write(mRoot + "/etc/passwd", "root:x:0:0:root:/var/root:/bin/sh\nalice:x:4242:4242:Alice:/Users/alice:/bin/sh\n");
    CYNX2Settings::getCYNX2Settings()->setUserName("alice");
    const std::string dir = mRoot + "/Users/alice/.VelmoMacAgent/";
    const std::string body = "<ynx2 ver=\"1.2\" type=\"log\"><ynx2_operation_logs><user_name>alice</user_name>"
                             "</ynx2_operation_logs><ynx2_operation_systems><e>x</e></ynx2_operation_systems></ynx2>";
    write(dir + "operation1.log", body);
    write(dir + "operation2.log", body);
    ASSERT_EQ(::chown((dir + "operation1.log").c_str(), 4242, 4242), 0);

    CZQFindFiles files(CYNX2Settings::getOperationLogPrefix());
    files.iterate(dir);
    CYNX2SendTimer timer(10, 60, CYNX2SendTimer::SEND_CURRENT_USER);
    EXPECT_TRUE(timer.logMarge(files, std::string()));
    EXPECT_FALSE(fs::exists(dir + "operation1.log")) << "alice's own file is merged";
    EXPECT_TRUE(fs::exists(dir + "operation2.log")) << "a file root put there is not read";
    EXPECT_TRUE(logged("E [Agent] Not merged " + dir + "operation2.log: owned by uid 0."));
    EXPECT_EQ(std::distance(fs::directory_iterator(mSpool + "marge"), fs::directory_iterator()), 1);
}

} // namespace
