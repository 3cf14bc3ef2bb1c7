#pragma once
// A fixed-size slot allocator for the byte buffer's chunk memory.
//
// Guarantees: pop() hands out a slot of item_size bytes or null when the cache
// may carve no more blocks; push() gives a slot back and slots are reused first
// in, first out. Both are safe from any thread (one recursive mutex per cache). Memory
// carved into slots is never returned to the system, so a pointer handed out
// stays valid for the life of the process.
#include <cstdint>
#include <cstring>
#include <vector>

#include <mirn-rpt/core/lock.h>

namespace mirn {

template <class T>
class simple_item_cache {
public:
    // `item_size` bytes of data per slot; `per_block` slots are carved at a
    // time (0 means 64); at most `blocks` blocks are ever carved.
    simple_item_cache(uint64_t item_size, uint64_t per_block, uint64_t blocks)
        // One link word precedes the data; the slot is rounded to a multiple of
        // 8 so that every link word is aligned.
        : m_slot_size((item_size + 12 + 7) & ~uint64_t(7)), m_per_block(per_block ? per_block : 64),
          m_blocks_left(blocks), m_item_size(item_size)
    {
    }
    simple_item_cache(const simple_item_cache &) = delete;
    simple_item_cache &operator=(const simple_item_cache &) = delete;
    // The library's caches live for the whole process; a cache that is
    // destroyed (a test's) gives its blocks back, so no slot may be in use.
    virtual ~simple_item_cache()
    {
        for (char *block : m_blocks)
            delete[] block;
    }

    T *pop()
    {
        rec_lock guard(m_mutex);
        if (!m_head) {
            if (m_blocks_left == 0)
                return nullptr;
            --m_blocks_left;
            char *block = new char[m_slot_size * m_per_block];
            m_blocks.push_back(block);
            for (uint64_t i = 0; i < m_per_block; ++i)
                append_slot(block + i * m_slot_size);
            m_total += m_per_block;
            m_free += m_per_block;
        }
        char *slot = m_head;
        m_head = next_of(slot);
        if (!m_head)
            m_tail = nullptr;
        --m_free;
        return reinterpret_cast<T *>(slot + sizeof(char *));
    }

    void push(T *item)
    {
        char *slot = reinterpret_cast<char *>(item) - sizeof(char *);
        rec_lock guard(m_mutex);
        append_slot(slot);
        ++m_free;
    }

    uint64_t item_size() const { return m_item_size; }
    uint64_t total_items() const { rec_lock g(m_mutex); return m_total; }
    uint64_t free_items() const { rec_lock g(m_mutex); return m_free; }

private:
    static char *next_of(char *slot)
    {
        char *next;
        std::memcpy(&next, slot, sizeof next);
        return next;
    }
    void append_slot(char *slot)
    {
        char *null = nullptr;
        std::memcpy(slot, &null, sizeof null);
        if (m_tail)
            std::memcpy(m_tail, &slot, sizeof slot);
        else
            m_head = slot;
        m_tail = slot;
    }

    uint64_t m_total = 0;
    uint64_t m_free = 0;
    uint64_t m_slot_size;
    uint64_t m_per_block;
    uint64_t m_blocks_left;
    uint64_t m_item_size;
    mutable rec_mutex m_mutex;
    char *m_head = nullptr;
    char *m_tail = nullptr;
    std::vector<char *> m_blocks;
};

} // namespace mirn
