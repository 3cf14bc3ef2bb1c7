#pragma once
// Thin wrappers over the system's clocks and a few small system queries, each
// one call with a fixed failure text (mirn::exception::function).
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace mirn {

// Whether clock_monotonic works; set once by init_unixtime at start-up.
extern bool g_has_monotonic;

// tzset, then probes the monotonic clock.
void init_unixtime();
// CLOCK_MONOTONIC; throws "clock_monotonic" when the system has none.
void clock_monotonic(timespec &ts);
// The wall clock (gettimeofday); throws "clock_realtime".
void clock_realtime(timespec &ts);
// Adds ms; only an overflow of the nanoseconds is carried (a negative ms can
// leave them negative).
void add_ms(timespec &ts, long long ms);
long long get_ns(const timespec &ts);
long long get_ms_from_ns(long long ns);
// localtime_r; throws "localtime".
void localtime(tm &out, long seconds);
// Online processors; 1 when it cannot be read.
int hardware_threads();
int get_max_fds();
void copy_memory(void *destination, const void *source, size_t length);
// count bytes for a login challenge, from the system's cryptographic
// generator: the peer must not be able to guess them. "" for 0 or less.
std::string get_challenge(int count);
// The 16-byte binary MD5 digest of text (answers to login challenges).
std::string get_md5(const std::string &text);
class netbuf;
// The same over a buffer's bytes.
std::string get_md5(const netbuf &data);
// Whether two answers to a challenge are equal, compared without an early
// exit so that the time taken tells a guesser nothing about how much of a
// guess was right (only the lengths may differ visibly).
bool same_proof(const std::string &a, const std::string &b);

} // namespace mirn
