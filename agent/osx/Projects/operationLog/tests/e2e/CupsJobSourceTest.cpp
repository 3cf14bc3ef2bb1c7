// The print logger's libcups source and the logger itself on a private
// cupsd. Skipped where cupsd is missing.
#include "../UserLoggerTestSupport.h"
#include "CYNX2PrintLogX.h"
#include "CupsdFixture.h"

#include <gtest/gtest.h>

#include <thread>

using namespace oplog_test;

namespace {

class PrivateCups : public PublishedDocument
{
protected:
    void SetUp() override
    {
        PublishedDocument::SetUp();
        cups = std::make_unique<CupsdServer>(root.path("/cups"));
        if (!cups->ok())
            GTEST_SKIP() << "no cupsd";
        document = root.path("/report.txt");
        std::ofstream(document) << "quarterly figures\n";
    }
    void TearDown() override
    {
        cups.reset();
        PublishedDocument::TearDown();
    }
    // Waits (bounded) until `count` completed jobs of this user are listed.
    bool completed(size_t count, std::vector<CYNX2PrintJob> &jobs)
    {
        for (int i = 0; i < 150; ++i) {
            if (CYNX2PrintJobSource::cups().getCompletedJobs("null", jobs) && jobs.size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100)); // cupsd's job cycle
        }
        return false;
    }

    std::unique_ptr<CupsdServer> cups;
    std::string document;
};

TEST_F(PrivateCups, OnlyTheUsersCompletedJobsAreListedAndLogged)
{
    MovableClock clock(time(nullptr));
    CYNX2PrintLogX logger(CYNX2PrintJobSource::cups(), clock);
    logger.run(nullptr); // first sight of the printer: now - 1 s

    std::vector<CYNX2PrintDest> dests;
    ASSERT_TRUE(CYNX2PrintJobSource::cups().getDests(dests));
    ASSERT_EQ(dests.size(), 1u);
    EXPECT_EQ(dests[0].name, "null");
    EXPECT_EQ(logger.getBetterPrinterName(&dests[0]), "Office Printer");

    ASSERT_EQ(cups->print("bob", "bob.pdf", document), 0);
    ASSERT_EQ(cups->print("alice", "report.pdf", document), 0);
    std::vector<CYNX2PrintJob> jobs;
    ASSERT_TRUE(completed(1, jobs));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // bob's job may complete later still
    ASSERT_TRUE(CYNX2PrintJobSource::cups().getCompletedJobs("null", jobs));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].title, "report.pdf");

    clock.set(time(nullptr) + 60);
    logger.run(nullptr);
    const std::vector<std::string> lines = recordsOf(maker, "ynx2_operation_prints");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("|file_path=report.pdf|is_pdf=1|printer_name=Office Printer|print_num=|printer_type="),
              std::string::npos);
}

// The server opens the folders above its own to the lp user by adding
// bits only: a shared folder there (the temporary folder, 1777) keeps its
// mode, which other users' programs and tests rely on.
TEST(CupsdFixtureFolders, FoldersAboveKeepTheirModeAndGainOnlyTheSearchBits)
{
    char shared[] = "/tmp/cupsd-folders-XXXXXX";
    ASSERT_NE(mkdtemp(shared), nullptr);
    ASSERT_EQ(chmod(shared, 01777), 0);
    const std::string private_dir = std::string(shared) + "/private";
    ASSERT_EQ(mkdir(private_dir.c_str(), 0700), 0);
    {
        CupsdServer server(private_dir + "/cups");
        if (!server.ok()) {
            std::filesystem::remove_all(shared);
            GTEST_SKIP() << "no cupsd";
        }
    }
    struct stat st {};
    ASSERT_EQ(stat(shared, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    ASSERT_EQ(stat(private_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::filesystem::remove_all(shared);
}

} // namespace
