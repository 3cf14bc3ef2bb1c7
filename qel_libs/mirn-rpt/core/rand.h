#pragma once
// The library's pseudo-random generator (MT19937), for values that are not
// secrets: jitter, spreading, test data. Anything an attacker must not guess
// (challenges, keys, nonces, temporary names) comes from the system's
// cryptographic generator instead (get_challenge, the random-byte layer).
#include <cstdint>

namespace mirn {

// Seeds the C library's rand and random for this thread.
void foreign_thread(bool seed);
// Makes the generator's lock and seeds it from time, processor clock,
// thread id and process id.
void init_rand();
// The next 32-bit output, serialised; the host's when bound.
uint32_t rand();

} // namespace mirn
