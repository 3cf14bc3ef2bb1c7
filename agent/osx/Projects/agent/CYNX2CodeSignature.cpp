#include "CYNX2CodeSignature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#if __has_include("CYNX2CodeSigningKey.inc")
#include "CYNX2CodeSigningKey.inc" // defines kBuiltInSigningKey, from the build configuration
#else
static const char *const kBuiltInSigningKey = "";
#endif

namespace {

constexpr size_t kMagicLength = 8;
constexpr size_t kMaxSignature = 1024;

std::mutex gKeyLock;
std::string gTestKey;

std::string trustedKey()
{
    std::lock_guard<std::mutex> guard(gKeyLock);
    return gTestKey.empty() ? std::string(kBuiltInSigningKey) : gTestKey;
}

struct PkeyFree
{
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree
{
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct BioFree
{
    void operator()(BIO *b) const { BIO_free(b); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Pkey readKey(const std::string &pem, bool isPrivate)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return nullptr;
    EVP_PKEY *key = isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                              : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    if (key && EVP_PKEY_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        return nullptr;
    }
    return Pkey(key);
}

bool readExactly(int fd, void *into, size_t length, off_t at)
{
    char *p = static_cast<char *>(into);
    while (length > 0) {
        const ssize_t n = ::pread(fd, p, length, at);
        if (n <= 0)
            return false;
        p += n;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

std::string pemOf(EVP_PKEY *key, bool isPrivate)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio)
        return std::string();
    const int ok = isPrivate ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                             : PEM_write_bio_PUBKEY(bio.get(), key);
    if (ok != 1)
        return std::string();
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

} // namespace

void CYNX2CodeSignature::setTrustedKeyForTesting(const std::string &publicKeyPem)
{
    std::lock_guard<std::mutex> guard(gKeyLock);
    gTestKey = publicKeyPem;
}

bool CYNX2CodeSignature::verify(const std::string &path, std::string &problem)
{
    const Pkey key = readKey(trustedKey(), false);
    if (!key) {
        problem = "no code-signing key is configured";
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        problem = "cannot open the file";
        return false;
    }
    struct Closer
    {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        problem = "not a regular file";
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size < kMagicLength + 4) {
        problem = "no signature";
        return false;
    }
    char tail[kMagicLength + 4];
    if (!readExactly(fd, tail, sizeof tail, static_cast<off_t>(size - sizeof tail)) ||
        std::memcmp(tail + 4, MAGIC, kMagicLength) != 0) {
        problem = "no signature";
        return false;
    }
    const uint32_t sigLength = static_cast<uint32_t>(static_cast<unsigned char>(tail[0])) |
                               static_cast<uint32_t>(static_cast<unsigned char>(tail[1])) << 8 |
                               static_cast<uint32_t>(static_cast<unsigned char>(tail[2])) << 16 |
                               static_cast<uint32_t>(static_cast<unsigned char>(tail[3])) << 24;
    if (sigLength == 0 || sigLength > kMaxSignature || uint64_t{sigLength} + sizeof tail > size) {
        problem = "malformed signature";
        return false;
    }
    const uint64_t contentLength = size - sizeof tail - sigLength;
    std::vector<unsigned char> signature(sigLength);
    if (!readExactly(fd, signature.data(), sigLength, static_cast<off_t>(contentLength))) {
        problem = "cannot read the signature";
        return false;
    }

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> sha(EVP_MD_CTX_new());
    if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) {
        problem = "no SHA-256";
        return false;
    }
    std::vector<char> buffer(64 * 1024);
    for (uint64_t at = 0; at < contentLength;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), contentLength - at));
        if (!readExactly(fd, buffer.data(), want, static_cast<off_t>(at))) {
            problem = "cannot read the file";
            return false;
        }
        EVP_DigestUpdate(sha.get(), buffer.data(), want);
        at += want;
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int digestLength = 0;
    if (EVP_DigestFinal_ex(sha.get(), digest, &digestLength) != 1) {
        problem = "no SHA-256";
        return false;
    }

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), digest, sizeof digest) != 1) {
        problem = "the signature does not match the trusted key";
        return false;
    }
    return true;
}

bool CYNX2CodeSignature::sign(std::string &bytes, const std::string &privateKeyPem)
{
    const Pkey key = readKey(privateKeyPem, true);
    if (!key)
        return false;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int digestLength = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &digestLength, EVP_sha256(), nullptr) != 1)
        return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    size_t length = 0;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, digest, sizeof digest) != 1)
        return false;
    std::vector<unsigned char> signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, digest, sizeof digest) != 1)
        return false;
    bytes.append(reinterpret_cast<const char *>(signature.data()), length);
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
    bytes.append(MAGIC, kMagicLength);
    return true;
}

bool CYNX2CodeSignature::makeKeyPair(std::string &privateKeyPem, std::string &publicKeyPem)
{
    EVP_PKEY *raw = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                 EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return false;
    const Pkey key(raw);
    privateKeyPem = pemOf(key.get(), true);
    publicKeyPem = pemOf(key.get(), false);
    return !privateKeyPem.empty() && !publicKeyPem.empty();
}
