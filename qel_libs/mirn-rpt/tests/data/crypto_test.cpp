#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/crypto_random.h>
#include <mirn-rpt/data/hex.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

namespace {

struct vector_case {
    const char *name;
    std::string input;
    const char *digest;
};

std::string million_a() { return std::string(1000000, 'a'); }

std::unique_ptr<xstd::crypto_hash_common> make(const std::string &name)
{
    if (name == "sha1")
        return std::make_unique<xstd::sha1>();
    if (name == "sha512")
        return std::make_unique<xstd::sha512>();
    return std::make_unique<xstd::md5>();
}

} // namespace

// RFC 1320, RFC 1321, FIPS 180 examples.
TEST(CryptoHash, PublishedVectors)
{
    const vector_case cases[] = {
        {"md4", "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"md4", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"md4", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
        {"md5", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"md5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"md5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"sha1", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"sha1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"sha1", million_a(), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"sha512", "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"sha512", "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"sha512",
         "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.input.size()) + " bytes");
        std::string name = c.name;
        if (name == "md4") {
            EXPECT_EQ(xstd::hexcode(xstd::get_md4(c.input)), c.digest);
            continue;
        }
        if (name == "md5") {
            EXPECT_EQ(xstd::hexcode(xstd::get_md5(c.input)), c.digest);
        }
        auto hash = make(name);
        hash->update(c.input.data(), c.input.size());
        EXPECT_EQ(xstd::hexcode(hash->finish()), c.digest);
        // A cleared object starts over: nothing fed is the empty digest, the
        // same input again the same digest.
        hash->clear();
        hash->update(c.input.data(), c.input.size());
        EXPECT_EQ(xstd::hexcode(hash->finish()), c.digest);
    }
}

TEST(CryptoHash, ChunkedBufferMatchesOneBlockAndClearGivesEmptyDigest)
{
    std::string bytes;
    for (int i = 0; i < 100000; ++i)
        bytes.push_back(static_cast<char>(i * 7));
    mirn::netbuf pieces;
    for (size_t at = 0; at < bytes.size(); at += 4099)
        pieces.append(mirn::netbuf::from_string(bytes.substr(at, 4099)));
    ASSERT_EQ(pieces.size(), static_cast<int>(bytes.size()));

    for (const char *name : {"sha1", "sha512", "md5"}) {
        SCOPED_TRACE(name);
        auto whole = make(name), chunked = make(name), empty = make(name);
        whole->update(bytes.data(), bytes.size());
        chunked->update(pieces);
        EXPECT_EQ(chunked->finish(), whole->finish());
        std::string empty_digest = empty->finish();
        chunked->clear();
        EXPECT_EQ(chunked->finish(), empty_digest);
    }
}

TEST(CryptoRandom, CountsAppendAndDistinctOutput)
{
    xstd::init_crypto();
    for (bool source : {false, true}) {
        std::string text = "keep";
        xstd::crypto_random_bytes(text, 0, source);
        xstd::crypto_random_bytes(text, -3, source);
        EXPECT_EQ(text, "keep");
        xstd::crypto_random_bytes(text, 3000, source); // more than one generator request
        ASSERT_EQ(text.size(), 3004u);
        EXPECT_EQ(text.substr(0, 4), "keep");
        std::string other;
        xstd::crypto_random_bytes(other, 3000, source);
        EXPECT_NE(text.substr(4), other);
    }
    EXPECT_TRUE(xstd::get_random_bytes(0).empty());
    EXPECT_TRUE(xstd::get_random_bytes(-1).empty());
    EXPECT_EQ(xstd::get_random_bytes(16).size(), 16u);

    unsigned char tls[48] = {};
    EXPECT_EQ(xstd::rnd_f(nullptr, tls, sizeof tls), 0);
    EXPECT_NE(std::string(reinterpret_cast<char *>(tls), sizeof tls), std::string(sizeof tls, '\0'));
}

// A child made by fork must not repeat the bytes its parent draws next.
TEST(CryptoRandom, ForkedChildHasItsOwnStream)
{
    std::string warm;
    xstd::crypto_random_bytes(warm, 16, false);
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::string bytes;
        xstd::crypto_random_bytes(bytes, 32, false);
        ssize_t written = write(pipe_fds[1], bytes.data(), bytes.size());
        _exit(written == 32 ? 0 : 1);
    }
    close(pipe_fds[1]);
    std::string parent;
    xstd::crypto_random_bytes(parent, 32, false);
    char buffer[32];
    size_t got = 0;
    while (got < sizeof buffer) {
        ssize_t n = read(pipe_fds[0], buffer + got, sizeof buffer - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_EQ(got, sizeof buffer);
    EXPECT_NE(std::string(buffer, sizeof buffer), parent);
}
