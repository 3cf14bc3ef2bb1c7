// The session agent's costs next to their base: a run through the agent
// registry and a session agent (kvsc_daemon_test --service-agent) until
// its exit report, next to fork, exec and wait of the same program; and
// a session resign until the session-bound program's exit report, next to
// a bare kill and waitpid.
#include <daemon/agent_registry.h>

#include <platform/workspace/workspace.h>

#include <mirn-rpt/core/executor.h>

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

extern char **environ;

namespace {

pid_t spawn(const std::vector<std::string> &argv)
{
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        return -1;
    return pid;
}

// The children of a process (over all its threads).
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> out;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = ::opendir(tasks.c_str());
    if (!d)
        return out;
    while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + e->d_name + "/children");
        for (pid_t c; in >> c;)
            out.push_back(c);
    }
    ::closedir(d);
    return out;
}

// A registry on its own thread and one agent process connected to it.
struct agent_setup {
    agent_setup()
    {
        char tmpl[] = "/tmp/agent-bench-XXXXXX";
        root = ::mkdtemp(tmpl);
        ::chmod(root.c_str(), 0755);
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        ::mkdir((root + "/tmp").c_str(), 01777);
        ::mkdir((root + "/dev").c_str(), 0755);
        std::ofstream(root + "/dev/console").close();
        daemon_impl::agent_registry::options o;
        o.on = loop.as_executor();
        o.socket_name = "kvsc_daemon_jox_hlp";
        o.console_owner = [] { return uint32_t(::getuid()); };
        o.later = [](int64_t, std::function<void()>) {};
        registry = std::make_unique<daemon_impl::agent_registry>(std::move(o));
        registry->start();
        thread = std::thread([this] { loop.run_tasks(); });
        agent = spawn({KVSC_DAEMON_TEST, "--service-agent"});
        ready = wait_console(true);
    }
    ~agent_setup()
    {
        if (agent > 0) {
            ::kill(agent, SIGKILL);
            ::waitpid(agent, nullptr, 0);
        }
        registry->stop();
        mirn::pcall_(loop.as_executor(), [] { return 0; }).sync(20000, false);
        loop.stop();
        thread.join();
        registry.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    template <class F>
    auto on(F fn)
    {
        return mirn::pcall_(loop.as_executor(), fn).sync(20000, false);
    }
    bool wait_console(bool on_console)
    {
        for (int i = 0; i < 2000; ++i) {
            if (on([&] { return registry->console_uids().count(::getuid()) == size_t(on_console); }))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    mirn::fut<int> run(const std::vector<std::string> &argv, bool bound)
    {
        daemon_impl::string_map options;
        if (bound)
            options["session_switch"] = "1";
        const std::vector<std::string> args(argv.begin() + 1, argv.end());
        return on([&] { return registry->run("bench", options, argv[0], args); });
    }

    std::string root;
    mirn::manual_executor loop;
    std::thread thread;
    std::unique_ptr<daemon_impl::agent_registry> registry;
    pid_t agent = -1;
    bool ready = false;
};

agent_setup &setup()
{
    static agent_setup s;
    return s;
}

void BM_ForkExecWait(benchmark::State &state)
{
    for (auto _ : state) {
        const pid_t pid = spawn({"/bin/true"});
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

void BM_RunThroughRegistryAndAgent(benchmark::State &state)
{
    agent_setup &s = setup();
    if (!s.ready) {
        state.SkipWithError("the agent did not report");
        return;
    }
    for (auto _ : state) {
        if (s.run({"/bin/true"}, false).sync(20000, false) != 0)
            state.SkipWithError("the run failed");
    }
}

void BM_KillAndWaitpid(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        const pid_t pid = spawn({"/bin/sleep", "30"});
        state.ResumeTiming();
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
}

void BM_ResignToKill(benchmark::State &state)
{
    agent_setup &s = setup();
    if (!s.ready) {
        state.SkipWithError("the agent did not report");
        return;
    }
    using platform::workspace::session_notice;
    pid_t last = -1;
    for (auto _ : state) {
        state.PauseTiming();
        const mirn::fut<int> done = s.run({"/bin/sleep", "30"}, true);
        pid_t child = -1;
        while (child < 0) {
            for (pid_t c : children_of(s.agent))
                if (c != last)
                    child = c;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        last = child;
        // The agent marks the child session-bound just after its pid
        // report; give it that moment outside the measured time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        state.ResumeTiming();
        platform::workspace::send_notice(s.agent, session_notice::resigned_active);
        if (done.sync(20000, false) != -9)
            state.SkipWithError("not killed");
        state.PauseTiming();
        platform::workspace::send_notice(s.agent, session_notice::became_active);
        s.wait_console(true);
        state.ResumeTiming();
    }
}

BENCHMARK(BM_ForkExecWait);
BENCHMARK(BM_RunThroughRegistryAndAgent);
BENCHMARK(BM_KillAndWaitpid);
BENCHMARK(BM_ResignToKill)->Iterations(30);

} // namespace

BENCHMARK_MAIN();
