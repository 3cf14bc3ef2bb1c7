#include "scheduler.h"

#include "host_hooks.h"
#include "timebase.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace mirn {

bool g_manual_stask_thread = false;

namespace {

struct stask {
    int64_t a;
    int32_t type;
    executor exec;
    runnable work;
    bool running = false;
    bool cancelled = false;
    int64_t due = 0;
};

// Everything below is guarded by task_lock().
struct scheduler_state {
    std::map<int64_t, stask> tasks;
    std::map<int64_t, std::set<int64_t>> due_times;
    int64_t last_id = 0;
    semaphore *wake = nullptr;
    bool started = false;
};

scheduler_state &state()
{
    static scheduler_state *s = new scheduler_state;
    return *s;
}

// Tells waiters that the scheduler thread has ended. Never destroyed: the
// thread may still be ending while the process exits.
struct stop_signal {
    std::mutex mutex;
    std::condition_variable cv;
    uint64_t generation = 0;
};

stop_signal &stopped()
{
    static stop_signal *s = new stop_signal;
    return *s;
}

semaphore &wake_up()
{
    scheduler_state &s = state();
    if (!s.wake)
        s.wake = new semaphore(2147483647, 0);
    return *s.wake;
}

class stask_thread : public thread {
public:
    stask_thread() : thread(true, "", 0) {}

protected:
    void run() override { handle_stasks(); }
};

// Under task_lock().
void enter_due(int64_t id, stask &t)
{
    scheduler_state &s = state();
    if (!s.started && !g_manual_stask_thread)
        new_stask_thread_();
    s.due_times[t.due].insert(id);
}

// Runs a taken task, then ends it or enters its next due time.
void run_task(int64_t id, const runnable &work)
{
    try {
        if (work.run)
            work.run(work.data);
    } catch (...) {
    }
    runnable finished;
    {
        rec_lock l(task_lock());
        scheduler_state &s = state();
        auto it = s.tasks.find(id);
        if (it == s.tasks.end())
            return;
        stask &t = it->second;
        if (t.cancelled || t.type == task_at) {
            finished = t.work;
            s.tasks.erase(it);
        } else {
            t.running = false;
            t.due = relative_time() + t.a;
            try {
                enter_due(id, t);
            } catch (...) {
                // No thread to run it again: it stays stored, as a task
                // whose thread could not start does.
            }
            wake_up().post();
        }
    }
    finished.delete_only();
}

// A taken task handed to its executor.
struct posted_task {
    int64_t id;
    runnable work;
    bool ran = false;
};

void posted_run(void *p)
{
    auto *pt = static_cast<posted_task *>(p);
    pt->ran = true;
    run_task(pt->id, pt->work);
    rec_lock l(task_lock());
    wake_up().post();
}

void posted_delete(void *p)
{
    auto *pt = static_cast<posted_task *>(p);
    if (!pt->ran) {
        // The executor dropped the run: the task ends as if cancelled.
        runnable finished;
        {
            rec_lock l(task_lock());
            auto &tasks = state().tasks;
            auto it = tasks.find(pt->id);
            if (it != tasks.end()) {
                finished = it->second.work;
                tasks.erase(it);
            }
        }
        finished.delete_only();
    }
    delete pt;
}

} // namespace

void new_stask_thread_()
{
    auto *t = new stask_thread;
    try {
        t->detach(thread::normal);
    } catch (...) {
        delete t;
        throw;
    }
    state().started = true;
}

void handle_stasks()
{
    {
        rec_lock l(task_lock());
        wake_up();
    }
    for (;;) {
        struct taken_task {
            int64_t id;
            executor exec;
            runnable work;
        };
        std::vector<taken_task> taken;
        int64_t wait = 0;
        semaphore *wake;
        {
            rec_lock l(task_lock());
            scheduler_state &s = state();
            wake = &wake_up();
            if (s.due_times.empty()) {
                if (!g_manual_stask_thread) {
                    s.started = false;
                    l.unlock();
                    stop_signal &sig = stopped();
                    std::lock_guard<std::mutex> g(sig.mutex);
                    ++sig.generation;
                    sig.cv.notify_all();
                    return;
                }
                wait = 10000;
            } else {
                auto first = s.due_times.begin();
                const int64_t now = relative_time();
                if (first->first > now) {
                    wait = first->first - now;
                } else {
                    for (int64_t id : first->second) {
                        stask &t = s.tasks.at(id);
                        t.running = true;
                        taken.push_back({id, t.exec, t.work});
                    }
                    s.due_times.erase(first);
                }
            }
        }
        if (taken.empty()) {
            try {
                wake->wait_ms(wait);
            } catch (...) {
            }
            continue;
        }
        for (const auto &t : taken) {
            if (t.exec)
                t.exec.post(runnable{&posted_run, &posted_delete, new posted_task{t.id, t.work}});
            else
                run_task(t.id, t.work);
        }
    }
}

void schedule_task_executor(int64_t *id, int64_t a, schedule_task_time type, const executor &e, const runnable &r)
{
    if (x_schedule_task_executor2) {
        x_schedule_task_executor2(id, a, type, e.execute, e.context, r.run, r.del, r.data);
        return;
    }
    if (x_schedule_task_executor) {
        const int64_t got = x_schedule_task_executor(a, type, e.execute, e.context, r.run, r.del, r.data);
        if (id)
            *id = got;
        return;
    }
    rec_lock l(task_lock());
    scheduler_state &s = state();
    semaphore &wake = wake_up();
    scheduler_pool();
    const int64_t new_id = ++s.last_id;
    if (id)
        *id = new_id;
    stask &t = s.tasks[new_id];
    t.a = a;
    t.type = type;
    t.exec = e;
    t.work = r;
    switch (type) {
    case task_at:
        t.due = a;
        break;
    case task_every_after:
        t.due = relative_time() + a;
        break;
    case task_every_now:
        t.due = 0;
        break;
    default:
        // Stored and cancellable, never run.
        return;
    }
    enter_due(new_id, t);
    wake.post();
}

void schedule_task_executor(int64_t a, schedule_task_time type, const executor &e, const runnable &r)
{
    schedule_task_executor(nullptr, a, type, e, r);
}

void schedule_task(int64_t a, schedule_task_time type, bool on_pool, const runnable &r)
{
    schedule_task(nullptr, a, type, on_pool, r);
}

void schedule_task(int64_t *id, int64_t a, schedule_task_time type, bool on_pool, const runnable &r)
{
    if (x_schedule_task2) {
        x_schedule_task2(id, a, type, on_pool ? 1 : 0, r.run, r.del, r.data);
        return;
    }
    if (x_schedule_task) {
        const int64_t got = x_schedule_task(a, type, on_pool ? 1 : 0, r.run, r.del, r.data);
        if (id)
            *id = got;
        return;
    }
    schedule_task_executor(id, a, type, on_pool ? scheduler_pool() : executor{}, r);
}

void cancel_task(int64_t id)
{
    if (x_cancel_task) {
        x_cancel_task(id);
        return;
    }
    if (id < 1)
        return;
    runnable removed;
    {
        rec_lock l(task_lock());
        scheduler_state &s = state();
        auto it = s.tasks.find(id);
        if (it == s.tasks.end())
            return;
        stask &t = it->second;
        if (t.running) {
            t.cancelled = true;
            return;
        }
        auto due = s.due_times.find(t.due);
        if (due != s.due_times.end()) {
            due->second.erase(id);
            if (due->second.empty())
                s.due_times.erase(due);
        }
        removed = t.work;
        s.tasks.erase(it);
        wake_up().post();
    }
    removed.delete_only();
}

bool scheduler_thread_started()
{
    rec_lock l(task_lock());
    return state().started;
}

bool wait_scheduler_thread_stopped(int64_t timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    stop_signal &sig = stopped();
    std::unique_lock<std::mutex> g(sig.mutex);
    for (;;) {
        const uint64_t seen = sig.generation;
        if (!scheduler_thread_started())
            return true;
        if (!sig.cv.wait_until(g, deadline, [&] { return sig.generation != seen; }))
            return !scheduler_thread_started();
    }
}

} // namespace mirn
