#include "crypto_random.h"

#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/rand.h>

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace xstd {

namespace {

// Names the generator's stream; its value only needs to be fixed.
const unsigned char personalisation[4] = {'m', 'i', 'r', 'n'};

struct drbg_state {
    mirn::rec_mutex lock;
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    int seed_result = 0;
    bool ready = false;
    pid_t seeded_in = 0;

    drbg_state()
    {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        seed_result = mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, personalisation,
                                            sizeof personalisation);
        ready = seed_result == 0;
        seeded_in = getpid();
    }
};

drbg_state *g_state = nullptr;
std::once_flag g_once;

drbg_state &state()
{
    // Never released: random bytes are asked for until the process ends.
    std::call_once(g_once, [] { g_state = new drbg_state; });
    return *g_state;
}

// The operating system's generator, blocking until it is seeded. Only a
// broken kernel interface ends here without bytes, and handing out
// predictable bytes instead would be worse than stopping.
void system_random(unsigned char *buffer, size_t length)
{
    while (length > 0) {
        ssize_t got = getrandom(buffer, length, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            std::abort();
        }
        buffer += got;
        length -= static_cast<size_t>(got);
    }
}

bool drbg_random(unsigned char *buffer, size_t length)
{
    drbg_state &s = state();
    if (!s.ready)
        return false;
    mirn::rec_lock hold(s.lock);
    pid_t self = getpid();
    if (s.seeded_in != self) {
        // A forked child carries a copy of the parent's state; mixing fresh
        // entropy and the process id gives it a stream of its own.
        if (mbedtls_ctr_drbg_reseed(&s.drbg, reinterpret_cast<const unsigned char *>(&self), sizeof self) != 0)
            return false;
        s.seeded_in = self;
    }
    while (length > 0) {
        size_t piece = length < MBEDTLS_CTR_DRBG_MAX_REQUEST ? length : MBEDTLS_CTR_DRBG_MAX_REQUEST;
        if (mbedtls_ctr_drbg_random(&s.drbg, buffer, piece) != 0)
            return false;
        buffer += piece;
        length -= piece;
    }
    return true;
}

} // namespace

int init_crypto() { return state().seed_result; }

void crypto_random_bytes(unsigned char *buffer, int count, bool)
{
    if (count <= 0)
        return;
    if (!drbg_random(buffer, static_cast<size_t>(count)))
        system_random(buffer, static_cast<size_t>(count));
}

void crypto_random_bytes(std::string &text, int count, bool source)
{
    if (count <= 0)
        return;
    size_t old = text.size();
    text.resize(old + static_cast<size_t>(count));
    crypto_random_bytes(reinterpret_cast<unsigned char *>(&text[old]), count, source);
}

int rnd_f(void *, unsigned char *buffer, size_t length)
{
    if (length > 0 && !drbg_random(buffer, length))
        system_random(buffer, length);
    return 0;
}

std::string get_random_bytes(int count)
{
    std::string bytes;
    if (count <= 0)
        return bytes;
    bytes.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        bytes.push_back(static_cast<char>(mirn::rand() & 0xff));
    return bytes;
}

} // namespace xstd
