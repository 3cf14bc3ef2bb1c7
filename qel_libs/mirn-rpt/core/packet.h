#pragma once
// mirn_packet<T>: the value encoding of every message of the remote-access
// half, on a netbuf or a std::string packet.
//
// A packet is a stack: push appends a value's bytes at the end, pop reads and
// removes them from the end, so a reader pops fields in the reverse order of
// the writer's pushes. Every value carries its length at its end. The bytes
// are a wire format shared by separately built programs and must not change.
//
// Failures: a malformed or short packet throws mirn::exception with
// packet_parse_e or packet_number_too_big_e. After a failed pop the packet is
// unusable (a netbuf packet has lost the bytes read so far) and is discarded.
// Nested netbufs are pushed by sharing and popped as sharing range copies.
#include <cstdint>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <mirn-rpt/core/netbuf.h>

namespace mirn {

extern const char *packet_parse_e;          // "error parsing packet"
extern const char *packet_number_too_big_e; // "number too big to be stored in native variable"

// Integer codecs behind every integer width (see packet.cpp). `limit` is the
// largest number of value bytes the target type accepts.
void packet_push_unsigned(netbuf &p, uint64_t value);
void packet_push_unsigned(std::string &p, uint64_t value);
void packet_push_signed(netbuf &p, int64_t value);
void packet_push_signed(std::string &p, int64_t value);
uint64_t packet_pop_unsigned(netbuf &p, int limit);
uint64_t packet_pop_unsigned(std::string &p, int limit);
int64_t packet_pop_signed(netbuf &p, int limit);
int64_t packet_pop_signed(std::string &p, int limit);
void packet_push_bool(netbuf &p, bool value);
void packet_push_bool(std::string &p, bool value);
bool packet_pop_bool(netbuf &p);
bool packet_pop_bool(std::string &p);
void packet_push_bytes(netbuf &p, const char *data, size_t length);
void packet_push_bytes(std::string &p, const char *data, size_t length);
// Removes the last `length` bytes of the packet into `out` (length checked).
void packet_pop_bytes(netbuf &p, size_t length, std::string &out);
void packet_pop_bytes(std::string &p, size_t length, std::string &out);
size_t packet_size(const netbuf &p);
size_t packet_size(const std::string &p);
[[noreturn]] void packet_throw_parse();

// Variable-length integers: 7 bits a byte, least significant group first,
// bit 7 set on every byte but the last.
void vint_push(netbuf &buffer, unsigned long long value, bool at_end);
// Reads one at the front without removing it; false (buffer unchanged) while
// it is incomplete; throws mirn::exception "vint_read_front" past 10 bytes.
bool vint_read_front(const netbuf &buffer, unsigned long long &value, int &count);
bool vint_pop_front(netbuf &buffer, unsigned long long &value);

// 4-byte big-endian length prefix framing.
netbuf packetize(const netbuf &packet);
// Takes one complete framed packet from the front of `input`; false and no
// change while the frame is incomplete.
bool depacketize(netbuf *input, netbuf &packet);

} // namespace mirn

template <class T>
struct mirn_packet;

template <class P, class It>
struct mirn_packet_iterator {
    static void push(P &p, It first, It last)
    {
        unsigned int count = 0;
        for (; first != last; ++first, ++count)
            mirn_packet<typename std::iterator_traits<It>::value_type>::push(p, *first);
        mirn::packet_push_unsigned(p, count);
    }
};

template <>
struct mirn_packet<bool> {
    template <class P>
    static void push(P &p, const bool &v) { mirn::packet_push_bool(p, v); }
    template <class P>
    static void pop(P &p, bool &v) { v = mirn::packet_pop_bool(p); }
};

namespace mirn::detail {
template <class T>
struct packet_unsigned {
    template <class P>
    static void push(P &p, const T &v) { packet_push_unsigned(p, uint64_t(v)); }
    template <class P>
    static void pop(P &p, T &v) { v = T(packet_pop_unsigned(p, int(sizeof(T)))); }
};
template <class T>
struct packet_signed {
    template <class P>
    static void push(P &p, const T &v) { packet_push_signed(p, int64_t(v)); }
    template <class P>
    static void pop(P &p, T &v) { v = T(packet_pop_signed(p, int(sizeof(T)))); }
};
} // namespace mirn::detail

template <> struct mirn_packet<unsigned short> : mirn::detail::packet_unsigned<unsigned short> {};
template <> struct mirn_packet<unsigned int> : mirn::detail::packet_unsigned<unsigned int> {};
template <> struct mirn_packet<unsigned long> : mirn::detail::packet_unsigned<unsigned long> {};
template <> struct mirn_packet<unsigned long long> : mirn::detail::packet_unsigned<unsigned long long> {};
template <> struct mirn_packet<int> : mirn::detail::packet_signed<int> {};
template <> struct mirn_packet<long> : mirn::detail::packet_signed<long> {};
template <> struct mirn_packet<long long> : mirn::detail::packet_signed<long long> {};

template <>
struct mirn_packet<std::string> {
    template <class P>
    static void push(P &p, const std::string &v)
    {
        mirn::packet_push_bytes(p, v.data(), v.size());
        mirn::packet_push_unsigned(p, v.size());
    }
    template <class P>
    static void pop(P &p, std::string &v)
    {
        uint64_t length = mirn::packet_pop_unsigned(p, int(sizeof(unsigned long)));
        if (length > mirn::packet_size(p))
            mirn::packet_throw_parse();
        mirn::packet_pop_bytes(p, size_t(length), v);
    }
};

template <>
struct mirn_packet<const char *> {
    template <class P>
    static void push(P &p, const char *const &v)
    {
        size_t length = std::char_traits<char>::length(v);
        mirn::packet_push_bytes(p, v, length);
        mirn::packet_push_signed(p, int64_t(length));
    }
};

template <>
struct mirn_packet<mirn::netbuf> {
    static void push(mirn::netbuf &p, const mirn::netbuf &v)
    {
        p.append(v);
        mirn::packet_push_signed(p, v.size());
    }
    static void push(std::string &p, const mirn::netbuf &v)
    {
        p += v.to_string();
        mirn::packet_push_signed(p, v.size());
    }
    static void pop(mirn::netbuf &p, mirn::netbuf &v);
    static void pop(std::string &p, mirn::netbuf &v);
};

namespace mirn::detail {
// Reserves no more elements than the packet has bytes: each takes at least one.
template <class P, class C>
void packet_reserve(P &p, C &c, uint64_t count)
{
    if constexpr (requires { c.reserve(size_t(0)); })
        c.reserve(size_t(count < packet_size(p) ? count : packet_size(p)));
}
} // namespace mirn::detail

template <class E>
struct mirn_packet<std::vector<E>> {
    template <class P>
    static void push(P &p, const std::vector<E> &v)
    {
        mirn_packet_iterator<P, typename std::vector<E>::const_reverse_iterator>::push(p, v.rbegin(), v.rend());
    }
    template <class P>
    static void pop(P &p, std::vector<E> &v)
    {
        uint64_t count = mirn::packet_pop_unsigned(p, int(sizeof(unsigned long)));
        v.clear();
        mirn::detail::packet_reserve(p, v, count);
        for (uint64_t i = 0; i < count; ++i) {
            E e{};
            mirn_packet<E>::pop(p, e);
            v.push_back(std::move(e));
        }
    }
};

template <class E>
struct mirn_packet<std::set<E>> {
    template <class P>
    static void push(P &p, const std::set<E> &v)
    {
        mirn_packet_iterator<P, typename std::set<E>::const_reverse_iterator>::push(p, v.rbegin(), v.rend());
    }
    template <class P>
    static void pop(P &p, std::set<E> &v)
    {
        uint64_t count = mirn::packet_pop_unsigned(p, int(sizeof(unsigned long)));
        v.clear();
        for (uint64_t i = 0; i < count; ++i) {
            E e{};
            mirn_packet<E>::pop(p, e);
            v.insert(std::move(e));
        }
    }
};

template <class K, class V>
struct mirn_packet<std::map<K, V>> {
    template <class P>
    static void push(P &p, const std::map<K, V> &m)
    {
        unsigned int count = 0;
        for (const auto &entry : m) {
            mirn_packet<K>::push(p, entry.first);
            mirn_packet<V>::push(p, entry.second);
            ++count;
        }
        mirn::packet_push_unsigned(p, count);
    }
    template <class P>
    static void pop(P &p, std::map<K, V> &m)
    {
        uint64_t count = mirn::packet_pop_unsigned(p, int(sizeof(unsigned long)));
        m.clear();
        for (uint64_t i = 0; i < count; ++i) {
            V value{};
            K key{};
            mirn_packet<V>::pop(p, value);
            mirn_packet<K>::pop(p, key);
            m.emplace(std::move(key), std::move(value));
        }
    }
};

// mirn_packet_iterator pushes pairs of a map through their parts.
template <class K, class V>
struct mirn_packet<std::pair<const K, V>> {
    template <class P>
    static void push(P &p, const std::pair<const K, V> &e)
    {
        mirn_packet<K>::push(p, e.first);
        mirn_packet<V>::push(p, e.second);
    }
};
