/*
 * Splits key=value text from an optional binary payload after the first NUL, then checks an RSA
 * signature over both. Loading fills a map the caller keeps; verification rebuilds the signed
 * bytes from that map, so the loaded text is not needed again. The SHA-512 digest and the decoded
 * signature go to verify_rsa, which reads the key blob into an Mbed TLS context, verifies and
 * frees it.
 */
#include "kv_file.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/mmap.h>

#include <mbedtls/rsa.h>

#include <fcntl.h>

#include <cstring>
#include <memory>

namespace mirn {

void kv_load_content(const std::string &text, std::map<std::string, std::string> &entries, std::string *payload)
{
    size_t nul = text.find('\0');
    parse_map(entries, nul == std::string::npos ? text : text.substr(0, nul));
    if (!payload)
        return;
    if (nul == std::string::npos)
        throw exception::function("kv_load_content");
    // Later NULs belong to the payload, so only the first one splits the text. A NUL as the very
    // last byte gives an empty payload, not an error.
    payload->assign(text, nul + 1, std::string::npos);
}

void kv_load_file(const std::string &path, std::map<std::string, std::string> &entries, std::string *payload)
{
    _mmap *map = mmap_open(path.c_str(), O_RDONLY, 0);
    std::string text;
    // The copy can throw for lack of memory, and the raw mapping has no owner that would close it.
    try {
        text.assign(static_cast<const char *>(map->data), static_cast<size_t>(map->length));
    } catch (...) {
        mmap_close(map);
        throw;
    }
    mmap_close(map);
    kv_load_content(text, entries, payload);
}

bool kv_verify(const std::string &key_blob, const std::map<std::string, std::string> &entries,
               const std::string *payload)
{
    auto found = entries.find("signature");
    if (found == entries.end())
        return false;
    std::string signature = found->second;
    try {
        xstd::decode_base64(signature);
    } catch (const exception &) {
        return false;
    }
    std::map<std::string, std::string> covered(entries);
    // Only the signature itself leaves the signed set; signature_key stays covered, so changing it
    // invalidates the signature.
    covered.erase("signature");
    std::string signed_text = join_map(covered);
    // A null payload and an empty one hash differently: the empty one still adds this NUL.
    if (payload)
        signed_text.push_back('\0');

    xstd::sha512 hash;
    hash.update(signed_text.data(), signed_text.size());
    if (payload)
        hash.update(payload->data(), payload->size());
    std::string digest = hash.finish();

    return verify_rsa(reinterpret_cast<const unsigned char *>(key_blob.data()), key_blob.size(),
                      reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                      reinterpret_cast<const unsigned char *>(digest.data()), digest.size());
}

int kv_verify_get_key(const std::map<std::string, std::string> &entries)
{
    auto found = entries.find("signature_key");
    return found != entries.end() && found->second == "development" ? 1 : 0;
}

} // namespace mirn

namespace {

// One length-prefixed big-endian number of the blob into `number`.
bool read_number(mbedtls_mpi *number, const unsigned char *&at, size_t &left)
{
    if (left < 2)
        return false;
    // The bytes 02 00 give (2 << 8) | 0 = 512, so 512 more bytes must remain after the prefix.
    size_t length = (size_t(at[0]) << 8) | at[1];
    at += 2;
    left -= 2;
    if (left < length)
        return false;
    if (mbedtls_mpi_read_binary(number, at, length) != 0)
        return false;
    at += length;
    left -= length;
    return true;
}

} // namespace

bool verify_rsa_read(mbedtls_rsa_context *rsa, const unsigned char *key, size_t key_length)
{
    mbedtls_rsa_init(rsa, MBEDTLS_RSA_PKCS_V15, 0);
    const unsigned char *at = key;
    size_t left = key_length;
    if (!read_number(&rsa->N, at, left) || !read_number(&rsa->E, at, left)) {
        mbedtls_rsa_free(rsa);
        return false;
    }
    // Set by hand because N is written straight into the context. Leading zero bytes of N do not
    // count towards it.
    rsa->len = mbedtls_mpi_size(&rsa->N);
    return true;
}

bool verify_rsa(mbedtls_rsa_context *rsa, const unsigned char *signature, size_t signature_length,
                const unsigned char *digest, size_t digest_length)
{
    // mbedtls_rsa_pkcs1_verify takes no signature length and reads rsa->len bytes, so the sizes
    // must match first. The second bound keeps the cast to unsigned int from truncating.
    if (signature_length != rsa->len || digest_length > 0xffffffffu)
        return false;
    // Mbed TLS checks the modulus against the exponent and its limits itself
    // and returns an error for a key it cannot use.
    return mbedtls_rsa_pkcs1_verify(rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_NONE,
                                    static_cast<unsigned int>(digest_length), digest, signature) == 0;
}

bool verify_rsa(const unsigned char *key, size_t key_length, const unsigned char *signature, size_t signature_length,
                const unsigned char *digest, size_t digest_length)
{
    mbedtls_rsa_context rsa;
    if (!verify_rsa_read(&rsa, key, key_length))
        return false;
    bool valid = verify_rsa(&rsa, signature, signature_length, digest, digest_length);
    mbedtls_rsa_free(&rsa);
    return valid;
}
