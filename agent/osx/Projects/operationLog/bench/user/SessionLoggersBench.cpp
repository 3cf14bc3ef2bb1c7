// The session loggers' polling costs: the window finder over 50 windows next
// to a bare XQueryTree with one property read per window; the application
// logger's /proc scan over 500 extra processes next to a bare readdir of
// /proc; and the per-user program's CPU use over 60 s with every logger on,
// as a share of one core (counter "core_share").
#include "CYNX2ApplicationLogX.h"
#include "CYNX2EventLoop.h"
#include "CZQSystemGUIX.h"
#include "CZQSystemPropertyX.h"
#include "e2e/CupsdFixture.h"
#include "e2e/ProgramRoot.h"
#include "e2e/XvfbFixture.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <benchmark/benchmark.h>

#include <dirent.h>

using namespace oplog_test;

namespace {

struct Desktop
{
    XvfbServer server;
    XFixture fixture;
    Desktop()
    {
        for (int i = 0; i < 50; ++i)
            fixture.send("window w" + std::to_string(i) + " Window_" + std::to_string(i) + " Editor " +
                         std::to_string(getpid()) + " normal " + std::to_string(i * 10) + " 0 200 200");
    }
};

Desktop &desktop()
{
    static Desktop d;
    return d;
}

void BM_FindTopMostWindow50(benchmark::State &state)
{
    if (!desktop().server.ok()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    for (auto _ : state) {
        std::string path;
        benchmark::DoNotOptimize(CZQSystemGUIX::findTopMostWindow(path));
    }
}
BENCHMARK(BM_FindTopMostWindow50);

void BM_BareQueryTreeAndName50(benchmark::State &state)
{
    if (!desktop().server.ok()) {
        state.SkipWithError("no Xvfb");
        return;
    }
    Display *display = XOpenDisplay(nullptr);
    const Atom name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    for (auto _ : state) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count);
        for (unsigned int i = 0; i < count; ++i) {
            Atom type = None;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char *data = nullptr;
            XGetWindowProperty(display, children[i], name, 0, 1024, False, utf8, &type, &format, &items, &after, &data);
            if (data)
                XFree(data);
        }
        if (children)
            XFree(children);
    }
    XCloseDisplay(display);
}
BENCHMARK(BM_BareQueryTreeAndName50);

struct Sleepers
{
    std::vector<pid_t> pids;
    Sleepers()
    {
        for (int i = 0; i < 500; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                // Another user's processes (neither the runner's nor the
                // program's alice), as most of a machine's are for the
                // per-user program (as root; else the runner's own).
                if (geteuid() == 0 && (setgid(4343) != 0 || setuid(4343) != 0))
                    _exit(126);
                execl("/bin/sleep", "sleep", "600", static_cast<char *>(nullptr));
                _exit(127);
            }
            pids.push_back(pid);
        }
    }
    ~Sleepers()
    {
        for (pid_t &pid : pids)
            stopChild(pid);
    }
};

Sleepers &sleepers()
{
    static Sleepers s;
    return s;
}

void BM_ApplicationScan500(benchmark::State &state)
{
    sleepers();
    CYNX2EventLoop loop;
    CYNX2ApplicationLogX logger(loop);
    for (auto _ : state) {
        logger.run(nullptr);
        loop.drain();
    }
}
BENCHMARK(BM_ApplicationScan500)->Unit(benchmark::kMicrosecond);

// The process table read whole, as the application scan did before it kept
// to its user's processes, next to the user's processes alone.
void BM_ProcTableWhole500(benchmark::State &state)
{
    sleepers();
    std::vector<CZQSystemPropertyX::KernelProcess> processes;
    for (auto _ : state)
        benchmark::DoNotOptimize(CZQSystemPropertyX::getBSDProcessList(processes));
    state.counters["processes"] = static_cast<double>(processes.size());
}
BENCHMARK(BM_ProcTableWhole500)->Unit(benchmark::kMicrosecond);

void BM_ProcTableOwnUser500(benchmark::State &state)
{
    sleepers();
    std::vector<CZQSystemPropertyX::KernelProcess> processes;
    for (auto _ : state)
        benchmark::DoNotOptimize(CZQSystemPropertyX::getBSDProcessList(processes, getuid()));
    state.counters["processes"] = static_cast<double>(processes.size());
}
BENCHMARK(BM_ProcTableOwnUser500)->Unit(benchmark::kMicrosecond);

void BM_BareProcReaddir500(benchmark::State &state)
{
    sleepers();
    for (auto _ : state) {
        DIR *proc = opendir("/proc");
        size_t n = 0;
        while (readdir(proc))
            ++n;
        closedir(proc);
        benchmark::DoNotOptimize(n);
    }
}
BENCHMARK(BM_BareProcReaddir500)->Unit(benchmark::kMicrosecond);

uint64_t cpuTicks(pid_t pid)
{
    const std::string stat = TempSystemRoot::read("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    uint64_t utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return utime + stime;
}

void BM_ProgramIdleCpu60s(benchmark::State &state)
{
    for (auto _ : state) {
        XvfbServer server;
        ProgramRoot root;
        CupsdServer cups(root.path("/cups"));
        if (!server.ok() || !cups.ok()) {
            state.SkipWithError("no Xvfb or cupsd");
            return;
        }
        root.setSetting("operation_actwin", "1");
        root.setSetting("operation_print", "1");
        root.env = {{"DISPLAY", server.display()},
                    {"XAUTHORITY", server.authorityFor(root.uid, root.uid)},
                    {"CUPS_SERVER", cups.server()}};
        root.start();
        ProgramRoot::eventually([&] { return root.agentLog().find("CollectActiveWindowOperationLog") != std::string::npos; });
        const uint64_t before = cpuTicks(root.pid);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(60)); // the span measured
        const uint64_t after = cpuTicks(root.pid);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["core_share"] = double(after - before) / double(sysconf(_SC_CLK_TCK)) / seconds;
        root.stop();
    }
}
BENCHMARK(BM_ProgramIdleCpu60s)->Iterations(1)->Unit(benchmark::kSecond);

// The user-side system logger idle (sleep, wake and volume watches, the
// device-control sweep) for 20 s: the program with only that logger on,
// against the same program with every logger off (its supervision loop and
// save timer alone).
void programIdleCpu(benchmark::State &state, bool systemLogger)
{
    for (auto _ : state) {
        ProgramRoot root;
        for (const char *logger : {"operation_actwin", "operation_print", "operation_application",
                                   "operation_clipboard", "operation_file", "operation_web"})
            root.setSetting(logger, "0");
        root.setSetting("operation_system", systemLogger ? "1" : "0");
        root.start();
        ProgramRoot::eventually([&] { return root.agentLog().find("OperationLogSaveTimerAction") != std::string::npos; });
        const uint64_t before = cpuTicks(root.pid);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(20)); // the span measured
        const uint64_t after = cpuTicks(root.pid);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.counters["core_share"] = double(after - before) / double(sysconf(_SC_CLK_TCK)) / seconds;
        state.counters["ticks"] = double(after - before);
        root.stop();
    }
}
void BM_SystemLoggerIdleCpu20s(benchmark::State &state) { programIdleCpu(state, true); }
void BM_NoLoggerIdleCpu20s(benchmark::State &state) { programIdleCpu(state, false); }
BENCHMARK(BM_SystemLoggerIdleCpu20s)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_NoLoggerIdleCpu20s)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
