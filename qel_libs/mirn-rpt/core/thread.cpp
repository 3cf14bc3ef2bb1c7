#include "thread.h"

#include "exception.h"
#include "executor.h"
#include "fmt.h"
#include "init_hooks.h"
#include "lock.h"
#include "signals.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace mirn {

int32_t *thread_startup_error = nullptr;

namespace {

// The thread bookkeeping. Made on first use so that a thread can start in a
// test of one module without the whole start-up; init_thread() makes it at
// its place in the start-up order.
struct thread_state {
    rec_mutex mtx;
    int32_t running = 0;
    int32_t maximum = 0;
    pthread_attr_t attr;
    const char *stats_tag = "";
};

thread_state *g_state = nullptr;
pthread_once_t g_state_once = PTHREAD_ONCE_INIT;

void make_state()
{
    auto *s = new thread_state;
    if (pthread_attr_init(&s->attr) != 0 || pthread_attr_setdetachstate(&s->attr, PTHREAD_CREATE_DETACHED) != 0) {
        delete s;
        return;
    }
    size_t stack = 0;
    const size_t cap = 2097152;
    if (pthread_attr_getstacksize(&s->attr, &stack) == 0 && stack > cap)
        pthread_attr_setstacksize(&s->attr, cap);
    if (!thread_startup_error)
        thread_startup_error = new int32_t(0);
    g_state = s;
}

thread_state &state()
{
    pthread_once(&g_state_once, make_state);
    if (!g_state)
        throw exception::function("init_thread");
    return *g_state;
}

} // namespace

// Exported for programs that want to hear when a library thread ends;
// nothing in this system sets them.
extern "C" {
void (*_unprevent_timeout)() = nullptr;
void (*_prevent_cb)() = nullptr;
}

void init_thread()
{
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    state();
}

int32_t running_threads()
{
    thread_state &s = state();
    rec_lock l(s.mtx);
    return s.running;
}

int32_t max_running_threads()
{
    thread_state &s = state();
    rec_lock l(s.mtx);
    return s.maximum;
}

thread::thread(bool auto_delete, const std::string &name, int number)
    : m_name(name.empty() ? std::string() : name + ":" + std::to_string(number)), m_done(1, 1),
      m_auto_delete(auto_delete), m_started(false)
{}

thread::~thread()
{
    try {
        m_done.wait();
    } catch (...) {
        std::terminate();
    }
}

void thread::detach(priority)
{
    // The start below waits under the thread lock: a drain waiting to run
    // after this thread's task is posted before it, not from inside.
    post_waiting_successor();
    thread_state &s = state();
    rec_lock l(s.mtx);
    if (m_started)
        throw exception::function("detach");
    bool new_max = false;
    try {
        const int rc = pthread_create(&m_handle, &s.attr, &thread::starter, this);
        if (rc != 0) {
            log_tagged("thread startup", format("pthread_create failed: %1%", safe_strerror(rc)));
            throw exception::function("detach");
        }
        m_started = true;
        ++s.running;
        if (s.running > s.maximum) {
            s.maximum = s.running;
            new_max = true;
        }
        m_done.wait();
    } catch (...) {
        const int32_t errors = __atomic_add_fetch(thread_startup_error, 1, __ATOMIC_SEQ_CST);
        log_tagged("thread startup", format("error count: %1%", errors));
        throw;
    }
    const int32_t maximum = s.maximum;
    l.unlock();
    if (new_max && s.stats_tag && *s.stats_tag)
        log_tagged(s.stats_tag, format("new maximum number of threads: %1%", maximum));
}

void thread::synchronize()
{
    m_done.wait();
    m_done.post();
}

void *thread::starter(void *self)
{
    auto *t = static_cast<thread *>(self);
    const thread_signal_stack crash_stack;
    thread_state &s = *g_state;
    s.mtx.lock();
    s.mtx.unlock();
    t->run();
    // The owner may delete a thread that is not auto-delete as soon as done
    // is posted, so the flag is read first.
    const bool auto_delete = t->m_auto_delete;
    t->m_done.post();
    if (auto_delete)
        delete t;
    s.mtx.lock();
    --s.running;
    if (_unprevent_timeout)
        _unprevent_timeout();
    s.mtx.unlock();
    if (_prevent_cb)
        _prevent_cb();
    return nullptr;
}

uint64_t get_current_thread_id()
{
    return static_cast<uint64_t>(pthread_self());
}

static bool g_print_threads = false;

void print_threads(bool on)
{
    g_print_threads = on;
}

} // namespace mirn
