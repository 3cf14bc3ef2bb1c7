#pragma once
// Where work runs.
//
// A runnable is a run function, a delete function and data. Every executor
// takes ownership of what it is given and, exactly once, calls run(data) and
// then delete(data), each with every exception caught and dropped. A timed
// task cancelled before its run gets only its delete.
//
// Kinds:
// - executor::immediate(): runs at once on the caller's thread.
// - manual_executor: a run loop; its owner thread sits in run_tasks() until
//   stop(), running posted work in posting order.
// - piggyback_executor: a queue drained by whichever thread calls
//   execute_tasks(); wake_up() is called after every post.
// - queued_executor: serialises work onto another executor: one runnable at a time, in posting order, never two at once,
//   on the underlying executor's threads; one drain runs at a time and runs what is posted meanwhile (a post just after
//   it found the queue empty posts the next drain before the pool has deleted the last one: two outstanding briefly).
// - thread_pool: hands work to an idle worker (the lowest-addressed), else
//   starts one while below the maximum, else queues it; workers end after
//   the idle time. The scheduler pool is the process-wide one, unbounded,
//   5000 ms idle.
#include "lock.h"
#include "mirn_api.h"
#include "refc.h"
#include "semaphore.h"
#include "thread.h"

#include <deque>
#include <memory>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

namespace mirn {

struct runnable {
    mirn_run_fn run = nullptr;
    mirn_free_fn del = nullptr;
    void *data = nullptr;

    // Wraps a callable; the runnable owns a copy of it.
    template <class F>
    static runnable make(F &&f)
    {
        using C = std::decay_t<F>;
        return runnable{[](void *d) { (*static_cast<C *>(d))(); }, [](void *d) { delete static_cast<C *>(d); },
                        new C(std::forward<F>(f))};
    }
    // run then delete, each exception dropped.
    void run_and_delete() const;
    // delete only, exception dropped.
    void delete_only() const;
    explicit operator bool() const { return run != nullptr; }
};

// A runnable over a heap object of class T: run calls T::run() and drops
// every exception, delete destroys the object.
template <class T>
struct runnable_f {
    static void run(void *d)
    {
        try {
            static_cast<T *>(d)->run();
        } catch (...) {
        }
    }
    static void del(void *d) { delete static_cast<T *>(d); }
    // Takes ownership of the object.
    static runnable of(T *object) { return runnable{&runnable_f::run, &runnable_f::del, object}; }
};

struct executor {
    mirn_execute_fn execute = nullptr;
    void *context = nullptr;

    static executor immediate();
    // Hands r over; a null execute function runs nothing and drops r.
    void post(const runnable &r) const;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, runnable>>>
    void post(F &&f) const
    {
        post(runnable::make(std::forward<F>(f)));
    }
    explicit operator bool() const { return execute != nullptr; }
};

// The plain-function execute of an executor made from an object of class T
// with execute(const runnable&); exceptions from T::execute are dropped.
template <class T>
struct executor_f {
    static void execute(void *context, mirn_run_fn run, mirn_free_fn del, void *data)
    {
        try {
            static_cast<T *>(context)->execute(runnable{run, del, data});
        } catch (...) {
        }
    }
    static executor of(T &object) { return executor{&executor_f::execute, &object}; }
};

class manual_executor {
public:
    manual_executor();
    manual_executor(const manual_executor &) = delete;
    manual_executor &operator=(const manual_executor &) = delete;
    ~manual_executor();

    void execute(const runnable &r);
    // Waits for work, runs the whole batch; false once stopped.
    bool run_tasks_single(bool *empty);
    void run_tasks();
    void stop();
    executor as_executor() { return executor_f<manual_executor>::of(*this); }

private:
    rec_mutex m_mutex;
    std::vector<runnable> m_queue;
    semaphore m_sem;
    bool m_running = true;
};

// Posts a drain that waits to run after the current one on this thread (see
// queued_executor::set_successor_inline); called before a thread blocks.
void post_waiting_successor();

// Marks, for its lifetime, code that never waits for other work (a network
// callback): only a drain scheduled from inside one may wait for the
// running successor-inline drain. Code that may block (an RPC handler) runs
// outside any window, so what it schedules is posted as usual.
class successor_window {
public:
    successor_window();
    ~successor_window();
    successor_window(const successor_window &) = delete;
    successor_window &operator=(const successor_window &) = delete;

private:
    bool m_outer;
};

// Marks, for its lifetime, the tasks posted to a thread pool from inside a
// successor_window as ones that may wait to run after the running
// successor-inline drain (a packet's delivery, which nothing on the posting
// thread waits for). Any other task posted to a pool is posted as usual:
// the code inside a window may wait for what it posts there.
class successor_task {
public:
    successor_task();
    ~successor_task();
    successor_task(const successor_task &) = delete;
    successor_task &operator=(const successor_task &) = delete;

private:
    bool m_outer;
};

class piggyback_executor {
public:
    piggyback_executor() = default;
    piggyback_executor(const piggyback_executor &) = delete;
    piggyback_executor &operator=(const piggyback_executor &) = delete;
    virtual ~piggyback_executor();

    void execute(const runnable &r);
    // Runs queued work, including work posted meanwhile, until the queue is
    // empty.
    void execute_tasks();
    executor as_executor() { return executor_f<piggyback_executor>::of(*this); }

protected:
    virtual void wake_up() = 0;

private:
    rec_mutex m_mutex;
    std::deque<runnable> m_queue;
};

class queued_executor {
public:
    // An empty executor: posts run on the immediate executor, serialised.
    queued_executor();
    explicit queued_executor(const executor &underlying);

    void execute(const runnable &r);
    template <class F>
    void post(F &&f)
    {
        execute(runnable::make(std::forward<F>(f)));
    }
    // The executor value; it refers to this object, which must outlive it.
    executor as_executor() { return executor_f<queued_executor>::of(*this); }

    // For the relay connections' executors: when code inside a
    // successor_window of one of its tasks (a network callback, which never
    // waits for other work) makes another queued executor over the same
    // underlying executor schedule its drain, and this drain then runs out
    // of work, that drain runs next on this thread instead of waking another
    // worker for it. It still runs after this drain, never inside one of its
    // tasks; it is posted as usual when more work keeps this drain going
    // (any task after the one that scheduled it, queued before or after
    // this drain began), or when the thread is about to block on a
    // semaphore.
    void set_successor_inline(bool on);

    struct data {
        rec_mutex mutex;
        executor underlying;
        std::vector<runnable> queue;
        bool scheduled = false;
        bool successor_inline = false;
        ~data();
    };

private:
    static void drain(void *d);
    static void drop(void *d);
    refc<data> m_data;
};

// A queued executor as an executor value. Empty (both parts null) when made
// without an underlying executor; otherwise its tasks run one at a time, in
// posting order, on the underlying executor. Copies share one queue, and the
// executor value (also when sliced off) stays valid while any copy lives.
class qexecutor : public executor {
public:
    qexecutor() = default;
    explicit qexecutor(const executor &underlying)
        : m_queue(std::make_shared<queued_executor>(underlying))
    {
        static_cast<executor &>(*this) = m_queue->as_executor();
    }
    bool empty() const { return execute == nullptr && context == nullptr; }

private:
    std::shared_ptr<queued_executor> m_queue;
};

class thread_pool_thread;

class thread_pool {
public:
    thread_pool(int max_threads, int64_t idle_ms, thread::priority p = thread::normal);

    // Throws "detach" when a needed worker cannot start; r is then deleted.
    void execute(const runnable &r);
    template <class F>
    void post(F &&f)
    {
        execute(runnable::make(std::forward<F>(f)));
    }
    executor as_executor() { return executor_f<thread_pool>::of(*this); }
    int32_t thread_count() const;

    // Lower bound of every pool's idle time (0 unless a program sets it).
    static int64_t g_min_alive;

    struct data {
        rec_mutex mutex;
        std::deque<runnable> queue;
        std::set<thread_pool_thread *> idle;
        int32_t thread_count = 0;
        int32_t max_threads = 0;
        int64_t idle_ms = 0;
        thread::priority prio = thread::normal;
    };

private:
    refc<data> m_data;
};

// The process-wide scheduler lock; guards the scheduler pool's creation and
// the timed scheduler.
rec_mutex &task_lock();
extern int32_t g_scheduler_pool_max;
// The scheduler pool as an executor (the host's when bound).
executor scheduler_pool();

} // namespace mirn
