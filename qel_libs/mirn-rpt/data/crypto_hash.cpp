/*
 * Computes SHA-1, SHA-512 and MD5 in steps, and MD4 and MD5 in one call, by handing the work to
 * Mbed TLS. Each streaming class keeps its library context behind a void pointer, so users of the
 * header need no Mbed TLS types; the small cast helpers below turn it back. Data reaches a context
 * through the raw-pointer update, which the buffer overload calls once per piece.
 */
#include "crypto_hash.h"

#include <mirn-rpt/core/netbuf.h>

#include <mbedtls/md4.h>
#include <mbedtls/md5.h>
#include <mbedtls/sha1.h>
#include <mbedtls/sha512.h>

namespace xstd {

void crypto_hash_common::update(const mirn::netbuf &data)
{
    // The loop consumes its buffer from the front, so it works on its own object and leaves the
    // caller's const buffer as it was.
    mirn::netbuf rest(data);
    while (!rest.empty()) {
        const char *piece = nullptr;
        int length = 0;
        rest.front(piece, length, 2147483647);
        // Without a positive length nothing would be erased below, and the loop would never end.
        if (length <= 0)
            break;
        // Virtual call: the bytes go to the raw-pointer update of the concrete hash.
        update(piece, static_cast<size_t>(length));
        rest.erase_front(length);
    }
}

// The *_ret functions of Mbed TLS 2 cannot fail for these software
// implementations; their results carry no information here.

namespace {
mbedtls_sha1_context *sha1_of(void *p) { return static_cast<mbedtls_sha1_context *>(p); }
mbedtls_sha512_context *sha512_of(void *p) { return static_cast<mbedtls_sha512_context *>(p); }
mbedtls_md5_context *md5_of(void *p) { return static_cast<mbedtls_md5_context *>(p); }
} // namespace

sha1::sha1() : m_context(new mbedtls_sha1_context)
{
    mbedtls_sha1_init(sha1_of(m_context));
    // Inside a constructor this runs the class's own clear, so the new object can be fed at once.
    clear();
}
sha1::~sha1()
{
    mbedtls_sha1_free(sha1_of(m_context));
    // The library's free call wipes the context but does not release the struct, so it is deleted
    // here, through its real type because deleting a void pointer is undefined.
    delete sha1_of(m_context);
}
void sha1::clear() { (void)mbedtls_sha1_starts_ret(sha1_of(m_context)); }
void sha1::update(const void *data, size_t length)
{
    (void)mbedtls_sha1_update_ret(sha1_of(m_context), static_cast<const unsigned char *>(data), length);
}
std::string sha1::finish()
{
    unsigned char digest[20];
    (void)mbedtls_sha1_finish_ret(sha1_of(m_context), digest);
    // The explicit length matters: a digest may contain zero bytes, which would cut a C string
    // short.
    return std::string(reinterpret_cast<char *>(digest), sizeof digest);
}

sha512::sha512() : m_context(new mbedtls_sha512_context)
{
    mbedtls_sha512_init(sha512_of(m_context));
    clear();
}
sha512::~sha512()
{
    mbedtls_sha512_free(sha512_of(m_context));
    delete sha512_of(m_context);
}
// The 0 selects SHA-512; a 1 would select SHA-384 in the same context type.
void sha512::clear() { (void)mbedtls_sha512_starts_ret(sha512_of(m_context), 0); }
void sha512::update(const void *data, size_t length)
{
    (void)mbedtls_sha512_update_ret(sha512_of(m_context), static_cast<const unsigned char *>(data), length);
}
std::string sha512::finish()
{
    unsigned char digest[64];
    (void)mbedtls_sha512_finish_ret(sha512_of(m_context), digest);
    return std::string(reinterpret_cast<char *>(digest), sizeof digest);
}

md5::md5() : m_context(new mbedtls_md5_context)
{
    mbedtls_md5_init(md5_of(m_context));
    clear();
}
md5::~md5()
{
    mbedtls_md5_free(md5_of(m_context));
    delete md5_of(m_context);
}
void md5::clear() { (void)mbedtls_md5_starts_ret(md5_of(m_context)); }
void md5::update(const void *data, size_t length)
{
    (void)mbedtls_md5_update_ret(md5_of(m_context), static_cast<const unsigned char *>(data), length);
}
std::string md5::finish()
{
    unsigned char digest[16];
    (void)mbedtls_md5_finish_ret(md5_of(m_context), digest);
    return std::string(reinterpret_cast<char *>(digest), sizeof digest);
}

std::string get_md4(const std::string &text)
{
    // One-shot call: the library sets up and discards its own context, so no state survives
    // between texts.
    unsigned char digest[16];
    (void)mbedtls_md4_ret(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
    return std::string(reinterpret_cast<char *>(digest), sizeof digest);
}

std::string get_md5(const std::string &text)
{
    unsigned char digest[16];
    (void)mbedtls_md5_ret(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
    return std::string(reinterpret_cast<char *>(digest), sizeof digest);
}

} // namespace xstd
