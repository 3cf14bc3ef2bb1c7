#include "CYNX2OperationLogSaveTimerAction.h"
#include "CYNX2OperationLogXMLMaker.h"
#include "CYNX2OperationLoggerX.h"
#include "CZQDateUtils.h"
#include "OplogTestSupport.h"
#include "ScopedTimeZone.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

using namespace oplog_test;

namespace {

const std::string kGolden = std::string(GOLDEN_DIR) + "/twoRecords.xml";

// Adds one record as every logger does: stamp first, then one hold of the
// document's mutex for its fields and its count.
void addRecord(CYNX2OperationLogXMLMaker &maker, const std::string &command, const std::string &collected,
               const std::string &diftime, bool counted = true)
{
    std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
    Poco::XML::Element *record = maker.addXMLElement("ynx2_operation_systems", "command", command, nullptr);
    maker.addXMLElement("ynx2_operation_systems", "collected", collected, record);
    maker.addXMLElement("ynx2_operation_systems", "utc_diftime", diftime, record);
    if (counted)
        maker.incliment_save();
}

class Document : public ::testing::Test
{
protected:
    void SetUp() override
    {
        clock.set(1715000000);
        maker.setClock(&clock);
        maker.setNextSecondWait([this] { clock.advance(1); });
        CYNX2XMLMaker::setFileCounter(0);
        ASSERT_TRUE(maker.init());
    }

    std::vector<std::string> written() const { return filesIn(root.agentDir(), "operation"); }
    std::string content(const std::string &name) const { return TempSystemRoot::read(root.agentDir() + "/" + name); }

    OplogRoot root;
    MovableClock clock;
    CYNX2OperationLogXMLMaker maker{"log", "1.2", root.agentDir() + "/.operation.log", nullptr};
};

TEST_F(Document, TwoRecordsMatchTheGoldenFile)
{
    ScopedTimeZone zone("UTC0");
    addRecord(maker, "SLEEP", "2024-05-06 09:15:00", "0");
    addRecord(maker, "WAKE", "2024-05-06 09:20:00", "0");
    ASSERT_TRUE(maker.saveXML(false));
    const auto files = written();
    ASSERT_EQ(files, std::vector<std::string>{"operation240506125320000.log"});
    EXPECT_EQ(content(files[0]), TempSystemRoot::read(kGolden));
    EXPECT_EQ(maker.getWritedLogFileName(), root.agentDir() + "/" + files[0]);
    EXPECT_EQ(filesIn(root.agentDir(), ".operation"), std::vector<std::string>{});
}

TEST_F(Document, TheLimitSavesExactlyItsRecordsAndTenActsAsAHundred)
{
    struct Case {
        const char *count;
        int limit;
    };
    for (const Case c : {Case{"100", 100}, Case{"10", 100}, Case{"150", 150}}) {
        SCOPED_TRACE(c.count);
        root.writeData(std::string("<operationLogSaveCount>") + c.count + "</operationLogSaveCount>");
        CYNX2Settings::resetForTesting();
        for (const std::string &name : written())
            std::filesystem::remove(root.agentDir() + "/" + name);
        const size_t mark = TestLog::mark();
        for (int i = 1; i < c.limit; ++i)
            addRecord(maker, "MOUNT_DEV", "2024-05-06 09:15:00", "0");
        EXPECT_TRUE(written().empty());
        EXPECT_EQ(maker.getRecordCount(), static_cast<uint64_t>(c.limit - 1));
        addRecord(maker, "MOUNT_DEV", "2024-05-06 09:15:00", "0");
        const auto files = written();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(countOf(content(files[0]), "<ynx2_operation_systems>"), static_cast<size_t>(c.limit));
        EXPECT_NE(TestLog::since(mark).find("log limit over: " + std::to_string(c.limit)), std::string::npos);
        EXPECT_EQ(maker.getRecordCount(), 0u);
        EXPECT_FALSE(maker.isDirty());
    }
}

TEST_F(Document, AHeaderOnlyDocumentIsNeverWritten)
{
    EXPECT_FALSE(maker.saveXML(false));
    {
        std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
        EXPECT_FALSE(maker.saveXML(true));
    }
    EXPECT_TRUE(written().empty());
    // Uncounted records (sleep, wake) still make the document worth writing.
    addRecord(maker, "SLEEP", "2024-05-06 09:15:00", "0", false);
    EXPECT_EQ(maker.getRecordCount(), 0u);
    EXPECT_TRUE(maker.saveXML(false));
    EXPECT_EQ(written().size(), 1u);
    EXPECT_FALSE(maker.saveXML(false));
    EXPECT_EQ(written().size(), 1u);
}

TEST_F(Document, HeaderCarriesTheCreatorsUserOrTheConsoleUser)
{
    CYNX2OperationLogXMLMaker named("log", "1.2", root.agentDir() + "/.operation.log", "bob");
    named.setClock(&clock);
    ASSERT_TRUE(named.init());
    addRecord(named, "SLEEP", "2024-05-06 09:15:00", "0");
    ASSERT_TRUE(named.saveXML(false));
    EXPECT_NE(content(written().at(0)).find("<user_name>bob</user_name>"), std::string::npos);
}

TEST(DocumentDiftime, OffsetInMinutesEastOfUTC)
{
    OplogRoot root;
    struct Case {
        const char *zone;
        const char *expected;
    };
    for (const Case c : {Case{"IST-5:30", "330"}, Case{"<-0330>3:30", "-210"}, Case{"UTC0", "0"}}) {
        ScopedTimeZone zone(c.zone);
        EXPECT_EQ(CZQDateUtils::getUtcDiftimeString(), c.expected) << c.zone;
    }
}

TEST_F(Document, AHundredAndFirstSaveInOneSecondWaitsForTheNextSecond)
{
    for (int i = 0; i < 100; ++i) {
        addRecord(maker, "SLEEP", "2024-05-06 09:15:00", std::to_string(i), false);
        ASSERT_TRUE(maker.saveXML(false)) << i;
    }
    const int64_t first = clock.now();
    addRecord(maker, "WAKE", "2024-05-06 09:15:01", "last", false);
    ASSERT_TRUE(maker.saveXML(false));
    EXPECT_EQ(clock.now(), first + 1);
    const auto files = written();
    ASSERT_EQ(files.size(), 101u);
    const std::string later = "operation" + CZQDateUtils::dateValueToString(first + 1, CZQDateUtils::YYMMDDHHMMSS,
                                                                            CZQDateUtils::AS_LOCAL_TIME) +
                              "000.log";
    EXPECT_EQ(files.back(), later);
    EXPECT_NE(content(later).find("<utc_diftime>last</utc_diftime>"), std::string::npos);
}

// A disk that fills (here: the folder gone) keeps the records for the save
// that can write, and the limit does not try a write per record meanwhile.
TEST_F(Document, AFailedSaveKeepsItsRecordsForTheNextSaveThatWrites)
{
    const std::string away = root.agentDir() + ".away";
    std::filesystem::rename(root.agentDir(), away);
    const size_t mark = TestLog::mark();
    addRecord(maker, "SLEEP", "2024-05-06 09:15:00", "first");
    EXPECT_FALSE(maker.saveXML(false));
    for (int i = 0; i < 100; ++i)
        addRecord(maker, "MOUNT_DEV", "2024-05-06 09:15:00", "0");
    const std::string log = TestLog::since(mark);
    EXPECT_EQ(countOf(log, CYNX2OperationLogXMLMaker::SAVE_FAILED_TEXT), 2u) << log;
    EXPECT_NE(log.find("The records are kept for the next save (No such file or directory)."), std::string::npos) << log;
    std::filesystem::rename(away, root.agentDir());
    ASSERT_TRUE(maker.saveXML(false));
    const auto files = written();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(countOf(content(files[0]), "<ynx2_operation_systems>"), 101u);
    EXPECT_NE(content(files[0]).find("<utc_diftime>first</utc_diftime>"), std::string::npos);
    EXPECT_FALSE(maker.isDirty());
}

TEST_F(Document, PastItsBoundAnUnwritableDocumentIsDroppedWithALine)
{
    std::filesystem::remove_all(root.agentDir());
    const size_t mark = TestLog::mark();
    for (uint64_t i = 0; i < CYNX2OperationLogXMLMaker::kKeptRecordsBound; ++i)
        addRecord(maker, "MOUNT_DEV", "2024-05-06 09:15:00", "0");
    EXPECT_FALSE(maker.saveXML(false));
    EXPECT_NE(TestLog::since(mark).find(std::to_string(CYNX2OperationLogXMLMaker::kKeptRecordsBound) +
                                        " records were dropped: no save could write them"),
              std::string::npos);
    EXPECT_FALSE(maker.isDirty());
    EXPECT_EQ(maker.getRecordCount(), 0u);
}

TEST_F(Document, SaveTimerOfZeroSavesOnceAtStart)
{
    root.writeData("<operationLogSaveTimer>0</operationLogSaveTimer>");
    CYNX2Settings::resetForTesting();
    TestSignal saved;
    CYNX2OperationLogXMLMaker::setHeaderSource([&](const std::string &) {
        saved.notify();
        return CYNX2OperationLogXMLMaker::Header{"mac-01", "alice", "macOS", ""};
    });
    CYNX2OperationLoggerX::setXMLMaker(&maker);
    addRecord(maker, "SLEEP", "2024-05-06 09:15:00", "0");
    auto *action = CYNX2OperationLogSaveTimerAction::getCYNX2OperationLogSaveTimerAction();
    action->start();
    EXPECT_EQ(action->getInterval(), 0);
    ASSERT_TRUE(saved.waitFor(1));
    // The header is made inside the save, which holds the mutex to its end.
    { std::lock_guard<std::mutex> wait(CYNX2OperationLogXMLMaker::sMutex); }
    action->end();
    delete action;
    CYNX2OperationLoggerX::setXMLMaker(nullptr);
    EXPECT_EQ(written().size(), 1u);
    EXPECT_EQ(saved.count(), 1);
}

TEST_F(Document, ARecordAddedDuringATimedSaveLandsInTheNewDocument)
{
    TestSignal headerEntered, adderReady;
    std::thread adder;
    bool first = true;
    CYNX2OperationLogXMLMaker::setHeaderSource([&](const std::string &) {
        if (first) {
            first = false;
            headerEntered.notify();
            adderReady.waitFor(1);
        }
        return CYNX2OperationLogXMLMaker::Header{"mac-01", "alice", "macOS", ""};
    });
    addRecord(maker, "SLEEP", "2024-05-06 09:15:00", "before");
    std::thread saver([&] { maker.saveXML(false); });
    ASSERT_TRUE(headerEntered.waitFor(1));
    adder = std::thread([&] {
        adderReady.notify();
        addRecord(maker, "WAKE", "2024-05-06 09:15:01", "during");
    });
    saver.join();
    adder.join();
    const auto files = written();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(content(files[0]).find("before"), std::string::npos);
    EXPECT_EQ(content(files[0]).find("during"), std::string::npos);
    EXPECT_EQ(maker.getRecordCount(), 1u);
    ASSERT_TRUE(maker.saveXML(false));
    EXPECT_NE(content(written().at(1)).find("during"), std::string::npos);
}

} // namespace
