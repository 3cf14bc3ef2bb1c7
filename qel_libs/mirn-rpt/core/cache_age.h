#pragma once
// mirn::cache_AGE: a map whose entries expire a fixed number of
// milliseconds after they were last set or fetched.
//
// Guarantees:
// - set_base and get_refresh stamp the entry with the clock (relative_time
//   unless the constructor names another, as tests do).
// - Nothing ages out by itself: flush_over_limit drops, oldest stamp first,
//   every entry whose stamp plus the age lies before now. Between flushes an
//   old entry stays reachable.
// - No lock of its own: the owner serialises every call.
#include <mirn-rpt/core/timebase.h>

#include <cstdint>
#include <iterator>
#include <map>
#include <utility>

namespace mirn {

template <class K, class V>
class cache_AGE {
public:
    using clock_fn = int64_t (*)();

    explicit cache_AGE(int64_t max_age_ms, clock_fn clock = &relative_time) : m_age(max_age_ms), m_clock(clock) {}

    void set_base(const K &key, V value)
    {
        remove(key);
        const int64_t now = m_clock();
        auto order = m_order.emplace(now, key);
        m_entries.emplace(key, entry{std::move(value), order});
    }

    // The value, stamped again; null when absent. Valid until the entry
    // is removed, replaced or flushed.
    V *get_refresh(const K &key)
    {
        auto found = m_entries.find(key);
        if (found == m_entries.end())
            return nullptr;
        m_order.erase(found->second.order);
        found->second.order = m_order.emplace(m_clock(), key);
        return &found->second.value;
    }

    bool remove(const K &key)
    {
        auto found = m_entries.find(key);
        if (found == m_entries.end())
            return false;
        m_order.erase(found->second.order);
        m_entries.erase(found);
        return true;
    }

    // Drops every entry older than the age, oldest first; returns how many.
    int flush_over_limit()
    {
        const int64_t now = m_clock();
        int dropped = 0;
        while (!m_order.empty() && m_order.begin()->first + m_age < now) {
            // Moves the value out before erasing, so a value whose release
            // calls back into its owner finds the cache consistent.
            auto found = m_entries.find(m_order.begin()->second);
            [[maybe_unused]] V gone = std::move(found->second.value);
            m_entries.erase(found);
            m_order.erase(m_order.begin());
            ++dropped;
        }
        return dropped;
    }

    size_t size() const { return m_entries.size(); }
    // Entries whose key the predicate accepts, in key order.
    template <class P>
    size_t count_if(P accept) const
    {
        size_t n = 0;
        for (const auto &e : m_entries)
            n += accept(e.first) ? 1 : 0;
        return n;
    }
    bool empty() const { return m_entries.empty(); }
    int64_t max_age() const { return m_age; }

private:
    using order_map = std::multimap<int64_t, K>;
    struct entry {
        V value;
        typename order_map::iterator order;
    };

    int64_t m_age;
    clock_fn m_clock;
    std::map<K, entry> m_entries;
    order_map m_order;
};

} // namespace mirn
