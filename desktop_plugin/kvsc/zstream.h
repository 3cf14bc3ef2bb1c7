#pragma once
// Counted zlib byte transformers: the deflate stream of an encoder's ZRLE
// data and the inflate stream of a viewer's, one each way per connection.
//
// write() feeds bytes, flush() makes everything written so far available
// (sync flush), take() moves the output produced so far to the end of a
// netbuf. reset() restarts the deflate stream after a full flush; on the
// inflate side it flushes and drops the output, and restart() starts a
// fresh stream. Failures throw mirn::exception; a stream that failed is used
// again only after a restart. Handles may be shared between threads, the
// stream itself is used by one thread at a time.
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>

#include <cstdint>

namespace kvsc {

class stream_ifc {
public:
    virtual ~stream_ifc() = default;
    virtual void write(const void *data, uint64_t length) = 0;
    virtual void flush() = 0;
    virtual void take(mirn::netbuf &out) = 0;
    virtual void reset() = 0;
};

class stream_compress : public virtual mirn::refc_obj_class, public stream_ifc {
public:
    // The zlib compressor is kind 0.
    virtual int kind() const = 0;
    virtual mirn::refc_obj<stream_compress> clone() const = 0;
    // Whether deflate has been set up (it is on the first write).
    virtual bool is_initialised() const = 0;
};

class stream_decompress : public virtual mirn::refc_obj_class, public stream_ifc {
public:
    // The most the next write and flush together may produce; past it they
    // fail naming "stream_". Unlimited until set.
    virtual void limit_output(uint64_t cap) = 0;
    // write() and flush() in one, with everything the bytes inflate to in
    // one block that the decompressor keeps for the next call instead of in
    // the output netbuf: the result (size bytes) is valid until the next
    // call on this decompressor. The cap and failures are write()'s.
    virtual const uint8_t *inflate_block(const void *data, uint64_t length, uint64_t &size) = 0;
    // Starts a fresh stream for a peer that restarted deflate, whatever
    // state the old one was left in (a failed rectangle included); what is
    // buffered is dropped, the kept block stays.
    virtual void restart() = 0;
};

mirn::refc_obj<stream_compress> make_zlib_compressor();
mirn::refc_obj<stream_decompress> make_zlib_decompressor();

// One ZRLE rectangle's share of the connection's deflate stream.
class zip_writer {
public:
    // Creates the compressor in the handle when it is empty.
    explicit zip_writer(mirn::refc_obj<stream_compress> &compressor);
    void write(const void *data, uint64_t length);
    void write_all(const mirn::netbuf &data);
    // Sync-flushes and takes the rectangle's compressed bytes.
    mirn::netbuf &finish();
    mirn::netbuf &output() { return m_out; }

private:
    mirn::refc_obj<stream_compress> m_compressor;
    mirn::netbuf m_out;
};

} // namespace kvsc
