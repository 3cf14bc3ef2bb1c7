// A host program: starts the library, sets its log file and loads the
// fixture plug-in, then prints what it observed as key=value lines.
#include "fixture_plugin_abi.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/timebase.h>

#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>

namespace {

struct seen {
    mirn::semaphore sem{100, 0};
    long tid = 0;
};

void task_ran(void *context, long tid)
{
    auto *s = static_cast<seen *>(context);
    s->tid = tid;
    s->sem.post();
}

void acquired(void *context)
{
    static_cast<mirn::semaphore *>(context)->post();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    auto *start = new mirn::init(nullptr);
    mirn::errlog::set_log_file(argv[2]);
    mirn::errlog("host").log(0, "host started");

    // Keep the scheduler thread up, and learn which thread it is.
    int64_t keep = 0;
    mirn::schedule_task(&keep, mirn::relative_time() + 600000, mirn::task_at, false, mirn::runnable::make([] {}));
    seen host_task, plugin_task;
    int64_t id = 0;
    mirn::schedule_task(&id, mirn::relative_time(), mirn::task_at, false,
                        mirn::runnable::make([&] { task_ran(&host_task, static_cast<long>(syscall(SYS_gettid))); }));
    if (!host_task.sem.wait_ms(10000))
        return 3;

    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 4;
    }
    auto run = reinterpret_cast<fixture_plugin_run_fn>(dlsym(lib, "fixture_plugin_run"));
    if (!run)
        return 5;
    std::printf("library_hidden=%d\n", dlsym(lib, "_ZN4mirn4initC1EPK10mirn_api_t") == nullptr ? 1 : 0);
    fixture_plugin_io io{};
    io.task_ran = &task_ran;
    io.context = &plugin_task;
    std::printf("plugin_started=%d\n", run(start->api(), &io) == 0 ? 1 : 0);

    std::printf("same_scheduler_thread=%d\n",
                plugin_task.sem.wait_ms(10000) && plugin_task.tid == host_task.tid ? 1 : 0);
    {
        mirn::netbuf b(io.netbuf_state, false); // freed here, by the host's buffer code
        std::printf("netbuf=%s\n", b.to_string().c_str());
    }
    std::printf("same_lock=%d\n", io.plugin_lock == mirn::mirn_lock ? 1 : 0);
    mirn::semaphore got(10, 0);
    mirn::mirn_lock();
    io.start_lock_probe(&acquired, &got);
    const bool while_held = got.wait_ms(300);
    mirn::mirn_unlock();
    const bool after = got.wait_ms(10000);
    std::printf("lock_serialises=%d\n", !while_held && after ? 1 : 0);
    std::printf("plugin_threads=%d\n", io.plugin_threads);
    std::printf("plugin_scheduler_thread=%d\n", io.plugin_scheduler_thread);
    mirn::cancel_task(keep);
    mirn::errlog::wait_for_flush();
    std::fflush(stdout);
    _exit(0);
}
