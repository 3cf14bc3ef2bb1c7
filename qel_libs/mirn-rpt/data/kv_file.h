#pragma once
// Signed key-value files: key=value lines, optionally a NUL byte and a
// binary payload, with a "signature" entry made by the maker's RSA key over
// the other entries and the payload.
//
// The signed bytes are the entries other than "signature" in byte-wise key
// order, each "key=value\n" as trimmed on loading, then (when a payload is
// checked) one NUL byte and the payload. The digest is SHA-512, the signature
// a PKCS#1 v1.5 block over the raw 64 digest bytes (no DigestInfo).
//
// A public key blob is a 16-bit big-endian length and the modulus bytes
// (big-endian), then a 16-bit big-endian length and the exponent bytes;
// bytes after the exponent are ignored.
#include <map>
#include <string>

struct mbedtls_rsa_context;

namespace mirn {

// Adds the entries of the text up to its first NUL (a later key replaces an
// earlier one; existing entries stay). With `payload`, the text must hold a
// NUL and everything after it is the payload; without one the call throws
// "kv_load_content" after the entries were added. A bad line throws
// "parse_map_line".
void kv_load_content(const std::string &text, std::map<std::string, std::string> &entries,
                     std::string *payload = nullptr);
// The same over a whole file; an unreadable or empty file throws.
void kv_load_file(const std::string &path, std::map<std::string, std::string> &entries,
                  std::string *payload = nullptr);
// True when "signature" is a valid signature by `key_blob` over the entries
// and, when given, the payload. Never throws for bad signatures or keys.
bool kv_verify(const std::string &key_blob, const std::map<std::string, std::string> &entries,
               const std::string *payload = nullptr);
// 1 when "signature_key" is exactly "development", else 0 (production).
int kv_verify_get_key(const std::map<std::string, std::string> &entries);

} // namespace mirn

// RSA PKCS#1 v1.5 verification of a raw digest with a public key blob.
bool verify_rsa(const unsigned char *key, size_t key_length, const unsigned char *signature, size_t signature_length,
                const unsigned char *digest, size_t digest_length);
// The same with a key already read; the context stays the caller's.
bool verify_rsa(mbedtls_rsa_context *rsa, const unsigned char *signature, size_t signature_length,
                const unsigned char *digest, size_t digest_length);
// Reads a blob into a context the caller has not initialised; true when it
// was read (the caller then frees it with mbedtls_rsa_free). On false the
// context is already freed.
bool verify_rsa_read(mbedtls_rsa_context *rsa, const unsigned char *key, size_t key_length);
