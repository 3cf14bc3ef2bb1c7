#include "thread_executor.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/thread.h>

#include <atomic>

namespace kvsc {
namespace {
std::atomic<int> g_live{0};
const mirn::fmt_dbg &executor_log()
{
    static const mirn::fmt_dbg log("kvsc_executor");
    return log;
}
} // namespace

// The thread holds its own reference and frees itself when the body ends.
class thread_executor_worker final : public mirn::thread {
public:
    explicit thread_executor_worker(executor_handle executor)
        : mirn::thread(true, "", 0), m_executor(std::move(executor))
    {}

protected:
    void run() override
    {
        m_executor.get()->body();
        m_executor.reset();
    }

private:
    executor_handle m_executor;
};

thread_executor::thread_executor() { ++g_live; }
thread_executor::~thread_executor() { --g_live; }
int thread_executor::live_count() { return g_live.load(); }

void thread_executor::execute(run_fn run, release_fn release, void *context)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_running) {
            m_queue.push_back(task{run, release, context});
            if (m_waiter) {
                m_waiter->post();
                m_waiter = nullptr;
            }
            return;
        }
    }
    executor_log().fmt_verbose("not running any more");
    if (release) {
        try {
            release(context);
        } catch (...) {
        }
    }
    throw mirn::exception::function("execute");
}

void thread_executor::post(std::function<void()> f)
{
    auto *copy = new std::function<void()>(std::move(f));
    execute([](void *c) { (*static_cast<std::function<void()> *>(c))(); },
            [](void *c) { delete static_cast<std::function<void()> *>(c); }, copy);
}

void thread_executor::stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_running = false;
    if (m_waiter) {
        m_waiter->post();
        m_waiter = nullptr;
    }
}

bool thread_executor::running() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_running;
}

void thread_executor::body()
{
    bool sleep = false;
    std::vector<task> batch;
    for (;;) {
        if (sleep)
            m_sem.wait();
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            batch.clear();
            batch.swap(m_queue);
            if (batch.empty()) {
                if (!m_running) {
                    executor_log().fmt_verbose("exiting");
                    return;
                }
                m_waiter = &m_sem;
                sleep = true;
                continue;
            }
        }
        sleep = false;
        for (const task &t : batch) {
            try {
                t.run(t.context);
            } catch (const mirn::exception &e) {
                executor_log().fmt_verbose("exc: %1%", e.description());
            } catch (...) {
                executor_log().fmt_verbose("exc: na");
            }
            if (t.release) {
                try {
                    t.release(t.context);
                } catch (...) {
                }
            }
        }
    }
}

executor_handle make_thread_executor()
{
    executor_handle handle(new thread_executor);
    auto *worker = new thread_executor_worker(handle);
    try {
        worker->detach(mirn::thread::normal);
    } catch (...) {
        delete worker;
        throw;
    }
    return handle;
}

void stop_thread_executor(const executor_handle &handle)
{
    if (handle)
        handle.get()->stop();
}

} // namespace kvsc
