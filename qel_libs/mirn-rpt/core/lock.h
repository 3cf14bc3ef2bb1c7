#pragma once
// The locks of the library: a recursive mutex with a scoped guard, a
// read/write mutex with its two guards, a plain-mutex guard, and the
// process-wide global lock that a plug-in shares with its host.
//
// Every failing POSIX call throws mirn::exception naming the operation
// ("lock", "unlock", "lock_read", ...); guards never throw from their
// destructors.
#include <pthread.h>

#include <cstdint>

namespace mirn {

// A POSIX mutex made with the process-wide recursive attribute: the owner may
// lock it again, each lock needs its unlock.
class rec_mutex {
public:
    rec_mutex();
    ~rec_mutex();
    rec_mutex(const rec_mutex &) = delete;
    rec_mutex &operator=(const rec_mutex &) = delete;

    void lock();
    void unlock();
    pthread_mutex_t *native() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
};

// Holds a rec_mutex from construction until unlock() or destruction.
class rec_lock {
public:
    explicit rec_lock(rec_mutex *mutex);
    explicit rec_lock(rec_mutex &mutex) : rec_lock(&mutex) {}
    ~rec_lock();
    rec_lock(const rec_lock &) = delete;
    rec_lock &operator=(const rec_lock &) = delete;

    // Releases early; later calls and the destructor do nothing.
    void unlock();

private:
    rec_mutex *m_mutex;
};

class rw_mutex {
public:
    rw_mutex();
    ~rw_mutex();
    rw_mutex(const rw_mutex &) = delete;
    rw_mutex &operator=(const rw_mutex &) = delete;

    void lock_read();
    void unlock_read();
    void lock_write();
    void unlock_write();

private:
    pthread_rwlock_t m_lock;
};

class rw_lock_r {
public:
    explicit rw_lock_r(rw_mutex &mutex);
    ~rw_lock_r();
    rw_lock_r(const rw_lock_r &) = delete;
    rw_lock_r &operator=(const rw_lock_r &) = delete;

private:
    rw_mutex *m_mutex;
};

class rw_lock_w {
public:
    explicit rw_lock_w(rw_mutex &mutex);
    ~rw_lock_w();
    rw_lock_w(const rw_lock_w &) = delete;
    rw_lock_w &operator=(const rw_lock_w &) = delete;

private:
    rw_mutex *m_mutex;
};

// Start-up hook of the read/write locks; nothing to prepare.
void rwlock_init();

// The process-wide recursive attribute (made on first use) and the global
// lock. mirn_lock / mirn_unlock point at the host's functions once bound,
// so one lock serves the host and every plug-in copy.
pthread_mutexattr_t *recursive_mutex_attr();
void init_mirnlock();
extern rec_mutex *g_global_mutex;
extern void (*mirn_lock)();
extern void (*mirn_unlock)();

// Records a thread that must not take the global lock (the network layer's
// workers). Diagnostic only: the lock functions do not consult it.
void mirn_lock_forbidden(uint64_t thread);
bool mirn_lock_is_forbidden(uint64_t thread);

} // namespace mirn

// Holds a plain POSIX mutex for its lifetime.
class slock {
public:
    explicit slock(pthread_mutex_t &mutex);
    ~slock();
    slock(const slock &) = delete;
    slock &operator=(const slock &) = delete;

private:
    pthread_mutex_t *m_mutex;
};
