#pragma once
// The two clocks of the library.
//
// relative_time(): milliseconds since the library started, from the
// monotonic clock; it never jumps with the wall clock. Every time-out,
// deadline and timer is measured on it.
// absolute_time(): wall-clock milliseconds since 1970, for time stamps.
// Both are the host's once this copy is bound to a host table.
#include <cstdint>
#include <ctime>

namespace mirn {

void init_timer();
int64_t relative_time();
int64_t absolute_time();
int64_t absolute_system_time();

// Milliseconds to seconds, truncated toward zero, and back.
inline time_t to_time_t(int64_t ms) { return static_cast<time_t>(ms / 1000); }
inline int64_t to_timer_t(time_t seconds) { return static_cast<int64_t>(seconds) * 1000; }
inline time_t absolute_time_t() { return to_time_t(absolute_time()); }
inline time_t relative_time_t() { return to_time_t(relative_time()); }

} // namespace mirn
