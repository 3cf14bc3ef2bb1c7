#include "run_loop.h"

#include <platform/dispatch/main_queue.h>

#include <atomic>

namespace platform::runloop {

namespace {
std::atomic<int> g_running{0};
}

void run_main()
{
    ++g_running;
    platform::dispatch::main_queue::get().run();
    --g_running;
}

void stop_main()
{
    platform::dispatch::main_queue::get().quit();
}

bool main_is_running()
{
    return g_running.load() > 0;
}

} // namespace platform::runloop
