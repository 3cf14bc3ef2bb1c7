// Digest throughput next to OpenSSL's on the same bytes, and the time to
// check one signed definition (SHA-512 over the payload plus RSA-4096).
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/kv_file.h>
#include <mirn_pack_tool/pack_writer.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <map>
#include <string>

namespace {

const std::string &data(size_t size)
{
    // Buffers are kept per size. References into a std::map stay valid when other keys are added,
    // so a caller's reference survives later calls with different sizes.
    static std::map<size_t, std::string> cache;
    std::string &bytes = cache[size];
    if (bytes.empty()) {
        bytes.resize(size);
        // The bytes depend only on the index: byte 0 is 0, and byte 1 is 2654435761 >> 13 =
        // 324027, whose low eight bits are 187.
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    return bytes;
}

template <class Hash>
void BM_mirn(benchmark::State &state)
{
    const std::string &bytes = data(size_t(state.range(0)));
    // One hash object serves all iterations; clear() at the top of the loop starts each digest
    // afresh after the previous finish().
    Hash hash;
    for (auto _ : state) {
        hash.clear();
        hash.update(bytes.data(), bytes.size());
        benchmark::DoNotOptimize(hash.finish());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void openssl_digest(benchmark::State &state, const EVP_MD *md)
{
    const std::string &bytes = data(size_t(state.range(0)));
    // The context is allocated once and reinitialised by EVP_DigestInit_ex in each iteration, so
    // its allocation stays out of the timing, as the hash object's construction does in BM_mirn.
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx, md, nullptr);
        EVP_DigestUpdate(ctx, bytes.data(), bytes.size());
        EVP_DigestFinal_ex(ctx, digest, &length);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void BM_openssl_sha512(benchmark::State &state) { openssl_digest(state, EVP_sha512()); }
void BM_openssl_md5(benchmark::State &state) { openssl_digest(state, EVP_md5()); }

// One definition with a 64 KiB payload, checked as the session host does.
void BM_kv_verify(benchmark::State &state)
{
    std::string payload = data(65536);
    std::map<std::string, std::string> entries{{"name", "bench"}, {"signature_key", "development"}};
    // Signing and fetching the key happen once before the loop, so only the check is timed.
    entries["signature"] = mirn_pack::sign_entries(entries, &payload);
    std::string blob = mirn_pack::public_key_blob();
    for (auto _ : state)
        benchmark::DoNotOptimize(mirn::kv_verify(blob, entries, &payload));
}

} // namespace

BENCHMARK_TEMPLATE(BM_mirn, xstd::sha512)->Arg(1 << 20);
BENCHMARK(BM_openssl_sha512)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_mirn, xstd::md5)->Arg(1 << 20);
BENCHMARK(BM_openssl_md5)->Arg(1 << 20);
BENCHMARK(BM_kv_verify)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
