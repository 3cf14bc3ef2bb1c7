#pragma once
// mirn::zlib_compress and mirn::zlib_decompress: one deflate or inflate
// stream each, fed piece by piece, writing straight into the spare room of a
// netbuf. File transfer compresses file data with them.
//
// Guarantees:
// - One pass never asks the output buffer for more than network_chunk bytes
//   of room and gives unused room back at once, so the buffer grows by
//   exactly the output produced and compressed data arrives in pieces of
//   network-buffer size.
// - A zlib result outside the accepted ones throws mirn::exception naming the
//   operation ("push", "sync", "finish"); the stream is unusable afterwards.
//   Output produced before the error stays in the output buffer.
// - The decompressor appends at most its output cap per push: a small input
//   that would expand beyond it throws the "push" exception instead of
//   growing the buffer without bound. The caller picks the cap.
// - One object and its output buffer are used by one thread at a time.
#include <cstdint>
#include <memory>

namespace mirn {

class netbuf;

// The largest room one pass asks a buffer for; the socket and TLS layers
// read and write in pieces of this size too.
inline constexpr std::uint64_t network_chunk = 65535;

class zlib_compress {
public:
    // gzip: gzip header and trailer (window bits 31); else zlib format (15).
    explicit zlib_compress(bool gzip);
    ~zlib_compress();
    zlib_compress(const zlib_compress &) = delete;
    zlib_compress &operator=(const zlib_compress &) = delete;

    // Compresses without flushing; at most 4294967295 bytes per call.
    void push(netbuf &out, const char *data, unsigned long count);
    void push(netbuf &out, const netbuf &in);
    netbuf push(const netbuf &in);
    // Everything pushed so far becomes decodable; output ends on a byte boundary.
    void sync(netbuf &out);
    netbuf sync();
    // Remaining output and the trailer; called at most once.
    void finish(netbuf &out);

private:
    struct stream;
    void run(netbuf &out, int flush, const char *operation);
    std::unique_ptr<stream> m_stream;
};

class zlib_decompress {
public:
    // The cap of output one push may append when the caller names none.
    static constexpr std::uint64_t default_output_cap = 256u << 20;

    // gzip: a gzip header and trailer are required; else zlib's.
    explicit zlib_decompress(bool gzip, std::uint64_t output_cap = default_output_cap);
    ~zlib_decompress();
    zlib_decompress(const zlib_decompress &) = delete;
    zlib_decompress &operator=(const zlib_decompress &) = delete;

    // False, reading nothing, once the compressed stream has ended; bytes
    // after its end are dropped.
    bool push(netbuf &out, const char *data, unsigned long count);
    bool push(netbuf &out, const netbuf &in);

    bool ended() const { return m_ended; }

private:
    struct stream;
    void push_run(netbuf &out, const char *data, unsigned long count, std::uint64_t &produced);
    void run(netbuf &out, std::uint64_t &produced);
    std::unique_ptr<stream> m_stream;
    bool m_ended = false;
    std::uint64_t m_cap;
};

} // namespace mirn
