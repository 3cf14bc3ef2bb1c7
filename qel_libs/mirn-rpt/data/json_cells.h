#pragma once
// Small memory cells for element trees. A parsed document is thousands of
// payloads, map nodes and short item lists of a few dozen bytes each, made
// together and freed together; taking each from malloc made parsing and
// destroying a document cost more than reading its text.
//
// Guarantees:
// - allocate(n) gives memory for n bytes aligned for any element payload
//   (16 bytes); release takes it back given the same n. Requests above
//   max_cell go to operator new / operator delete unchanged.
// - Any thread may release a cell another thread allocated; each thread keeps
//   a few hundred free cells per size for itself and trades the rest in
//   batches with one process-wide store under a lock. A thread's free cells
//   go to that store when it ends, and cells released after that (from other
//   thread-exit or static destructors) still find their way there.
// - Memory taken for cells is reused by every thread but never handed back
//   to the system: a process keeps the peak of its live cells.
// - In AddressSanitizer builds every cell comes from operator new, so misuse
//   of a freed payload is still caught.
#include <cstddef>
#include <new>

namespace qeljson::cells {

inline constexpr std::size_t max_cell = 512;

void *allocate(std::size_t bytes);
void release(void *cell, std::size_t bytes) noexcept;
// Bytes taken from operator new for cells so far (never given back).
std::size_t reserved_bytes();

// Standard allocator over the cells, for the containers of the tree.
template <typename T>
struct allocator {
    using value_type = T;

    allocator() noexcept = default;
    template <typename U>
    allocator(const allocator<U> &) noexcept
    {
    }

    T *allocate(std::size_t n)
    {
        if (n > static_cast<std::size_t>(-1) / sizeof(T))
            throw std::bad_array_new_length();
        return static_cast<T *>(cells::allocate(n * sizeof(T)));
    }
    void deallocate(T *p, std::size_t n) noexcept { cells::release(p, n * sizeof(T)); }

    template <typename U>
    bool operator==(const allocator<U> &) const noexcept
    {
        return true;
    }
};

} // namespace qeljson::cells
