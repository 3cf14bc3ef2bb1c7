#include "netbuf.h"

#include <cstdlib>
#include <cstring>

#include "exception.h"
#include "init_hooks.h"
#include "netbuf_storage.h"

namespace mirn {

using namespace netbuf_imp;

void *netbuf_impl[29] = {
    reinterpret_cast<void *>(&imp_init_default),
    reinterpret_cast<void *>(&imp_destroy),
    reinterpret_cast<void *>(&imp_create),
    reinterpret_cast<void *>(&imp_copy_range),
    reinterpret_cast<void *>(&imp_size),
    reinterpret_cast<void *>(&imp_append_shared),
    reinterpret_cast<void *>(&imp_adopt_array),
    reinterpret_cast<void *>(&imp_allocate),
    reinterpret_cast<void *>(&imp_wish_allocate),
    reinterpret_cast<void *>(&imp_front),
    reinterpret_cast<void *>(&imp_erase),
    reinterpret_cast<void *>(&imp_copy_out),
    reinterpret_cast<void *>(&imp_zero),
    reinterpret_cast<void *>(&imp_free_block),
    reinterpret_cast<void *>(&imp_iterator_destroy),
    reinterpret_cast<void *>(&imp_iterator_create),
    reinterpret_cast<void *>(&imp_iterator_copy),
    reinterpret_cast<void *>(&imp_iterator_valid),
    reinterpret_cast<void *>(&imp_iterator_get),
    reinterpret_cast<void *>(&imp_iterator_next),
    reinterpret_cast<void *>(&imp_new_array),
    reinterpret_cast<void *>(&imp_zero),
    reinterpret_cast<void *>(&imp_append_raw_compacting),
    reinterpret_cast<void *>(&imp_find),
    reinterpret_cast<void *>(&imp_compare),
    reinterpret_cast<void *>(&imp_append_raw),
    reinterpret_cast<void *>(&imp_move),
    reinterpret_cast<void *>(&imp_init_flag),
    reinterpret_cast<void *>(&imp_init),
};

namespace {

// The installed copy. Until something installs a table (programs do it in
// their start-up object) buffers use this library's own implementation, so
// that code running before start-up, and unit tests, still work.
void *g_installed[29];
bool g_installed_set = false;

template <class F>
F entry(int index)
{
    void *p = g_installed_set ? g_installed[index] : netbuf_impl[index];
    return reinterpret_cast<F>(p);
}

using destroy_f = void (*)(void *);
using create_f = void *(*)();
using copy_range_f = void *(*)(void *, int32_t, int32_t);
using size_f = int32_t (*)(void *);
using shared_f = void (*)(void *, void *, bool);
using allocate_f = char *(*)(void *, int32_t, bool);
using wish_f = void (*)(void *, int32_t, bool, char **, int32_t *);
using front_f = void (*)(void *, const char **, int32_t *, int32_t);
using erase_f = void (*)(void *, int32_t, bool);
using copy_out_f = void (*)(void *, char *, int32_t, bool, bool);
using it_destroy_f = void (*)(void *);
using it_create_f = void *(*)(void *);
using it_valid_f = bool (*)(void *);
using it_get_f = void (*)(void *, const char **, int32_t *);
using it_next_f = void (*)(void *);
using find_f = int32_t (*)(void *, char, int32_t);
using compare_f = int (*)(void *, const char *, int32_t);
using raw_f = void (*)(void *, char *, int32_t, bool, bool, void (*)(void *), void *, bool);
using init_f = void (*)(bool, bool);

void same_state_abort(const void *a, const void *b)
{
    // Appending a buffer into itself is a programming error that would
    // otherwise loop or corrupt the state.
    if (a == b)
        std::abort();
}

void check_string(const std::string &text)
{
    if (text.size() > 2147483647u)
        throw mirn::exception::function("netbuf size above 2147483647 bytes");
}

void delete_string(void *p) { delete static_cast<std::string *>(p); }

} // namespace

netbuf::iterator::iterator(const netbuf &buffer) : m_it(entry<it_create_f>(15)(buffer.m_state)) {}
netbuf::iterator::~iterator() { entry<it_destroy_f>(14)(m_it); }
bool netbuf::iterator::valid() const { return entry<it_valid_f>(17)(m_it); }
void netbuf::iterator::get(const char *&data, int &length) const { entry<it_get_f>(18)(m_it, &data, &length); }
void netbuf::iterator::next() { entry<it_next_f>(19)(m_it); }

netbuf::netbuf() : m_state(entry<create_f>(2)()) {}

netbuf::netbuf(const netbuf &other, int offset, int length)
    : m_state(entry<copy_range_f>(3)(other.m_state, offset, length))
{
}

netbuf::netbuf(void *state, bool add_reference)
    : m_state(add_reference ? entry<copy_range_f>(3)(state, 0, 2147483647) : state)
{
}

netbuf::~netbuf()
{
    if (m_state)
        entry<destroy_f>(1)(m_state);
}

netbuf &netbuf::operator=(const netbuf &other)
{
    if (m_state != other.m_state)
        assign_from_ptr(other.m_state);
    return *this;
}

netbuf &netbuf::operator=(netbuf &&other) noexcept
{
    if (this != &other) {
        if (m_state)
            entry<destroy_f>(1)(m_state);
        m_state = other.m_state;
        other.m_state = nullptr;
    }
    return *this;
}

void netbuf::assign_from_ptr(void *state)
{
    if (state == m_state)
        return;
    void *copy = entry<copy_range_f>(3)(state, 0, 2147483647);
    if (m_state)
        entry<destroy_f>(1)(m_state);
    m_state = copy;
}

netbuf netbuf::from_string(const std::string &text)
{
    netbuf b;
    b.append(text);
    return b;
}

netbuf netbuf::from_string(const char *text)
{
    netbuf b;
    b.append(text, int(std::strlen(text)));
    return b;
}

netbuf netbuf::from_buffer(const char *data, int length)
{
    netbuf b;
    b.append(data, length);
    return b;
}

bool netbuf::install(void **table)
{
    if (g_installed_set && g_installed[0])
        return false;
    for (int i = 0; i < 29; ++i)
        g_installed[i] = i == 22 ? nullptr : table[i];
    g_installed_set = true;
    return true;
}

void netbuf::init(const init_args &args) { entry<init_f>(28)(args.unused, args.caches); }

void netbuf::append(const netbuf &other)
{
    same_state_abort(m_state, other.m_state);
    entry<shared_f>(5)(m_state, other.m_state, true);
}

void netbuf::prepend(const netbuf &other)
{
    same_state_abort(m_state, other.m_state);
    entry<shared_f>(5)(m_state, other.m_state, false);
}

void netbuf::append_move(netbuf &other)
{
    same_state_abort(m_state, other.m_state);
    entry<shared_f>(26)(m_state, other.m_state, true);
}

void netbuf::prepend_move(netbuf &other)
{
    same_state_abort(m_state, other.m_state);
    entry<shared_f>(26)(m_state, other.m_state, false);
}

void netbuf::append(char c) { *entry<allocate_f>(7)(m_state, 1, true) = c; }

void netbuf::append(const char *data, int length)
{
    if (length < 1)
        return;
    std::memcpy(entry<allocate_f>(7)(m_state, length, true), data, size_t(length));
}

void netbuf::prepend(const char *data, int length)
{
    if (length < 1)
        return;
    std::memcpy(entry<allocate_f>(7)(m_state, length, false), data, size_t(length));
}

void netbuf::append(const std::string &text)
{
    check_string(text);
    append(text.data(), int(text.size()));
}

void netbuf::prepend(const std::string &text)
{
    check_string(text);
    prepend(text.data(), int(text.size()));
}

void netbuf::append_move(std::string &text, bool small_copy)
{
    if (small_copy && text.size() <= 4095) {
        append(text);
        text.clear();
        return;
    }
    check_string(text);
    auto *held = new std::string(std::move(text));
    text.clear();
    append_raw(held->data(), int(held->size()), false, &delete_string, held, small_copy);
}

char *netbuf::allocate_back(int count) { return entry<allocate_f>(7)(m_state, count, true); }
char *netbuf::allocate_front(int count) { return entry<allocate_f>(7)(m_state, count, false); }

void netbuf::wish_allocate_back(int wanted, char *&data, int &length)
{
    entry<wish_f>(8)(m_state, wanted, true, &data, &length);
}

void netbuf::append_raw(char *data, int length, bool writable, void (*release)(void *), void *release_arg,
                        bool compact)
{
    entry<raw_f>(25)(m_state, data, length, true, writable, release, release_arg, compact);
}

void netbuf::append_raw_static(const char *data, int length, bool compact)
{
    append_raw(const_cast<char *>(data), length, false, nullptr, nullptr, compact);
}

int netbuf::size() const { return entry<size_f>(4)(m_state); }
void netbuf::clear() { entry<erase_f>(10)(m_state, size(), false); }
void netbuf::erase_front(int count) { entry<erase_f>(10)(m_state, count, false); }
void netbuf::erase_back(int count) { entry<erase_f>(10)(m_state, count, true); }

void netbuf::copy_front(char *destination, int count) const
{
    entry<copy_out_f>(11)(m_state, destination, count, false, false);
}

void netbuf::take_front(char *destination, int count)
{
    entry<copy_out_f>(11)(m_state, destination, count, true, false);
}

void netbuf::take_back(char *destination, int count)
{
    entry<copy_out_f>(11)(m_state, destination, count, true, true);
}

void netbuf::front(const char *&data, int &length, int maximum) const
{
    entry<front_f>(9)(m_state, &data, &length, maximum);
}

std::string netbuf::to_string() const
{
    const char *data;
    int length;
    whole(data, length);
    return length > 0 ? std::string(data, size_t(length)) : std::string();
}

void netbuf::append_from_back(std::string &text, int count) const
{
    if (count <= 0)
        return;
    int total = size();
    int take = count < total ? count : total;
    text.reserve(text.size() + size_t(take));
    int skip = total - take;
    for (iterator it(*this); it.valid(); it.next()) {
        const char *data;
        int length;
        it.get(data, length);
        if (skip >= length) {
            skip -= length;
            continue;
        }
        text.append(data + skip, size_t(length - skip));
        skip = 0;
    }
}

int netbuf::find(char c, int maximum) const { return entry<find_f>(23)(m_state, c, maximum); }

int netbuf::compare(const char *data, int count) const { return entry<compare_f>(24)(m_state, data, count); }

} // namespace mirn

namespace mirn {

// The start-up's view of the buffer module (declared in init_hooks.h).
const void *netbuf_own_impl() { return netbuf_impl; }

void netbuf_install_own()
{
    // Only when this copy's table won (no host table came first) does it
    // set up the chunk caches.
    if (netbuf::install(netbuf_impl))
        netbuf::init({false, true});
}

bool netbuf::write(uint64_t offset, const char *data, int length)
{
    const int total = size();
    if (length <= 0 || offset >= static_cast<uint64_t>(total))
        return false;
    const int start = static_cast<int>(offset);
    const int fit = length < total - start ? length : total - start;
    // Rebuilt from shared ranges around a fresh middle, so bytes that another
    // buffer sees never change.
    netbuf rebuilt(*this, 0, start);
    rebuilt.append(data, fit);
    if (start + fit < total)
        rebuilt.append(netbuf(*this, start + fit, total - start - fit));
    swap(rebuilt);
    return fit == length;
}

} // namespace mirn
