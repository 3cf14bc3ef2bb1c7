#pragma once
// The system trust anchors, loaded once per holder and shared by the
// verified TLS contexts made from them.
//
// Contract:
// - syscert_ctx is a copyable handle; copies share one state. get() loads
//   the anchors on its first call (one thread loads, the others wait and
//   share the result; a load that throws caches nothing) and returns the
//   same object afterwards, from any thread.
// - The chain is read-only once loaded and outlives every context made from
//   it. A single unparsable anchor is logged and skipped; no anchors at all
//   still yields a holder, over which every verified handshake fails.
// - create_context() makes a client context that requires a chain to the
//   anchors and a certificate naming the host exactly as given (Mbed TLS
//   2.28 compares DNS names and the CN, not IP addresses: dial by name).
#include "ssl_session.h"

#include <mirn-rpt/core/lock.h>

#include <cstddef>

struct mbedtls_x509_crt;

namespace mirn {

class i_ssl_system_certificates : public virtual refc_obj_class {
public:
    virtual refc_obj<i_ssl_context> create_context(const char *host, size_t host_length,
                                                   const ssl_configuration_common &settings) = 0;
    virtual ~i_ssl_system_certificates() = default;
};

// Appends every system anchor to an initialised chain; throws when the
// anchors cannot be read. Returns the number parsed.
int mirn_mbedtls_load_syscerts(mbedtls_x509_crt *chain);

refc_obj<i_ssl_system_certificates> create_ssl_system_certificates();

class syscert_ctx {
public:
    refc_obj<i_ssl_system_certificates> get();

    struct shared {
        rw_mutex lock;
        refc_obj<i_ssl_system_certificates> anchors;
    };

private:
    refc<shared> m_shared;
};

} // namespace mirn
