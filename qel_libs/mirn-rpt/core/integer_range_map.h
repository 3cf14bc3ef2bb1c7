#pragma once
// mirn::integer_range_map: a set of integers kept as disjoint inclusive
// ranges [first, last], ordered by first. Touching or overlapping ranges
// merge on insert; remove cuts a range out and keeps the pieces around it.
//
// Guarantees: ranges stay disjoint and never touch (a gap of at least one
// value between two ranges); bounds at the type's maximum do not wrap. A
// value type; one thread at a time.
#include <iterator>
#include <limits>
#include <map>

namespace mirn {

template <class T>
class integer_range_map {
public:
    using map_type = std::map<T, T>;

    // Adds [a, b]; nothing when b < a. True when the map changed.
    bool insert(T a, T b)
    {
        if (b < a)
            return false;
        auto grown = m_ranges.end();
        auto next = m_ranges.upper_bound(a);
        if (next != m_ranges.begin()) {
            auto before = std::prev(next);
            // The range before a reaches a - 1 or later (before->first <= a,
            // so a > 0 whenever the subtraction matters).
            if (before->second >= a || before->second == a - 1) {
                if (before->second >= b)
                    return false;
                before->second = b;
                grown = before;
            }
        }
        if (grown == m_ranges.end())
            grown = m_ranges.emplace(a, b).first;
        // Absorbs the following ranges that start at or before end + 1.
        auto follow = std::next(grown);
        while (follow != m_ranges.end() && (grown->second == max_value() || follow->first <= grown->second + 1)) {
            if (follow->second > grown->second)
                grown->second = follow->second;
            follow = m_ranges.erase(follow);
        }
        return true;
    }

    // Cuts [a, b] out. True when any range overlapped it.
    bool remove(T a, T b)
    {
        if (b < a)
            return false;
        auto at = m_ranges.upper_bound(a);
        if (at != m_ranges.begin() && std::prev(at)->second >= a)
            --at;
        bool overlapped = false;
        while (at != m_ranges.end() && at->first <= b) {
            overlapped = true;
            const T first = at->first;
            const T last = at->second;
            at = m_ranges.erase(at);
            if (first < a)
                m_ranges.emplace(first, a - 1);
            if (last > b) {
                m_ranges.emplace(b + 1, last);
                break;
            }
        }
        return overlapped;
    }

    bool empty() const { return m_ranges.empty(); }
    const map_type &ranges() const { return m_ranges; }
    typename map_type::const_iterator begin() const { return m_ranges.begin(); }
    typename map_type::const_iterator end() const { return m_ranges.end(); }

private:
    static constexpr T max_value() { return std::numeric_limits<T>::max(); }
    map_type m_ranges;
};

} // namespace mirn
