// A plug-in with its own copy of the base library, bound to its host's
// table on first use. Only the entry point is exported.
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/socket.h>

#include <sys/socket.h>

// Makes one socket through this copy's make_socket; the descriptor or -1.
extern "C" __attribute__((visibility("default"))) int net_fixture_make_socket(const mirn_api_t *host)
{
    try {
        static mirn::init *start = new mirn::init(host); // kept for the life of the process
        (void)start;
        return mirn::make_socket(AF_INET, SOCK_STREAM, 0);
    } catch (...) {
        return -2;
    }
}
