#include "rand.h"

#include "host_hooks.h"
#include "lock.h"
#include "thread.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <random>

namespace mirn {

namespace {

uint32_t weak_seed()
{
    return static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)) + static_cast<uint64_t>(std::clock()) +
                                 get_current_thread_id() + static_cast<uint64_t>(getpid()));
}

struct generator {
    rec_mutex mutex;
    std::mt19937 mt{weak_seed()};
};

generator &gen()
{
    static generator *g = new generator;
    return *g;
}

} // namespace

void foreign_thread(bool seed)
{
    if (!seed)
        return;
    std::srand(weak_seed());
    srandom(weak_seed());
}

void init_rand()
{
    gen();
}

uint32_t rand()
{
    if (x_rand)
        return x_rand();
    generator &g = gen();
    rec_lock l(g.mutex);
    return static_cast<uint32_t>(g.mt() >> 1); // 0 to 2147483647, never negative as an int
}

} // namespace mirn
