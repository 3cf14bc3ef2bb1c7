#include <daemon/console_session.h>
#include <daemon/daemon_client.h>
#include <daemon/daemon_entry.h>
#include <daemon/daemon_impl.h>
#include <daemon/daemon_service.h>
#include <daemon/idle_countdown.h>
#include <daemon/installation.h>
#include <daemon/ipc_client.h>
#include <daemon/safe_id.h>

#include "../../ipc2/tests/ipc2_test_support.h"

#include "../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/ipc.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <thread>

namespace {

using namespace ipc2_test;
using daemon_service::installation;

// The helper service as the plug-in's client sees it.
class fake_helper : public daemon_client::ifc {
public:
    enum class mode { answer, unreachable, foreign_error };

    bool check(const std::string &package_id) override
    {
        std::lock_guard l(m);
        checked.push_back(package_id);
        if (how == mode::unreachable)
            throw mirn::exception("cannot connect to ipc");
        if (how == mode::foreign_error)
            throw std::runtime_error("odd");
        return has_local;
    }
    std::string install(const std::string &, bool &installed) override
    {
        installed = false;
        return {};
    }
    std::string start(const std::string &, const std::string &, const std::string &,
                      const std::map<std::string, std::string> &, int32_t &, const daemon_client::peer_info *) override
    {
        return {};
    }
    void remove(const std::string &, const daemon_client::peer_info *) override {}
    void version(int64_t &v, std::string &i, std::string *runtime) override
    {
        std::lock_guard l(m);
        ++version_calls;
        if (how == mode::unreachable)
            throw mirn::exception("cannot connect to ipc");
        if (how == mode::foreign_error)
            throw std::runtime_error("odd");
        v = reported_version;
        i = info;
        if (runtime)
            *runtime = sessions;
    }

    std::mutex m;
    mode how = mode::answer;
    int64_t reported_version = 1;
    std::string info = "Compiled date Dec 16 2026";
    std::string sessions;
    bool has_local = true;
    int version_calls = 0;
    std::vector<std::string> checked;
};

struct install_call {
    std::string domain, user, password;
};

class Daemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("daemon");
        ASSERT_FALSE(root.empty());
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        helper.sessions = installation::get().sessions_dir();
        daemon_client::set_instance(&helper);
        installation::get().reset_idle();
        daemon_impl::seams s;
        s.install_service = [this](const std::string &d, const std::string &u, const std::string &p) {
            std::unique_lock l(m);
            installs.push_back({d, u, p});
            release.notify_all();
            release.wait_for(l, wait_limit, [this] { return !hold_installer; });
            if (installer_result == 0) {
                std::lock_guard h(helper.m);
                helper.how = fake_helper::mode::answer;
                helper.reported_version = 1;
            }
            if (installer_throws)
                throw mirn::exception("installer broke");
            return installer_result;
        };
        s.remove_service = [this](bool by_tool) {
            std::lock_guard l(m);
            removals.push_back(by_tool);
            return 0;
        };
        previous = daemon_impl::set_seams(s);
    }
    void TearDown() override
    {
        daemon_impl::restore_seams(previous);
        daemon_client::set_instance(nullptr);
        mirn_test::remove_temp_dir(root);
    }

    // Waits for a future of the checks and returns its value.
    static std::string value(const mirn::fut<std::string> &f) { return f.sync(20000, false); }

    static mirn::netbuf packet(const std::string &user, const std::string &domain, const std::string &password,
                               std::optional<bool> none = std::nullopt)
    {
        mirn::netbuf p;
        if (none)
            mirn_packet<bool>::push(p, *none);
        mirn_packet<std::string>::push(p, password);
        mirn_packet<std::string>::push(p, domain);
        mirn_packet<std::string>::push(p, user);
        return p;
    }

    std::string root;
    fake_helper helper;
    daemon_impl::seams previous;
    std::mutex m;
    std::condition_variable release;
    bool hold_installer = false;
    int installer_result = 0;
    bool installer_throws = false;
    std::vector<install_call> installs;
    std::vector<bool> removals;
};

TEST_F(Daemon, InstallationTable)
{
    installation &inst = installation::get();
    EXPECT_EQ(&inst, &installation::get());
    EXPECT_EQ(inst.ipc_name(), "kvsc_daemon_jox");
    std::string description;
    EXPECT_EQ(inst.service_name(description), "kvsc_daemon_jox");
    EXPECT_EQ(description, "KVSC Daemon for Qel Ondurix");
    std::string name;
    inst.program_name(name);
    EXPECT_EQ(name, "kvsc_daemon");
    EXPECT_EQ(inst.sessions_dir(), root + "/Library/QelRuntime/sessions");
    EXPECT_EQ(inst.program_dir(), mirn::dirname(mirn::get_exe_path()));
    EXPECT_EQ(inst.package_dir("whatever"), inst.program_dir());
    EXPECT_FALSE(inst.verify_package(root + "/some.pkg"));
    for (const auto &[command, allowed] : std::map<std::string, bool>{
             {"install", false}, {"check", true}, {"start", true}, {"delete", true}, {"version", true}, {"Install", true}})
        EXPECT_EQ(inst.command_allowed(command), allowed) << command;
    for (const auto &[id, local] : std::map<std::string, bool>{
             {"local", true}, {"Local", false}, {"local ", false}, {"", false}, {"locals", false}})
        EXPECT_EQ(inst.is_local_package(id), local) << "'" << id << "'";
    EXPECT_EQ(daemon_service::local_package(), "local");
}

TEST_F(Daemon, IdleCheckCountsTwoThenRemovesAndResetStartsAfresh)
{
    log_capture log;
    installation &inst = installation::get();
    EXPECT_EQ(inst.idle_counter(), 2);
    EXPECT_EQ(inst.idle_check(), daemon_service::idle_delay_ms);
    EXPECT_EQ(inst.idle_counter(), 1);
    inst.reset_idle();
    EXPECT_EQ(inst.idle_check(), 600000);
    EXPECT_TRUE(removals.empty());
    EXPECT_EQ(inst.idle_check(), 0);
    EXPECT_EQ(removals, std::vector<bool>{true});
    EXPECT_EQ(log.count("daemon: scheduling service remove"), 1);
    inst.reset_idle();
    EXPECT_EQ(inst.idle_counter(), 2);
}

// Time that moves only when the test says so.
class manual_idle_clock : public daemon_service::idle_clock {
public:
    void schedule(int64_t delay_ms, std::function<void()> fn) override
    {
        due = now + delay_ms;
        pending = std::move(fn);
    }
    void cancel() override { pending = nullptr; }
    void advance(int64_t ms)
    {
        now += ms;
        if (pending && now >= due) {
            auto fn = std::move(pending);
            pending = nullptr;
            fn();
        }
    }
    int64_t now = 0;
    int64_t due = 0;
    std::function<void()> pending;
};

TEST_F(Daemon, IdleCountDownRemovesTenMinutesAfterTheLastInstanceUnlessOneArrives)
{
    manual_idle_clock clock;
    daemon_service::idle_countdown idle(installation::get(), clock);
    idle.instances_changed(1);
    idle.instances_changed(0); // idle from t=0
    EXPECT_EQ(installation::get().idle_counter(), 1);
    clock.advance(300000);
    idle.instances_changed(2); // an instance at t=300000 stops the count
    EXPECT_EQ(installation::get().idle_counter(), 2);
    EXPECT_FALSE(clock.pending);
    idle.instances_changed(0); // idle again from t=300000
    clock.advance(599999);
    EXPECT_TRUE(removals.empty());
    EXPECT_FALSE(idle.removal_requested());
    clock.advance(1);
    EXPECT_EQ(removals, std::vector<bool>{true});
    EXPECT_TRUE(idle.removal_requested());
    EXPECT_FALSE(clock.pending);
}

TEST_F(Daemon, SessionsFolderIsRootsAndStickyWhateverWasThere)
{
    installation &inst = installation::get();
    const std::string dir = inst.sessions_dir();
    const auto mode_of = [](const std::string &p) {
        struct stat st{};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    ::umask(077);
    inst.prepare_sessions_dir();
    ::umask(022);
    EXPECT_EQ(mode_of(dir), 01777u);
    EXPECT_EQ(mode_of(root + "/Library/QelRuntime"), 0755u);
    EXPECT_EQ(mode_of(root + "/Library"), 0755u);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    } else {
        ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    }
    inst.prepare_sessions_dir();
    EXPECT_EQ(mode_of(dir), 01777u);
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());

    // Something else at the name is never followed or changed.
    ASSERT_EQ(::rmdir(dir.c_str()), 0);
    const std::string elsewhere = root + "/elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.c_str(), dir.c_str()), 0);
    EXPECT_THROW(inst.prepare_sessions_dir(), mirn::exception);
    EXPECT_EQ(mode_of(elsewhere), 0700u);
}

TEST_F(Daemon, OnTheConsoleOnlyWhenItsUserIsOurs)
{
    log_capture log;
    EXPECT_FALSE(daemon_impl::running_as_console_user());
    EXPECT_EQ(log.count("running_as_console_user: Unable to get session dictionary."), 1);

    ASSERT_EQ(::mkdir((root + "/dev").c_str(), 0755), 0);
    const std::string console = root + "/dev/console";
    ::close(::open(console.c_str(), O_WRONLY | O_CREAT, 0644));
    EXPECT_TRUE(daemon_impl::running_as_console_user());
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(console.c_str(), 4242, 4242), 0);
        EXPECT_FALSE(daemon_impl::running_as_console_user());
    }
    EXPECT_EQ(log.count("Unable to get session dictionary."), 1);
}

TEST_F(Daemon, AgentCheckTrustsOnlyVersionOneWithOurSessionsFolder)
{
    const struct {
        const char *name;
        fake_helper::mode how;
        int64_t version;
        std::string sessions; // "" for ours
        bool passes;
        std::string logged;
    } cases[] = {
        {"version 1", fake_helper::mode::answer, 1, "", true, ""},
        {"version 2", fake_helper::mode::answer, 2, "", false,
         "daemon: agent check error: wrong version: 2 info: Compiled date Dec 16 2026"},
        {"unreachable", fake_helper::mode::unreachable, 1, "", false, "daemon: agent check error: cannot connect to ipc"},
        {"other exception", fake_helper::mode::foreign_error, 1, "", false, "daemon: agent check error: NA"},
        {"another folder", fake_helper::mode::answer, 1, "/tmp/evil", false,
         "daemon: agent check error: unexpected sessions folder: /tmp/evil"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        log_capture log;
        helper.how = k.how;
        helper.reported_version = k.version;
        helper.sessions = k.sessions.empty() ? installation::get().sessions_dir() : k.sessions;
        std::string sessions = "untouched";
        EXPECT_EQ(daemon_service::agent_check(sessions), k.passes);
        EXPECT_EQ(sessions, k.passes ? installation::get().sessions_dir() : "untouched");
        if (k.passes)
            EXPECT_EQ(log.count("agent check error"), 0);
        else
            EXPECT_EQ(log.count(k.logged), 1) << log.taken().size();
    }
}

TEST_F(Daemon, CheckAndInstallFastPathIsCompleteAtOnceWithoutInstalling)
{
    const auto f = daemon_service::check_and_install(mirn::netbuf());
    EXPECT_TRUE(f.completed());
    EXPECT_EQ(f.get(), root + "/Library/QelRuntime/sessions");
    EXPECT_TRUE(installs.empty());
}

TEST_F(Daemon, CheckAndInstallRunsTheInstallerWithTheCredentialsAndChecksAgain)
{
    const struct {
        const char *name;
        mirn::netbuf credentials;
        install_call expected;
    } cases[] = {
        {"no packet", mirn::netbuf(), {"", "", ""}},
        {"three strings", packet("alice", "CORP", "s3cr3t-pw"), {"CORP", "alice", "s3cr3t-pw"}},
        {"empty domain", packet("alice", "", "s3cr3t-pw"), {".", "alice", "s3cr3t-pw"}},
        {"flag false", packet("alice", "CORP", "s3cr3t-pw", false), {"CORP", "alice", "s3cr3t-pw"}},
        {"flag true", packet("alice", "CORP", "s3cr3t-pw", true), {"", "", ""}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        log_capture log;
        helper.how = fake_helper::mode::answer;
        helper.reported_version = 2;
        installs.clear();
        EXPECT_EQ(value(daemon_service::check_and_install(k.credentials)), root + "/Library/QelRuntime/sessions");
        ASSERT_EQ(installs.size(), 1u);
        EXPECT_EQ(installs[0].domain, k.expected.domain);
        EXPECT_EQ(installs[0].user, k.expected.user);
        EXPECT_EQ(installs[0].password, k.expected.password);
        EXPECT_EQ(log.count("daemon: agent check error: wrong version: 2 info: "), 1);
        EXPECT_EQ(log.count("daemon: installing service ..."), 1);
        EXPECT_EQ(log.count("daemon: with provided credentials"), k.credentials.empty() ? 0 : 1);
        EXPECT_EQ(log.count("daemon: install returned: 0"), 1);
        EXPECT_EQ(log.count("s3cr3t-pw"), 0);
    }
}

TEST_F(Daemon, CheckAndInstallFailuresGiveAnEmptyFolderNeverAnException)
{
    const struct {
        const char *name;
        int result;
        bool throws;
        bool helper_stays_down;
        std::string logged;
    } cases[] = {
        {"installer 1116", 1116, false, false, "daemon: service check error: "},
        {"installer throws", 0, true, false, "daemon: service check error: installer broke"},
        {"still unreachable after install", 0, false, true, "daemon: service check error: "},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        log_capture log;
        helper.how = fake_helper::mode::unreachable;
        installer_result = k.result;
        installer_throws = k.throws;
        if (k.helper_stays_down) {
            // The installer "succeeds" but the helper never answers.
            daemon_impl::seams s;
            s.install_service = [](const std::string &, const std::string &, const std::string &) { return 0; };
            daemon_impl::set_seams(s);
        }
        const auto f = daemon_service::check_and_install(packet("bob", "", "pw-never-logged"));
        EXPECT_EQ(value(f), "");
        EXPECT_EQ(log.count(k.logged), 1);
        EXPECT_EQ(log.count("pw-never-logged"), 0);
    }
}

TEST_F(Daemon, ASlowInstallerDoesNotHoldTheCaller)
{
    helper.how = fake_helper::mode::unreachable;
    {
        std::lock_guard l(m);
        hold_installer = true;
    }
    const auto f = daemon_service::check_and_install(mirn::netbuf());
    EXPECT_TRUE(f.pending());
    {
        std::unique_lock l(m);
        ASSERT_TRUE(release.wait_for(l, wait_limit, [this] { return !installs.empty(); }));
        hold_installer = false;
    }
    release.notify_all();
    EXPECT_EQ(value(f), root + "/Library/QelRuntime/sessions");
}

TEST_F(Daemon, PackageCheckAsksForLocalWhateverTheId)
{
    const struct {
        const char *name;
        fake_helper::mode how;
        bool has_local;
        std::string result;
        std::string logged;
    } cases[] = {
        {"present", fake_helper::mode::answer, true, "local", ""},
        {"missing", fake_helper::mode::answer, false, "", "daemon: package check error: "},
        {"unreachable", fake_helper::mode::unreachable, true, "", "daemon: package check error: cannot connect to ipc"},
        {"other exception", fake_helper::mode::foreign_error, true, "", "daemon: package check error: na"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        log_capture log;
        helper.how = k.how;
        helper.has_local = k.has_local;
        helper.checked.clear();
        EXPECT_EQ(value(daemon_service::package_check("com.other.package")), k.result);
        EXPECT_EQ(helper.checked, std::vector<std::string>{"local"});
        if (!k.logged.empty())
            EXPECT_EQ(log.count(k.logged), 1);
        else
            EXPECT_EQ(log.count("package check error"), 0);
    }
}

TEST_F(Daemon, RoleComesFromTheSecondArgumentOnly)
{
    using daemon_service::role;
    const struct {
        std::vector<std::string> args;
        role expected;
    } cases[] = {
        {{"kvsc_daemon", "--service"}, role::service},
        {{"kvsc_daemon", "--service-agent"}, role::agent},
        {{"kvsc_daemon"}, role::tool},
        {{}, role::tool},
        {{"kvsc_daemon", "--sleep", "--service"}, role::tool},
        {{"kvsc_daemon", "--service "}, role::tool},
        {{"--service"}, role::tool},
    };
    for (const auto &k : cases)
        EXPECT_EQ(daemon_service::role_of(k.args), k.expected);
}

TEST_F(Daemon, RunRoleHandsTheToolItsArgumentsAndLogsItsResult)
{
    std::vector<std::vector<std::string>> seen;
    daemon_impl::seams s;
    s.command_line = [&](const std::vector<std::string> &args) {
        seen.push_back(args);
        return 7;
    };
    s.run_service = [] { return 3; };
    s.run_agent = [] { return 4; };
    daemon_impl::set_seams(s);
    log_capture log;
    EXPECT_EQ(daemon_service::run_role({"kvsc_daemon", "--service"}), 3);
    EXPECT_EQ(daemon_service::run_role({"kvsc_daemon", "--service-agent"}), 4);
    EXPECT_EQ(log.count("done"), 0);
    EXPECT_EQ(daemon_service::run_role({"kvsc_daemon", "--package-check", "--service"}), 7);
    EXPECT_EQ(daemon_service::run_role({"kvsc_daemon"}), 7);
    EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"--package-check", "--service"}, {}}));
    EXPECT_EQ(log.count("daemon: done 7"), 2);
    EXPECT_EQ(log.count("daemon: --- starting " + std::to_string(::getpid()) + " ---"), 4);
    mirn::errlog::enable_errlog_stderr(false);
}

TEST_F(Daemon, CredentialsPacketRefusesGarbage)
{
    mirn::netbuf junk = mirn::netbuf::from_string("\x05garbage");
    EXPECT_THROW(daemon_service::pop_credentials(junk), mirn::exception);
    const auto c = daemon_service::pop_credentials(packet("u", "d", "p"));
    EXPECT_EQ(c.user, "u");
    EXPECT_EQ(c.domain, "d");
    EXPECT_EQ(c.password, "p");
}

TEST_F(Daemon, SafeIdsAreSingleFileNamesThatNameNoDevice)
{
    const struct {
        const char *text;
        bool id, path;
    } cases[] = {
        {"local", true, true},
        {"pkg_1-a.b", true, true},
        {"CON.txt", true, true},
        {"", false, false},
        {"a b", false, false},
        {"a/b", false, true},
        {"/a/b", false, true},
        {"a\\b", false, true},
        {"a/../b", false, false},
        {"..", false, false},
        {"name.", false, false},
        {"con", false, false},
        {"Lpt9", false, false},
        {"a/NUL", false, false},
        {"COM0", true, true},
        {"a:b", false, false},
        {"///", false, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        EXPECT_EQ(daemon_impl::is_safe_id(k.text), k.id);
        EXPECT_EQ(daemon_impl::is_safe_path(k.text), k.path);
    }
}

// The helper service's endpoint as the helper answers (root, since the
// tests run as root or skip): replies built field by field from the
// request it got.
class helper_endpoint : public mirn::ipc {
public:
    explicit helper_endpoint(const std::string &sessions)
        : mirn::ipc(mirn::ipc::throw_on_error, installation::get().ipc_name()), m_sessions(sessions)
    {
    }
    std::string commandReceived(const std::string &request) override
    {
        std::string r = request, reply;
        std::string command;
        mirn_packet<std::string>::pop(r, command);
        std::lock_guard l(m);
        requests.push_back(command);
        if (command == "version") {
            mirn_packet<std::string>::push(reply, m_sessions);
            mirn_packet<std::string>::push(reply, std::string("Compiled date Dec 16 2026"));
            mirn_packet<long long>::push(reply, 1);
        } else if (command == "check") {
            std::string id;
            mirn_packet<std::string>::pop(r, id);
            mirn_packet<bool>::push(reply, id == "local");
        } else if (command == "start") {
            std::string instance, package, cmd, pid_field;
            std::map<std::string, std::string> params;
            mirn_packet<std::string>::pop(r, instance);
            mirn_packet<std::string>::pop(r, package);
            mirn_packet<std::string>::pop(r, cmd);
            mirn_packet<std::map<std::string, std::string>>::pop(r, params);
            mirn_packet<std::string>::pop(r, pid_field);
            started = instance + "|" + package + "|" + cmd + "|" + params["session_switch"] + "|" +
                      std::to_string(mirn::packet_pop_unsigned(pid_field, 8));
            mirn_packet<int>::push(reply, 3);
            mirn_packet<std::string>::push(reply, std::string("/run/12ab"));
        } else if (command == "delete") {
            mirn_packet<std::string>::push(reply, std::string());
            mirn_packet<std::string>::push(reply, std::string("unsafe id"));
            return reply;
        } else {
            return std::string(); // an empty reply: nothing to pop
        }
        mirn_packet<std::string>::push(reply, std::string());
        return reply;
    }
    std::mutex m;
    std::vector<std::string> requests;
    std::string started;

private:
    std::string m_sessions;
};

TEST_F(Daemon, IpcClientSpeaksTheHelpersRequestsAndReplies)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the client trusts only a root server";
    daemon_client::set_instance(nullptr);
    mirn::create_directory_tree(root + "/tmp", root.size(), nullptr);
    auto server = mirn::ipc::create<helper_endpoint>(installation::get().sessions_dir());
    daemon_client::ifc &c = daemon_client::instance();

    std::string sessions;
    EXPECT_TRUE(daemon_service::agent_check(sessions));
    EXPECT_EQ(sessions, installation::get().sessions_dir());
    EXPECT_TRUE(c.check("local"));
    EXPECT_FALSE(c.check("other"));
    int32_t result = 0;
    EXPECT_EQ(c.start("12ab", "local", "connect_restore", {{"session_switch", "1"}}, result, nullptr), "/run/12ab");
    EXPECT_EQ(result, 3);
    EXPECT_EQ(server->started, "12ab|local|connect_restore|1|" + std::to_string(::getpid()));
    // The status text comes back as the exception; an empty reply fails
    // the popping; unsafe ids never leave the process.
    try {
        c.remove("12ab", nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), "unsafe id");
    }
    bool installed = true;
    EXPECT_THROW(c.install("/x.pkg", installed), mirn::exception);
    const std::vector<std::string> before = server->requests;
    for (const std::function<void()> &unsafe_call : std::vector<std::function<void()>>{
             [&] { c.check("../local"); }, [&] { c.start("a/b", "local", "c", {}, result, nullptr); },
             [&] { c.start("a", "local", "c:", {}, result, nullptr); }, [&] { c.remove("", nullptr); }}) {
        EXPECT_THROW(unsafe_call(), mirn::exception);
    }
    EXPECT_EQ(server->requests, before);
    EXPECT_EQ(before, (std::vector<std::string>{"version", "check", "check", "start", "delete", "install"}));
    server.reset();
    EXPECT_FALSE(daemon_service::agent_check(sessions));
}

// A helper endpoint served by an ordinary user is not trusted by a client
// of that same user: the client and its server run as uid 12345 in a child.
TEST_F(Daemon, AgentCheckRefusesAHelperThatIsNotRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run the helper and its client as another uid";
    daemon_client::set_instance(nullptr);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/tmp").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((root + "/tmp").c_str(), 01777), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);
        if (::setgid(12345) != 0 || ::setuid(12345) != 0)
            ::_exit(5);
        int status = 6;
        try {
            auto server = mirn::ipc::create<helper_endpoint>(installation::get().sessions_dir());
            std::string sessions;
            status = daemon_service::agent_check(sessions) ? 0 : 1;
        } catch (...) {
        }
        ::_exit(status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1) << "0: the check trusted the user's own endpoint";
}

} // namespace
