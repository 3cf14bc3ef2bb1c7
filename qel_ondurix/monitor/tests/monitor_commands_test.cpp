// The monitor's endpoint: its commands and replies, the programs "start"
// runs and what reaches the service when they end.
#include "monitor_fixture.h"

#include <qel_ondurix/monitor/monitor_ipc_handler.h>

#include <platform/logind/testing/private_logind.h>

#include <mirn-rpt/core/flag.h>

#include <support/log_capture.h>

namespace monitor_test {
namespace {

class MonitorCommands : public monitor_fixture {
protected:
    void SetUp() override
    {
        monitor_fixture::SetUp();
        endpoint = mirn::ipc::create<monitor_ipc_handler>(jox_utils::monitor_pipe_name(4242));
    }
    void TearDown() override
    {
        endpoint.reset();
        for (flag::item_api *item : overridden)
            item->set(true, false);
        monitor_fixture::TearDown();
    }
    std::string send(const std::string &request)
    {
        std::string reply = "<none>";
        if (!mirn::ipc::sendCommand(jox_utils::monitor_pipe_name(4242), request, &reply))
            return "<not delivered>";
        return reply;
    }
    std::string cgsession_args() { return read_file(root + "/fake/CGSession.args"); }
    // Overrides a flag until the test ends; the override is the state a
    // stored one gives the program at its start.
    void set_flag(const char *description, bool on)
    {
        flag::item_api *item = mirn_flag_init_system()->find(description);
        ASSERT_NE(item, nullptr) << description;
        item->set(false, on);
        overridden.push_back(item);
    }

    // The child has ended and waits to be reaped (a zombie).
    static bool ended_unreaped(int pid)
    {
        const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
    }

    mirn::ipc::server_ptr<monitor_ipc_handler> endpoint;
    std::vector<flag::item_api *> overridden;
};

constexpr const char *k_improved_start = "2018-08-27 improve monitor starting on osx";
constexpr const char *k_lock_desktop = "2017-12-29 implement lock desktop";

TEST_F(MonitorCommands, RepliesByCommand)
{
    std::string kill_names;
    mirn_packet<std::set<std::string>>::push(kill_names, std::set<std::string>{"a", "b"});
    mirn_packet<std::string>::push(kill_names, std::string("kill"));
    struct row {
        std::string request, reply;
    } rows[] = {
        {word_request("ping"), "ok"}, {word_request("blank"), ""},       {kill_names, ""},
        {word_request("frobnicate"), ""}, {std::string("\x05", 1), ""}, {word_request("register"), ""},
    };
    for (const row &r : rows)
        EXPECT_EQ(send(r.request), r.reply) << ondurix_recorder::describe(r.request);
    EXPECT_TRUE(g_register_monitor);
    EXPECT_TRUE(monitor_running::running);
    EXPECT_EQ(send(word_request("quit")), "");
    EXPECT_FALSE(monitor_running::running);
    EXPECT_TRUE(service->packets().empty());
}

TEST_F(MonitorCommands, LockRunsTheToolUnlessTheLoginWindowShows)
{
    EXPECT_EQ(send(word_request("lock")), "ok");
    EXPECT_EQ(cgsession_args(), "-suspend\n");
    g_real_uid = 0;
    EXPECT_EQ(send(word_request("lock")), "ok");
    EXPECT_EQ(cgsession_args(), "-suspend\n") << "the login window is locked already";
}

TEST_F(MonitorCommands, LockThatOutlivesFiveSecondsFails)
{
    write_file(root + "/fake/CGSession.delay", "8");
    EXPECT_EQ(send(word_request("lock")), "");
}

TEST_F(MonitorCommands, StartRunsAnArgumentVectorAndReportsItsEnd)
{
    write_file(root + "/fake/argv_recorder.exit", "3");
    const std::string line = std::string(ARGV_RECORDER) + " \"'a b'\" ';id' $HOME";
    EXPECT_EQ(send(start_request(line, "qel", {})), "ok");
    ASSERT_TRUE(pass_until_packets(1));
    ASSERT_EQ(runs().size(), 1u);
    EXPECT_EQ(run_args(runs()[0]), "a b\t;id\t$HOME");
    EXPECT_NE(runs()[0].find("uid=0\t"), std::string::npos);
    EXPECT_EQ(described(), std::vector<std::string>{"stopped\t4242\tqel\t3\t"});
    EXPECT_FALSE(has_process("qel"));
}

// The folders of command-line files under the system root's /tmp.
std::vector<std::string> secrets_folders(const std::string &root)
{
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(root + "/tmp"))
        if (e.path().filename().string().rfind("qel_session_", 0) == 0)
            out.push_back(e.path().string());
    return out;
}

// Every local user reads a program's argument vector: the session code and
// the passwords reach the program through its owner-only command-line file,
// named where the first of them stood, and the file goes with the program.
TEST_F(MonitorCommands, SecretsReachTheProgramInAnOwnerOnlyFileThatGoesWithIt)
{
    const std::string line = std::string(FAKE_SESSION_CLIENT) +
                             " --auto-close --connect 5551212 --on-connect desktop --password pw-secret --web-login wl-secret";
    EXPECT_EQ(send(start_request(line, "qel", {})), "ok");
    ASSERT_TRUE(pass_until_packets(1));
    EXPECT_EQ(described(), std::vector<std::string>{"stopped\t4242\tqel\t0\t"});
    const std::string args = read_file(root + "/fake/session_client.args");
    for (const char *secret : {"5551212", "pw-secret", "wl-secret"})
        EXPECT_EQ(args.find(secret), std::string::npos) << secret << " in " << args;
    const std::string prefix = "--auto-close\t--cmd\t" + root + "/tmp/qel_session_";
    const std::string suffix = "/session.cmd\t--on-connect\tdesktop\n";
    EXPECT_EQ(args.rfind(prefix, 0), 0u) << args;
    ASSERT_GE(args.size(), prefix.size() + suffix.size()) << args;
    EXPECT_EQ(args.substr(args.size() - suffix.size()), suffix) << args;
    EXPECT_EQ(read_file(root + "/fake/session_client.cmd"),
              "\"--connect\" \"5551212\" \"--password\" \"pw-secret\" \"--web-login\" \"wl-secret\"\n");
    EXPECT_EQ(read_file(root + "/fake/session_client.cmd_stat"), "600 " + std::to_string(::geteuid()) + " 700\n");
    EXPECT_EQ(secrets_folders(root), std::vector<std::string>{}) << "the file and its folder outlived the program";
}

TEST_F(MonitorCommands, StartWithOnlyTheCommandLineRunsUnderTheEmptyName)
{
    write_file(root + "/fake/argv_recorder.sleep", "30");
    std::string request;
    mirn_packet<std::string>::push(request, std::string(ARGV_RECORDER));
    mirn_packet<std::string>::push(request, std::string("start"));
    EXPECT_EQ(send(request), "ok");
    EXPECT_TRUE(has_process(""));
}

TEST_F(MonitorCommands, StartThatCannotRunReportsTheFailureText)
{
    struct row {
        const char *what;
        std::string line;
        std::map<std::string, std::string> options;
    } rows[] = {
        {"missing program", root + "/nothing/here -x --connect 5551212", {}},
        {"not executable", root + "/plain-file -x --connect 5551212", {}},
        {"a folder", root + "/fake -x --connect 5551212", {}},
        {"screen not locked", std::string(ARGV_RECORDER) + " --connect 5551212", {{"lock_computer", "true"}}},
    };
    // There, but not a program anyone may run.
    write_file(root + "/plain-file", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(::chmod((root + "/plain-file").c_str(), 0644), 0);
    std::size_t count = 0;
    for (const row &r : rows) {
        EXPECT_EQ(send(start_request(r.line, r.what, r.options)), "ok") << r.what;
        ASSERT_TRUE(service->wait_for(++count, 5000)) << r.what;
        EXPECT_EQ(ondurix_recorder::describe(service->packets().back().bytes),
                  std::string("stopped\t4242\t") + r.what + "\t-1\tRemote computer cannot start Qel Light Client.");
        EXPECT_EQ(secrets_folders(root), std::vector<std::string>{}) << r.what << ": the file outlived its start";
    }
    EXPECT_TRUE(runs().empty());
}

TEST_F(MonitorCommands, LockedStartRunsInTheLoginWindow)
{
    g_real_uid = 0;
    EXPECT_EQ(send(start_request(ARGV_RECORDER, "qel", {{"lock_computer", "true"}})), "ok");
    ASSERT_TRUE(pass_until_packets(1));
    EXPECT_EQ(described(), std::vector<std::string>{"stopped\t4242\tqel\t0\t"});
    EXPECT_EQ(runs().size(), 1u);
}

TEST_F(MonitorCommands, StartsNothingForTheTrayNameOrWithoutACommandLine)
{
    EXPECT_EQ(send(start_request(ARGV_RECORDER, "tray", {})), "ok");
    EXPECT_EQ(send(word_request("start")), "");
    EXPECT_FALSE(has_process("tray"));
    EXPECT_TRUE(runs().empty());
    EXPECT_TRUE(service->packets().empty());
}

TEST_F(MonitorCommands, ConsentPromptRunsTheTrayAndReportsTheAnswer)
{
    struct row {
        const char *exit_code;
        std::string report;
    } rows[] = {
        {"1", "stopped\t4242\tqel\t1\t"},
        {"0", "stopped\t4242\tqel\t0\tRemote desktop connection was denied by remote user."},
        {"2", "stopped\t4242\tqel\t2\tRemote desktop connection was denied by remote user."},
    };
    std::size_t count = 0;
    for (const row &r : rows) {
        write_file(root + "/fake/argv_recorder.exit", r.exit_code);
        EXPECT_EQ(send(start_request("/bin/false", "qel",
                                     {{"notify_show", "true"}, {"notify_allow_reject", "true"},
                                      {"notify_reject_default", "true"}, {"notify_timeout", "20"},
                                      {"username", "Bob"}, {"notify_msg", "let me in"}})),
                  "ok");
        ASSERT_TRUE(pass_until_packets(++count)) << r.exit_code;
        EXPECT_EQ(ondurix_recorder::describe(service->packets().back().bytes), r.report);
    }
    ASSERT_EQ(runs().size(), 3u);
    EXPECT_EQ(run_args(runs()[0]), "tray\tconfirm\tBob\t20\ttrue\tlet me in");
}

// A prompt that has answered before the monitor looks at it (a quick
// answer, or the monitor's thread held up on a loaded machine) is reported
// with its own answer, never taken for a prompt that could not be shown.
TEST_F(MonitorCommands, APromptThatAnsweredBeforeTheMonitorLooksKeepsItsAnswer)
{
    const struct {
        const char *exit_code;
        std::string report;
    } rows[] = {
        {"1", "stopped\t4242\tqel\t1\t"},
        {"0", "stopped\t4242\tqel\t0\tRemote desktop connection was denied by remote user."},
    };
    std::size_t count = 0;
    for (const auto &r : rows) {
        write_file(root + "/fake/argv_recorder.exit", r.exit_code);
        mirn::refc_obj<process_starter> request(new process_starter("qel"));
        request->options = {{"notify_show", "true"}, {"notify_allow_reject", "true"}, {"notify_reject_default", "true"}};
        mirn::refc_obj<process_starter> prompt = run_tray(consent_arguments(*request));
        const int pid = prompt->proc_id();
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(net_test::eventually([&] { return ended_unreaped(pid); }, 10000)) << r.exit_code;
        adopt_consent_prompt(request, prompt);
        ASSERT_TRUE(pass_until_packets(++count)) << r.exit_code;
        EXPECT_EQ(ondurix_recorder::describe(service->packets().back().bytes), r.report);
    }
}

TEST_F(MonitorCommands, ConsentTimeoutKillsThePromptWithItsDefault)
{
    write_file(root + "/fake/argv_recorder.sleep", "60");
    struct row {
        std::map<std::string, std::string> options;
        std::string report;
    } rows[] = {
        {{{"notify_allow_reject", "true"}, {"notify_reject_default", "true"}},
         "stopped\t4242\tqel\t0\tRemote desktop connection was denied by remote user."},
        {{{"notify_allow_reject", "true"}, {"notify_reject_default", "false"}}, "stopped\t4242\tqel\t1\t"},
        {{{"notify_reject_default", "true"}}, "stopped\t4242\tqel\t1\t"},
    };
    std::size_t count = 0;
    for (row r : rows) {
        r.options["notify_show"] = "true";
        r.options["notify_timeout"] = "10";
        const int64_t started = g_now;
        EXPECT_EQ(send(start_request("/bin/false", "qel", r.options)), "ok");
        ASSERT_TRUE(has_process("tray_qel"));
        g_now = started + 14000;
        monitor_loop_pass();
        EXPECT_TRUE(has_process("tray_qel")) << "within the time-out and its 4 s of grace";
        g_now = started + 14001;
        ASSERT_TRUE(pass_until_packets(++count));
        EXPECT_EQ(ondurix_recorder::describe(service->packets().back().bytes), r.report);
        EXPECT_FALSE(has_process("tray_qel"));
    }
}

TEST_F(MonitorCommands, ConsentThatCannotBeShownRefusesInEveryMode)
{
    std::filesystem::remove(tray_program_path());
    using options = std::map<std::string, std::string>;
    const options rows[] = {
        {{"notify_allow_reject", "true"}, {"notify_reject_default", "true"}},
        {{"notify_allow_reject", "true"}, {"notify_reject_default", "false"}},
        {{"notify_reject_default", "false"}},
    };
    std::size_t count = 0;
    for (options o : rows) {
        o["notify_show"] = "true";
        EXPECT_EQ(send(start_request(ARGV_RECORDER, "qel", o)), "ok");
        ASSERT_TRUE(service->wait_for(++count, 5000));
        EXPECT_EQ(ondurix_recorder::describe(service->packets().back().bytes),
                  "stopped\t4242\tqel\t-1\tRemote desktop connection was denied by remote user.");
    }
    EXPECT_TRUE(runs().empty()) << "the command line never runs unasked";
}

// The older monitor knew neither "lock" nor "ping" and answered "start"
// with nothing; the program still runs and its end is still reported.
TEST_F(MonitorCommands, WithoutTheImprovedStartPingAndLockAreUnknownAndStartHasNoReply)
{
    set_flag(k_improved_start, false);
    EXPECT_EQ(send(word_request("ping")), "");
    EXPECT_EQ(send(word_request("lock")), "");
    EXPECT_EQ(cgsession_args(), "") << "the screen-lock tool did not run";
    EXPECT_EQ(send(start_request(ARGV_RECORDER, "qel", {})), "");
    ASSERT_TRUE(pass_until_packets(1));
    EXPECT_EQ(described(), std::vector<std::string>{"stopped\t4242\tqel\t0\t"});
    EXPECT_EQ(runs().size(), 1u);
}

// Without the improved start a start that asks for a locked screen locks it
// itself first (when the lock is implemented) instead of being refused
// outside the login window.
TEST_F(MonitorCommands, WithoutTheImprovedStartALockedStartLocksTheScreenItself)
{
    set_flag(k_improved_start, false);
    struct row {
        bool lock_implemented;
        std::string tool_args;
    } rows[] = {{true, "-suspend\n"}, {false, ""}};
    std::size_t count = 0;
    for (const row &r : rows) {
        set_flag(k_lock_desktop, r.lock_implemented);
        std::filesystem::remove(root + "/fake/CGSession.args");
        EXPECT_EQ(send(start_request(ARGV_RECORDER, "qel", {{"lock_computer", "true"}})), "");
        ASSERT_TRUE(pass_until_packets(++count)) << r.lock_implemented;
        EXPECT_EQ(ondurix_recorder::describe(service->packets().back().bytes), "stopped\t4242\tqel\t0\t")
            << r.lock_implemented;
        EXPECT_EQ(cgsession_args(), r.tool_args) << r.lock_implemented;
    }
    EXPECT_EQ(runs().size(), 2u) << "the program ran both times";
}

// Without the fixture tool the login manager locks the monitor's session:
// here tools/fake_logind on a private bus, with a session of the test's
// user (501, the fixture's) on seat0.
class MonitorLoginManager : public MonitorCommands {
protected:
    void SetUp() override
    {
        MonitorCommands::SetUp();
        std::filesystem::remove(screen_lock_tool());
        if (!logind.start())
            GTEST_SKIP() << logind.error();
        ASSERT_TRUE(logind.command("session c1 501"));
    }
    platform::logind::testing::private_logind logind{FAKE_LOGIND};
};

TEST_F(MonitorLoginManager, LockAsksTheLoginManagerAndAnswersOkOnceLocked)
{
    ASSERT_TRUE(logind.command("greeter g1 120"));
    ASSERT_TRUE(logind.command("lock-switches-to g1"));
    EXPECT_EQ(send(word_request("lock")), "ok");
    EXPECT_TRUE(logind.wait_for("lock c1"));
    // Locked now: the next "lock" asks nothing.
    mirn_test::log_capture log;
    EXPECT_EQ(send(word_request("lock")), "ok");
    EXPECT_TRUE(log.has("already locked"));
    EXPECT_TRUE(logind.command("wake"));
    EXPECT_FALSE(logind.wait_for("lock c1", 0));
}

TEST_F(MonitorLoginManager, ARefusedLockGetsNoOkAndItsReasonIsLogged)
{
    ASSERT_TRUE(logind.command("refuse-lock 1"));
    mirn_test::log_capture log;
    EXPECT_EQ(send(word_request("lock")), "");
    EXPECT_TRUE(logind.wait_for("lock-refused c1"));
    EXPECT_TRUE(log.has("AccessDenied"));
}

TEST_F(MonitorLoginManager, ALockedStartRunsOnceTheSessionIsLocked)
{
    EXPECT_EQ(send(start_request(ARGV_RECORDER, "early", {{"lock_computer", "true"}})), "ok");
    ASSERT_TRUE(pass_until_packets(1));
    EXPECT_TRUE(runs().empty()) << "the unlocked session ran nothing";
    ASSERT_TRUE(logind.command("greeter g1 120"));
    ASSERT_TRUE(logind.command("activate g1"));
    EXPECT_EQ(send(start_request(ARGV_RECORDER, "qel", {{"lock_computer", "true"}})), "ok");
    ASSERT_TRUE(pass_until_packets(2));
    EXPECT_EQ(described().back(), "stopped\t4242\tqel\t0\t");
    EXPECT_EQ(runs().size(), 1u);
}

// The session's owner sets the session's LockedHint himself (one busctl
// call): the screen is still his, open, and a locked start runs nothing.
TEST_F(MonitorLoginManager, ALockedHintTheUserSetHimselfStartsNothing)
{
    ASSERT_TRUE(logind.command("locked c1 1"));
    EXPECT_EQ(send(start_request(ARGV_RECORDER, "qel", {{"lock_computer", "true"}})), "ok");
    ASSERT_TRUE(pass_until_packets(1));
    EXPECT_EQ(described().back().rfind("stopped\t4242\tqel\t", 0), 0u) << described().back();
    EXPECT_NE(described().back(), "stopped\t4242\tqel\t0\t") << "a start that ran";
    EXPECT_TRUE(runs().empty()) << "the unlocked session ran nothing";
}

} // namespace
} // namespace monitor_test
