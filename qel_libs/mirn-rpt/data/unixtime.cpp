#include "unixtime.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/crypto_hash.h>

#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mirn {

bool g_has_monotonic = false;

void init_unixtime()
{
    tzset();
    try {
        timespec ts;
        clock_monotonic(ts);
        g_has_monotonic = true;
    } catch (...) {
    }
}

void clock_monotonic(timespec &ts)
{
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0)
        throw exception::function("clock_monotonic");
}

void clock_realtime(timespec &ts)
{
    timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        throw exception::function("clock_realtime");
    ts.tv_sec = tv.tv_sec;
    ts.tv_nsec = static_cast<long>(tv.tv_usec) * 1000;
}

void add_ms(timespec &ts, long long ms)
{
    ts.tv_sec += static_cast<time_t>(ms / 1000);
    ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += ts.tv_nsec / 1000000000L;
        ts.tv_nsec %= 1000000000L;
    }
}

long long get_ns(const timespec &ts)
{
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long get_ms_from_ns(long long ns)
{
    return ns / 1000000LL;
}

void localtime(tm &out, long seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    if (!localtime_r(&t, &out))
        throw exception::function("localtime");
}

int hardware_threads()
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

int get_max_fds()
{
    return getdtablesize();
}

void copy_memory(void *destination, const void *source, size_t length)
{
    if (length)
        std::memcpy(destination, source, length);
}

std::string get_challenge(int count)
{
    if (count <= 0)
        return {};
    std::string bytes(static_cast<size_t>(count), '\0');
    size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = getrandom(&bytes[filled], bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw exception::system_error("get_challenge", "getrandom");
        }
        filled += static_cast<size_t>(n);
    }
    return bytes;
}

std::string get_md5(const std::string &text)
{
    return xstd::get_md5(text);
}

bool same_proof(const std::string &a, const std::string &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string get_md5(const netbuf &data)
{
    xstd::md5 h;
    h.update(data);
    return h.finish();
}

} // namespace mirn
