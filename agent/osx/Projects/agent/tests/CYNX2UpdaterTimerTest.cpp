#include "DownloadFixture.h"
#include "FakeDateClock.h"

#include "CYNX2ActionRegistry.h"
#include "CYNX2DateTimerArray.h"
#include "CYNX2UpdaterMan.h"
#include "CYNX2UpdaterTimer.h"
#include "CYNX2UpdaterTimerAction.h"
#include "UpdatePackages.h"

#include <set>

namespace fs = std::filesystem;

namespace {

class Updater : public DownloadFixture
{
protected:
    int fire()
    {
        CYNX2UpdaterTimer timer(mDates.list());
        return timer.fireTask(3);
    }
    std::set<std::string> everything()
    {
        std::set<std::string> names;
        for (const auto &entry : fs::recursive_directory_iterator(mRoot))
            if (entry.path().string().find("/fake_plugins") == std::string::npos &&
                entry.path().string().find("/var/log/") == std::string::npos)
                names.insert(fs::relative(entry.path(), mRoot).string());
        return names;
    }
    CYNX2DateTimerArray mDates;
};

TEST_F(Updater, ASignedUpdaterIsInstalledAndRunsOnceWithNoArguments)
{
    const std::string updater = program(mPrivate);
    serve("UPDATEINFO", "");
    serve("UPDATEDATA", manager_server::makeUpdatePackage("good", updater));
    EXPECT_EQ(fire(), 0);
    ASSERT_TRUE(waitForRuns(1)) << logLines().size();
    EXPECT_EQ(runs(), (std::vector<std::string>{"argc=1 updater64"})) << "no arguments, no shell";
    EXPECT_EQ(read(mPlugin + "updater64"), updater);
    EXPECT_EQ(fs::status(mPlugin + "updater64").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_TRUE(fs::exists(mUpdate + "updateData.zip"));
    EXPECT_TRUE(CYNX2UpdaterTimer::updated);
    for (const char *line : {"I [Updater]\tufireTask", "I [Updater] Confirm new data to server.",
                             "E [Updater] CONFIRM_NEW_UPDATER returns 0.", "E [Updater] GET_NEW_UPDATER returns 0.",
                             "I [Updater] Downloaded new data.", "I [Updater] Save updater data."})
        EXPECT_TRUE(logged(line)) << line;

    // Later firings only say that the update is done.
    const size_t before = logLines().size();
    fire();
    const std::vector<std::string> lines = logLines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
              (std::vector<std::string>{"I [Updater]\tufireTask", "I [Updater]\tupdated==true "}));
    EXPECT_EQ(types(), (std::vector<std::string>{"UPDATEINFO", "UPDATEDATA"}));
    EXPECT_EQ(mServer->requests().at(0).body, "");
}

TEST_F(Updater, UnsignedOrForeignSignedUpdatersAreDeletedAndNeverRun)
{
    for (const std::string &key : {mForeign, std::string()}) {
        CYNX2UpdaterTimer::updated = false;
        serve("UPDATEINFO", "");
        serve("UPDATEDATA", manager_server::makeUpdatePackage("good", program(key)));
        fire();
        EXPECT_TRUE(CYNX2UpdaterTimer::updated);
        EXPECT_FALSE(fs::exists(mUpdate + "updateData/updater64"));
        EXPECT_FALSE(fs::exists(mPlugin + "updater64"));
    }
    // A foreign updater already in the plug-in folder is deleted at launch.
    write(mPlugin + "updater64", program(mForeign));
    ::chmod((mPlugin + "updater64").c_str(), 0755);
    CYNX2UpdaterMan::launchUpdater();
    EXPECT_FALSE(fs::exists(mPlugin + "updater64"));
    EXPECT_TRUE(runs().empty());
}

TEST_F(Updater, HostilePackagesWriteNothingOutsideTheUpdateFolder)
{
    const std::string updater = program(mPrivate);
    for (const std::string &variant : manager_server::updatePackageVariants()) {
        if (variant == "good")
            continue;
        fs::remove_all(mUpdate);
        fs::create_directories(mUpdate);
        ::chmod(mUpdate.c_str(), 0755);
        CYNX2UpdaterTimer::updated = false;
        const std::set<std::string> before = everything();
        serve("UPDATEINFO", "");
        serve("UPDATEDATA", manager_server::makeUpdatePackage(variant, updater));
        fire();
        for (const std::string &name : everything()) {
            if (!before.count(name)) {
                EXPECT_EQ(name.rfind("var/spool/VelmoMacAgent/update/", 0), 0u) << variant << ": " << name;
            }
        }
        EXPECT_FALSE(fs::exists(mRoot + "/var/spool/VelmoMacAgent/x")) << variant;
        EXPECT_FALSE(fs::exists(mUpdate + "updateData/updater64")) << variant << ": the hostile entry came first";
    }
    EXPECT_FALSE(fs::exists("/abs"));
    EXPECT_TRUE(runs().empty());
}

TEST_F(Updater, RefusalsAndFailuresLeaveNothingAndAskAgain)
{
    struct Case
    {
        std::vector<std::string> script;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {{"UPDATEINFO response=NG"},
         {"E [Updater] CONFIRM_NEW_UPDATER returns 106.", "I [Updater] No new data to update."}},
        {{"UPDATEINFO status=503"},
         {"E [Updater] CONFIRM_NEW_UPDATER returns 503.", "I [Updater] No new data to update."}},
        {{"UPDATEINFO", "UPDATEDATA status=500"}, {"E [Updater] GET_NEW_UPDATER returns 500."}},
    };
    for (const Case &c : cases) {
        for (const std::string &line : c.script)
            script(line);
        fire();
        for (const std::string &line : c.lines)
            EXPECT_TRUE(logged(line)) << line;
        EXPECT_FALSE(CYNX2UpdaterTimer::updated) << c.script.back();
        EXPECT_FALSE(fs::exists(mUpdate + "updateData.zip"));
    }
}

TEST_F(Updater, FoldersOthersCanWriteAreRefused)
{
    ::chmod(mUpdate.c_str(), 0777);
    serve("UPDATEINFO", "");
    serve("UPDATEDATA", manager_server::makeUpdatePackage("good", program(mPrivate)));
    fire();
    EXPECT_FALSE(fs::exists(mUpdate + "updateData.zip"));
    EXPECT_FALSE(fs::exists(mPlugin + "updater64"));

    ::chmod(mUpdate.c_str(), 0755);
    ::chmod(mPlugin.c_str(), 0775);
    CYNX2UpdaterTimer::updated = false;
    serve("UPDATEINFO", "");
    serve("UPDATEDATA", manager_server::makeUpdatePackage("good", program(mPrivate)));
    fire();
    EXPECT_FALSE(fs::exists(mPlugin + "updater64"));
    EXPECT_TRUE(runs().empty());
}

TEST_F(Updater, TheActionStartsOnlyWithAutomaticUpdateOn)
{
    // 03:00, outside the schedule: the timer only looks. Left to the end of
    // the process, since the ended timer thread may still read it.
    auto *clock = new FakeDateClock;
    clock->setLocal(2026, 3, 2, 3, 0);
    CYNX2UpdaterTimerAction *action = CYNX2UpdaterTimerAction::getCYNX2UpdaterTimerAction();
    {
        std::lock_guard<std::recursive_mutex> guard(CYNX2ActionRegistry::lock());
        EXPECT_EQ(CYNX2ActionRegistry::find(CYNX2ActionRole::Updater), action);
    }
    settings("<general_exe_update_flg>0</general_exe_update_flg>", "");
    action->start();
    EXPECT_FALSE(action->isStarted());
    settings("<general_exe_update_flg>1</general_exe_update_flg><update_type>3</update_type><update_date>0"
             "</update_date><update_week>0</update_week><update_time>1000</update_time>",
             "");
    action->start();
    EXPECT_TRUE(action->isStarted());
    action->end();
    ASSERT_EQ(action->dates().list().entries.size(), 1u);
    EXPECT_EQ(action->dates().list().entries.front().date, (IntervalDate{3, 0, 10, 0}));
    EXPECT_TRUE(mServer->requests().empty());
}

} // namespace
