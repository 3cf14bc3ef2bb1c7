// Stand-ins for the start-up hooks and services of modules that are not
// built yet. Each block is replaced by the module's own definition; keep
// them apart so that one can go without touching the others.
#include "exception.h"
#include "init.h"
#include "init_hooks.h"

#include <cstdlib>

namespace mirn {

// --- TLS sessions ---
void init_ssl(bool) {}

// --- socket engine ---
void init_util_sock() {}
void netmt_tcpip_init() {}

// --- relay connections ---
void init_conn() {}

// --- plug-in binding ---
// Until binding to a host's table exists, a copy handed one refuses it
// rather than run beside the host's services unnoticed.
void init::bind_host_table(const mirn_api_t *)
{
    throw exception("mirn-rpt api missing");
}

} // namespace mirn

// --- socket layer ---
void init_socket() {}

namespace xstd {
// --- HTTP texts ---
void http_init_error_codes() {}
} // namespace xstd
