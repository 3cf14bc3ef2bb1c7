#include "executor.h"

#include "host_hooks.h"

namespace mirn {

void runnable::run_and_delete() const
{
    try {
        if (run)
            run(data);
    } catch (...) {
    }
    delete_only();
}

void runnable::delete_only() const
{
    try {
        if (del)
            del(data);
    } catch (...) {
    }
}

static void immediate_execute(void *, mirn_run_fn run, mirn_free_fn del, void *data)
{
    runnable{run, del, data}.run_and_delete();
}

executor executor::immediate()
{
    return executor{&immediate_execute, nullptr};
}

void executor::post(const runnable &r) const
{
    if (execute)
        execute(context, r.run, r.del, r.data);
    else
        r.delete_only();
}

// --- manual executor ---

manual_executor::manual_executor() : m_sem(2147483647, 0) {}

manual_executor::~manual_executor()
{
    for (const auto &r : m_queue)
        r.delete_only();
}

void manual_executor::execute(const runnable &r)
{
    {
        rec_lock l(m_mutex);
        m_queue.push_back(r);
    }
    m_sem.post();
}

bool manual_executor::run_tasks_single(bool *empty)
{
    m_sem.wait();
    std::vector<runnable> batch;
    {
        rec_lock l(m_mutex);
        if (!m_running)
            return false;
        batch.swap(m_queue);
    }
    for (const auto &r : batch)
        r.run_and_delete();
    if (empty)
        *empty = batch.empty();
    return true;
}

void manual_executor::run_tasks()
{
    while (run_tasks_single(nullptr)) {
    }
}

void manual_executor::stop()
{
    {
        rec_lock l(m_mutex);
        m_running = false;
    }
    m_sem.post();
}

// --- piggyback executor ---

piggyback_executor::~piggyback_executor()
{
    for (const auto &r : m_queue)
        r.delete_only();
}

void piggyback_executor::execute(const runnable &r)
{
    {
        rec_lock l(m_mutex);
        m_queue.push_back(r);
    }
    wake_up();
}

void piggyback_executor::execute_tasks()
{
    for (;;) {
        runnable r;
        {
            rec_lock l(m_mutex);
            if (m_queue.empty())
                return;
            r = m_queue.front();
            m_queue.pop_front();
        }
        r.run_and_delete();
    }
}

// --- queued executor ---

queued_executor::data::~data()
{
    for (const auto &r : queue)
        r.delete_only();
}

queued_executor::queued_executor() : queued_executor(executor::immediate()) {}

queued_executor::queued_executor(const executor &underlying)
{
    m_data->underlying = underlying;
}

namespace {
// What a drain task carries: a reference to the queue, and whether the
// underlying executor ran it.
struct drain_hold {
    refc<queued_executor::data> data;
    bool ran = false;
};
} // namespace

namespace {

// The drain running on this thread that lets a successor wait for it, and
// the one successor waiting.
struct successor_slot {
    const queued_executor::data *owner = nullptr;
    executor underlying;
    runnable waiting;
};
thread_local successor_slot t_successor;
thread_local bool t_in_window = false;
// Successors run one after the other from the first drain's frame, so two
// executors whose tasks keep scheduling each other never grow the stack.
thread_local bool t_running_successors = false;
thread_local runnable t_next_successor;
// Set while post_waiting_successor hands the waiting task to the pool.
thread_local bool t_posting_successor = false;
thread_local bool t_successor_task = false;

bool same_executor(const executor &a, const executor &b)
{
    return a.execute == b.execute && a.context == b.context;
}

} // namespace

successor_window::successor_window() : m_outer(t_in_window)
{
    t_in_window = true;
}

successor_window::~successor_window()
{
    t_in_window = m_outer;
}

successor_task::successor_task() : m_outer(t_successor_task)
{
    t_successor_task = true;
}

successor_task::~successor_task()
{
    t_successor_task = m_outer;
}

void post_waiting_successor()
{
    successor_slot &s = t_successor;
    if (!s.waiting)
        return;
    const runnable r = s.waiting;
    s.waiting = runnable{};
    // Posted to the pool as it is: the pool must not keep it waiting again.
    t_posting_successor = true;
    s.underlying.post(r);
    t_posting_successor = false;
}

void queued_executor::set_successor_inline(bool on)
{
    rec_lock l(m_data->mutex);
    m_data->successor_inline = on;
}

void queued_executor::execute(const runnable &r)
{
    data &d = *m_data;
    executor underlying;
    {
        rec_lock l(d.mutex);
        d.queue.push_back(r);
        if (d.scheduled)
            return;
        d.scheduled = true;
        underlying = d.underlying;
    }
    auto *hold = new drain_hold{m_data};
    const runnable task{&queued_executor::drain, &queued_executor::drop, hold};
    successor_slot &s = t_successor;
    if (t_in_window && s.owner && s.owner != &d && !s.waiting && same_executor(s.underlying, underlying)) {
        s.waiting = task;
        return;
    }
    underlying.post(task);
}

void queued_executor::drain(void *p)
{
    auto *hold = static_cast<drain_hold *>(p);
    hold->ran = true;
    data &d = *hold->data;
    bool inline_successor;
    executor underlying;
    {
        rec_lock l(d.mutex);
        inline_successor = d.successor_inline;
        underlying = d.underlying;
    }
    // A drain that runs as the successor of another keeps that one's slot
    // apart from its own.
    const successor_slot outer = t_successor;
    const bool outer_window = t_in_window;
    // Each task opens its own window; none leaks in from the code that ran
    // this drain.
    t_in_window = false;
    if (inline_successor)
        t_successor = successor_slot{&d, underlying, runnable{}};
    bool first = true;
    for (;;) {
        std::vector<runnable> batch;
        {
            rec_lock l(d.mutex);
            if (d.queue.empty()) {
                d.scheduled = false;
                break;
            }
            batch.swap(d.queue);
        }
        // More work keeps this drain going: a successor does not wait for it,
        // neither for a new batch nor for the rest of this one (a later task
        // may wait without a semaphore, for a lock whose holder waits for
        // what the successor carries).
        for (const auto &r : batch) {
            if (inline_successor && !first)
                post_waiting_successor();
            first = false;
            r.run_and_delete();
        }
    }
    t_in_window = outer_window;
    if (!inline_successor)
        return;
    runnable next = t_successor.waiting;
    t_successor = outer;
    if (!next)
        return;
    if (t_running_successors) {
        t_next_successor = next;
        return;
    }
    t_running_successors = true;
    while (next) {
        next.run_and_delete();
        next = t_next_successor;
        t_next_successor = runnable{};
    }
    t_running_successors = false;
}

void queued_executor::drop(void *p)
{
    auto *hold = static_cast<drain_hold *>(p);
    if (!hold->ran) {
        // The underlying executor dropped the drain task unrun: the work
        // behind it is dropped too, and the next post schedules afresh.
        data &d = *hold->data;
        std::vector<runnable> lost;
        {
            rec_lock l(d.mutex);
            lost.swap(d.queue);
            d.scheduled = false;
        }
        for (const auto &r : lost)
            r.delete_only();
    }
    delete hold;
}

// --- thread pool ---

int64_t thread_pool::g_min_alive = 0;

class thread_pool_thread : public thread {
public:
    thread_pool_thread(const refc<thread_pool::data> &pool, const runnable &first)
        : thread(true, "", 0), m_pool(pool), m_sem(2147483647, 0), m_current(first)
    {}

    // Under the pool lock: the runnable is the worker's from here on.
    void hand_over(const runnable &r) { m_current = r; }
    // After the pool lock is released, so the woken worker does not wake
    // into a lock its waker still holds. The worker consumes this post
    // before it can leave (see run), so it cannot be gone yet, and the
    // post touches nothing after making the count visible.
    void wake() { m_sem.post(); }

protected:
    void run() override
    {
        thread_pool::data &d = *m_pool;
        for (;;) {
            m_current.run_and_delete();
            rec_lock l(d.mutex);
            if (!d.queue.empty()) {
                m_current = d.queue.front();
                d.queue.pop_front();
                continue;
            }
            m_current = runnable{};
            d.idle.insert(this);
            l.unlock();
            bool woken = false;
            try {
                woken = m_sem.wait_ms(d.idle_ms);
            } catch (...) {
            }
            rec_lock again(d.mutex);
            if (m_current) {
                // Handed over just as the wait timed out: take the post
                // that comes with it (the executing thread posts right after
                // releasing the lock), so the next idle wait is a full one
                // and the post never reaches a worker that has ended.
                if (!woken) {
                    again.unlock();
                    try {
                        m_sem.wait();
                    } catch (...) {
                    }
                }
                continue;
            }
            d.idle.erase(this);
            --d.thread_count;
            return;
        }
    }

private:
    refc<thread_pool::data> m_pool;
    semaphore m_sem;
    runnable m_current;
};

thread_pool::thread_pool(int max_threads, int64_t idle_ms, thread::priority p)
{
    m_data->max_threads = max_threads;
    m_data->idle_ms = idle_ms > g_min_alive ? idle_ms : g_min_alive;
    m_data->prio = p;
}

void thread_pool::execute(const runnable &r)
{
    // A task marked as a successor_task that a network callback posts here
    // while one of this pool's successor-inline drains runs (a packet
    // handed to its reader on the pool itself) waits, like a drain would,
    // to run next on this thread once that drain is over, instead of
    // waking another worker. A second one finds the place taken and posts
    // the first before itself, so tasks still reach the pool in the order
    // they were posted.
    successor_slot &s = t_successor;
    if (t_successor_task && t_in_window && !t_posting_successor && s.owner && !s.waiting &&
        same_executor(s.underlying, as_executor())) {
        s.waiting = r;
        return;
    }
    // A drain waiting to run after this thread's task goes first, before the
    // pool's lock: a new worker's start is a wait that would post it under
    // this lock and the thread lock, and another pool's start the other way
    // round.
    post_waiting_successor();
    data &d = *m_data;
    rec_lock l(d.mutex);
    if (!d.idle.empty()) {
        thread_pool_thread *t = *d.idle.begin();
        d.idle.erase(d.idle.begin());
        t->hand_over(r);
        l.unlock();
        t->wake();
        return;
    }
    if (d.thread_count < d.max_threads) {
        auto *t = new thread_pool_thread(m_data, r);
        try {
            t->detach(d.prio);
        } catch (...) {
            delete t;
            l.unlock();
            r.delete_only();
            throw;
        }
        ++d.thread_count;
        return;
    }
    d.queue.push_back(r);
}

int32_t thread_pool::thread_count() const
{
    rec_lock l(m_data->mutex);
    return m_data->thread_count;
}

// --- scheduler pool ---

rec_mutex &task_lock()
{
    static rec_mutex *lock = new rec_mutex;
    return *lock;
}

int32_t g_scheduler_pool_max = 2147483647;

executor scheduler_pool()
{
    if (x_scheduler_pool) {
        executor e;
        x_scheduler_pool(&e.execute, &e.context);
        return e;
    }
    rec_lock l(task_lock());
    static thread_pool *pool = new thread_pool(g_scheduler_pool_max, 5000, thread::normal);
    return executor_f<thread_pool>::of(*pool);
}

} // namespace mirn
