#pragma once
// Protocol streams: restartable readers and chunked writers over a netbuf.
//
// Input streams: a reader calls ensure(n) before it consumes n bytes; when
// fewer are buffered ensure throws kvsc::incomplete and nothing moves, so the
// caller drops the partial message and parses it again from its first byte
// once more bytes have arrived. commit() makes the consumed bytes final.
// Output streams: writers reserve(n) before storing n bytes at the write
// position; the byte counter grows by exactly the bytes stored. Streams are
// used by one thread (their protocol object's executor).
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>

#include <cstddef>
#include <cstdint>

namespace kvsc {

// Not an error: the message is not complete yet.
struct incomplete {
    uint32_t value = 0;
};

class stream_decompress;

class stream_in {
public:
    virtual ~stream_in() = default;
    // Bytes available from the read position; throws incomplete below count.
    virtual uint64_t ensure(uint64_t count, bool flag = false) = 0;
    virtual bool commit() = 0;

    const uint8_t *pos = nullptr;
    uint8_t compact = 0;

    uint8_t u8()
    {
        ensure(1);
        return *pos++;
    }
    // Copies count bytes (ensured first).
    void bytes(void *out, uint64_t count);
    void skip(uint64_t count);
};

class stream_in_mem : public stream_in {
public:
    stream_in_mem() = default;
    stream_in_mem(const void *data, uint64_t size) { set(data, size); }
    void set(const void *data, uint64_t size)
    {
        pos = static_cast<const uint8_t *>(data);
        m_size = size;
        m_end = pos + size;
    }
    uint64_t ensure(uint64_t count, bool flag = false) override;
    bool commit() override { return true; }
    uint64_t available() const { return uint64_t(m_end - pos); }

protected:
    uint64_t m_size = 0;
    const uint8_t *m_end = nullptr;
};

class stream_in_nb : public stream_in_mem {
public:
    // Reads a contiguous view of the whole buffer (not owned).
    explicit stream_in_nb(mirn::netbuf &buffer);
    // Drops the consumed bytes from the buffer's front; true when unread
    // bytes remain.
    bool commit() override;

private:
    mirn::netbuf &m_nb;
    const uint8_t *m_start = nullptr;
};

// The inflated bytes of one ZRLE rectangle: the compact length and that many
// compressed bytes of the connection's single inflate stream. The bytes are
// read in the decompressor's kept block, valid until the next rectangle of
// the same decompressor is inflated.
class stream_in_zip : public stream_in_mem {
public:
    // Creates the decompressor in the handle when it is empty. output_cap
    // bounds what the rectangle may inflate to.
    stream_in_zip(stream_in &input, mirn::refc_obj<stream_decompress> &decompressor, uint64_t output_cap);
    uint64_t ensure(uint64_t count, bool flag = false) override;
    // Inflates the pending compressed bytes (incomplete before consuming
    // any of them when they have not all arrived), then ensures count.
    uint64_t fill(uint64_t count);
    uint32_t pending() const { return m_pending; }
    // Inflated bytes not read yet.
    uint64_t left() const { return available(); }

private:
    mirn::refc_obj<stream_decompress> m_decompressor;
    stream_in &m_input;
    uint32_t m_pending = 0;
    uint64_t m_cap;
};

class stream_out {
public:
    virtual ~stream_out() = default;
    // Space available at the write position, at least count.
    virtual uint64_t reserve(uint64_t count) = 0;
    virtual void flush() = 0;

    uint64_t written = 0;
    uint8_t *pos = nullptr;
    uint8_t compact = 0;

    void u8(uint8_t v)
    {
        reserve(1);
        *pos++ = v;
        ++written;
    }
    // A block reserves its whole length and is copied in one piece.
    void bytes(const void *data, uint64_t count);
};

class stream_out_nb : public stream_out {
public:
    stream_out_nb() = default;
    uint64_t reserve(uint64_t count) override;
    // Leaves the netbuf holding exactly the bytes written.
    void flush() override;
    mirn::netbuf &buffer() { return m_nb; }

protected:
    uint64_t m_space = 0;
    uint8_t *m_sync = nullptr;
    mirn::netbuf m_nb;
};

void write_netbuf(stream_out &out, const mirn::netbuf &buffer);

// An owned, growable byte block; resize never keeps the contents when it grows.
class mem_buf {
public:
    mem_buf() = default;
    mem_buf(const mem_buf &other) { assign(other); }
    mem_buf &operator=(const mem_buf &other)
    {
        if (this != &other)
            assign(other);
        return *this;
    }
    ~mem_buf() { clear(); }
    void clear();
    void resize(uint64_t n);
    void swap(mem_buf &other) noexcept;
    void assign(const mem_buf &other);
    uint64_t size() const { return m_size; }
    uint8_t *data() { return m_data; }
    const uint8_t *data() const { return m_data; }

private:
    uint64_t m_size = 0;
    uint8_t *m_data = nullptr;
};

// Copies height rows of width 32-bit pixels into the destination at (x, y).
void blit32(void *destination, int64_t destination_stride, int32_t x, int32_t y, int32_t width, int32_t height,
            const void *source, int64_t source_stride);

// The first chunk of a netbuf (null and 0 for an empty one).
class netbuf_chunk_cursor {
public:
    explicit netbuf_chunk_cursor(const mirn::netbuf &buffer);
    const char *data() const { return m_data; }
    int size() const { return m_size; }

private:
    const char *m_data = nullptr;
    int m_size = 0;
};

} // namespace kvsc
