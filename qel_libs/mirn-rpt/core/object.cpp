#include "object.h"

#include "lock.h"
#include "refc.h"

#include <atomic>
#include <map>

namespace mirn {

int32_t g_fut_queue_counter = 0;
int32_t g_ptask_counter = 0;
int32_t g_pnetstream_counter = 0;
int32_t g_pnetmtstream_counter = 0;
int32_t g_psemaphore_counter = 0;
int32_t g_pevent_counter = 0;
int32_t g_netmt_transport_counter = 0;
int32_t g_netmt_sink_counter = 0;
int32_t g_netmt_accept_connection_counter = 0;

namespace {

struct entry {
    uint32_t *count;
    uint32_t *size;
    i_deleter *deleter;
};

rec_mutex *m_hsem = nullptr;
std::map<uintptr_t, entry> *m_objects = nullptr;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void make_registry()
{
    m_hsem = new rec_mutex;
    m_objects = new std::map<uintptr_t, entry>;
}

rec_mutex &registry_lock()
{
    pthread_once(&g_once, make_registry);
    return *m_hsem;
}

void drop_deleter(i_deleter *d)
{
    delete d;
}

// The entry whose range holds p: the one starting at p, else the last one
// starting below p.
std::map<uintptr_t, entry>::iterator find_holder(uintptr_t p)
{
    auto it = m_objects->upper_bound(p);
    if (it == m_objects->begin())
        return m_objects->end();
    --it;
    if (p < it->first + *it->second.size || it->first == p)
        return it;
    return m_objects->end();
}

} // namespace

void init_object()
{
    registry_lock();
}

namespace object_registry {

uint32_t *add(void *ptr, uint32_t size, i_deleter *d, i_deleter *(*make_default)(void *))
{
    const uintptr_t p = reinterpret_cast<uintptr_t>(ptr);
    rec_lock l(registry_lock());
    auto deleter = [&]() { return d ? d : make_default(ptr); };
    auto lower = m_objects->lower_bound(p);
    if (lower != m_objects->end() && lower->first == p) {
        entry &e = lower->second;
        if (*e.size < size) {
            // Registered before as a smaller type (a primary base): the
            // whole object's deleter takes over.
            *e.size = size;
            drop_deleter(e.deleter);
            e.deleter = deleter();
        } else {
            drop_deleter(d);
        }
        std::atomic_ref<uint32_t>(*e.count).fetch_add(1);
        return e.count;
    }
    if (lower != m_objects->end() && lower->first < p + size) {
        // Registered earlier through a pointer into what is now registered
        // as a whole: the entry moves to the whole object, its count stays.
        entry moved = lower->second;
        m_objects->erase(lower);
        drop_deleter(moved.deleter);
        *moved.size = size;
        std::atomic_ref<uint32_t>(*moved.count).fetch_add(1);
        moved.deleter = deleter();
        m_objects->emplace(p, moved);
        return moved.count;
    }
    if (lower != m_objects->begin()) {
        auto before = std::prev(lower);
        if (p < before->first + *before->second.size) {
            drop_deleter(d);
            std::atomic_ref<uint32_t>(*before->second.count).fetch_add(1);
            return before->second.count;
        }
    }
    entry e{new uint32_t(1), new uint32_t(size), nullptr};
    try {
        e.deleter = deleter();
        m_objects->emplace(p, e);
    } catch (...) {
        delete e.count;
        delete e.size;
        delete e.deleter;
        throw;
    }
    return e.count;
}

void add_ref(uint32_t *count)
{
    // Every handle made by copying holds a reference already, so the count
    // cannot fall to zero meanwhile: the lock that every handle copy and
    // every call through a handle took is not needed here.
    std::atomic_ref<uint32_t>(*count).fetch_add(1);
}


void release(void *&ptr, uint32_t *&count)
{
    if (!ptr)
        throw exception::function("Release");
    // A drop that leaves other holds cannot delete anything: it needs no
    // lock. Only the drop from 1 takes it, so add() (always under the lock)
    // never finds a count on its way to zero. Every call through a handle
    // ends in a release, so this keeps all threads off one mutex.
    std::atomic_ref<uint32_t> held(*count);
    uint32_t n = held.load(std::memory_order_relaxed);
    while (n > 1) {
        if (held.compare_exchange_weak(n, n - 1, std::memory_order_release, std::memory_order_relaxed))
            return;
    }
    rec_lock l(registry_lock());
    if (held.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;
    i_deleter *d = nullptr;
    auto it = find_holder(reinterpret_cast<uintptr_t>(ptr));
    if (it != m_objects->end()) {
        d = it->second.deleter;
        delete it->second.count;
        delete it->second.size;
        m_objects->erase(it);
    } else {
        delete count;
    }
    ptr = nullptr;
    count = nullptr;
    l.unlock();
    if (d) {
        d->destroy();
        delete d;
    }
}

size_t size()
{
    rec_lock l(registry_lock());
    return m_objects->size();
}

} // namespace object_registry

} // namespace mirn
