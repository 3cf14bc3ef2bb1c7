// A plug-in with its own copy of the base library, bound to its host's
// table on first use. Only the entry point is exported.
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/socket.h>

#include <sys/socket.h>

#include <new>

// Makes one socket through this copy's make_socket; the descriptor or -1.
extern "C" __attribute__((visibility("default"))) int net_fixture_make_socket(const mirn_api_t *host)
{
    try {
        // Kept for the life of the process, in static storage: a heap copy
        // would read as a leak once only the plug-in points at it.
        alignas(mirn::init) static unsigned char storage[sizeof(mirn::init)];
        static mirn::init *start = new (storage) mirn::init(host);
        (void)start;
        return mirn::make_socket(AF_INET, SOCK_STREAM, 0);
    } catch (...) {
        return -2;
    }
}
