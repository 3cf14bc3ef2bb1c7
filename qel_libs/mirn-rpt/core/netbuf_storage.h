#pragma once
// The storage behind a netbuf handle: buffer states made of views into
// reference-counted chunks, and the size-class caches that supply chunk memory.
//
// Guarantees:
// - A chunk is written in place only while exactly one view refers to it (and,
//   for caller memory, when the caller declared it writable), so bytes that any
//   other view can see never change.
// - Reference counts change only by atomic add with a full barrier; the thread
//   that drops the last reference destroys the chunk (gives its slot back,
//   frees its array or calls the caller's release function).
// - A state holds at most 129 views after any operation that adds views;
//   beyond 128 its content is merged into one chunk.
// - Sizes are 32-bit signed; an operation that would take a buffer past
//   2147483647 bytes throws before it changes anything.
// - A state and its iterators belong to one thread at a time; only chunks are
//   shared.
// Callers use the netbuf handle (netbuf.h); this header is for the table
// entries and for tests that look at chunk layout.
#include <atomic>
#include <cstdint>

#include <mirn-rpt/core/simple_item_cache.h>
#include <mirn-rpt/core/view_list.h>

namespace netbuf_imp {

struct cache_mem {
    virtual ~cache_mem() = default;
};

struct chunk {
    std::atomic<int32_t> references{1};
    char *data = nullptr;
    int32_t capacity = 0;

    virtual ~chunk() = default;
    virtual bool writable() const = 0;
};

// Memory owned by the buffer implementation: a cache slot or a heap array.
struct nchunk : chunk {
    mirn::simple_item_cache<cache_mem> *cache = nullptr;

    ~nchunk() override;
    bool writable() const override { return references.load() < 2; }
};

// Memory that belongs to the caller of append_raw.
struct cchunk : chunk {
    bool writable_flag = false;
    void (*release)(void *) = nullptr;
    void *release_arg = nullptr;

    ~cchunk() override;
    bool writable() const override { return writable_flag && references.load() < 2; }
};

struct view {
    chunk *c = nullptr;
    int32_t offset = 0;
    int32_t length = 0;

    char *begin() const { return c->data + offset; }
    void inc() const { c->references.fetch_add(1); }
    void dec() const;
};

struct state {
    // Four views inline: most buffers never hold more.
    view_list<view, 4> views;
    int32_t size = 0;
};

struct iterator {
    const state *s = nullptr;
    size_t pos = 0;
};

// Exported for checks and tests: zero-fill heap chunk memory when set.
extern bool netbuf_memchecker;

// A new chunk of at least `n` bytes (see the size classes in the .cpp);
// `bound` 0 means no bound, otherwise a class is used only when smaller.
nchunk *make_chunk(int32_t n, int32_t bound = 0);

// The cache of class `index` (0 to 4), or null when caches are off.
mirn::simple_item_cache<cache_mem> *size_class_cache(int index);

// The table entries, in table order; states are passed as void*.
void imp_init_default();
void imp_destroy(void *s);
void *imp_create();
void *imp_copy_range(void *s, int32_t offset, int32_t length);
int32_t imp_size(void *s);
void imp_append_shared(void *s, void *other, bool back);
void imp_adopt_array(void *s, char *array, int32_t length, bool back);
char *imp_allocate(void *s, int32_t count, bool back);
void imp_wish_allocate(void *s, int32_t count, bool back, char **out, int32_t *out_length);
void imp_front(void *s, const char **out, int32_t *out_length, int32_t maximum);
void imp_erase(void *s, int32_t count, bool back);
void imp_copy_out(void *s, char *destination, int32_t count, bool take, bool back);
int imp_zero();
void imp_free_block(void *p);
void imp_iterator_destroy(void *it);
void *imp_iterator_create(void *s);
void *imp_iterator_copy(void *it);
bool imp_iterator_valid(void *it);
void imp_iterator_get(void *it, const char **out, int32_t *out_length);
void imp_iterator_next(void *it);
char *imp_new_array(int32_t length);
void imp_append_raw_compacting(void *s, char *p, int32_t length, bool back, bool writable,
                               void (*release)(void *), void *release_arg);
int32_t imp_find(void *s, char c, int32_t maximum);
int imp_compare(void *s, const char *bytes, int32_t count);
void imp_append_raw(void *s, char *p, int32_t length, bool back, bool writable, void (*release)(void *),
                    void *release_arg, bool compact);
void imp_move(void *s, void *other, bool back);
void imp_init_flag(bool flag);
void imp_init(bool unused, bool caches);

} // namespace netbuf_imp
