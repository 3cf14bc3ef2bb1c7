#include "netbuf_storage.h"
#include "exception.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace netbuf_imp {

bool netbuf_memchecker = false;

namespace {

constexpr int32_t max_views = 128;
constexpr int32_t max_size = INT32_MAX;

struct size_class {
    int32_t size;
    uint64_t per_block;
    uint64_t blocks;
};

const size_class g_classes[] = {
    {128, 1000, 256}, {512, 500, 256}, {2048, 500, 64}, {8192, 150, 64}, {65536, 50, 32}, {0, 0, 0},
};
constexpr int g_class_count = 5;

bool g_initialised = false;
mirn::simple_item_cache<cache_mem> *g_caches[g_class_count] = {};

state *st(void *s) { return static_cast<state *>(s); }

// A buffer is at most 2147483647 bytes; an addition that would pass it is
// refused before anything changes, rather than wrapping the 32-bit size.
void check_growth(const state *s, int64_t added)
{
    if (int64_t(s->size) + added > max_size)
        throw mirn::exception::function("netbuf size above 2147483647 bytes");
}

char *heap_array(int32_t n)
{
    char *p = new char[size_t(n)];
    if (netbuf_memchecker)
        std::memset(p, 0, size_t(n));
    return p;
}

void drop_all(state *s)
{
    for (const view &v : s->views)
        v.dec();
    s->views.clear();
    s->size = 0;
}

// Copies `count` views starting at `first` into one new chunk and replaces
// them by a single view of it.
void merge_views(state *s, size_t first, size_t count, int32_t total)
{
    nchunk *c = make_chunk(total);
    char *out = c->data;
    for (size_t i = first; i < first + count; ++i) {
        const view &v = s->views[i];
        std::memcpy(out, v.begin(), size_t(v.length));
        out += v.length;
        v.dec();
    }
    auto begin = s->views.begin() + std::ptrdiff_t(first);
    s->views.erase(begin, begin + std::ptrdiff_t(count));
    s->views.insert(s->views.begin() + std::ptrdiff_t(first), view{c, 0, total});
}

void compact(state *s)
{
    if (s->views.size() > size_t(max_views))
        merge_views(s, 0, s->views.size(), s->size);
}

void add_view(state *s, const view &v, bool back)
{
    if (back)
        s->views.push_back(v);
    else
        s->views.push_front(v);
}

} // namespace

nchunk::~nchunk()
{
    if (cache)
        cache->push(reinterpret_cast<cache_mem *>(data));
    else
        delete[] data;
}

cchunk::~cchunk()
{
    if (release)
        release(release_arg);
}

void view::dec() const
{
    if (c->references.fetch_sub(1) == 1)
        delete c;
}

mirn::simple_item_cache<cache_mem> *size_class_cache(int index)
{
    return index >= 0 && index < g_class_count ? g_caches[index] : nullptr;
}

nchunk *make_chunk(int32_t n, int32_t bound)
{
    auto *c = new nchunk;
    int32_t chosen = n;
    if (g_caches[0]) {
        for (int i = 0; i < g_class_count; ++i) {
            if (g_classes[i].size < n)
                continue;
            if (bound == 0 || g_classes[i].size < bound) {
                chosen = g_classes[i].size;
                c->cache = g_caches[i];
            }
            break;
        }
    }
    if (c->cache) {
        c->data = reinterpret_cast<char *>(c->cache->pop());
        if (!c->data)
            c->cache = nullptr;
    }
    if (!c->data) {
        try {
            c->data = heap_array(chosen);
        } catch (...) {
            delete c;
            throw;
        }
    }
    c->capacity = chosen;
    return c;
}

void imp_init(bool, bool caches)
{
    if (g_initialised)
        return;
    g_initialised = true;
    if (!caches)
        return;
    for (int i = 0; i < g_class_count; ++i)
        g_caches[i] = new mirn::simple_item_cache<cache_mem>(uint64_t(g_classes[i].size), g_classes[i].per_block,
                                                              g_classes[i].blocks);
}

void imp_init_default() { imp_init(false, true); }
void imp_init_flag(bool flag) { imp_init(flag, true); }

void imp_destroy(void *s)
{
    drop_all(st(s));
    delete st(s);
}

void *imp_create() { return new state; }

void *imp_copy_range(void *src, int32_t offset, int32_t length)
{
    const state *s = st(src);
    auto *out = new state;
    if (length <= 0 || s->size == 0 || offset >= s->size)
        return out;
    if (offset == 0 && length == max_size) {
        out->views = s->views;
        for (const view &v : out->views)
            v.inc();
        out->size = s->size;
    } else {
        int32_t skip = offset;
        int32_t left = length;
        for (const view &v : s->views) {
            if (left == 0)
                break;
            if (skip >= v.length) {
                skip -= v.length;
                continue;
            }
            view part{v.c, v.offset + skip, std::min(v.length - skip, left)};
            skip = 0;
            part.inc();
            out->views.push_back(part);
            out->size += part.length;
            left -= part.length;
        }
    }
    compact(out);
    return out;
}

int32_t imp_size(void *s) { return st(s)->size; }

void imp_append_shared(void *s, void *other_state, bool back)
{
    state *self = st(s);
    const state *other = st(other_state);
    check_growth(self, other->size);
    if (back) {
        for (const view &v : other->views) {
            v.inc();
            self->views.push_back(v);
        }
    } else {
        for (auto it = other->views.rbegin(); it != other->views.rend(); ++it) {
            it->inc();
            self->views.push_front(*it);
        }
    }
    self->size += other->size;
    compact(self);
}

void imp_adopt_array(void *s, char *array, int32_t length, bool back)
{
    if (length <= 0) {
        delete[] array;
        return;
    }
    check_growth(st(s), length);
    auto *c = new nchunk;
    c->data = array;
    c->capacity = length;
    add_view(st(s), view{c, 0, length}, back);
    st(s)->size += length;
    compact(st(s));
}

char *imp_allocate(void *s, int32_t n, bool back)
{
    state *self = st(s);
    if (n <= 0)
        return nullptr;
    check_growth(self, n);
    compact(self);
    if (!self->views.empty()) {
        if (back) {
            view &last = self->views.back();
            if (last.c->capacity - last.offset - last.length >= n && last.c->writable()) {
                char *p = last.begin() + last.length;
                last.length += n;
                self->size += n;
                return p;
            }
        } else {
            view &first = self->views.front();
            if (first.offset >= n && first.c->writable()) {
                first.offset -= n;
                first.length += n;
                self->size += n;
                return first.begin();
            }
        }
    }
    int64_t grown = int64_t(self->size) + n;
    int64_t wanted = std::min<int64_t>(128 * int64_t(self->views.size()) + grown / 4 + 128, 1048576);
    nchunk *c = make_chunk(int32_t(std::max<int64_t>(n, wanted)));
    self->size += n;
    if (back) {
        self->views.push_back(view{c, 0, n});
        return c->data;
    }
    self->views.push_front(view{c, c->capacity - n, n});
    return c->data + c->capacity - n;
}

void imp_wish_allocate(void *s, int32_t n, bool back, char **out, int32_t *out_length)
{
    state *self = st(s);
    *out = nullptr;
    *out_length = 0;
    if (n < 1)
        return;
    compact(self);
    if (!self->views.empty()) {
        if (back) {
            view &last = self->views.back();
            int32_t room = last.c->capacity - last.offset - last.length;
            if (room > 0 && last.c->writable()) {
                check_growth(self, room);
                *out = last.begin() + last.length;
                *out_length = room;
                last.length += room;
                self->size += room;
                return;
            }
        } else {
            view &first = self->views.front();
            if (first.offset > 0 && first.c->writable()) {
                int32_t room = first.offset;
                check_growth(self, room);
                *out = first.c->data;
                *out_length = room;
                first.offset = 0;
                first.length += room;
                self->size += room;
                return;
            }
        }
    }
    check_growth(self, n);
    nchunk *c = make_chunk(n);
    add_view(self, view{c, 0, n}, back);
    self->size += n;
    *out = c->data;
    *out_length = n;
}

void imp_front(void *s, const char **out, int32_t *out_length, int32_t m)
{
    state *self = st(s);
    if (self->size == 0) {
        *out = nullptr;
        *out_length = 0;
        return;
    }
    if (self->views.size() > 1) {
        if (m >= self->size) {
            merge_views(self, 0, self->views.size(), self->size);
        } else {
            int32_t half = m / 2;
            if (self->views.front().length <= half) {
                int64_t total = 0;
                size_t count = 0;
                while (count < self->views.size() && self->views[count].length <= half) {
                    total += self->views[count].length;
                    ++count;
                    if (total >= m)
                        break;
                }
                // A run of one view is already contiguous.
                if (count > 1)
                    merge_views(self, 0, count, int32_t(total));
            }
        }
    }
    *out = self->views.front().begin();
    *out_length = self->views.front().length;
}

void imp_erase(void *s, int32_t n, bool back)
{
    state *self = st(s);
    if (n <= 0)
        return;
    if (n >= self->size) {
        drop_all(self);
        return;
    }
    self->size -= n;
    while (n > 0) {
        view &v = back ? self->views.back() : self->views.front();
        if (v.length <= n) {
            n -= v.length;
            v.dec();
            if (back)
                self->views.pop_back();
            else
                self->views.pop_front();
            continue;
        }
        if (!back)
            v.offset += n;
        v.length -= n;
        n = 0;
    }
}

void imp_copy_out(void *s, char *destination, int32_t n, bool take, bool back)
{
    state *self = st(s);
    if (n <= 0 || self->size == 0)
        return;
    int32_t len = std::min(n, self->size);
    if (take)
        self->size -= len;
    int32_t left = len;
    if (!back) {
        char *out = destination;
        size_t i = 0;
        while (left > 0) {
            view &v = self->views[i];
            int32_t part = std::min(v.length, left);
            std::memcpy(out, v.begin(), size_t(part));
            out += part;
            left -= part;
            if (!take) {
                ++i;
            } else if (part == v.length) {
                v.dec();
                self->views.pop_front();
            } else {
                v.offset += part;
                v.length -= part;
            }
        }
    } else {
        char *end = destination + len;
        size_t i = self->views.size();
        while (left > 0) {
            view &v = self->views[i - 1];
            int32_t part = std::min(v.length, left);
            end -= part;
            std::memcpy(end, v.begin() + v.length - part, size_t(part));
            left -= part;
            if (!take) {
                --i;
            } else if (part == v.length) {
                v.dec();
                self->views.pop_back();
                --i;
            } else {
                v.length -= part;
            }
        }
    }
}

int imp_zero() { return 0; }

void imp_free_block(void *p) { std::free(p); }

void imp_iterator_destroy(void *it) { delete static_cast<iterator *>(it); }

void *imp_iterator_create(void *s) { return new iterator{st(s), 0}; }

void *imp_iterator_copy(void *it) { return new iterator(*static_cast<iterator *>(it)); }

bool imp_iterator_valid(void *it)
{
    auto *i = static_cast<iterator *>(it);
    return i->pos < i->s->views.size();
}

void imp_iterator_get(void *it, const char **out, int32_t *out_length)
{
    auto *i = static_cast<iterator *>(it);
    const view &v = i->s->views[i->pos];
    *out = v.begin();
    *out_length = v.length;
}

void imp_iterator_next(void *it) { ++static_cast<iterator *>(it)->pos; }

char *imp_new_array(int32_t length) { return length <= 0 ? nullptr : heap_array(length); }

void imp_append_raw(void *s, char *p, int32_t n, bool back, bool writable, void (*release)(void *),
                    void *release_arg, bool do_compact)
{
    state *self = st(s);
    if (n <= 0) {
        if (release)
            release(release_arg);
        return;
    }
    try {
        check_growth(self, n);
    } catch (...) {
        // The caller handed the memory over; it is released even when refused.
        if (release)
            release(release_arg);
        throw;
    }
    if (!self->views.empty()) {
        view &neighbour = back ? self->views.back() : self->views.front();
        if (neighbour.c->capacity / neighbour.length >= 2) {
            nchunk *c = make_chunk(neighbour.length, neighbour.length > INT32_MAX / 2 ? 0 : 2 * neighbour.length);
            std::memcpy(c->data, neighbour.begin(), size_t(neighbour.length));
            neighbour.dec();
            neighbour.c = c;
            neighbour.offset = 0;
        }
    }
    auto *c = new cchunk;
    c->data = p;
    c->capacity = n;
    c->writable_flag = writable;
    c->release = release;
    c->release_arg = release_arg;
    add_view(self, view{c, 0, n}, back);
    self->size += n;
    if (do_compact)
        compact(self);
}

void imp_append_raw_compacting(void *s, char *p, int32_t n, bool back, bool writable, void (*release)(void *),
                               void *release_arg)
{
    imp_append_raw(s, p, n, back, writable, release, release_arg, true);
}

int32_t imp_find(void *s, char c, int32_t m)
{
    const state *self = st(s);
    if (self->size == 0 || m <= 0)
        return -1;
    int32_t index = 0;
    for (const view &v : self->views) {
        int32_t span = std::min(v.length, m - index);
        if (span <= 0)
            break;
        if (const void *hit = std::memchr(v.begin(), static_cast<unsigned char>(c), size_t(span)))
            return index + int32_t(static_cast<const char *>(hit) - v.begin());
        index += span;
    }
    return -1;
}

int imp_compare(void *s, const char *bytes, int32_t n)
{
    const state *self = st(s);
    int32_t left = std::max(n, 0);
    size_t i = 0;
    int32_t in_view = 0;
    while (true) {
        bool buffer_done = i >= self->views.size();
        if (buffer_done || left == 0) {
            if (buffer_done && left == 0)
                return 0;
            return buffer_done ? -1 : 1;
        }
        const view &v = self->views[i];
        int32_t part = std::min(v.length - in_view, left);
        int r = std::memcmp(v.begin() + in_view, bytes, size_t(part));
        if (r != 0)
            return r;
        bytes += part;
        left -= part;
        in_view += part;
        if (in_view == v.length) {
            ++i;
            in_view = 0;
        }
    }
}

void imp_move(void *s, void *other_state, bool back)
{
    state *self = st(s);
    state *other = st(other_state);
    if (other->size == 0)
        return;
    check_growth(self, other->size);
    if (self->views.empty()) {
        self->views.swap(other->views);
    } else if (back) {
        self->views.insert(self->views.end(), other->views.begin(), other->views.end());
        other->views.clear();
    } else {
        self->views.insert(self->views.begin(), other->views.begin(), other->views.end());
        other->views.clear();
    }
    self->size += other->size;
    other->size = 0;
    compact(self);
}

} // namespace netbuf_imp
