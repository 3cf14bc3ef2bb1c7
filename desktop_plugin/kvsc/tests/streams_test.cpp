/*
 * Checks how bytes travel through the kvsc streams: into an output stream, through a netbuf, and
 * back out of the memory, netbuf and zip input streams. Reading can be retried, since a short
 * input raises incomplete and commit decides how much of the netbuf is dropped. The zip tests
 * build wire data with zip_rect and one compressor, then read it through one decompressor, so
 * rectangles must be inflated in the order they were deflated. The remaining tests drive the zlib
 * wrappers, mem_buf and blit32 directly.
 */
#include "hex.h"

#include <kvsc/streams.h>
#include <kvsc/wire.h>
#include <kvsc/zstream.h>

#include <mirn-rpt/core/exception.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

using namespace kvsc;

TEST(StreamsTest, ReserveAppendsChunksOf128KiB)
{
    const struct {
        uint64_t count;
        // Reserving 131070 bytes is met by one chunk of 131072, while one byte more takes a second
        // chunk, so two bytes of a chunk do not count towards a reservation. Reserving zero
        // appends nothing.
        int appended;
    } cases[] = {{0, 0}, {1, 131072}, {131070, 131072}, {131071, 262144}};
    for (const auto &c : cases) {
        stream_out_nb out;
        out.reserve(c.count);
        EXPECT_EQ(out.buffer().size(), c.appended) << c.count;
    }
}

TEST(StreamsTest, FlushLeavesExactlyTheBytesWritten)
{
    // The fixed seed gives the same block lengths on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    stream_out_nb out;
    std::string model;
    for (int i = 0; i < 2000; ++i) {
        // Lengths run from 0 to 699, so an empty block is a legal input here too.
        const size_t n = rng() % 700;
        std::string block(n, char('a' + i % 26));
        out.bytes(block.data(), block.size());
        write_u32(out, uint32_t(i));
        model += block;
        // The model spells out write_u32 as big-endian: i = 258 adds 00 00 01 02.
        model += std::string{char(i >> 24), char(i >> 16), char(i >> 8), char(i)};
        // Flushing at i = 0, 500, 1000 and 1500 checks that writing can go on after a flush
        // without a gap or stray reserved bytes in the output.
        if (i % 500 == 0) {
            out.flush();
            // Nothing takes bytes out of the buffer in this test, so its size must equal the
            // running total in written.
            EXPECT_EQ(uint64_t(out.buffer().size()), out.written);
        }
    }
    out.flush();
    EXPECT_EQ(uint64_t(out.buffer().size()), out.written);
    EXPECT_EQ(out.buffer().to_string(), model);
}

TEST(StreamsTest, EnsureThrowsIncompleteAndMovesNothing)
{
    const std::string bytes = "abc";
    stream_in_mem in(bytes.data(), bytes.size());
    const uint8_t *before = in.pos;
    // Asking for 4 bytes when 3 are there throws without moving pos, which lets a caller retry
    // from the same place once more input has arrived.
    EXPECT_THROW(in.ensure(4), incomplete);
    EXPECT_EQ(in.pos, before);
    EXPECT_EQ(in.ensure(3), 3u);
    // commit of a netbuf stream drops what was read, keeps the rest.
    mirn::netbuf nb;
    // commit returns whether unread input remains, so an empty netbuf gives false.
    EXPECT_FALSE(stream_in_nb(nb).commit());
    nb.append("hello", 5);
    stream_in_nb s(nb);
    s.skip(2);
    EXPECT_TRUE(s.commit());
    EXPECT_EQ(nb.to_string(), "llo");
    // The same stream stays usable after a commit: this skip starts at the "l" that the commit
    // left in front.
    s.skip(3);
    EXPECT_FALSE(s.commit());
    EXPECT_TRUE(nb.empty());
}

namespace {

// One ZRLE-style rectangle: compact length and the deflate bytes.
std::string zip_rect(mirn::refc_obj<stream_compress> &compressor, const std::string &data)
{
    // The compressor is handed in by reference and outlives the writer, so a later call continues
    // the same deflate stream with its history.
    zip_writer w(compressor);
    w.write(data.data(), data.size());
    const std::string z = w.finish().to_string();
    stream_out_nb out;
    // The flag must be set before the length is written, because it picks the form: a length of
    // 200 goes out as 80 c8 and not as four bytes.
    out.compact = 1;
    writeCompactU32(out, uint32_t(z.size()));
    out.bytes(z.data(), z.size());
    out.flush();
    return out.buffer().to_string();
}

} // namespace

TEST(StreamsTest, ZipStreamSharesOneInflateStreamAndWaitsForWholeRectangles)
{
    mirn::refc_obj<stream_compress> compressor;
    const std::string first(5000, 'x');
    const std::string second = "second rectangle";
    std::string wire = zip_rect(compressor, first);
    wire += zip_rect(compressor, second);  // in this order: one deflate stream

    mirn::refc_obj<stream_decompress> decompressor;
    mirn::netbuf input;
    std::vector<std::string> got;
    uint64_t consumed = 0;
    // The wire arrives one byte at a time, and a new input stream starts at the front of the
    // netbuf after each byte. The decompressor is kept across these attempts, so an attempt that
    // ends in incomplete must leave its state untouched.
    for (size_t i = 0; i < wire.size(); ++i) {
        input.append(wire.data() + i, 1);
        stream_in_nb in(input);
        in.compact = 1;
        try {
            const uint64_t want = got.empty() ? first.size() : second.size();
            stream_in_zip zin(in, decompressor, want);
            zin.fill(want);
            // The bytes are copied out now because zin.pos points at memory the text does not own,
            // and the next rectangle is inflated through the same decompressor.
            got.emplace_back(reinterpret_cast<const char *>(zin.pos), want);
            EXPECT_EQ(zin.left(), want);
            in.commit();
            // Bytes appended so far minus bytes still in the netbuf gives the total that commits
            // have dropped; the catch below checks later attempts against it.
            consumed = i + 1 - uint64_t(input.size());
        } catch (const incomplete &) {
            // Nothing of the partial rectangle was consumed.
            EXPECT_EQ(uint64_t(input.size()), i + 1 - consumed);
        }
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], first);
    EXPECT_EQ(got[1], second);
}

// Rectangles inflated into the decompressor's kept block: one that fits,
// ones that make it grow while inflating (what came out before the growth
// must survive it), a small one after the big ones, in one deflate stream.
TEST(StreamsTest, ZipStreamInflatesEveryRectangleWholeIntoItsKeptBlock)
{
    std::mt19937 rng(11);
    auto noise = [&](size_t n) {
        std::string s(n, '\0');
        for (char &c : s)
            c = char(rng());
        return s;
    };
    std::string repeated;
    // The current length is part of the row text, so rows differ, yet the whole still compresses
    // far better than the noise.
    while (repeated.size() < 200000)
        repeated += "tile row " + std::to_string(repeated.size());
    const std::string rects[] = {"first", noise(70000), repeated, noise(300000), std::string(1, 'x'), noise(1000)};
    mirn::refc_obj<stream_compress> compressor;
    std::string wire;
    for (const std::string &r : rects)
        wire += zip_rect(compressor, r);

    mirn::netbuf input;
    input.append(wire);
    // One input stream serves all the rectangles without a commit, so each zip stream must leave
    // it exactly at the next length.
    stream_in_nb in(input);
    in.compact = 1;
    mirn::refc_obj<stream_decompress> decompressor;
    for (const std::string &r : rects) {
        stream_in_zip zin(in, decompressor, r.size());
        ASSERT_EQ(zin.fill(r.size()), r.size());
        // Comparing inside EXPECT_TRUE makes a mismatch print the size instead of up to 300000 raw
        // bytes.
        EXPECT_TRUE(std::string(reinterpret_cast<const char *>(zin.pos), r.size()) == r) << r.size();
    }
    EXPECT_EQ(in.available(), 0u);
}

// After a restart the inflater reads a new deflate stream from its header,
// whether the old one was read part of the way or failed.
TEST(StreamsTest, RestartedInflaterReadsANewStream)
{
    mirn::refc_obj<stream_compress> old_stream;
    const std::string earlier = zip_rect(old_stream, std::string(3000, 'a'));
    stream_out_nb bad;
    bad.compact = 1;
    writeCompactU32(bad, 20);
    // These bytes cannot begin a zlib stream: the low four bits of the first byte name the method,
    // which must be 8, and 0xEE has 14 there.
    bad.bytes(std::string(20, char(0xEE)).data(), 20);
    bad.flush();
    const std::string garbage = bad.buffer().to_string();
    const struct {
        std::string before;
        bool fails;
    } cases[] = {{earlier, false}, {garbage, true}};
    for (const auto &c : cases) {
        mirn::refc_obj<stream_compress> fresh;
        const std::string data = "after the restart";
        mirn::netbuf old_input, new_input;
        old_input.append(c.before);
        new_input.append(zip_rect(fresh, data));
        stream_in_nb old_in(old_input), in(new_input);
        old_in.compact = in.compact = 1;
        mirn::refc_obj<stream_decompress> decompressor;
        // Constructing the zip stream must succeed even for the garbage, whose length of 20 is
        // honest; the error comes out of fill.
        stream_in_zip first(old_in, decompressor, 3000);
        if (c.fails)
            EXPECT_THROW(first.fill(0), mirn::exception);
        else
            EXPECT_EQ(first.fill(0), 3000u);
        // Without the restart the inflater would take the new stream's header for more data of the
        // old one, or stay in its failed state.
        decompressor->restart();
        stream_in_zip zin(in, decompressor, data.size());
        ASSERT_EQ(zin.fill(data.size()), data.size());
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(zin.pos), data.size()), data);
    }
}

TEST(StreamsTest, InflateStopsPastItsOutputCap)
{
    // A block grown by an earlier rectangle must not let a later one past
    // its own cap.
    const struct {
        // warm is the size of an earlier rectangle (0 for none), size what the tested one inflates
        // to, and cap what its reader allows. 4097 against 4096 misses by a single byte; 1 << 20
        // against 100000 would still be over after a warm-up of 400000.
        size_t warm, size, cap;
        bool fits;
    } cases[] = {
        {0, 4096, 4096, true}, {0, 4097, 4096, false}, {0, 1 << 20, 4096, false},
        {400000, 100000, 100000, true}, {400000, 1 << 20, 100000, false},
    };
    for (const auto &c : cases) {
        mirn::refc_obj<stream_compress> compressor;
        const std::string warm(c.warm, 'w'), data(c.size, '0');
        std::string wire = c.warm ? zip_rect(compressor, warm) : std::string();
        wire += zip_rect(compressor, data);  // after the warm one: one deflate stream
        mirn::netbuf input;
        input.append(wire);
        stream_in_nb in(input);
        in.compact = 1;
        mirn::refc_obj<stream_decompress> decompressor;
        if (c.warm) {
            stream_in_zip first(in, decompressor, c.warm);
            ASSERT_EQ(first.fill(c.warm), c.warm);
        }
        stream_in_zip zin(in, decompressor, c.cap);
        try {
            // The argument of fill is a minimum: asking for one byte still inflates the whole
            // rectangle and returns its size.
            EXPECT_EQ(zin.fill(1), c.size) << c.size << " " << c.cap;
            EXPECT_TRUE(c.fits) << "inflated past the cap: " << c.size << " " << c.cap;
        } catch (const mirn::exception &e) {
            EXPECT_FALSE(c.fits) << c.size << " " << c.cap;
            EXPECT_EQ(e.description(), mirn::exception::function("stream_").description());
        }
    }
}

TEST(StreamsTest, CompressorStartsLazilyAndStreamEndIsAFailure)
{
    auto c = make_zlib_compressor();
    mirn::netbuf out;
    // Flushing and taking before the first write must produce nothing, not even a zlib header; the
    // write of "abc" is what initialises the compressor.
    c->flush();
    c->take(out);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(c->is_initialised());
    EXPECT_EQ(c->kind(), 0);
    c->write("abc", 3);
    EXPECT_TRUE(c->is_initialised());
    auto copy = c->clone();
    EXPECT_TRUE(copy->is_initialised());

    // A complete zlib stream fed to the inflater: Z_STREAM_END is a failure.
    std::string whole(64, '\0');
    // compress reads n as the room in whole and sets it to the length it wrote, so the write below
    // passes just the real stream.
    uLongf n = uLongf(whole.size());
    compress(reinterpret_cast<Bytef *>(whole.data()), &n, reinterpret_cast<const Bytef *>("hello"), 5);
    auto d = make_zlib_decompressor();
    try {
        d->write(whole.data(), n);
        FAIL();
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), mirn::exception::function("stream_").description());
    }
    // A reset after a full flush starts a fresh stream the inflater can read.
    auto r = make_zlib_compressor();
    r->write("one", 3);
    // "one" was written but not taken, and the reset must drop it: the inflater below sees a
    // stream holding "two" alone.
    r->reset();
    r->write("two", 3);
    r->flush();
    mirn::netbuf z;
    r->take(z);
    auto d2 = make_zlib_decompressor();
    const std::string zs = z.to_string();
    d2->write(zs.data(), zs.size());
    d2->flush();
    mirn::netbuf plain;
    d2->take(plain);
    EXPECT_EQ(plain.to_string(), "two");
}

TEST(StreamsTest, MemBufKeepsItsBlockWhenShrinking)
{
    mem_buf b;
    b.resize(100);
    uint8_t *block = b.data();
    b.resize(10);
    EXPECT_EQ(b.data(), block);
    EXPECT_EQ(b.size(), 10u);
    b.data()[0] = 42;
    mem_buf c;
    c.assign(b);
    EXPECT_EQ(c.size(), 10u);
    EXPECT_EQ(c.data()[0], 42);
    b.resize(11);
    EXPECT_EQ(b.size(), 11u);
    b.clear();
    EXPECT_EQ(b.data(), nullptr);
    uint32_t dst[4 * 4] = {};
    const uint32_t src[2 * 2] = {1, 2, 3, 4};
    // The strides, 16 and 8, are in bytes, for rows of four and two pixels. The 2 by 2 block lands
    // at column 1, row 2, so its first pixel goes to index 2 * 4 + 1 = 9 and its last to 3 * 4 + 2
    // = 14.
    blit32(dst, 16, 1, 2, 2, 2, src, 8);
    EXPECT_EQ(dst[2 * 4 + 1], 1u);
    EXPECT_EQ(dst[3 * 4 + 2], 4u);
    EXPECT_EQ(dst[0], 0u);
}
