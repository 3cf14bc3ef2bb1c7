#include "DownloadFixture.h"
#include "FakeDateClock.h"

#include "CYNX2ActionRegistry.h"
#include "CYNX2DateTimerArray.h"
#include "CYNX2DeliveryTimer.h"
#include "CYNX2DeliveryTimerAction.h"
#include "CYNX2Logger.h"
#include "CZQThreadMan.h"
#include "UpdatePackages.h"

#include <set>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class Delivery : public DownloadFixture
{
protected:
    void fire()
    {
        CYNX2DeliveryTimer timer(mDates.list());
        timer.fireTask(99);
    }
    std::set<std::string> delivered()
    {
        std::set<std::string> names;
        for (const auto &entry : fs::directory_iterator(mDelivery))
            names.insert(entry.path().filename().string());
        return names;
    }
    CYNX2DateTimerArray mDates;
};

TEST_F(Delivery, TheNameTableDecidesWhatIsFetchedStoredAndRun)
{
    struct Case
    {
        std::string name;   // as the server sends it
        const char *stored; // the file run from the delivery folder, or "" when nothing is fetched
    };
    // Names that are not a plain file name are refused whole: nothing is
    // fetched, removed or run, not even under the part after the last "/".
    const Case cases[] = {
        {"tool", "tool"},      {"sub/dir/tool", ""}, {"../../x", ""},     {".", ""},
        {"(no tags)", ""},     {"a;touch x", ""},    {"$(touch x)", ""},  {"-rf", ""},
        {"tool two", ""},      {"tool.v2_b-1", "tool.v2_b-1"},
    };
    const std::string tool = program(mPrivate);
    size_t expectedRuns = 0;
    for (const Case &c : cases) {
        CYNX2DeliveryTimer::fileget = false;
        fs::remove_all(mDelivery);
        fs::create_directories(mDelivery);
        ::chmod(mDelivery.c_str(), 0755);
        const size_t requestsBefore = mServer->requests().size();
        serve("DELIVERYINFO", manager_server::deliveryInfoReply(c.name));
        serve("DELIVERYFILE", tool);
        fire();
        EXPECT_TRUE(CYNX2DeliveryTimer::fileget) << c.name;
        const auto requests = mServer->requests();
        if (*c.stored) {
            ++expectedRuns;
            ASSERT_EQ(requests.size(), requestsBefore + 2) << c.name;
            EXPECT_EQ(requests.back().type(), "DELIVERYFILE");
            EXPECT_NE(requests.back().body.find("<filename>" + std::string(c.stored) + "</filename>"),
                      std::string::npos);
            EXPECT_EQ(delivered(), (std::set<std::string>{c.stored})) << c.name;
            ASSERT_TRUE(waitForRuns(expectedRuns)) << c.name;
            EXPECT_EQ(runs().back(), "argc=1 " + std::string(c.stored));
            EXPECT_TRUE(logged("I SUCCESS_LAUNCH " + std::string(c.stored)));
        } else {
            EXPECT_EQ(requests.size(), requestsBefore + 1) << c.name << ": only DELIVERYINFO";
            EXPECT_TRUE(delivered().empty()) << c.name;
        }
        mServer.reset();
        startServer();
        CYNX2Settings::resetForTesting();
        write(mConf + "environment.conf",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ynx2_system><server_address>localhost</server_address>"
              "<port_number>" + std::to_string(mServer->port()) + "</port_number></ynx2_system>\n");
    }
    EXPECT_EQ(runs().size(), expectedRuns);
    EXPECT_FALSE(fs::exists(mDelivery + "x"));
    EXPECT_FALSE(fs::exists(mRoot + "/x"));
    EXPECT_FALSE(fs::exists("x")) << "no shell ran \"touch x\"";
}

TEST_F(Delivery, AnEarlierDeliveryIsKeptOrReplacedAndHiddenFilesAreLeftAlone)
{
    write(mDelivery + "tool", "earlier");
    write(mDelivery + ".hidden", "mine");
    serve("DELIVERYINFO", manager_server::deliveryInfoReply("tool"));
    fire();
    EXPECT_EQ(types(), (std::vector<std::string>{"DELIVERYINFO"}));
    EXPECT_TRUE(logged("I [DeliveryFile] have a file already = tool."));
    EXPECT_EQ(read(mDelivery + "tool"), "earlier");

    CYNX2DeliveryTimer::fileget = false;
    serve("DELIVERYINFO", manager_server::deliveryInfoReply("tool2"));
    serve("DELIVERYFILE", program(mPrivate));
    fire();
    EXPECT_EQ(delivered(), (std::set<std::string>{"tool2", ".hidden"}));
    EXPECT_EQ(fs::status(mDelivery + "tool2").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    ASSERT_TRUE(waitForRuns(1));

    // Once the answer was dealt with, later attempts return at once.
    const size_t before = mServer->requests().size();
    fire();
    EXPECT_EQ(mServer->requests().size(), before);
}

TEST_F(Delivery, AForeignSignedOrUnsignedFileIsDeletedAndNeverRun)
{
    for (const std::string &key : {mForeign, std::string()}) {
        CYNX2DeliveryTimer::fileget = false;
        serve("DELIVERYINFO", manager_server::deliveryInfoReply("tool"));
        serve("DELIVERYFILE", program(key));
        fire();
        EXPECT_TRUE(delivered().empty());
    }
    EXPECT_TRUE(runs().empty());
}

TEST_F(Delivery, RefusalsAndAnUnsafeFolderStoreNothing)
{
    script("DELIVERYINFO response=NG");
    fire();
    EXPECT_FALSE(CYNX2DeliveryTimer::fileget) << "the next login tries again";
    EXPECT_TRUE(logged("E [DeliveryFile] GET_DELIVERY_FILE_NAME returns 106."));
    EXPECT_TRUE(logged("I [DeliveryFile] No new file to deliveryFile."));

    ::chmod(mDelivery.c_str(), 0757);
    serve("DELIVERYINFO", manager_server::deliveryInfoReply("tool"));
    serve("DELIVERYFILE", program(mPrivate));
    fire();
    EXPECT_TRUE(CYNX2DeliveryTimer::fileget);
    ::chmod(mDelivery.c_str(), 0755);
    EXPECT_TRUE(delivered().empty());
    EXPECT_TRUE(runs().empty());
}

TEST_F(Delivery, EachStartSchedulesOneAttemptAfterTheDelay)
{
    auto *clock = new FakeDateClock; // left for the ended timer threads
    struct Case
    {
        int hour, minute;
        const char *line;
        IntervalDate entry;
    };
    const Case cases[] = {
        {10, 0, "I [DeliveryFile] will be at 10:5.", {99, 0, 10, 5}},
        {23, 57, "I [DeliveryFile] will be at 0:2.", {99, 0, 0, 2}},
    };
    settings("", "<DeliveryFileStartDelay>5</DeliveryFileStartDelay>");
    CYNX2DeliveryTimerAction *action = CYNX2DeliveryTimerAction::getCYNX2DeliveryTimerAction();
    CYNX2DeliveryTimer::fileget = true; // an attempt, should one fire, returns at once
    CYNX2Logger::getCYNX2Logger(); // its upkeep thread stays: counted before, not waited for
    const int threadsBefore = CZQThreadMan::threadCount();
    for (const Case &c : cases) {
        clock->setLocal(2026, 3, 2, c.hour, c.minute);
        action->start();
        EXPECT_TRUE(logged(c.line)) << c.line;
        EXPECT_TRUE(action->isStarted());
        {
            std::lock_guard<std::mutex> guard(action->dates().list().lock);
            ASSERT_EQ(action->dates().list().entries.size(), 1u);
            const TimerDate &entry = action->dates().list().entries.front();
            // 23:57 + 5 is ready at once: it may have fired already.
            EXPECT_EQ(entry.date.hour, c.entry.hour);
            EXPECT_EQ(entry.date.minute, c.entry.minute);
        }
    }
    action->end();
    // The timer thread goes after its pause; it must not outlive the
    // process's static objects.
    EXPECT_TRUE(CZQThreadMan::waitForThreadCount(threadsBefore, std::chrono::seconds(5)));
    EXPECT_TRUE(mServer->requests().empty());
}

} // namespace
