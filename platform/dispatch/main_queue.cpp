#include "main_queue.h"

#include <dlfcn.h>

#include <mirn-rpt/core/fmt_dbg.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace platform::dispatch {

using clock = std::chrono::steady_clock;

struct main_queue::state {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<work> items;
    struct timer {
        std::chrono::milliseconds interval;
        clock::time_point due;
        work fn;
    };
    std::map<uint64_t, timer> timers;
    uint64_t next_timer = 1;
    bool quit = false;
    std::thread::id drainer;
    // Guarded by its own mutex: it is called outside the queue's lock.
    std::mutex hook_mutex;
    std::shared_ptr<work> wake_hook;
    void call_wake_hook()
    {
        std::shared_ptr<work> hook;
        {
            std::lock_guard lock(hook_mutex);
            hook = wake_hook;
        }
        if (hook)
            (*hook)();
    }
};

namespace {

const mirn::fmt_dbg &queue_log()
{
    static const mirn::fmt_dbg log("main_queue");
    return log;
}

void run_logged(const main_queue::work &fn)
{
    try {
        fn();
    } catch (const std::exception &e) {
        queue_log().fmt_verbose("Exception thrown: %1%", e.what());
    } catch (...) {
        queue_log().fmt_verbose("Exception thrown");
    }
}

} // namespace

main_queue::main_queue() : m_state(new state) {}

// The process's own queue. A plug-in library carries its own copy of this
// code; like the system's main queue, the queue must still be one per
// process, so a copy that finds the executable's entry (exported by hosts
// with -Wl,--export-dynamic-symbol) uses that queue instead of its own.
main_queue &main_queue::own()
{
    // Never destroyed: threads may still post while the process ends.
    static main_queue *queue = new main_queue;
    return *queue;
}

extern "C" __attribute__((visibility("default"))) main_queue *qel_platform_main_queue()
{
    return &main_queue::own();
}

main_queue &main_queue::get()
{
    static main_queue *queue = [] {
        using entry = main_queue *(*)();
        auto found = reinterpret_cast<entry>(::dlsym(RTLD_DEFAULT, "qel_platform_main_queue"));
        return found && found != &qel_platform_main_queue ? found() : qel_platform_main_queue();
    }();
    return *queue;
}

void main_queue::async(work fn)
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->items.push_back(std::move(fn));
    }
    m_state->wake.notify_all();
    m_state->call_wake_hook();
}

void main_queue::sync(const work &fn)
{
    bool on_queue_thread;
    {
        std::lock_guard lock(m_state->mutex);
        on_queue_thread = m_state->drainer == std::this_thread::get_id();
    }
    if (on_queue_thread) {
        fn();
        return;
    }
    // An atomic flag, not a mutex and condition: the caller wakes straight
    // into its return instead of waking to wait for the drainer's lock. The
    // work holds the flag too: the caller may see it set and return before
    // the notification is out.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::exception_ptr error;
    async([&fn, &error, done] {
        try {
            fn();
        } catch (...) {
            error = std::current_exception();
        }
        done->store(true, std::memory_order_release);
        done->notify_one();
    });
    done->wait(false, std::memory_order_acquire);
    if (error)
        std::rethrow_exception(error);
}

uint64_t main_queue::add_timer(int interval_ms, work fn)
{
    uint64_t id;
    {
        std::lock_guard lock(m_state->mutex);
        id = m_state->next_timer++;
        const auto interval = std::chrono::milliseconds(interval_ms);
        m_state->timers[id] = {interval, clock::now() + interval, std::move(fn)};
    }
    m_state->wake.notify_all();
    m_state->call_wake_hook();
    return id;
}

void main_queue::set_wake_hook(work hook)
{
    std::lock_guard lock(m_state->hook_mutex);
    m_state->wake_hook = hook ? std::make_shared<work>(std::move(hook)) : nullptr;
}

int main_queue::next_timer_due_ms()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->timers.empty())
        return -1;
    auto due = m_state->timers.begin()->second.due;
    for (const auto &[id, t] : m_state->timers)
        due = std::min(due, t.due);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - clock::now()).count();
    return left < 0 ? 0 : int(left);
}

void main_queue::cancel_timer(uint64_t id)
{
    std::lock_guard lock(m_state->mutex);
    m_state->timers.erase(id);
}

int main_queue::run_once(int timeout_ms)
{
    std::unique_lock lock(m_state->mutex);
    const std::thread::id previous = m_state->drainer;
    m_state->drainer = std::this_thread::get_id();
    int ran = 0;
    auto run_due = [&] {
        while (!m_state->items.empty()) {
            work fn = std::move(m_state->items.front());
            m_state->items.pop_front();
            lock.unlock();
            run_logged(fn);
            // What the work holds is released unlocked: a destructor may
            // post or cancel a timer.
            fn = nullptr;
            lock.lock();
            ++ran;
        }
        const auto now = clock::now();
        for (auto it = m_state->timers.begin(); it != m_state->timers.end();) {
            if (it->second.due > now) {
                ++it;
                continue;
            }
            const uint64_t id = it->first;
            it->second.due = now + it->second.interval;
            work fn = it->second.fn;
            lock.unlock();
            run_logged(fn);
            fn = nullptr;
            lock.lock();
            ++ran;
            it = m_state->timers.upper_bound(id);
        }
    };
    run_due();
    if (ran == 0 && timeout_ms > 0 && !m_state->quit) {
        auto until = clock::now() + std::chrono::milliseconds(timeout_ms);
        for (const auto &[id, t] : m_state->timers)
            until = std::min(until, t.due);
        m_state->wake.wait_until(lock, until, [&] { return !m_state->items.empty() || m_state->quit; });
        run_due();
    }
    m_state->drainer = previous;
    return ran;
}

void main_queue::run()
{
    for (;;) {
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->quit) {
                m_state->quit = false;
                return;
            }
        }
        run_once(1000);
    }
}

void main_queue::quit()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->quit = true;
    }
    m_state->wake.notify_all();
}

} // namespace platform::dispatch
