#pragma once
// netbuf: the byte buffer that every layer passes around (socket data, frames,
// packets, files read into memory).
//
// Guarantees:
// - Copies, sub-ranges and append(const netbuf&) share memory chunks instead
//   of copying bytes; bytes already in a buffer never change through any
//   other buffer, and memory returned by allocate_back/allocate_front/
//   wish_allocate_back belongs to this buffer alone.
// - A handle owns its state alone and is used by one thread at a time;
//   buffers that share chunks may be used by different threads at once.
// - Every operation is one call through the process-wide function table,
//   installed once; a plug-in installs its host's table first so that one
//   implementation serves the process and a state can cross the boundary as
//   a raw pointer (get_ptr/detach_ptr, netbuf(void*, bool)).
// - Counts are 32-bit signed: 0 or less asks for nothing, reads past the end
//   use the bytes present. Growing past 2147483647 bytes throws and changes
//   nothing. Appending a buffer into itself stops the process.
// - front/whole/to_string are const but may merge chunks; the bytes and their
//   order never change.
#include <cstdint>
#include <string>

namespace mirn {

// The library's own 29-entry function table (see netbuf_storage.h).
extern void *netbuf_impl[29];

class netbuf {
public:
    struct init_args {
        bool unused;
        bool caches;
    };

    class iterator {
    public:
        explicit iterator(const netbuf &buffer);
        ~iterator();
        iterator(const iterator &) = delete;
        iterator &operator=(const iterator &) = delete;
        bool valid() const;
        void get(const char *&data, int &length) const;
        void next();

    private:
        void *m_it;
    };

    netbuf();
    netbuf(const netbuf &other, int offset = 0, int length = 2147483647);
    netbuf(void *state, bool add_reference);
    netbuf(netbuf &&other) noexcept : m_state(other.m_state) { other.m_state = nullptr; }
    ~netbuf();
    netbuf &operator=(const netbuf &other);
    netbuf &operator=(netbuf &&other) noexcept;

    void assign_from_ptr(void *state);
    void *get_ptr() const { return m_state; }
    void *detach_ptr()
    {
        void *s = m_state;
        m_state = nullptr;
        return s;
    }
    void swap(netbuf &other) noexcept
    {
        void *s = m_state;
        m_state = other.m_state;
        other.m_state = s;
    }

    static netbuf from_string(const std::string &text);
    static netbuf from_string(const char *text);
    static netbuf from_buffer(const char *data, int length);
    static bool install(void **table);
    static void init(const init_args &args);

    // Adding bytes.
    void append(const netbuf &other);
    void prepend(const netbuf &other);
    void append_move(netbuf &other);
    void prepend_move(netbuf &other);
    void append(char c);
    void append(const char *data, int length);
    void prepend(const char *data, int length);
    void append(const std::string &text);
    void prepend(const std::string &text);
    void append_move(std::string &text, bool small_copy);
    char *allocate_back(int count);
    char *allocate_front(int count);
    void wish_allocate_back(int wanted, char *&data, int &length);
    void append_raw(char *data, int length, bool writable, void (*release)(void *), void *release_arg,
                    bool compact);
    void append_raw_static(const char *data, int length, bool compact);

    // Reading and removing.
    int size() const;
    bool empty() const { return size() == 0; }
    void clear();
    void erase_front(int count);
    void erase_back(int count);
    void copy_front(char *destination, int count) const;
    void take_front(char *destination, int count);
    void take_back(char *destination, int count);
    void front(const char *&data, int &length, int maximum) const;
    void whole(const char *&data, int &length) const { front(data, length, 2147483647); }
    std::string to_string() const;
    void append_from_back(std::string &text, int count) const;
    int find(char c, int maximum) const;
    int compare(const char *data, int count) const;

    // Overwrites bytes from `offset` on with `length` bytes of data. The
    // bytes that lie inside the buffer are written even when the range runs
    // past its end; the result is false then, and for a length of 0 or an
    // offset at or past the end. Chunks that other buffers share are not
    // changed: the range gets fresh memory in this buffer alone.
    bool write(uint64_t offset, const char *data, int length);

private:
    void *m_state;
};

} // namespace mirn
