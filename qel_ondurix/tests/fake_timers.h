#pragma once
// Clocks the control connection's tests and fuzz targets turn themselves:
// one for its periodic timers, one for its delayed work. Nothing here needs
// a test framework.
#include <mirn-rpt/core/executor.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace ondurix_test {

// The time and the tasks of one clock the test turns, each task with the id
// it was given: any thread may add or cancel one, and a cancelled or
// dropped task's work is deleted without running.
template <class Task>
struct fake_task_list {
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    // In ms, under the mutex.
    static int64_t &clock()
    {
        static int64_t n = 0;
        return n;
    }
    static std::vector<Task> &tasks()
    {
        static std::vector<Task> t;
        return t;
    }
    // Under the mutex.
    static int64_t add(Task t)
    {
        static int64_t next = 0;
        t.id = ++next;
        tasks().push_back(t);
        return t.id;
    }
    static void cancel(int64_t id)
    {
        mirn::runnable gone;
        {
            std::lock_guard<std::mutex> l(mutex());
            for (auto it = tasks().begin(); it != tasks().end(); ++it)
                if (it->id == id) {
                    gone = it->run;
                    tasks().erase(it);
                    break;
                }
        }
        if (gone)
            gone.delete_only();
    }
    static void drop_all()
    {
        std::vector<Task> all;
        {
            std::lock_guard<std::mutex> l(mutex());
            all.swap(tasks());
        }
        for (Task &t : all)
            t.run.delete_only();
    }
};

struct clock_task {
    int64_t id;
    int64_t due;
    mirn::runnable run;
};

// A clock the test turns: delayed work waits until advance() passes its
// due time and then runs on the advancing thread (work for an executor is
// posted there). Any thread may schedule.
struct fake_clock : fake_task_list<clock_task> {
    using task = clock_task;
    static int64_t &now() { return clock(); }
    static size_t pending()
    {
        std::lock_guard<std::mutex> l(mutex());
        return tasks().size();
    }
    static int64_t schedule(int64_t ms, const mirn::runnable &r)
    {
        std::lock_guard<std::mutex> l(mutex());
        return add({0, now() + ms, r});
    }
    static void cancel_all() { drop_all(); }
    static void advance(int64_t ms)
    {
        std::vector<task> due;
        {
            std::lock_guard<std::mutex> l(mutex());
            now() += ms;
            for (size_t i = 0; i < tasks().size();) {
                if (tasks()[i].due <= now()) {
                    due.push_back(tasks()[i]);
                    tasks().erase(tasks().begin() + long(i));
                } else {
                    ++i;
                }
            }
        }
        for (task &t : due)
            t.run.run_and_delete();
    }
};

// Periodic tasks on a clock the test turns; the executor each task was
// given is kept, and a due task runs on the advancing thread.
struct timer_task {
    int64_t id;
    int64_t period;
    int64_t due;
    mirn::executor where;
    mirn::runnable run;
};

struct fake_timers : fake_task_list<timer_task> {
    using task = timer_task;
    static int64_t now()
    {
        std::lock_guard<std::mutex> l(mutex());
        return clock();
    }
    static int64_t every(int64_t period, const mirn::executor &where, const mirn::runnable &r)
    {
        std::lock_guard<std::mutex> l(mutex());
        return add({0, period, clock() + period, where, r});
    }
    static std::vector<task> running()
    {
        std::lock_guard<std::mutex> l(mutex());
        return tasks();
    }
    static void reset()
    {
        drop_all();
        std::lock_guard<std::mutex> l(mutex());
        clock() = 0;
    }
    // Moves the clock `ms` on and runs each task once, whatever its period,
    // in the order they were made; a task that a run cancels does not run.
    static void run_each_once(int64_t ms)
    {
        std::vector<int64_t> ids;
        {
            std::lock_guard<std::mutex> l(mutex());
            clock() += ms;
            for (const task &t : tasks())
                ids.push_back(t.id);
        }
        for (int64_t id : ids) {
            mirn::runnable run;
            {
                std::lock_guard<std::mutex> l(mutex());
                for (const task &t : tasks())
                    if (t.id == id)
                        run = t.run;
            }
            if (run)
                run.run(run.data);
        }
    }
    // Runs every run due up to now + ms in time order, each at its time.
    static void advance(int64_t ms)
    {
        int64_t target;
        {
            std::lock_guard<std::mutex> l(mutex());
            target = clock() + ms;
        }
        for (;;) {
            mirn::runnable run;
            {
                std::lock_guard<std::mutex> l(mutex());
                task *first = nullptr;
                for (task &t : tasks())
                    if (t.due <= target && (!first || t.due < first->due))
                        first = &t;
                if (!first) {
                    clock() = target;
                    return;
                }
                clock() = first->due;
                first->due += first->period;
                run = first->run;
            }
            run.run(run.data);
        }
    }
};

} // namespace ondurix_test
