#pragma once
// mirn::object<T>: a counted handle to an object that need not know it is
// counted. The count lives in one process-wide registry of live objects keyed
// by address range, so a handle made from any pointer into a registered
// object (a base at an offset, `this` in a method) shares the one count.
//
// Guarantees: counts change atomically; registration, release and every
// drop that may reach zero happen under the registry's one recursive lock,
// while adding a hold through a handle that already holds one takes no lock
// (the count cannot reach zero meanwhile). The object is deleted after that
// lock is released, on the thread that drops the last hold, so a destructor may make
// and drop handles itself. A call through a handle (handle->f()) pins the
// object (access_object), so it is never deleted while the call runs.
#include "exception.h"

#include <cstdint>
#include <utility>

namespace mirn {

// Knows how to delete one registered object.
class i_deleter {
public:
    virtual void destroy() = 0;
    virtual ~i_deleter() = default;
};

// The registry; the template below is a thin typed layer over it.
void init_object();
namespace object_registry {
// Registers [p, p + size) and returns the shared count cell, one reference
// added. `d` (may be null) or make_default(p) becomes the entry's deleter
// when the entry is new or grows; a deleter that is not used is deleted.
uint32_t *add(void *p, uint32_t size, i_deleter *d, i_deleter *(*make_default)(void *));
// One more reference on a cell that a live handle holds already (no lock).
void add_ref(uint32_t *count);
// Drops one; at 0 removes the entry of p and deletes the object. Clears p
// and count when the object was deleted.
void release(void *&p, uint32_t *&count);
// Live entries, for tests and diagnosis.
size_t size();
} // namespace object_registry

template <class T>
class object;

// Pins an object for the duration of a call.
template <class T>
class access_object {
public:
    access_object(T *p, uint32_t *count) : m_p(p), m_count(count)
    {
        if (m_count)
            object_registry::add_ref(m_count);
    }
    access_object(const access_object &) = delete;
    access_object &operator=(const access_object &) = delete;
    ~access_object()
    {
        if (m_count) {
            void *p = const_cast<void *>(static_cast<const volatile void *>(m_p));
            object_registry::release(p, m_count);
        }
    }
    T *operator->() const { return m_p; }
    T &operator*() const { return *m_p; }

private:
    T *m_p;
    uint32_t *m_count;
};

template <class T>
class object {
public:
    // Deletes the object as a T.
    class t_deleter : public i_deleter {
    public:
        explicit t_deleter(T *p) : m_p(p) {}
        void destroy() override
        {
            delete m_p;
            m_p = nullptr;
        }

    private:
        T *m_p;
    };

    object() = default;
    explicit object(T *p, i_deleter *d = nullptr)
    {
        if (!p) {
            delete d;
            return;
        }
        m_count = object_registry::add(to_void(p), sizeof(T), d, &make_t_deleter);
        m_p = p;
    }
    object(const object &other) { share(other.m_p, other.m_count); }
    template <class U>
    object(const object<U> &other) { share(other.raw(), other.count_cell()); }
    object(object &&other) noexcept
        : m_p(std::exchange(other.m_p, nullptr)), m_count(std::exchange(other.m_count, nullptr))
    {}
    object &operator=(const object &other)
    {
        if (this != &other) {
            object keep(other);
            swap(keep);
        }
        return *this;
    }
    object &operator=(object &&other) noexcept
    {
        if (this != &other) {
            object keep(std::move(other));
            swap(keep);
        }
        return *this;
    }
    virtual ~object()
    {
        if (m_count) {
            try {
                Release(m_p, m_count);
            } catch (...) {
            }
        }
    }

    // One more reference; the new count.
    uint32_t AddRef()
    {
        if (!m_count)
            throw exception::function("AddRef");
        object_registry::add_ref(m_count);
        return *m_count;
    }

    static void Release(T *&p, uint32_t *&count)
    {
        if (!p)
            throw exception::function("Release");
        void *v = to_void(p);
        object_registry::release(v, count);
        if (!v)
            p = nullptr;
    }

    void reset()
    {
        object empty;
        swap(empty);
    }

    T *get() const
    {
        if (!m_p)
            throw exception::function("get");
        return m_p;
    }
    T *raw() const { return m_p; }
    uint32_t *count_cell() const { return m_count; }
    // A guarded call: the object stays alive until the call returns.
    access_object<T> operator->() const { return access_object<T>(get(), m_count); }
    explicit operator bool() const { return m_p != nullptr; }
    void swap(object &other) noexcept
    {
        std::swap(m_p, other.m_p);
        std::swap(m_count, other.m_count);
    }

private:
    static void *to_void(T *p) { return const_cast<void *>(static_cast<const volatile void *>(p)); }
    static i_deleter *make_t_deleter(void *p) { return new t_deleter(static_cast<T *>(p)); }
    void share(T *p, uint32_t *count)
    {
        if (p && count) {
            object_registry::add_ref(count);
            m_p = p;
            m_count = count;
        }
    }

    T *m_p = nullptr;
    uint32_t *m_count = nullptr;
};

} // namespace mirn
