#include "zstream.h"

#include <mirn-rpt/core/exception.h>

#include <zlib.h>

#include <cstring>
#include <limits>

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

    uint64_t m_cap = std::numeric_limits<uint64_t>::max();
    uint64_t m_produced = 0;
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
