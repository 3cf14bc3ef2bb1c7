#pragma once
// qeljson::sorted_members: the members of an object element, held in one
// block sorted by byte-wise comparison of their names.
//
// It offers the part of std::map's interface that trees are built and read
// with (find, at, count, operator[], emplace, try_emplace, emplace_hint,
// insert, erase, iteration in name order), over one contiguous block rather
// than one heap node per member: a document is mostly small objects, and
// making, walking and freeing nodes spread over the heap cost more than
// reading the document's text.
//
// Guarantees, and where they differ from std::map:
// - Names are unique; iteration runs in ascending name order.
// - Lookups are binary searches. Adding a name that sorts after every
//   present one is an append (text this library writes comes in that order).
// - Adding or removing a member moves the members after it: it invalidates
//   iterators and references to member elements, as adding array items does.
//   What a member's element owns (a string, array, object or buffer payload)
//   stays where it is.
// - A member's name is never changed through an iterator: that would break
//   the order every lookup relies on.
#include <mirn-rpt/data/json_cells.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qeljson {

// Byte-wise name order, as std::string's but without a library call for the
// short names most members have.
inline bool name_less(std::string_view a, std::string_view b) noexcept
{
    const std::size_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = static_cast<unsigned char>(a[i]);
        const unsigned char y = static_cast<unsigned char>(b[i]);
        if (x != y)
            return x < y;
    }
    return a.size() < b.size();
}

template <typename V>
struct member {
    std::string first;
    V second;
};

template <typename V>
class sorted_members {
public:
    using key_type = std::string;
    using mapped_type = V;
    using value_type = member<V>;
    using storage = std::vector<value_type, cells::allocator<value_type>>;
    using iterator = typename storage::iterator;
    using const_iterator = typename storage::const_iterator;
    using size_type = std::size_t;

    iterator begin() noexcept { return m_items.begin(); }
    iterator end() noexcept { return m_items.end(); }
    const_iterator begin() const noexcept { return m_items.begin(); }
    const_iterator end() const noexcept { return m_items.end(); }
    const_iterator cbegin() const noexcept { return m_items.cbegin(); }
    const_iterator cend() const noexcept { return m_items.cend(); }
    auto rbegin() const noexcept { return m_items.rbegin(); }
    auto rend() const noexcept { return m_items.rend(); }

    size_type size() const noexcept { return m_items.size(); }
    bool empty() const noexcept { return m_items.empty(); }
    void clear() noexcept { m_items.clear(); }
    void reserve(size_type count) { m_items.reserve(count); }
    void swap(sorted_members &other) noexcept { m_items.swap(other.m_items); }

    // The first member whose name is not less than `name`.
    iterator lower_bound(std::string_view name) { return begin() + position(name); }
    const_iterator lower_bound(std::string_view name) const { return begin() + position(name); }

    iterator find(std::string_view name)
    {
        iterator at = lower_bound(name);
        return at != end() && at->first == name ? at : end();
    }
    const_iterator find(std::string_view name) const
    {
        const_iterator at = lower_bound(name);
        return at != end() && at->first == name ? at : end();
    }
    size_type count(std::string_view name) const { return find(name) != end() ? 1 : 0; }
    bool contains(std::string_view name) const { return find(name) != end(); }

    V &at(std::string_view name)
    {
        iterator found = find(name);
        if (found == end())
            throw std::out_of_range("sorted_members::at");
        return found->second;
    }
    const V &at(std::string_view name) const
    {
        const_iterator found = find(name);
        if (found == end())
            throw std::out_of_range("sorted_members::at");
        return found->second;
    }

    V &operator[](const std::string &name) { return try_emplace(name).first->second; }
    V &operator[](std::string &&name) { return try_emplace(std::move(name)).first->second; }
    V &operator[](const char *name) { return try_emplace(name).first->second; }

    // Adds the member unless the name is present; either way the member with
    // that name and whether it was added.
    template <typename K, typename... Args>
    std::pair<iterator, bool> try_emplace(K &&name, Args &&...args)
    {
        const std::string_view key(name);
        iterator at = lower_bound(key);
        if (at != end() && at->first == key)
            return {at, false};
        return {insert_at(at, std::forward<K>(name), std::forward<Args>(args)...), true};
    }
    template <typename K, typename M>
    std::pair<iterator, bool> emplace(K &&name, M &&value)
    {
        return try_emplace(std::forward<K>(name), std::forward<M>(value));
    }
    std::pair<iterator, bool> insert(const value_type &m) { return try_emplace(m.first, m.second); }
    std::pair<iterator, bool> insert(value_type &&m) { return try_emplace(std::move(m.first), std::move(m.second)); }
    template <typename K, typename M>
    std::pair<iterator, bool> insert_or_assign(K &&name, M &&value)
    {
        auto placed = try_emplace(std::forward<K>(name), std::forward<M>(value));
        if (!placed.second)
            placed.first->second = std::forward<M>(value);
        return placed;
    }
    // As try_emplace; a hint just before which the name belongs saves the search.
    template <typename K, typename... Args>
    iterator emplace_hint(const_iterator hint, K &&name, Args &&...args)
    {
        const std::string_view key(name);
        if ((hint == end() || name_less(key, hint->first)) && (hint == begin() || name_less(std::prev(hint)->first, key)))
            return insert_at(m_items.begin() + (hint - cbegin()), std::forward<K>(name), std::forward<Args>(args)...);
        return try_emplace(std::forward<K>(name), std::forward<Args>(args)...).first;
    }

    iterator erase(const_iterator at) { return m_items.erase(at); }
    iterator erase(const_iterator first, const_iterator last) { return m_items.erase(first, last); }
    size_type erase(std::string_view name)
    {
        const_iterator found = std::as_const(*this).find(name);
        if (found == end())
            return 0;
        m_items.erase(found);
        return 1;
    }

    // Replaces the members with those of [first, last), moved: for builders
    // that hold them sorted by name without repeats already.
    template <typename It>
    void assign_sorted(It first, It last)
    {
        m_items.assign(std::make_move_iterator(first), std::make_move_iterator(last));
    }

private:
    size_type position(std::string_view name) const
    {
        // Ascending additions ask for the end most often: one comparison.
        if (m_items.empty() || name_less(m_items.back().first, name))
            return m_items.size();
        auto at = std::lower_bound(m_items.begin(), m_items.end(), name,
                                   [](const value_type &m, std::string_view n) { return name_less(m.first, n); });
        return static_cast<size_type>(at - m_items.begin());
    }

    template <typename K, typename... Args>
    iterator insert_at(const_iterator at, K &&name, Args &&...args)
    {
        if (at == m_items.end()) {
            m_items.push_back(value_type{std::string(std::forward<K>(name)), V(std::forward<Args>(args)...)});
            return std::prev(m_items.end());
        }
        return m_items.insert(at, value_type{std::string(std::forward<K>(name)), V(std::forward<Args>(args)...)});
    }

    storage m_items;
};

} // namespace qeljson
