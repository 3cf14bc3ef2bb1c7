#include "zstream.h"

#include <mirn-rpt/core/exception.h>

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

namespace kvsc {
namespace {

// The output room one deflate or inflate call gets: sized from the input so
// small writes do not allocate 64 KiB each.
int chunk_for(uInt avail_in)
{
    const uint32_t wanted = uint32_t(avail_in) * 105u / 100u + 1024u;
    if (avail_in != 0 && wanted < 65536)
        return int(wanted);
    return 65536;
}

struct zstream {
    z_stream z{};
    bool initialised = false;
    mirn::netbuf out;
};

class stream_compress_zlib_ final : public stream_compress, private zstream {
public:
    ~stream_compress_zlib_() override
    {
        if (initialised) {
            deflateEnd(&z);
            out.clear();
        }
    }
    int kind() const override { return 0; }
    bool is_initialised() const override { return initialised; }

    mirn::refc_obj<stream_compress> clone() const override
    {
        auto *copy = new stream_compress_zlib_;
        mirn::refc_obj<stream_compress> handle(copy);
        if (initialised) {
            if (deflateCopy(&copy->z, const_cast<z_stream *>(&z)) != Z_OK)
                throw mirn::exception("zlib_stream: deflateInit failed");
            copy->initialised = true;
        }
        return handle;
    }

    void write(const void *data, uint64_t length) override
    {
        if (!initialised) {
            std::memset(&z, 0, sizeof z);
            if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK)
                throw mirn::exception("zlib_stream: deflateInit failed");
            initialised = true;
        }
        const auto *p = static_cast<const uint8_t *>(data);
        // zlib counts in 32 bits: feed longer blocks in pieces.
        do {
            const uInt piece = uInt(std::min<uint64_t>(length, std::numeric_limits<uInt>::max()));
            run(p, piece, Z_NO_FLUSH);
            p += piece;
            length -= piece;
        } while (length);
    }
    void flush() override
    {
        if (initialised)
            run(nullptr, 0, Z_SYNC_FLUSH);
    }
    void take(mirn::netbuf &target) override
    {
        if (initialised)
            target.append_move(out);
    }
    void reset() override
    {
        if (!initialised)
            return;
        run(nullptr, 0, Z_FULL_FLUSH);
        if (deflateReset(&z) != Z_OK)
            throw mirn::exception("zlib_stream: deflateReset failed");
        out.clear();
    }

private:
    void run(const uint8_t *data, uInt length, int mode)
    {
        z.next_in = const_cast<Bytef *>(data);
        z.avail_in = length;
        z.avail_out = 0;
        for (;;) {
            const int room = chunk_for(z.avail_in);
            z.next_out = reinterpret_cast<Bytef *>(out.allocate_back(room));
            z.avail_out = uInt(room);
            const int result = deflate(&z, mode);
            if (z.avail_out)
                out.erase_back(int(z.avail_out));
            if (result != Z_OK && !(result == Z_BUF_ERROR && z.avail_in == 0))
                throw mirn::exception("zlib_stream: deflate failed");
            if (z.avail_out || result == Z_BUF_ERROR)
                break;
        }
    }
};

class stream_decompress_zlib_ final : public stream_decompress, private zstream {
public:
    stream_decompress_zlib_()
    {
        if (inflateInit(&z) != Z_OK)
            throw mirn::exception("zlib_stream: inflateInit failed");
        initialised = true;
        // The connection's stream never ends: every rectangle stops at a
        // sync flush, and an end of stream is refused. The check value that
        // zlib keeps up for the trailer would never be compared, so it is
        // not computed (a pass over every inflated byte).
        inflateValidate(&z, 0);
    }
    ~stream_decompress_zlib_() override { inflateEnd(&z); }

    void limit_output(uint64_t cap) override
    {
        m_cap = cap;
        m_produced = 0;
    }
    void write(const void *data, uint64_t length) override
    {
        const auto *p = static_cast<const uint8_t *>(data);
        do {
            const uInt piece = uInt(std::min<uint64_t>(length, std::numeric_limits<uInt>::max()));
            run(p, piece, Z_NO_FLUSH);
            p += piece;
            length -= piece;
        } while (length);
    }
    void flush() override { run(nullptr, 0, Z_SYNC_FLUSH); }
    void take(mirn::netbuf &target) override { target.append_move(out); }
    void reset() override
    {
        flush();
        out.clear();
    }
    void restart() override
    {
        if (inflateReset(&z) != Z_OK)
            throw mirn::exception::function("stream_");
        out.clear();
        m_produced = 0;
    }
    const uint8_t *inflate_block(const void *data, uint64_t length, uint64_t &size) override
    {
        const auto *p = static_cast<const uint8_t *>(data);
        uint64_t produced = 0;
        do {
            const uInt piece = uInt(std::min<uint64_t>(length, std::numeric_limits<uInt>::max()));
            z.next_in = const_cast<Bytef *>(p);
            z.avail_in = piece;
            produced = run_block(produced);
            p += piece;
            length -= piece;
        } while (length);
        size = produced;
        return m_block.get();
    }

private:
    void run(const uint8_t *data, uInt length, int mode)
    {
        z.next_in = const_cast<Bytef *>(data);
        z.avail_in = length;
        z.avail_out = 0;
        for (;;) {
            const int room = chunk_for(z.avail_in);
            z.next_out = reinterpret_cast<Bytef *>(out.allocate_back(room));
            z.avail_out = uInt(room);
            const int result = inflate(&z, mode);
            const uint64_t produced = uint64_t(room) - z.avail_out;
            if (z.avail_out)
                out.erase_back(int(z.avail_out));
            if (result != Z_OK && result != Z_BUF_ERROR)
                throw mirn::exception::function("stream_");
            m_produced += produced;
            // A small input that would inflate past what the caller can use
            // stops here instead of growing the buffer without bound.
            if (m_produced > m_cap)
                throw mirn::exception::function("stream_");
            if (z.avail_out)
                break;
        }
    }

    // Inflates the input set in z into the kept block after its first
    // `produced` bytes, growing the block (keeping what it holds) when it is
    // full. zlib is never given room for more than one byte past the cap,
    // so a small input that would inflate without bound stops there.
    uint64_t run_block(uint64_t produced)
    {
        for (;;) {
            // Left under the cap (m_produced <= m_cap here); all when unlimited.
            const uint64_t allowed = m_cap == UINT64_MAX ? UINT64_MAX : m_cap - m_produced;
            if (produced == m_block_size)
                grow(produced, allowed);
            const uint64_t room = std::min<uint64_t>(
                {m_block_size - produced, allowed == UINT64_MAX ? allowed : allowed + 1, std::numeric_limits<uInt>::max()});
            z.next_out = m_block.get() + produced;
            z.avail_out = uInt(room);
            const int result = inflate(&z, Z_SYNC_FLUSH);
            const uint64_t got = room - z.avail_out;
            produced += got;
            m_produced += got;
            if (result != Z_OK && result != Z_BUF_ERROR)
                throw mirn::exception::function("stream_");
            if (m_produced > m_cap)
                throw mirn::exception::function("stream_");
            if (z.avail_out)
                return produced;
        }
    }

    void grow(uint64_t produced, uint64_t allowed)
    {
        uint64_t size = std::max<uint64_t>({65536, m_block_size * 2, uint64_t(z.avail_in) * 4});
        if (allowed != UINT64_MAX)
            size = std::min(size, produced + allowed + 1);
        std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
        if (produced)
            std::memcpy(block.get(), m_block.get(), produced);
        m_block = std::move(block);
        m_block_size = size;
    }

    uint64_t m_cap = std::numeric_limits<uint64_t>::max();
    uint64_t m_produced = 0;
    // Where inflate_block puts a rectangle: kept, so that after the first
    // rectangles nothing is allocated or joined per rectangle.
    std::unique_ptr<uint8_t[]> m_block;
    uint64_t m_block_size = 0;
};

} // namespace

mirn::refc_obj<stream_compress> make_zlib_compressor()
{
    return mirn::refc_obj<stream_compress>(new stream_compress_zlib_);
}

mirn::refc_obj<stream_decompress> make_zlib_decompressor()
{
    return mirn::refc_obj<stream_decompress>(new stream_decompress_zlib_);
}

zip_writer::zip_writer(mirn::refc_obj<stream_compress> &compressor)
{
    if (!compressor)
        compressor = make_zlib_compressor();
    m_compressor = compressor;
}

void zip_writer::write(const void *data, uint64_t length)
{
    if (length)
        m_compressor->write(data, length);
}

void zip_writer::write_all(const mirn::netbuf &data)
{
    for (mirn::netbuf::iterator it(data); it.valid(); it.next()) {
        const char *p = nullptr;
        int length = 0;
        it.get(p, length);
        if (length > 0)
            m_compressor->write(p, uint64_t(length));
    }
    m_compressor->take(m_out);
}

mirn::netbuf &zip_writer::finish()
{
    m_compressor->flush();
    m_compressor->take(m_out);
    return m_out;
}

} // namespace kvsc
