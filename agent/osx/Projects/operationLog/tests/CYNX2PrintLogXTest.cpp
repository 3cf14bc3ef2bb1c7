#include "CYNX2PrintLogX.h"
#include "UserLoggerTestSupport.h"

#include <gtest/gtest.h>

#include <map>

using namespace oplog_test;

namespace {

class FakeJobs : public CYNX2PrintJobSource
{
public:
    bool getDests(std::vector<CYNX2PrintDest> &out) override
    {
        ++destCalls;
        out = dests;
        return reachable;
    }
    bool getCompletedJobs(const std::string &queue, std::vector<CYNX2PrintJob> &out) override
    {
        out = jobs[queue];
        return reachable;
    }

    std::vector<CYNX2PrintDest> dests;
    std::map<std::string, std::vector<CYNX2PrintJob>> jobs;
    bool reachable = true;
    int destCalls = 0;
};

CYNX2PrintDest dest(const std::string &queue, const std::string &info)
{
    return {queue, {{"printer-info", info}}};
}

class PrintLog : public PublishedDocument
{
protected:
    void SetUp() override
    {
        PublishedDocument::SetUp();
        root.writeData("<printlogInterval>5</printlogInterval>");
        CYNX2Settings::resetForTesting();
    }
    std::vector<std::string> records() { return recordsOf(maker, "ynx2_operation_prints"); }
    static std::string line(const std::string &collected, const std::string &title, const char *pdf,
                            const std::string &printer)
    {
        return "PRINT|collected=" + collected + "|utc_diftime|file_path=" + title + "|is_pdf=" + pdf +
               "|printer_name=" + printer + "|print_num=|printer_type=";
    }

    FakeJobs jobs;
    MovableClock clock{1715000000}; // 2024-05-06 12:53:20 UTC
    CYNX2PrintLogX logger{jobs, clock};
};

TEST_F(PrintLog, RecordsJobsCompletedAfterFirstSightOnceAtTheirCompletionTime)
{
    jobs.dests = {dest("null", "Office Printer")};
    jobs.jobs["null"] = {{"old.pdf", 1715000000 - 2}, {"edge.pdf", 1715000000 - 1}, {"report.pdf", 1715000000}};
    logger.run(nullptr);
    EXPECT_EQ(records(), (std::vector<std::string>{line("2024-05-06 12:53:20", "report.pdf", "1", "Office Printer")}));

    // The next poll waits for the interval; then a job of the same second as
    // the newest one is not new, a later one is.
    jobs.jobs["null"].push_back({"same-second.txt", 1715000000});
    jobs.jobs["null"].push_back({"later.txt", 1715000003});
    clock.advance(4);
    logger.run(nullptr);
    EXPECT_EQ(jobs.destCalls, 1);
    clock.advance(1);
    logger.run(nullptr);
    EXPECT_EQ(jobs.destCalls, 2);
    EXPECT_EQ(records(), (std::vector<std::string>{line("2024-05-06 12:53:20", "report.pdf", "1", "Office Printer"),
                                                   line("2024-05-06 12:53:23", "later.txt", "0", "Office Printer")}));
}

TEST_F(PrintLog, QueuesOfOneDisplayNameShareTheirThreshold)
{
    jobs.dests = {dest("a", "Shared"), dest("b", "Shared")};
    jobs.jobs["a"] = {{"first", 1715000010}};
    jobs.jobs["b"] = {{"older-on-b", 1715000005}, {"newer-on-b", 1715000011}};
    clock.set(1715000000);
    logger.run(nullptr);
    // Both queues' jobs lie after first sight, but b is compared with a's newest.
    EXPECT_EQ(records(), (std::vector<std::string>{line("2024-05-06 12:53:30", "first", "0", "Shared"),
                                                   line("2024-05-06 12:53:31", "newer-on-b", "0", "Shared")}));
}

TEST_F(PrintLog, AnUnreachableServerRecordsNothingAndKeepsPolling)
{
    jobs.reachable = false;
    jobs.dests = {dest("null", "Office Printer")};
    jobs.jobs["null"] = {{"report.pdf", 1715000000}};
    const size_t mark = TestLog::mark();
    logger.run(nullptr);
    EXPECT_TRUE(records().empty());
    EXPECT_NE(TestLog::since(mark).find("<<Print>> cupsLogCount:0"), std::string::npos);
    clock.advance(5);
    logger.run(nullptr);
    EXPECT_EQ(jobs.destCalls, 2);
}

TEST(PrinterName, PrefersInfoThenMakeAndModelThenTheQueue)
{
    using Options = std::vector<std::pair<std::string, std::optional<std::string>>>;
    struct Case
    {
        Options options;
        const char *name;
    };
    const Case cases[] = {
        {{{"printer-make-and-model", "Acme 1"}, {"printer-info", "Office"}}, "Office"},
        {{{"printer-info", ""}, {"printer-make-and-model", "Acme 1"}}, ""},
        {{{"printer-make-and-model", std::nullopt}, {"printer-make-and-model", "Acme 2"}}, "Acme 2"},
        {{{"printer-make-and-model", "Before"}, {"printer-info", std::nullopt}, {"printer-make-and-model", "After"}},
         "Before"},
        {{{"printer-info", std::nullopt}, {"printer-make-and-model", "After"}}, "queue"},
        {{{"printer-location", "Hall"}}, "queue"},
    };
    FakeJobs jobs;
    CYNX2PrintLogX logger(jobs);
    for (const Case &c : cases) {
        const CYNX2PrintDest d{"queue", c.options};
        EXPECT_EQ(logger.getBetterPrinterName(&d), c.name);
    }
}

TEST(PdfTitle, OnlyALowerOrUpperExtensionEndingTheTitleCounts)
{
    FakeJobs jobs;
    CYNX2PrintLogX logger(jobs);
    const std::pair<const char *, bool> cases[] = {
        {"report.pdf", true}, {"REPORT.PDF", true}, {"a.PDF.pdf", true},  {"report.Pdf", false},
        {".pdf", false},      {".PDF", false},      {"a.pdf.PDF", false}, {"report.pdf.txt", false},
        {"", false},
    };
    for (const auto &[title, pdf] : cases)
        EXPECT_EQ(logger.isPDF(title), pdf) << title;
    EXPECT_FALSE(logger.isPDF(nullptr));
}

} // namespace
