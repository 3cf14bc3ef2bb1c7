// Stand-ins for the start-up hooks and services of modules that are not
// built yet. Each block is replaced by the module's own definition; keep
// them apart so that one can go without touching the others.
#include "exception.h"
#include "init.h"
#include "init_hooks.h"

#include <cstdlib>

namespace mirn {

// --- signals, termination and crash reports ---
void disable_sigpipe() {}
void disable_sigchild() {}
void drop_dead() { std::abort(); }
void enable_debug_dump() {}

// --- system monitor ---
void init_sysmon() {}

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

// --- feature flags ---
__attribute__((weak)) flag::init_item_api *mirn_flag_init_system() { return nullptr; }

namespace xstd {
// --- configuration store ---
void init_storage() {}
} // namespace xstd
