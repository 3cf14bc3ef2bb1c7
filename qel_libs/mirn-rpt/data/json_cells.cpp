#include <mirn-rpt/data/json_cells.h>

#include <cstdint>
#include <mutex>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define QELJSON_CELLS_FROM_NEW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QELJSON_CELLS_FROM_NEW 1
#endif
#endif

namespace qeljson::cells {

#ifdef QELJSON_CELLS_FROM_NEW

void *allocate(std::size_t bytes) { return ::operator new(bytes); }
void release(void *cell, std::size_t) noexcept { ::operator delete(cell); }
std::size_t reserved_bytes() { return 0; }

#else

namespace {

constexpr std::size_t step = 16;
constexpr std::size_t classes = max_cell / step;
constexpr std::size_t slab_bytes = 64 * 1024;
// Cells a thread keeps per size before handing them on as one batch, and the
// size of the batches carved from a fresh slab.
constexpr unsigned keep = 512;
constexpr unsigned carve = 64;

struct free_cell {
    free_cell *next;
};

struct batch {
    free_cell *head = nullptr;
    free_cell *tail = nullptr;
    unsigned count = 0;
};

std::size_t class_of(std::size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / step; }

void push(batch &b, void *p) noexcept
{
    free_cell *c = static_cast<free_cell *>(p);
    c->next = b.head;
    if (!b.head)
        b.tail = c;
    b.head = c;
    ++b.count;
}

// The process-wide store: batches handed on by threads, and per size the
// uncarved rest of its newest slab. Slabs are never freed.
class depot {
public:
    static depot &get()
    {
        // Never destroyed: cells are released by static destructors too.
        static depot *d = new depot;
        return *d;
    }

    batch take(std::size_t cls)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<batch> &kept = m_kept[cls];
        if (!kept.empty()) {
            batch b = kept.back();
            kept.pop_back();
            return b;
        }
        const std::size_t size = (cls + 1) * step;
        if (m_next[cls] + size > m_end[cls]) {
            char *slab = static_cast<char *>(::operator new(slab_bytes));
            m_reserved += slab_bytes;
            m_next[cls] = slab;
            m_end[cls] = slab + slab_bytes;
        }
        batch b;
        for (unsigned i = 0; i < carve && m_next[cls] + size <= m_end[cls]; ++i, m_next[cls] += size)
            push(b, m_next[cls]);
        return b;
    }

    std::size_t reserved()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_reserved;
    }

    void give(std::size_t cls, const batch &b)
    {
        if (!b.count)
            return;
        std::lock_guard<std::mutex> lock(m_lock);
        m_kept[cls].push_back(b);
    }

private:
    std::mutex m_lock;
    std::vector<batch> m_kept[classes];
    char *m_next[classes] = {};
    char *m_end[classes] = {};
    std::size_t m_reserved = 0;
};

// Per thread, trivially destructible so that it stays usable while other
// thread-exit destructors run; `flusher` hands its cells on at thread end.
struct thread_cells {
    batch free[classes];
    bool registered;
    bool gone;
};

constinit thread_local thread_cells mine{};

struct flusher {
    ~flusher()
    {
        for (std::size_t cls = 0; cls < classes; ++cls) {
            depot::get().give(cls, mine.free[cls]);
            mine.free[cls] = batch();
        }
        mine.gone = true;
    }
};

void register_flusher()
{
    thread_local flusher f;
    (void)f;
    mine.registered = true;
}

} // namespace

std::size_t reserved_bytes() { return depot::get().reserved(); }

void *allocate(std::size_t bytes)
{
    if (bytes > max_cell)
        return ::operator new(bytes);
    const std::size_t cls = class_of(bytes);
    batch &b = mine.free[cls];
    if (!b.head) {
        if (!mine.registered && !mine.gone)
            register_flusher();
        b = depot::get().take(cls);
    }
    free_cell *c = b.head;
    b.head = c->next;
    --b.count;
    // Freed cells are cold: start fetching the one the next call returns.
    __builtin_prefetch(b.head, 1);
    if (mine.gone) {
        // After this thread's flush: whatever the batch holds goes straight back.
        depot::get().give(cls, b);
        b = batch();
    }
    return c;
}

void release(void *cell, std::size_t bytes) noexcept
{
    if (!cell)
        return;
    if (bytes > max_cell) {
        ::operator delete(cell);
        return;
    }
    const std::size_t cls = class_of(bytes);
    if (mine.gone) {
        batch one;
        push(one, cell);
        depot::get().give(cls, one);
        return;
    }
    if (!mine.registered)
        register_flusher();
    batch &b = mine.free[cls];
    if (b.count >= keep) {
        depot::get().give(cls, b);
        b = batch();
    }
    push(b, cell);
}

#endif

} // namespace qeljson::cells
