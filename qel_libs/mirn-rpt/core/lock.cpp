#include "lock.h"

#include "exception.h"
#include "host_hooks.h"

#include <cstdlib>
#include <set>

namespace mirn {

pthread_mutexattr_t *recursive_mutex_attr()
{
    // Made on first use so that locks built before the start-up (static
    // objects, tests of single modules) are recursive too.
    static pthread_mutexattr_t *attr = [] {
        static pthread_mutexattr_t a;
        if (pthread_mutexattr_init(&a) != 0 || pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE) != 0)
            std::abort();
        return &a;
    }();
    return attr;
}

rec_mutex::rec_mutex()
{
    if (pthread_mutex_init(&m_mutex, recursive_mutex_attr()) != 0)
        throw exception::function("rec_mutex");
}

rec_mutex::~rec_mutex()
{
    pthread_mutex_destroy(&m_mutex);
}

void rec_mutex::lock()
{
    if (pthread_mutex_lock(&m_mutex) != 0)
        throw exception::function("lock");
}

void rec_mutex::unlock()
{
    if (pthread_mutex_unlock(&m_mutex) != 0)
        throw exception::function("unlock");
}

rec_lock::rec_lock(rec_mutex *mutex) : m_mutex(mutex)
{
    m_mutex->lock();
}

rec_lock::~rec_lock()
{
    try {
        unlock();
    } catch (...) {
    }
}

void rec_lock::unlock()
{
    if (m_mutex) {
        rec_mutex *m = m_mutex;
        m_mutex = nullptr;
        m->unlock();
    }
}

rw_mutex::rw_mutex()
{
    if (pthread_rwlock_init(&m_lock, nullptr) != 0)
        throw exception::function("rw_mutex");
}

rw_mutex::~rw_mutex()
{
    pthread_rwlock_destroy(&m_lock);
}

void rw_mutex::lock_read()
{
    if (pthread_rwlock_rdlock(&m_lock) != 0)
        throw exception::function("lock_read");
}

void rw_mutex::unlock_read()
{
    if (pthread_rwlock_unlock(&m_lock) != 0)
        throw exception::function("unlock_read");
}

void rw_mutex::lock_write()
{
    if (pthread_rwlock_wrlock(&m_lock) != 0)
        throw exception::function("lock_write");
}

void rw_mutex::unlock_write()
{
    if (pthread_rwlock_unlock(&m_lock) != 0)
        throw exception::function("unlock_write");
}

rw_lock_r::rw_lock_r(rw_mutex &mutex) : m_mutex(&mutex)
{
    m_mutex->lock_read();
}

rw_lock_r::~rw_lock_r()
{
    try {
        m_mutex->unlock_read();
    } catch (...) {
    }
}

rw_lock_w::rw_lock_w(rw_mutex &mutex) : m_mutex(&mutex)
{
    m_mutex->lock_write();
}

rw_lock_w::~rw_lock_w()
{
    try {
        m_mutex->unlock_write();
    } catch (...) {
    }
}

void rwlock_init() {}

rec_mutex *g_global_mutex = nullptr;

static void own_global_lock()
{
    g_global_mutex->lock();
}

static void own_global_unlock()
{
    g_global_mutex->unlock();
}

void (*mirn_lock)() = nullptr;
void (*mirn_unlock)() = nullptr;

void init_mirnlock()
{
    recursive_mutex_attr();
    if (g_global_mutex || mirn_lock || mirn_unlock)
        return;
    g_global_mutex = new rec_mutex;
    mirn_lock = own_global_lock;
    mirn_unlock = own_global_unlock;
}

static std::set<uint64_t> *g_forbidden_threads = nullptr;

void mirn_lock_forbidden(uint64_t thread)
{
    if (x_mirn_lock_forbidden) {
        x_mirn_lock_forbidden(thread);
        return;
    }
    mirn_lock();
    try {
        if (!g_forbidden_threads)
            g_forbidden_threads = new std::set<uint64_t>;
        g_forbidden_threads->insert(thread);
    } catch (...) {
        mirn_unlock();
        throw;
    }
    mirn_unlock();
}

bool mirn_lock_is_forbidden(uint64_t thread)
{
    mirn_lock();
    const bool found = g_forbidden_threads && g_forbidden_threads->count(thread) != 0;
    mirn_unlock();
    return found;
}

} // namespace mirn

slock::slock(pthread_mutex_t &mutex) : m_mutex(&mutex)
{
    if (pthread_mutex_lock(m_mutex) != 0)
        throw mirn::exception::function("slock");
}

slock::~slock()
{
    pthread_mutex_unlock(m_mutex);
}
