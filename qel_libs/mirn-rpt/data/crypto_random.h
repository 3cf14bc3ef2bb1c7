#pragma once
// Random bytes: cryptographic bytes from a CTR-DRBG seeded by the Mbed TLS
// entropy collector (backed by getrandom), and cheap bytes from the library's
// Mersenne Twister for what nobody needs to guess.
//
// Any thread may ask for bytes; the generator is used under its own
// recursive lock. init_crypto() seeds it once at start-up; a call before that
// seeds it on the spot. The generator reseeds itself in a forked child so
// that parent and child never share a stream. When the CTR-DRBG cannot be
// seeded or fails, the bytes come straight from getrandom: callers always get
// unpredictable bytes.
#include <cstddef>
#include <string>

namespace xstd {

// 0, or the Mbed TLS error code of the CTR-DRBG seeding.
int init_crypto();

// Fills `count` bytes (nothing for 0 or less). The source flag once chose a
// second generator; every value now gets the CTR-DRBG, the flag is kept for
// the callers' signature.
void crypto_random_bytes(unsigned char *buffer, int count, bool source);
// Appends `count` bytes to the text.
void crypto_random_bytes(std::string &text, int count, bool source);

// The random callback for TLS configurations (the CTR-DRBG path); the context
// is ignored. Returns 0.
int rnd_f(void *context, unsigned char *buffer, size_t length);

// `count` bytes from mirn::rand, NOT for secrets, nonces or names that an
// attacker could race for. Empty for 0 or less.
std::string get_random_bytes(int count);

} // namespace xstd
