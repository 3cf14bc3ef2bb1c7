#pragma once
// The executor an encoder runs all its work on: one thread of its own.
//
// Guarantees: tasks run strictly one after another in posting order on the
// executor's thread, so the encoder needs no locks for its own state. A task
// that throws is logged ("exc: ...") on "kvsc_executor" and the worker goes
// on; its release function runs either way. execute may be called from any
// thread; after stop it throws mirn::exception::function("execute") and the
// task's release function runs at once. Tasks queued before stop still run;
// then the thread ends ("exiting"). The executor is counted between its
// handles and its thread, and freed when both have let go, so a post after
// stop still finds it.
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/core/semaphore.h>

#include <functional>
#include <mutex>
#include <vector>

namespace kvsc {

class thread_executor : public mirn::refc_obj_class {
public:
    using run_fn = void (*)(void *);
    using release_fn = void (*)(void *);

    void execute(run_fn run, release_fn release, void *context);
    // Posts a callable (convenience over execute).
    void post(std::function<void()> task);
    void stop();
    bool running() const;

    // Objects alive: for tests of the counted lifetime.
    static int live_count();

    thread_executor();
    ~thread_executor() override;

private:
    friend class thread_executor_worker;
    struct task {
        run_fn run;
        release_fn release;
        void *context;
    };
    void body();

    mutable std::mutex m_mutex;
    std::vector<task> m_queue;
    mirn::semaphore m_sem{0x7FFFFFFF, 0};
    mirn::semaphore *m_waiter = nullptr;
    bool m_running = true;
};

using executor_handle = mirn::refc_obj<thread_executor>;

// Creates the executor and starts its thread.
executor_handle make_thread_executor();
void stop_thread_executor(const executor_handle &handle);

} // namespace kvsc
