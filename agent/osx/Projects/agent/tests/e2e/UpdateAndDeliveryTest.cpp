// The update and delivery actions on their own timer threads against the
// stand-in manager server as a separate program, with the programs they get
// running as real child processes. The schedule runs on a fake clock; the
// code-signing key pair is made for each test.
#include "../DaemonFixture.h"
#include "../FakeDateClock.h"

#include "CYNX2CodeSignature.h"
#include "CYNX2DeliveryTimer.h"
#include "CYNX2DeliveryTimerAction.h"
#include "CYNX2NetSender.h"
#include "CYNX2Settings.h"
#include "CYNX2UpdaterTimer.h"
#include "CYNX2UpdaterTimerAction.h"
#include "ManagerServer.h"
#include "TestPki.h"
#include "UpdatePackages.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace daemon_fixture;
namespace fs = std::filesystem;

namespace {

const std::string kXml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

class UpdateAndDelivery : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mClock = new FakeDateClock; // left for the timer threads that outlive the test body
        mClock->setLocal(2026, 3, 2, 9, 0);
        installAgent(root);
        for (const char *dir : {kPluginDir, "/var/spool/VelmoMacAgent/update/", "/var/spool/VelmoMacAgent/delivery/"})
            ::chmod(root.mkdir(dir).c_str(), 0755);
        mPki = root.mkdir("/pki");
        std::string error;
        ASSERT_TRUE(manager_server::makeTestPki(mPki, error)) << error;
        CYNX2NetSender::setTrustFile(mPki + "/ca.pem");
        ASSERT_TRUE(CYNX2CodeSignature::makeKeyPair(mPrivate, mPublic));
        ASSERT_TRUE(CYNX2CodeSignature::makeKeyPair(mForeign, mForeignPublic));
        CYNX2CodeSignature::setTrustedKeyForTesting(mPublic);
        CYNX2UpdaterTimer::updated = false;
        CYNX2DeliveryTimer::fileget = false;
    }

    void TearDown() override
    {
        stopServer();
        CYNX2CodeSignature::setTrustedKeyForTesting("");
    }

    std::string signedProgram(const std::string &key, const std::string &name)
    {
        std::string bytes = TempSystemRoot::read(FAKE_SIGNED_PROGRAM);
        if (!key.empty()) {
            EXPECT_TRUE(CYNX2CodeSignature::sign(bytes, key));
        }
        return root.write("/served/" + name, bytes);
    }

    // Starts the server program with `args`, points the agent at it.
    void startServer(const std::vector<std::string> &args)
    {
        stopServer();
        const std::string portFile = root.path("/server.port");
        fs::remove(portFile);
        mRecords = root.mkdir("/records" + std::to_string(++mServers));
        std::vector<std::string> all = {MANAGER_SERVER_PROGRAM, "--pki", mPki, "--port-file", portFile,
                                        "--record-dir", mRecords};
        all.insert(all.end(), args.begin(), args.end());
        mServer = fork();
        if (mServer == 0) {
            std::vector<char *> argv;
            for (std::string &a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ASSERT_GT(mServer, 0);
        ASSERT_TRUE(waitUntil([&] { return fs::exists(portFile); })) << "the server did not start";
        const std::string port = std::to_string(std::stoi(TempSystemRoot::read(portFile)));
        root.write(std::string(kConfDir) + "environment.conf",
                   kXml + "<ynx2_system><server_address>localhost</server_address><port_number>" + port +
                       "</port_number></ynx2_system>\n");
        CYNX2Settings::resetForTesting();
    }
    void stopServer()
    {
        if (mServer > 0) {
            kill(mServer, SIGTERM);
            int status;
            waitpid(mServer, &status, 0);
            mServer = -1;
        }
    }
    std::vector<std::string> requestTypes()
    {
        std::vector<std::string> types;
        for (const auto &request : manager_server::readRecordDir(mRecords))
            types.push_back(request.type());
        return types;
    }

    void settings(const std::string &setting, const std::string &data)
    {
        root.write(std::string(kConfDir) + "setting.conf", kXml + "<ynx2>" + setting + "</ynx2>\n");
        root.write(std::string(kConfDir) + "data.conf", kXml + "<ynx2>" + data + "</ynx2>\n");
        CYNX2Settings::resetForTesting();
    }
    static std::string dailyUpdates(const std::vector<std::string> &times)
    {
        std::string text = "<general_exe_update_flg>1</general_exe_update_flg>";
        for (const std::string &t : times)
            text += "<update_type>3</update_type><update_date>0</update_date><update_week>0</update_week>"
                    "<update_time>" + t + "</update_time>";
        return text;
    }

    std::vector<std::string> runs()
    {
        std::istringstream in(TempSystemRoot::read(root.path("/fake_plugins/signed_program.log")));
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.substr(line.find(' ') + 1));
        return lines;
    }
    bool logHas(const std::string &text, size_t count = 1) { return fileHas(root.path(kAgentLog), text, count); }
    std::string log() { return TempSystemRoot::read(root.path(kAgentLog)); }

    // Everything under the root that a download could have written.
    std::set<std::string> files()
    {
        std::set<std::string> names;
        for (const auto &entry : fs::recursive_directory_iterator(root.root())) {
            const std::string rel = fs::relative(entry.path(), root.root()).string();
            if (rel.rfind("records", 0) != 0 && rel.rfind("var/log", 0) != 0 && rel != "server.port")
                names.insert(rel);
        }
        return names;
    }

    TempSystemRoot root;
    FakeDateClock *mClock = nullptr;
    std::string mPki, mRecords;
    std::string mPrivate, mPublic, mForeign, mForeignPublic;
    pid_t mServer = -1;
    int mServers = 0;
};

TEST_F(UpdateAndDelivery, ASignedUpdateRunsOnceWithNoArguments)
{
    startServer({"--update", "good", "--updater", signedProgram(mPrivate, "updater64")});
    settings(dailyUpdates({"1000", "1030"}), "");
    CYNX2UpdaterTimerAction *action = CYNX2UpdaterTimerAction::getCYNX2UpdaterTimerAction();
    action->start();
    mClock->setLocal(2026, 3, 2, 10, 0);
    ASSERT_TRUE(waitUntil([&] { return runs().size() == 1; })) << log();
    EXPECT_EQ(runs().at(0), "argc=1 updater64");

    mClock->setLocal(2026, 3, 2, 10, 30);
    ASSERT_TRUE(waitUntil([&] { return logHas("[Updater]\tupdated==true "); })) << log();
    action->end();
    EXPECT_EQ(requestTypes(), (std::vector<std::string>{"UPDATEINFO", "UPDATEDATA"}));
    EXPECT_EQ(runs().size(), 1u);
}

TEST_F(UpdateAndDelivery, AForeignSignedUpdateIsDeletedAndNeverRun)
{
    startServer({"--update", "good", "--updater", signedProgram(mForeign, "updater64")});
    settings(dailyUpdates({"1000"}), "");
    CYNX2UpdaterTimerAction *action = CYNX2UpdaterTimerAction::getCYNX2UpdaterTimerAction();
    action->start();
    mClock->setLocal(2026, 3, 2, 10, 0);
    ASSERT_TRUE(waitUntil([&] { return logHas("[Updater] Save updater data."); })) << log();
    action->end();
    EXPECT_TRUE(logHas("failed its signature check"));
    EXPECT_FALSE(fs::exists(root.path("/var/spool/VelmoMacAgent/update/updateData/updater64")));
    EXPECT_FALSE(fs::exists(root.path(std::string(kPluginDir) + "updater64")));
    EXPECT_TRUE(runs().empty());
}

TEST_F(UpdateAndDelivery, HostilePackagesWriteNothingOutsideTheUpdateFolder)
{
    const std::string updater = TempSystemRoot::read(signedProgram(mPrivate, "updater64"));
    std::string script;
    const std::vector<std::string> variants = {"dotdot", "abs", "truncated"};
    for (const std::string &variant : variants) {
        const std::string zip = root.write("/served/" + variant + ".zip",
                                           manager_server::makeUpdatePackage(variant, updater));
        script += "UPDATEINFO\nUPDATEDATA body-file=" + zip + "\n";
    }
    startServer({"--script", root.write("/served/script", script)});
    settings(dailyUpdates({"1000", "1010", "1020"}), "");
    const std::set<std::string> before = files();
    CYNX2UpdaterTimerAction *action = CYNX2UpdaterTimerAction::getCYNX2UpdaterTimerAction();
    action->start();
    for (size_t i = 0; i < variants.size(); ++i) {
        CYNX2UpdaterTimer::updated = false; // each package as if the first of a run
        mClock->setLocal(2026, 3, 2, 10, static_cast<int>(10 * i));
        ASSERT_TRUE(waitUntil([&] { return logHas("[Updater] Save updater data.", i + 1); })) << variants[i];
        // The pass marks itself updated just after that line; the next reset
        // must come after it, or the next package is skipped as "updated".
        ASSERT_TRUE(waitUntil([] { return CYNX2UpdaterTimer::updated.load(); })) << variants[i];
    }
    action->end();
    for (const std::string &name : files()) {
        if (!before.count(name)) {
            EXPECT_EQ(name.rfind("var/spool/VelmoMacAgent/update/", 0), 0u) << name;
        }
    }
    EXPECT_FALSE(fs::exists("/abs"));
    EXPECT_TRUE(runs().empty());
}

TEST_F(UpdateAndDelivery, TheDeliveryNameTable)
{
    const std::string tool = signedProgram(mPrivate, "tool");
    struct Case
    {
        std::string name;
        const char *stored;
    };
    const std::vector<Case> cases = {
        {"tool", "tool"}, {"sub/dir/tool", ""}, {"../../x", ""}, {".", ""}, {"(no tags)", ""}, {"a;touch x", ""},
    };
    settings("", "<DeliveryFileStartDelay>5</DeliveryFileStartDelay>");
    CYNX2DeliveryTimerAction *action = CYNX2DeliveryTimerAction::getCYNX2DeliveryTimerAction();
    const std::string delivery = root.path("/var/spool/VelmoMacAgent/delivery/");
    size_t expectedRuns = 0;
    int hour = 10;
    for (const Case &c : cases) {
        for (const auto &entry : fs::directory_iterator(delivery))
            fs::remove(entry.path());
        startServer({"--delivery", c.name, "--delivery-file", tool});
        CYNX2DeliveryTimer::fileget = false;
        mClock->setLocal(2026, 3, 2, hour, 0);
        action->start(); // a login: one attempt five minutes later
        mClock->setLocal(2026, 3, 2, hour, 5);
        ++hour;
        ASSERT_TRUE(waitUntil([&] { return CYNX2DeliveryTimer::fileget.load(); })) << c.name << "\n" << log();
        std::set<std::string> stored;
        for (const auto &entry : fs::directory_iterator(delivery))
            stored.insert(entry.path().filename().string());
        if (*c.stored) {
            ++expectedRuns;
            EXPECT_EQ(stored, (std::set<std::string>{c.stored})) << c.name;
            ASSERT_TRUE(waitUntil([&] { return runs().size() == expectedRuns; })) << c.name;
            EXPECT_EQ(runs().back(), "argc=1 tool");
            EXPECT_EQ(requestTypes(), (std::vector<std::string>{"DELIVERYINFO", "DELIVERYFILE"}));
        } else {
            EXPECT_TRUE(stored.empty()) << c.name;
            EXPECT_EQ(requestTypes(), (std::vector<std::string>{"DELIVERYINFO"})) << c.name;
        }
    }
    action->end();
    EXPECT_EQ(runs().size(), expectedRuns);
    EXPECT_FALSE(fs::exists("x"));
    EXPECT_FALSE(fs::exists(root.path("/x")));
    EXPECT_FALSE(fs::exists(delivery + "x"));
}

} // namespace
