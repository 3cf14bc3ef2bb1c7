#pragma once
// Counted ownership of the library.
//
// refc_obj<T>: intrusive pointer to an object derived (usually virtually)
//   from refc_obj_class; the count changes by atomic add with a full barrier,
//   no lock. A call through the handle (handle->f()) holds an extra
//   reference for the whole call, so the call finishes even if the handle is
//   reset meanwhile. At 0 the object's release hook runs first; an object
//   whose hook returns true has taken charge of its own end.
// refc<T>: an intrusive count on a block of shared data (future states,
//   executor and pool data); copies share the block.
// refc_voidp: a counted pointer that carries its own add and release
//   functions, for references that cross a layer without their type.
// object_counter<&counter>: live-instance counters for diagnosis.
//
// A handle object is not safe for concurrent modification; distinct handles
// to one object may be used from any threads.
#include "exception.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace mirn {

class reference_counted {
public:
    reference_counted() = default;
    reference_counted(const reference_counted &) : m_count(0) {}
    reference_counted &operator=(const reference_counted &) { return *this; }

    // The count after the change.
    int32_t add_reference() { return m_count.fetch_add(1, std::memory_order_seq_cst) + 1; }
    int32_t drop_reference() { return m_count.fetch_sub(1, std::memory_order_seq_cst) - 1; }
    int32_t reference_count() const { return m_count.load(std::memory_order_seq_cst); }

private:
    std::atomic<int32_t> m_count{0};
};

class refc_obj_class : public reference_counted {
public:
    virtual ~refc_obj_class() = default;
    // Called when the count reaches 0. True: the object has taken charge of
    // its own end and the library does nothing more with it.
    virtual bool release_hook() { return false; }
};

struct refc_obj_default_destroy {
    static void destroy(refc_obj_class *o)
    {
        if (o && !o->release_hook())
            delete o;
    }
};

template <class T, class D = refc_obj_default_destroy>
class refc_obj {
public:
    // Holds one extra reference while a call through the handle runs.
    class safe_call {
    public:
        explicit safe_call(T *p) : m_p(p) { base(m_p)->add_reference(); }
        safe_call(const safe_call &) = delete;
        ~safe_call()
        {
            if (base(m_p)->drop_reference() == 0)
                D::destroy(base(m_p));
        }
        T *operator->() const { return m_p; }

    private:
        T *m_p;
    };

    refc_obj() = default;
    refc_obj(T *p) { init_copy(p); }
    refc_obj(const refc_obj &other) { init_copy(other.m_p); }
    refc_obj(refc_obj &&other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    template <class U>
    refc_obj(const refc_obj<U, D> &other) { init_copy(other.raw()); }
    ~refc_obj() { reset(); }

    refc_obj &operator=(const refc_obj &other)
    {
        init_copy(other.m_p);
        return *this;
    }
    refc_obj &operator=(refc_obj &&other) noexcept
    {
        if (this != &other) {
            reset();
            m_p = std::exchange(other.m_p, nullptr);
        }
        return *this;
    }
    refc_obj &operator=(T *p)
    {
        init_copy(p);
        return *this;
    }

    // Adds the new reference before dropping the old one, so assigning a
    // handle its own object is safe.
    void init_copy(T *p)
    {
        if (p)
            base(p)->add_reference();
        reset();
        m_p = p;
    }

    void reset()
    {
        if (T *p = m_p) {
            m_p = nullptr;
            if (base(p)->drop_reference() == 0)
                D::destroy(base(p));
        }
    }

    T *get() const
    {
        if (!m_p)
            throw exception::function("get");
        return m_p;
    }
    // The pointer without a check; null for an empty handle.
    T *raw() const { return m_p; }
    safe_call operator->() const { return safe_call(get()); }
    T &operator*() const { return *get(); }
    explicit operator bool() const { return m_p != nullptr; }
    bool operator==(const refc_obj &other) const { return m_p == other.m_p; }

    // The add and release functions of a refc_voidp made from this handle.
    static void inc_voidp(void *object) { base(static_cast<T *>(object))->add_reference(); }
    static void dec_voidp(void **field)
    {
        T *p = static_cast<T *>(*field);
        *field = nullptr;
        if (p && base(p)->drop_reference() == 0)
            D::destroy(base(p));
    }

private:
    static refc_obj_class *base(T *p) { return p; }
    T *m_p = nullptr;
};

template <class T>
class refc {
public:
    refc() : m_block(new block) {}
    refc(const refc &other) : m_block(other.m_block)
    {
        if (m_block)
            m_block->count.fetch_add(1, std::memory_order_seq_cst);
    }
    refc(refc &&other) noexcept : m_block(std::exchange(other.m_block, nullptr)) {}
    ~refc() { release(); }

    refc &operator=(const refc &other)
    {
        if (m_block != other.m_block) {
            release();
            m_block = other.m_block;
            if (m_block)
                m_block->count.fetch_add(1, std::memory_order_seq_cst);
        }
        return *this;
    }

    T *operator->() const { return &m_block->value; }
    T &operator*() const { return m_block->value; }
    T *get() const { return m_block ? &m_block->value : nullptr; }
    int32_t use_count() const { return m_block ? m_block->count.load() : 0; }

private:
    struct block {
        std::atomic<int32_t> count{1};
        T value{};
    };
    void release()
    {
        if (m_block && m_block->count.fetch_sub(1, std::memory_order_seq_cst) == 1)
            delete m_block;
        m_block = nullptr;
    }
    block *m_block;
};

// A shared cell of one value (a count one side writes and another reads):
// copies see the same value. Empty by default; make() gives a fresh cell.
// Reads and writes are atomic; using an empty cell throws "get".
template <class T>
class refc_xptr {
    static_assert(std::is_trivially_copyable_v<T>, "refc_xptr holds plain values");

public:
    refc_xptr() = default;
    static refc_xptr make(T initial = T{})
    {
        refc_xptr x;
        x.m_cell = std::make_shared<std::atomic<T>>(initial);
        return x;
    }
    bool empty() const { return !m_cell; }
    T load() const { return cell().load(); }
    void store(T value) const { cell().store(value); }

private:
    std::atomic<T> &cell() const
    {
        if (!m_cell)
            throw exception::function("get");
        return *m_cell;
    }
    std::shared_ptr<std::atomic<T>> m_cell;
};

// The raw form moves its three fields without touching any count.
struct refc_voidp_raw {
    void *object = nullptr;
    void (*add)(void *) = nullptr;
    void (*release)(void **) = nullptr;

    void reset()
    {
        if (object)
            release(&object);
    }
    void swap(refc_voidp_raw &other)
    {
        std::swap(object, other.object);
        std::swap(add, other.add);
        std::swap(release, other.release);
    }
};

class refc_voidp : public refc_voidp_raw {
public:
    refc_voidp() = default;
    refc_voidp(const refc_voidp &other) : refc_voidp_raw()
    {
        object = other.object;
        if (object) {
            add = other.add;
            release = other.release;
            add(object);
        }
    }
    refc_voidp &operator=(const refc_voidp &other)
    {
        refc_voidp copy(other);
        swap(copy);
        return *this;
    }
    ~refc_voidp()
    {
        try {
            reset();
        } catch (...) {
        }
    }

    // Takes r's reference over; r is left empty, no count changes.
    void adopt(refc_voidp_raw &r)
    {
        reset();
        object = r.object;
        add = r.add;
        release = r.release;
        r.object = nullptr;
    }

    // Hands the held reference and its two functions to `target` and leaves
    // this pointer empty. `target` is overwritten without a release, so it
    // must be empty.
    void move_into(refc_voidp_raw &target)
    {
        target.object = object;
        target.add = add;
        target.release = release;
        object = nullptr;
    }

    template <class T>
    static refc_voidp from(const refc_obj<T> &handle)
    {
        refc_voidp v;
        if (T *p = handle.raw()) {
            v.add = &refc_obj<T>::inc_voidp;
            v.release = &refc_obj<T>::dec_voidp;
            v.object = p;
            v.add(p);
        }
        return v;
    }
};

// Adds 1 to a process-wide counter while the member lives.
template <int32_t *Counter>
class object_counter {
public:
    object_counter() { __atomic_add_fetch(Counter, 1, __ATOMIC_SEQ_CST); }
    object_counter(const object_counter &) : object_counter() {}
    object_counter &operator=(const object_counter &) { return *this; }
    ~object_counter() { __atomic_sub_fetch(Counter, 1, __ATOMIC_SEQ_CST); }
};

extern int32_t g_fut_queue_counter;
extern int32_t g_ptask_counter;
extern int32_t g_pnetstream_counter;
extern int32_t g_pnetmtstream_counter;
extern int32_t g_psemaphore_counter;
extern int32_t g_pevent_counter;
extern int32_t g_netmt_transport_counter;
extern int32_t g_netmt_sink_counter;
extern int32_t g_netmt_accept_connection_counter;

} // namespace mirn
