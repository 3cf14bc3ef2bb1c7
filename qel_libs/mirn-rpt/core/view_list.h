#pragma once
// view_list: the ordered list of views inside one netbuf state. A deque in
// behaviour (cheap adds and removals at both ends, indexed access), but it
// keeps its first few entries inside the state itself, so making, copying and
// dropping a small buffer - what every packet and record does several times
// on its way - allocates nothing beyond the state.
//
// Guarantees: entries are trivially copyable and stay in order; iterators
// are plain pointers, valid until the next change of the list.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <type_traits>

namespace netbuf_imp {

template <class T, uint32_t Inline>
class view_list {
    static_assert(std::is_trivially_copyable_v<T>, "entries are moved with memcpy");

public:
    using iterator = T *;
    using const_iterator = const T *;
    using reverse_iterator = std::reverse_iterator<T *>;
    using const_reverse_iterator = std::reverse_iterator<const T *>;

    view_list() = default;
    view_list(const view_list &other) { assign(other); }
    view_list &operator=(const view_list &other)
    {
        if (this != &other) {
            m_size = 0;
            m_start = 0;
            assign(other);
        }
        return *this;
    }
    ~view_list() { release(); }

    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    T *begin() { return m_data + m_start; }
    T *end() { return m_data + m_start + m_size; }
    const T *begin() const { return m_data + m_start; }
    const T *end() const { return m_data + m_start + m_size; }
    reverse_iterator rbegin() { return reverse_iterator(end()); }
    reverse_iterator rend() { return reverse_iterator(begin()); }
    const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
    const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }
    T &operator[](size_t i) { return m_data[m_start + i]; }
    const T &operator[](size_t i) const { return m_data[m_start + i]; }
    T &front() { return m_data[m_start]; }
    T &back() { return m_data[m_start + m_size - 1]; }
    const T &front() const { return m_data[m_start]; }
    const T &back() const { return m_data[m_start + m_size - 1]; }

    void clear()
    {
        m_size = 0;
        m_start = 0;
    }
    // `v` may be an entry of this list: it is copied before any move.
    void push_back(const T &v)
    {
        const T copy = v;
        if (m_start + m_size == m_capacity)
            make_room(1, false);
        m_data[m_start + m_size] = copy;
        ++m_size;
    }
    void push_front(const T &v)
    {
        const T copy = v;
        if (m_start == 0)
            make_room(1, true);
        --m_start;
        m_data[m_start] = copy;
        ++m_size;
    }
    void pop_back() { --m_size; }
    void pop_front()
    {
        ++m_start;
        if (--m_size == 0)
            m_start = 0;
    }
    void erase(const T *first, const T *last)
    {
        const size_t at = size_t(first - begin());
        const size_t count = size_t(last - first);
        if (count == 0)
            return;
        std::memmove(m_data + m_start + at, m_data + m_start + at + count, (m_size - at - count) * sizeof(T));
        m_size -= uint32_t(count);
    }
    void insert(const T *pos, const T &v)
    {
        const T copy = v;
        insert(pos, &copy, &copy + 1);
    }
    // [first, last) must not lie inside this list.
    void insert(const T *pos, const T *first, const T *last)
    {
        const size_t at = size_t(pos - begin());
        const size_t count = size_t(last - first);
        if (count == 0)
            return;
        if (m_start + m_size + count > m_capacity)
            make_room(count, false);
        T *p = m_data + m_start + at;
        std::memmove(p + count, p, (m_size - at) * sizeof(T));
        std::memcpy(p, first, count * sizeof(T));
        m_size += uint32_t(count);
    }
    void swap(view_list &other)
    {
        view_list tmp;
        tmp.take(*this);
        take(other);
        other.take(tmp);
    }

private:
    void assign(const view_list &other)
    {
        if (other.m_size > m_capacity)
            make_room(other.m_size, false);
        std::memcpy(m_data, other.begin(), other.m_size * sizeof(T));
        m_start = 0;
        m_size = other.m_size;
    }
    // Moves other's entries here (this list is empty); other ends empty.
    void take(view_list &other)
    {
        release();
        if (other.m_data == other.m_inline) {
            m_data = m_inline;
            m_capacity = Inline;
            std::memcpy(m_inline, other.begin(), other.m_size * sizeof(T));
            m_start = 0;
        } else {
            m_data = other.m_data;
            m_capacity = other.m_capacity;
            m_start = other.m_start;
            other.m_data = other.m_inline;
            other.m_capacity = Inline;
        }
        m_size = other.m_size;
        other.m_size = 0;
        other.m_start = 0;
    }
    void release()
    {
        if (m_data != m_inline)
            ::operator delete(m_data);
        m_data = m_inline;
        m_capacity = Inline;
        m_size = 0;
        m_start = 0;
    }
    // Room for `more` entries at the front or the back: recentres in place
    // when the list is at most half full, else grows to twice what it needs.
    void make_room(size_t more, bool front)
    {
        const size_t needed = m_size + more;
        size_t capacity = m_capacity;
        if (needed * 2 > capacity)
            capacity = std::max<size_t>(needed * 2, Inline);
        // Adds at the front get the spare room before the entries.
        const size_t spare = capacity - m_size;
        const size_t start = front ? spare - spare / 4 : spare / 4;
        T *target = m_data;
        if (capacity != m_capacity)
            target = static_cast<T *>(::operator new(capacity * sizeof(T)));
        std::memmove(target + start, m_data + m_start, m_size * sizeof(T));
        if (target != m_data) {
            if (m_data != m_inline)
                ::operator delete(m_data);
            m_data = target;
            m_capacity = uint32_t(capacity);
        }
        m_start = uint32_t(start);
    }

    T m_inline[Inline];
    T *m_data = m_inline;
    uint32_t m_capacity = Inline;
    uint32_t m_start = 0;
    uint32_t m_size = 0;
};

} // namespace netbuf_imp
