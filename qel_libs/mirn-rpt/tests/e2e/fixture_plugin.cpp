// A plug-in with its own copy of the base library, bound to its host's
// table at load. Only the entry point is exported.
#include "fixture_plugin_abi.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/thread.h>
#include <mirn-rpt/core/timebase.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace {

void lock_probe(void (*acquired)(void *), void *context)
{
    std::thread([acquired, context] {
        mirn::mirn_lock();
        acquired(context);
        mirn::mirn_unlock();
    }).detach();
}

} // namespace

extern "C" __attribute__((visibility("default"))) int fixture_plugin_run(const mirn_api_t *host, fixture_plugin_io *io)
{
    try {
        static mirn::init *start = new mirn::init(host); // kept for the life of the process
        (void)start;
        mirn::errlog("fixture-plugin").log(0, "hello from the plug-in");

        mirn::netbuf b = mirn::netbuf::from_string("made in the plug-in");
        io->netbuf_state = b.detach_ptr();

        int64_t id = 0;
        mirn::schedule_task(&id, mirn::relative_time(), mirn::task_at, false, mirn::runnable::make([io] {
                                io->task_ran(io->context, static_cast<long>(syscall(SYS_gettid)));
                            }));
        io->plugin_lock = mirn::mirn_lock;
        io->start_lock_probe = &lock_probe;
        io->plugin_threads = mirn::running_threads();
        io->plugin_scheduler_thread = mirn::scheduler_thread_started() ? 1 : 0;
        return 0;
    } catch (...) {
        return -1;
    }
}
