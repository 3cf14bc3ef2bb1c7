// launchd's jobs under systemd: the units made from the property lists,
// the logins that count as graphical, and the systemctl calls each
// operation makes, recorded by a stand-in backend with its unit folders in
// a temporary folder.
#include <platform/launchd/jobs.h>
#include <platform/launchd/session_environment.h>
#include <platform/launchd/systemd.h>
#include <platform/launchd/testing/recording_systemd.h>

#include <mirn-rpt/app/plist.h>

#include <support/log_capture.h>
#include <support/temp_dir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace {

namespace ld = platform::launchd;
namespace sd = platform::launchd::systemd;

// There is no KeepAlive key here: OnDemand set to false is what asks for the job to be kept alive,
// and the unit expected from this list has Restart=always.
const std::string daemon_plist = mirn::get_plist({{"Label", "net.x.service"},
                                                  {"ProgramArguments", std::vector<std::string>{"/opt/q/Q", "service"}},
                                                  {"RunAtLoad", true},
                                                  {"OnDemand", false}});
// The label is shared with watch_plist on purpose, so that one list can replace the other under
// the same file name and unit name. KeepAlive gives Restart=always, with a RestartSec of 10 where
// the daemon's unit has 2.
const std::string agent_plist = mirn::get_plist({{"Label", "net.x.agent"},
                                                 {"LimitLoadToSessionType", std::vector<std::string>{"Aqua", "LoginWindow"}},
                                                 {"ProgramArguments", std::vector<std::string>{"/opt/q/M"}},
                                                 {"KeepAlive", true},
                                                 {"RunAtLoad", true}});
// With KeepAlive and RunAtLoad both false, only the watched path starts this job. The expected
// service therefore has Restart=no and no [Install] section, and the path unit carries the
// [Install] section instead. The Debug key leaves no trace in the units.
const std::string watch_plist = mirn::get_plist({{"Label", "net.x.agent"},
                                                 {"LimitLoadToSessionType", std::vector<std::string>{"Aqua", "LoginWindow"}},
                                                 {"ProgramArguments", std::vector<std::string>{"/opt/q/M"}},
                                                 {"KeepAlive", false},
                                                 {"RunAtLoad", false},
                                                 {"Debug", true},
                                                 {"WatchPaths", std::vector<std::string>{"/L/status/monitor"}}});

// What every root daemon of the half may not do (checked whole once here).
#define SANDBOX                                                                                                        \
    "NoNewPrivileges=yes\nProtectSystem=strict\n"                                                                      \
    "ReadWritePaths=-/Applications -/Library -/etc/tevrin /tmp /var/tmp -/usr/local/lib/systemd -/etc/systemd\n"        \
    "ProtectHome=read-only\nProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\n"              \
    "ProtectControlGroups=yes\nProtectClock=yes\nRestrictNamespaces=yes\nRestrictSUIDSGID=yes\nLockPersonality=yes\n"  \
    "RestrictRealtime=yes\nSystemCallArchitectures=native\nCapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE "            \
    "CAP_DAC_READ_SEARCH CAP_FOWNER CAP_FSETID CAP_KILL CAP_SETUID CAP_SETGID CAP_AUDIT_WRITE\n"
// The text is compared byte for byte, so the order of the settings and the blank lines between
// sections count. "/src" is the source name the unit test hands to job_units; the load test puts
// the real plist path in its place. StartLimitIntervalSec=0 turns off systemd's limit on start
// attempts, without which Restart=always would give up after a burst of quick failures.
const char daemon_unit[] = "# Made from /src; rewritten on each load.\n"
                           "[Unit]\nDescription=net.x.service\nAfter=network.target\nStartLimitIntervalSec=0\n\n"
                           "[Service]\nType=exec\nExecStart=\"/opt/q/Q\" \"service\"\n" SANDBOX
                           "Restart=always\nRestartSec=2\n\n"
                           "[Install]\nWantedBy=multi-user.target\n";

// The check is EXPECT and not ASSERT because gtest's ASSERT macros return without a value and so
// compile only in functions that return void. After a parse error the caller still gets the job
// and carries on, with the failure recorded.
ld::job_file parse(const std::string &plist)
{
    std::string error;
    ld::job_file job = ld::parse_job_file(plist, error);
    EXPECT_EQ(error, "");
    return job;
}

// A file that is missing or cannot be opened reads as an empty string and raises no error, so a
// comparison with non-empty text also proves that the file exists.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SystemdUnits, ListsBecomeUnitsThatKeepTheirMeaning)
{
    const struct {
        const char *name;
        std::string plist;
        sd::scope where;
        // The order matters, since the loop compares by index: the service comes first and its
        // path unit, if there is one, second.
        std::vector<sd::unit_file> units;
        // The unit to enable and start, which is the one with an [Install] section. It is empty
        // when no unit has one, as for the "i" job, which neither runs at load nor watches a path.
        std::string entry;
    } cases[] = {
        {"a kept-alive daemon is a boot service restarted when it dies", daemon_plist, sd::scope::system,
         {{"net.x.service.service", daemon_unit}},
         "net.x.service.service"},
        {"a kept-alive agent is a user service of every login", agent_plist, sd::scope::user,
         {{"net.x.agent.service",
           "# Made from /src; rewritten on each load.\n"
           "[Unit]\nDescription=net.x.agent\nStartLimitIntervalSec=0\n\n"
           "[Service]\nType=exec\nExecStart=\"/opt/q/M\"\nRestart=always\nRestartSec=10\n\n"
           "[Install]\nWantedBy=default.target\n"}},
         "net.x.agent.service"},
        {"a watching agent is started by its path unit and not restarted", watch_plist, sd::scope::user,
         {{"net.x.agent.service", "# Made from /src; rewritten on each load.\n"
                                  "[Unit]\nDescription=net.x.agent\nStartLimitIntervalSec=0\n\n"
                                  "[Service]\nType=exec\nExecStart=\"/opt/q/M\"\nRestart=no\n"},
          {"net.x.agent.path", "# Made from /src; rewritten on each load.\n"
                               "[Unit]\nDescription=net.x.agent (watched paths)\n\n"
                               "[Path]\nPathModified=/L/status/monitor\nUnit=net.x.agent.service\n\n"
                               "[Install]\nWantedBy=default.target\n"}},
         "net.x.agent.path"},
        {"a program other than the first word runs with that word as argv[0]",
         mirn::get_plist({{"Label", "i"}, {"Program", "/opt/d"},
                          {"ProgramArguments", std::vector<std::string>{"d", "--install"}}}),
         sd::scope::system,
         {{"i.service", "# Made from /src; rewritten on each load.\n"
                        "[Unit]\nDescription=i\nAfter=network.target\nStartLimitIntervalSec=0\n\n"
                        "[Service]\nType=exec\nExecStart=@\"/opt/d\" \"d\" \"--install\"\n" SANDBOX "Restart=no\n"}},
         ""},
    };
    for (const auto &c : cases) {
        const ld::job_file job = parse(c.plist);
        const std::vector<sd::unit_file> got = sd::job_units(job, c.where, "/src");
        // This has to be an ASSERT: the loop below indexes c.units by the size of got, so a
        // surplus unit would read past the end of the expected list.
        ASSERT_EQ(got.size(), c.units.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].name, c.units[i].name) << c.name;
            EXPECT_EQ(got[i].text, c.units[i].text) << c.name;
        }
        EXPECT_EQ(sd::entry_unit(job), c.entry) << c.name;
    }
}

// Whatever a word holds reaches the program as that one word: systemd
// expands no specifier or variable and splits nothing.
TEST(SystemdUnits, ExecStartWordsReachTheProgramAsWritten)
{
    // Each word is quoted and then escaped for systemd's own parser: "100%" becomes "100%%"
    // because a single % starts a specifier, and "$HOME" becomes "$$HOME" because a single $
    // starts a variable. The quotes also keep a lone ";" from separating two commands, and keep an
    // empty word as an argument instead of losing it.
    const struct {
        std::vector<std::string> argv;
        const char *line;
    } cases[] = {
        {{"/a b/p", "x"}, "\"/a b/p\" \"x\""},
        {{"/p", "100%", "$HOME", "${X}"}, "\"/p\" \"100%%\" \"$$HOME\" \"$${X}\""},
        {{"/p", "say \"hi\"", "back\\slash"}, "\"/p\" \"say \\\"hi\\\"\" \"back\\\\slash\""},
        {{"/p", "two\nlines", "tab\t", std::string("bell\x07")}, "\"/p\" \"two\\nlines\" \"tab\\t\" \"bell\\x07\""},
        {{"/p", ";", ""}, "\"/p\" \";\" \"\""},
    };
    // The second word labels a failure, so each row needs at least two words.
    for (const auto &c : cases)
        EXPECT_EQ(sd::exec_line(c.argv), c.line) << c.argv[1];
}

// The records from 102 to 108, and the one with leader 0, each spoil one field of a login that
// would otherwise count, so a dropped check shows up as one extra entry in the map.
TEST(SystemdLogins, OnlySeat0sGraphicalUserLoginsCount)
{
    const auto rec = [](const char *seat, const char *type, const char *klass, const char *state, pid_t leader,
                        const char *user) {
        sd::login_record r;
        r.seat = seat;
        r.type = type;
        r.klass = klass;
        r.state = state;
        r.leader = leader;
        r.user = user;
        return r;
    };
    // In order, the refused ones are a greeter, a text login, a login without a seat, one on
    // seat1, one that is closing, one with no leader process and one with no user name. Both
    // "active" and "online" are accepted, as are both x11 and wayland.
    const std::vector<sd::login_record> records = {
        rec("seat0", "x11", "user", "active", 100, "ann"),
        rec("seat0", "wayland", "user", "online", 101, "bob"),
        rec("seat0", "x11", "greeter", "active", 102, "lightdm"),
        rec("seat0", "tty", "user", "active", 103, "cat"),
        rec("", "x11", "user", "active", 104, "dan"),
        rec("seat1", "x11", "user", "active", 105, "eve"),
        rec("seat0", "x11", "user", "closing", 106, "fay"),
        rec("seat0", "x11", "user", "active", 0, "gus"),
        rec("seat0", "x11", "user", "active", 108, ""),
        rec("seat0", "x11", "user", "online", 109, "ann"),
    };
    // The map is keyed by the leader's process id and not by the user, so ann's two logins, 100
    // and 109, both stay.
    EXPECT_EQ(sd::graphical_logins(records),
              (std::map<uint32_t, std::string>{{100, "ann"}, {101, "bob"}, {109, "ann"}}));
}

// Here the seat and the state rank a user's logins instead of ruling them out, unlike in
// graphical_logins, where a login without seat0 does not count.
TEST(SessionEnvironment, TheUsersGraphicalLoginIsSeat0sActiveOneFirst)
{
    const auto graphical = [](const char *id, uid_t uid, const char *seat, const char *state, const char *display) {
        sd::login_record r;
        r.session = id;
        r.uid = uid;
        r.seat = seat;
        r.type = "x11";
        r.klass = "user";
        r.state = state;
        r.display = display;
        return r;
    };
    // User 5 has three logins to rank, user 6 has one without a display, and user 7 has one that
    // is neither on a seat nor active.
    const std::vector<sd::login_record> logins = {graphical("1", 5, "", "active", ":1"),
                                                  graphical("2", 5, "seat0", "online", ":2"),
                                                  graphical("3", 5, "seat0", "active", ":3"),
                                                  graphical("4", 6, "seat0", "active", ""),
                                                  graphical("5", 7, "", "online", ":7")};
    // Session 3 is the only one both on seat0 and active. Session 1 is active without a seat, and
    // session 2 is on seat0 but only online; both are listed earlier, so the order of the list
    // does not decide.
    EXPECT_EQ(ld::graphical_login_of(logins, 5)->session, "3");
    // A sole login is taken even with no seat and a state of "online".
    EXPECT_EQ(ld::graphical_login_of(logins, 7)->session, "5");
    // Being active on seat0 does not help a login whose display is empty: there is nothing to
    // connect a program to, and the result is null.
    EXPECT_EQ(ld::graphical_login_of(logins, 6), nullptr);
    // Without session 3 the seat outweighs the state: 2, online on seat0, beats 1, active without
    // a seat. The list is a temporary that lives until the end of the statement, so the result is
    // read here and not kept.
    EXPECT_EQ(ld::graphical_login_of({logins[0], logins[1]}, 5)->session, "2");
}

// Gives each test a temporary folder that QEL_SYSTEM_ROOT names as the system root. The backend is
// not made here, since tests differ in whether systemd is running: fake is null until the test
// body sets it, which has to come before the first systemd operation.
class SystemdJobs : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = mirn_test::make_temp_dir("systemd");
        // An empty dir must stop the set-up here: the paths below would otherwise begin at the
        // real root, as in "/Library/LaunchDaemons". A fatal failure in SetUp also keeps the test
        // body from running.
        ASSERT_FALSE(dir.empty());
        // put() creates files but no folders, so the folders for the property lists have to exist
        // before a test writes into them.
        std::filesystem::create_directories(dir + "/Library/LaunchDaemons");
        std::filesystem::create_directories(dir + "/Library/LaunchAgents");
        ::setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
    }
    void TearDown() override
    {
        // gtest destroys the fixture's members only after TearDown, so the backend is released by
        // hand while the variable and the folder it was set up with still exist.
        fake.reset();
        ::unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(dir);
    }
    // Writes text to a path below the temporary root, replacing what was there, and returns the
    // full path. The unnamed stream is destroyed at the end of its statement, so the content is on
    // disk before the path is returned. The parent folder must already exist.
    std::string put(const std::string &path, const std::string &text)
    {
        std::ofstream(dir + path) << text;
        return dir + path;
    }
    // Lists the names directly inside a folder, subfolders included, which is how a drop-in folder
    // shows up. A missing folder makes directory_iterator throw, so an empty result means that the
    // folder exists and holds nothing.
    std::set<std::string> files(const std::string &sub)
    {
        std::set<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(dir + sub))
            out.insert(e.path().filename().string());
        return out;
    }
    std::string dir;
    std::unique_ptr<ld::testing::recording_systemd> fake;
};

TEST_F(SystemdJobs, ADaemonLoadedTwiceIsOneSetOfUnitsRestartedOncePerLoad)
{
    fake = std::make_unique<ld::testing::recording_systemd>(dir);
    const std::string plist = put("/Library/LaunchDaemons/net.x.service.plist", daemon_plist);
    EXPECT_EQ(sd::load_daemon(plist), "");
    // The second load rewrites the same unit and must add no second file. In the calls below it
    // runs everything the first did except enable, as is-enabled now answers that the job is
    // enabled.
    EXPECT_EQ(sd::load_daemon(plist), "");
    EXPECT_EQ(files("/usr/local/lib/systemd/system"), (std::set<std::string>{"net.x.service.service"}));
    // Made a level at a time, readable by every user's manager.
    for (const char *d : {"/usr/local", "/usr/local/lib/systemd", "/usr/local/lib/systemd/system"})
        EXPECT_EQ(std::filesystem::status(dir + d).permissions(), std::filesystem::perms(0755)) << d;
    std::string expected = daemon_unit;
    // Only the first "/src" is replaced, the one in the header line, so the expected unit names
    // the plist it was made from.
    expected.replace(expected.find("/src"), 4, plist);
    EXPECT_EQ(read_file(dir + "/usr/local/lib/systemd/system/net.x.service.service"), expected);
    // The first load enables the job; the second finds it enabled and
    // restarts it on the new definition.
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{"systemctl daemon-reload",
                                                       "systemctl is-enabled net.x.service.service",
                                                       "systemctl enable net.x.service.service",
                                                       "systemctl restart net.x.service.service",
                                                       "systemctl daemon-reload",
                                                       "systemctl is-enabled net.x.service.service",
                                                       "systemctl restart net.x.service.service"}));
    // launchctl list's answer: systemd's word for the job's state.
    fake->clear();
    // systemctl ends its answer with a newline, and state() must return the word without it.
    fake->answer("active\n");
    EXPECT_EQ(sd::state("net.x.service"), "active");
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{"systemctl is-active net.x.service.service"}));
    // The canned answer is blanked so that the unload below does not get "active" as a reply.
    fake->answer("");

    fake->clear();
    EXPECT_EQ(sd::unload_daemon("net.x.service"), "");
    // The job is disabled and stopped first and the manager is reloaded last. is-failed exits with
    // 0 for a failed unit, and 0 is what the backend reports unless told otherwise, so
    // reset-failed follows here.
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{"systemctl disable --now net.x.service.service",
                                                       "systemctl is-failed --quiet net.x.service.service",
                                                       "systemctl reset-failed net.x.service.service",
                                                       "systemctl daemon-reload"}));
    EXPECT_TRUE(files("/usr/local/lib/systemd/system").empty());
    // Nothing left to unload: nothing to ask systemd.
    fake->clear();
    // Unloading a job that has no units is a success and not an error, so a caller may repeat it.
    EXPECT_EQ(sd::unload_daemon("net.x.service"), "");
    EXPECT_TRUE(fake->calls().empty());
}

// Two scopes are at work: --global enables the agent for all users without reaching a running
// manager, while --user --machine=NAME@.host talks to the manager of one user who is logged in.
TEST_F(SystemdJobs, AnAgentIsEnabledForEveryUserAndRunsInEachUsersOwnManager)
{
    fake = std::make_unique<ld::testing::recording_systemd>(dir);
    sd::login_record ann;
    ann.user = "ann";
    sd::login_record bob;
    bob.user = "bob";
    // ann is listed twice to show that a user with two logins is handled once: the removal below
    // stops the agent a single time in her manager.
    fake->set_sessions({ann, bob, ann});

    const std::string plist = put("/Library/LaunchAgents/net.x.agent.plist", watch_plist);
    EXPECT_EQ(sd::install_agent(plist), "");
    // ann's manager has not read the files that install_agent has just written, so a daemon-reload
    // in it comes before the question and the start. What is started is the entry unit, here the
    // path unit and not the service.
    EXPECT_EQ(sd::start_agent("ann", "net.x.agent", true), "");
    EXPECT_EQ(files("/usr/local/lib/systemd/user"), (std::set<std::string>{"net.x.agent.service", "net.x.agent.path"}));
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{"systemctl --global is-enabled net.x.agent.path",
                                                       "systemctl --global enable net.x.agent.path",
                                                       "systemctl --user --machine=ann@.host daemon-reload",
                                                       "systemctl --user --machine=ann@.host is-enabled net.x.agent.path",
                                                       "systemctl --user --machine=ann@.host start net.x.agent.path"}));

    // The same agent without its watch path: the path unit goes, the
    // service is what is enabled.
    fake->clear();
    // This overwrites the same plist file, so the path held in plist now leads to the list with no
    // watched path.
    put("/Library/LaunchAgents/net.x.agent.plist", agent_plist);
    EXPECT_EQ(sd::install_agent(plist), "");
    EXPECT_EQ(files("/usr/local/lib/systemd/user"), (std::set<std::string>{"net.x.agent.service"}));
    // The old entry unit is disabled before the new one is enabled, so that no user's manager is
    // left with a link to a path unit whose file is gone. Installing still calls no user's
    // manager.
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{"systemctl --global disable net.x.agent.path",
                                                       "systemctl --global is-enabled net.x.agent.service",
                                                       "systemctl --global enable net.x.agent.service"}));

    fake->clear();
    EXPECT_EQ(sd::remove_agent("net.x.agent"), "");
    // Each logged-in user's copy is stopped and its failed state cleared first, then the agent is
    // disabled for everyone, and only then are the managers reloaded. Users come in the order of
    // the login list, each one once.
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{"systemctl --user --machine=ann@.host stop net.x.agent.service",
                                                       "systemctl --user --machine=ann@.host is-failed --quiet net.x.agent.service",
                                                       "systemctl --user --machine=ann@.host reset-failed net.x.agent.service",
                                                       "systemctl --user --machine=bob@.host stop net.x.agent.service",
                                                       "systemctl --user --machine=bob@.host is-failed --quiet net.x.agent.service",
                                                       "systemctl --user --machine=bob@.host reset-failed net.x.agent.service",
                                                       "systemctl --global disable net.x.agent.service",
                                                       "systemctl --user --machine=ann@.host daemon-reload",
                                                       "systemctl --user --machine=bob@.host daemon-reload"}));
    EXPECT_TRUE(files("/usr/local/lib/systemd/user").empty());
}

// No systemd running: each operation is refused before it writes or runs
// anything, with the reason returned and logged.
TEST_F(SystemdJobs, WithoutSystemdEachOperationFailsAndSaysWhy)
{
    // The false makes the backend stand for a machine on which systemd is not running.
    fake = std::make_unique<ld::testing::recording_systemd>(dir, false);
    const std::string daemon = put("/Library/LaunchDaemons/net.x.service.plist", daemon_plist);
    const std::string agent = put("/Library/LaunchAgents/net.x.agent.plist", agent_plist);
    std::filesystem::create_directories(dir + "/usr/local/lib/systemd/system");
    std::filesystem::create_directories(dir + "/usr/local/lib/systemd/user");
    // These units are planted so that a write or a removal would show: an operation that got past
    // the refusal would change or delete the "old" text.
    put("/usr/local/lib/systemd/system/net.x.service.service", "old");
    put("/usr/local/lib/systemd/user/net.x.agent.service", "old");
    const struct {
        // The prefix under which the operation logs its failure, so the log tells which operation
        // was refused while the returned reason is the same for all.
        const char *tag;
        std::function<std::string()> op;
    } cases[] = {
        {"systemd_load_daemon", [&] { return sd::load_daemon(daemon); }},
        {"systemd_unload_daemon", [] { return sd::unload_daemon("net.x.service"); }},
        {"systemd_install_agent", [&] { return sd::install_agent(agent); }},
        {"systemd_start_agent", [] { return sd::start_agent("ann", "net.x.agent", true); }},
        {"systemd_remove_agent", [] { return sd::remove_agent("net.x.agent"); }},
        {"systemd_submit", [] { return sd::submit("net.x.once", daemon_plist); }},
        {"systemd_stop", [] { return sd::stop("net.x.once"); }},
    };
    // The reason names the folder that was looked for, below the temporary root.
    // /run/systemd/system exists only while systemd is the running init.
    const std::string why = "systemd is not running here (no " + dir + "/run/systemd/system), so no job can be loaded";
    for (const auto &c : cases) {
        // A new capture for each row keeps one operation's log line from passing for another's.
        mirn_test::log_capture log;
        EXPECT_EQ(c.op(), why) << c.tag;
        EXPECT_TRUE(log.has(std::string(c.tag) + ": " + why)) << c.tag << "\n" << log.all();
    }
    EXPECT_TRUE(fake->calls().empty());
    // read_file gives an empty string for a missing file, so "old" rules out both a rewrite by the
    // load and a deletion by the unload.
    EXPECT_EQ(read_file(dir + "/usr/local/lib/systemd/system/net.x.service.service"), "old");
    EXPECT_EQ(read_file(dir + "/usr/local/lib/systemd/user/net.x.agent.service"), "old");
    // The launchd layer's own submission gives the same reason.
    EXPECT_EQ(ld::submit_job("net.x.once", daemon_plist), why);
    // remove_job returns only a bool, so the caller learns of the failure but not the reason.
    EXPECT_FALSE(ld::remove_job("net.x.once"));
}

TEST_F(SystemdJobs, AFailingSystemctlIsTheOperationsFailureWithItsExitStatus)
{
    fake = std::make_unique<ld::testing::recording_systemd>(dir);
    const std::string plist = put("/Library/LaunchDaemons/net.x.service.plist", daemon_plist);
    fake->fail("restart", 5);
    mirn_test::log_capture log;
    // The message gives the program's full path, while the recorded calls shorten it to
    // "systemctl". With no canned answer there is no account of the unit to add, and the message
    // ends at the exit status.
    const std::string why = "/usr/bin/systemctl restart net.x.service.service failed with exit status 5";
    EXPECT_EQ(sd::load_daemon(plist), why);
    EXPECT_TRUE(log.has("systemd_load_daemon: " + why)) << log.all();

    // A program that cannot run fails its start, and the failure carries
    // systemd's own account of the unit.
    fake->clear();
    fake->fail("restart", 1);
    // systemctl show prints one property to a line; the message joins the lines with ", " after
    // "systemd says".
    fake->answer("ActiveState=activating\nSubState=auto-restart\nResult=exit-code\nExecMainStatus=203\n");
    const std::string account = "/usr/bin/systemctl restart net.x.service.service failed with exit status 1; systemd "
                                "says ActiveState=activating, SubState=auto-restart, Result=exit-code, ExecMainStatus=203";
    EXPECT_EQ(sd::load_daemon(plist), account);
    // Only the last call matters here: the account is asked for after the restart has failed,
    // since before that it would describe the earlier state.
    EXPECT_EQ(fake->calls().back(),
              "systemctl show -p ActiveState -p SubState -p Result -p ExecMainStatus net.x.service.service");
    const std::string agent = put("/Library/LaunchAgents/net.x.agent.plist", agent_plist);
    // An ASSERT, because start_agent below needs the installed unit and its result would mean
    // nothing without it.
    ASSERT_EQ(sd::install_agent(agent), "");
    // The text to match takes in the verb, so the daemon-reload and is-enabled calls to ann's
    // manager still succeed and only the start fails.
    fake->fail("--machine=ann@.host start", 1);
    EXPECT_EQ(sd::start_agent("ann", "net.x.agent", true),
              "/usr/bin/systemctl --user --machine=ann@.host start net.x.agent.service failed with exit status 1; systemd "
              "says ActiveState=activating, SubState=auto-restart, Result=exit-code, ExecMainStatus=203");
    fake->answer("");

    // A list that is not a job is refused before systemd is asked.
    fake->clear();
    // This is well-formed XML with an empty dictionary, so it is the missing Label that makes it
    // no job and not a syntax error.
    const std::string broken = put("/Library/LaunchDaemons/broken.plist", "<plist><dict></dict></plist>");
    EXPECT_EQ(sd::load_daemon(broken), "cannot read the job " + broken + ": no Label");
    EXPECT_TRUE(fake->calls().empty());
}

// What the administrator decided outlives every later load (a reinstall,
// an upgrade): a disabled or masked job is not enabled or started again,
// policy-rc.d's 101 holds back the start, and the files the administrator
// put beside the product's units stay.
TEST_F(SystemdJobs, ALaterLoadKeepsTheAdministratorsChoice)
{
    const std::string unit = "net.x.service.service";
    // Each row loads the job twice: the first load puts the units in place, and the second is
    // checked against the state and the policy given in the row.
    const struct {
        const char *name;
        const char *state; // what is-enabled says after the first load
        bool policy_forbids;
        std::vector<std::string> calls; // of the second load
        const char *logged;
    } cases[] = {
        {"enabled: restarted", "enabled", false,
         {"systemctl daemon-reload", "systemctl is-enabled " + unit, "systemctl restart " + unit}, "enabled and started"},
        {"disabled: left disabled and stopped", "disabled", false,
         {"systemctl daemon-reload", "systemctl is-enabled " + unit}, "net.x.service.service is disabled: left so, and not started"},
        {"masked: left masked", "masked", false,
         {"systemctl daemon-reload", "systemctl is-enabled " + unit}, "net.x.service.service is masked: neither enabled nor started"},
        {"policy-rc.d forbids: nothing restarted", "enabled", true,
         {"systemctl daemon-reload", "systemctl is-enabled " + unit, "policy-rc.d " + unit + " restart"},
         "policy-rc.d forbids restart of net.x.service.service (101): not started"},
    };
    for (const auto &c : cases) {
        // The earlier row's units and policy script have to go, or this row's first load would
        // already be a later one. Removing a file that is not there is no error.
        std::filesystem::remove_all(dir + "/usr/local/lib/systemd/system");
        std::filesystem::remove(dir + "/usr/sbin/policy-rc.d");
        // Assigning straight over the old pointer would build the new backend first and destroy
        // the old one after it, hence the separate reset.
        fake.reset(); // the machine's backend comes back before the next is set
        fake = std::make_unique<ld::testing::recording_systemd>(dir);
        const std::string plist = put("/Library/LaunchDaemons/net.x.service.plist", daemon_plist);
        ASSERT_EQ(sd::load_daemon(plist), "") << c.name;
        fake->clear();
        // The two-argument form answers only commands that match its first argument. It is set
        // after the first load, which must still go through as a plain installation.
        fake->answer("is-enabled", std::string(c.state) + "\n");
        if (c.policy_forbids) {
            put("/usr/sbin/policy-rc.d", "#!/bin/sh\nexit 101\n");
            std::filesystem::permissions(dir + "/usr/sbin/policy-rc.d", std::filesystem::perms::owner_all);
            // This supplies the 101 for the recorded policy-rc.d call.
            fake->fail("policy-rc.d", 101);
        }
        mirn_test::log_capture log;
        // Holding back is not a failure: the load returns an empty reason in each row, and only
        // the log says that the job was not started.
        EXPECT_EQ(sd::load_daemon(plist), "") << c.name;
        EXPECT_EQ(fake->calls(), c.calls) << c.name;
        EXPECT_TRUE(log.has(c.logged)) << c.name << "\n" << log.all();
    }
    // A mask set while the job had no units (the package removed) holds at
    // the next first load too.
    fake->clear();
    EXPECT_EQ(sd::unload_daemon("net.x.service"), "");
    fake->clear();
    fake->answer("is-enabled", "masked\n");
    // A first load normally enables the job after is-enabled; here "masked" ends it at that
    // question. The policy script from the last row is still in place but is not asked, as the
    // load never gets as far as a start.
    EXPECT_EQ(sd::load_daemon(dir + "/Library/LaunchDaemons/net.x.service.plist"), "");
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{"systemctl daemon-reload", "systemctl is-enabled " + unit}));
}

TEST_F(SystemdJobs, TheAdministratorsFilesStayAndAnEarlierVersionsUnitsGo)
{
    fake = std::make_unique<ld::testing::recording_systemd>(dir);
    // An earlier version wrote its units into the administrator's folder;
    // the administrator masked the agent there and added a drop-in.
    put("/etc/systemd/system/net.x.service.service", "# Made from /old; rewritten on each load.\n[Unit]\n");
    std::filesystem::create_directories(dir + "/etc/systemd/system/net.x.service.service.d");
    put("/etc/systemd/system/net.x.service.service.d/override.conf", "[Service]\nNice=5\n");
    // A link to /dev/null under the unit's name is how systemd stores a mask.
    std::filesystem::create_symlink("/dev/null", dir + "/etc/systemd/user/net.x.agent.service");
    const std::string daemon = put("/Library/LaunchDaemons/net.x.service.plist", daemon_plist);
    const std::string agent = put("/Library/LaunchAgents/net.x.agent.plist", agent_plist);

    mirn_test::log_capture log;
    fake->answer("is-enabled", "enabled\n");
    // The old unit's state has to be read before it is disabled, because disabling it loses the
    // answer. That is why enable follows here although is-enabled still says "enabled"; in the
    // test of later loads the same answer leads straight to the restart.
    EXPECT_EQ(sd::load_daemon(daemon), "");
    // The earlier unit was enabled: its replacement is.
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{"systemctl is-enabled net.x.service.service",
                                                       "systemctl disable net.x.service.service",
                                                       "systemctl daemon-reload",
                                                       "systemctl is-enabled net.x.service.service",
                                                       "systemctl enable net.x.service.service",
                                                       "systemctl restart net.x.service.service"}));
    // Only the old unit file is gone. systemd applies drop-ins by unit name across its folders, so
    // override.conf also holds for the unit that now lives in /usr/local/lib.
    EXPECT_EQ(files("/etc/systemd/system"), (std::set<std::string>{"net.x.service.service.d"}));
    EXPECT_EQ(read_file(dir + "/etc/systemd/system/net.x.service.service.d/override.conf"), "[Service]\nNice=5\n");
    EXPECT_EQ(files("/usr/local/lib/systemd/system"), (std::set<std::string>{"net.x.service.service"}));
    EXPECT_TRUE(log.has(dir + "/etc/systemd/system/net.x.service.service.d holds the administrator's drop-ins")) << log.all();

    fake->clear();
    fake->answer("is-enabled", "masked\n");
    EXPECT_EQ(sd::install_agent(agent), "");
    // A masked agent still counts as installed without error, but the question is the only call:
    // no enable follows.
    EXPECT_EQ(fake->calls(), (std::vector<std::string>{"systemctl --global is-enabled net.x.agent.service"}));
    EXPECT_TRUE(log.has(dir + "/etc/systemd/user/net.x.agent.service is the administrator's")) << log.all();
    EXPECT_EQ(sd::start_agent("ann", "net.x.agent", true), "");
    // With is-enabled as the last call, no start came after it, and start_agent still reported
    // success.
    EXPECT_EQ(fake->calls().back(), "systemctl --user --machine=ann@.host is-enabled net.x.agent.service");

    // Removal takes the product's own units by name and nothing else.
    fake->clear();
    EXPECT_EQ(sd::unload_daemon("net.x.service"), "");
    EXPECT_EQ(sd::remove_agent("net.x.agent"), "");
    EXPECT_TRUE(files("/usr/local/lib/systemd/system").empty());
    EXPECT_TRUE(files("/usr/local/lib/systemd/user").empty());
    EXPECT_EQ(files("/etc/systemd/system"), (std::set<std::string>{"net.x.service.service.d"}));
    // read_symlink looks at the link itself and does not follow it, so this proves that the mask
    // is still there and unchanged.
    EXPECT_EQ(std::filesystem::read_symlink(dir + "/etc/systemd/user/net.x.agent.service"), "/dev/null");
}

TEST_F(SystemdJobs, ASubmittedJobIsATransientUnitAndItsRemovalStopsIt)
{
    fake = std::make_unique<ld::testing::recording_systemd>(dir);
    // Program and the first argument are the same path, so the command line expected below holds
    // it once, with no separate argv[0].
    const std::string job = mirn::get_plist({{"Label", "com.k.installer"},
                                             {"RunAtLoad", true},
                                             {"LaunchOnlyOnce", true},
                                             {"Program", "/opt/k/d"},
                                             {"ProgramArguments", std::vector<std::string>{"/opt/k/d", "--service-install"}}});
    EXPECT_EQ(ld::submit_job("com.k.installer", job), "");
    // The label is all that removal has to go on: it adds ".service" to get the name of the unit
    // that systemd-run created.
    EXPECT_TRUE(ld::remove_job("com.k.installer"));
    fake->fail("stop");
    EXPECT_FALSE(ld::remove_job("com.k.installer"));
    // A label with a leading dash could be read as an option on a command line. The job's own
    // Label is valid, so it is the argument that is refused, and no call for it appears in the
    // list below.
    EXPECT_EQ(ld::submit_job("-rf", job), "The label is not valid.");
    // There are two stops because a call that fails is recorded too. --collect lets systemd drop
    // the unit once it has ended, even after a failure, so that the name can be used again.
    EXPECT_EQ(fake->calls(),
              (std::vector<std::string>{"systemd-run --unit=com.k.installer --collect --quiet --service-type=exec -- "
                                        "/opt/k/d --service-install",
                                        "systemctl stop com.k.installer.service", "systemctl stop com.k.installer.service"}));
}

} // namespace
