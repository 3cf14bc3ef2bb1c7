// The helper's instance service on a manual clock, a recording program
// runner and the installed package from memory; its thread is the test's
// service thread.
#include "helper_test_support.h"

#include "../../ipc2/tests/ipc2_test_support.h"

#include <daemon/daemon_impl.h>
#include <daemon/ipc_client.h>
#include <daemon/service.h>

#include "../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/hex.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <set>
#include <thread>

namespace {

using namespace helper_test;
using ipc2_test::log_capture;
using daemon_client::peer_info;
using daemon_impl::string_map;

const std::string package_text = R"({"files":["f"],"signature":"YWJj","commands":{)"
                                 R"("restore":{"binary":"tool","args":["--connect-restore","%file_check%","%DAEMON_ID%"],)"
                                 R"("options":{"continuous":"true"}},)"
                                 R"("once":{"binary":"tool","args":["%name%","%session%"],"options":{"continuous":"no"}},)"
                                 R"("later":{"binary":"tool","args":["x"],"options":{"continuous":"true","wait_for_start":"1"}},)"
                                 R"("nocont":{"binary":"tool"},)"
                                 R"("ghost":{"binary":"missing","options":{"continuous":"true"}}}})";

class Service : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("service");
        ASSERT_FALSE(root.empty());
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        ASSERT_EQ(::mkdir((root + "/tmp").c_str(), 0755), 0);
        fs.package = package_text;
        fs.add_program("tool");
        daemon_service::installation::get().reset_idle();
        daemon_impl::seams s;
        s.remove_service = [this](bool by_tool) {
            std::lock_guard l(m);
            removals.push_back(by_tool);
            return 0;
        };
        previous = daemon_impl::set_seams(s);
        svc = std::make_unique<daemon_impl::service>(root + "/sessions", clock);
        loop = std::thread([this] {
            while (svc->step()) {
            }
        });
    }
    void TearDown() override
    {
        if (loop.joinable()) {
            svc->stop();
            loop.join();
        }
        svc.reset();
        daemon_impl::restore_seams(previous);
        mirn_test::remove_temp_dir(root);
    }

    // Runs fn on the service thread and returns its result (or throws its
    // failure).
    template <class F>
    auto on_service(F fn)
    {
        return mirn::pcall_(svc->executor(), fn).sync(20000, false);
    }
    std::string start(const std::string &command, const string_map &params, const peer_info &peer,
                      int32_t *result = nullptr, const std::string &id = "12ab")
    {
        return on_service([&] {
            int32_t r = -1;
            std::string file = svc->start(id, "local", command, params, r, &peer);
            if (result)
                *result = r;
            return file;
        });
    }
    std::string start_error(const std::string &command, const string_map &params, const peer_info &peer,
                            const std::string &id = "12ab", const std::string &package = "local")
    {
        return error_of([&] {
            on_service([&] {
                int32_t r = 0;
                return svc->start(id, package, command, params, r, &peer);
            });
        });
    }
    void rescan()
    {
        on_service([this] {
            svc->scan_instances();
            return 0;
        });
    }
    // Writes a file owned by `uid`.
    std::string user_file(const std::string &name, uid_t uid)
    {
        const std::string path = root + "/" + name;
        std::ofstream(path) << "connect record";
        if (::geteuid() == 0) {
            EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
        }
        return path;
    }
    bool exists(const std::string &path) { return ::access(path.c_str(), F_OK) == 0; }

    std::string root;
    package_fs fs;
    manual_clock clock;
    recording_sys sys;
    std::mutex m;
    std::vector<bool> removals;
    daemon_impl::seams previous;
    std::unique_ptr<daemon_impl::service> svc;
    std::thread loop;
    const peer_info user{7, 4321, uid_t(::geteuid() == 0 ? 4242 : ::geteuid())};
};

TEST_F(Service, InstanceFileIsTheGoldenPacketAndReadsBack)
{
    daemon_impl::process p;
    p.args = {"a", "b"};
    p.executable = "/x";
    p.parameters = {{"k", "v"}};
    p.id = "i";
    // args last to first and their count, the executable, the map (key,
    // value, count), the id: each string its bytes, length, length's size.
    EXPECT_EQ(xstd::hexcode(daemon_impl::instance_file_bytes(p)), "620101"
                                                                  "610101"
                                                                  "0201"
                                                                  "2f780201"
                                                                  "6b0101"
                                                                  "760101"
                                                                  "0101"
                                                                  "690101");
    std::vector<std::string> args = {"%a%-%b%", "%b%%a%", "%c%"};
    daemon_impl::expand_parameters(args, {{"a", "1"}, {"b", "%a%"}});
    // Parameters in key order: a value is expanded only by later keys.
    EXPECT_EQ(args, (std::vector<std::string>{"1-%a%", "%a%1", "%c%"}));
}

TEST_F(Service, ContinuousStartWritesTheFileAndTheRescanRunsItExpanded)
{
    const std::string check = user_file("connect.dat", user.uid);
    const std::string file = start("restore", {{"file_check", check}, {"session", "%DAEMON_PIPE_SESSION%"}}, user);
    EXPECT_EQ(file, root + "/sessions/qel_agent_12ab.dat");
    struct stat st{};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat((root + "/sessions").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    daemon_impl::process written;
    written.id = "12ab";
    written.executable = package_fs::dir() + "/tool";
    written.args = {"--connect-restore", "%file_check%", "%DAEMON_ID%"};
    // No "session" in an instance file; the requester's uid is kept.
    written.parameters = {{"continuous", "true"}, {"file_check", check}, {"DAEMON_PIPE_UID", std::to_string(user.uid)}};
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(xstd::hexcode(bytes), xstd::hexcode(daemon_impl::instance_file_bytes(written)));
    EXPECT_EQ(sys.run_count(), 0u) << "the rescan starts it, not the request";

    rescan();
    ASSERT_TRUE(sys.wait_runs(1));
    const auto run = sys.run_at(0);
    EXPECT_EQ(run.key, "12ab");
    EXPECT_EQ(run.program, package_fs::dir() + "/tool");
    EXPECT_EQ(run.args, (std::vector<std::string>{"--connect-restore", check, "12ab"}));
    EXPECT_EQ(run.options.at("DAEMON_FILE"), file);
    EXPECT_EQ(run.options.at("DAEMON_ID"), "12ab");
    EXPECT_EQ(run.options.at("DAEMON_RUNTIME"), root + "/Library/QelRuntime/sessions");
    EXPECT_EQ(run.options.count("session"), 0u);

    EXPECT_TRUE(is_helper_error(start_error("restore", {{"file_check", check}}, user), "agent already exists"));
    rescan();
    EXPECT_EQ(sys.run_count(), 1u) << "a running instance is left alone";
}

TEST_F(Service, StartRefusesInTheOrderOfItsChecks)
{
    const std::string mine = user_file("mine.dat", user.uid);
    const std::string theirs = user_file("theirs.dat", 4243);
    const struct {
        const char *name;
        std::string command;
        string_map params;
        std::string error;
        std::string id = "12ab";
        std::string package = "local";
    } cases[] = {
        {"unsafe instance id", "restore", {}, "unsafe instance id", "../x"},
        {"unsafe command id", "a:b", {}, "unsafe instance id"},
        {"package not ours", "restore", {}, "package id is invalid", "12ab", "other"},
        {"no such command", "absent", {}, "package id is invalid"},
        {"DAEMON name", "restore", {{"DAEMON_ID", "x"}}, "parameter is invalid - DAEMON prefix is not allowed"},
        {"predefined", "restore", {{"continuous", "false"}},
         "parameter is invalid - predefined parameter used: continuous"},
        {"argument begins with -", "once", {{"name", "--evil"}}, "parameter is invalid - name"},
        {"argument with a blank", "once", {{"name", "a b"}}, "parameter is invalid - name"},
        {"argument with $", "once", {{"name", "$HOME"}}, "parameter is invalid - name"},
        {"another user's session", "once", {{"session", "4243"}}, "parameter is invalid - session"},
        {"relative file check", "restore", {{"file_check", "connect.dat"}}, "parameter is invalid - file_check"},
        {"file check climbing", "restore", {{"file_check", root + "/../x"}}, "parameter is invalid - file_check"},
        {"file check a folder", "restore", {{"file_check", root}}, "parameter is invalid - file_check"},
        {"file check with %", "restore", {{"file_check", "/a%b"}}, "parameter is invalid - file_check"},
        {"no continuous", "nocont", {}, "missing continuous arg"},
        {"executable missing", "ghost", {}, "executable does not exists"},
        {"file check missing", "restore", {{"file_check", root + "/gone.dat"}}, "file check does not exist"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const std::string e = start_error(k.command, k.params, user, k.id, k.package);
        EXPECT_TRUE(is_helper_error(e, k.error)) << e;
    }
    if (::geteuid() == 0) {
        EXPECT_TRUE(is_helper_error(start_error("restore", {{"file_check", theirs}}, user),
                                    "parameter is invalid - file_check"));
        const std::string link = root + "/link.dat";
        ASSERT_EQ(::symlink(mine.c_str(), link.c_str()), 0);
        EXPECT_TRUE(is_helper_error(start_error("restore", {{"file_check", link}}, user),
                                    "parameter is invalid - file_check"));
    }
    // Root names any session; a user its own or the console.
    for (const std::string &session :
         std::vector<std::string>{"console", "%DAEMON_PIPE_SESSION%", std::to_string(user.uid), ""})
        EXPECT_EQ(start("once", {{"session", session}, {"name", "ok"}}, user), "") << session;
    EXPECT_EQ(start("once", {{"session", "4243"}, {"name", "ok"}}, peer_info{7, 4321, 0}), "");
    {
        std::lock_guard l(fs.m);
        fs.untrusted.insert(package_fs::dir() + "/tool");
    }
    EXPECT_TRUE(is_helper_error(start_error("restore", {{"file_check", mine}}, user), "executable is not trusted"));
    EXPECT_FALSE(exists(root + "/sessions/qel_agent_12ab.dat"));
}

TEST_F(Service, OneShotRunsOnceWithThePeersIdsAndWaitsClamped)
{
    log_capture log;
    int32_t result = -1;
    EXPECT_EQ(start("once", {{"name", "n1"}, {"session", "%DAEMON_PIPE_SESSION%"}}, user, &result), "");
    EXPECT_EQ(result, 0);
    ASSERT_TRUE(sys.wait_runs(1));
    EXPECT_EQ(sys.run_at(0).args, (std::vector<std::string>{"n1", std::to_string(user.uid)}));
    EXPECT_EQ(sys.run_at(0).options.at("DAEMON_PIPE_PID"), "4321");
    EXPECT_EQ(log.count("waiting for exit"), 0);

    const struct {
        std::string wait;
        std::optional<int> exit;
        int32_t result;
        std::string logged;
    } cases[] = {
        {"-5", std::nullopt, 73662464, "daemon_service: waiting for exit: 1"},
        {"5000", 9, 9, "daemon_service: waiting for exit: 2000"},
        {"20", std::nullopt, 73662464, "daemon_service: waiting for exit: 20"},
        {"soon", 9, 0, ""},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.wait);
        log_capture each;
        sys.exit_at_once = k.exit;
        EXPECT_EQ(start("once", {{"name", "n"}, {"wait_for_exit", k.wait}}, user, &result), "");
        EXPECT_EQ(result, k.result);
        if (k.logged.empty()) {
            EXPECT_EQ(each.count("waiting for exit"), 0);
        } else {
            EXPECT_EQ(each.count(k.logged), 1);
            EXPECT_EQ(each.count("daemon_service: returning: " + std::to_string(k.result)), 1);
        }
    }
    rescan();
    EXPECT_EQ(sys.run_count(), 5u) << "one-shot commands are never restarted";
    EXPECT_FALSE(exists(root + "/sessions/qel_agent_12ab.dat"));
}

TEST_F(Service, RestartsFourSecondsAfterAStartTenAfterAFailure)
{
    const std::string check = user_file("connect.dat", user.uid);
    start("restore", {{"file_check", check}}, user);
    rescan();
    ASSERT_TRUE(sys.wait_runs(1));
    const struct {
        int64_t ran_ms;
        bool fails;
        int64_t delay;
        std::string logged;
    } cases[] = {
        {1000, false, 3000, "12ab: agent exited: 0"},
        {10000, false, 0, "12ab: agent exited: 0"},
        {2500, true, 7500, "12ab: agent error: broken"},
        {12000, true, 0, "12ab: agent error: broken"},
    };
    size_t runs = 1;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.ran_ms);
        log_capture each;
        clock.advance(k.ran_ms);
        const auto run = sys.run_at(runs - 1);
        if (k.fails)
            run.done.set_exception(mirn::exception("broken"));
        else
            run.done.set(0);
        ASSERT_TRUE(clock.wait_pending(1));
        EXPECT_EQ(clock.pending(), std::vector<int64_t>{k.delay});
        EXPECT_TRUE(each.wait_for(k.logged));
        if (k.delay > 0) {
            clock.advance(k.delay - 1);
            rescan(); // a busy instance is not started by a scan either
            EXPECT_EQ(sys.run_count(), runs);
            clock.advance(1);
        } else {
            clock.advance(0);
        }
        ASSERT_TRUE(sys.wait_runs(++runs));
    }
}

TEST_F(Service, AGoneFileCheckEndsTheInstanceAtItsNextRestart)
{
    log_capture log;
    const std::string check = user_file("connect.dat", user.uid);
    const std::string file = start("restore", {{"file_check", check}}, user);
    rescan();
    ASSERT_TRUE(sys.wait_runs(1));
    ASSERT_EQ(::unlink(check.c_str()), 0);
    clock.advance(5000);
    sys.run_at(0).done.set(0);
    ASSERT_TRUE(clock.wait_pending(1));
    clock.advance(0);
    EXPECT_TRUE(log.wait_for("12ab: file check does not exists: " + check));
    rescan();
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(log.count("daemon_service: should stop " + file), 1);
    EXPECT_EQ(on_service([this] { return svc->instance_count(); }), 0u);
    EXPECT_EQ(sys.run_count(), 1u);
}

TEST_F(Service, DeleteHonoursOnlyRootAndTheStartingUser)
{
    const std::string check = user_file("connect.dat", user.uid);
    const std::string file = start("restore", {{"file_check", check}}, user);
    const auto remove = [&](const peer_info *peer, const std::string &id = "12ab") {
        return error_of([&] {
            on_service([&] {
                svc->remove(id, peer);
                return 0;
            });
        });
    };
    const peer_info stranger{7, 99, user.uid + 1};
    EXPECT_EQ(remove(&stranger), "Command is not allowed.");
    EXPECT_TRUE(exists(file));
    EXPECT_EQ(remove(&user), "(no exception)");
    EXPECT_FALSE(exists(file));
    EXPECT_TRUE(is_helper_error(remove(&user), "instance does not exist"));
    EXPECT_TRUE(is_helper_error(remove(&user, "a/b"), "unsafe id"));
    start("restore", {{"file_check", check}}, user);
    const peer_info root_peer{7, 99, 0};
    EXPECT_EQ(remove(&root_peer), "(no exception)");
}

TEST_F(Service, WaitForStartRunsOnlyWhenTheRequesterHasEnded)
{
    const peer_info over_socket{5, 4321, user.uid};
    start("later", {}, over_socket);
    rescan();
    ASSERT_EQ(sys.monitored.size(), 1u);
    EXPECT_EQ(sys.monitored[0].key, "4321");
    EXPECT_EQ(sys.monitored[0].options.at("DAEMON_PIPE_PID"), "4321");
    EXPECT_EQ(sys.run_count(), 0u);
    sys.monitored[0].done.set(0);
    ASSERT_TRUE(clock.wait_pending(1));
    EXPECT_EQ(clock.pending(), std::vector<int64_t>{0});
    clock.advance(0);
    ASSERT_TRUE(sys.wait_runs(1));
    EXPECT_EQ(sys.run_at(0).options.count("DAEMON_PIPE_PID"), 0u);
}

TEST_F(Service, StopGivesUpEveryWatchAndTimerBeforeTheLoopEnds)
{
    const std::string check = user_file("connect.dat", user.uid);
    start("restore", {{"file_check", check}}, user, nullptr, "12ab");
    start("later", {}, peer_info{5, 4321, user.uid}, nullptr, "34cd");
    rescan();
    ASSERT_TRUE(sys.wait_runs(1));
    on_service([this] {
        svc->sessions_changed(root + "/sessions/x");
        return 0;
    });
    ASSERT_TRUE(clock.wait_pending(1));
    svc->stop();
    loop.join();
    // Neither watch is left waiting on its program or process, and no
    // timer is left to post onto the ended service.
    ASSERT_NE(sys.run_at(0).done.try_exception(), nullptr);
    EXPECT_EQ(sys.run_at(0).done.try_exception()->description(), "stopped");
    ASSERT_EQ(sys.monitored.size(), 1u);
    EXPECT_NE(sys.monitored[0].done.try_exception(), nullptr);
    EXPECT_TRUE(clock.pending().empty());
    EXPECT_EQ(sys.run_count(), 1u);
}

TEST_F(Service, ABurstOfChangesCausesOneScanHalfASecondAfterItsFirst)
{
    log_capture log;
    ASSERT_EQ(::mkdir((root + "/sessions").c_str(), 0700), 0);
    for (int i = 0; i < 10; ++i) {
        std::ofstream(root + "/sessions/qel_agent_" + std::to_string(i) + ".dat") << "x";
        svc->sessions_changed(root + "/sessions");
    }
    EXPECT_EQ(clock.pending(), std::vector<int64_t>{500});
    clock.advance(499);
    EXPECT_EQ(log.count("got "), 0);
    clock.advance(1);
    EXPECT_TRUE(log.wait_for("daemon_service: got 10 agents"));
    EXPECT_TRUE(clock.pending().empty());
    // Unreadable files are instances without a program: their files go.
    EXPECT_TRUE(log.wait_for("executable does not exists: ", 10));
    svc->sessions_changed(root + "/sessions");
    EXPECT_EQ(clock.pending(), std::vector<int64_t>{500});
}

TEST_F(Service, StatesOnlyRiseAndThreeSchedulesTheFirstScan)
{
    log_capture log;
    on_service([this] {
        svc->set_state(1);
        svc->set_state(3);
        return 0;
    });
    EXPECT_EQ(log.count("daemon_service: switching from 1 to 3"), 1);
    EXPECT_EQ(log.count("daemon_service: ipc initialized"), 1);
    EXPECT_EQ(clock.pending(), std::vector<int64_t>{15000});
    const std::string e = error_of([this] {
        on_service([this] {
            svc->set_state(1);
            return 0;
        });
    });
    EXPECT_EQ(e, mirn::exception::function("update").description());
    EXPECT_EQ(svc->state(), 3);
}

TEST_F(Service, IdleHelperRemovesItselfTenMinutesAfterItsLastInstance)
{
    log_capture log;
    const std::string check = user_file("connect.dat", user.uid);
    const std::string file = start("restore", {{"file_check", check}}, user);
    EXPECT_EQ(log.count("notify empty: false"), 1);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    rescan();
    EXPECT_EQ(log.count("notify empty: true"), 1);
    EXPECT_EQ(clock.pending(), std::vector<int64_t>{600000});
    rescan(); // unchanged: the count-down goes on
    clock.advance(599999);
    EXPECT_TRUE(removals.empty());
    clock.advance(1);
    EXPECT_TRUE(log.wait_for("daemon: scheduling service remove"));
    on_service([] { return 0; }); // the idle step's task has ended
    std::lock_guard l(m);
    EXPECT_EQ(removals, std::vector<bool>{true});
}

TEST_F(Service, VersionCheckAndInstallAnswerAsThisPlatformDoes)
{
    int64_t version = 0;
    std::string info, runtime;
    svc->version(version, info, &runtime);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(info, std::string("Compiled date ") + __DATE__);
    EXPECT_EQ(runtime, root + "/Library/QelRuntime/sessions");
    EXPECT_TRUE(svc->check("local"));
    EXPECT_FALSE(svc->check("other"));
    EXPECT_TRUE(is_helper_error(error_of([&] { svc->check("a/b"); }), "unsafe id"));
    bool installed = false;
    EXPECT_TRUE(is_helper_error(error_of([&] { svc->install(root + "/none", installed); }), "package path is invalid"));
    std::ofstream(root + "/p.json") << "{}";
    EXPECT_TRUE(is_helper_error(error_of([&] { svc->install(root + "/p.json", installed); }),
                                "package cannot be installed"));
}

TEST_F(Service, OneUsersInstancesStopAtItsCapWhileOthersAreServed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own files as other users";
    on_service([this] {
        daemon_impl::per_uid_limits limits = svc->limits();
        limits.instances = 3;
        svc->set_limits(limits);
        return 0;
    });
    const std::string mine = user_file("mine.dat", user.uid);
    for (int i = 0; i < 6; ++i) {
        const std::string id = "b" + std::to_string(i);
        if (i < 3)
            EXPECT_EQ(start("restore", {{"file_check", mine}}, user, nullptr, id), svc->instance_file(id));
        else
            EXPECT_TRUE(is_helper_error(start_error("restore", {{"file_check", mine}}, user, id),
                                        "too many instances for this user"))
                << id;
    }
    EXPECT_FALSE(exists(svc->instance_file("b3")));
    const peer_info other{7, 4321, 4243};
    const std::string theirs = user_file("theirs.dat", other.uid);
    EXPECT_EQ(start("restore", {{"file_check", theirs}}, other, nullptr, "c0"), svc->instance_file("c0"));
    const peer_info root_peer{7, 4321, 0};
    for (const char *id : {"r0", "r1", "r2", "r3"})
        EXPECT_EQ(start("restore", {{"file_check", mine}}, root_peer, nullptr, id), svc->instance_file(id));
}

TEST_F(Service, InstanceFilesLeftOnDiskCountTowardsTheCapFromTheFirstRequest)
{
    // An earlier run of the helper left three instances of the user.
    ASSERT_EQ(::mkdir((root + "/sessions").c_str(), 0700), 0);
    for (const char *id : {"a0", "a1", "a2"}) {
        daemon_impl::process p;
        p.id = id;
        p.file = svc->instance_file(id);
        p.executable = package_fs::dir() + "/tool";
        p.parameters = {{"continuous", "true"}, {"DAEMON_PIPE_UID", std::to_string(user.uid)}};
        p.save();
    }
    on_service([this] {
        daemon_impl::per_uid_limits limits = svc->limits();
        limits.instances = 3;
        svc->set_limits(limits);
        svc->set_state(1);
        svc->set_state(3);
        return 0;
    });
    // Requests right after the start, long before the first scan.
    EXPECT_TRUE(is_helper_error(start_error("restore", {}, user, "b0"), "too many instances for this user"));
    EXPECT_FALSE(exists(svc->instance_file("b0")));
    const peer_info other{7, 4321, user.uid + 1};
    EXPECT_EQ(start("restore", {}, other, nullptr, "c0"), svc->instance_file("c0"));
    EXPECT_EQ(sys.run_count(), 0u) << "the files wait for the first scan";

    clock.advance(15000);
    ASSERT_TRUE(sys.wait_runs(4));
    on_service([] { return 0; });
    std::set<std::string> started;
    for (size_t i = 0; i < sys.run_count(); ++i)
        started.insert(sys.run_at(i).key);
    EXPECT_EQ(started, (std::set<std::string>{"a0", "a1", "a2", "c0"}));
}

std::string status_of(std::string reply)
{
    std::string status;
    mirn_packet<std::string>::pop(reply, status);
    return status;
}

// The service's answer to one request as the endpoint hands it in.
std::string ask(daemon_impl::service &svc, const peer_info *peer, const std::string &request)
{
    const auto answer = std::make_shared<std::promise<std::string>>();
    std::future<std::string> got = answer->get_future();
    svc.handle_ipc(peer, request, [answer](const std::string &reply) { answer->set_value(reply); });
    EXPECT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return got.get();
}

std::string packed(const std::vector<std::string> &fields_then_command)
{
    std::string r;
    for (const std::string &f : fields_then_command)
        mirn_packet<std::string>::push(r, f);
    return r;
}

// Holds the service thread until released (or the holder goes).
struct service_hold {
    std::promise<void> release;
    explicit service_hold(daemon_impl::service &svc)
    {
        std::shared_future<void> released = release.get_future().share();
        svc.executor().post([released] { released.wait(); });
    }
    ~service_hold() { done(); }
    void done()
    {
        if (!released) {
            released = true;
            release.set_value();
        }
    }
    bool released = false;
};

TEST_F(Service, OneUsersRequestsInFlightStopAtItsCapWhileOthersWait)
{
    daemon_impl::per_uid_limits limits = svc->limits();
    limits.requests = 2;
    limits.request_wait_ms = 50; // the requests below give up waiting, their tasks stay queued
    on_service([&] {
        svc->set_limits(limits);
        return 0;
    });
    const peer_info busy{1, 100, 4242}, other{2, 101, 4243};
    const std::string version = packed({"version"});

    // The service thread is held, so every request stays in flight.
    service_hold hold(*svc);
    EXPECT_EQ(ask(*svc, &busy, version), "");
    EXPECT_EQ(ask(*svc, &busy, version), "");
    EXPECT_EQ(status_of(ask(*svc, &busy, version)), "too many requests in flight");
    EXPECT_EQ(ask(*svc, &other, version), "") << "waits like any request, not refused";
    hold.done();
    on_service([] { return 0; }); // the queued requests have left the queue

    EXPECT_EQ(status_of(ask(*svc, &busy, version)), "");
}

// A request whose wait ended is dropped: it never runs once the service
// thread is free again, for whoever sent it.
TEST_F(Service, ARequestWhoseWaitEndedIsDroppedNotRunLater)
{
    daemon_impl::per_uid_limits limits = svc->limits();
    limits.request_wait_ms = 50;
    on_service([&] {
        svc->set_limits(limits);
        return 0;
    });
    EXPECT_EQ(start("restore", {}, user, nullptr, "d0"), svc->instance_file("d0"));
    std::string once, pid;
    mirn::packet_push_unsigned(pid, uint64_t(user.pid));
    mirn_packet<std::string>::push(once, pid);
    mirn_packet<string_map>::push(once, string_map{{"name", "x"}});
    for (const char *f : {"once", "local", "e0", "start"})
        mirn_packet<std::string>::push(once, std::string(f));
    {
        service_hold hold(*svc);
        EXPECT_EQ(ask(*svc, &user, packed({"d0", "delete"})), "");
        EXPECT_EQ(ask(*svc, &user, once), "");
    }
    on_service([] { return 0; });
    EXPECT_TRUE(exists(svc->instance_file("d0")));
    EXPECT_EQ(sys.run_count(), 0u);
    // Once the thread is free, the same requests run.
    EXPECT_EQ(status_of(ask(*svc, &user, packed({"d0", "delete"}))), "");
    EXPECT_FALSE(exists(svc->instance_file("d0")));
}

// The issue's reproducer over the endpoint: another user's "delete" of
// root's instance stalls until its wait ends and its connection closes;
// root's next request takes the freed descriptor number. The stalled
// delete must not then run as root.
TEST_F(Service, AStalledRequestNeverRunsWithTheNextClientsIdentity)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((root + "/tmp").c_str(), 01777), 0);
    daemon_impl::per_uid_limits limits = svc->limits();
    limits.request_wait_ms = 300;
    on_service([&] {
        svc->set_limits(limits);
        svc->set_state(1);
        return 0;
    });
    const peer_info root_peer{3, ::getpid(), 0};
    EXPECT_EQ(start("restore", {}, root_peer, nullptr, "r0"), svc->instance_file("r0"));

    service_hold hold(*svc);
    // The other user's client: only plain calls after fork.
    std::string frame(4, '\0');
    const std::string del = packed({"r0", "delete"});
    const uint32_t len = uint32_t(del.size());
    std::memcpy(frame.data(), &len, 4);
    frame += del;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (root + "/tmp/kvsc_daemon_jox.ipc").c_str());
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(30);
        const int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
        char b[64];
        if (::syscall(SYS_setresgid, 4242, 4242, 4242) != 0 || ::syscall(SYS_setresuid, 4242, 4242, 4242) != 0 ||
            ::connect(c, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            ::write(c, frame.data(), frame.size()) != ssize_t(frame.size()))
            ::_exit(1);
        while (::read(c, b, sizeof b) > 0) {
        }
        ::_exit(0);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The other user's request has had its empty answer; root asks next.
    std::future<std::string> roots = std::async(std::launch::async, [] {
        std::string reply;
        mirn::ipc::sendCommand("kvsc_daemon_jox", packed({"version"}), &reply);
        return reply;
    });
    ASSERT_TRUE(svc->wait_in_flight(0, 1, 20000));
    hold.done();
    EXPECT_EQ(status_of(roots.get()), "");
    on_service([] { return 0; });
    EXPECT_TRUE(exists(svc->instance_file("r0")));
}

// The client proxy against the service's own endpoint.
TEST_F(Service, ProxyAndEndpointCarryRequestsRepliesAndThePeer)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the proxy trusts only a root server";
    on_service([this] {
        svc->set_state(1);
        return 0;
    });
    daemon_client::ifc &proxy = daemon_client::ipc_client();
    int64_t version = 0;
    std::string info, runtime;
    proxy.version(version, info, &runtime);
    EXPECT_EQ(version, 1);
    EXPECT_EQ(runtime, root + "/Library/QelRuntime/sessions");
    EXPECT_TRUE(proxy.check("local"));
    bool installed = false;
    EXPECT_EQ(error_of([&] { proxy.install("/x", installed); }), "Command is not allowed.");
    int32_t result = -1;
    EXPECT_EQ(proxy.start("12ab", "local", "once", {{"name", "x"}}, result, nullptr), "");
    ASSERT_TRUE(sys.wait_runs(1));
    EXPECT_EQ(sys.run_at(0).options.at("DAEMON_PIPE_PID"), std::to_string(::getpid()));
    EXPECT_TRUE(is_helper_error(error_of([&] { proxy.remove("12ab", nullptr); }), "instance does not exist"));

    // A start whose claimed pid is another process's.
    std::string pid_field, request;
    mirn::packet_push_unsigned(pid_field, uint64_t(::getpid()) + 1);
    mirn_packet<std::string>::push(request, pid_field);
    mirn_packet<string_map>::push(request, string_map{{"name", "x"}});
    for (const char *f : {"once", "local", "12ab", "start"})
        mirn_packet<std::string>::push(request, std::string(f));
    std::string reply = daemon_impl::ipc().request(request), status;
    mirn_packet<std::string>::pop(reply, status);
    EXPECT_TRUE(is_helper_error(status, "input pid is invalid")) << status;
    EXPECT_EQ(sys.run_count(), 1u);
}

} // namespace
