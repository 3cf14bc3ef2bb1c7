#include "session.h"

#include <atomic>

namespace qel_light {

namespace {
// Filled once by the session layer's start-up; read from any thread.
std::atomic<mirn::tr_callback *> g_translator{nullptr};
} // namespace

mirn::tr_callback &get_translator()
{
    static mirn::tr_callback passthrough;
    mirn::tr_callback *t = g_translator.load();
    return t ? *t : passthrough;
}

} // namespace qel_light
