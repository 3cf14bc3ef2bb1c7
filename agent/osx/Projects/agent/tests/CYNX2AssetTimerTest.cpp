#include "DownloadFixture.h"
#include "FakeDateClock.h"

#include "CYNX2ActionRegistry.h"
#include "CYNX2Agent.h"
#include "CYNX2AssetTimer.h"
#include "CYNX2AssetTimerAction.h"
#include "CYNX2ChildProcessX.h"
#include "CYNX2LoginLogoutAction.h"

namespace fs = std::filesystem;

namespace {

const std::string kSchedule = "<general_get_asset_flg>1</general_get_asset_flg><asset_type>3</asset_type>"
                              "<asset_date>0</asset_date><asset_week>0</asset_week><asset_time>1200</asset_time>";

class Asset : public DownloadFixture
{
protected:
    void SetUp() override
    {
        DownloadFixture::SetUp();
        mClock = new FakeDateClock; // left for timer threads that end after the test
        mClock->setLocal(2026, 3, 2, 9, 15, 7);
    }
    void installCollector()
    {
        fs::copy_file(ASSET_COLLECTOR, mPlugin + "VelmoMacAsset64", fs::copy_options::overwrite_existing);
        ::chmod((mPlugin + "VelmoMacAsset64").c_str(), 0755);
    }
    // The finished asset documents the collector left in the spool folder.
    size_t assetFiles()
    {
        size_t count = 0;
        std::error_code error;
        for (const auto &entry : fs::directory_iterator(mRoot + "/var/spool/VelmoMacAgent/", error))
            count += entry.path().filename().string().rfind("assets", 0) == 0 ? 1 : 0;
        return count;
    }
    std::vector<IntervalDate> entries(CYNX2AssetTimerAction *action)
    {
        std::lock_guard<std::mutex> guard(action->dates().list().lock);
        std::vector<IntervalDate> result;
        for (const TimerDate &entry : action->dates().list().entries)
            result.push_back(entry.date);
        return result;
    }
    FakeDateClock *mClock = nullptr;
};

TEST_F(Asset, RuntimeConfIsWrittenWholeAndReadBack)
{
    ASSERT_TRUE(CYNX2AssetTimer::setLastAssetTime("2024-05-06 09:15:00"));
    EXPECT_EQ(read(mConf + "runtime.conf"), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                             "<ynx2 ver=\"1.0\" type=\"assetRunTime\">\r\n"
                                             "\t<lastAssetTime>2024-05-06 09:15:00</lastAssetTime>\r\n"
                                             "</ynx2>\r\n");
    EXPECT_EQ(CYNX2AssetTimer::getLastAssetTime(), "2024-05-06 09:15:00");

    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const struct
    {
        std::string content;
        const char *expected;
    } cases[] = {
        {xml + "<ynx2><lastAssetTime>2024-05-06</lastAssetTime></ynx2>", "2024-05-06"},
        {xml + "<other><lastAssetTime>2024-05-06 09:15:00</lastAssetTime></other>", ""},
        {xml + "<ynx2><x><lastAssetTime>2024-05-06 09:15:00</lastAssetTime></x></ynx2>", ""},
        {xml + "<ynx2><lastAsset", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        write(mConf + "runtime.conf", c.content);
        EXPECT_EQ(CYNX2AssetTimer::getLastAssetTime(), c.expected) << c.content;
    }
    fs::remove(mConf + "runtime.conf");
    EXPECT_EQ(CYNX2AssetTimer::getLastAssetTime(), "");

    // A conf folder that cannot take the file: false, nothing else.
    fs::remove_all(mConf);
    EXPECT_FALSE(CYNX2AssetTimer::setLastAssetTime("2024-05-06 09:15:00"));
}

TEST_F(Asset, AFiringStartsTheCollectorAndKeepsItsStartTime)
{
    CYNX2DateTimerArray dates;
    CYNX2AssetTimer timer(dates.list());

    // No collector: nothing is stored.
    ASSERT_TRUE(CYNX2AssetTimer::setLastAssetTime("2026-03-01 12:00:00"));
    timer.fireTask(3);
    EXPECT_TRUE(logged("E [Asset] Can NOT launched."));
    EXPECT_EQ(CYNX2AssetTimer::getLastAssetTime(), "2026-03-01 12:00:00");

    installCollector();
    timer.fireTask(3);
    EXPECT_TRUE(logged("I [Asset] fireTask"));
    EXPECT_TRUE(logged("I [Asset] Launched."));
    EXPECT_EQ(CYNX2AssetTimer::getLastAssetTime(), "2026-03-02 09:15:07");
    EXPECT_EQ(CYNX2ActionRegistry::lastRunReader(CYNX2ActionRole::Asset), &CYNX2AssetTimer::getLastAssetTime);
    EXPECT_TRUE(CYNX2Agent::isAssetProcessedToday(CYNX2AssetTimer::getLastAssetTime(), 2026, 3, 2))
        << "a wake-up today does nothing";
    EXPECT_FALSE(CYNX2Agent::isAssetProcessedToday(CYNX2AssetTimer::getLastAssetTime(), 2026, 3, 3));
    ASSERT_TRUE(daemon_fixture::waitUntil([&] { return assetFiles() == 1; }));
    EXPECT_EQ(CYNX2ChildProcessX::recordedChildren().size(), 1u) << "SIGTERM ends the collector";

    // A plug-in folder that others can write is refused.
    ::chmod(mPlugin.c_str(), 0777);
    mClock->advance(60);
    timer.fireTask(3);
    ::chmod(mPlugin.c_str(), 0755);
    EXPECT_EQ(CYNX2AssetTimer::getLastAssetTime(), "2026-03-02 09:15:07");
}

TEST_F(Asset, TheActionRunsTheCollectorAtItsTimesAndAfterTheStartDelay)
{
    installCollector();
    CYNX2AssetTimerAction *action = CYNX2AssetTimerAction::getCYNX2AssetTimerAction();

    settings("<general_get_asset_flg>0</general_get_asset_flg>", "");
    action->start();
    EXPECT_TRUE(logged("I [Asset] OFF."));
    EXPECT_FALSE(action->isStarted());

    // A login at 09:58 with AssetStartDelay 5: a once entry for 10:03.
    mClock->setLocal(2026, 3, 2, 9, 58);
    settings(kSchedule, "<AssetStartDelay>5</AssetStartDelay>");
    action->start();
    EXPECT_TRUE(logged("I [Asset] ON."));
    EXPECT_TRUE(action->isStarted());
    EXPECT_EQ(entries(action), (std::vector<IntervalDate>{{3, 0, 12, 0}, {99, 0, 10, 3}}));

    mClock->setLocal(2026, 3, 2, 10, 3);
    ASSERT_TRUE(daemon_fixture::waitUntil([&] { return assetFiles() == 1; }))
        << "the timer thread starts the collector at 10:03";
    EXPECT_EQ(CYNX2AssetTimer::getLastAssetTime(), "2026-03-02 10:03:00");

    // A restart (a wake-up, new settings) drops the fired once entry and adds
    // a new one; the schedule entry keeps its state.
    mClock->setLocal(2026, 3, 3, 8, 0);
    {
        std::lock_guard<std::recursive_mutex> guard(CYNX2ActionRegistry::lock());
        EXPECT_TRUE(CYNX2LoginLogoutAction::restartAsset());
    }
    EXPECT_EQ(entries(action), (std::vector<IntervalDate>{{3, 0, 12, 0}, {99, 0, 8, 5}}));
    action->end();
    EXPECT_FALSE(action->isStarted());
}

} // namespace
