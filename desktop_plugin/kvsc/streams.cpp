#include "streams.h"

#include "wire.h"
#include "zstream.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace kvsc {

void stream_in::bytes(void *out, uint64_t count)
{
    ensure(count);
    if (count)
        std::memcpy(out, pos, count);
    pos += count;
}

void stream_in::skip(uint64_t count)
{
    ensure(count);
    pos += count;
}

uint64_t stream_in_mem::ensure(uint64_t count, bool)
{
    const uint64_t available = uint64_t(m_end - pos);
    if (available < count)
        throw incomplete{};
    return available;
}

stream_in_nb::stream_in_nb(mirn::netbuf &buffer) : m_nb(buffer)
{
    const char *data = nullptr;
    int length = 0;
    if (!buffer.empty())
        buffer.whole(data, length);
    set(data, uint64_t(length > 0 ? length : 0));
    m_start = pos;
}

bool stream_in_nb::commit()
{
    const uint64_t consumed = uint64_t(pos - m_start);
    if (consumed)
        m_nb.erase_front(int(consumed));
    m_start = pos;
    return available() > 0;
}

stream_in_zip::stream_in_zip(stream_in &input, mirn::refc_obj<stream_decompress> &decompressor, uint64_t output_cap)
    : m_input(input), m_cap(output_cap)
{
    if (!decompressor)
        decompressor = make_zlib_decompressor();
    m_decompressor = decompressor;
    m_pending = readCompactU32(input);
}

uint64_t stream_in_zip::fill(uint64_t count)
{
    if (m_pending) {
        // A rectangle whose bytes have not all arrived stops here, before
        // the shared inflate stream has seen any of them.
        m_input.ensure(m_pending);
        const uint8_t *compressed = m_input.pos;
        m_decompressor->limit_output(m_cap);
        // Straight into the decompressor's kept block: no chunk per piece of
        // output and no joining them into one view afterwards.
        uint64_t size = 0;
        const uint8_t *data = m_decompressor->inflate_block(compressed, m_pending, size);
        m_input.pos += m_pending;
        set(data, size);
        m_pending = 0;
    }
    return stream_in_mem::ensure(count);
}

uint64_t stream_in_zip::ensure(uint64_t count, bool)
{
    return fill(count);
}

void stream_out::bytes(const void *data, uint64_t count)
{
    if (!count)
        return;
    reserve(count);
    std::memcpy(pos, data, count);
    pos += count;
    written += count;
}

uint64_t stream_out_nb::reserve(uint64_t count)
{
    if (pos)
        m_space -= uint64_t(pos - m_sync);
    m_sync = pos;
    if (m_space < count) {
        if (m_space)
            m_nb.erase_back(int(m_space));
        const uint64_t size = (count + 131073) / 131072 * 131072;
        if (size > 0x7FFFFFFF)
            throw std::bad_alloc();
        pos = reinterpret_cast<uint8_t *>(m_nb.allocate_back(int(size)));
        m_sync = pos;
        m_space = size;
    }
    return m_space;
}

void stream_out_nb::flush()
{
    if (pos) {
        const uint64_t left = m_space - uint64_t(pos - m_sync);
        if (left)
            m_nb.erase_back(int(left));
    }
    pos = nullptr;
    m_sync = nullptr;
    m_space = 0;
}

void write_netbuf(stream_out &out, const mirn::netbuf &buffer)
{
    for (mirn::netbuf::iterator it(buffer); it.valid(); it.next()) {
        const char *data = nullptr;
        int length = 0;
        it.get(data, length);
        if (length > 0)
            out.bytes(data, uint64_t(length));
    }
}

void mem_buf::clear()
{
    std::free(m_data);
    m_data = nullptr;
    m_size = 0;
}

void mem_buf::resize(uint64_t n)
{
    if (n > m_size) {
        std::free(m_data);
        m_data = nullptr;
        m_size = 0;
        m_data = static_cast<uint8_t *>(std::malloc(n));
        if (!m_data)
            throw std::bad_alloc();
    }
    m_size = n;
}

void mem_buf::swap(mem_buf &other) noexcept
{
    std::swap(m_size, other.m_size);
    std::swap(m_data, other.m_data);
}

void mem_buf::assign(const mem_buf &other)
{
    resize(other.m_size);
    if (other.m_size)
        std::memcpy(m_data, other.m_data, other.m_size);
}

void blit32(void *destination, int64_t destination_stride, int32_t x, int32_t y, int32_t width, int32_t height,
            const void *source, int64_t source_stride)
{
    if (width <= 0 || height <= 0)
        return;
    auto *d = static_cast<uint8_t *>(destination) + int64_t(y) * destination_stride + int64_t(x) * 4;
    const auto *s = static_cast<const uint8_t *>(source);
    for (int32_t row = 0; row < height; ++row)
        std::memcpy(d + row * destination_stride, s + row * source_stride, size_t(width) * 4);
}

netbuf_chunk_cursor::netbuf_chunk_cursor(const mirn::netbuf &buffer)
{
    mirn::netbuf::iterator it(buffer);
    if (it.valid())
        it.get(m_data, m_size);
}

} // namespace kvsc
