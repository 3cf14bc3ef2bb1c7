#include "CYNX2ApplicationLogX.h"
#include "CYNX2EventLoop.h"
#include "UserLoggerTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace oplog_test;

namespace {

using Process = CZQSystemPropertyX::KernelProcess;

// The test's process table; ends are reported for watched processes it removes.
class FakeProcesses : public CYNX2ProcessSource
{
public:
    explicit FakeProcesses(std::vector<Process> *table) : mTable(table) {}
    bool list(std::vector<Process> &processes) override
    {
        processes = *mTable;
        return true;
    }
    bool watch(const Process &process) override
    {
        mWatched.push_back(serialOf(process));
        return true;
    }
    std::vector<ProcessSerialNumber> ended() override
    {
        std::vector<ProcessSerialNumber> gone;
        for (auto it = mWatched.begin(); it != mWatched.end();) {
            bool listed = false;
            for (const Process &p : *mTable)
                listed = listed || serialOf(p) == *it;
            if (listed) {
                ++it;
            } else {
                gone.push_back(*it);
                it = mWatched.erase(it);
            }
        }
        return gone;
    }

private:
    std::vector<Process> *mTable;
    std::vector<ProcessSerialNumber> mWatched;
};

Process process(pid_t pid, uint64_t start, const std::string &exe, uid_t uid = getuid())
{
    Process p;
    p.pid = pid;
    p.startTime = start;
    p.uid = uid;
    p.executable = exe;
    return p;
}

class ApplicationLog : public PublishedDocument
{
protected:
    std::unique_ptr<CYNX2ApplicationLogX> makeLogger()
    {
        return std::make_unique<CYNX2ApplicationLogX>(loop, new FakeProcesses(&table));
    }
    void step(CYNX2ApplicationLogX &logger)
    {
        logger.run(nullptr);
        loop.drain();
    }
    std::vector<std::string> records()
    {
        std::vector<std::string> lines = recordsOf(maker, "ynx2_operation_applications");
        for (std::string &l : lines)
            l = l.substr(0, l.find('|')) + l.substr(l.find("|app_path"));
        return lines;
    }

    CYNX2EventLoop loop;
    std::vector<Process> table;
    const std::string editor = "/Applications/Editor.app";
    const std::string editorExe = editor + "/Contents/MacOS/Editor";
};

TEST_F(ApplicationLog, EachRunOfABundleGivesItsLaunchAndItsQuitEvenOnAReusedPid)
{
    auto logger = makeLogger();
    table = {process(100, 5000, editorExe)};
    step(*logger);
    table.push_back(process(101, 5001, editorExe)); // a second instance
    step(*logger);
    table = {process(101, 5001, editorExe)};
    step(*logger);
    // pid 100 comes back for a new run before the old end was matched again.
    table = {process(100, 6000, editorExe)};
    step(*logger);
    table.clear();
    step(*logger);
    const std::string run = "RUN_APP|app_path=" + editor, quit = "QUIT_APP|app_path=" + editor;
    EXPECT_EQ(records(), (std::vector<std::string>{run, run, quit, quit, run, quit}));
    EXPECT_TRUE(logger->launched().empty());
}

TEST_F(ApplicationLog, ProgramsOutsideBundlesOfOtherUsersOrOlderThanTheLoggerGiveNothing)
{
    table = {process(50, 100, editorExe)}; // running before the logger
    auto logger = makeLogger();
    table.push_back(process(60, 200, "/usr/bin/sleep"));
    table.push_back(process(61, 201, editorExe, getuid() + 1));
    table.push_back(process(62, 202, "")); // executable unreadable
    step(*logger);
    table.clear();
    step(*logger);
    EXPECT_TRUE(records().empty());
}

TEST_F(ApplicationLog, AfterARestartAnEarlierLaunchEndsWithoutARecord)
{
    auto first = makeLogger();
    table = {process(100, 5000, editorExe)};
    step(*first);
    first.reset();
    auto second = makeLogger();
    table.clear();
    step(*second);
    EXPECT_EQ(records(), (std::vector<std::string>{"RUN_APP|app_path=" + editor}));
}

TEST_F(ApplicationLog, EventsWithoutAProcessOrOfAnotherClassAreIgnored)
{
    auto logger = makeLogger();
    logger->gotEvent({CYNX2ApplicationLogX::APPLICATION_CLASS, CYNX2ApplicationLogX::APP_LAUNCHED, nullptr});
    CYNX2Event other{fourCharCode("vol "), CYNX2ApplicationLogX::APP_LAUNCHED,
                     std::make_shared<CYNX2ProcessEvent>(CYNX2ProcessEvent{{1, 2}, editorExe})};
    logger->gotEvent(other);
    CYNX2Event quit{CYNX2ApplicationLogX::APPLICATION_CLASS, CYNX2ApplicationLogX::APP_TERMINATED,
                    std::make_shared<CYNX2ProcessEvent>(CYNX2ProcessEvent{{1, 2}, ""})};
    logger->gotEvent(quit);
    EXPECT_TRUE(records().empty());
}

} // namespace
