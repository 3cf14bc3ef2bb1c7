#pragma once
// platform::dispatch::main_queue: the process's main serial queue (the
// stand-in for the main dispatch queue). Work posted from any thread runs
// one item at a time, in posting order, on whichever thread drains the queue
// (the main thread of the program or of a test).
//
// Guarantees:
// - async never blocks; sync blocks its caller until the work has run and
//   rethrows what the work threw. sync on the draining thread itself runs
//   the work at once (it would wait forever otherwise).
// - Repeating timers run on the draining thread too, at most once per
//   interval, never concurrently with other work; cancel() from the
//   draining thread means the timer never runs again, from another thread
//   it may run once more.
// - An exception from async work or a timer is logged and the queue goes on.
// - Work left when the process ends is dropped.
// - One queue per process, also across plug-in libraries with their own
//   copy of this code, when the executable exports
//   "qel_platform_main_queue" (platform_dispatch_export_queue in CMake).
#include <cstdint>
#include <functional>

namespace platform::dispatch {

class main_queue {
public:
    using work = std::function<void()>;

    static main_queue &get();
    // This copy's own queue, which get() uses unless the executable offers
    // the process's.
    static main_queue &own();

    void async(work fn);
    void sync(const work &fn);

    uint64_t add_timer(int interval_ms, work fn);
    void cancel_timer(uint64_t id);

    // Runs due work and timers; waits up to timeout_ms for more when nothing
    // was due. Returns the number of items run. Marks the caller as the
    // draining thread while it runs.
    int run_once(int timeout_ms);
    // Drains until quit() (from any thread).
    void run();
    void quit();

    // A loop of another framework drains the queue (Qt's main thread): the
    // hook is called, on the posting thread and outside the queue's lock,
    // after each async() and add_timer(), so that loop can schedule a
    // run_once(0) on its own thread. One hook; an empty one removes it.
    void set_wake_hook(work hook);
    // Milliseconds until the earliest timer is due (0 when one is due now),
    // -1 without timers: when such a loop should drain next.
    int next_timer_due_ms();

    struct state;

private:
    main_queue();
    state *m_state;
};

} // namespace platform::dispatch
