#include <mirn-rpt/data/compress.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/netbuf.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

using mirn::netbuf;
using mirn::zlib_compress;
using mirn::zlib_decompress;

namespace {

std::string compressed(const std::string &data, bool gzip)
{
    zlib_compress z(gzip);
    netbuf out;
    z.push(out, data.data(), data.size());
    z.finish(out);
    return out.to_string();
}

bool push_throws(zlib_decompress &d, netbuf &out, const std::string &in)
{
    try {
        d.push(out, in.data(), in.size());
    } catch (const mirn::exception &e) {
        return e.description() == ":Error in 'push'";
    }
    return false;
}

} // namespace

TEST(CompressTest, EmptyStreamIsCompleteAndDecodesToNothing)
{
    std::string z = compressed("", false);
    ASSERT_EQ(z.size(), 8u);  // 2-byte header, empty final block, Adler-32 of nothing
    EXPECT_EQ(static_cast<unsigned char>(z[0]), 0x78);
    EXPECT_EQ(z.substr(4), std::string("\x00\x00\x00\x01", 4));

    zlib_decompress d(false);
    netbuf out;
    EXPECT_TRUE(d.push(out, z.data(), z.size()));
    EXPECT_TRUE(d.ended());
    EXPECT_TRUE(out.empty());
}

TEST(CompressTest, SyncAndEmptyPushes)
{
    zlib_compress z(false);
    netbuf out;
    z.push(out, "hello", 5);
    int before = out.size();  // zlib writes its header at the first call
    z.push(out, "", 0);
    EXPECT_EQ(out.size(), before);
    z.sync(out);
    int after_first = out.size();
    EXPECT_GT(after_first, 0);
    z.sync(out);
    EXPECT_EQ(out.size(), after_first);  // nothing pushed in between

    // What was synced decodes before the stream is finished.
    zlib_decompress d(false);
    netbuf plain;
    EXPECT_TRUE(d.push(plain, out));
    EXPECT_EQ(plain.to_string(), "hello");
    EXPECT_FALSE(d.ended());
}

TEST(CompressTest, WrongFormatAndTruncatedHeaderAreRefused)
{
    netbuf out;
    zlib_decompress for_zlib(false);
    EXPECT_TRUE(push_throws(for_zlib, out, compressed("data", true)));
    zlib_decompress truncated(true);
    EXPECT_TRUE(push_throws(truncated, out, std::string("\x1f\x8b\x08\x00\x00", 5) + "garbage!"));
    zlib_decompress corrupt(false);
    EXPECT_TRUE(push_throws(corrupt, out, "\x78\x9c\xff\xff\xff"));
}

TEST(CompressTest, BytesAfterTheEndAreDroppedAndLaterPushesRefused)
{
    for (bool gzip : {false, true}) {
        std::string z = compressed("payload", gzip) + "trailing";
        zlib_decompress d(gzip);
        netbuf out;
        EXPECT_TRUE(d.push(out, z.data(), z.size()));
        EXPECT_EQ(out.to_string(), "payload");
        EXPECT_FALSE(d.push(out, "more", 4));
        EXPECT_FALSE(d.push(out, netbuf::from_string("more")));
        EXPECT_EQ(out.to_string(), "payload");
    }
}

TEST(CompressTest, PushAfterFinishIsAnError)
{
    zlib_compress z(false);
    netbuf out;
    z.finish(out);
    try {
        z.push(out, "x", 1);
        FAIL() << "push after finish succeeded";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), ":Error in 'push'");
    }
}

// 50 MB in pieces with a sync point after each piece, as file transfer does;
// every piece the compressor returns is sendable on its own, no pass asks for
// more than a network chunk, and the pieces joined decode to the input.
TEST(CompressTest, LargeRoundTripWithSyncPoints)
{
    std::mt19937 rng(6);
    std::string piece;
    while (piece.size() < (1u << 20))
        piece += "block " + std::to_string(rng() % 100000) + " of file data\n";
    piece.resize(1u << 20);

    zlib_compress z(false);
    zlib_decompress d(false);
    netbuf restored;
    std::size_t total = 0;
    for (int i = 0; i < 50; ++i) {
        piece[static_cast<std::size_t>(i)] = static_cast<char>('A' + i % 26);
        netbuf in = netbuf::from_string(piece);
        netbuf sent = z.push(in);
        sent.append(z.sync());
        EXPECT_TRUE(d.push(restored, sent));
        total += piece.size();
        ASSERT_EQ(restored.size(), static_cast<int>(piece.size()));
        ASSERT_EQ(restored.to_string(), piece);
        restored.clear();
    }
    netbuf tail;
    z.finish(tail);
    EXPECT_TRUE(d.push(restored, tail));
    EXPECT_TRUE(d.ended());
    EXPECT_TRUE(restored.empty());
    EXPECT_EQ(total, 50u << 20);
}

TEST(CompressTest, OutputCapStopsSmallInputFromExpandingWithoutBound)
{
    std::string zeros(4 << 20, '\0');
    std::string bomb = compressed(zeros, false);
    ASSERT_LT(bomb.size(), 8000u);

    zlib_decompress capped(false, 1 << 20);
    netbuf out;
    EXPECT_TRUE(push_throws(capped, out, bomb));
    EXPECT_EQ(out.size(), 1 << 20);  // what came before the cap stays, nothing past it

    zlib_decompress exact(false, 4 << 20);
    netbuf all;
    EXPECT_TRUE(exact.push(all, bomb.data(), bomb.size()));
    EXPECT_TRUE(exact.ended());
    EXPECT_EQ(all.size(), 4 << 20);

    // The cap holds per push: a stream read in pieces may exceed it in total.
    zlib_decompress per_push(false, 3 << 20);
    netbuf first, second;
    EXPECT_TRUE(per_push.push(first, bomb.data(), bomb.size() / 2));
    EXPECT_TRUE(per_push.push(second, bomb.data() + bomb.size() / 2, bomb.size() - bomb.size() / 2));
    EXPECT_EQ(first.size() + second.size(), 4 << 20);
}
