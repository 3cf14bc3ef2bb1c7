// The agent's launchd jobs: what a property list defines, the systemd unit
// made from it, and the calls to systemctl (a stand-in that records its
// words) or, under a system root, to launchctl.
#include "CZQLaunchctlX.h"
#include "TempSystemRoot.h"
#include "TestTempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace {

std::string launchdPlist(const std::string &body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

const std::string kDaemonJob = launchdPlist("<key>Label</key><string>com.velmo.VelmoMac.Agent64</string>"
                                  "<key>ProgramArguments</key><array>"
                                  "<string>/usr/local/VelmoMacAgent/bin64/VelmoMacAgent64</string></array>"
                                  "<key>KeepAlive</key><true/><key>RunAtLoad</key><true/>");

void writeWithMode(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << text;
    chmod(path.c_str(), mode);
}

// A folder with a stand-in systemctl that writes each call's words as a
// line, prints `show` for a "show" and the file "state" (else "enabled")
// for an "is-enabled", and fails with status 3 when its words contain the
// text in `fail`; systemd-run and policy-rc.d write their words too.
struct FakeSystemd
{
    TestTempDir dir;
    CZQLaunchctlX::Systemd paths;

    explicit FakeSystemd(const std::string &fail = "@none@", const std::string &show = "")
    {
        unsetenv("VELMO_SYSTEM_ROOT");
        std::filesystem::create_directories(dir.file("run"));
        std::filesystem::create_directories(dir.file("etc/system"));
        std::filesystem::create_directories(dir.file("etc/user"));
        paths.runDir = dir.file("run");
        // Not there until a load makes them, a level at a time.
        paths.systemUnitDir = dir.file("lib/systemd/system");
        paths.userUnitDir = dir.file("lib/systemd/user");
        paths.adminSystemUnitDir = dir.file("etc/system");
        paths.adminUserUnitDir = dir.file("etc/user");
        paths.systemctl = dir.file("systemctl");
        paths.systemdRun = dir.file("systemd-run");
        paths.policyRcD = dir.file("policy-rc.d");
        writeWithMode(paths.systemctl,
                  "#!/bin/sh\necho \"$*\" >>'" + dir.file("calls") + "'\ncase \"$*\" in *show\\ *) printf '" + show +
                      "';; *is-enabled*) cat '" + dir.file("state") + "' 2>/dev/null || echo enabled;; *" + fail +
                      "*) exit 3;; esac\n",
                  0755);
        writeWithMode(paths.systemdRun, "#!/bin/sh\necho \"systemd-run $*\" >>'" + dir.file("calls") + "'\n", 0755);
        CZQLaunchctlX::setSystemd(paths);
    }
    void state(const std::string &word) const { writeWithMode(dir.file("state"), word + "\n"); }
    void clear() const { std::filesystem::remove(dir.file("calls")); }
    ~FakeSystemd() { CZQLaunchctlX::setSystemd(CZQLaunchctlX::Systemd()); }
    std::string calls() const { return readFile(dir.file("calls")); }
    std::string job(const std::string &text) const
    {
        writeWithMode(dir.file("job.plist"), text);
        return dir.file("job.plist");
    }
};

} // namespace

TEST(CZQLaunchctlX, ReadsWhatThePropertyListDefines)
{
    struct Case
    {
        const char *body;
        bool ok, keepAlive, runAtLoad;
        std::vector<std::string> program;
    };
    const Case cases[] = {
        {"<key>Label</key><string>a.b</string><key>ProgramArguments</key><array><string>/bin/x</string>"
         "<string>-v</string></array><key>KeepAlive</key><true/>",
         true, true, false, {"/bin/x", "-v"}},
        {"<key>Label</key><string>a.b</string><key>Program</key><string>/bin/y</string>"
         "<key>OnDemand</key><false/><key>RunAtLoad</key><true/>",
         true, true, true, {"/bin/y"}},
        {"<key>Label</key><string>a.b</string><key>Program</key><string>/bin/y</string>"
         "<key>OnDemand</key><true/>",
         true, false, false, {"/bin/y"}},
        {"<key>Label</key><string>a b/../c</string><key>Program</key><string>/bin/y</string>", false, false, false, {}},
        {"<key>Label</key><string>a.b</string><key>Program</key><string>bin/y</string>", false, false, false, {}},
        {"<key>Program</key><string>/bin/y</string>", false, false, false, {}},
    };
    TestTempDir dir;
    for (const Case &c : cases) {
        writeWithMode(dir.file("p.plist"), launchdPlist(c.body));
        CZQLaunchctlX::Job job;
        std::string why;
        EXPECT_EQ(CZQLaunchctlX::readJob(dir.file("p.plist"), job, why), c.ok) << c.body;
        if (!c.ok) {
            EXPECT_FALSE(why.empty()) << c.body;
            continue;
        }
        EXPECT_EQ(job.label, "a.b");
        EXPECT_EQ(job.program, c.program) << c.body;
        EXPECT_EQ(job.keepAlive, c.keepAlive) << c.body;
        EXPECT_EQ(job.runAtLoad, c.runAtLoad) << c.body;
    }
}

TEST(CZQLaunchctlX, UnitKeepsTheJobsMeaningAndTakesEveryWordLiterally)
{
    CZQLaunchctlX::Job job;
    job.label = "com.velmo.x";
    job.program = {"/opt/my prog", "50%", "$HOME", "say \"hi\""};
    job.keepAlive = true;
    const std::string daemon = CZQLaunchctlX::unitText(job, false);
    EXPECT_NE(daemon.find("ExecStart=\"/opt/my prog\" \"50%%\" \"$$HOME\" \"say \\\"hi\\\"\"\n"), std::string::npos)
        << daemon;
    EXPECT_NE(daemon.find("Restart=always\n"), std::string::npos);
    EXPECT_NE(daemon.find("Type=exec\n"), std::string::npos) << "a start waits until the program runs";
    EXPECT_NE(daemon.find("WantedBy=multi-user.target\n"), std::string::npos);
    // Kept alive however often it ends, and its stop ends all it started.
    EXPECT_NE(daemon.find("StartLimitIntervalSec=0\n"), std::string::npos) << daemon;
    EXPECT_EQ(daemon.find("KillMode="), std::string::npos) << daemon;
    // The daemon's sandbox: the system read-only but for the agent's
    // folders; the user-side logger gains no privilege by exec.
    EXPECT_NE(daemon.find("ProtectSystem=strict\nReadWritePaths=/usr/local/VelmoMacAgent /var/spool/VelmoMacAgent "
                          "/var/log/VelmoMacAgent -/var/db /tmp /var/tmp -/usr/local/lib/systemd -/Library\n"),
              std::string::npos)
        << daemon;
    EXPECT_NE(daemon.find("NoNewPrivileges=yes\n"), std::string::npos);
    job.keepAlive = false;
    const std::string agent = CZQLaunchctlX::unitText(job, true);
    EXPECT_EQ(agent.find("Restart="), std::string::npos) << agent;
    EXPECT_NE(agent.find("NoNewPrivileges=yes\n"), std::string::npos) << agent;
    EXPECT_EQ(agent.find("ProtectSystem="), std::string::npos) << agent;
    EXPECT_NE(agent.find("WantedBy=default.target\n"), std::string::npos);
}

TEST(CZQLaunchctlX, DaemonLoadWritesItsUnitEnablesAndStartsItAndUnloadTakesItAway)
{
    FakeSystemd systemd;
    std::string why;
    const std::string path = systemd.job(kDaemonJob);
    ASSERT_TRUE(CZQLaunchctlX::load(path, "", why)) << why;
    const std::string unit = systemd.paths.systemUnitDir + "/com.velmo.VelmoMac.Agent64.service";
    struct stat info{};
    ASSERT_EQ(stat(unit.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_NE(readFile(unit).find("ExecStart=\"/usr/local/VelmoMacAgent/bin64/VelmoMacAgent64\"\n"), std::string::npos);
    EXPECT_EQ(systemd.calls(), "daemon-reload\nis-enabled com.velmo.VelmoMac.Agent64.service\nenable "
                               "com.velmo.VelmoMac.Agent64.service\nrestart com.velmo.VelmoMac.Agent64.service\n");

    ASSERT_TRUE(CZQLaunchctlX::load(path, "", why)) << why;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(systemd.paths.systemUnitDir),
                            std::filesystem::directory_iterator()),
              1)
        << "a second load leaves one unit";

    ASSERT_TRUE(CZQLaunchctlX::unload(path, "", why)) << why;
    EXPECT_FALSE(std::filesystem::exists(unit));
    EXPECT_NE(systemd.calls().find("disable --now com.velmo.VelmoMac.Agent64.service\ndaemon-reload\n"),
              std::string::npos)
        << systemd.calls();
    // Unloaded already (an uninstaller ran, its list gone too): nothing to
    // do, no failure.
    systemd.clear();
    ASSERT_TRUE(CZQLaunchctlX::unload(path, "", why)) << why;
    std::filesystem::rename(path, systemd.dir.file("com.velmo.VelmoMac.Agent64.plist"));
    ASSERT_TRUE(CZQLaunchctlX::unload(systemd.dir.file("com.velmo.VelmoMac.Agent64.plist"), "", why)) << why;
    std::filesystem::remove(systemd.dir.file("com.velmo.VelmoMac.Agent64.plist"));
    ASSERT_TRUE(CZQLaunchctlX::unload(systemd.dir.file("com.velmo.VelmoMac.Agent64.plist"), "", why)) << why;
    EXPECT_EQ(systemd.calls(), "");
}

// A later load (a reinstall, an upgrade) keeps what the administrator
// decided: a disabled daemon stays disabled and stopped, a masked one is
// neither enabled nor started, policy-rc.d's 101 holds back the restart;
// each is told.
TEST(CZQLaunchctlX, ALaterLoadKeepsTheAdministratorsChoice)
{
    const std::string unit = "com.velmo.VelmoMac.Agent64.service";
    struct Case
    {
        const char *state;
        bool policyForbids;
        std::string calls, note;
    };
    const Case cases[] = {
        {"enabled", false, "daemon-reload\nis-enabled " + unit + "\nrestart " + unit + "\n", ""},
        {"disabled", false, "daemon-reload\nis-enabled " + unit + "\n", unit + " is disabled: left so, and not started"},
        {"masked", false, "daemon-reload\nis-enabled " + unit + "\n", unit + " is masked: neither enabled nor started"},
        {"enabled", true, "daemon-reload\nis-enabled " + unit + "\npolicy-rc.d " + unit + " restart\n", ""},
    };
    for (const Case &c : cases) {
        FakeSystemd systemd;
        std::string why;
        const std::string path = systemd.job(kDaemonJob);
        ASSERT_TRUE(CZQLaunchctlX::load(path, "", why)) << why;
        systemd.clear();
        systemd.state(c.state);
        if (c.policyForbids)
            writeWithMode(systemd.paths.policyRcD,
                          "#!/bin/sh\necho \"policy-rc.d $*\" >>'" + systemd.dir.file("calls") + "'\nexit 101\n", 0755);
        std::vector<std::string> notes;
        ASSERT_TRUE(CZQLaunchctlX::load(path, "", why, &notes)) << why;
        EXPECT_EQ(systemd.calls(), c.calls) << c.state;
        const std::string note =
            c.policyForbids ? systemd.paths.policyRcD + " forbids restart of " + unit + " (101): not started" : c.note;
        EXPECT_EQ(notes, note.empty() ? std::vector<std::string>{} : std::vector<std::string>{note}) << c.state;
    }
}

// The administrator's files in /etc/systemd stay and are told; a unit an
// earlier version wrote there goes, its enablement carried over.
TEST(CZQLaunchctlX, TheAdministratorsFilesStayAndAnEarlierVersionsUnitGoes)
{
    FakeSystemd systemd;
    const std::string unit = "com.velmo.VelmoMac.Agent64.service";
    const std::string earlier = systemd.paths.adminSystemUnitDir + "/" + unit;
    writeWithMode(earlier, "# Made from the launchd job com.velmo.VelmoMac.Agent64; its property list defines it.\n");
    std::filesystem::create_directories(earlier + ".d");
    writeWithMode(earlier + ".d/override.conf", "[Service]\nNice=5\n");
    std::string why;
    std::vector<std::string> notes;
    ASSERT_TRUE(CZQLaunchctlX::load(systemd.job(kDaemonJob), "", why, &notes)) << why;
    EXPECT_FALSE(std::filesystem::exists(earlier));
    EXPECT_EQ(readFile(earlier + ".d/override.conf"), "[Service]\nNice=5\n");
    EXPECT_EQ(notes, std::vector<std::string>{earlier + ".d holds the administrator's drop-ins: they apply, left as they are"});
    EXPECT_EQ(systemd.calls(), "is-enabled " + unit + "\ndisable " + unit + "\ndaemon-reload\nis-enabled " + unit +
                                   "\nenable " + unit + "\nrestart " + unit + "\n");

    // A mask the administrator set while nothing was installed holds at the
    // next first load; the removal leaves it.
    ASSERT_TRUE(CZQLaunchctlX::unload(systemd.job(kDaemonJob), "", why)) << why;
    std::filesystem::create_symlink("/dev/null", earlier);
    systemd.clear();
    systemd.state("masked");
    notes.clear();
    ASSERT_TRUE(CZQLaunchctlX::load(systemd.job(kDaemonJob), "", why, &notes)) << why;
    EXPECT_EQ(systemd.calls(), "daemon-reload\nis-enabled " + unit + "\n");
    EXPECT_EQ(notes, (std::vector<std::string>{earlier + " is the administrator's (a mask or a unit of its own): left as it is",
                                               earlier + ".d holds the administrator's drop-ins: they apply, left as they are",
                                               unit + " is masked: neither enabled nor started"}));
    ASSERT_TRUE(CZQLaunchctlX::unload(systemd.job(kDaemonJob), "", why)) << why;
    EXPECT_EQ(std::filesystem::read_symlink(earlier), "/dev/null");
    EXPECT_TRUE(std::filesystem::exists(earlier + ".d/override.conf"));

    // What must outlive the daemon's service runs as a service of its own.
    systemd.clear();
    ASSERT_TRUE(CZQLaunchctlX::runOutsideTheService("com.velmo.VelmoMac.Updater", {"/p/updater"}, why)) << why;
    EXPECT_EQ(systemd.calls(), "systemd-run --unit=com.velmo.VelmoMac.Updater --collect --quiet --service-type=exec -- "
                               "/p/updater\n");
}

TEST(CZQLaunchctlX, UserAgentStartsInThatUsersManager)
{
    FakeSystemd systemd;
    std::string why;
    const std::string path = systemd.job(launchdPlist("<key>Label</key><string>com.velmo.VelmoMac.plugin.OperationLogU</string>"
                                               "<key>Program</key><string>/bin/true</string><key>KeepAlive</key><true/>"));
    ASSERT_TRUE(CZQLaunchctlX::load(path, "root", why)) << why;
    ASSERT_TRUE(CZQLaunchctlX::start("com.velmo.VelmoMac.plugin.OperationLogU", "root", why)) << why;
    EXPECT_TRUE(std::filesystem::exists(systemd.paths.userUnitDir + "/com.velmo.VelmoMac.plugin.OperationLogU.service"));
    const std::string calls = systemd.calls();
    EXPECT_EQ(calls.find("--user -M root@ --no-ask-password daemon-reload\n"), 0u) << calls;
    EXPECT_NE(calls.find("--user -M root@ --no-ask-password start com.velmo.VelmoMac.plugin.OperationLogU.service\n"),
              std::string::npos)
        << calls;
    EXPECT_FALSE(CZQLaunchctlX::load(path, "-rf", why)) << "a user name that reads as an option";
}

TEST(CZQLaunchctlX, FailsAndSaysWhyWithoutSystemdOrWhenSystemctlFails)
{
    {
        FakeSystemd systemd;
        std::filesystem::remove(systemd.paths.runDir);
        std::string why;
        EXPECT_FALSE(CZQLaunchctlX::load(systemd.job(kDaemonJob), "", why));
        EXPECT_NE(why.find("systemd is not running"), std::string::npos) << why;
        EXPECT_FALSE(std::filesystem::exists(systemd.paths.systemUnitDir));
        EXPECT_EQ(systemd.calls(), "");
    }
    {
        FakeSystemd systemd("enable");
        std::string why;
        EXPECT_FALSE(CZQLaunchctlX::load(systemd.job(kDaemonJob), "", why));
        EXPECT_NE(why.find("exited 3"), std::string::npos) << why;
    }
    {
        // A program that cannot run fails the start, told with systemd's
        // own account of the unit.
        FakeSystemd systemd("restart", "ActiveState=activating\\nSubState=auto-restart\\nResult=exit-code\\nExecMainStatus=203\\n");
        std::string why;
        EXPECT_FALSE(CZQLaunchctlX::load(systemd.job(kDaemonJob), "", why));
        EXPECT_EQ(why, systemd.paths.systemctl + " restart com.velmo.VelmoMac.Agent64.service exited 3; systemd says "
                                                 "ActiveState=activating, SubState=auto-restart, Result=exit-code, "
                                                 "ExecMainStatus=203");
    }
}

TEST(CZQLaunchctlX, UnderASystemRootLaunchctlRuns)
{
    TempSystemRoot root;
    const std::string log = root.path("/calls");
    root.write("/bin/launchctl", "#!/bin/sh\necho \"launchctl $*\" >>'" + log + "'\n");
    root.write("/usr/bin/sudo", "#!/bin/sh\necho \"sudo $1 $2\" >>'" + log + "'\nshift 2\nexec \"$@\"\n");
    chmod(root.path("/bin/launchctl").c_str(), 0755);
    chmod(root.path("/usr/bin/sudo").c_str(), 0755);
    std::string why;
    ASSERT_TRUE(CZQLaunchctlX::load("/L/a.plist", "alice", why)) << why;
    ASSERT_TRUE(CZQLaunchctlX::start("a.b", "alice", why)) << why;
    ASSERT_TRUE(CZQLaunchctlX::unload("/L/a.plist", "alice", why)) << why;
    EXPECT_EQ(readFile(log), "launchctl load /L/a.plist\nlaunchctl start a.b\nsudo -u alice\nlaunchctl unload /L/a.plist\n");
}
