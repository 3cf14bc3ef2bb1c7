// The launchd stand-in: job property lists as the system writes them, and
// the supervisor under a temporary system root, driven through its control
// socket as launchctl drives it, its effects read from its log.
#include <platform/launchd/job_file.h>
#include <platform/launchd/jobs.h>
#include <platform/launchd/sessions.h>
#include <platform/launchd/supervisor.h>
#include <platform/workspace/workspace.h>

#include <mirn-rpt/app/plist.h>

#include <support/temp_dir.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

namespace ld = platform::launchd;

TEST(JobFile, ListsAsTheSystemWritesThemAreRead)
{
    std::string error;
    const ld::job_file daemon = ld::parse_job_file(
        mirn::get_plist({{"Label", "com.a&b.service"}, {"ProgramArguments", std::vector<std::string>{"/app/d <x>", "--service"}},
                         {"RunAtLoad", true}, {"OnDemand", false}}),
        error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(daemon.label, "com.a&b.service");
    EXPECT_EQ(daemon.arguments, (std::vector<std::string>{"/app/d <x>", "--service"}));
    EXPECT_EQ(daemon.executable(), "/app/d <x>");
    EXPECT_TRUE(daemon.run_at_load);
    // The service's list keeps it alive the legacy way.
    EXPECT_TRUE(daemon.keep_alive);

    const ld::job_file agent = ld::parse_job_file(
        mirn::get_plist({{"Label", "agent"},
                         {"LimitLoadToSessionType", std::vector<std::string>{"Aqua", "LoginWindow"}},
                         {"ProgramArguments", std::vector<std::string>{"/app/d", "--service-agent"}},
                         {"KeepAlive", false},
                         {"RunAtLoad", false},
                         {"Debug", true},
                         {"WatchPaths", std::vector<std::string>{"/app/agentstart"}}}),
        error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(agent.session_types, (std::vector<std::string>{"Aqua", "LoginWindow"}));
    EXPECT_EQ(agent.watch_paths, (std::vector<std::string>{"/app/agentstart"}));
    EXPECT_FALSE(agent.run_at_load);

    const ld::job_file once = ld::parse_job_file(
        mirn::get_plist({{"Label", "installer"}, {"RunAtLoad", true}, {"LaunchOnlyOnce", true}, {"Program", "/app/d"},
                         {"ProgramArguments", std::vector<std::string>{"d", "--service-install"}}}),
        error);
    EXPECT_EQ(error, "");
    EXPECT_TRUE(once.launch_only_once);
    EXPECT_EQ(once.executable(), "/app/d");
    EXPECT_EQ(once.arguments.at(0), "d");
}

// "OnDemand" false is the older form of keep-alive; a "KeepAlive" key, in
// whichever order it comes, decides over it.
TEST(JobFile, OnDemandFalseKeepsAliveUnlessKeepAliveSaysOtherwise)
{
    const auto job = [](const char *keys) {
        return std::string("<plist><dict><key>Label</key><string>j</string><key>ProgramArguments</key><array>"
                           "<string>/p</string></array>") +
               keys + "</dict></plist>";
    };
    const struct {
        const char *keys;
        bool keep_alive;
    } cases[] = {
        {"", false},
        {"<key>OnDemand</key><false/>", true},
        {"<key>OnDemand</key><true/>", false},
        {"<key>KeepAlive</key><true/>", true},
        {"<key>KeepAlive</key><false/><key>OnDemand</key><false/>", false},
        {"<key>OnDemand</key><false/><key>KeepAlive</key><false/>", false},
        {"<key>OnDemand</key><true/><key>KeepAlive</key><true/>", true},
        {"<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict><key>OnDemand</key><false/>", false},
    };
    for (const auto &c : cases) {
        std::string error;
        const ld::job_file parsed = ld::parse_job_file(job(c.keys), error);
        EXPECT_EQ(error, "") << c.keys;
        EXPECT_EQ(parsed.keep_alive, c.keep_alive) << c.keys;
    }
}

TEST(JobFile, AListWithoutLabelOrProgramIsRefused)
{
    const struct {
        std::string document;
        const char *error;
    } cases[] = {
        {mirn::get_plist({{"ProgramArguments", std::vector<std::string>{"/p"}}}), "no Label"},
        {mirn::get_plist({{"Label", "x"}, {"RunAtLoad", true}}), "no ProgramArguments"},
        {"<plist><string>x</string></plist>", "no dictionary"},
        {"<plist><dict><key>Label</key><string>x", "an unterminated string"},
        {std::string((1 << 20) + 1, ' '), "the property list is too large"},
    };
    for (const auto &c : cases) {
        std::string error;
        ld::parse_job_file(c.document, error);
        EXPECT_EQ(error, c.error) << c.document.substr(0, 80);
    }
}

// A supervisor on its own thread under a fresh system root whose console
// belongs to this user.
class Supervisor : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("launchd");
        ASSERT_FALSE(root.empty());
        ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        for (const char *d : {"/fake", "/dev", "/app", "/tmp", "/Library/LaunchAgents", "/var/db/launchd/submitted",
                              "/var/run"})
            std::filesystem::create_directories(root + d);
        ::chmod((root + "/fake").c_str(), 01777);
        ::chmod((root + "/tmp").c_str(), 01777);
        std::ofstream(root + "/dev/console").close();
    }
    void start(ld::supervisor::options o = {})
    {
        o.keep_alive_throttle_ms = 50;
        launchd = std::make_unique<ld::supervisor>(o);
        std::string error;
        ASSERT_TRUE(launchd->open(error)) << error;
        thread = std::thread([this] { launchd->run(); });
    }
    void TearDown() override
    {
        if (launchd) {
            launchd->stop();
            thread.join();
            launchd.reset();
        }
        mirn_test::remove_temp_dir(root);
    }
    std::string list(const std::string &name, std::vector<mirn::plist_elem> elements)
    {
        const std::string path = root + "/" + name + ".plist";
        std::ofstream(path) << mirn::get_plist(elements);
        return path;
    }
    static std::vector<std::string> shell(const std::string &script) { return {"/bin/sh", "-c", script}; }
    std::string log() const
    {
        std::ifstream in(ld::log_path());
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static size_t count_of(const std::string &text, const std::string &part)
    {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }
    static bool eventually(const std::function<bool()> &cond, int ms = 10000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    // The pid the state file names for the job, 0 when none.
    static int running_pid(const std::string &domain, const std::string &label)
    {
        std::ifstream in(ld::state_path());
        for (std::string line; std::getline(in, line);)
            if (line.rfind(domain + "\t" + label + "\t", 0) == 0)
                return std::atoi(line.substr(domain.size() + label.size() + 2).c_str());
        return 0;
    }

    std::string root;
    std::unique_ptr<ld::supervisor> launchd;
    std::thread thread;
};

TEST_F(Supervisor, RunAtLoadStartsTheJobAndKeepAliveStartsItAgainAfterItsExit)
{
    start();
    const std::string path = list("keep", {{"Label", "keep"}, {"ProgramArguments", shell("exit 3")},
                                           {"RunAtLoad", true}, {"KeepAlive", true}});
    const ld::reply r = ld::send_command({"load", "-w", path});
    EXPECT_EQ(r.status, 0) << r.text;
    EXPECT_TRUE(eventually([&] { return count_of(log(), "exit system keep pid=") >= 2; })) << log();
    EXPECT_EQ(count_of(log(), "status=3"), count_of(log(), "exit system keep")) << log();
    EXPECT_EQ(log().rfind("load system keep\nstart system keep pid=", 0), 0u) << log();

    // Without KeepAlive an exited job stays loaded and stopped.
    const std::string once = list("once", {{"Label", "once"}, {"ProgramArguments", shell("exit 0")}, {"RunAtLoad", true}});
    ASSERT_EQ(ld::send_command({"load", once}).status, 0);
    ASSERT_TRUE(eventually([&] { return count_of(log(), "exit system once pid=") == 1; })) << log();
    ASSERT_EQ(ld::send_command({"unload", "-w", path}).status, 0);
    const size_t starts = count_of(log(), "start system keep ");
    // The unload dropped the restart that was still due.
    ASSERT_EQ(ld::send_command({"unload", "-w", once}).status, 0);
    EXPECT_EQ(count_of(log(), "start system keep "), starts);
    EXPECT_EQ(count_of(log(), "start system once "), 1u);
    EXPECT_NE(log().find("unload system keep\n"), std::string::npos) << log();
    std::ifstream state(ld::state_path());
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(state), {}), "");
}

TEST_F(Supervisor, AWatchedPathStartsItsJobOnEveryChangeWhileItIsStopped)
{
    start();
    const std::string watched = root + "/app/agentstart";
    const std::string marks = root + "/fake/marks";
    const std::string path = list("watch", {{"Label", "watch"}, {"ProgramArguments", shell("echo x >> " + marks)},
                                            {"KeepAlive", false}, {"RunAtLoad", false},
                                            {"WatchPaths", std::vector<std::string>{watched}}});
    ASSERT_EQ(ld::send_command({"bootstrap", "gui/" + std::to_string(::getuid()), path}).status, 0);
    EXPECT_EQ(count_of(log(), "start "), 0u) << "not at load";
    for (int n = 1; n <= 2; ++n) {
        // Replaced by rename, as the system's touch writes it.
        std::ofstream(watched + ".tmp") << n;
        ASSERT_EQ(::rename((watched + ".tmp").c_str(), watched.c_str()), 0);
        EXPECT_TRUE(eventually([&] { return count_of(log(), " watch pid=") == size_t(2 * n) && running_pid("gui/" + std::to_string(::getuid()), "watch") == 0; }))
            << log();
    }
    std::ifstream in(marks);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x\nx\n");
}

TEST_F(Supervisor, UnloadEndsARunningJobAndBadCommandsFailWithTheirReason)
{
    start();
    const std::string path = list("sleeper", {{"Label", "sleeper"}, {"ProgramArguments", shell("exec sleep 30")},
                                              {"RunAtLoad", true}});
    ASSERT_EQ(ld::send_command({"load", "-w", path}).status, 0);
    ASSERT_TRUE(eventually([&] { return running_pid("system", "sleeper") > 0; }));
    const struct {
        std::vector<std::string> argv;
        int status;
        const char *text;
    } cases[] = {
        {{"load", path}, 1, "service already loaded: sleeper"},
        {{"bootout", "gui/77", path}, 1, "could not find service \"sleeper\" in domain gui/77"},
        {{"bootstrap", "user/7", path}, 1, "no such domain: user/7"},
        {{"bootstrap", "gui/7x", path}, 1, "no such domain: gui/7x"},
        {{"load", root + "/none.plist"}, 1, ""},
        {{"kickstart", "x"}, 1, "unknown command: kickstart"},
        {{"remove"}, 1, "usage: remove LABEL"},
        {{"unload", "-w", path}, 0, ""},
    };
    for (const auto &c : cases) {
        const ld::reply r = ld::send_command(c.argv);
        EXPECT_EQ(r.status, c.status) << c.argv[0];
        if (*c.text) {
            EXPECT_EQ(r.text, c.text);
        }
    }
    EXPECT_NE(log().find("exit system sleeper pid="), std::string::npos) << log();
    EXPECT_NE(log().find(" status=-15\nunload system sleeper\n"), std::string::npos) << log();
    EXPECT_EQ(ld::send_command({"remove", "x"}, root + "/fake/none.sock").status, -1);
}

TEST_F(Supervisor, ASubmittedJobRunsOnceAndItsRemovalUnloadsIt)
{
    start();
    const std::string marks = root + "/fake/installed";
    ASSERT_EQ(ld::submit_job("com.test.installer",
                             mirn::get_plist({{"Label", "com.test.installer"}, {"RunAtLoad", true},
                                              {"LaunchOnlyOnce", true}, {"Program", "/bin/sh"},
                                              {"ProgramArguments", shell("echo x >> " + marks)}})),
              "");
    ASSERT_TRUE(eventually([&] { return count_of(log(), "exit system com.test.installer pid=") == 1; })) << log();
    EXPECT_TRUE(ld::remove_job("com.test.installer"));
    EXPECT_TRUE(eventually([&] { return log().find("unload system com.test.installer\n") != std::string::npos; }))
        << log();
    std::ifstream in(marks);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x\n");
}

TEST_F(Supervisor, TheConsoleLeavingAndReturningIsNoticedByTheSessionsJobs)
{
    const std::string agents = root + "/Library/LaunchAgents";
    std::ofstream(agents + "/agent.plist")
        << mirn::get_plist({{"Label", "agent"}, {"ProgramArguments", shell("exec sleep 30")}, {"RunAtLoad", true}});
    ld::supervisor::options o;
    o.sessions = {::getuid()};
    start(o);
    const std::string domain = "gui/" + std::to_string(::getuid());
    ASSERT_TRUE(eventually([&] { return running_pid(domain, "agent") > 0; })) << log();
    const int pid = running_pid(domain, "agent");
    // The job's notice socket, bound by the test in its place.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string notice = platform::workspace::notice_socket_path(pid);
    std::strncpy(addr.sun_path, notice.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char got[8] = {};
    // Nobody at the console, then this user again.
    ASSERT_EQ(::unlink((root + "/dev/console").c_str()), 0);
    ASSERT_EQ(::recv(fd, got, sizeof got, 0), 1) << log();
    EXPECT_EQ(got[0], '0');
    std::ofstream(root + "/dev/console").close();
    ASSERT_EQ(::recv(fd, got, sizeof got, 0), 1) << log();
    EXPECT_EQ(got[0], '1');
    ::close(fd);
    EXPECT_NE(log().find("notice " + domain + " agent pid=" + std::to_string(pid) + " 0\n"), std::string::npos) << log();
}

TEST_F(Supervisor, AsRootASessionsJobRunsAsItsUid)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "running a job as another uid needs root";
    std::ofstream(root + "/Library/LaunchAgents/who.plist")
        << mirn::get_plist({{"Label", "who"}, {"ProgramArguments", shell("id -u > " + root + "/fake/who.$$")},
                            {"RunAtLoad", true}});
    ld::supervisor::options o;
    o.sessions = {4242};
    start(o);
    ASSERT_TRUE(eventually([&] { return log().find("exit gui/4242 who pid=") != std::string::npos; })) << log();
    EXPECT_NE(log().find("start gui/4242 who pid="), std::string::npos);
    EXPECT_NE(log().find(" uid=4242\n"), std::string::npos) << log();
    bool found = false;
    for (const auto &e : std::filesystem::directory_iterator(root + "/fake"))
        if (e.path().filename().string().rfind("who.", 0) == 0) {
            std::ifstream in(e.path());
            std::string uid;
            in >> uid;
            EXPECT_EQ(uid, "4242");
            found = true;
        }
    EXPECT_TRUE(found);
}

// One command to a session's socket from a child running as `uid`: the
// reply's status, or -9 when the child could not ask.
int session_command_as(uid_t uid, uid_t session, const std::vector<std::string> &argv)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return -9;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        int status = -9;
        if (::setgid(uid) == 0 && ::setuid(uid) == 0)
            status = ld::send_command(argv, ld::session_socket_path(session)).status;
        (void)!::write(pipe_fds[1], &status, sizeof status);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    int status = -9;
    if (::read(pipe_fds[0], &status, sizeof status) != ssize_t(sizeof status))
        status = -9;
    ::close(pipe_fds[0]);
    ::waitpid(pid, nullptr, 0);
    return status;
}

TEST_F(Supervisor, ASessionsSocketTakesItsOwnUserAndBsexecRunsInTheSession)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a session of another uid needs root";
    const std::string agent = list("agent", {{"Label", "agent"}, {"ProgramArguments", shell("exit 0")}});
    ASSERT_EQ(::chmod(agent.c_str(), 0644), 0);
    ld::supervisor::options o;
    o.sessions = {4242};
    o.session_pids = {{1700, 4242}};
    start(o);
    struct stat st{};
    ASSERT_EQ(::stat(ld::session_socket_path(4242).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4242u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(session_command_as(4242, 4242, {"load", "-S", "Aqua", agent}), 0);
    EXPECT_NE(log().find("load gui/4242 agent\n"), std::string::npos) << log();
    EXPECT_EQ(session_command_as(4242, 4242, {"unload", agent}), 0);
    EXPECT_NE(session_command_as(4243, 4242, {"load", agent}), 0) << "another user is turned away";
    EXPECT_EQ(count_of(log(), "load gui/4242 agent\n"), 2u) << "the load and the unload only\n" << log();

    // bsexec names the session by its login record's pid and runs as root.
    const std::string mark = root + "/fake/bsexec.uid";
    EXPECT_EQ(ld::send_command({"bsexec", "1700", "/bin/sh", "-c", "id -u > " + mark}).status, 0);
    EXPECT_TRUE(eventually([&] { return log().find("exit gui/4242 bsexec pid=") != std::string::npos; })) << log();
    std::ifstream in(mark);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0\n");
    EXPECT_EQ(ld::send_command({"bsexec", "1701", "/bin/true"}).status, 1) << "no login session has that pid";
    EXPECT_EQ(ld::send_command({"bsexec", "1700"}).status, 1);
}

TEST(LoginSessions, TheFixtureWritesConsoleLoginRecords)
{
    const std::string root = mirn_test::make_temp_dir("logins");
    ASSERT_FALSE(root.empty());
    ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
    std::filesystem::create_directories(root + "/var/run");
    ld::login_session s;
    const struct {
        const char *text;
        bool ok;
    } cases[] = {{"5001:ann", true}, {"5001", false}, {":ann", false}, {"50a1:ann", false}, {"5001:", false},
                 {"99999999999:x", false}};
    for (const auto &c : cases)
        EXPECT_EQ(ld::parse_login_session(c.text, s), c.ok) << c.text;
    ASSERT_TRUE(ld::write_login_records({{5001, "ann", 1000}, {5002, "bob", 1001}}));
    ASSERT_EQ(::utmpxname(ld::login_records_path().c_str()), 0);
    ::setutxent();
    std::vector<std::string> seen;
    while (const utmpx *u = ::getutxent())
        if (u->ut_type == USER_PROCESS)
            seen.push_back(std::string(u->ut_line) + " " + u->ut_user + " " + std::to_string(u->ut_pid));
    ::endutxent();
    EXPECT_EQ(seen, (std::vector<std::string>{"console ann 1000", "console bob 1001"}));
    mirn_test::remove_temp_dir(root);
}

} // namespace
