#include <mirn-rpt/data/compress.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/netbuf.h>

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace mirn {

namespace {

// Room one pass asks for: a little more than the pending input (deflate's
// worst case) while that stays below network_chunk, else network_chunk.
int wanted_room(uInt pending)
{
    if (pending > 0) {
        std::uint64_t estimate = std::uint64_t(pending) * 105 / 100 + 12;
        if (estimate < network_chunk)
            return static_cast<int>(estimate);
    }
    return static_cast<int>(network_chunk);
}

} // namespace

struct zlib_compress::stream {
    z_stream z{};
};

struct zlib_decompress::stream {
    z_stream z{};
};

zlib_compress::zlib_compress(bool gzip) : m_stream(new stream)
{
    if (deflateInit2(&m_stream->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw exception::function("zlib_compress");
}

zlib_compress::~zlib_compress() { deflateEnd(&m_stream->z); }

void zlib_compress::run(netbuf &out, int flush, const char *operation)
{
    z_stream &z = m_stream->z;
    for (;;) {
        char *room = nullptr;
        int got = 0;
        out.wish_allocate_back(wanted_room(z.avail_in), room, got);
        z.next_out = reinterpret_cast<Bytef *>(room);
        z.avail_out = static_cast<uInt>(got);
        int result = deflate(&z, flush);
        int left = static_cast<int>(z.avail_out);
        out.erase_back(left);
        bool accepted = result == Z_OK || result == Z_BUF_ERROR || (flush == Z_FINISH && result == Z_STREAM_END);
        if (!accepted)
            throw exception::function(operation);
        if (left > 0)
            return;
    }
}

void zlib_compress::push(netbuf &out, const char *data, unsigned long count)
{
    if (count > UINT_MAX)
        throw exception::function("push");
    z_stream &z = m_stream->z;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    z.avail_in = static_cast<uInt>(count);
    run(out, Z_NO_FLUSH, "push");
    z.next_in = nullptr;
    z.avail_in = 0;
}

void zlib_compress::push(netbuf &out, const netbuf &in)
{
    for (netbuf::iterator it(in); it.valid(); it.next()) {
        const char *data = nullptr;
        int length = 0;
        it.get(data, length);
        push(out, data, static_cast<unsigned long>(length));
    }
}

netbuf zlib_compress::push(const netbuf &in)
{
    netbuf out;
    push(out, in);
    return out;
}

void zlib_compress::sync(netbuf &out) { run(out, Z_SYNC_FLUSH, "sync"); }

netbuf zlib_compress::sync()
{
    netbuf out;
    sync(out);
    return out;
}

void zlib_compress::finish(netbuf &out) { run(out, Z_FINISH, "finish"); }

zlib_decompress::zlib_decompress(bool gzip, std::uint64_t output_cap) : m_stream(new stream), m_cap(output_cap)
{
    if (inflateInit2(&m_stream->z, gzip ? 31 : 15) != Z_OK)
        throw exception::function("zlib_decompress");
}

zlib_decompress::~zlib_decompress() { inflateEnd(&m_stream->z); }

void zlib_decompress::run(netbuf &out, std::uint64_t &produced)
{
    z_stream &z = m_stream->z;
    for (;;) {
        // Room for one byte beyond the cap shows whether the stream wants more.
        std::uint64_t allowed = m_cap - std::min(produced, m_cap);
        if (allowed < UINT64_MAX)
            ++allowed;
        // Inflated output outgrows its input, so the input-based estimate
        // that suits deflate would cut the output into tiny pieces that the
        // buffer then keeps merging; every pass asks for a whole chunk.
        int wanted = static_cast<int>(network_chunk);
        if (std::uint64_t(wanted) > allowed)
            wanted = static_cast<int>(allowed);
        char *room = nullptr;
        int got = 0;
        out.wish_allocate_back(wanted, room, got);
        uInt offered = static_cast<uInt>(std::min<std::uint64_t>(std::uint64_t(got), allowed));
        z.next_out = reinterpret_cast<Bytef *>(room);
        z.avail_out = offered;
        int result = inflate(&z, Z_NO_FLUSH);
        int written = static_cast<int>(offered - z.avail_out);
        out.erase_back(got - written);
        produced += std::uint64_t(written);
        if (result == Z_STREAM_END)
            m_ended = true;
        else if (result != Z_OK && result != Z_BUF_ERROR)
            throw exception::function("push");
        if (produced > m_cap) {
            out.erase_back(static_cast<int>(produced - m_cap));
            throw exception::function("push");
        }
        if (z.avail_out > 0 || m_ended)
            return;
    }
}

void zlib_decompress::push_run(netbuf &out, const char *data, unsigned long count, std::uint64_t &produced)
{
    if (count > UINT_MAX)
        throw exception::function("push");
    z_stream &z = m_stream->z;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    z.avail_in = static_cast<uInt>(count);
    run(out, produced);
    z.next_in = nullptr;
    z.avail_in = 0;
}

bool zlib_decompress::push(netbuf &out, const char *data, unsigned long count)
{
    if (m_ended)
        return false;
    std::uint64_t produced = 0;
    push_run(out, data, count, produced);
    return true;
}

bool zlib_decompress::push(netbuf &out, const netbuf &in)
{
    if (m_ended)
        return false;
    std::uint64_t produced = 0;
    for (netbuf::iterator it(in); it.valid() && !m_ended; it.next()) {
        const char *data = nullptr;
        int length = 0;
        it.get(data, length);
        push_run(out, data, static_cast<unsigned long>(length), produced);
    }
    return true;
}

} // namespace mirn
